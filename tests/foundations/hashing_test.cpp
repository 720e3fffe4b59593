/*
 * Tests the hashing functions against fixed digests and against command-line tools run through
 * popen. It covers whole-file hashing, incremental ContentHasher feeding, concurrent use, error
 * reporting, files that are not regular, name parsing and hex formatting. Most tests compare three
 * results that must agree: hash_file on a file, hash_in_chunks on the same bytes in memory, and
 * reference_digest from the external tool. The Read algorithm yields an empty digest and has no
 * tool to compare against.
 */
#include "core/foundations/hashing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Every algorithm except Read, which produces no digest. Loops over this array therefore compare
// only real digests.
constexpr std::array kDigestAlgorithms = {HashAlgorithm::Xxh64, HashAlgorithm::Xxh3_64, HashAlgorithm::Xxh3_128,
                                          HashAlgorithm::Blake3, HashAlgorithm::Sha256};

// The digest that Debian's own command-line tool prints for the file.
std::string reference_digest(HashAlgorithm algorithm, const fs::path& file) {
  std::string command;
  switch (algorithm) {
    case HashAlgorithm::Xxh64: command = "xxhsum -H1 "; break;
    case HashAlgorithm::Xxh3_64: command = "xxhsum -H3 "; break;
    case HashAlgorithm::Xxh3_128: command = "xxhsum -H2 "; break;
    case HashAlgorithm::Blake3: command = "b3sum --num-threads 1 --no-names "; break;
    case HashAlgorithm::Sha256: command = "sha256sum "; break;
    // Read returns before any command is built, so no tool runs for it.
    case HashAlgorithm::Read: return "";
  }
  // Quoted so the shell takes a path with spaces as one argument.
  command += "'" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // This text, like the one returned for a failed tool, can never equal a hex digest, so the
  // comparison that uses it fails with the reason visible.
  if (!pipe) return "popen failed";
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // A tool that is missing or fails gives a non-zero close status, and its output is kept in the
  // message.
  if (::pclose(pipe) != 0) return "tool failed: " + output;
  // "HEX  name", or the tagged form "XXH3 (name) = HEX" for the 64-bit XXH3.
  if (auto eq = output.rfind("= "); eq != std::string::npos) output = output.substr(eq + 2);
  // Cuts at the first space or newline. "HEX  name" becomes HEX, and after the "= " strip, "HEX\n"
  // also becomes HEX.
  return output.substr(0, output.find_first_of(" \n"));
}

// Deterministic, incompressible-looking bytes.
std::string pseudo_random_bytes(std::size_t size) { return test::noise_bytes(size, 0x9e3779b97f4a7c15ull); }

// Cycles through `sizes` until the data runs out, shortening the last feed. For example, sizes {1,
// 3} over 5 bytes feed 1, 3, then 1. `sizes` must not be empty, because the index is taken modulo
// its size. Empty data feeds nothing and finishes a fresh hasher.
std::string hash_in_chunks(HashAlgorithm algorithm, std::string_view data, const std::vector<std::size_t>& sizes) {
  ContentHasher hasher = content_hasher_new(algorithm);
  std::size_t i = 0;
  while (!data.empty()) {
    std::size_t n = std::min(sizes[i++ % sizes.size()], data.size());
    content_hasher_update(hasher, data.substr(0, n));
    content_hasher_update(hasher, std::string_view());  // empty feeds change nothing
    data.remove_prefix(n);
  }
  // The hasher is moved into finish and cannot be used after this.
  return content_hasher_finish(std::move(hasher));
}

TEST(Hashing, KnownDigestsOfEmptyAndAbc) {
  struct Row {
    HashAlgorithm algorithm;
    const char* empty;
    const char* abc;
  };
  // The Read row expects empty text for both inputs, from the hasher and from hash_file alike.
  const Row rows[] = {
      {HashAlgorithm::Xxh64, "ef46db3751d8e999", "44bc2cf5ad770999"},
      {HashAlgorithm::Xxh3_64, "2d06800538d394c2", "78af5f94892f3950"},
      {HashAlgorithm::Xxh3_128, "99aa06d3014798d86001c324468d497f", "06b05ab6733a618578af5f94892f3950"},
      {HashAlgorithm::Blake3, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {HashAlgorithm::Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::Read, "", ""},
  };
  test::TempDir dir;
  const fs::path empty = test::write_file(dir / "empty", "");
  const fs::path abc = test::write_file(dir / "abc", "abc");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(hash_algorithm_name(row.algorithm)));
    // A hasher finished with no update at all must give the empty-input digest.
    EXPECT_EQ(content_hasher_finish(content_hasher_new(row.algorithm)), row.empty);
    EXPECT_EQ(hash_in_chunks(row.algorithm, "abc", {1}), row.abc);
    EXPECT_EQ(hash_file(empty, row.algorithm), row.empty);
    EXPECT_EQ(hash_file(abc, row.algorithm), row.abc);
    // Read has no reference tool to compare with.
    if (row.algorithm != HashAlgorithm::Read) {
      EXPECT_EQ(reference_digest(row.algorithm, empty), row.empty);
      EXPECT_EQ(reference_digest(row.algorithm, abc), row.abc);
    }
  }
}

TEST(Hashing, MultiMegabyteInputMatchesReferenceToolsHoweverItIsSplit) {
  // Past several 1 MiB reads and not a multiple of any block size.
  const std::string data = pseudo_random_bytes(5 * 1024 * 1024 + 12345);
  test::TempDir dir;
  const fs::path file = test::write_file(dir / "big", data);
  for (HashAlgorithm algorithm : kDigestAlgorithms) {
    SCOPED_TRACE(std::string(hash_algorithm_name(algorithm)));
    const std::string expected = reference_digest(algorithm, file);
    EXPECT_EQ(hash_file(file, algorithm), expected);
    // Sizes on either side of 64, 1024, 4096 and 1 MiB make feeds end inside those boundaries and
    // exactly on them. Cycling them over about 5 MiB mixes many alignments.
    EXPECT_EQ(hash_in_chunks(algorithm, data, {1, 3, 63, 64, 65, 1023, 4097, 1 << 20, (1 << 20) + 1}), expected);
    // The whole input in a single feed.
    EXPECT_EQ(hash_in_chunks(algorithm, data, {data.size()}), expected);
  }
  EXPECT_EQ(hash_file(file, HashAlgorithm::Read), "");
  // hash_bytes_sha256 pairs the input length with the hex digest, and both fields must match.
  EXPECT_EQ(hash_bytes_sha256(data), (Sha256Digest{data.size(), reference_digest(HashAlgorithm::Sha256, file)}));
}

TEST(Hashing, HashFileRunsOnSeveralThreadsAtOnce) {
  // The engine hashes on its worker and on four download threads together.
  const std::string data = pseudo_random_bytes(3 * 1024 * 1024 + 7);
  test::TempDir dir;
  const fs::path file = test::write_file(dir / "shared", data);
  // Two threads per algorithm. Thread i uses algorithm i % 5, so threads i and i + 5 hash the same
  // file with the same algorithm at once.
  std::vector<std::string> results(kDigestAlgorithms.size() * 2);
  {
    // The jthreads join when this block ends, so every result is written before it is read below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        auto digest = hash_file(file, kDigestAlgorithms[i % kDigestAlgorithms.size()]);
        // A failed hash becomes its error text, which then shows up in the comparison.
        results[i] = digest ? *digest : digest.error().to_string();
      });
    }
  }
  std::vector<std::string> expected;
  for (HashAlgorithm algorithm : kDigestAlgorithms) expected.push_back(hash_in_chunks(algorithm, data, {data.size()}));
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected[i % expected.size()]);
}

TEST(Hashing, XxhashDigestsKeepLeadingZeros) {
  // For each 64/128-bit member, the first small input whose digest starts with
  // a zero digit; the text must keep full width and match the tool.
  test::TempDir dir;
  for (HashAlgorithm algorithm : {HashAlgorithm::Xxh64, HashAlgorithm::Xxh3_64, HashAlgorithm::Xxh3_128}) {
    SCOPED_TRACE(std::string(hash_algorithm_name(algorithm)));
    std::string input, digest;
    // Tries "input 0", "input 1" and so on, up to 10000 inputs. If none gives a digest starting
    // with "00", the ASSERT below stops this case.
    for (int i = 0; i < 10000; ++i) {
      input = "input " + std::to_string(i);
      digest = hash_in_chunks(algorithm, input, {input.size()});
      if (digest.starts_with("00")) break;
    }
    ASSERT_TRUE(digest.starts_with("00"));
    // The digest must keep full width: 16 hex digits for 64-bit digests and 32 for 128-bit ones.
    EXPECT_EQ(digest.size(), algorithm == HashAlgorithm::Xxh3_128 ? 32u : 16u);
    EXPECT_EQ(digest, reference_digest(algorithm, test::write_file(dir / "zeros", input)));
  }
}

TEST(Hashing, HashFileReportsOperatingSystemErrors) {
  test::TempDir dir;
  auto missing = hash_file(dir.path() / "missing", HashAlgorithm::Sha256);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // Error text has the form "message (os error N)".
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // A folder is refused as reading one fails, "read" included.
  for (HashAlgorithm algorithm : {HashAlgorithm::Blake3, HashAlgorithm::Read}) {
    // Read also opens and reads the file, so a folder fails for it just as it does for Blake3.
    auto folder = hash_file(dir.path(), algorithm);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().to_string(), "Is a directory (os error 21)");
  }
}

// Hashes args[0] with SHA-256 and says the outcome.
QV_CHILD_MODE(hash_once) {
  const auto digest = hash_file(args.at(0), HashAlgorithm::Sha256);
  test::child_say(digest ? "hashed" : digest.error().to_string());
  return 0;
}

// Only a regular file is hashed: a pipe in a file's place would hold the
// open for ever, and a device may never end. Each hash runs in a child, so
// that a hang fails this test (the wait is a watchdog) instead of stopping
// the suite.
TEST(Hashing, APipeOrADeviceInAFilesPlaceIsRefusedAtOnce) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const auto& path : {dir / "pipe", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto child = test::Child::start_self("hash_once", {path.string()});
    // read_line gives nothing if no line arrives within 60 seconds, which means the hash hung.
    const auto said = child.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(said) << "the hash did not end";
    // The refusal names the path it refused.
    EXPECT_EQ(*said, "not a regular file: " + path.string());
    EXPECT_EQ(child.wait().exit_code, 0);
  }
}

TEST(Hashing, NamesAreExactAndUnknownOnesListTheSix) {
  // Casts the values 0 to 5, so each of six consecutive enumerators must map to a name that parses
  // back to it.
  for (int i = 0; i < 6; ++i) {
    auto algorithm = static_cast<HashAlgorithm>(i);
    EXPECT_EQ(parse_hash_algorithm(hash_algorithm_name(algorithm)), algorithm);
  }
  // Parsing is exact: other case, a trailing space, an empty name and a partial name all give
  // nullopt.
  for (const char* bad : {"SHA256", "sha256 ", "", "xxh3", "Blake3"})
    EXPECT_EQ(parse_hash_algorithm(bad), std::nullopt);
  EXPECT_EQ(unknown_algorithm_error("SHA256"),
            "unknown variant `SHA256`, expected one of `xxh64`, `xxh3-64`, `xxh3-128`, `blake3`, `sha256`, `read`");
}

TEST(Hashing, ToHexAndInMemorySha256) {
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>()), "");
  const std::array<std::uint8_t, 3> bytes = {0x00, 0xff, 0x5a};
  // Each byte becomes two lowercase digits with its leading zero kept, so 0x00 gives "00".
  EXPECT_EQ(to_hex(bytes), "00ff5a");
  EXPECT_EQ(hash_bytes_sha256(""),
            (Sha256Digest{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  // The length field counts input bytes, 3 for "abc".
  EXPECT_EQ(hash_bytes_sha256("abc").length, 3u);
}

TEST(Hashing, MovedHasherKeepsItsState) {
  for (HashAlgorithm algorithm : kDigestAlgorithms) {
    ContentHasher first = content_hasher_new(algorithm);
    content_hasher_update(first, "ab");
    // The moved-to hasher continues from "ab", so adding "c" must give the one-feed digest of
    // "abc".
    ContentHasher second = std::move(first);
    content_hasher_update(second, "c");
    EXPECT_EQ(content_hasher_finish(std::move(second)), hash_in_chunks(algorithm, "abc", {3}));
  }
}

}  // namespace
}  // namespace qv

/*
 * Tests open_link against a shell script installed as xdg-open in a temporary bin folder placed
 * first on PATH. The script records its working folder and its arguments in record.bin, then
 * lingers until a release file appears, its folder goes, or about 60 seconds pass. After that it
 * touches ended. recorded() waits for and parses record.bin, and release_opener lets the script
 * end. The tests check three things: a link reaches the opener as one exact argument without being
 * waited for, bad links are refused before any process starts, and which PATH entries are
 * searched.
 */
#include "platform/open_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// A stand-in xdg-open: records its folder and each argument (ended by NUL)
// in record.bin, then lingers, as a browser start may, until the test lets it
// go (release) or its folder goes, and says it ended (ended).
class StandInOpener : public ::testing::Test {
 protected:
  // PATH is saved so TearDown can restore it for later tests; an unset PATH is restored as an
  // empty one.
  void SetUp() override {
    const char* path = ::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    bin_ = dir_ / "bin";
    const std::string dir = dir_.path().string();
    // The record is written to record.tmp and then moved, so recorded() never reads a half-written
    // file. The loop allows 3000 sleeps of 0.02 s, about 60 seconds.
    test::write_file(bin_ / "xdg-open", "#!/bin/sh\n"
                                        "exec >/dev/null 2>&1\n"
                                        "d='" + dir + "'\n"
                                        "{ pwd; printf '%s\\0' \"$@\"; } > \"$d/record.tmp\"\n"
                                        "mv \"$d/record.tmp\" \"$d/record.bin\"\n"
                                        "i=0\n"
                                        "while [ ! -e \"$d/release\" ] && [ -d \"$d\" ] && [ $i -lt 3000 ]; do\n"
                                        "  sleep 0.02; i=$((i + 1))\n"
                                        "done\n"
                                        "[ -d \"$d\" ] && touch \"$d/ended\"\n");
    // owner_all makes the script executable, which the PATH search requires.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    // Writing release on teardown lets a still-lingering script end. The script's own check that
    // its folder still exists stops it once the temporary folder is removed.
    test::write_file(dir_ / "release", "");
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  fs::path record() const { return dir_ / "record.bin"; }
  // Lets a lingering stand-in end, and waits until it has.
  void release_opener() {
    test::write_file(dir_ / "release", "");
    // The 60-second wait matches the script's own limit, so release_opener never gives up before a
    // live script would end.
    const auto end = Clock::now() + 60s;
    while (!fs::exists(dir_ / "ended") && Clock::now() < end) std::this_thread::sleep_for(10ms);
    // release and ended are removed so the next link's script lingers again and its end can be
    // observed afresh.
    fs::remove(dir_ / "release");
    fs::remove(dir_ / "ended");
  }

  // The recorded folder and arguments, once the stand-in has run.
  std::optional<std::vector<std::string>> recorded(std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (!fs::exists(record())) {
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    const std::string bytes = test::read_file(record());
    std::vector<std::string> out;
    const std::size_t newline = bytes.find('\n');
    out.push_back(bytes.substr(0, newline));
    std::size_t at = newline + 1;
    while (at < bytes.size()) {
      const std::size_t nul = bytes.find('\0', at);
      out.push_back(bytes.substr(at, nul - at));
      at = nul + 1;
    }
    // The record is removed so the next call waits for a fresh run, not this one.
    fs::remove(record());
    return out;
  }

  TempDir dir_;
  fs::path bin_;
  std::string saved_path_;
};

TEST_F(StandInOpener, ReceivesExactlyTheLinkAndIsNotWaitedFor) {
  for (const std::string& link : {
           std::string("https://qv.example/register"),
           std::string("https://qv.example/top up?user=a b&x='1'\"2\"$(id)`id`;|*~"),
           std::string("https://qv.example/เติมเงิน"),
           "https://qv.example/" + std::string(4000, 'a'),
       }) {
    auto opened = open_link(link);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto seen = recorded();
    ASSERT_TRUE(seen) << link;
    // The opener must get exactly one argument, the unchanged link, and must run in the root
    // folder.
    EXPECT_EQ(*seen, (std::vector<std::string>{"/", link}));
    // The opener still lingers: open_link returned without waiting for it.
    EXPECT_FALSE(fs::exists(dir_ / "ended")) << "open_link waited for the opener";
    release_opener();
  }
}

TEST_F(StandInOpener, RefusesLinksThatAreNotOneArgumentOfText) {
  struct Case {
    std::string link;
    const char* error;
  };
  for (const auto& [link, error] : {
           Case{"", "the link is empty"},
           Case{"--help", "the link begins with \"-\""},
           Case{"https://qv.example/\n--help", "the link holds a control character"},
           Case{std::string("https://qv.example/\0x", 20), "the link holds a control character"},
           Case{"https://qv.example/\x7f", "the link holds a control character"},
       }) {
    auto opened = open_link(link);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), error);
  }
  // 300 ms with no record shows that no refused link started the opener.
  EXPECT_FALSE(recorded(300ms)) << "a refused link reached the opener";
}

TEST_F(StandInOpener, LooksOnlyInAbsoluteFoldersOfPath) {
  // A relative entry would run whatever the current folder holds.
  const fs::path before = fs::current_path();
  // The current folder now holds bin/xdg-open, so a relative "bin" entry on PATH would find it if
  // relative entries were searched.
  fs::current_path(dir_.path());
  ::setenv("PATH", "bin:/nonexistent", 1);
  auto opened = open_link("https://qv.example/");
  // The current folder is restored before asserting, so a failure here cannot leave later tests in
  // the wrong folder.
  fs::current_path(before);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "xdg-open was not found on PATH");

  // A folder entry of the name, or a file that may not be run, is passed over.
  const TempDir other;
  fs::create_directories(other / "dir/xdg-open");
  test::write_file(other / "plain/xdg-open", "#!/bin/sh\n");
  fs::permissions(other / "plain/xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  const std::string path =
      (other / "dir").string() + ":" + (other / "plain").string() + "::" + bin_.string() + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  // The folder named xdg-open and the non-executable file come first on PATH, but the call must
  // still reach the script in bin_.
  ASSERT_TRUE(open_link("https://qv.example/discord"));
  auto seen = recorded();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at(1), "https://qv.example/discord");
}

}  // namespace
}  // namespace qv::platform

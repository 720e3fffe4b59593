#include "desktop/png_codec.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace qv {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string big_endian_32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The CRC that ends a chunk (over its type and data), bit by bit.
std::uint32_t chunk_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A chunk: its length, type, data and CRC.
std::string chunk(std::string_view type, std::string_view data) {
  const std::string typed = std::string(type) + std::string(data);
  return big_endian_32(static_cast<std::uint32_t>(data.size())) + typed + big_endian_32(chunk_crc(typed));
}

// The signature and the header of a 1 x 1 RGBA image.
std::string png_start() {
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", big_endian_32(1) + big_endian_32(1) + "\x08\x06" +
                                                                         std::string(3, '\0'));
}

// A PNG whose chunk `type` declares `length` bytes but holds a few: the kind
// of file that made the decoder allocate the declared length.
std::string overlong(std::string_view type, std::uint32_t length) {
  return png_start() + big_endian_32(length) + std::string(type) + "Comment: only a little of it";
}

#if !defined(__SANITIZE_ADDRESS__)
// Virtual memory in use by this process, in bytes.
std::uint64_t virtual_memory() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}
#endif

TEST(PngCodec, RoundTripsStraightRgba) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 5 * 3; ++i) {
    pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i * 17), 3, 250, static_cast<std::uint8_t>(i * 9)});
  }
  const auto png = encode_png(pixels, 5, 3);
  ASSERT_TRUE(png) << png.error().to_string();
  const auto decoded = decode_png(bytes_of(*png), 15);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->width, 5u);
  EXPECT_EQ(decoded->height, 3u);
  EXPECT_TRUE(decoded->stored_as_rgba8);
  // Colours of translucent and clear pixels come back as they went in.
  EXPECT_EQ(decoded->pixels, pixels);
}

TEST(PngCodec, RefusesBadInput) {
  EXPECT_FALSE(encode_png(std::vector<std::uint8_t>(12), 2, 2));
  const auto png = encode_png(std::vector<std::uint8_t>(64 * 64 * 4, 9), 64, 64);
  ASSERT_TRUE(png);
  // Larger than allowed: refused from the header, before any pixel memory.
  const auto large = decode_png(bytes_of(*png), 64 * 64 - 1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().to_string(), "PNG decoding: image of 64x64 pixels is too large");
  // Truncated and foreign data carry the codec's message.
  const auto truncated = decode_png(bytes_of(png->substr(0, png->size() / 2)), 1u << 20);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().to_string().starts_with("PNG decoding: ")) << truncated.error().to_string();
  EXPECT_FALSE(decode_png(bytes_of("GIF89a, not a PNG at all"), 1u << 20));
}

// A chunk that declares more than the file holds is refused before anything
// is read from it: text, compressed text, palette and metadata chunks of up to
// 2 GiB, image data, and lengths beyond the format's largest.
TEST(PngCodec, RefusesAChunkLongerThanTheDataLeft) {
  struct Case {
    std::string_view type;
    std::uint32_t length;
  };
  for (const auto& [type, length] : {Case{"tEXt", 800'000'000}, Case{"zTXt", 0x7FFFFFFF}, Case{"iTXt", 0x7FFFFFFF},
                                     Case{"sPLT", 0x7FFFFFFF}, Case{"eXIf", 0x7FFFFFFF}, Case{"IDAT", 1'000'000},
                                     Case{"tEXt", 0xFFFFFFFF}, Case{"tEXt", 28}}) {
    const std::string png = overlong(type, length);
    const auto decoded = decode_png(bytes_of(png), 1u << 20);
    ASSERT_FALSE(decoded) << type;
    EXPECT_EQ(decoded.error().to_string(),
              fmt::format("PNG decoding: chunk {} declares {} bytes, more than the 24 left", type, length));
  }
  EXPECT_EQ(overlong("tEXt", 800'000'000).size(), 69u);

  // The same chunks at their true length are read past as ever.
  const auto image = encode_png(std::vector<std::uint8_t>{1, 2, 3, 4}, 1, 1);
  ASSERT_TRUE(image);
  std::string with_text = *image;
  with_text.insert(33, chunk("tEXt", std::string("Comment\0a note", 15)));
  const auto decoded = decode_png(bytes_of(with_text), 1);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

#if !defined(__SANITIZE_ADDRESS__)
// Decodes a PNG whose zTXt chunk declares 2 GiB with an address space that
// leaves room for far less: 0 when it is refused as too long, 1 when not, 2
// when the limit cannot be set.
QV_CHILD_MODE(decode_overlong_under_a_memory_limit) {
  const std::string png = overlong("zTXt", 0x7FFFFFFF);
  const rlimit limit{virtual_memory() + (256u << 20), virtual_memory() + (256u << 20)};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  const auto decoded = decode_png(bytes_of(png), 1u << 20);
  return !decoded && decoded.error().to_string().starts_with("PNG decoding: chunk zTXt declares") ? 0 : 1;
}
#endif

// Refused without allocating what the chunk declares: in a child whose
// address space leaves room for far less than the declared 2 GiB, the
// refusal is the same.
TEST(PngCodec, AnOverlongChunkAllocatesNothingOfItsLength) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
  const test::ChildExit ended = test::run_self("decode_overlong_under_a_memory_limit");
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 0) << ended.output;
#endif
}

}  // namespace
}  // namespace qv

#include "desktop/png_codec.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace qv {
namespace {

Error png_error(const png_image& image, std::string_view what) {
  return Error(fmt::format("{}: {}", what, image.message[0] ? image.message : "unknown error"));
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A chunk's length and type before its data, and its CRC after.
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kChunkCrc = 4;
constexpr std::uint32_t kLargestChunk = 0x7FFFFFFF;

std::uint32_t big_endian_32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The chunk type as text when it is four ASCII letters, as every valid one is.
std::string chunk_name(const std::uint8_t* type) {
  std::string name(reinterpret_cast<const char*>(type), 4);
  const bool letters = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  return letters ? name : "of an invalid type";
}

// Walks the chunk headers from the signature to IEND before the library sees
// the data: the library allocates what a chunk declares (up to 2 GiB for a
// text or metadata chunk) before it finds the data missing, so a chunk longer
// than the bytes left is refused here. Data that is no PNG, or ends inside a
// chunk header, is left to the library's own checks.
Status check_chunk_lengths(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) {
    return {};
  }
  std::size_t at = sizeof kSignature;
  while (bytes.size() - at >= kChunkHeader) {
    const std::uint32_t length = big_endian_32(bytes.data() + at);
    const std::uint8_t* type = bytes.data() + at + 4;
    // What the data can hold after the header, less the CRC that ends it.
    const std::size_t after = bytes.size() - at - kChunkHeader;
    const std::size_t left = after >= kChunkCrc ? after - kChunkCrc : 0;
    if (length > kLargestChunk || length > left) {
      return fail(fmt::format("PNG decoding: chunk {} declares {} bytes, more than the {} left", chunk_name(type),
                              length, left));
    }
    if (std::memcmp(type, "IEND", 4) == 0) return {};
    at += kChunkHeader + length + kChunkCrc;
  }
  return {};
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  QV_TRY(check_chunk_lengths(bytes));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return fail(png_error(image, "PNG decoding"));
  }
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // The file's own format: RGBA without a palette (no colour-map flag) and
  // 8 bits a channel (no linear flag).
  out.stored_as_rgba8 = image.format == PNG_FORMAT_RGBA;
  if (std::uint64_t{image.width} * image.height > max_pixels) {
    png_image_free(&image);
    return fail(fmt::format("PNG decoding: image of {}x{} pixels is too large", image.width, image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    const Error error = png_error(image, "PNG decoding");
    png_image_free(&image);
    return fail(error);
  }
  return out;
}

Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (rgba.size() != std::uint64_t{width} * height * 4) return fail("PNG encoding: pixel count does not match the size");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest size the encoding can have: asking
  // for the size first would compress the whole image twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return fail(png_error(image, "PNG encoding"));
  }
  out.resize(size);
  return out;
}

}  // namespace qv

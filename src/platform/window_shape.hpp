// Cutting a window to the visible pixels of its frame. Where no compositing
// manager runs, the server shows a 32-bit window's colour bytes and ignores
// their opacity, so every transparent pixel (the rounded corners, the space
// around the art) would be solid black; the window is then cut with the
// Shape extension to the pixels its frame shows, for drawing and pointer
// alike. Where a compositing manager blends the window, it stays whole and
// only its input region is cut the same way, so the pointer passes through
// the pixels nobody sees. Internal to src/platform.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/x11_connection.hpp"

namespace qv::platform {

// A pixel of at least this opacity belongs to the cut window; fainter ones
// (the outer half of an anti-aliased edge) would only show as a dark fringe.
inline constexpr std::uint8_t kShapeAlphaThreshold = 128;

// The visible pixels of `bgra` (width x height x 4 bytes, alpha in the fourth
// byte of each pixel), one bit each: rows of (width + 7) / 8 bytes, the first
// pixel of a byte in its lowest bit, as an X bitmap lies in memory. The caller
// passes a frame of the stated size.
std::vector<std::uint8_t> visibility_mask(std::span<const std::uint8_t> bgra, std::int32_t width,
                                          std::int32_t height);

// A visibility mask with its size; empty for none.
struct ShapeMask {
  std::vector<std::uint8_t> bits;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool empty() const { return bits.empty(); }
  bool operator==(const ShapeMask&) const = default;
};

// The window's region that is drawn (and, unless an input region is set,
// takes the pointer), and the region that takes the pointer.
enum class ShapeKind { Bounding, Input };

namespace x11 {

// What the server's Shape extension offers: the bounding region, and (from
// version 1.1) the input region.
struct ShapeSupport {
  bool bounding = false;
  bool input = false;
};
ShapeSupport shape_support(Connection& connection);

// Cuts that region of `window` to the set bits of `mask`.
void set_shape_mask(Connection& connection, ::Window window, ShapeKind kind, const ShapeMask& mask);
// Gives that region of `window` back its whole rectangle.
void clear_shape(Connection& connection, ::Window window, ShapeKind kind);

}  // namespace x11
}  // namespace qv::platform

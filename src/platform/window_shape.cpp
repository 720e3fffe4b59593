/*
 * Turns a BGRA frame into a one-bit-per-pixel mask and applies it to a window's bounding or input
 * shape through the X Shape extension. visibility_mask builds the bits, set_shape_mask uploads
 * them as a bitmap, clear_shape restores the full rectangle, and shape_support says whether input
 * shapes exist.
 */
#include "platform/window_shape.hpp"

#include <X11/extensions/shape.h>

namespace qv::platform {
namespace {

int shape_kind(ShapeKind kind) { return kind == ShapeKind::Input ? ShapeInput : ShapeBounding; }

}  // namespace

std::vector<std::uint8_t> visibility_mask(std::span<const std::uint8_t> bgra, std::int32_t width,
                                          std::int32_t height) {
  const auto columns = static_cast<std::size_t>(width);
  // Rows are padded to whole bytes, bits least significant first: width 10 gives a stride of 2,
  // and pixel x=9 is bit 1 of byte 1.
  const std::size_t stride = (columns + 7) / 8;
  std::vector<std::uint8_t> mask(stride * static_cast<std::size_t>(height), 0);
  // Alpha is byte 3 of each 4-byte pixel; the buffer must hold width x height x 4 bytes.
  const std::uint8_t* alpha = bgra.data() + 3;
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    std::uint8_t* row = mask.data() + y * stride;
    for (std::size_t x = 0; x < columns; ++x, alpha += 4) {
      if (*alpha >= kShapeAlphaThreshold) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (1u << (x % 8)));
    }
  }
  return mask;
}

namespace x11 {

ShapeSupport shape_support(Connection& connection) {
  int event_base = 0;
  int error_base = 0;
  if (XShapeQueryExtension(connection.display(), &event_base, &error_base) == False) return {};
  int major = 0;
  int minor = 0;
  if (XShapeQueryVersion(connection.display(), &major, &minor) == False) return {true, false};
  // Input shapes need Shape version 1.1 or later.
  return {true, major > 1 || (major == 1 && minor >= 1)};
}

void set_shape_mask(Connection& connection, ::Window window, ShapeKind kind, const ShapeMask& mask) {
  Display* display = connection.display();
  // Xlib reads the bits and does not keep them.
  const Pixmap bitmap = XCreateBitmapFromData(display, window, reinterpret_cast<const char*>(mask.bits.data()),
                                              static_cast<unsigned>(mask.width), static_cast<unsigned>(mask.height));
  // If the bitmap cannot be made, the previous shape stays.
  if (bitmap == 0) return;
  XShapeCombineMask(display, window, shape_kind(kind), 0, 0, bitmap, ShapeSet);
  XFreePixmap(display, bitmap);
}

void clear_shape(Connection& connection, ::Window window, ShapeKind kind) {
  // A None mask removes the shape, so the whole window counts.
  XShapeCombineMask(connection.display(), window, shape_kind(kind), 0, 0, None, ShapeSet);
}

}  // namespace x11
}  // namespace qv::platform

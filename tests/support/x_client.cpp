/*
 * Gives each XClient its own Xlib connection for tests. It covers property, geometry, shape and
 * pixel queries, fake input through XTest, client messages, root-window properties, RandR monitors
 * and selections. Every open connection is registered in a process-wide list that a shared error
 * handler consults, so X errors on these connections are ignored instead of ending the program.
 * Windows the object creates for itself are kept in own_windows_ and destroyed before the
 * connection closes. Most actions end with sync(), so the server has handled them when the call
 * returns, and the waiting helpers poll every 10 ms until their deadline.
 */
#include "support/x_client.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads are capped at 1 << 22 four-byte units, which is 16 MiB. The property queries below take
// what fits within that cap as the whole property.
constexpr long kMaxPropertyLongs = 1 << 22;

// A test that looks at a window another client has just destroyed gets an X
// error; Xlib's default handler would end the test program for it.
std::mutex g_clients_mutex;
std::vector<Display*> g_clients;
XErrorHandler g_previous_handler = nullptr;

// Errors on a connection an XClient has open are dropped by returning 0. Errors on any other
// connection go to the handler installed before, if there was one.
int on_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_clients_mutex);
    if (std::find(g_clients.begin(), g_clients.end(), display) != g_clients.end()) return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

}  // namespace

XClient::XClient(const std::string& display) {
  static std::once_flag once;
  // The error handler is process-wide in Xlib, so it is installed once, by the first XClient, and
  // kept for the rest of the program.
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_error); });
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) {
    // A failed connection fails the test, but display_ stays null, so the destructor does nothing.
    ADD_FAILURE() << "cannot connect to " << display;
    return;
  }
  std::lock_guard lock(g_clients_mutex);
  g_clients.push_back(display_);
}

XClient::~XClient() {
  if (display_ == nullptr) return;
  for (unsigned long w : own_windows_) XDestroyWindow(display_, w);
  XCloseDisplay(display_);
  // The connection is unregistered only after closing, so errors raised while its windows are
  // destroyed are still ignored.
  std::lock_guard lock(g_clients_mutex);
  std::erase(g_clients, display_);
}

std::uint64_t XClient::root() const { return DefaultRootWindow(display_); }

void XClient::sync() { XSync(display_, False); }

unsigned long XClient::atom(const char* name) { return XInternAtom(display_, name, False); }

bool XClient::has_argb_visual() {
  XVisualInfo info{};
  // Requires a 32-bit TrueColor visual whose masks put red, green and blue in bytes 2, 1 and 0,
  // with the top byte outside all three.
  return XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info) && info.red_mask == 0xFF0000 &&
         info.green_mask == 0xFF00 && info.blue_mask == 0xFF;
}

std::optional<std::string> XClient::text_property(std::uint64_t window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom(name), 0, kMaxPropertyLongs, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Only 8-bit data counts as text. A missing property (type None), or a 16-bit or 32-bit one,
  // gives nothing.
  if (type != None && format == 8) out.emplace(reinterpret_cast<const char*>(data), items);
  if (data != nullptr) XFree(data);
  return out;
}

std::vector<long> XClient::long_property(std::uint64_t window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display_, window, atom(name), 0, kMaxPropertyLongs, False, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success) {
    return out;
  }
  // Xlib hands 32-bit property data back as an array of C long, one per item, so it is copied as
  // longs. Any other format gives an empty vector.
  if (format == 32) out.assign(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + items);
  if (data != nullptr) XFree(data);
  return out;
}

std::vector<std::string> XClient::atom_names(std::uint64_t window, const char* name) {
  std::vector<std::string> out;
  for (long value : long_property(window, name)) {
    char* text = XGetAtomName(display_, static_cast<Atom>(value));
    // An atom the server cannot name becomes an empty string, so the list keeps one entry per
    // value.
    out.emplace_back(text != nullptr ? text : "");
    if (text != nullptr) XFree(text);
  }
  return out;
}

std::optional<std::string> XClient::wm_name(std::uint64_t window) {
  XTextProperty property{};
  if (!XGetWMName(display_, window, &property)) return std::nullopt;
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> out;
  // The property is converted to UTF-8, and only the first string of the resulting list is kept.
  if (Xutf8TextPropertyToTextList(display_, &property, &list, &count) >= 0 && count > 0) out = list[0];
  if (list != nullptr) XFreeStringList(list);
  if (property.value != nullptr) XFree(property.value);
  return out;
}

std::string XClient::property_type(std::uint64_t window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Asking for zero units fetches the type without any data, and a missing property leaves out
  // empty.
  if (XGetWindowProperty(display_, window, atom(name), 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      type != None) {
    char* text = XGetAtomName(display_, type);
    if (text != nullptr) {
      out = text;
      XFree(text);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string XClient::wm_class(std::uint64_t window) {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return {};
  std::string out = std::string(hint.res_name) + "/" + hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return out;
}

std::array<int, 4> XClient::size_limits(std::uint64_t window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return {};
  // Returns min width, min height, max width and max height as the hint structure holds them; all
  // four are zero when the window has no normal hints.
  return {hints.min_width, hints.min_height, hints.max_width, hints.max_height};
}

std::optional<XGeometry> XClient::geometry(std::uint64_t window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
  XGeometry out;
  Window child = 0;
  // The position is translated to root coordinates, so it is absolute even for a window that has a
  // parent.
  XTranslateCoordinates(display_, window, root(), 0, 0, &out.x, &out.y, &child);
  out.width = attributes.width;
  out.height = attributes.height;
  out.depth = attributes.depth;
  // IsViewable means the window is mapped and every one of its ancestors is mapped too.
  out.viewable = attributes.map_state == IsViewable;
  return out;
}

bool XClient::bounding_shaped(std::uint64_t window) {
  Bool bounding = False;
  Bool clip = False;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned int w = 0, h = 0, cw = 0, ch = 0;
  if (!XShapeQueryExtents(display_, window, &bounding, &x, &y, &w, &h, &clip, &cx, &cy, &cw, &ch)) return false;
  // bounding is true only when the window has a bounding shape of its own.
  return bounding != False;
}

namespace {

std::vector<ShapeRect> shape_rectangles(Display* display, std::uint64_t window, int kind) {
  int count = 0;
  int ordering = 0;
  ::XRectangle* rects = XShapeGetRectangles(display, window, kind, &count, &ordering);
  std::vector<ShapeRect> out;
  // When the call fails, count stays 0 and nothing is copied.
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects != nullptr) XFree(rects);
  return out;
}

// Rasterises rectangles into a row-major width by height bitmap, clipping each rectangle to that
// area. For example, with width 4, a rectangle at x 2, y 1 that is 5 wide and 1 high sets only
// indices 6 and 7.
std::vector<bool> shape_pixels(const std::vector<ShapeRect>& rectangles, int width, int height) {
  std::vector<bool> inside(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), false);
  for (const ShapeRect& r : rectangles) {
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height); ++y) {
      for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, width); ++x) {
        inside[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = true;
      }
    }
  }
  return inside;
}

}  // namespace

std::vector<ShapeRect> XClient::bounding_rectangles(std::uint64_t window) {
  return shape_rectangles(display_, window, ShapeBounding);
}

std::vector<bool> XClient::bounding_pixels(std::uint64_t window, int width, int height) {
  return shape_pixels(bounding_rectangles(window), width, height);
}

std::vector<bool> XClient::input_pixels(std::uint64_t window, int width, int height) {
  return shape_pixels(shape_rectangles(display_, window, ShapeInput), width, height);
}

bool XClient::wait_viewable(std::uint64_t window, int width, int height, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  do {
    auto g = geometry(window);
    // The loop looks at the window once even when the timeout is zero. A width of 0 accepts the
    // window as soon as it is viewable, at any size; otherwise both width and height must match.
    if (g && g->viewable && (width == 0 || (g->width == width && g->height == height))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < end);
  return false;
}

std::vector<std::uint8_t> XClient::pixels(std::uint64_t window, int width, int height) {
  std::vector<std::uint8_t> out;
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  EXPECT_EQ(image->bits_per_pixel, 32);
  out.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4;
      // Byte 0 takes the pixel's lowest 8 bits and byte 3 its highest. For the visual
      // has_argb_visual looks for, that gives blue, green, red, then the top byte.
      p[0] = static_cast<std::uint8_t>(pixel);
      p[1] = static_cast<std::uint8_t>(pixel >> 8);
      p[2] = static_cast<std::uint8_t>(pixel >> 16);
      p[3] = static_cast<std::uint8_t>(pixel >> 24);
    }
  }
  XDestroyImage(image);
  return out;
}

std::optional<std::uint64_t> XClient::find_titled(std::string_view title, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  do {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<std::uint64_t> found;
    if (XQueryTree(display_, root(), &root_return, &parent, &children, &count)) {
      // Only direct children of the root are searched, by _NET_WM_NAME. A window without that
      // property compares unequal and is passed over.
      for (unsigned int i = 0; i < count && !found; ++i) {
        if (text_property(children[i], "_NET_WM_NAME") == std::string(title)) found = children[i];
      }
      if (children != nullptr) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < end);
  return std::nullopt;
}

void XClient::pointer_to(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  // Synced so that the server has processed the fake event before the test goes on.
  sync();
}

void XClient::button(unsigned int button, bool down) {
  XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
  sync();
}

void XClient::click(unsigned int b) {
  button(b, true);
  button(b, false);
}

void XClient::flick(int x, int y, int to_x, int to_y, unsigned long release_after_ms) {
  const int screen = DefaultScreen(display_);
  XTestFakeMotionEvent(display_, screen, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeMotionEvent(display_, screen, to_x, to_y, CurrentTime);
  // The press and the motions go at once, while XTest's delay argument holds the release back for
  // release_after_ms milliseconds.
  XTestFakeButtonEvent(display_, 1, False, release_after_ms);
  sync();
}

void XClient::key(unsigned long keysym, bool shift) {
  const KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  // ASSERT_NE returns from this function at once on failure, so no key event is sent.
  ASSERT_NE(code, 0) << "no key for keysym " << keysym;
  // Shift stays held across both the key's press and its release.
  if (shift) XTestFakeKeyEvent(display_, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display_, shift_code, False, CurrentTime);
  sync();
}

void XClient::send_protocol(std::uint64_t window, const char* protocol, long data1, long data2) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom(protocol));
  event.xclient.data.l[1] = data1;
  event.xclient.data.l[2] = data2;
  // With no event mask, the event goes to the client that created the window, not to clients that
  // select events on it.
  XSendEvent(display_, window, False, NoEventMask, &event);
  sync();
}

void XClient::request_close(std::uint64_t window) { send_protocol(window, "WM_DELETE_WINDOW", CurrentTime, 0); }

void XClient::send_ping(std::uint64_t window, long timestamp) {
  // The window also goes in the third data slot, where _NET_WM_PING carries it.
  send_protocol(window, "_NET_WM_PING", timestamp, static_cast<long>(window));
}

void XClient::send_key_event(std::uint64_t window, unsigned long keysym) {
  XEvent event{};
  event.xkey.type = KeyPress;
  event.xkey.window = window;
  event.xkey.root = root();
  event.xkey.keycode = XKeysymToKeycode(display_, keysym);
  event.xkey.same_screen = True;
  // Not synced: the event leaves with the connection's next flush.
  XSendEvent(display_, window, False, KeyPressMask, &event);
}

void XClient::destroy(std::uint64_t window) {
  XDestroyWindow(display_, window);
  sync();
}

std::uint64_t XClient::take_focus(int x, int y) {
  const Window w = XCreateSimpleWindow(display_, root(), x, y, 50, 50, 0, 0, 0);
  own_windows_.push_back(w);
  XMapWindow(display_, w);
  sync();
  // Focus is set only once the window is viewable, because the server refuses focus to an
  // unviewable window.
  wait_viewable(w);
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  sync();
  return w;
}

void XClient::set_root_text(const char* name, std::string_view value) {
  // Replaces the root property with 8-bit STRING data of exactly value's length, with no
  // terminator.
  XChangeProperty(display_, root(), atom(name), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  sync();
}

void XClient::set_root_cardinals(const char* name, const std::vector<long>& values) {
  XChangeProperty(display_, root(), atom(name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
  sync();
}

void XClient::delete_root_property(const char* name) {
  XDeleteProperty(display_, root(), atom(name));
  sync();
}

bool XClient::set_monitor(const char* name, int x, int y, int width, int height, bool primary) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
  if (monitor == nullptr) return false;
  monitor->name = atom(name);
  monitor->primary = primary ? True : False;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  // A millimetre size the server accepts; nothing here reads it.
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(display_, root(), monitor);
  XFree(monitor);
  sync();
  int count = 0;
  // Success is judged by reading the monitors back and finding the name among them, since
  // XRRSetMonitor reports nothing.
  XRRMonitorInfo* monitors = XRRGetMonitors(display_, root(), True, &count);
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || monitors[i].name == atom(name);
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return found;
}

void XClient::own_selection(const char* name) {
  // The owner window is off screen and belongs to this object, so the selection is given up when
  // the object destroys the window.
  const Window owner = XCreateSimpleWindow(display_, root(), -10, -10, 1, 1, 0, 0, 0);
  own_windows_.push_back(owner);
  XSetSelectionOwner(display_, atom(name), owner, CurrentTime);
  sync();
}

void XClient::release_selection(const char* name) {
  XSetSelectionOwner(display_, atom(name), None, CurrentTime);
  sync();
}

void XClient::act_as_window_manager(const std::vector<std::string>& supported) {
  const Window check = XCreateSimpleWindow(display_, root(), -10, -10, 1, 1, 0, 0, 0);
  own_windows_.push_back(check);
  const long id = static_cast<long>(check);
  XChangeProperty(display_, check, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XChangeProperty(display_, root(), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  std::vector<long> atoms;
  for (const auto& name : supported) atoms.push_back(static_cast<long>(atom(name.c_str())));
  XChangeProperty(display_, root(), atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  XSelectInput(display_, root(), SubstructureNotifyMask);
  sync();
}

void XClient::leave_stale_window_manager(const std::vector<std::string>& supported) {
  act_as_window_manager(supported);
  // The root's check property then names an id of this connection's that
  // no window has.
  const long gone = static_cast<long>(XAllocID(display_));
  XChangeProperty(display_, root(), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&gone), 1);
  sync();
}

std::optional<XClientMessage> XClient::next_root_message(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // XPending also flushes the output buffer before it looks at the queue.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Events of other types are taken off the queue and discarded.
      if (event.type != ClientMessage) continue;
      XClientMessage out;
      out.window = event.xclient.window;
      char* name = XGetAtomName(display_, event.xclient.message_type);
      out.type = name != nullptr ? name : "";
      if (name != nullptr) XFree(name);
      for (int i = 0; i < 5; ++i) out.data[static_cast<std::size_t>(i)] = event.xclient.data.l[i];
      return out;
    }
    // The time left is recomputed each round, so wake-ups that bring no client message still end
    // at the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace qv::testing

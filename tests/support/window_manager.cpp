/*
 * Runs an X event loop on a thread and connection of its own. The loop maps, configures and
 * focuses windows, performs _NET_WM_MOVERESIZE moves and cancels, and unmaps windows asked to
 * become iconic. Each of these actions is counted in a Record guarded by mutex_. The constructor
 * finishes its X setup before starting the thread, and the destructor uses the connection again
 * only after joining it, so two threads never use the connection at once. A pipe wakes the loop
 * for shutdown; move_ is touched only on the loop's thread, and tests read the counts through
 * record() and wait_for().
 */
#include "support/window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/x_client.hpp"

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// _NET_WM_MOVERESIZE's directions for a move and for cancelling one.
constexpr long kMoveDirection = 8;
constexpr long kCancelDirection = 11;

}  // namespace

StandInWindowManager::StandInWindowManager(const std::string& display) : x_(std::make_unique<XClient>(display)) {
  Display* d = x_->display();
  // Without a connection or a stop pipe no thread starts, and the destructor then skips the join.
  if (d == nullptr) return;
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const Window root = DefaultRootWindow(d);
  // SubstructureRedirectMask makes map and configure requests for the root's children come to this
  // client instead of taking effect.
  XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);

  // The check window sits off screen at 1 by 1 pixel. It names itself in _NET_SUPPORTING_WM_CHECK
  // and the root names it too, which is the EWMH sign that a window manager is running.
  check_window_ = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  const long check = static_cast<long>(check_window_);
  const Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(d, check_window_, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(d, root, check_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&check),
                  1);
  const long supported[] = {static_cast<long>(XInternAtom(d, "_NET_WM_MOVERESIZE", False)),
                            static_cast<long>(check_atom)};
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 2);
  // Waits until the server has handled all of the setup before the loop thread takes over the
  // connection.
  XSync(d, False);
  thread_ = std::thread([this] { run(); });
}

StandInWindowManager::~StandInWindowManager() {
  if (thread_.joinable()) {
    const char stop = 's';
    // One byte into a pipe nobody else writes: only a signal can hold it up.
    while (::write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (Display* d = x_->display()) {
    const Window root = DefaultRootWindow(d);
    XDeleteProperty(d, root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False));
    if (check_window_ != 0) XDestroyWindow(d, check_window_);
    XSync(d, False);
  }
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

StandInWindowManager::Record StandInWindowManager::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool StandInWindowManager::wait_for(const std::function<bool(const Record&)>& done,
                                    std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  // The condition is checked before the deadline, so one that already holds returns true even with
  // a zero timeout. Each check works on a copy of the record taken under the lock.
  while (!done(record())) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void StandInWindowManager::run() {
  Display* d = x_->display();
  for (;;) {
    // Events that Xlib has already read sit in its queue and do not make the socket readable, so
    // the queue is emptied before polling.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      handle(&event);
    }
    // Sends the requests the handlers queued; otherwise poll could wait with them still unsent.
    XFlush(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
  }
}

void StandInWindowManager::begin_move(unsigned long window, long anchor_x, long anchor_y) {
  // The request is recorded with its outcome, once that is known: whoever
  // reads the record never finds a request whose move may yet begin.
  const bool started = grab_for_move(window, anchor_x, anchor_y);
  std::lock_guard lock(mutex_);
  ++record_.move_requests;
  if (started) ++record_.moves_started;
}

bool StandInWindowManager::grab_for_move(unsigned long window, long anchor_x, long anchor_y) {
  Display* d = x_->display();
  const Window root = DefaultRootWindow(d);
  int x = 0;
  int y = 0;
  Window child = 0;
  // Gives the window's origin in root coordinates. The move later adds the pointer's travel from
  // the anchor to this origin.
  if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child)) return false;
  const int grabbed = XGrabPointer(d, root, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                   GrabModeAsync, None, None, CurrentTime);
  if (grabbed != GrabSuccess) return false;
  // The keyboard too, as a move that Escape could end has it.
  XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  move_ = Move{true, window, x, y, anchor_x, anchor_y};
  return true;
}

void StandInWindowManager::end_move() {
  Display* d = x_->display();
  XUngrabPointer(d, CurrentTime);
  XUngrabKeyboard(d, CurrentTime);
  move_.active = false;
  // Recorded once the server has the move's last step: whoever reads the
  // record finds the window where the move left it.
  XSync(d, False);
}

void StandInWindowManager::handle(void* raw) {
  Display* d = x_->display();
  XEvent& event = *static_cast<XEvent*>(raw);
  switch (event.type) {
    case MapRequest:
      XMapWindow(d, event.xmaprequest.window);
      return;
    case MapNotify:
      if (!event.xmap.override_redirect && event.xmap.window != check_window_) {
        XSetInputFocus(d, event.xmap.window, RevertToPointerRoot, CurrentTime);
      }
      return;
    case ConfigureRequest: {
      const XConfigureRequestEvent& request = event.xconfigurerequest;
      XWindowChanges changes{};
      changes.x = request.x;
      changes.y = request.y;
      changes.width = request.width;
      changes.height = request.height;
      changes.border_width = request.border_width;
      changes.sibling = request.above;
      changes.stack_mode = request.detail;
      // value_mask passes on only the fields the client asked to change, so the server ignores the
      // other members of changes.
      XConfigureWindow(d, request.window, static_cast<unsigned>(request.value_mask), &changes);
      return;
    }
    case ClientMessage: {
      const XClientMessageEvent& message = event.xclient;
      const bool move_resize =
          message.message_type == XInternAtom(d, "_NET_WM_MOVERESIZE", False) && message.format == 32;
      // A move request that comes while a move is active is neither started nor counted.
      if (move_resize && message.data.l[2] == kMoveDirection && !move_.active) {
        begin_move(message.window, message.data.l[0], message.data.l[1]);
      } else if (move_resize && message.data.l[2] == kCancelDirection) {
        // A cancel counts as a cancelled move only for the window being moved; every other cancel
        // is counted as idle.
        if (move_.active && move_.window == message.window) {
          end_move();
          std::lock_guard lock(mutex_);
          ++record_.moves_cancelled;
        } else {
          std::lock_guard lock(mutex_);
          ++record_.cancels_idle;
        }
      } else if (message.message_type == XInternAtom(d, "WM_CHANGE_STATE", False) && message.format == 32 &&
                 message.data.l[0] == IconicState) {
        XUnmapWindow(d, message.window);
        // Synced before recording, so whoever reads iconified finds the window already unmapped.
        XSync(d, False);
        std::lock_guard lock(mutex_);
        record_.iconified.push_back(message.window);
      }
      return;
    }
    case MotionNotify: {
      if (!move_.active) return;
      XEvent latest = event;
      // Takes the newest queued motion and drops the rest, so the window goes straight to the
      // latest pointer position. For example, with the window at 100,50, the anchor at 120,60 and
      // the pointer at 150,90, the window goes to 130,80.
      while (XCheckTypedEvent(d, MotionNotify, &latest)) {
      }
      XMoveWindow(d, move_.window, move_.window_x + static_cast<int>(latest.xmotion.x_root - move_.anchor_x),
                  move_.window_y + static_cast<int>(latest.xmotion.y_root - move_.anchor_y));
      return;
    }
    case ButtonRelease: {
      if (!move_.active) return;
      end_move();
      std::lock_guard lock(mutex_);
      ++record_.releases_taken;
      return;
    }
    default:
      return;
  }
}

}  // namespace qv::testing

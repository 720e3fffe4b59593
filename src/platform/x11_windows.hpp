// The top-level windows of an X display, and asking a window to close.
//
// A window's owner is the process behind the X connection that created it, as
// the X server itself knows it (the X-Resource extension's client ids), never
// what a window's properties claim: any client may write any _NET_WM_PID. The
// server records that process when the connection is made and goes on naming
// it after it has exited and left the connection to a child (a clipboard tool
// that copies text and stays in the background does that), and the id may
// then be reused by another program, the game among them. So the process the
// server names counts as the owner only while it holds one of the server's
// connections (its descriptors are compared with the client ends of every
// connection to the server; where those cannot be listed, as without socket
// diagnostics or across network namespaces, it must hold a socket at all): a
// newcomer under a reused id that never connected owns nothing. Which of the
// connections credited to an id a holder has, the server does not tell, so a
// holder owns every window the server credits to its id, those of a stale
// connection included. A window's own claim serves only to ask a process
// already known to be the game, and only where the server names no maker for
// the window (a client over TCP, or every window where the server names no
// makers this process can use).
//
// Each call holds its own connection for the length of the call, on a thread
// of its own, and gives the whole conversation (connecting included) a
// deadline: an X server that drops the connection, never answers, or is held
// by another client's grab ends the call with an error at the latest at the
// deadline, never the process. The look-up of a display's host name and the
// read of a cookie file, which may never return, run on threads of their own:
// each that hangs holds one thread however often it is asked for, and later
// calls do not wait for it (single_flight.hpp). Any thread, beside the
// launcher's own window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qv::platform {

// How long one conversation with the X server may take.
inline constexpr std::chrono::milliseconds kWindowScanDeadline{3000};

// A display and the file of the cookie that lets a client in, as an X client
// finds them in its environment: DISPLAY, and XAUTHORITY or else
// $HOME/.Xauthority (see x11_authority.hpp for how the file is read).
struct XDisplay {
  std::string name;
  std::filesystem::path authority;  // empty: no cookie is shown

  bool operator==(const XDisplay&) const = default;
};

// The environment variables that name a display and its cookie.
inline constexpr std::string_view kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "HOME"};

// The display named by `variables` (read from a process's environment).
XDisplay display_from_environment(const std::map<std::string, std::string, std::less<>>& variables);

// The display this process names in its own environment, read afresh.
XDisplay own_display();

struct TopLevelWindow {
  std::uint64_t id = 0;
  // The process the X server names as the window's maker, while it holds a
  // connection to the server (see above); none for a remote client, a server
  // without the X-Resource extension or counting processes in another pid
  // namespace, or a named process that holds no connection.
  std::optional<std::uint32_t> owner_pid;
  // The title as UTF-8: _NET_WM_NAME, else WM_NAME (Latin-1 converted).
  std::string title;
};

// The top-level windows of every screen of this process's own display: the
// window manager's client list (_NET_CLIENT_LIST) where one names a live
// window, else the children of the root window. Fails when no display is
// named or reachable, when the connection fails, or at the deadline; the
// error says which.
Result<std::vector<TopLevelWindow>> list_top_level_windows(std::chrono::milliseconds deadline = kWindowScanDeadline);

// The top-level windows of this process's own display titled exactly `title`,
// as list_top_level_windows finds them; the owner check reads the descriptor
// tables of the processes behind these windows only.
Result<std::vector<TopLevelWindow>> list_windows_titled(std::string_view title,
                                                        std::chrono::milliseconds deadline = kWindowScanDeadline);

// Sends a WM_DELETE_WINDOW request to every top-level window of `display`
// whose owner is `pid` (every window the server credits to `pid`, while that
// process holds a connection to it) and that accepts that request, and waits
// until the server has passed them on. A window whose maker the server does
// not name (a client over TCP, or every window where the server names no
// makers this process can use) is asked when it claims to be `pid`'s of this
// machine (_NET_WM_PID, WM_CLIENT_MACHINE where set). Call it only for a
// process already known to be the one meant: neither the server's word nor a
// window's claim can tell a process that got a reused id from the one
// before. Returns the number of windows asked, or fails as
// list_top_level_windows does (some requests may have gone out by then).
Result<std::size_t> request_close_of_process_windows(std::uint32_t pid, const XDisplay& display,
                                                     std::chrono::milliseconds deadline = kWindowScanDeadline);

}  // namespace qv::platform

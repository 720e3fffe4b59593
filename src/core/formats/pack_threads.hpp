// Starting a helper thread where the work goes on without it: the stages of
// an object's install, its running flush, the downloads and the ordered
// pools only work faster on more threads.
#pragma once

#include <new>
#include <system_error>

namespace qv {

// Runs `start`, which starts a thread and keeps it where its caller will join
// it. False when no thread could be started: the system refuses one (under a
// limit on threads or processes) or there is no memory to hand it its work;
// the thread's work then never runs, and the caller does it another way.
template <class Start>
bool try_start_thread(Start&& start) {
  try {
    start();
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace qv

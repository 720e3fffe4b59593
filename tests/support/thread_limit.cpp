/*
 * Counts threads from the entries of /proc/self/task. Stops a child from starting threads by
 * lowering RLIMIT_NPROC to zero, dropping root where needed, and then checking that a std::thread
 * really fails to start.
 */
#include "support/thread_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "support/unprivileged_user.hpp"

namespace qv::test {

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::size_t settled_thread_count(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms. The final count is returned even when the deadline passed with it still
  // above expected.
  while (thread_count() > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return thread_count();
}

std::optional<std::string> forbid_new_threads() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "the process limit cannot be lowered";
  if (::geteuid() == 0 && become_unprivileged_user()) return "no unprivileged user to run as";
  try {
    // std::thread throws std::system_error when it cannot create the thread, and that is the
    // outcome wanted here.
    std::thread([] {}).join();
    return "threads still start under the limit";
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

}  // namespace qv::test

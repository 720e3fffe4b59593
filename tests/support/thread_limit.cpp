#include "support/thread_limit.hpp"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace qv::test {

std::optional<std::string> forbid_new_threads() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "the process limit cannot be lowered";
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    return "no unprivileged user to run as";
  }
  try {
    std::thread([] {}).join();
    return "threads still start under the limit";
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

}  // namespace qv::test

#include "support/unprivileged_user.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::test {

std::optional<std::string> become_unprivileged_user() {
  constexpr gid_t kGroup = 65534;
  constexpr uid_t kUser = 65534;
  // The groups first: once the user is no longer root, nothing else may go.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) {
    return std::string("cannot become the user 65534: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace qv::test

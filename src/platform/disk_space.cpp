#include "platform/disk_space.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace qv::platform {

Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_os(errno);
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t block_size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Saturate rather than wrap: an absurd report must not look like a full disk.
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

Status allocate_room(int fd, std::uint64_t bytes) {
  if (bytes == 0) return {};
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail_os(EFBIG);
  int rc;
  // posix_fallocate writes the room itself where the file system has no
  // fallocate; it returns the error rather than setting errno.
  do {
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  } while (rc == EINTR);
  if (rc != 0) return fail_os(rc);
  return {};
}

bool is_out_of_space(const Error& error) {
  const auto code = error.os_code();
  return code && (*code == ENOSPC || *code == EDQUOT);
}

}  // namespace qv::platform

#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "platform/folder.hpp"
#include "platform/sandbox.hpp"
#include "platform/sequential_read.hpp"

namespace qv::platform {
namespace {

FileKind kind_of(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

FileInfo info_from(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

FileInfo info_from(const struct statx& st) {
  FileInfo info;
  info.kind = kind_of(st.stx_mode);
  info.size = st.stx_size;
  info.mode = static_cast<std::uint32_t>(st.stx_mode & 07777);
  info.device = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  info.inode = st.stx_ino;
  info.links = st.stx_nlink;
  if ((st.stx_mask & STATX_MNT_ID) != 0) info.mount_id = st.stx_mnt_id;
  return info;
}

// Set once statx is refused outright (an old kernel, or a sandbox filter that
// knows only the older calls) or turns out to give no mount id (a kernel
// before 5.8): metadata then comes from the older calls below.
std::atomic<bool> g_statx_unusable{false};

// The "mnt_id:" field of the descriptor's entry in /proc: the same id statx
// gives. Nothing where /proc cannot be read (a sandbox without it). Used only
// where statx is refused, at the cost of an open, a read or two and a close
// for every look at a file.
std::optional<std::uint64_t> mount_id_of(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const auto info = open_fd(path, O_RDONLY);
  if (!info) return std::nullopt;
  // The field comes third, after "pos:" and "flags:"; what follows it
  // (locks, watches) can be long and is not needed.
  char text[512];
  std::size_t size = 0;
  while (size < sizeof text) {
    const auto n = read_some_retrying(info->get(), std::as_writable_bytes(std::span(text + size, sizeof text - size)));
    if (!n || *n == 0) break;
    size += *n;
  }
  const std::string_view fields(text, size);
  constexpr std::string_view kField = "\nmnt_id:";
  const std::size_t at = fields.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = fields.substr(at + kField.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '\n') {
    return std::nullopt;
  }
  return id;
}

// Metadata by the older calls: the entry opened as a path alone (which never
// blocks and reads nothing), fstat of it, and its mount id from /proc.
Result<FileInfo> stat_without_statx(int folder_fd, const char* name, int flags) {
  UniqueFd opened;
  int fd = folder_fd;
  if ((flags & AT_EMPTY_PATH) == 0 || name[0] != '\0') {
    const int open_flags = O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0);
    do {
      fd = ::openat(folder_fd, name, open_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_os(errno);
    opened = UniqueFd(fd);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os(errno);
  FileInfo info = info_from(st);
  info.mount_id = mount_id_of(fd);
  return info;
}

// Metadata of `name` relative to `folder_fd` (with AT_EMPTY_PATH and "", of
// the descriptor itself), by statx where the system offers it with the mount
// id.
Result<FileInfo> stat_at(int folder_fd, const char* name, int flags) {
  if (!g_statx_unusable.load(std::memory_order_relaxed)) {
    struct statx st {};
    if (::statx(folder_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &st) == 0) {
      if ((st.stx_mask & STATX_MNT_ID) != 0) return info_from(st);
    } else if (!is_refused_system_call(errno)) {
      return fail_os(errno);
    }
    g_statx_unusable.store(true, std::memory_order_relaxed);
  }
  return stat_without_statx(folder_fd, name, flags);
}

// The kernel reads a path up to its first NUL; a path holding one would name
// another file than the text says, so it names none.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

bool on_same_mount(const FileInfo& a, const FileInfo& b) { return a.mount_id && a.mount_id == b.mount_id; }

bool is_mount_point(const FileInfo& entry, const FileInfo& folder) { return !on_same_mount(entry, folder); }

Result<FileInfo> lstat_path(const std::filesystem::path& path) {
  if (has_nul(path)) return fail_os(EINVAL);
  return stat_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<FileInfo> stat_path(const std::filesystem::path& path) {
  if (has_nul(path)) return fail_os(EINVAL);
  return stat_at(AT_FDCWD, path.c_str(), 0);
}

Result<FileInfo> stat_fd(int fd) { return stat_at(fd, "", AT_EMPTY_PATH); }

Result<FileInfo> lstat_at(int folder_fd, const std::string& name) {
  return stat_at(folder_fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  if (has_nul(path)) return fail_os(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail_os(errno);
  return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path> current_dir() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return fail_os(errno);
  return std::filesystem::path(cwd.get());
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  if (has_nul(path)) return fail_os(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_os(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> open_for_read_no_follow(const std::filesystem::path& path) {
  return open_fd(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}

Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode) {
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 07777);
}

// The lock file is the launcher's alone: a user who could open it could hold
// a lock on it and keep the player out.
constexpr mode_t kLockFileMode = 0600;

Result<UniqueFd> open_or_create_lock_file(const std::filesystem::path& path) {
  return open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, kLockFileMode);
}

Result<UniqueFd> create_lock_file(const std::filesystem::path& path) {
  return open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kLockFileMode);
}

Status make_lock_file_private(int fd) {
  if (::fchmod(fd, kLockFileMode) != 0) return fail_os(errno);
  return {};
}

Result<bool> others_may_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os(errno);
  return st.st_uid != ::geteuid() || (st.st_mode & 077) != 0;
}

bool is_lock_held_elsewhere(const Error& error) {
  const auto code = error.os_code();
  return code && (*code == EAGAIN || *code == EACCES);
}

Error lock_held_elsewhere_error() { return Error::os(EAGAIN); }

Error reparse_point_error(const std::filesystem::path& path) {
  return Error("reparse point rejected: " + path.string());
}

namespace {

// The first prefix of `path` that is a link, for the refusal of a read that
// met one on the way; the whole path when the link has gone again.
std::filesystem::path first_link_on(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    const auto info = lstat_path(prefix);
    if (info && info->kind == FileKind::Symlink) return prefix;
  }
  return path;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, LinkRule links) {
  // O_NOCTTY, so that a terminal put there never becomes this process's.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  auto opened = links == LinkRule::Refuse ? open_fd_without_links(path, kFlags) : open_fd(path, kFlags);
  if (!opened) {
    if (links == LinkRule::Refuse && opened.error().os_code() == ELOOP) {
      return fail(reparse_point_error(first_link_on(path)));
    }
    return fail(opened.error());
  }
  UniqueFd fd = std::move(*opened);
  const FileInfo info = QV_TRY(stat_fd(fd.get()));
  if (info.kind == FileKind::Directory) return fail_os(EISDIR);
  if (info.kind != FileKind::Regular) return fail("not a regular file: " + path.string());
  return fd;
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes, LinkRule links) {
  const UniqueFd fd = QV_TRY(open_regular_file(path, links));
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("file too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  QV_TRY(open_or_create_folder(path));
  return {};
}

namespace {

// A lock of `type` over the whole file.
struct flock whole_range(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  return lock;
}

Status lock_whole(int fd, short type, bool wait) {
  struct flock lock = whole_range(type);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return {};
    if (errno == EINTR && wait) continue;
    return fail_os(errno);
  }
}

}  // namespace

Status lock_whole_file(int fd, bool wait) { return lock_whole(fd, F_WRLCK, wait); }

Status lock_whole_file_shared(int fd) { return lock_whole(fd, F_RDLCK, /*wait=*/false); }

Status unlock_whole_file(int fd) {
  struct flock lock = whole_range(F_UNLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return fail_os(errno);
  return {};
}

Result<LockConflict> whole_file_lock_conflict(int fd) {
  struct flock lock = whole_range(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return fail_os(errno);
  if (lock.l_type == F_UNLCK) return LockConflict::None;
  return lock.l_type == F_RDLCK ? LockConflict::Shared : LockConflict::Exclusive;
}

}  // namespace qv::platform

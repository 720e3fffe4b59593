// File-system facilities of the platform layer. Every other module reaches the
// file system through these calls (and the further files of this folder), so a
// second binding could replace them without touching the engine.
//
// All calls return operating-system errors as Error::os (errno kept), never
// throw, and open every descriptor close-on-exec.
//
// Every open of an existing file, here and in folder.hpp and
// sequential_read.hpp (the lock files aside), is non-blocking: a pipe or a
// device put where a file was expected is opened at once, to be refused,
// instead of waited on. The descriptor is left so, since the flag means
// nothing for a regular file: its reads and writes wait for the storage as
// always and never answer EAGAIN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace qv::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits (st_mode & 07777)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 1;  // the number of names the file has (hard links)
  // The mount the file was reached through, where the system tells it
  // (statx's mount id, else the descriptor's entry in /proc/self/fdinfo);
  // nothing where neither can be had.
  std::optional<std::uint64_t> mount_id;

  // True when both describe one file (the same inode of the same device).
  bool same_file_as(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

// True when both were reached through one mount (both mount ids known and
// equal): one file system, where moving a file from one to the other is a
// rename even if the kernel refuses it (btrfs between two subvolumes).
bool on_same_mount(const FileInfo& a, const FileInfo& b);

// True when `entry`, an entry of the folder `folder`, is a mount point:
// another file system (or another mount of the same one) is mounted over it,
// so that whatever is reached through it lies outside the folder's own tree.
// That is an entry reached through another mount than its folder. Devices
// prove nothing either way: a bind mount of a folder of the same file system
// keeps its device, while a btrfs subvolume (part of the folder's own file
// system) and the files of a union file system report devices of their own.
// Where the mount of either is unknown, the answer is yes: a removal or a
// write is then refused rather than let into what may be another file system.
bool is_mount_point(const FileInfo& entry, const FileInfo& folder);

// Metadata of the entry itself; a symbolic link is reported as Symlink.
Result<FileInfo> lstat_path(const std::filesystem::path& path);
// Metadata with links followed.
Result<FileInfo> stat_path(const std::filesystem::path& path);
// Metadata of an open descriptor.
Result<FileInfo> stat_fd(int fd);
// Metadata of the entry `name` of the open folder `folder_fd` itself; a link
// is reported as Symlink.
Result<FileInfo> lstat_at(int folder_fd, const std::string& name);

// The canonical absolute path with every link resolved; the path must exist.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

// The process's current folder.
Result<std::filesystem::path> current_dir();

// How a read treats a symbolic link on the way to the file.
enum class LinkRule {
  // No component of the path may be a link: a record the launcher keeps for
  // itself is read only where it was written, never through a link planted
  // in its place or on its way.
  Refuse,
  // Links are followed: a file its user names (the configuration, which is
  // looked up with its links resolved anyway), or a file of /proc reached
  // through /proc/self.
  Follow,
};

// Opens the existing regular file at `path` for reading. The open never
// blocks, so a pipe or a device planted at `path` cannot hang the reader:
// anything but a regular file fails with "not a regular file: {path}" (a
// folder with EISDIR, as reading one fails). Under LinkRule::Refuse a link on
// the way fails with "reparse point rejected: {prefix}" naming the link.
// Other failures are the operating-system error (ENOENT for a missing file).
// The descriptor reads as any regular file does. Any thread may call it.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, LinkRule links);

// Reads a whole (small) regular file, such as a record or the configuration,
// opened by open_regular_file. Fails with "file too large" past `max_bytes`
// without reading further; the size is never taken from the file's metadata.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    LinkRule links = LinkRule::Refuse);

// The refusal of a link (or a mount point) at `path`, which stands where a
// file or folder of the launcher's own was expected: "reparse point rejected:
// {path}".
Error reparse_point_error(const std::filesystem::path& path);

// open(2) with O_CLOEXEC added. For the platform layer itself; the engine
// uses the named opens below.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Opens an existing file for reading; a link at `path` is refused (ELOOP)
// rather than followed. The open never blocks: a pipe or a device at `path`
// is opened at once (for the caller to refuse) instead of waited on.
Result<UniqueFd> open_for_read_no_follow(const std::filesystem::path& path);

// Creates a new file for writing with the permission bits `mode` (under the
// umask). Whatever already stands at `path`, a file or a link, makes the call
// fail (EEXIST), so an existing file is never opened.
Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode);

// Opens the lock file at `path` for reading and writing, creating it with mode
// 0600 when it is missing: nobody but its owner can open it, so nobody else
// can hold a lock on it. A link at `path` is refused.
Result<UniqueFd> open_or_create_lock_file(const std::filesystem::path& path);

// Creates a new lock file at `path` (mode 0600) for reading and writing;
// whatever already stands there, a link included, fails with EEXIST.
Result<UniqueFd> create_lock_file(const std::filesystem::path& path);

// Takes back from everyone but its owner any access to the lock file at `fd`.
Status make_lock_file_private(int fd);

// Whether a user other than this process's effective user may open the file
// at `fd`: it belongs to another user, or its mode grants its group or others
// any access.
Result<bool> others_may_open(int fd);

// True when `error` says a lock is held through another open file description
// (what lock_whole_file without waiting reports for a busy lock).
bool is_lock_held_elsewhere(const Error& error);

// The error of a lock that stayed held elsewhere (what is_lock_held_elsewhere
// answers true for), for a caller that gives up retrying.
Error lock_held_elsewhere_error();

// Writes every byte, retrying on EINTR and short writes.
Status write_all(int fd, const void* data, std::size_t size);

// Creates a folder and every missing folder above it, flushing the parent of
// each folder it creates; existing folders are fine. No link is followed on
// the way (ELOOP), as with open_or_create_folder.
Status make_directories(const std::filesystem::path& path);

// Takes an exclusive open-file-description write lock on the whole file.
// With `wait` the call blocks until the lock is granted; without, a lock held
// elsewhere fails at once (EAGAIN). The lock goes with the last descriptor of
// the open file description.
Status lock_whole_file(int fd, bool wait);

// Takes a shared open-file-description lock on the whole file without
// waiting: it keeps every exclusive lock out and lets other shared ones in.
// A file locked exclusively elsewhere fails at once (EAGAIN).
Status lock_whole_file_shared(int fd);

// Gives back a lock taken by lock_whole_file on the same open file description.
Status unlock_whole_file(int fd);

// What keeps lock_whole_file from taking the whole of the file at `fd` now.
enum class LockConflict {
  None,
  // Shared locks only, which a descriptor open for reading alone can hold.
  Shared,
  // An exclusive lock, which needs a descriptor open for writing.
  Exclusive,
};
Result<LockConflict> whole_file_lock_conflict(int fd);

}  // namespace qv::platform

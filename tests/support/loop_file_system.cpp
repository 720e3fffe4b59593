/*
 * Makes an image file of a given size in a scratch folder, formats it with the caller's command,
 * and loop-mounts it at scratch/disk. Tests get a small real file system whose room they can
 * measure and fill. A missing program or a refused format or mount does not throw: construction
 * ends with reason_ set and mounted_ false. Only an empty command throws. The destructor unmounts
 * before an owned scratch folder is removed.
 */
#include "support/loop_file_system.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "support/child_process.hpp"

namespace qv::test {

namespace fs = std::filesystem;

// PATH is searched first, then the system bin folders, so mount and mkfs are found even when PATH
// leaves out sbin. The end > start check skips empty entries, such as the leading one when PATH is
// unset.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string list = fmt::format("{}:/usr/sbin:/sbin:/usr/bin:/bin", path != nullptr ? path : "");
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const fs::path program = fs::path(list.substr(start, end - start)) / name;
    if (end > start && ::access(program.c_str(), X_OK) == 0) return program.string();
    start = end + 1;
  }
  return std::nullopt;
}

// own_scratch_ is built in place as a fresh temporary folder that this object owns.
LoopFileSystem::LoopFileSystem(std::uint64_t bytes, const MakeCommand& mkfs) : own_scratch_(std::in_place) {
  make(own_scratch_->path(), bytes, mkfs);
}

LoopFileSystem::LoopFileSystem(const fs::path& scratch, std::uint64_t bytes, const MakeCommand& mkfs) {
  make(scratch, bytes, mkfs);
}

void LoopFileSystem::make(const fs::path& scratch, std::uint64_t bytes, const MakeCommand& mkfs) {
  if (mkfs.empty()) throw std::invalid_argument("no command makes the file system");
  path_ = scratch / "disk";
  const fs::path image = scratch / "disk.img";
  fs::create_directories(path_);
  std::ofstream(image).close();
  // The empty file is grown to `bytes`, and mkfs then formats all of it.
  fs::resize_file(image, bytes);
  const auto program = find_program(mkfs.front());
  const auto mount = find_program("mount");
  if (!program || !mount) {
    reason_ = fmt::format("{} is not installed", !program ? mkfs.front() : "mount");
    return;
  }
  std::vector<std::string> command = mkfs;
  // The name is swapped for its resolved path and the image is appended, e.g. {"mkfs.ext4","-q"}
  // becomes {"/sbin/mkfs.ext4","-q","<scratch>/disk.img"}.
  command.front() = *program;
  command.push_back(image.string());
  // What went wrong, with what the program said on its standard output (its
  // errors are in the test's log).
  const auto failed = [](std::string_view what, const ChildExit& ended) {
    // Gives e.g. "mkfs.ext4 failed (exit code 1): text", with no colon when the output is empty.
    return fmt::format("{} (exit code {}){}{}", what, ended.exit_code, ended.output.empty() ? "" : ": ", ended.output);
  };
  if (const auto made = run_child(command); made.exit_code != 0) {
    reason_ = failed(mkfs.front() + " failed", made);
    return;
  }
  if (const auto mounted = run_child({*mount, "-o", "loop", image.string(), path_.string()});
      mounted.exit_code != 0) {
    reason_ = failed("mounting a loop file system is refused here", mounted);
    return;
  }
  mounted_ = true;
}

LoopFileSystem::~LoopFileSystem() {
  // Before the scratch folder goes: its removal must not reach into the
  // file system.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

namespace {

struct statvfs room_on(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw std::runtime_error("statvfs " + path.string());
  return st;
}

}  // namespace

std::uint64_t LoopFileSystem::available() const {
  const auto st = room_on(path_);
  // f_bavail counts the blocks an unprivileged caller may use, while f_bfree also counts reserved
  // blocks. Both are in f_frsize units, e.g. 1000 blocks of 4096 bytes is 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t LoopFileSystem::free() const {
  const auto st = room_on(path_);
  return static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
}

bool LoopFileSystem::take(const std::string& name, std::uint64_t bytes) const {
  const fs::path file = path_ / name;
  // With O_EXCL, take fails rather than reuse an existing name.
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // posix_fallocate really reserves the blocks. If it fails, for example for lack of room, the
  // file is removed so that no partial reservation is held.
  const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  if (!made) fs::remove(file);
  return made;
}

}  // namespace qv::test

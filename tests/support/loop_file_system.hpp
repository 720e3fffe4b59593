// A small file system of its own for one test, made in an image file and
// mounted on a loop device: a disk the test can fill, or a file system of
// another kind than the one the temporary folders are on.
//
// Mounting needs privileges a test machine may not grant, so a refusal is an
// answer to skip on (mounted() and reason()), not a failure. Made in a child
// that entered a private mount namespace, the mount ends with the child
// whatever happens; elsewhere it is unmounted when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv::test {

// A program of the system's tool folders (they are not on every PATH): its
// path, or nothing where it is not installed.
std::optional<std::string> find_program(const std::string& name);

class LoopFileSystem {
 public:
  // The command that makes the file system: the program (looked up with
  // find_program) and its options; the image's path comes last. For
  // instance {"mkfs.ext4", "-q", "-F", "-m", "0"} (no blocks reserved for
  // the superuser, so that what is free is what anyone sees).
  using MakeCommand = std::vector<std::string>;

  // A file system of `bytes` made by `mkfs`, its image and mount point in a
  // new temporary folder of its own.
  LoopFileSystem(std::uint64_t bytes, const MakeCommand& mkfs);
  // The same in `scratch`, a folder that exists: the image "disk.img" and
  // the mount point "disk" go in it, and stay for the folder's owner to
  // remove.
  LoopFileSystem(const std::filesystem::path& scratch, std::uint64_t bytes, const MakeCommand& mkfs);
  // Unmounts (lazily, so a descriptor still open below it cannot keep it).
  ~LoopFileSystem();
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  // Whether the file system is mounted; why not, where it is not.
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  // Where it is mounted.
  const std::filesystem::path& path() const { return path_; }

  // The bytes free for anyone (what a program without privileges may
  // write), and free at all (the superuser's reserve included).
  std::uint64_t available() const;
  std::uint64_t free() const;
  // Takes `bytes` of the file system for real (no sparse file) in the new
  // file `name`; false, and no file, when the file system cannot hold them.
  bool take(const std::string& name, std::uint64_t bytes) const;

 private:
  void make(const std::filesystem::path& scratch, std::uint64_t bytes, const MakeCommand& mkfs);

  std::optional<TempDir> own_scratch_;
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace qv::test

// Free space of a volume, as the calling user can use it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"

namespace qv::platform {

// The bytes the calling user may still allocate on the volume that holds
// `path` (blocks available to unprivileged users times the fragment size, so
// a reserve kept for the superuser is not counted). Any thread. Fails with the
// operating-system error of statvfs.
Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// Gives the file open for writing at `fd` `bytes` of allocated room from
// offset 0, without writing them where the file system can (where it cannot,
// the room is written). The room counts as used at once, as a written file
// would. Fails with the operating-system error (ENOSPC when the room is not
// there); a failed call may leave part of the room allocated.
Status allocate_room(int fd, std::uint64_t bytes);

// True when `error` is the operating system's refusal of a write, a new file
// or a new folder for want of room on the volume (no space left, or the
// user's quota used up).
bool is_out_of_space(const Error& error);

}  // namespace qv::platform

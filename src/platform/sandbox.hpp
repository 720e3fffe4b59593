// System calls that a sandbox may refuse.
//
// Several system calls have an older equivalent: statx (an O_PATH open and
// fstat, with the mount id from /proc/self/fdinfo), openat2 (openat, one
// component at a time), faccessat2 (faccessat), copy_file_range (read and
// write), clone3 (clone). A kernel without the newer call answers
// ENOSYS; the seccomp filter of a sandbox that does not know it often answers
// EPERM instead. Both mean the same here: take the older way, and keep every
// guarantee the newer call gave.
//
// The C library takes the older way only on ENOSYS. For clone3, which it
// uses for every thread and every child process, a process started inside a
// sandbox that refuses clone3 with EPERM adds, before main runs, a filter of
// its own answering clone3 with ENOSYS (filters stack; of two answers of the
// same kind the newest wins). Without the capability to add a filter, the
// process first gives up gaining privileges through programs it executes
// (no_new_privs), as the kernel requires; none of its children needs them.
#pragma once

#include "platform/error.hpp"

namespace qv::platform {

// True when `error`, the answer to a system call that has an older
// equivalent, says that the call itself is missing (ENOSYS) or refused by a
// sandbox (EPERM), rather than refused for what it was asked.
bool is_refused_system_call(int error);

// faccessat(folder_fd, path, mode, AT_EACCESS): whether the effective ids of
// this process have `mode` access to `path` (relative to `folder_fd`); the
// operating-system error when not. Where faccessat2 is refused, the older
// faccessat answers for the real ids, which are the effective ones of a
// program that is not installed set-user-id or set-group-id.
Status check_access(int folder_fd, const char* path, int mode);

}  // namespace qv::platform

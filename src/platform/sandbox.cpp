#include "platform/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace qv::platform {
namespace {

// Set once faccessat2 has been refused: every later check takes the older
// call at once.
std::atomic<bool> g_faccessat2_missing{false};

// Adds a filter answering clone3 with ENOSYS and letting everything else
// through. Calls made under another architecture's numbering are let
// through too: this filter only softens an answer, it refuses nothing. Where
// no filter can be added (or none is known for this architecture), the
// process goes on as it was: the C library's own threads and children then
// meet the sandbox's answer.
void answer_clone3_as_missing() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_clone3), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  const auto add = [&] { return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter); };
  if (add() == 0 || errno != EACCES) return;
  // Without the capability, the kernel takes a filter only from a process
  // that can gain no privileges through the programs it executes.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  (void)add();
#endif
}

// Runs before main and before any constructor that could start a thread,
// while the process has its one thread. An argument structure of size 0 is
// refused by the kernel (EINVAL) before anything is made; a filter answers
// before the kernel looks.
[[gnu::constructor(101)]] void adapt_to_refused_clone3() {
  const int saved = errno;
  if (::syscall(SYS_clone3, nullptr, 0) != 0 && errno == EPERM) answer_clone3_as_missing();
  errno = saved;
}

}  // namespace

bool is_refused_system_call(int error) { return error == ENOSYS || error == EPERM; }

Status check_access(int folder_fd, const char* path, int mode) {
  if (!g_faccessat2_missing.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_faccessat2, folder_fd, path, mode, AT_EACCESS) == 0) return {};
    if (!is_refused_system_call(errno)) return fail_os(errno);
    // A file system can answer EPERM as well (an immutable file asked for
    // writing); the older call then gives the same answer.
    g_faccessat2_missing.store(true, std::memory_order_relaxed);
  }
  if (::syscall(SYS_faccessat, folder_fd, path, mode) != 0) return fail_os(errno);
  return {};
}

}  // namespace qv::platform

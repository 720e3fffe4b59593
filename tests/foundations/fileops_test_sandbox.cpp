// The file operations inside a sandbox that refuses openat2, as seccomp
// policies do (with ENOSYS, or with EPERM), and at paths longer than the
// system can name; a whole update inside a sandbox that refuses, with EPERM,
// one of the newer system calls that have an older equivalent. Each case runs
// in a child process, since a filter cannot be taken back.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/fileops.hpp"
#include "core/foundations/network.hpp"
#include "core/foundations/paths.hpp"
#include "foundations/fileops_test_update.hpp"
#include "platform/session_spawn.hpp"
#include "support/child_process.hpp"
#include "support/loopback_server.hpp"
#include "support/seccomp_filter.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

std::string outcome(const Status& s) { return s ? "ok" : s.error().to_string(); }

// Folders that do not exist yet, deeper together than any path can be.
fs::path beyond_path_max(const fs::path& root) {
  fs::path deep = root / "deep";
  while (deep.native().size() < PATH_MAX + 200) deep /= std::string(250, 'd');
  return deep / "record.json";
}

// A folder whose path fits with 100 bytes to spare, and a name in it that
// takes the path past the limit.
fs::path long_name_in(const fs::path& root) {
  constexpr std::size_t kFolderLength = PATH_MAX - 100;
  fs::path folder = root / "long";
  while (folder.native().size() + 251 < kFolderLength) folder /= std::string(250, 'f');
  folder /= std::string(kFolderLength - folder.native().size() - 1, 'f');
  return folder / std::string(200, 'n');
}

QV_CHILD_MODE(fileops_in_sandbox) {
  const std::string& refusal = args.at(0);
  const fs::path root = args.at(1);
  const std::string& url = args.at(2);
  if (refusal != "none") {
    if (auto refused = test::refuse_system_call(SYS_openat2, refusal == "EPERM" ? EPERM : ENOSYS)) {
      test::child_say("skip: " + *refused);
      return 0;
    }
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  test::child_say(fd >= 0 ? "openat2: ok" : fmt::format("openat2: error {}", errno));
  if (fd >= 0) ::close(static_cast<int>(fd));

  const fs::path folder = root / ".launcher/transactions" / random_hex_id();
  CancelFlag cancel;
  test::child_say("record: " + outcome(write_file_atomic(folder / "plan.json", "{}")));
  const fs::path object = folder / "downloads/objects/a.qvp";
  const Status fetched = download_file(url, object, 5, 5, true, cancel, {});
  test::child_say("download: " + outcome(fetched) + (fetched ? " " + read_file(object) : ""));
  test::child_say("copy: " + outcome(copy_durable(folder / "plan.json", folder / "backup/plan.json")));
  test::child_say("cleanup: " + outcome(cleanup_transaction(root, folder)));
  test::child_say("folder left: " + std::string(fs::exists(folder) ? "yes" : "no"));

  const fs::path deep = beyond_path_max(root);
  test::child_say("deep record: " + outcome(write_file_atomic(deep, "{}")));
  test::child_say("deep copy: " + outcome(copy_durable(root / "source", deep)));
  test::child_say("deep download: " + outcome(download_file(url, deep, 5, 5, true, cancel, {})));
  test::child_say("long name: " + outcome(write_file_atomic(long_name_in(root), "{}")));
  return 0;
}

TEST(Sandbox, EveryFileOperationWorksWhereOpenat2IsRefused) {
  test::LoopbackServer server;
  server.put("/a.qvp", "hello");
  const std::string too_long = "File name too long (os error 36)";
  const std::vector<std::string> common = {
      "record: ok",
      "download: ok hello",
      "copy: ok",
      "cleanup: ok",
      "folder left: no",
      "deep record: " + too_long,
      "deep copy: " + too_long,
      "deep download: " + too_long,
      "long name: " + too_long,
  };
  const std::pair<const char*, const char*> modes[] = {
      {"none", "openat2: ok"},
      {"ENOSYS", "openat2: error 38"},
      {"EPERM", "openat2: error 1"},
  };
  for (const auto& [refusal, answer] : modes) {
    SCOPED_TRACE(refusal);
    TempDir client;
    test::write_file(client / "source", "{}");
    fs::create_directories(long_name_in(client.path()).parent_path());
    const auto ended = test::run_self("fileops_in_sandbox", {refusal, client.path().string(), server.url("/a.qvp")});
    ASSERT_EQ(ended.exit_code, 0) << ended.output;
    if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
    std::vector<std::string> said;
    std::istringstream lines(ended.output);
    for (std::string line; std::getline(lines, line);) said.push_back(line);
    std::vector<std::string> expected = {answer};
    expected.insert(expected.end(), common.begin(), common.end());
    EXPECT_EQ(said, expected);
    // Nothing was made on the way to a path that could never be named again.
    EXPECT_FALSE(fs::exists(client / "deep"));
    EXPECT_TRUE(fs::is_empty(long_name_in(client.path()).parent_path()));
  }
}

// A sandbox's filter is there from a program's first instruction: the child
// installs one answering the system call numbered args[0] with EPERM, then
// runs this binary anew in the mode args[1] with the remaining arguments.
QV_CHILD_MODE(refuse_then_run) {
  if (auto refused = test::refuse_system_call(std::stol(args.at(0)), EPERM)) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  std::vector<std::string> argv = {"/proc/self/exe", test::child_mode_argument(args.at(1))};
  argv.insert(argv.end(), args.begin() + 2, args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // The mode's messages go on through descriptor 3 in the program run next.
  ::fcntl(3, F_SETFD, 0);
  ::execv(pointers[0], pointers.data());
  test::child_say(fmt::format("exec: {}", std::strerror(errno)));
  return 1;
}

// Checks and applies the client of the configuration file args[0], then
// starts a program the way the updater is started and waits for it.
QV_CHILD_MODE(update_client) {
  const auto checked = test::check_client(args.at(0));
  if (!checked) {
    test::child_say("check: " + checked.error().to_string());
    return 0;
  }
  test::child_say("apply: " + test::apply_checked(*checked));
  const auto started = platform::spawn_in_new_session("/bin/sh", {"-c", "exit 7"}, checked->config.root);
  if (!started) {
    test::child_say("program: " + started.error().to_string());
    return 0;
  }
  const auto ended = platform::reap_child(*started);
  test::child_say(fmt::format("program: exit {}", ended && *ended ? **ended : -1));
  return 0;
}

// The way a container runtime sets a sandbox up: the filter refusing clone3
// with EPERM installed while privileged, then the privileges dropped (to
// uid 65534) without giving up gaining them, then this binary run anew in
// the mode args[0].
QV_CHILD_MODE(refuse_clone3_then_drop_privileges) {
  if (auto refused = test::refuse_system_call(SYS_clone3, EPERM, /*no_new_privs=*/false)) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  if (auto refused = test::become_unprivileged_user()) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  char self[] = "/proc/self/exe";
  std::string mode = test::child_mode_argument(args.at(0));
  char* argv[] = {self, mode.data(), nullptr};
  ::fcntl(3, F_SETFD, 0);
  ::execv(self, argv);
  test::child_say(fmt::format("exec: {}", std::strerror(errno)));
  return 1;
}

// Starts a thread and a program, and says whether this process may still
// gain privileges through programs it executes.
QV_CHILD_MODE(start_thread_and_program) {
  try {
    std::thread([] {}).join();
    test::child_say("thread: ok");
  } catch (const std::system_error& error) {
    test::child_say(fmt::format("thread: {}", error.what()));
  }
  const auto started = platform::spawn_in_new_session("/bin/sh", {"-c", "exit 7"}, "/");
  const auto ended = started ? platform::reap_child(*started) : Result<std::optional<int>>(fail(started.error()));
  test::child_say(ended ? fmt::format("program: exit {}", ended->value_or(-1)) : "program: " + ended.error().to_string());
  test::child_say(fmt::format("no_new_privs: {}", ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
  return 0;
}

// Without the capability to add a filter of its own, the process gives up
// gaining privileges first, as the kernel requires, and then adds it.
TEST(Sandbox, ThreadsAndProgramsStartWhereAPrivilegedRuntimeRefusedClone3) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a filter without no_new_privs and drop privileges";
  const auto ended = test::run_self("refuse_clone3_then_drop_privileges", {"start_thread_and_program"});
  ASSERT_EQ(ended.exit_code, 0) << ended.output;
  if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
  EXPECT_EQ(ended.output, "thread: ok\nprogram: exit 7\nno_new_privs: 1\n");
}

TEST(Sandbox, AnUpdateGoesThroughWhereANewerSystemCallIsRefusedWithEperm) {
  const std::pair<const char*, long> calls[] = {
      {"statx", SYS_statx},
      {"faccessat2", SYS_faccessat2},
      {"copy_file_range", SYS_copy_file_range},
      {"clone3", SYS_clone3},
  };
  for (const auto& [name, number] : calls) {
    SCOPED_TRACE(name);
    test::UpdatableClient client;
    const auto ended =
        test::run_self("refuse_then_run", {std::to_string(number), "update_client", client.config_file().string()});
    ASSERT_EQ(ended.exit_code, 0) << ended.output;
    if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
    EXPECT_EQ(ended.output, "apply: ok\nprogram: exit 7\n");
    EXPECT_EQ(client.served.client.client_tree(), client.new_tree());
    EXPECT_TRUE(client.served.transactions().empty());
  }
}

}  // namespace
}  // namespace qv

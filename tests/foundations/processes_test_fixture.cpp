/*
 * Provides the test helpers for the process-finding and launching tests: it copies a fake game
 * executable to chosen paths, starts it, and waits until it reports itself ready. The ready report
 * is a file the fake game creates at the path given in its `--fake-ready=` argument; the
 * constructor returns only after that file appears. Each FakeGame owns its child: the destructor
 * kills it with SIGKILL and reaps it, unless `reap()` or `stop()` already did. GameProcesses gives
 * every test a canonical `client` root inside its temporary folder, and GameWindows adds one
 * shared Xvfb for the whole suite.
 */
#include "foundations/processes_test_fixture.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef QV_FAKE_GAME
// The build can define this path; otherwise the fake game built under QV_BINARY_DIR is the file
// that gets copied.
#define QV_FAKE_GAME QV_BINARY_DIR "/tools/fake_game/fake_game"
#endif

extern char** environ;

namespace qv::testing {
namespace {

// `command` is taken by value, so the pointers from `data()` stay valid through the call;
// posix_spawnp returns an error number rather than setting errno, and it searches PATH for bare
// names such as "unshare".
pid_t spawn(std::vector<std::string> command) {
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, command.at(0).c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + command[0] + ": " + std::to_string(rc));
  return pid;
}

// Outside every client folder, and reachable from another mount namespace.
fs::path ready_file() {
  // The process id keeps concurrent test binaries apart, and the counter keeps the files of one
  // binary apart, e.g. `qv-fake-game-4242-1.ready`, then `-2`.
  static int counter = 0;
  return fs::temp_directory_path() /
         ("qv-fake-game-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".ready");
}

}  // namespace

void install_fake_game(const fs::path& target) {
  fs::create_directories(target.parent_path());
  // Overwriting lets a test install a new file over the path of a game that is still running.
  fs::copy_file(QV_FAKE_GAME, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
}

FakeGame::FakeGame(const fs::path& program, std::vector<std::string> args)
    : FakeGame([&] {
        Command command{{program.string()}};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        return command;
      }()) {}

// Removing the file first keeps a leftover from an earlier run from passing as this game's ready
// signal.
FakeGame::FakeGame(Command command) {
  const std::string ready = ready_file().string();
  ::unlink(ready.c_str());
  command.argv.push_back("--fake-ready=" + ready);
  pid_ = spawn(std::move(command.argv));
  wait_ready(ready);
}

std::unique_ptr<FakeGame> FakeGame::start_as(std::uint32_t pid, const fs::path& program, std::vector<std::string> args,
                                             std::string& reason) {
  Command command{{program.string()}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return start_as(pid, std::move(command), reason);
}

// With `wait_ready` false, no ready argument is added and no wait happens, for programs that never
// write the file; on failure `reason` gets the error text and null is returned.
std::unique_ptr<FakeGame> FakeGame::start_as(std::uint32_t pid, Command command, std::string& reason, bool wait_ready) {
  const std::string ready = ready_file().string();
  ::unlink(ready.c_str());
  if (wait_ready) command.argv.push_back("--fake-ready=" + ready);
  std::vector<char*> argv;
  for (auto& a : command.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // clone3 with a chosen id; the child only executes the program.
  pid_t wanted = static_cast<pid_t>(pid);
  clone_args clone{};
  clone.exit_signal = SIGCHLD;
  // One id in `set_tid` asks the kernel to give the child exactly that id in the caller's pid
  // namespace.
  clone.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  clone.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &clone, sizeof clone);
  // If exec fails, the child exits with 127 at once instead of running on in a copy of the test.
  if (child == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (child < 0) {
    reason = std::string("cannot start a process with a chosen id: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<FakeGame> game(new FakeGame());
  game->pid_ = static_cast<pid_t>(child);
  if (wait_ready) game->wait_ready(ready);
  return game;
}

void FakeGame::wait_ready(const std::string& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 seconds, and gives up early once the child has exited.
  while (::access(ready.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline || !running()) {
      // No destructor runs for an object whose construction fails.
      ::kill(pid_, SIGKILL);
      reap();
      throw std::runtime_error("fake game not ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::unlink(ready.c_str());
}

FakeGame::~FakeGame() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  reap();
}

// Retries while interrupted by a signal; `reaped_` is set even when waitpid fails otherwise, so
// the destructor never signals an id that was already waited for.
int FakeGame::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

void FakeGame::stop() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  reap();
}

// With WNOHANG, an `si_pid` of 0 means no child has exited, so the child is still running; a
// zombie or a failed waitid counts as not running.
bool FakeGame::running() const {
  siginfo_t info{};
  // WNOWAIT leaves an exited child to be reaped by reap().
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// The maker writes the holder's id to `handed`; it must exit with status 0 and a nonzero id must
// have been read, or the holder is killed and construction throws.
StaleConnection::StaleConnection(const fs::path& program, const std::string& title, const fs::path& scratch) {
  const fs::path handed = scratch / ("handed-over-" + std::to_string(::getpid()));
  FakeGame maker(program, {"--fake-window=" + title, "--fake-hand-over=" + handed.string()});
  std::ifstream in(handed);
  in >> holder_;
  maker_ = maker.pid();
  const int status = maker.reap();
  fs::remove(handed);
  if (holder_ == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (holder_ != 0) ::kill(static_cast<pid_t>(holder_), SIGKILL);
    throw std::runtime_error("the connection was not handed over");
  }
}

StaleConnection::~StaleConnection() { ::kill(static_cast<pid_t>(holder_), SIGKILL); }

bool process_entry_exists(std::uint32_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

std::vector<std::uint32_t> pids_of(const std::vector<ProcessCandidate>& candidates) {
  std::vector<std::uint32_t> pids;
  for (const auto& c : candidates) pids.push_back(c.pid);
  return pids;
}

std::vector<std::pair<std::uint32_t, fs::path>> listed(const std::vector<ProcessCandidate>& candidates) {
  std::vector<std::pair<std::uint32_t, fs::path>> out;
  for (const auto& c : candidates) out.emplace_back(c.pid, c.image);
  return out;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Produces "found" followed by the ids, e.g. "found 12 34", or "error " and the message; child
// modes print this text and the tests compare it.
std::string found_text(const Result<std::vector<ProcessCandidate>>& found) {
  if (!found) return "error " + found.error().to_string();
  std::string text = "found";
  for (const auto& candidate : *found) text += " " + std::to_string(candidate.pid);
  return text;
}

void GameProcesses::SetUp() {
  // Windows are looked at only by the tests that start their own server.
  ::unsetenv("DISPLAY");
  // The root is canonical so that it matches the resolved paths the kernel reports for running
  // programs.
  root_ = fs::canonical(dir_.path()) / "client";
  fs::create_directories(root_);
}

fs::path GameProcesses::game(const std::string& relative) {
  fs::path path = root_ / relative;
  install_fake_game(path);
  return path;
}

fs::path GameProcesses::outside(const std::string& relative) {
  fs::path path = dir_.path() / relative;
  install_fake_game(path);
  // Returned canonical so that it compares equal to the program paths the search reports.
  return fs::canonical(path);
}

void GameProcesses::expect_closed_on_request(FakeGame& only, int exit_code) {
  const auto start = std::chrono::steady_clock::now();
  auto closed = close_client_game(root_);
  ASSERT_TRUE(closed) << closed.error().to_string();
  // A game that honours the request must close well before the 5-second wait after which a kill
  // follows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(pids_of(*closed), std::vector<std::uint32_t>{only.pid()});
  int status = only.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_code) << status;
}

Xvfb* GameWindows::server_ = nullptr;

void GameWindows::SetUpTestSuite() { server_ = new Xvfb(); }

void GameWindows::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void GameWindows::SetUp() {
  GameProcesses::SetUp();
  // Without a display every window test is skipped, and the reason the server gives is passed on.
  if (!server_->display()) GTEST_SKIP() << "no X server for window tests: " << server_->reason();
  ::setenv("DISPLAY", server_->display()->c_str(), 1);
}

void GameWindows::TearDown() {
  ::unsetenv("DISPLAY");
  ::unsetenv("XAUTHORITY");
}

}  // namespace qv::testing

// Game windows: titles, owners as the X server knows them, window-manager
// lists, and X servers that drop the connection, never answer, or are held by
// another client's grab.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/processes.hpp"
#include "foundations/processes_test_fixture.hpp"
#include "platform/x11_windows.hpp"
#include "support/child_process.hpp"
#include "support/mount_namespace.hpp"
#include "support/silent_name_server.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_limit.hpp"
#include "support/x_standin.hpp"
#include "support/xvfb.hpp"

namespace qv {
namespace {

using testing::FakeGame;
using testing::GameWindows;
using testing::kClosedBySignal;
using testing::kClosedByWindow;
using testing::pids_of;
using testing::sorted;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kScanDeadline = platform::kWindowScanDeadline;
// Room for a loaded machine on top of a deadline: the failures these bounds
// catch wait for good, or for further deadlines and waits of whole seconds.
constexpr auto kSlack = std::chrono::seconds(5);

// The launcher as it is installed: inside the client root. Waits for the file
// `go`, closes the client's game and reports what it closed.
QV_CHILD_MODE(close_game_from_inside_the_client) {
  const fs::path root = args.at(0);
  const fs::path go = args.at(1);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(go) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto closed = close_client_game(root);
  test::child_say(closed ? "closed " + std::to_string(closed->size()) : "error " + closed.error().to_string());
  return 0;
}

// Reports whether a window on the display belongs to process `args[0]`.
QV_CHILD_MODE(find_window_owner) {
  const auto pid = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  auto windows = platform::list_top_level_windows();
  if (!windows) {
    test::child_say("error " + windows.error().to_string());
    return 0;
  }
  bool known = false;
  for (const auto& window : *windows) known = known || window.owner_pid == pid;
  test::child_say(known ? "owner known" : "owner unknown");
  return 0;
}

// Finds the games of the client `args[0]` and reports them.
QV_CHILD_MODE(find_games) {
  auto found = find_client_game_processes(args.at(0));
  test::child_say(found ? "found " + std::to_string(found->size()) : "error " + found.error().to_string());
  return 0;
}

// Finds the client's games, then closes them, and reports both.
QV_CHILD_MODE(find_and_close_games) {
  const fs::path root = args.at(0);
  auto found = find_client_game_processes(root);
  test::child_say(testing::found_text(found));
  if (!found) return 0;
  auto closed = close_client_game(root);
  test::child_say(closed ? "closed " + std::to_string(closed->size()) : "error " + closed.error().to_string());
  return 0;
}

// The pids of the client's games found by `scans` searches in a row, each
// search's answer a word: "-" when it failed.
std::string search_repeatedly(const fs::path& root, int scans) {
  std::string answers;
  for (int i = 0; i < scans; ++i) {
    auto found = find_client_game_processes(root);
    std::string answer = found ? "" : "-";
    if (found) {
      for (const auto& candidate : *found) answer += (answer.empty() ? "" : ",") + std::to_string(candidate.pid);
    }
    answers += (answers.empty() ? "" : " ") + (answer.empty() ? "none" : answer);
  }
  return answers;
}

// A folder whose every look-up waits for good, as on a network file system
// that stopped answering: a FUSE file system whose server never answers the
// kernel's first request. The waits end when this process does. Returns why
// not.
std::optional<std::string> mount_silent_file_system(const fs::path& folder) {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  if (::mount("qv-silent", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Name look-ups that never answer: this process in a network namespace of its
// own, whose only name server is a socket of its own on the loopback that
// reads nothing. Nothing leaves the namespace. Returns why not.
std::optional<std::string> silence_name_servers_in_own_network(const fs::path& scratch, std::vector<test::ScopedMount>& mounts) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (control < 0 || ::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
    return std::string("cannot bring the loopback up: ") + std::strerror(errno);
  }
  ::close(control);
  return test::silence_name_servers(scratch, "127.0.0.1", mounts);
}

// Searches the client `args[1]` repeatedly while what `args[0]` names never
// answers: "cookie", the cookie file named by XAUTHORITY; "resolver", the
// look-up of the host of the display, after which the display `args[3]` is
// searched once more. Reports the searches' answers and how many more threads
// the process has in the end.
QV_CHILD_MODE(search_while_nothing_answers) {
  const std::string kind = args.at(0);
  const fs::path root = args.at(1);
  const fs::path scratch = args.at(2);
  std::vector<test::ScopedMount> mounts;
  std::optional<std::string> why;
  if (kind == "cookie") {
    why = test::enter_private_mount_namespace();
    if (!why) why = mount_silent_file_system(scratch);
    ::setenv("XAUTHORITY", (scratch / "cookie").c_str(), 1);
  } else {
    why = silence_name_servers_in_own_network(scratch, mounts);
    ::setenv("DISPLAY", "qv-silent.test:0", 1);
  }
  if (why) {
    test::child_say("skip " + *why);
    return 0;
  }
  const std::size_t threads = test::thread_count();
  std::string answers = search_repeatedly(root, kind == "cookie" ? 5 : 30);
  if (kind == "resolver") {
    ::setenv("DISPLAY", args.at(3).c_str(), 1);
    answers += " / " + search_repeatedly(root, 1);
  }
  test::child_say("answers " + answers);
  test::child_say("threads +" + std::to_string(test::settled_thread_count(threads + 1) - threads));
  return 0;
}

// The first line of `child` that starts with one of `prefixes`.
std::string answer_of(test::Child& child, std::initializer_list<std::string_view> prefixes) {
  while (auto line = child.read_line(std::chrono::seconds(20))) {
    for (auto prefix : prefixes) {
      if (line->starts_with(prefix)) return *line;
    }
  }
  return "no answer";
}

TEST_F(GameWindows, FindsGamesByExactWindowTitleOnce) {
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  FakeGame both(game("zEntry.exe"), {"--fake-window"});
  FakeGame wrong_case(game("bin/other.bin"), {"--fake-window=qv online"});
  FakeGame longer(game("bin/third.bin"), {"--fake-window=QV Online "});
  FakeGame elsewhere(outside("copy/game.bin"), {"--fake-window"});

  auto found = find_client_game_processes(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(pids_of(*found), sorted({titled.pid(), both.pid()}));
}

TEST_F(GameWindows, WindowsBelongToTheProcessThatMadeThemNotToTheOneTheyName) {
  // What a window declares as its process does not count, only which
  // process's connection made it. Games inside the client declaring nonsense
  // are still found; windows from outside naming a program inside the client,
  // a kernel thread, a thread or the launcher itself neither list those nor
  // stop the search.
  FakeGame zero(game("bin/zero.bin"), {"--fake-window", "--fake-declared-pid=0"});
  FakeGame huge(game("bin/huge.bin"), {"--fake-window", "--fake-declared-pid=4294967295"});
  FakeGame helper(game("bin/helper"));
  std::promise<pid_t> tid;
  std::promise<void> release;
  std::thread worker([&] {
    tid.set_value(::gettid());
    release.get_future().wait();
  });
  const std::string thread_id = std::to_string(tid.get_future().get());
  const fs::path forger = outside("forger/forge");
  FakeGame names_helper(forger, {"--fake-window", "--fake-declared-pid=" + std::to_string(helper.pid())});
  FakeGame names_kernel_thread(forger, {"--fake-window", "--fake-declared-pid=2"});
  FakeGame names_thread(forger, {"--fake-window", "--fake-declared-pid=" + thread_id});
  FakeGame names_us(forger, {"--fake-window", "--fake-declared-pid=" + std::to_string(::getpid())});

  auto found = find_client_game_processes(root_);
  release.set_value();
  worker.join();
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(pids_of(*found), sorted({zero.pid(), huge.pid()}));
  EXPECT_TRUE(helper.running());
}

TEST_F(GameWindows, LauncherInsideTheClientNeverClosesItself) {
  // Installed in the client root, the launcher's own program passes the
  // inside-the-client test: a window naming its process must not make it
  // close (and finally kill) itself.
  const fs::path launcher = root_ / "Launcher.exe";
  fs::copy_file("/proc/self/exe", launcher);
  fs::permissions(launcher, fs::perms(0755));
  const fs::path go = dir_.path() / "go";
  test::Child child = test::Child::start_mode_command(
      {launcher.string(), test::child_mode_argument("close_game_from_inside_the_client"), root_.string(), go.string()});
  FakeGame forger(outside("forger/forge"), {"--fake-window", "--fake-declared-pid=" + std::to_string(child.pid())});
  test::write_file(go, "");

  EXPECT_EQ(answer_of(child, {"closed", "error"}), "closed 0");
  const test::ChildExit exit = child.wait();
  EXPECT_EQ(exit.exit_code, 0) << "signal " << exit.signal;
  EXPECT_TRUE(forger.running());
}

TEST_F(GameWindows, OwnersFromAServerCountingProcessesInAnotherNamespaceAreNotTrusted) {
  if (test::run_child({"unshare", "-p", "-f", "true"}).exit_code != 0) {
    GTEST_SKIP() << "unshare -p is not permitted here";
  }
  // The server names processes by their ids in its own pid namespace; in a
  // namespace of its own the launcher would take them for its neighbours.
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> mode{self, test::child_mode_argument("find_window_owner"),
                                      std::to_string(titled.pid())};
  test::Child here = test::Child::start_mode_command(mode);
  EXPECT_EQ(answer_of(here, {"owner", "error"}), "owner known");
  std::vector<std::string> namespaced{"unshare", "-p", "-f"};
  namespaced.insert(namespaced.end(), mode.begin(), mode.end());
  test::Child apart = test::Child::start_mode_command(namespaced);
  EXPECT_EQ(answer_of(apart, {"owner", "error"}), "owner unknown");
}

TEST_F(GameWindows, OnlyTheProcessesBehindMatchingWindowsHaveTheirDescriptorsRead) {
  if (test::run_child({"strace", "-V"}).exit_code != 0) GTEST_SKIP() << "strace is not installed";
  // Another program's window of another title is none of the search's
  // business, nor are its descriptors.
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  FakeGame other(outside("viewer/viewer"), {"--fake-window=Viewer"});
  const fs::path trace = dir_.path() / "trace";
  test::Child search = test::Child::start_self_under(
      {"strace", "-f", "-qq", "-e", "trace=openat", "-o", trace.string()}, "find_games", {root_.string()});
  EXPECT_EQ(answer_of(search, {"found", "error"}), "found 1");
  EXPECT_EQ(search.wait().exit_code, 0);
  const std::string log = test::read_file(trace);
  const auto descriptors_of = [](const FakeGame& process) { return fmt::format("\"/proc/{}/fd\"", process.pid()); };
  EXPECT_NE(log.find(descriptors_of(titled)), std::string::npos) << log;
  EXPECT_EQ(log.find(descriptors_of(other)), std::string::npos);
}

TEST_F(GameWindows, CloseAsksTheWindowFirst) {
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});

  expect_closed_on_request(titled, kClosedByWindow);
}

TEST_F(GameWindows, WindowManagerClientListIsPreferred) {
  // Under a window manager the root's children are its frames; its client
  // list names the real top-level windows.
  FakeGame unlisted(game("bin/unlisted.bin"), {"--fake-window"});
  FakeGame listed(game("bin/listed.bin"), {"--fake-window", "--fake-client-list"});

  auto found = find_client_game_processes(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(pids_of(*found), std::vector<std::uint32_t>{listed.pid()});
  // Closing it also takes the list away again for the other tests.
  expect_closed_on_request(listed, kClosedByWindow);
}

TEST_F(GameWindows, ClientListNamingNoLiveWindowFallsBackToTheRootsChildren) {
  // What a killed window manager leaves: a list of windows long gone.
  FakeGame stale(outside("wm/manager"), {"--fake-window=manager", "--fake-stale-client-list"});
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});

  auto found = find_client_game_processes(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(pids_of(*found), std::vector<std::uint32_t>{titled.pid()});
  stale.stop();
}

TEST_F(GameWindows, MisbehavingXServerEndsOnlyTheWindowHalfWithinItsDeadline) {
  // One game is known by its name, the other only by its window: whatever
  // the X server does, the search returns in time and finds the first.
  FakeGame named(game("zEntry.exe"), {"--fake-window"});
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  const std::string real = *server_->display();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<testing::XStandIn>()> stand_in;  // none: the real server
    std::vector<std::string> grabber;                               // a client that grabs it
  };
  const Case cases[] = {
      {"never answers", [] { return std::make_unique<testing::XStandIn>(); }, {}},
      {"drops after the set-up",
       [&] { return std::make_unique<testing::XStandIn>(testing::XStandIn::Relay{real, 0}); },
       {}},
      {"drops amid the scan",
       [&] { return std::make_unique<testing::XStandIn>(testing::XStandIn::Relay{real, 200}); },
       {}},
      {"held by a grab", nullptr, {"--fake-window=grab", "--fake-grab-server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stand_in = c.stand_in ? c.stand_in() : nullptr;
    if (stand_in) {
      ASSERT_TRUE(stand_in->display()) << stand_in->reason();
      ::setenv("DISPLAY", stand_in->display()->c_str(), 1);
    }
    std::optional<FakeGame> grabber;
    if (!c.grabber.empty()) grabber.emplace(outside("grabber/grab"), c.grabber);

    const auto start = Clock::now();
    auto found = find_client_game_processes(root_);
    EXPECT_LT(Clock::now() - start, kScanDeadline + kSlack);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(pids_of(*found), std::vector<std::uint32_t>{named.pid()});
    if (stand_in) {
      EXPECT_GE(stand_in->connections(), 1u);
    }
    ::setenv("DISPLAY", real.c_str(), 1);
  }

  // The close asks no window there; the display named in the game's own
  // environment (the real one) then has its window.
  testing::XStandIn silent;
  ASSERT_TRUE(silent.display()) << silent.reason();
  ::setenv("DISPLAY", silent.display()->c_str(), 1);
  const auto start = Clock::now();
  auto closed = close_client_game(root_);
  EXPECT_LT(Clock::now() - start, 2 * kScanDeadline + kSlack);
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(pids_of(*closed), std::vector<std::uint32_t>{named.pid()});
  const int status = named.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClosedByWindow) << status;
}

// The number of entries of a /proc/self folder.
std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

TEST_F(GameWindows, WindowLeftBehindByAnExitedProcessBelongsToNoNewcomerUnderItsId) {
  // A program makes the game's window, leaves its connection to a child and
  // exits; its id is then reused by an unrelated program of the client. The
  // server still names that id as the window's maker.
  const testing::StaleConnection stale(outside("maker/game"), "QV Online", dir_.path());
  const std::uint32_t maker_pid = stale.pid();
  std::string reason;
  auto newcomer = FakeGame::start_as(maker_pid, game("LauncherUpdater.exe"), {}, reason);
  if (!newcomer) GTEST_SKIP() << reason;

  auto found = find_client_game_processes(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty()) << "the newcomer was taken for the window's owner";
  auto closed = close_client_game(root_);
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(closed->empty());
  EXPECT_TRUE(newcomer->running());
}

TEST_F(GameWindows, GameWhosePidCarriesAStaleConnectionIsFoundAndAskedThroughItsWindow) {
  // A clipboard-like tool made a window, left its connection to a child and
  // exited; the game then got its id, so the server credits that id with the
  // game's connection and the stale one. The game, known by its name or only
  // by its title, is still found and asked through its window.
  for (const std::string relative : {"zEntry.exe", "bin/game.bin"}) {
    SCOPED_TRACE(relative);
    const testing::StaleConnection stale(outside("clipboard/" + relative), "clipboard", dir_.path());
    std::string reason;
    auto game_process = FakeGame::start_as(stale.pid(), game(relative), {"--fake-window"}, reason);
    if (!game_process) GTEST_SKIP() << reason;

    auto found = find_client_game_processes(root_);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(pids_of(*found), std::vector<std::uint32_t>{game_process->pid()});
    expect_closed_on_request(*game_process, kClosedByWindow);
    EXPECT_TRUE(testing::process_entry_exists(stale.holder()));
  }
}

TEST_F(GameWindows, WhereTheServersConnectionsCannotBeListedTheGamesWindowsAreStillAsked) {
  if (test::run_child({"unshare", "-n", "true"}).exit_code != 0) {
    GTEST_SKIP() << "unshare -n is not permitted here";
  }
  // The launcher in a network namespace of its own sees none of the server's
  // sockets: a game known by its name and one known only by its title are
  // still found, and both asked through their windows.
  FakeGame named(game("zEntry.exe"), {"--fake-window"});
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  test::Child launcher = test::Child::start_mode_command({"unshare", "-n", fs::read_symlink("/proc/self/exe").string(),
                                                          test::child_mode_argument("find_and_close_games"),
                                                          root_.string()});
  const std::vector<std::uint32_t> both = sorted({named.pid(), titled.pid()});
  EXPECT_EQ(answer_of(launcher, {"found", "error"}),
            "found " + std::to_string(both[0]) + " " + std::to_string(both[1]));
  EXPECT_EQ(answer_of(launcher, {"closed", "error"}), "closed 2");
  for (FakeGame* game_process : {&named, &titled}) {
    const int status = game_process->reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClosedByWindow) << status;
  }

  // The game in a network namespace of its own: its connection is not seen
  // from here either.
  FakeGame apart(FakeGame::Command{{"unshare", "-n", game("bin/apart.bin").string(), "--fake-window"}});
  auto found = find_client_game_processes(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(pids_of(*found), std::vector<std::uint32_t>{apart.pid()});
  expect_closed_on_request(apart, kClosedByWindow);
}

TEST_F(GameWindows, GameOnADisplayOverTcpIsAskedThroughTheWindowsItClaims) {
  // Over TCP the server knows no client's process, so the game's windows are
  // named only by what they claim: enough to ask a game already found by its
  // name, rather than signal it at once.
  testing::Xvfb tcp("320x240x24", {"-listen", "tcp"});
  ASSERT_TRUE(tcp.display()) << tcp.reason();
  ::setenv("DISPLAY", ("127.0.0.1" + *tcp.display()).c_str(), 1);
  FakeGame named(game("zEntry.exe"), {"--fake-window"});

  expect_closed_on_request(named, kClosedByWindow);
}

// Runs search_while_nothing_answers for `kind`; skips where the system does
// not let it make what never answers.
void expect_one_thread_held(const fs::path& root, const fs::path& scratch, const std::string& kind,
                            const std::string& answers) {
  test::Child child = test::Child::start_self("search_while_nothing_answers",
                                              {kind, root.string(), scratch.string(), ::getenv("DISPLAY")});
  const std::string first = answer_of(child, {"skip", "answers"});
  if (first.starts_with("skip")) GTEST_SKIP() << first;
  EXPECT_EQ(first, "answers " + answers);
  EXPECT_EQ(answer_of(child, {"threads"}), "threads +1");
}

TEST_F(GameWindows, CookieFileThatNeverAnswersHoldsOneThreadAndNoScanFails) {
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  const fs::path stalled = dir_.path() / "stalled";
  fs::create_directories(stalled);
  const std::string found = std::to_string(titled.pid());
  expect_one_thread_held(root_, stalled, "cookie", fmt::format("{0} {0} {0} {0} {0}", found));
}

TEST_F(GameWindows, HostLookUpThatNeverAnswersHoldsOneThreadAndSparesTheLocalDisplay) {
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  std::string none;
  for (int i = 0; i < 30; ++i) none += i == 0 ? "none" : " none";
  expect_one_thread_held(root_, dir_.path(), "resolver", none + " / " + std::to_string(titled.pid()));
}

TEST_F(GameWindows, AnotherUsersGameIsNeverAskedOnTheDisplayItsEnvironmentNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a game as another user";
  // Another user's game inside the client names a display and a cookie file
  // of its choice: a root launcher must neither read that file nor connect
  // there. Having no window on the launcher's display, it gets the signal.
  testing::XStandIn theirs;
  ASSERT_TRUE(theirs.display()) << theirs.reason();
  const std::string launcher_display = *server_->display();
  ::setenv("DISPLAY", theirs.display()->c_str(), 1);
  ::setenv("XAUTHORITY", "/root/.Xauthority", 1);
  FakeGame others(game("zEntry.exe"), {"--fake-user=65534"});
  ::unsetenv("XAUTHORITY");
  ::setenv("DISPLAY", launcher_display.c_str(), 1);

  expect_closed_on_request(others, kClosedBySignal);
  EXPECT_EQ(theirs.connections(), 0u);
}

TEST_F(GameWindows, GameWhoseWindowIgnoresTheRequestGetsTheSignalBeforeTheKill) {
  FakeGame deaf(game("bin/game.bin"), {"--fake-window", "--fake-ignore-window-close"});

  const auto start = Clock::now();
  auto closed = close_client_game(root_);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(pids_of(*closed), std::vector<std::uint32_t>{deaf.pid()});
  const int status = deaf.reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClosedBySignal) << status;
  EXPECT_GE(elapsed, std::chrono::seconds(5));
  EXPECT_LT(elapsed, std::chrono::seconds(7) + kSlack);
}

// An X authority file with one cookie for any display of any host, as
// Xvfb reads it at start.
std::string wild_cookie_file(const std::string& cookie) {
  const auto counted = [](std::string_view field) {
    std::string out;
    out += static_cast<char>(field.size() >> 8);
    out += static_cast<char>(field.size() & 0xFF);
    out += field;
    return out;
  };
  return std::string("\xFF\xFF", 2) + counted("") + counted("") + counted("MIT-MAGIC-COOKIE-1") + counted(cookie);
}

TEST_F(GameWindows, GameShowingItsWindowOnAnotherDisplayIsAskedThere) {
  // The game's display lets in only clients with its cookie, which the
  // game's own environment names; the launcher's display is another one, or
  // none.
  const fs::path authority = test::write_file(dir_.path() / "game.Xauthority", wild_cookie_file("0123456789abcdef"));
  testing::Xvfb game_display("320x240x24", {"-auth", authority.string()});
  ASSERT_TRUE(game_display.display()) << game_display.reason();
  const std::string launcher_display = *server_->display();
  for (const bool launcher_has_display : {false, true}) {
    SCOPED_TRACE(launcher_has_display ? "the launcher's display is another" : "the launcher has no display");
    ::setenv("DISPLAY", game_display.display()->c_str(), 1);
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    FakeGame titled(game("zEntry.exe"), {"--fake-window"});
    ::unsetenv("XAUTHORITY");
    if (launcher_has_display) {
      ::setenv("DISPLAY", launcher_display.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    expect_closed_on_request(titled, kClosedByWindow);
  }
}

TEST_F(GameWindows, AuthorityFileThatWouldBlockIsNotWaitedFor) {
  // XAUTHORITY names a FIFO that nobody writes: every scan still answers,
  // and none leaves a thread or a descriptor behind.
  FakeGame titled(game("bin/game.bin"), {"--fake-window"});
  const fs::path fifo = dir_.path() / "authority.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("XAUTHORITY", fifo.c_str(), 1);
  const std::size_t threads = test::thread_count();
  const std::size_t descriptors = entries_of("/proc/self/fd");
  // The game is known by its window alone, so finding it shows the scan
  // answered rather than ending at its deadline.
  for (int i = 0; i < 4; ++i) {
    auto found = find_client_game_processes(root_);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(pids_of(*found), std::vector<std::uint32_t>{titled.pid()});
  }
  // A conversation's thread ends just after it has answered.
  EXPECT_LE(test::settled_thread_count(threads), threads);
  EXPECT_EQ(entries_of("/proc/self/fd"), descriptors);
  ::unsetenv("XAUTHORITY");
}

}  // namespace
}  // namespace qv

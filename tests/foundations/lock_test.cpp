#include "core/foundations/lock.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

const std::string kHeldText =
    "another launcher is using this client or the lock is not writable: Resource temporarily unavailable (os error 11)";

std::string outcome(const Result<ClientLock>& r) { return r ? "locked" : r.error().to_string(); }

// Takes the lock, says so, and holds it until the file `args[1]` appears.
QV_CHILD_MODE(hold_lock) {
  auto lock = acquire_client_lock(args.at(0));
  if (!lock) {
    test::child_say(lock.error().to_string());
    return 1;
  }
  test::child_say("locked");
  while (!fs::exists(args.at(1))) ::usleep(5000);
  release_client_lock(std::move(*lock));
  return 0;
}

// Takes the lock, starts a long-running program, says its pid, then waits to
// be killed.
QV_CHILD_MODE(hold_lock_and_start_program) {
  auto lock = acquire_client_lock(args.at(0));
  if (!lock) return 1;
  auto program = test::Child::start({"sleep", "60"});
  test::child_say(fmt::format("started {}", program.detach()));
  ::pause();
  return 0;
}

QV_CHILD_MODE(try_lock) {
  test::child_say(outcome(acquire_client_lock(args.at(0))));
  return 0;
}

// Opens args[0] and holds a lock on the whole of it, as the user 65534 when
// args[1] is "nobody" (else as this user): a shared one through a descriptor
// open for reading alone, or with args[2] "exclusive" an exclusive one as a
// launcher takes it. With args[3], says "opened" first and locks only once
// the file args[3] exists. Says "held" or why not, then waits to be killed.
QV_CHILD_MODE(hold_raw_lock) {
  if (args.at(1) == "nobody" && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    test::child_say(std::string("cannot become nobody: ") + std::strerror(errno));
    return 1;
  }
  const bool exclusive = args.size() > 2 && args[2] == "exclusive";
  const int fd = ::open(args.at(0).c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    test::child_say(std::string("open: ") + std::strerror(errno));
    return 0;
  }
  if (args.size() > 3) {
    test::child_say("opened");
    while (!fs::exists(args[3])) ::usleep(5000);
  }
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    test::child_say(std::string("lock: ") + std::strerror(errno));
    return 0;
  }
  test::child_say("held");
  ::pause();
  return 0;
}

fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The lock file, and the file that replacements of a lock file held by no
// launcher are serialised on, which stays.
const std::set<std::string> kAfterReplacement = {"client.lock", "client.lock.replacing"};

// Another local user must never be able to keep the player out by holding
// the lock file: the file is the player's alone, and one left open to others
// by an older launcher is replaced when one of them holds it.
TEST(ClientLock, AnotherUserCannotHoldTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  TempDir dir;
  const auto lock_file = dir / ".launcher/client.lock";
  {
    // A holder killed at once leaves its file behind, private.
    auto holder = test::Child::start_self("hold_lock", {dir.path().string(), (dir / "never").string()});
    ASSERT_TRUE(holder.wait_for_line("locked"));
    holder.kill(SIGKILL);
    holder.wait();
  }
  ASSERT_TRUE(fs::exists(lock_file));
  EXPECT_EQ(permissions_of(lock_file), fs::perms::owner_read | fs::perms::owner_write);
  // The other user may reach the file, whatever the umask made of its folder.
  fs::permissions(dir / ".launcher", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  auto refused = test::Child::start_self("hold_raw_lock", {lock_file.string(), "nobody"});
  EXPECT_EQ(refused.read_line(), "open: Permission denied");
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), "locked");
  ASSERT_FALSE(fs::exists(lock_file));

  // A leftover that others may read, as launchers once made them.
  write_file(lock_file, "");
  fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  auto intruder = test::Child::start_self("hold_raw_lock", {lock_file.string(), "nobody"});
  ASSERT_EQ(intruder.read_line(), "held");
  {
    auto lock = acquire_client_lock(dir.path());
    ASSERT_TRUE(lock) << lock.error().to_string();
    // A new private file took the old one's place, and it is held.
    EXPECT_EQ(permissions_of(lock_file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(dir / ".launcher"), kAfterReplacement);
    EXPECT_EQ(outcome(acquire_client_lock(dir.path())), kHeldText);
  }
  EXPECT_FALSE(fs::exists(lock_file));

  // A launcher holds its file exclusively, whatever its mode: that file is
  // never taken from it.
  write_file(lock_file, "");
  fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const auto before = platform::lstat_path(lock_file);
  auto launcher = test::Child::start_self("hold_raw_lock", {lock_file.string(), "self", "exclusive"});
  ASSERT_EQ(launcher.read_line(), "held");
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), kHeldText);
  const auto after = platform::lstat_path(lock_file);
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(before->same_file_as(*after));
  EXPECT_EQ(names_in(dir / ".launcher"), kAfterReplacement);
  EXPECT_EQ(permissions_of(lock_file), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
}

// A mode taken back does not close what another user opened while the
// leftover was open to them: that descriptor could lock the file once its
// holder is gone. The holder of such a leftover puts a new private file in
// its place, so a holder killed afterwards leaves a file nobody else has
// open.
TEST(ClientLock, AnotherUsersEarlierOpenOfALeftoverNeverKeepsLaunchersOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  TempDir dir;
  const auto lock_file = dir / ".launcher/client.lock";
  const auto go = dir / "go";
  write_file(lock_file, "");
  fs::permissions(dir / ".launcher", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  auto intruder = test::Child::start_self("hold_raw_lock", {lock_file.string(), "nobody", "shared", go.string()});
  ASSERT_EQ(intruder.read_line(), "opened");
  {
    auto holder = test::Child::start_self("hold_lock", {dir.path().string(), (dir / "never").string()});
    ASSERT_TRUE(holder.wait_for_line("locked"));
    holder.kill(SIGKILL);
    holder.wait();
  }
  EXPECT_EQ(permissions_of(lock_file), fs::perms::owner_read | fs::perms::owner_write);
  write_file(go, "");
  EXPECT_EQ(intruder.read_line(), "held");
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), "locked");
  EXPECT_TRUE(names_in(dir / ".launcher").empty());
}

TEST(ClientLock, LaunchersRacingToReplaceALeftoverNeverBothHoldIt) {
  TempDir dir;
  const auto lock_file = dir / ".launcher/client.lock";
  constexpr int kLaunchers = 8;
  int won = 0;
  for (int round = 0; round < 50; ++round) {
    // A leftover open to others, held shared by a reader that is no launcher.
    write_file(lock_file, "");
    fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const int reader = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0);

    std::vector<std::optional<Result<ClientLock>>> results(kLaunchers);
    std::barrier start(kLaunchers);
    {
      std::vector<std::jthread> launchers;
      for (int t = 0; t < kLaunchers; ++t) {
        launchers.emplace_back([&, t] {
          start.arrive_and_wait();
          results[t] = acquire_client_lock(dir.path());
        });
      }
    }
    // Every lock taken is still held here: at most one may have been.
    const auto holders = std::ranges::count_if(results, [](const auto& r) { return r && *r; });
    EXPECT_LE(holders, 1) << "round " << round;
    won += static_cast<int>(holders);
    results.clear();
    ::close(reader);
    for (const auto& name : names_in(dir / ".launcher")) EXPECT_TRUE(kAfterReplacement.contains(name)) << name;
  }
  EXPECT_GT(won, 0);
}

TEST(ClientLock, ExcludesASecondAcquireAndRemovesTheFileOnRelease) {
  TempDir dir;
  const auto lock_file = dir / ".launcher/client.lock";
  {
    auto first = acquire_client_lock(dir.path());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->path(), lock_file);
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_EQ(outcome(acquire_client_lock(dir.path())), kHeldText);
    // A refused attempt leaves the holder's file alone.
    EXPECT_TRUE(fs::exists(lock_file));
    ClientLock moved = std::move(*first);
    EXPECT_EQ(outcome(acquire_client_lock(dir.path())), kHeldText);
  }
  EXPECT_FALSE(fs::exists(lock_file));
  auto again = acquire_client_lock(dir.path());
  ASSERT_TRUE(again);
  release_client_lock(std::move(*again));
  EXPECT_FALSE(fs::exists(lock_file));
  release_lock_or_error(acquire_client_lock(dir.path()));
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), "locked");
}

TEST(ClientLock, ReleaseLeavesAFileThatIsNotItsOwn) {
  // Someone removes the lock file under a holder and a second launcher locks
  // a new one: the first holder's release must not remove the second's file.
  TempDir dir;
  const auto lock_file = dir / ".launcher/client.lock";
  auto first = acquire_client_lock(dir.path());
  ASSERT_TRUE(first);
  fs::remove(lock_file);
  auto second = acquire_client_lock(dir.path());
  ASSERT_TRUE(second) << second.error().to_string();
  release_client_lock(std::move(*first));
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), kHeldText);
  release_client_lock(std::move(*second));
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST(ClientLock, TwoProcessesExcludeEachOther) {
  TempDir dir;
  auto holder = test::Child::start_self("hold_lock", {dir.path().string(), (dir / "release").string()});
  ASSERT_TRUE(holder.wait_for_line("locked"));
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), kHeldText);
  const auto other = test::run_self("try_lock", {dir.path().string()});
  EXPECT_NE(other.output.find(kHeldText + "\n"), std::string::npos) << other.output;
  EXPECT_TRUE(fs::exists(dir / ".launcher/client.lock"));

  write_file(dir / "release", "");
  EXPECT_EQ(holder.wait().exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / ".launcher/client.lock"));
  EXPECT_EQ(outcome(acquire_client_lock(dir.path())), "locked");
}

TEST(ClientLock, KilledHolderFreesTheLockAtOnce) {
  TempDir dir;
  auto holder = test::Child::start_self("hold_lock", {dir.path().string(), (dir / "never").string()});
  ASSERT_TRUE(holder.wait_for_line("locked"));
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait().signal, SIGKILL);
  // The file stays behind, but nobody holds it.
  EXPECT_TRUE(fs::exists(dir / ".launcher/client.lock"));
  auto lock = acquire_client_lock(dir.path());
  ASSERT_TRUE(lock) << lock.error().to_string();
}

TEST(ClientLock, ProgramStartedByTheHolderDoesNotKeepTheLock) {
  TempDir dir;
  auto holder = test::Child::start_self("hold_lock_and_start_program", {dir.path().string()});
  const auto line = holder.read_line();
  ASSERT_TRUE(line && line->starts_with("started ")) << line.value_or("(no line)");
  const pid_t program = std::stoi(line->substr(8));
  holder.kill(SIGKILL);
  holder.wait();
  ASSERT_EQ(::kill(program, 0), 0) << "the started program should still run";
  // The program's copy of the holder's descriptors is dropped during its
  // start, which may finish a moment after the holder has been reaped; a
  // program that kept the lock would hold it for its whole minute.
  std::string got = outcome(acquire_client_lock(dir.path()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got != "locked" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = outcome(acquire_client_lock(dir.path()));
  }
  EXPECT_EQ(got, "locked");
  EXPECT_EQ(::kill(program, 0), 0) << "the lock was free only once the program had ended";
  ::kill(program, SIGKILL);
}

TEST(ClientLock, UnusableLockLocationsFail) {
  struct Case {
    const char* blocker;  // a file or folder that stands in the way
    bool as_folder;
    std::string expected;
  };
  const Case cases[] = {
      {".launcher", false, "Not a directory (os error 20)"},
      {".launcher/client.lock/x", true,
       "another launcher is using this client or the lock is not writable: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.as_folder) {
      fs::create_directories(dir / c.blocker);
    } else {
      write_file(dir / c.blocker, "");
    }
    EXPECT_EQ(outcome(acquire_client_lock(dir.path())), c.expected) << c.blocker;
  }
  TempDir dir;
  fs::create_directories(dir / "QVonline Variant/client");
  EXPECT_EQ(outcome(acquire_client_lock(dir / "QVonline Variant/client")),
            "immutable original/comparison client cannot be a write target");
  EXPECT_FALSE(fs::exists(dir / "QVonline Variant/client/.launcher"));
}

// Many threads taking and giving back the lock as fast as they can: a
// releaser removes the file while another thread has it open, so a lock on
// the orphaned file must never count as holding the lock.
TEST(ClientLock, NeverTwoHoldersUnderContention) {
  TempDir dir;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto lock = acquire_client_lock(dir.path());
        if (!lock) continue;
        ++acquired;
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        holders.fetch_sub(1);
        release_client_lock(std::move(*lock));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_FALSE(fs::exists(dir / ".launcher/client.lock"));
}

}  // namespace
}  // namespace qv

// The engine on a full disk: a small ext4 file system of its own (plain
// mkfs.ext4, with its reserve for the superuser), loop-mounted in a child
// process's private mount namespace, which another program fills while an
// install runs or after one was killed. The install must fail, be rolled back
// whole in that same run (or by the next launcher's recovery, on the still
// full disk), and once the room is back the same patch must succeed without
// fetching a byte it already holds. Where the machine refuses the mount, the
// tests skip.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/lock.hpp"
#include "core/install/apply.hpp"
#include "core/install/check.hpp"
#include "core/install/journal.hpp"
#include "core/install/recovery.hpp"
#include "crash_matrix_test_client.hpp"
#include "support/child_process.hpp"
#include "support/install_fixture.hpp"
#include "support/loop_file_system.hpp"
#include "support/mount_namespace.hpp"
#include "support/recording_sink.hpp"
#include "support/served_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 3;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImageBytes = 320 * kMiB;
// A copy of the margin apply adds to its need (a private constant of apply's
// own): the test sizes its fillers around it, and must follow it when it
// changes.
constexpr std::uint64_t kSpaceMargin = 64 * kMiB;
const std::string kClosingLine = "Closing this client's game processes...";

// In a child: a private mount namespace with a fresh ext4 of `kImageBytes`
// (plain mkfs.ext4, its reserve for the superuser kept) made in `base` and
// mounted on `base`/disk. Why not, when the machine refuses any step.
std::optional<std::string> mount_small_disk(const fs::path& base, std::optional<test::LoopFileSystem>& disk) {
  if (auto refused = test::enter_private_mount_namespace()) return *refused;
  disk.emplace(base, kImageBytes, test::LoopFileSystem::MakeCommand{"mkfs.ext4", "-q", "-F"});
  if (!disk->mounted()) return disk->reason();
  return std::nullopt;
}

// Another program fills the disk: files named `prefix`-N take what is free
// (the reserve included, as a program of the superuser may) until no more
// than `leave` bytes are left. The names of the files made.
std::vector<fs::path> fill_disk(const test::LoopFileSystem& disk, const std::string& prefix, std::uint64_t leave) {
  std::vector<fs::path> made;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t free = disk.free();
    if (free <= leave + 4096) break;
    std::uint64_t want = free - leave;
    const std::string name = fmt::format("{}-{}", prefix, attempt);
    while (want >= 4096 && !disk.take(name, want)) want /= 2;
    if (want < 4096) break;
    made.push_back(disk.path() / name);
  }
  return made;
}

void remove_all_of(const std::vector<fs::path>& files) {
  for (const auto& file : files) fs::remove(file);
}

// What a failure of this child amounts to: any assertion that failed here.
int child_result() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0; }

// A release change with two large files: release 1 holds the game, one large
// file and a small one; release 2 replaces the game and the large file and
// adds a second large file.
struct LargeChange {
  explicit LargeChange(const fs::path& disk) : served(disk / "base") {
    one = &served.client.publish(1, {{"bin/game.exe", test::noise_bytes(64 * 1024, 1)},
                                     {"data/big1.pak", test::noise_bytes(kBig, 2)},
                                     {"data/keep.txt", "keep"}});
    two = &served.client.publish(2, {{"bin/game.exe", test::noise_bytes(64 * 1024, 3)},
                                     {"data/big1.pak", test::noise_bytes(kBig, 4)},
                                     {"data/big2.pak", test::noise_bytes(kBig, 5)},
                                     {"data/keep.txt", "keep"}});
    served.client.place(*one);
    served.serve(*two);
    config = served.config();
  }
  static constexpr std::size_t kBig = 12 * kMiB;
  test::ServedClient served;
  const test::PublishedRelease* one = nullptr;
  const test::PublishedRelease* two = nullptr;
  ClientConfig config;

  // Whether the client's files are those of `release`.
  bool holds(const test::PublishedRelease& release) const {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.path().string().find("/.launcher") != std::string::npos || !entry.is_regular_file()) continue;
      ++files;
    }
    if (files != release.files.size()) return false;
    for (const auto& file : release.files) {
      if (!fs::exists(root() / file.path) || test::read_file(root() / file.path) != file.content) {
        return false;
      }
    }
    return true;
  }
  std::string state() const { return test::read_file(root() / ".launcher/state/manifest.qvm"); }
  const fs::path& root() const { return served.client.root(); }
  // The object bytes the server sent since the last clear_requests.
  std::uint64_t object_bytes_sent() const {
    std::uint64_t sent = 0;
    for (const auto& request : served.server.requests()) {
      if (request.target != "/manifest.qvm") sent += request.body_bytes;
    }
    return sent;
  }
};

// args: a folder of the test. An install that another program's writes leave
// without room fails, and is rolled back whole in the same run; once the room
// is back, the same patch succeeds and fetches nothing it holds, although what
// the failed attempt set aside would not have left it room.
QV_CHILD_MODE(full_disk_during_install) {
  std::optional<test::LoopFileSystem> disk;
  if (auto refused = mount_small_disk(args.at(0), disk)) {
    test::child_say(*refused);
    return kSkipped;
  }
  LargeChange change(disk->path());
  const ClientConfig& config = change.config;

  auto check = prepare(config, false, CancelFlag{}, LineSink::discard());
  if (!check) {
    ADD_FAILURE() << "prepare: " << check.error().to_string();
    return child_result();
  }
  // The player's other files take what apply's own test would not miss: the
  // install passes it, and what a rollback sets aside of the new release (the
  // new game and the first large file) is more than what is left over.
  std::uint64_t plain = 0;
  std::uint64_t objects = 0;
  for (const auto index : check->plan.download) {
    plain += check->manifest.files.at(index).bytes;
    objects += check->manifest.files.at(index).object_bytes;
  }
  const std::uint64_t need = plain + objects + kSpaceMargin;
  const std::uint64_t set_aside = change.two->files[0].content.size() + change.two->files[1].content.size();
  const std::uint64_t available = disk->available();
  if (available < need + set_aside) {
    ADD_FAILURE() << "the disk image is too small: " << available << " available, " << need + set_aside
                  << " wanted";
    return child_result();
  }
  if (!disk->take("player-files", available - need - set_aside / 2)) {
    ADD_FAILURE() << "the player's files could not be made";
    return child_result();
  }

  // Once every object is on disk and verified, another program takes the
  // room; what is left holds the first large file and half the second. When
  // the install has failed (its record comes before the rollback), that
  // program takes whatever room the failed write gave back too.
  std::vector<fs::path> filler;
  test::RecordingSink sink([&](const std::string& line) {
    std::vector<fs::path> more;
    if (line == kClosingLine) more = fill_disk(*disk, "filler", LargeChange::kBig + LargeChange::kBig / 2);
    if (line.starts_with("install data/")) more = fill_disk(*disk, "filler-more", 0);
    filler.insert(filler.end(), more.begin(), more.end());
  });
  const auto failed = apply(config, *check, CancelFlag{}, sink.sink(), ApplyOptions{.threads = 1});
  EXPECT_FALSE(filler.empty());
  if (failed) {
    ADD_FAILURE() << "the install did not run out of room";
    return child_result();
  }
  const std::string error = failed.error().to_string();
  std::printf("the failed apply: %s\n", error.c_str());
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(error.find("rollback also failed"), std::string::npos) << error;
  EXPECT_EQ(test::journal_of(check->transaction_dir).phase, "rolled-back");
  EXPECT_TRUE(change.holds(*change.one)) << "the client is not the old release whole after the failed run";
  EXPECT_EQ(change.state(), std::string(test::as_text(change.one->envelope)));

  // The room comes back. What the failed attempt set aside is the launcher's
  // own garbage; the objects it holds are taken over.
  remove_all_of(filler);
  std::printf("after the failed run: %llu bytes available, the patch needs %llu besides its objects\n",
              static_cast<unsigned long long>(disk->available()),
              static_cast<unsigned long long>(plain + kSpaceMargin));
  change.served.server.clear_requests();
  auto again = prepare(config, false, CancelFlag{}, LineSink::discard());
  if (!again) {
    ADD_FAILURE() << "prepare again: " << again.error().to_string();
    return child_result();
  }
  const auto retried = apply(config, *again, CancelFlag{}, LineSink::discard());
  EXPECT_TRUE(retried) << retried.error().to_string();
  EXPECT_TRUE(change.holds(*change.two));
  EXPECT_EQ(change.state(), std::string(test::as_text(change.two->envelope)));
  EXPECT_EQ(change.object_bytes_sent(), 0u);
  EXPECT_EQ(change.served.transactions(), std::vector<fs::path>{});
  return child_result();
}

// args: a folder of the test, a fail point. The crash matrix's change, killed
// at the fail point (after its first old file went into the backup, or in the
// middle of writing the first new file); another program then takes every
// free byte. The next launcher's recovery (the PLAY step's, which needs no
// download) rolls the install back on that full disk, whether or not the
// install left a new file that could make room; once the room is back the
// patch is finished as after any crash, a second launcher beside it.
QV_CHILD_MODE(full_disk_after_kill) {
  const std::string point = args.at(1);
  std::optional<test::LoopFileSystem> disk;
  if (auto refused = mount_small_disk(args.at(0), disk)) {
    test::child_say(*refused);
    return kSkipped;
  }
  test::ReleaseChange change(disk->path());
  test::ServedChange served(change.client, *change.old_release, *change.new_release, /*with_state=*/true);
  const auto killed = served.start_driver({"check-and-apply"}, point).wait();
  EXPECT_EQ(killed.exit_code, 77) << killed.output;

  const auto filler = fill_disk(*disk, "filler", 0);
  EXPECT_FALSE(filler.empty());
  {
    auto lock = acquire_client_lock(served.root());
    if (!lock) {
      ADD_FAILURE() << "lock: " << lock.error().to_string();
      return child_result();
    }
    test::RecordingSink sink;
    const auto recovered = recover(served.root(), sink.sink());
    EXPECT_TRUE(recovered) << recovered.error().to_string();
    release_client_lock(std::move(*lock));
  }
  EXPECT_EQ(test::snapshot_tree(served.root(), {.skip = {".launcher"}}), served.tree(test::Side::Old));
  remove_all_of(filler);

  const auto outcome = test::recover_and_finish(served);
  EXPECT_EQ(outcome.phase, "rolled-back");
  return child_result();
}

void run_on_small_disk(const char* mode, const std::vector<std::string>& args = {}) {
  test::TempDir dir;
  std::vector<std::string> all = {dir.path().string()};
  all.insert(all.end(), args.begin(), args.end());
  auto child = test::Child::start_self(mode, all);
  const auto ended = child.wait();
  if (ended.exit_code == kSkipped) GTEST_SKIP() << "no loop-mounted file system here: " << ended.output;
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 0) << ended.output;
}

TEST(FullDisk, AnInstallThatRunsOutOfRoomIsRolledBackInTheSameRunAndTheRetryNeedsNoHelp) {
  run_on_small_disk("full_disk_during_install");
}

TEST(FullDisk, AKilledInstallIsRecoveredOnTheFullDiskAndFinishedOnceTheRoomIsBack) {
  for (const char* point : {"after-backup-0", "during-install-0"}) {
    SCOPED_TRACE(point);
    run_on_small_disk("full_disk_after_kill", {point});
  }
}

}  // namespace
}  // namespace qv

/*
 * Tests the install executor by running a prepared change from one release to the next in a
 * temporary client and checking the progress lines, the client tree, the installed state, the
 * backup, the logged phases and the journal. Failures are injected through the failpoint
 * environment variable: a value "error-during-install-N" fails the write of operation N, and only
 * when the client config arms it. Cancellation comes from a CancelFlag set from a line callback,
 * and one thread is compared with several through ExecutorOptions. Each test unsets the variable
 * so that an armed failpoint cannot leak into later tests of the same process.
 */
#include "core/install/executor.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats/pack.hpp"
#include "core/foundations/failpoint.hpp"
#include "core/install/installed_state.hpp"
#include "core/install/rollback.hpp"
#include "platform/fs.hpp"
#include "support/install_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Turns a Status into one string, "ok" or the error text, so that a failing EXPECT_EQ prints the
// actual error.
std::string text_of(const Status& status) { return status ? "ok" : status.error().to_string(); }

// Builds a fresh release change in its own temporary directory for each test; dir_ is declared
// before change_, so it exists when the constructor passes its path on.
class Executor : public ::testing::Test {
 protected:
  Executor() : change_(dir_.path()) {}
  // Clears the failpoint after every test, including tests that set it and then fail an assertion.
  ~Executor() override { ::unsetenv(std::string(kFailPointVariable).c_str()); }

  const test::ClientFixture& client() const { return change_.client; }
  // The transaction folder of the prepared check, which holds the backup and the phase log read
  // below.
  const fs::path& folder() const { return change_.check.transaction_dir; }
  std::string state() const { return test::read_file(client().root() / kInstalledStateRelative); }
  // Copies the release's envelope bytes into a string so that it compares directly with the state
  // file as read.
  std::string envelope(const test::PublishedRelease* release) const {
    return {release->envelope.begin(), release->envelope.end()};
  }

  test::TempDir dir_;
  test::ReleaseChange change_;
};

// Four operations, each reported before and after it runs, then one verification line for each
// written file; the deleted old.txt gets none, so the last line shown is 7/8.
TEST_F(Executor, InstallsVerifiesCommitsAndReportsEachStep) {
  test::RecordingSink lines;
  Journal journal;
  ASSERT_EQ(
      text_of(test::run_install(client().config(/*retain=*/true), change_.check, CancelFlag(), lines.sink(), &journal)),
      "ok");
  // Each operation's count advances only in its second line, for example "Apply 0/8 bin/game.exe"
  // followed by "Apply 1/8 bin/game.exe".
  EXPECT_EQ(lines.progress(), (std::vector<std::string>{
                                  "Apply 0/8 bin/game.exe",
                                  "Apply 1/8 bin/game.exe",
                                  "Apply 1/8 new/dir/file.txt",
                                  "Apply 2/8 new/dir/file.txt",
                                  "Apply 2/8 empty.txt",
                                  "Apply 3/8 empty.txt",
                                  "Apply 3/8 old.txt",
                                  "Apply 4/8 old.txt",
                                  "Apply 5/8 ตรวจหลังติดตั้ง bin/game.exe",
                                  "Apply 6/8 ตรวจหลังติดตั้ง new/dir/file.txt",
                                  "Apply 7/8 ตรวจหลังติดตั้ง empty.txt",
                              }));
  EXPECT_EQ(lines.status_lines(), std::vector<std::string>{});
  // The game executable is installed as a program; everything else as data.
  EXPECT_EQ(client().client_tree(), change_.new_tree);
  EXPECT_EQ(state(), envelope(change_.new_release));
  // The old files wait in the backup of the retained transaction.
  EXPECT_EQ(test::read_file(folder() / "backup/old.txt"), "removed by release 2\n");
  EXPECT_EQ(test::read_file(folder() / "backup/bin/game.exe"), test::noise_bytes(1'572'864, 11));
  EXPECT_EQ(test::logged_phases(folder()),
            (std::vector<std::string>{"prepared", "installing", "committed", "complete"}));
  // The journal written to the transaction folder must equal the one the caller received.
  EXPECT_EQ(test::journal_of(folder()), journal);
  EXPECT_EQ(journal.operations, (std::vector<Operation>{{"bin/game.exe", true, false},
                                                        {"new/dir/file.txt", false, false},
                                                        {"empty.txt", false, false},
                                                        {"old.txt", true, true}}));
}

// Operation indices follow the journal order: 0 bin/game.exe, 1 new/dir/file.txt, 2 empty.txt, 3
// old.txt. Index 3 is the removal of old.txt and also ends "ok".
TEST_F(Executor, InjectedWriteFailureFailsOnlyItsArmedOperation) {
  struct Case {
    const char* value;
    bool armed;
    const char* error;
  };
  const Case cases[] = {
      {"error-during-install-1", true, "install new/dir/file.txt: injected write failure during new/dir/file.txt"},
      {"error-during-install-0", true, "install bin/game.exe: injected write failure during bin/game.exe"},
      {"error-during-install-1", false, "ok"},
      // An empty file writes no chunk, so its hook never runs.
      {"error-during-install-2", true, "ok"},
      {"error-during-install-3", true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    test::TempDir dir;
    test::ReleaseChange change(dir.path());
    ::setenv(std::string(kFailPointVariable).c_str(), c.value, 1);
    test::RecordingSink lines;
    EXPECT_EQ(
        text_of(test::run_install(change.client.config(false, c.armed), change.check, CancelFlag(), lines.sink())),
        c.error);
    // A failed run must leave the old tree and report its error as the only status line; a
    // successful one leaves the new tree.
    const bool failed = std::string(c.error) != "ok";
    EXPECT_EQ(change.client.client_tree(), failed ? change.old_tree : change.new_tree);
    if (failed) {
      EXPECT_EQ(lines.status_lines(), std::vector<std::string>{c.error});
    }
  }
}

// Operations run at once, yet what a caller sees is what one thread in
// journal order produces: every line, the first error and the client left.
TEST_F(Executor, OperationsAtOnceReportExactlyWhatOneThreadReports) {
  // The empty value arms nothing, so both runs must succeed with the same lines and tree.
  for (const char* value : {"", "error-during-install-0", "error-during-install-1"}) {
    SCOPED_TRACE(value);
    std::vector<std::string> seen[2];
    std::string errors[2];
    test::TreeSnapshot trees[2];
    // Each run gets a new temporary client, so that one thread and eight threads start from
    // identical state.
    for (const unsigned threads : {1u, 8u}) {
      // Slot 0 holds the single-thread run, which is the reference the eight-thread run must
      // match.
      const int turn = threads == 1 ? 0 : 1;
      test::TempDir dir;
      test::ReleaseChange change(dir.path());
      ::setenv(std::string(kFailPointVariable).c_str(), value, 1);
      test::RecordingSink lines;
      errors[turn] = text_of(test::run_install(change.client.config(false, /*armed=*/true), change.check, CancelFlag(),
                                               lines.sink(), nullptr, ExecutorOptions{threads}));
      seen[turn] = lines.lines();
      trees[turn] = change.client.client_tree();
    }
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(trees[1], trees[0]);
  }
}

// One thread, whose order of work the progress lines follow, so that a
// cancel set at a line meets a known point of the work.
TEST_F(Executor, CancelIsSeenAtEachOperationInsideAWriteAndBeforeTheCommit) {
  struct Case {
    const char* when;  // the progress line after which the flag is set; empty: before the start
    const char* error;
  };
  // Cancelling before the start, or between operations, gives an error with no file prefix;
  // cancelling during a write names that file; cancelling after the last verification line stops
  // at the commit.
  const Case cases[] = {
      {"", "cancelled during installation"},
      // Set while the 1.5 MiB file is written: seen after its first chunk.
      {"Apply 0/8 bin/game.exe", "install bin/game.exe: cancelled during installation"},
      {"Apply 2/8 new/dir/file.txt", "cancelled during installation"},
      {"Apply 7/8 ตรวจหลังติดตั้ง empty.txt", "cancelled before commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    test::TempDir dir;
    test::ReleaseChange change(dir.path());
    CancelFlag cancel;
    // The empty case cancels before run_install is called, so not even the first operation starts.
    if (std::string(c.when).empty()) cancel.cancel();
    // Called for every line the sink receives, so the flag is set right after the chosen progress
    // line.
    test::RecordingSink lines([&](const std::string& line) {
      if (test::RecordingSink::progress_text(line) == c.when) cancel.cancel();
    });
    Journal journal;
    EXPECT_EQ(text_of(test::run_install(change.client.config(), change.check, cancel, lines.sink(), &journal,
                                        ExecutorOptions{1})),
              c.error);
    // Each cancel point is followed by a rollback that restores the old tree.
    EXPECT_EQ(test::logged_phases(change.check.transaction_dir),
              (std::vector<std::string>{"prepared", "installing", "rolled-back"}));
    EXPECT_EQ(change.client.client_tree(), change.old_tree);
  }
}

TEST_F(Executor, AFileChangedAfterItsInstallFailsVerificationAndCommitsNothing) {
  // Same-size content is used because only the verification, not a size check, should notice the
  // change.
  test::RecordingSink lines([&](const std::string& line) {
    // The last operation is done: spoil a file already installed, keeping its size.
    if (parse_progress_line(line) == Progress{Stage::Apply, 4, 8, ProgressUnit::Steps, "old.txt"}) {
      test::write_file(client().root() / "new/dir/file.txt", "made by release 3\n");
    }
  });
  Journal journal;
  EXPECT_EQ(text_of(test::run_install(client().config(), change_.check, CancelFlag(), lines.sink(), &journal)),
            "installed file failed verification");
  // The first verification passes and the second, of new/dir/file.txt, fails before it reports its
  // line.
  EXPECT_EQ(lines.progress().back(), "Apply 5/8 ตรวจหลังติดตั้ง bin/game.exe");
  EXPECT_EQ(test::logged_phases(folder()), (std::vector<std::string>{"prepared", "installing", "rolled-back"}));
  // Nothing was committed, so the installed state still holds the old release's envelope.
  EXPECT_EQ(state(), envelope(change_.old_release));
}

// Without old.txt, moving it into backup/old.txt fails with ENOENT, and the error names the backup
// path.
TEST_F(Executor, ADeleteWhoseTargetVanishedFailsAtItsBackupMove) {
  fs::remove(client().root() / "old.txt");
  const auto status = test::run_install(client().config(), change_.check, CancelFlag(), LineSink::discard());
  EXPECT_EQ(text_of(status),
            "replace " + (folder() / "backup/old.txt").string() + ": No such file or directory (os error 2)");
  // Everything else returns to the old tree; only the file removed before the run stays missing.
  auto expected = change_.old_tree;
  expected.erase("old.txt");
  EXPECT_EQ(client().client_tree(), expected);
}

TEST_F(Executor, AJournalThatDoesNotMatchItsDownloadsTouchesNothing) {
  // The journal lists one operation whose path does not match the download list {0}, so
  // apply_operations refuses before touching the disk and leaves the phase at "installing".
  Journal journal{1, "installing", true, {{"keep.txt", true, false}}, false};
  const std::vector<std::uint32_t> download{0};
  const auto state_path = installed_state_path(client().root()).value();
  auto status = apply_operations(journal, CancelFlag(), LineSink::discard(), 3, client().root(), change_.check,
                                 client().config(), change_.new_release->manifest, download, state_path, "new");
  EXPECT_EQ(text_of(status), "install operation 0 has no manifest entry");
  EXPECT_EQ(client().client_tree(), change_.old_tree);
  EXPECT_EQ(state(), envelope(change_.old_release));
  EXPECT_EQ(journal.phase, "installing");
}

// Sixteen files of three chunks each; operation 0 fails after its first
// chunk. By the time the caller takes that failure (its first Apply line),
// it is recorded, and from then on no target past it may be created, and one
// being written may take at most the chunk under way.
TEST(ExecutorFailure, NothingPastAFailedOperationStartsOrWritesOnAfterTheFailure) {
  constexpr std::size_t kFiles = 16;
  // Three chunks per file, so each write passes the failpoint hook three times and a failure can
  // land mid-file.
  constexpr std::size_t kFileBytes = 3 * pack::kInstallChunkBytes;
  for (const unsigned threads : {1u, 8u, 16u}) {
    SCOPED_TRACE(threads);
    test::TempDir dir;
    test::ClientFixture client(dir.path());
    std::vector<test::ClientFile> old_files, new_files;
    std::vector<std::uint32_t> download;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string path = fmt::format("data/file{:02}.bin", i);
      // Every other file replaces an old one, whose move aside comes first.
      if (i % 2 == 0) old_files.push_back({path, "old " + path + "\n"});
      new_files.push_back({path, test::noise_bytes(kFileBytes, 100 + i)});
      download.push_back(static_cast<std::uint32_t>(i));
    }
    const auto& old_release = client.publish(1, old_files);
    const auto& new_release = client.publish(2, new_files);
    client.place(old_release);
    const test::TreeSnapshot old_tree = client.client_tree();
    // Every new file is listed as downloaded, giving sixteen install operations.
    const PreparedCheck check = client.prepare(new_release, download, {});
    ::setenv(std::string(kFailPointVariable).c_str(), "error-during-install-0", 1);
    // Clears the variable on every exit from the loop body, including an early return from a
    // failed ASSERT.
    struct Unset {
      ~Unset() { ::unsetenv(std::string(kFailPointVariable).c_str()); }
    } unset;

    // The size of each new target past operation 0, -1 where there is none
    // (or the old file still stands: one thread moves it only when it gets
    // there).
    const auto target_of = [&](std::size_t i) { return platform::lstat_path(client.root() / new_files[i].path); };
    std::vector<std::uint64_t> old_inodes;
    // Inode of the file standing before the install, 0 where there is none, so that only a target
    // with a different inode counts as created.
    for (std::size_t i = 0; i < kFiles; ++i) old_inodes.push_back(target_of(i) ? target_of(i)->inode : 0);
    // Fifteen entries, one for each of files 1 to 15: the created target's size, or -1 while it
    // has not been created.
    const auto sizes = [&] {
      std::vector<std::int64_t> out;
      for (std::size_t i = 1; i < kFiles; ++i) {
        const auto info = target_of(i);
        out.push_back(info && info->inode != old_inodes[i] ? static_cast<std::int64_t>(info->size) : -1);
      }
      return out;
    };
    std::vector<std::int64_t> at_failure;
    // Only the first line is recorded, which is the moment the caller takes the failure.
    test::RecordingSink lines([&](const std::string&) {
      if (at_failure.empty()) at_failure = sizes();
    });
    auto install = test::start_install(client.config(), check);
    ASSERT_TRUE(install);
    EXPECT_EQ(text_of(test::execute(client.config(), check, *install, CancelFlag(), lines.sink(),
                                    ExecutorOptions{threads})),
              "install data/file00.bin: injected write failure during data/file00.bin");
    // kFiles is 16, so the snapshot has 15 entries.
    ASSERT_EQ(at_failure.size(), kFiles - 1);
    const auto at_end = sizes();
    int created = 0;
    for (std::size_t k = 0; k < at_end.size(); ++k) {
      SCOPED_TRACE(new_files[k + 1].path);
      // No target may appear after the failure, and one already being written may grow by at most
      // one chunk.
      EXPECT_EQ(at_end[k] < 0, at_failure[k] < 0);
      EXPECT_LE(at_end[k] - at_failure[k], static_cast<std::int64_t>(pack::kInstallChunkBytes));
      created += at_end[k] >= 0 ? 1 : 0;
    }
    // One thread never starts an operation past the failed one; several may
    // have started some before it failed.
    if (threads == 1) {
      EXPECT_EQ(created, 0);
    }

    // Rolling back with the install's own journal must return the client to the tree it had
    // before.
    ASSERT_EQ(text_of(rollback(client.root(), check.transaction_dir, install->journal)), "ok");
    EXPECT_EQ(client.client_tree(), old_tree);
  }
}

// The failpoint is set to index 5, so only operation 5 is failed, and a cancel takes precedence
// once it is set.
TEST_F(Executor, WriteCallbackChecksCancelThenTheInjection) {
  const ClientConfig armed = client().config();
  const FileEntry& entry = change_.new_release->manifest.files.at(2);
  CancelFlag cancel;
  ::setenv(std::string(kFailPointVariable).c_str(), "error-during-install-5", 1);
  // Operation 4 is not the armed index, so the call passes.
  EXPECT_EQ(text_of(check_install_failpoint({cancel, armed, 4, entry}, 100)), "ok");
  EXPECT_EQ(text_of(check_install_failpoint({cancel, armed, 5, entry}, 100)),
            "injected write failure during new/dir/file.txt");
  cancel.cancel();
  EXPECT_EQ(text_of(check_install_failpoint({cancel, armed, 5, entry}, 100)), "cancelled during installation");
}

}  // namespace
}  // namespace qv

/*
 * Tests crash recovery of installs by running this test binary again as a child in a named mode
 * (install_change, recover_client, write_record). Each child is stopped at a fail point or killed,
 * and then recover runs either in-process or in a second child. The test then checks the client
 * tree, the installed-state record, the journal phase, the error log and the lines sent. The
 * Recovery fixture places hand-made journals in random folders under .launcher/transactions.
 * Recovery must settle on the old or the new release, and a second run must change nothing and
 * send no lines.
 */
#include "core/install/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/envelope.hpp"
#include "core/foundations/failpoint.hpp"
#include "core/foundations/fileops.hpp"
#include "core/foundations/lock.hpp"
#include "core/foundations/paths.hpp"
#include "core/install/installed_state.hpp"
#include "core/self_update/startup_recovery.hpp"
#include "platform/tree.hpp"
#include "support/child_process.hpp"
#include "support/install_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Folds a Status into one string, "ok" or the error text, so a single EXPECT_EQ covers both
// success and the exact error expected.
std::string text_of(const Status& status) { return status ? "ok" : status.error().to_string(); }

// Builds the config a child process uses for the client rooted at root. The keys come from a fixed
// seed, so every call yields the same keys.
ClientConfig child_config(const fs::path& root) {
  ClientConfig config;
  config.root = root;
  const auto keys = test::ReleaseKeys::from_seed(1);
  config.public_key = keys.public_key;
  config.manifest_key = keys.manifest_key;
  config.allow_loopback_http = true;
  return config;
}

// args: root, transaction folder. Installs the release change's plan from
// the folder's manifest.qvm as apply would; 0 on success, 1 on failure.
QV_CHILD_MODE(install_change) {
  const ClientConfig config = child_config(args.at(0));
  PreparedCheck check;
  check.root = args.at(0);
  check.transaction_dir = args.at(1);
  // The manifest is read from the transaction folder prepared by the parent, so the child installs
  // exactly the change the parent set up.
  const std::string bytes = test::read_file(check.transaction_dir / "manifest.qvm");
  auto manifest = open_manifest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                config.public_key, config.manifest_key);
  // 2 keeps a manifest that fails to open apart from an install that fails (1).
  if (!manifest) return 2;
  check.manifest = *manifest;
  // The plan is set here by hand rather than read from the folder, so every child installs the
  // same operations whatever fail point is set.
  check.plan.download = {0, 2, 3};
  check.plan.delete_ = {"old.txt"};
  auto installed = test::run_install(config, check, CancelFlag(), LineSink::discard());
  // The error goes to stderr, where it shows up in the child's output if an exit-code assertion
  // fails.
  if (!installed) std::fprintf(stderr, "install: %s\n", installed.error().to_string().c_str());
  return installed ? 0 : 1;
}

// args: root, and "unprivileged" to give up root first. Sends every line of
// the recovery; 0 on success, 1 with the error as the last line.
QV_CHILD_MODE(recover_client) {
  // A truthy result from giving up root ends the child with 3, so a failed privilege drop is never
  // mistaken for a recovery result (0 or 1).
  if (args.size() > 1 && args[1] == "unprivileged" && test::become_unprivileged_user()) return 3;
  // Each line is forwarded to the parent as soon as it is sent, so the parent sees them in order,
  // followed by the error line if recovery fails.
  auto recovered = recover(args.at(0), LineSink([](std::string line) { test::child_say(line); }));
  if (!recovered) test::child_say("error: " + recovered.error().to_string());
  return recovered ? 0 : 1;
}

// Splits output at each '\n'. Text after the last newline is dropped, and empty output gives no
// lines; for example "a\nb" gives {"a"}.
std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

struct Recovered {
  int exit_code;
  std::vector<std::string> lines;
};
// how is always passed as the second argument; an empty how leaves the child privileged, because
// recover_client only compares it with "unprivileged".
Recovered recover_in_child(const fs::path& root, const char* how = "") {
  const auto ended = test::run_self("recover_client", {root.string(), how});
  return {ended.exit_code, lines_of(ended.output)};
}

// Copies the published envelope bytes into a string so they can be compared with the
// installed-state file read as text.
std::string envelope(const test::PublishedRelease* release) {
  return {release->envelope.begin(), release->envelope.end()};
}

// Only "after-committed" lies past the commit; a crash at every other point must roll back to the
// old release.
TEST(RecoverAfterACrash, EveryExecutorFailPointEndsOnTheOldOrTheNewReleaseAndASecondRunChangesNothing) {
  struct Case {
    const char* point;
    bool after_commit;
  };
  const Case cases[] = {
      {"after-backup-0", false},   {"during-install-0", false}, {"after-install-0", false}, {"after-backup-1", false},
      {"during-install-1", false}, {"after-install-1", false},  {"after-backup-2", false},  {"after-install-2", false},
      {"after-backup-3", false},   {"after-install-3", false},  {"after-state", false},     {"after-committed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    test::TempDir dir;
    test::ReleaseChange change(dir.path());
    const fs::path& root = change.client.root();
    const fs::path& folder = change.check.transaction_dir;
    const auto installed = test::run_self("install_change", {root.string(), folder.string()},
                                          {{std::string(kFailPointVariable), c.point}});
    // A fired fail point must end the child with 77; exit code 0 here would mean the point never
    // fired.
    ASSERT_EQ(installed.exit_code, 77);
    // The journal stays "installing" through every point before the commit, which is what tells
    // recovery to roll back rather than forward.
    EXPECT_EQ(test::journal_of(folder).phase, c.after_commit ? "committed" : "installing");

    // Recovery runs in a separate child, as a fresh start after the crash would, with no state
    // left from the crashed process.
    const auto first = recover_in_child(root);
    ASSERT_EQ(first.exit_code, 0) << testing::PrintToString(first.lines);
    EXPECT_EQ(change.client.client_tree(), c.after_commit ? change.new_tree : change.old_tree);
    const std::string state = test::read_file(root / kInstalledStateRelative);
    EXPECT_EQ(state, envelope(c.after_commit ? change.new_release : change.old_release));
    // A committed install is finished silently and its folder removed; a rolled-back one announces
    // itself once, and its folder is kept with the phase "rolled-back".
    if (c.after_commit) {
      EXPECT_EQ(first.lines, std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(first.lines, std::vector<std::string>{"Recovering interrupted installation"});
      EXPECT_EQ(test::journal_of(folder).phase, "rolled-back");
    }

    // whole_tree also covers .launcher, so the second run may not even rewrite a journal or the
    // log.
    const auto before = change.client.whole_tree();
    const auto second = recover_in_child(root);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.lines, std::vector<std::string>{});
    EXPECT_EQ(change.client.whole_tree(), before);
  }
}

// The expected exit code is 0, not 77: with "during-install-2" set, the install must run to the
// end and leave the new tree.
TEST(RecoverAfterACrash, AnEmptyFileWritesNoChunkSoItsDuringPointNeverFires) {
  test::TempDir dir;
  test::ReleaseChange change(dir.path());
  const auto installed =
      test::run_self("install_change", {change.client.root().string(), change.check.transaction_dir.string()},
                     {{std::string(kFailPointVariable), "during-install-2"}});
  EXPECT_EQ(installed.exit_code, 0);
  EXPECT_EQ(change.client.client_tree(), change.new_tree);
}

// start_install prepares the transaction without running any operation, so forcing the phase to
// "prepared" mimics a crash before the first change was made.
TEST(RecoverAfterACrash, AnInstallStoppedAtPreparedIsRolledBackWithNothingToUndo) {
  test::TempDir dir;
  test::ReleaseChange change(dir.path());
  auto install = test::start_install(change.client.config(), change.check);
  ASSERT_TRUE(install);
  install->journal.phase = "prepared";
  ASSERT_TRUE(write_journal(change.check.transaction_dir, install->journal));
  test::RecordingSink lines;
  // Rollback still sends the recovery line and marks the journal rolled-back, even though there is
  // nothing to restore.
  ASSERT_EQ(text_of(recover(change.client.root(), lines.sink())), "ok");
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Recovering interrupted installation"});
  EXPECT_EQ(change.client.client_tree(), change.old_tree);
  EXPECT_EQ(test::read_file(change.client.root() / kInstalledStateRelative), envelope(change.old_release));
  EXPECT_EQ(test::journal_of(change.check.transaction_dir).phase, "rolled-back");
}

class Recovery : public ::testing::Test {
 protected:
  // dir_ is declared before client_, so the temporary folder exists before the fixture builds the
  // client in it.
  Recovery() : client_(dir_.path()) {}

  const fs::path& root() const { return client_.root(); }
  fs::path transactions() const { return root() / ".launcher/transactions"; }
  std::string log() const { return test::read_file(root() / ".launcher/state/errors.txt"); }

  // A transaction folder holding `journal`.
  fs::path with_journal(const Journal& journal) const {
    // A random folder name lets one test hold several journals side by side.
    const fs::path folder = transactions() / random_hex_id();
    fs::create_directories(folder);
    EXPECT_TRUE(write_journal(folder, journal));
    return folder;
  }
  // A version-1 journal with no operations. The tests pass retain as true to keep a finished
  // folder instead of removing it.
  static Journal finished(std::string phase, bool retain = false) {
    return Journal{1, std::move(phase), false, {}, retain};
  }

  test::TempDir dir_;
  test::ClientFixture client_;
};

TEST_F(Recovery, NothingToRecoverSendsAndRecordsNothing) {
  test::RecordingSink lines;
  // The first call runs before any transactions folder exists, so a missing folder must count as
  // nothing to recover.
  EXPECT_EQ(text_of(recover(root(), lines.sink())), "ok");
  // A check never applied, a self-update, a stray file: none holds an install journal.
  test::write_file(transactions() / random_hex_id() / "manifest.qvm", "m");
  test::write_file(transactions() / random_hex_id() / "self-update.json", "{}");
  test::write_file(transactions() / "notes.txt", "n");
  test::write_file(transactions() / random_hex_id() / "plan.json", "{}");
  const auto before = client_.whole_tree();
  EXPECT_EQ(text_of(recover(root(), lines.sink())), "ok");
  EXPECT_EQ(client_.whole_tree(), before);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{});
  // A run with nothing to report must not even create the error log.
  EXPECT_FALSE(fs::exists(root() / ".launcher/state/errors.txt"));
}

TEST_F(Recovery, FinishedInstallsAreMarkedCompleteAndRemovedUnlessRetained) {
  const fs::path committed = with_journal(finished("committed"));
  const fs::path complete = with_journal(finished("complete"));
  const fs::path retained = with_journal(finished("committed", true));
  const fs::path rolled_back = with_journal(finished("rolled-back"));
  // Two runs check that finishing is idempotent: the second run sends nothing, and the
  // already-complete journals stay as they are.
  for (int run = 1; run <= 2; ++run) {
    test::RecordingSink lines;
    ASSERT_EQ(text_of(recover(root(), lines.sink())), "ok");
    EXPECT_EQ(lines.lines(), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(committed));
  EXPECT_FALSE(fs::exists(complete));
  // The retained folder survives, its phase moved from committed to complete; a rolled-back
  // journal is left exactly as written.
  EXPECT_EQ(test::journal_of(retained), finished("complete", true));
  // Each visit writes the retained journal again.
  const std::string events = test::read_file(retained / "journal-events.jsonl");
  const std::string line = journal_compact_json(finished("complete", true)) + "\n";
  // The event log holds the committed line from with_journal, followed by one complete line for
  // each of the two runs.
  EXPECT_EQ(events, journal_compact_json(finished("committed", true)) + "\n" + line + line);
  EXPECT_EQ(test::journal_of(rolled_back), finished("rolled-back"));
}

TEST_F(Recovery, AJournalItDoesNotKnowStopsItBeforeLaterEntries) {
  struct Case {
    Journal journal;
    const char* error;
  };
  // Phase names are matched exactly, so "Complete" is unknown; a journal version other than 1 is
  // rejected with its own error.
  const Case cases[] = {
      {finished("Complete"), "unknown journal phase"},
      {finished("done"), "unknown journal phase"},
      {Journal{2, "complete", false, {}, false}, "unknown recovery journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts from an empty .launcher, so the log count and listing order belong to that
    // case alone.
    fs::remove_all(root() / ".launcher");
    std::vector<fs::path> finished_ones;
    // Four finished journals in random folders make it likely that some are listed before the
    // unknown one and some after it.
    for (int i = 0; i < 4; ++i) finished_ones.push_back(with_journal(finished("committed")));
    const fs::path unknown = with_journal(c.journal);
    // Entries are visited in listing order: those before the unknown journal
    // are finished, those after it are not reached.
    const auto order = platform::list_directory(transactions()).value();
    const auto at = std::find(order.begin(), order.end(), unknown.filename().string());
    for (int run = 1; run <= 2; ++run) {
      EXPECT_EQ(text_of(recover(root(), LineSink::discard())), c.error);
    }
    for (auto it = order.begin(); it != order.end(); ++it) {
      // it >= at: an entry still exists exactly when it comes at or after the unknown journal in
      // listing order.
      EXPECT_EQ(fs::exists(transactions() / *it), it >= at) << *it;
    }
    EXPECT_EQ(test::journal_of(unknown), c.journal);
    // Recorded under "recover" at every call.
    const std::string record = std::string(" recover]\n") + c.error + "\n\n";
    std::size_t records = 0;
    // pos is moved one past each match, so overlapping searches still count every record, and the
    // two calls must give exactly two.
    for (std::size_t pos = 0; (pos = log().find(record, pos)) != std::string::npos; ++pos) ++records;
    EXPECT_EQ(records, 2u);
  }
}

TEST_F(Recovery, AJournalThatExistsButCannotBeReadIsAnError) {
  const fs::path truncated = with_journal(finished("installing"));
  const std::string whole = test::read_file(truncated / "journal.json");
  // Cutting the journal to 40 bytes leaves a string unclosed; the JSON parser's error text is
  // passed through unchanged, and equally on the second call.
  test::write_file(truncated / "journal.json", whole.substr(0, 40));
  EXPECT_EQ(text_of(recover(root(), LineSink::discard())), "EOF while parsing a string at line 3 column 22");
  EXPECT_EQ(text_of(recover(root(), LineSink::discard())), "EOF while parsing a string at line 3 column 22");
  fs::remove_all(truncated);

  const fs::path folder = transactions() / random_hex_id();
  // A folder named journal.json is an existing journal that cannot be read, not an absent one.
  fs::create_directories(folder / "journal.json");
  EXPECT_EQ(text_of(recover(root(), LineSink::discard())), "Is a directory (os error 21)");
  fs::remove_all(folder);

  // A journal that an unprivileged run cannot even look at is no proof that
  // there is none.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  const fs::path hidden = with_journal(finished("installing"));
  // owner_all only: the unprivileged child can reach the transactions folder but cannot enter this
  // journal's folder.
  fs::permissions(hidden, fs::perms::owner_all);
  // Others get read and search on .launcher so the child gets as far as the transactions folder
  // before being denied.
  fs::permissions(transactions().parent_path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const auto recovered = recover_in_child(root(), "unprivileged");
  EXPECT_EQ(recovered.exit_code, 1);
  // The error first; the log is out of its reach too.
  EXPECT_EQ(recovered.lines, (std::vector<std::string>{
                                 "error: Permission denied (os error 13)",
                                 "Cannot write .launcher/state/errors.txt: Permission denied (os error 13)",
                             }));
  // The failed look must leave the journal's phase untouched, so a later privileged run still
  // rolls it back.
  EXPECT_EQ(test::journal_of(hidden).phase, "installing");
}

TEST_F(Recovery, PendingCleanupsAreFinishedFirst) {
  // A removal that crashed after its marker: the folder is gone before the
  // journals are read, so its stale journal is never rolled back.
  const fs::path interrupted = with_journal(finished("installing"));
  const std::string id = interrupted.filename().string();
  // The marker is <id>.json in cleanup-pending, named after the transaction folder it belongs to.
  test::write_file(root() / ".launcher/state/cleanup-pending" / (id + ".json"), "{\"pending\":true}");
  // A removal that fails again: its folder holds a link.
  const fs::path blocked = transactions() / random_hex_id();
  fs::create_directories(blocked);
  // Removal rejects the symbolic link (the "reparse point" error), so this cleanup fails again on
  // every retry.
  fs::create_symlink(dir_.path(), blocked / "link");
  const std::string blocked_id = blocked.filename().string();
  test::write_file(root() / ".launcher/state/cleanup-pending" / (blocked_id + ".json"), "{\"pending\":true}");

  test::RecordingSink lines;
  ASSERT_EQ(text_of(recover(root(), lines.sink())), "ok");
  EXPECT_FALSE(fs::exists(interrupted));
  const std::string again =
      "Cleanup pending for " + blocked_id + ": reparse point rejected: " + (blocked / "link").string();
  // Only the failed retry is reported; no "Recovering" line appears because the stale installing
  // journal was removed before journals were read.
  EXPECT_EQ(lines.lines(), std::vector<std::string>{again});
  // Retry failures are logged under the "cleanup/retry" tag.
  EXPECT_NE(log().find(" cleanup/retry]\n" + again + "\n\n"), std::string::npos);
  EXPECT_EQ(log().find("Recovering"), std::string::npos);
}

TEST_F(Recovery, AFinishedInstallThatCannotBeRemovedIsReportedAndRetried) {
  const fs::path folder = with_journal(finished("committed"));
  fs::create_symlink(dir_.path(), folder / "link");
  test::RecordingSink lines;
  ASSERT_EQ(text_of(recover(root(), lines.sink())), "ok");
  // A finished install that cannot be removed is reported without its id, under the "cleanup" tag,
  // yet the call still succeeds.
  const std::string pending = "Cleanup pending: reparse point rejected: " + (folder / "link").string();
  EXPECT_EQ(lines.lines(), std::vector<std::string>{pending});
  EXPECT_NE(log().find(" cleanup]\n" + pending + "\n\n"), std::string::npos);
  // The journal is marked complete even though removal failed, so the next run only retries the
  // removal.
  EXPECT_EQ(test::journal_of(folder).phase, "complete");

  fs::remove(folder / "link");
  ASSERT_EQ(text_of(recover(root(), LineSink::discard())), "ok");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Recovery, ARollbackFailureFailsTheCall) {
  // An install whose operation names a path of the launcher's own.
  const fs::path folder = with_journal(Journal{1, "prepared", false, {{".launcher/state/x", false, false}}, false});
  test::RecordingSink lines;
  EXPECT_EQ(text_of(recover(root(), lines.sink())), "reserved launcher path");
  // The recovery line is sent and logged under "recovery" before the rollback fails, and the
  // failure then becomes the call's error.
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Recovering interrupted installation"});
  EXPECT_NE(log().find(" recovery]\nRecovering interrupted installation\n\n"), std::string::npos);
  // A failed rollback leaves the phase at "prepared", so the next run tries again.
  EXPECT_EQ(test::journal_of(folder).phase, "prepared");
}

// args: the file to write. Writes it atomically, as every record is written.
QV_CHILD_MODE(write_record) { return write_file_atomic(args.at(0), "the new record") ? 0 : 1; }

// A process killed between writing a record's temporary and renaming it into
// place (the kill comes with the rename call itself) leaves the temporary;
// the next start, under the lock, removes it, and nothing that is not named
// exactly as such a temporary.
TEST(LeftoverTemporaries, AWriteKilledBeforeItsRenameLeavesOneThatTheNextStartRemoves) {
  struct Start {
    const char* name;
    std::function<Status(const ClientConfig&)> run;
  };
  // Both kinds of start must clean up leftover temporaries: the install recovery path, taken under
  // the client lock, and the self-update recovery.
  const Start starts[] = {
      {"a check, an install or the game start (recovery of installs)",
       [](const ClientConfig& config) -> Status {
         // QV_TRY returns the lock error straight away; once the lock is held, it is released
         // before the recovery status is returned, whether recovery succeeded or not.
         ClientLock lock = QV_TRY(acquire_client_lock(config.root));
         auto recovered = recover(config.root, LineSink::discard());
         release_client_lock(std::move(lock));
         return recovered;
       }},
      {"the start-up job (recovery of self-updates)", [](const ClientConfig& config) { return recover_self_update(config); }},
  };
  // A temporary's name is 32 lowercase hex characters followed by ".writing", 40 characters in
  // all.
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    test::TempDir dir;
    const fs::path state = dir / ".launcher/state";
    test::write_file(state / "manifest.qvm", "the old record");
    // Named like a temporary, but not as this program names them, or not a
    // file: the player's, or someone else's.
    const std::vector<std::string> others = {"notes.writing", "0123456789ABCDEF0123456789ABCDEF.writing",
                                             id.substr(1) + ".writing", id + ".writing.bak", id + ".json"};
    for (const auto& name : others) test::write_file(state / name, "kept");
    // "f" plus 31 hex characters gives a name of the right shape, but it is a folder, so it must
    // be kept.
    fs::create_directories(state / ("f" + id.substr(1) + ".writing"));
    // A symbolic link with a name of the right shape, pointing at the real record, must be kept as
    // well.
    fs::create_symlink(dir / ".launcher/state/manifest.qvm", state / ("e" + id.substr(1) + ".writing"));

    // strace answers the child's first rename call with SIGKILL, so the temporary is fully written
    // but never renamed into place.
    const auto killed = test::Child::start_self_under({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                       "trace=rename,renameat,renameat2", "-e",
                                                       "inject=rename,renameat,renameat2:signal=KILL"},
                                                      "write_record", {(state / "manifest.qvm").string()})
                            .wait();
    EXPECT_NE(killed.exit_code, 0);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      // find_first_not_of(...) == 32 means the first 32 characters are lowercase hex, and the next
      // is the '.' of ".writing".
      if (name.size() == 40 && name.ends_with(".writing") && entry.is_regular_file() && !entry.is_symlink() &&
          name.find_first_not_of("0123456789abcdef") == 32) {
        left.push_back(entry.path());
      }
    }
    // Exactly one file of the temporary shape proves the kill came after the write and before the
    // rename.
    ASSERT_EQ(left.size(), 1u) << "the kill left no temporary";
    EXPECT_EQ(test::read_file(left[0]), "the new record");
    // And one in the marker folder, as a removal's marker write leaves it.
    test::write_file(state / "cleanup-pending" / (id + ".writing"), "{\"pending\":true}");

    ASSERT_TRUE(start.run(child_config(dir.path()))) << start.name;
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_FALSE(fs::exists(state / "cleanup-pending" / (id + ".writing")));
    // The record keeps its old content: the new content only ever reached the temporary, and the
    // temporary is deleted rather than renamed.
    EXPECT_EQ(test::read_file(state / "manifest.qvm"), "the old record");
    for (const auto& name : others) EXPECT_TRUE(fs::exists(state / name)) << name;
    EXPECT_TRUE(fs::is_directory(state / ("f" + id.substr(1) + ".writing")));
    EXPECT_TRUE(fs::is_symlink(state / ("e" + id.substr(1) + ".writing")));
  }
}

}  // namespace
}  // namespace qv

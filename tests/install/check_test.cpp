/*
 * Tests the engine's check operations: prepare fetches and verifies the served manifest and writes
 * a plan into a new transaction folder, finish_check confirms that plan or reports work to do, and
 * discard_check removes a prepared folder. Each test builds a ServedClient, publishes releases of
 * kFilesA or kFilesB, places some of them into the client and serves one. It then calls these
 * functions in a launcher's order: prepare first, then finish_check, apply or discard_check with
 * the PreparedCheck it returned. Assertions read the recorded sink lines, the client's files, the
 * .launcher state and transactions folders and the served log; OpenCounter counts file opens
 * through inotify.
 */
#include "core/install/check.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/foundations/lock.hpp"
#include "core/install/apply.hpp"
#include "core/install/journal.hpp"
#include "support/install_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/release_builder.hpp"
#include "support/served_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ClientFile;
using test::PublishedRelease;

// Going from kFilesA to kFilesB changes bin/game.exe, keeps data/a.txt and adds c.txt, so a plan
// from one to the other downloads indexes 0 and 2; b.txt is deleted only when the release lists it
// for deletion.
const std::vector<ClientFile> kFilesA = {{"bin/game.exe", "game v1"}, {"data/a.txt", "alpha"}, {"b.txt", "bravo"}};
const std::vector<ClientFile> kFilesB = {{"bin/game.exe", "game v2"}, {"data/a.txt", "alpha"}, {"c.txt", "charlie"}};

using test::ServedClient;

// What checked_release_one puts into the client before preparing: nothing, the files alone, or the
// files together with the installed state.
enum class Placed { Nothing, Files, FilesAndState };

// Release 1 of kFilesA published and served, the client holding what
// `placed` says, and a quick check of it that must succeed.
PreparedCheck checked_release_one(ServedClient& served, Placed placed, bool retain = false) {
  const auto& one = served.client.publish(1, kFilesA);
  // The second argument of place decides whether the installed state is written, so Files leaves a
  // client whose check has no state to start from.
  if (placed != Placed::Nothing) served.client.place(one, placed == Placed::FilesAndState);
  served.serve(one);
  // full is false and the cancel flag is never set. A failure throws, because the helper returns a
  // plain PreparedCheck rather than a Result.
  auto check = prepare(served.config(retain), false, CancelFlag{}, LineSink::discard());
  if (!check) throw std::runtime_error("prepare: " + check.error().to_string());
  return *check;
}

// Same call as the helper above, but it keeps the Result and records the sink lines, for tests
// that inspect errors or progress.
Result<PreparedCheck> run_prepare(const ServedClient& served, bool full, test::RecordingSink& sink,
                                  bool retain = false) {
  return prepare(served.config(retain), full, CancelFlag{}, sink.sink());
}

TEST(Prepare, FetchesVerifiesAndPlansIntoANewTransactionFolder) {
  ServedClient served;
  const auto& release = served.client.publish(3, kFilesA);
  served.serve(release);
  test::RecordingSink sink;
  const auto check = run_prepare(served, false, sink);
  ASSERT_TRUE(check) << check.error().to_string();

  EXPECT_EQ(check->root, served.client.root());
  EXPECT_EQ(check->transaction_dir.parent_path(), served.client.root() / ".launcher/transactions");
  // The transaction folder gets a new 32-character name directly under .launcher/transactions.
  EXPECT_EQ(check->transaction_dir.filename().string().size(), 32u);
  EXPECT_EQ(check->manifest, release.manifest);
  // The client holds nothing, so each of the three files is planned for download.
  EXPECT_EQ(check->plan.download, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(check->plan.full_scan);  // no installed state
  // The folder keeps the fetched envelope byte for byte; finish_check compares against it later
  // (see the "manifest replaced" case below).
  EXPECT_EQ(test::read_file(check->transaction_dir / "manifest.qvm"), test::as_text(release.envelope));
  EXPECT_EQ(test::read_file(check->transaction_dir / "plan.json"), write_plan_json(check->plan));

  const auto progress = sink.progress();
  ASSERT_GE(progress.size(), 3u);
  // The first record is the manifest fetch before any byte arrived, with its total shown as "-".
  EXPECT_EQ(progress.front(), "Manifest 0/- ");
  const std::string size = std::to_string(release.envelope.size());
  // The signature record gives the envelope size as both done and total: a 500-byte envelope gives
  // "Manifest 500/500 " followed by the status text.
  const auto signature = std::find(progress.begin(), progress.end(), "Manifest " + size + "/" + size + " ตรวจลายเซ็นแล้ว");
  ASSERT_NE(signature, progress.end());
  // Then one Check record before the first file and one after each.
  EXPECT_EQ(progress.end() - signature - 1, 4);
  // The last record ends the scan at 3 of 3, with b.txt checked last.
  EXPECT_EQ(progress.back(), "Check 3/3 b.txt");
  EXPECT_EQ(sink.status_lines(), (std::vector<std::string>{"Checking client files..."}));
}

TEST(Prepare, ReleaseOrderRulesAreRecordedAndTheFolderStays) {
  struct Case {
    const char* name;
    std::uint64_t installed;
    std::uint64_t published;
    bool same_files;
    std::uint32_t min_launcher;
    const char* error;
  };
  // launcher gate: an empty client offered release 6, which needs launcher 5; rollback: release 6
  // offered over an installed 7; same release differs: release 7 built from kFilesB offered over
  // an installed 7 built from kFilesA.
  const Case cases[] = {
      {"launcher gate", 0, 6, true, 5, "launcher update required before game patch"},
      {"rollback", 7, 6, true, 1, "release rollback rejected"},
      {"same release differs", 7, 7, false, 1, "same release ID has different contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedClient served;
    // installed 0 stands for a client with nothing placed.
    if (c.installed != 0) served.client.place(served.client.publish(c.installed, kFilesA));
    // The release is built by hand so that its release number and min_launcher can be set freely.
    test::PublishFolder folder(served.dir / "published", served.client.keys());
    for (const auto& file : c.same_files ? kFilesA : kFilesB) folder.add_file(file.path, test::bytes_source(file.content));
    folder.manifest().release = c.published;
    folder.manifest().min_launcher = c.min_launcher;
    folder.write_manifest();
    served.server.serve_folder(folder.dir());

    test::RecordingSink sink;
    const auto check = run_prepare(served, false, sink);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().to_string(), c.error);
    // The error is written to the served log under a header ending in " prepare]", with the
    // message on its own line.
    EXPECT_NE(served.log().find(std::string(" prepare]\n") + c.error + "\n"), std::string::npos) << served.log();
    // A rejected prepare still leaves exactly one folder, holding the fetched manifest but no
    // plan.
    const auto folders = served.transactions();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::exists(folders[0] / "manifest.qvm"));
    EXPECT_FALSE(fs::exists(folders[0] / "plan.json"));
    // The lock was released.
    auto lock = acquire_client_lock(served.client.root());
    EXPECT_TRUE(lock) << lock.error().to_string();
  }
}

TEST(Prepare, AnEqualReleaseWithEqualContentsPassesAndAHigherOneToo) {
  ServedClient served;
  const auto& seven = served.client.publish(7, kFilesA);
  served.client.place(seven);
  served.serve(seven);
  test::RecordingSink sink;
  const auto same = run_prepare(served, false, sink);
  ASSERT_TRUE(same) << same.error().to_string();
  // An equal release with equal contents and state present has nothing to do, and no full scan is
  // planned.
  EXPECT_TRUE(same->plan.nothing_to_do());
  EXPECT_FALSE(same->plan.full_scan);

  // The scripts serving release 7 are dropped so that the next prepare fetches release 8.
  served.server.clear_scripts();
  served.serve(served.client.publish(8, kFilesB, {"b.txt"}));
  const auto higher = run_prepare(served, false, sink);
  ASSERT_TRUE(higher) << higher.error().to_string();
  // Only game.exe (index 0) and c.txt (index 2) differ. data/a.txt is unchanged, and b.txt, which
  // release 8 lists for deletion, goes into delete_.
  EXPECT_EQ(higher->plan.download, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(higher->plan.delete_, (std::vector<std::string>{"b.txt"}));
}

TEST(FinishCheck, APlanWithWorkAnswersAtOnceWithoutTheLock) {
  ServedClient served;
  const auto check = std::optional(checked_release_one(served, Placed::Nothing));
  // The test holds the client lock. A plan with downloads must still return false and keep both
  // files for an apply.
  auto held = acquire_client_lock(served.client.root());
  ASSERT_TRUE(held);
  const auto ready = finish_check(served.config(), *check, LineSink::discard());
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_FALSE(*ready);
  EXPECT_TRUE(fs::exists(check->transaction_dir / "plan.json"));
  EXPECT_TRUE(fs::exists(check->transaction_dir / "manifest.qvm"));
}

TEST(FinishCheck, NothingToDoRecordsTheReleaseAndRemovesTheFolder) {
  ServedClient served;
  const auto& one = served.client.publish(1, kFilesA);
  served.client.place(one, false);  // files right, no state: a full scan
  served.serve(one);
  test::RecordingSink sink;
  const auto check = run_prepare(served, false, sink);
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->plan.nothing_to_do());
  test::RecordingSink finish_sink;
  const auto ready = finish_check(served.config(), *check, finish_sink.sink());
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_TRUE(*ready);
  // A confirmed nothing-to-do writes the envelope as the installed state and removes the
  // transaction folder.
  EXPECT_EQ(test::read_file(served.client.root() / ".launcher/state/manifest.qvm"), test::as_text(one.envelope));
  EXPECT_FALSE(fs::exists(check->transaction_dir));
  EXPECT_TRUE(finish_sink.lines().empty());  // the confirming re-plan is silent
}

TEST(FinishCheck, AFileRemovedSinceTheCheckIsFoundAndNothingIsWritten) {
  ServedClient served;
  const auto check = std::optional(checked_release_one(served, Placed::Files));
  test::RecordingSink sink;
  ASSERT_TRUE(check->plan.nothing_to_do());
  // The file is removed after the check. The confirming scan finds work, so finish_check answers
  // false, writes no state and keeps the plan.
  fs::remove(served.client.root() / "data/a.txt");
  const auto ready = finish_check(served.config(), *check, sink.sink());
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_FALSE(*ready);
  EXPECT_FALSE(fs::exists(served.client.root() / ".launcher/state/manifest.qvm"));
  EXPECT_TRUE(fs::exists(check->transaction_dir / "plan.json"));
}

// A check whose folder another launcher's patch reclaimed (it had settled:
// nothing to do) is made again silently, after one line; the answer is that
// of the new check, and the new check leaves no folder either way.
TEST(FinishCheck, ACheckWhoseFolderIsGoneIsMadeAgain) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "the client is complete" : "a file went missing meanwhile");
    ServedClient served;
    const auto check = checked_release_one(served, Placed::Files);
    ASSERT_TRUE(check.plan.nothing_to_do());
    // Removing the folder plays the part of another launcher reclaiming it.
    fs::remove_all(check.transaction_dir);
    if (!complete) fs::remove(served.client.root() / "data/a.txt");
    test::RecordingSink sink;
    const auto ready = finish_check(served.config(), check, sink.sink());
    ASSERT_TRUE(ready) << ready.error().to_string();
    EXPECT_EQ(*ready, complete);
    // Exactly one line is emitted; the check made again reports nothing itself.
    EXPECT_EQ(sink.lines(), std::vector<std::string>{
                                "The prepared check is gone (another launcher may have finished or discarded it); "
                                "checking again"});
    EXPECT_EQ(fs::exists(served.client.root() / ".launcher/state/manifest.qvm"), complete);
    // Both outcomes leave no transaction folder behind.
    EXPECT_TRUE(served.transactions().empty());
  }
}

// Counts the opens of the files directly in a folder, by name, from its
// making on: how often a scan read a client file.
class OpenCounter {
 public:
  // Non-blocking, so opens() can drain the queue and stop once nothing is pending instead of
  // waiting for more events.
  explicit OpenCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Closes are watched too: the system merges an event into an identical
    // one still unread just before it, and an open is never next to another.
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      // Failure to create the instance or the watch throws with the errno text.
      throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  ~OpenCounter() { ::close(fd_); }

  // The opens of `name` since the counter was made.
  std::size_t opens(const std::string& name) {
    // The buffer is aligned for inotify_event so that events can be read in place.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // Reads until read returns 0 or -1; with IN_NONBLOCK an empty queue returns -1 with EAGAIN,
      // which ends the loop.
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Only open events that carry a name are kept; events about the watched folder itself have
        // len 0.
        if ((event->mask & IN_OPEN) != 0 && event->len != 0) seen_.emplace_back(event->name);
        // Each record is the fixed header followed by len bytes of padded name, so the next record
        // starts that far on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // seen_ grows across calls, so the count covers everything since construction, not just since
    // the last call.
    return static_cast<std::size_t>(std::ranges::count(seen_, name));
  }

 private:
  int fd_;
  std::vector<std::string> seen_;
};

// A check made again because the held one is gone is the confirmation: the
// client is scanned once (a full scan here, with no installed state, reads
// every file), as a check alone scans it.
TEST(FinishCheck, ACheckMadeAgainScansTheClientOnce) {
  ServedClient served;
  const auto& one = served.client.publish(1, kFilesA);
  served.client.place(one, false);
  served.serve(one);
  std::size_t check_opens = 0;
  std::optional<PreparedCheck> check;
  {
    // The counter lives only around the prepare, so it counts that scan alone.
    OpenCounter counter(served.client.root() / "data");
    check = prepare(served.config(), false, CancelFlag{}, LineSink::discard()).value();
    // Only opens directly in data are seen, so a.txt stands for the whole scan.
    check_opens = counter.opens("a.txt");
  }
  ASSERT_TRUE(check->plan.full_scan);
  ASSERT_TRUE(check->plan.nothing_to_do());
  // The full scan must have opened a.txt at least once; otherwise the equality below would prove
  // nothing.
  ASSERT_GE(check_opens, 1u);
  fs::remove_all(check->transaction_dir);

  OpenCounter counter(served.client.root() / "data");
  const auto ready = finish_check(served.config(), *check, LineSink::discard());
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_TRUE(*ready);
  // The check made again must open a.txt exactly as often as the original prepare did: one scan,
  // not a check plus a confirming re-plan.
  EXPECT_EQ(counter.opens("a.txt"), check_opens);
  EXPECT_EQ(test::read_file(served.client.root() / ".launcher/state/manifest.qvm"), test::as_text(one.envelope));
  EXPECT_TRUE(served.transactions().empty());
}

// The same for an apply: the check made again is the one applied, and the
// player sees one Check stage, not a second one from a plan made again.
TEST(ApplyOfAGoneCheck, TheCheckMadeAgainIsThePlanApplied) {
  ServedClient served;
  served.client.place(served.client.publish(1, kFilesA));
  const auto& two = served.client.publish(2, kFilesB, {"b.txt"});
  served.serve(two);
  const auto check = prepare(served.config(), false, CancelFlag{}, LineSink::discard()).value();
  fs::remove_all(check.transaction_dir);

  test::RecordingSink sink;
  // apply receives the check whose folder is gone and must check again by itself.
  const auto applied = apply(served.config(), check, CancelFlag{}, sink.sink());
  ASSERT_TRUE(applied) << applied.error().to_string();
  const auto progress = sink.progress();
  const auto check_starts =
      std::ranges::count_if(progress, [](const std::string& line) { return line.starts_with("Check 0/"); });
  EXPECT_EQ(check_starts, 1);
  // c.txt is last in release 2, so its 3/3 record marks the end of the single scan.
  EXPECT_EQ(std::ranges::count(progress, std::string("Check 3/3 c.txt")), 1);
  EXPECT_EQ(test::read_file(served.client.root() / ".launcher/state/manifest.qvm"), test::as_text(two.envelope));
  EXPECT_EQ(test::read_file(served.client.root() / "c.txt"), "charlie");
  EXPECT_FALSE(fs::exists(served.client.root() / "b.txt"));
  EXPECT_TRUE(served.transactions().empty());
}

TEST(FinishCheck, RetainNeverReportsReady) {
  ServedClient served;
  const auto check = std::optional(checked_release_one(served, Placed::FilesAndState, true));
  test::RecordingSink sink;
  ASSERT_TRUE(check->plan.nothing_to_do());
  // With retain, nothing to do still answers false and keeps the folder.
  const auto ready = finish_check(served.config(true), *check, sink.sink());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  EXPECT_TRUE(fs::exists(check->transaction_dir));
  // discard_check succeeds under retain but leaves the folder in place.
  EXPECT_TRUE(discard_check(served.config(true), *check));
  EXPECT_TRUE(fs::exists(check->transaction_dir));
}

TEST(FinishCheck, RevalidationFailuresAreRecordedUnderFinishCheck) {
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case c : {Case{"manifest replaced", "prepared manifest changed"},
                       Case{"superseded", "prepared release superseded"},
                       Case{"same release differs", "same release ID has different contents"}}) {
    SCOPED_TRACE(c.name);
    ServedClient served;
    const auto check = std::optional(checked_release_one(served, Placed::FilesAndState));
    const auto& one = served.client.publish(1, kFilesA);
    test::RecordingSink sink;
    ASSERT_TRUE(check->plan.nothing_to_do());
    const std::string what = c.name;
    if (what == "manifest replaced") {
      // Overwrites the kept manifest with release 2's envelope.
      test::write_file(check->transaction_dir / "manifest.qvm",
                       test::as_text(served.client.publish(2, kFilesA).envelope));
    } else if (what == "superseded") {
      // Installs release 2 with its state, so the checked release 1 is now older than the
      // installed one.
      served.client.place(served.client.publish(2, kFilesA));
    } else {
      // A release 1 built from kFilesB is placed with its state first; the next line puts back
      // kFilesA's files without touching that state.
      served.client.place(served.client.publish(1, kFilesB));
      served.client.place(one, false);  // files of the check, state of the other release 1
    }
    const auto ready = finish_check(served.config(), *check, sink.sink());
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().to_string(), c.error);
    EXPECT_NE(served.log().find(std::string(" finish_check]\n") + c.error + "\n"), std::string::npos);
    // A failed revalidation keeps the folder.
    EXPECT_TRUE(fs::exists(check->transaction_dir));
  }
}

TEST(CheckOperations, AClientRootThatNowResolvesElsewhereIsRefused) {
  ServedClient served;
  const auto check = std::optional(checked_release_one(served, Placed::FilesAndState));
  test::RecordingSink sink;
  ClientConfig moved = served.config();
  // A different, existing folder named as the root.
  moved.root = served.dir / "elsewhere";
  fs::create_directories(moved.root);
  const auto ready = finish_check(moved, *check, sink.sink());
  ASSERT_FALSE(ready);
  // Both operations refuse a root other than the one the check was prepared for, and the folder
  // stays.
  EXPECT_EQ(ready.error().to_string(), "prepared client changed");
  const auto discarded = discard_check(moved, *check);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().to_string(), "prepared client changed");
  EXPECT_TRUE(fs::exists(check->transaction_dir));
}

TEST(DiscardCheck, RemovesOnlyAFolderHoldingWhatACheckMakes) {
  struct Case {
    const char* name;
    // Adds whatever the case needs to the folder of a fresh check.
    void (*extra)(const fs::path& folder);
    bool removed;
    bool refused = false;  // a link below the folder is an error, not a reason to keep it silently
  };
  const Case cases[] = {
      {"plan and manifest", [](const fs::path&) {}, true},
      {"set-aside fragment",
       [](const fs::path& f) { test::write_file(f / "manifest.0123456789abcdef0123456789abcdef.manifest-fragment", "x"); },
       false},
      {"downloads folder", [](const fs::path& f) { fs::create_directories(f / "downloads/objects"); }, false},
      {"journal", [](const fs::path& f) { test::write_file(f / std::string(kJournalFile), "{}"); }, false},
      {"a link named plan.json",
       [](const fs::path& f) {
         fs::remove(f / "plan.json");
         // plan.json becomes a relative symlink to manifest.qvm in the same folder.
         fs::create_symlink("manifest.qvm", f / "plan.json");
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedClient served;
    const auto check = std::optional(checked_release_one(served, Placed::Nothing));
    c.extra(check->transaction_dir);
    const auto discarded = discard_check(served.config(), *check);
    // Only the folder holding just a plan and a manifest is removed.
    EXPECT_EQ(!fs::exists(check->transaction_dir), c.removed);
    if (c.refused) {
      ASSERT_FALSE(discarded);
      EXPECT_TRUE(discarded.error().to_string().starts_with("reparse point rejected: ")) << discarded.error().to_string();
      EXPECT_NE(served.log().find(" discard_check]\nreparse point rejected: "), std::string::npos);
      continue;
    }
    ASSERT_TRUE(discarded) << discarded.error().to_string();
    // A successful discard logs nothing, whether it removed the folder or kept it.
    EXPECT_EQ(served.log(), "");
  }
}

TEST(DiscardCheck, AFolderAlreadyGoneSucceedsWithoutTheLock) {
  ServedClient served;
  const auto check = std::optional(checked_release_one(served, Placed::Nothing));
  fs::remove_all(check->transaction_dir);
  auto held = acquire_client_lock(served.client.root());
  ASSERT_TRUE(held);
  // The folder is already gone, so discard_check succeeds even though the test holds the lock.
  EXPECT_TRUE(discard_check(served.config(), *check));
}

}  // namespace
}  // namespace qv

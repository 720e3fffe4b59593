/*
 * Tests how the launcher window reacts to worker messages, timer ticks, actions and input events,
 * using a headless window over a real app state and a temporary client folder. Worker messages
 * become status, progress, a held check or an error-log entry. Ticks drain the worker channel,
 * refresh the title and start a deferred start-up job. Actions and key or pointer events check,
 * apply, play, cancel, open links or close the window. Some tests use a loopback server that
 * pauses mid-answer so cancel timing is predictable. Small shell scripts in the folder record
 * their arguments to files the test polls for.
 */
#include "desktop/window_proc.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/lock.hpp"
#include "core/self_update/update_journal.hpp"
#include "desktop/actions.hpp"
#include "desktop/jobs.hpp"
#include "desktop/theme.hpp"
#include "desktop/window_geometry.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "window_state_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace ev = platform;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// A 32-character id. It names the transaction folder and is passed as --health-id, and
// self_update_settled accepts it where it rejects "not-an-id".
const std::string kTransactionId(32, 'd');

// Prefixes the serialized progress with kProgressTag, so the line handler reads the line as
// progress rather than as plain status text.
std::string progress_line(const Progress& p) { return std::string(kProgressTag) + serialize_progress(p); }

// Processes started by the code under test write their files asynchronously. This polls every 10
// ms and gives up after 10 s, returning false so an ASSERT fails instead of the test hanging.
bool wait_for_file(const fs::path& path) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Points `config` at a manifest of `server` whose answer pauses for `pause`
// after 16 bytes: a download sees a cancel during the pause (or, at the
// latest, with the next bytes after it), and otherwise gets 4 KiB that are
// no release.
void serve_pausing_manifest(test::LoopbackServer& server, ClientConfig& config,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(1500)) {
  test::Answer pausing;
  pausing.body = std::string(4096, 'x');
  // The server sends 16 of the 4096 body bytes, then stalls for `pause` before the rest.
  pausing.stall_after = 16;
  pausing.stall_for = pause;
  server.script("/manifest.qvm", pausing);
  config.manifest_url = server.url("/manifest.qvm");
}

// A window (headless: it draws nothing, but opens, closes and keeps its
// title) over a real window state, with a client folder.
class WindowTest : public ::testing::Test {
 protected:
  // The context gets argument list {"Launcher.exe"} and preview off (the false). It refers to
  // *state and to window, so both must already exist when it is built.
  WindowTest()
      : state(test::make_window_state()),
        window(ev::Window::create_headless({})),
        context{*state, window, {"Launcher.exe"}, false, std::nullopt} {}

  // Until this runs, config stays empty, and actions treat the client as unconfigured: action 0
  // then shows kUnconfiguredHint.
  void configure() { state->config = test::config_for(dir.path()); }
  // Queues through the app's channel, so the message takes effect only when a later timer_tick
  // drains it.
  void send(WorkerMessage::Payload payload) { state->sender.send(WorkerMessage{std::move(payload)}); }
  // Calls the handler directly and synchronously, bypassing the channel.
  void handle(WorkerMessage::Payload payload) { handle_worker_message(context, WorkerMessage{std::move(payload)}); }
  // Returns an empty string when no log exists. Find-based checks then fail cleanly, and
  // EXPECT_EQ(errors(), "") proves nothing was logged.
  std::string errors() const {
    const fs::path log = dir / ".launcher/state/errors.txt";
    return fs::exists(log) ? test::read_file(log) : std::string();
  }
  // Builds a check rooted at the temp folder, with its transaction under kTransactionId and
  // game.sh as the game. Its plan is left default, and callers fill it in.
  PreparedCheck held_check(std::uint64_t release = 7) const {
    PreparedCheck check;
    check.root = dir.path();
    check.transaction_dir = dir / ".launcher/transactions" / kTransactionId;
    check.manifest.release = release;
    check.manifest.game_exe = "game.sh";
    return check;
  }

  // Declaration order is construction order: dir, then state, then window, then context, which
  // binds to the two before it.
  TempDir dir;
  std::unique_ptr<AppState> state;
  ev::Window window;
  WindowContext context;
};

TEST_F(WindowTest, LinesBecomeStatusOrProgressAndKeepTheStageClockWithinAStage) {
  handle(WorkerMessage::Line{"Checking release"});
  EXPECT_EQ(state->status, "Checking release");
  EXPECT_FALSE(state->progress);

  struct Step {
    Progress progress;
    bool restarts_clock;
  };
  // The stage clock restarts when no progress was shown before, when the done count falls within a
  // stage (9 then 0), or when the stage changes (Download to Apply). Rising from 5 to 9 keeps it.
  const std::vector<Step> steps = {
      {{Stage::Download, 5, 100, ProgressUnit::Bytes, "a.bin"}, true},  // nothing shown before
      {{Stage::Download, 9, 100, ProgressUnit::Bytes, "b.bin"}, false},
      {{Stage::Download, 0, 100, ProgressUnit::Bytes, "c.bin"}, true},
      {{Stage::Apply, 1, 3, ProgressUnit::Steps, "d.bin"}, true},
  };
  for (const Step& step : steps) {
    // Moving the clock an hour back before each line makes any restart show up as an inequality.
    const auto long_ago = Clock::now() - std::chrono::hours(1);
    state->stage_started = long_ago;
    handle(WorkerMessage::Line{progress_line(step.progress)});
    EXPECT_EQ(state->progress, step.progress);
    EXPECT_EQ(state->status, fmt::format("{} • {}", stage_label(step.progress.stage), step.progress.detail));
    EXPECT_EQ(state->stage_started != long_ago, step.restarts_clock) << step.progress.detail;
  }
  // While progress is shown, a plain line is dropped, so the status stays the one built from the
  // last Apply step.
  handle(WorkerMessage::Line{"dropped while progress shows"});
  EXPECT_EQ(state->status, "แตกไฟล์และติดตั้งแพตช์ • d.bin");
  // A progress without a detail names its stage alone.
  handle(WorkerMessage::Line{progress_line({Stage::Validate, 0, 4, ProgressUnit::Files, ""})});
  EXPECT_EQ(state->status, "ตรวจสอบไฟล์แพตช์");
}

TEST_F(WindowTest, AFinishedCheckIsHeldAndShownByItsReleaseLine) {
  // Three download entries and 1,572,864 bytes (1.5 × 1,048,576) give "3 files • 1.5 MiB".
  PreparedCheck check = held_check(7);
  check.plan.download = {0, 1, 2};
  check.plan.download_bytes = 1'572'864;
  const Progress shown{Stage::Check, 2, 4, ProgressUnit::Files, "x"};
  state->progress = shown;
  state->busy = true;
  // The false flag means the check is not ready. The check is held, busy clears, and the progress
  // already shown is left as it was.
  handle(WorkerMessage::CheckFinished{check, false});
  EXPECT_EQ(state->status, "Release 7 • 3 files • 1.5 MiB");
  EXPECT_EQ(state->prepared_check, check);
  EXPECT_EQ(state->progress, shown);
  EXPECT_FALSE(state->busy);
  EXPECT_FALSE(state->ready);

  state->busy = true;
  // With the ready flag set, the newer check replaces the held one, the status is the ready text
  // and progress jumps to Done 1/1.
  handle(WorkerMessage::CheckFinished{held_check(8), true});
  EXPECT_EQ(state->status, kCompleteReadyStatus);
  EXPECT_EQ(state->progress, (Progress{Stage::Done, 1, 1, ProgressUnit::Steps, ""}));
  EXPECT_EQ(state->prepared_check->manifest.release, 8u);
  EXPECT_TRUE(state->ready);
}

TEST_F(WindowTest, AFinishedApplyNamesWhatItLeft) {
  const fs::path markers = dir / ".launcher/state/cleanup-pending";
  struct Case {
    const char* name;
    bool configured;
    bool retain;
    std::vector<std::string> entries;  // of the marker folder; none: no folder
    std::optional<std::vector<std::string>> made;
    std::string_view status;
  };
  // The status depends on the config, its retain flag, and whether the marker folder holds a file
  // named exactly "<transaction id>.json". A ".json.writing" file or another id's marker does not
  // count. The retained case shows that the retain flag wins over a present marker.
  const std::vector<Case> cases = {
      {"unconfigured", false, false, {}, std::nullopt, kCompleteStatus},
      {"retained", true, true, {}, std::vector<std::string>{kTransactionId + ".json"}, kCompleteRetainedStatus},
      {"no marker folder", true, false, {}, std::nullopt, kCompleteStatus},
      {"empty marker folder", true, false, {}, std::vector<std::string>{}, kCompleteStatus},
      {"a marker", true, false, {}, std::vector<std::string>{kTransactionId + ".json"}, kCompleteCleanupStatus},
      {"other entries only", true, false, {},
       std::vector<std::string>{"notes.txt", kTransactionId + ".json.writing", "abc.json"}, kCompleteStatus},
  };
  for (const Case& c : cases) {
    // Clearing the marker folder and the config for each case keeps one case's files from leaking
    // into the next.
    fs::remove_all(markers);
    if (c.made) {
      fs::create_directories(markers);
      for (const auto& entry : *c.made) test::write_file(markers / entry, "{}");
    }
    state->config.reset();
    if (c.configured) {
      configure();
      state->config->retain_patch_artifacts = c.retain;
    }
    PreparedCheck check = held_check();
    check.plan.download = {1};
    check.plan.delete_ = {"old.txt"};
    state->prepared_check = check;
    state->busy = true;
    state->ready = false;
    // After an apply, the held check's plan is emptied, so a later primary action sees nothing to
    // do.
    handle(WorkerMessage::ApplyFinished{});
    EXPECT_EQ(state->status, c.status) << c.name;
    EXPECT_FALSE(state->busy);
    EXPECT_TRUE(state->ready);
    EXPECT_EQ(state->progress, (Progress{Stage::Done, 1, 1, ProgressUnit::Steps, ""}));
    ASSERT_TRUE(state->prepared_check);
    EXPECT_TRUE(state->prepared_check->plan.nothing_to_do());
  }
}

TEST_F(WindowTest, AFailedJobIsRecordedAndDropsTheCheck) {
  configure();
  state->busy = true;
  state->ready = true;
  state->prepared_check = held_check();
  state->progress = Progress{};
  // A failure clears busy, ready, the held check and the progress. It logs the text under a header
  // ending "launcher worker]" plus a newline.
  handle(WorkerMessage::Failed{"prepare failed: no route"});
  EXPECT_EQ(state->status, "prepare failed: no route");
  EXPECT_FALSE(state->busy);
  EXPECT_FALSE(state->ready);
  EXPECT_FALSE(state->prepared_check);
  EXPECT_FALSE(state->progress);
  EXPECT_NE(errors().find("launcher worker]\nprepare failed: no route"), std::string::npos);

  // GameClosed sets its own status and a CloseGame 1/1 progress even right after a failure.
  handle(WorkerMessage::GameClosed{});
  EXPECT_EQ(state->status, kGameClosedStatus);
  EXPECT_EQ(state->progress, (Progress{Stage::CloseGame, 1, 1, ProgressUnit::Steps, ""}));
}

TEST_F(WindowTest, AnUpdaterThatCannotStartIsShownAndTheWindowStays) {
  configure();
  state->config_file = dir / "launcher.json";
  state->busy = true;
  // No LauncherUpdater.exe sits beside the launcher, so starting it fails. The window stays open,
  // busy clears, the status explains why, and the error is logged under "start updater]".
  handle(WorkerMessage::SelfUpdateStaged{dir / ".launcher/transactions" / kTransactionId});
  EXPECT_TRUE(window.is_open());
  EXPECT_FALSE(state->busy);
  EXPECT_NE(state->status.find("LauncherUpdater.exe must be distributed beside Launcher.exe"), std::string::npos);
  EXPECT_NE(errors().find("start updater]"), std::string::npos);
}

TEST_F(WindowTest, AStartedUpdaterClosesTheWindowAndLeavesLaterMessagesUnread) {
  configure();
  state->config_file = dir / "launcher.json";
  // Written under another name and renamed, so the file is never seen half written.
  test::write_file(dir / "LauncherUpdater.exe",
                   "#!/bin/sh\necho \"$@\" > updater-args.tmp && mv updater-args.tmp updater-args.txt\n");
  fs::permissions(dir / "LauncherUpdater.exe", fs::perms::owner_all);
  const fs::path transaction = dir / ".launcher/transactions" / kTransactionId;
  fs::create_directories(transaction);
  state->busy = true;
  state->status = "before";
  // Both messages are queued. The single tick below handles the staged update, starts the updater
  // and closes the window; "after" is never applied, which the unchanged status proves.
  send(WorkerMessage::SelfUpdateStaged{transaction});
  send(WorkerMessage::Line{"after"});
  timer_tick(context);
  EXPECT_FALSE(window.is_open());
  EXPECT_FALSE(state->busy);
  EXPECT_EQ(state->status, "before");
  ASSERT_TRUE(wait_for_file(dir / "updater-args.txt"));
  // The updater is given the transaction as "--transaction <id>".
  EXPECT_NE(test::read_file(dir / "updater-args.txt").find("--transaction " + kTransactionId), std::string::npos);
}

TEST_F(WindowTest, TheTickRefreshesTheTitleOnNewsOrWhileTheBarSweeps) {
  state->busy = true;
  state->status = "working";
  state->progress = Progress{Stage::Download, 1, 4, ProgressUnit::Files, ""};
  window.set_title("unchanged");
  timer_tick(context);
  // A known total and no new messages leave the title untouched on a tick.
  EXPECT_EQ(window.title(), "unchanged") << "a known total and no news: nothing to refresh";

  // With no total, the bar sweeps, so every tick rewrites the title.
  state->progress->total.reset();
  timer_tick(context);
  EXPECT_EQ(window.title(), "QV Velmorane — working");

  // A total of 0 renders as 0% rather than dividing. The next line, 3 of 4, gives 75%.
  send(WorkerMessage::Line{progress_line({Stage::Validate, 0, 0, ProgressUnit::Files, "z"})});
  timer_tick(context);
  EXPECT_EQ(window.title(), "QV Velmorane — ตรวจสอบไฟล์แพตช์ • z • 0%");

  send(WorkerMessage::Line{progress_line({Stage::Validate, 3, 4, ProgressUnit::Files, "z"})});
  timer_tick(context);
  EXPECT_EQ(window.title(), "QV Velmorane — ตรวจสอบไฟล์แพตช์ • z • 75%");

  // No detail: one bullet, before the percent.
  send(WorkerMessage::Line{progress_line({Stage::Validate, 0, 4, ProgressUnit::Files, ""})});
  timer_tick(context);
  EXPECT_EQ(window.title(), "QV Velmorane — ตรวจสอบไฟล์แพตช์ • 0%");
}

// Whatever status an action shows, the title repeats it at once, prefix and
// all: the hint of an unconfigured client, the stopping game, the cancel.
TEST_F(WindowTest, TheTitleRepeatsEveryStatusAnActionShows) {
  // Action 0 while unconfigured starts nothing. Its hint, which names launcher.json, goes straight
  // into the title.
  perform_action(context, 0);
  EXPECT_FALSE(state->busy);
  EXPECT_EQ(window.title(), "QV Velmorane — " + state->status);
  EXPECT_NE(state->status.find("launcher.json"), std::string::npos) << state->status;

  configure();
  // Action 2 stops the game first. Its status appears in the title with 0% at once.
  perform_action(context, 2);
  ASSERT_TRUE(state->busy);
  EXPECT_EQ(window.title(), "QV Velmorane — ปิดเกมก่อนติดตั้ง • 0%");
  // The close target cancels the job. The cancelling status keeps the 0% suffix, and the window
  // stays open.
  perform_action(context, kCloseTarget);
  EXPECT_EQ(window.title(), fmt::format("QV Velmorane — {} • 0%", kCancellingStatus));
  EXPECT_TRUE(window.is_open());
  test::collect_job(state->receiver);
}

// Starts each test configured, with a start-up check pending and the transaction id passed as
// --health-id, the way a launch after a self-update would be.
class DeferredStartTest : public WindowTest {
 protected:
  void SetUp() override {
    configure();
    state->check_pending = true;
    context.args = {"Launcher.exe", "--health-id", kTransactionId};
  }
  // The self-update journal of the kTransactionId transaction. Its absence counts as settled.
  fs::path journal() const { return dir / ".launcher/transactions" / kTransactionId / "self-update.json"; }
  // The time limit for waiting on an unsettled journal is measured from stage_started, so tests
  // push the clock back to cross it.
  void age_stage_clock(std::chrono::seconds by) { state->stage_started = Clock::now() - by; }
  // Ticks until the start-up job has ended (nothing answers for the client,
  // so it fails), which a fast job may already have done within the tick
  // that started it.
  void expect_startup_job_ran() {
    // Ticks every 10 ms for up to 60 s. Each tick drains the job's messages until busy clears.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (state->busy && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      timer_tick(context);
    }
    EXPECT_FALSE(state->busy);
    EXPECT_NE(errors().find("launcher worker]"), std::string::npos);
  }
};

TEST_F(DeferredStartTest, StartsOnTheFirstTickOnceTheUpdateHasSettledAndTheLockIsFree) {
  // With no journal and a free lock, the very first tick starts the job and clears the pending
  // flag.
  timer_tick(context);
  EXPECT_FALSE(state->check_pending);
  expect_startup_job_ran();
  EXPECT_FALSE(fs::exists(dir / ".launcher/client.lock")) << "the probe and the job both released it";
}

TEST_F(DeferredStartTest, AnUndecodableJournalWaitsForTheTimeLimit) {
  test::write_file(journal(), "not json");
  // At 35 s the undecodable journal still holds the start back. At 37 s it starts, so the limit
  // lies between the two.
  age_stage_clock(std::chrono::seconds(35));
  timer_tick(context);
  EXPECT_TRUE(state->check_pending);
  EXPECT_FALSE(state->busy);
  age_stage_clock(std::chrono::seconds(37));
  timer_tick(context);
  EXPECT_FALSE(state->check_pending);
  expect_startup_job_ran();
}

TEST_F(DeferredStartTest, AHeldLockOrARunningJobDelaysIt) {
  {
    // While this lock is held, the tick leaves the start pending. The lock is released when the
    // scope ends.
    auto held = acquire_client_lock(dir.path());
    ASSERT_TRUE(held);
    timer_tick(context);
    EXPECT_TRUE(state->check_pending);
  }
  // A check started from the window meanwhile: the start-up job waits for it
  // even past the time limit.
  state->busy = true;
  age_stage_clock(std::chrono::seconds(60));
  timer_tick(context);
  EXPECT_TRUE(state->check_pending);
  send(WorkerMessage::Failed{"check ended"});
  // This tick only delivers the failure and clears busy. The next tick starts the deferred job.
  timer_tick(context);  // the check's last message
  EXPECT_FALSE(state->busy);
  timer_tick(context);
  EXPECT_FALSE(state->check_pending);
  expect_startup_job_ran();
}

// STOP GAME while the start-up waits, and a close while it runs: the close
// cancels nothing that comes after, so the deferred start-up job runs to its
// own end (here, a manifest that is no release), where a cancelled one would
// end at the server's first pause.
TEST_F(DeferredStartTest, ACloseDuringStopGameDoesNotCancelTheStartupJobThatFollows) {
  test::LoopbackServer server;
  serve_pausing_manifest(server, *state->config);
  // Action 2 runs while the start-up is pending. The Escape then cancels that stop-game job, and
  // the loop waits for both the deferred start and its job to end.
  perform_action(context, 2);
  ASSERT_TRUE(state->busy);
  window_proc(context, ev::KeyPressed{ev::Key::Escape});
  EXPECT_EQ(state->status, kCancellingStatus);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while ((state->check_pending || state->busy) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    timer_tick(context);
  }
  ASSERT_FALSE(state->check_pending);
  EXPECT_FALSE(state->busy);
  // One request means the start-up job fetched the manifest once, and the absence of "cancelled"
  // in the log shows it ran to its own end.
  EXPECT_EQ(server.request_count(), 1u);
  const std::string log = errors();
  EXPECT_NE(log.find("launcher worker]"), std::string::npos) << log;
  EXPECT_EQ(log.find("cancelled"), std::string::npos) << log;
}

TEST(SelfUpdateSettledTest, OnlyAGoneOrCompleteJournalHasSettled) {
  TempDir dir;
  const ClientConfig config = test::config_for(dir.path());
  const fs::path transaction = dir / ".launcher/transactions" / kTransactionId;
  // A malformed id is never settled. A well-formed id with no journal is.
  EXPECT_FALSE(self_update_settled(config, "not-an-id"));
  EXPECT_TRUE(self_update_settled(config, kTransactionId)) << "no journal";
  struct Case {
    std::string content;
    bool settled;
  };
  // Only the exact state "complete" counts as settled. The check is case-sensitive, and other
  // states and undecodable JSON keep it unsettled.
  const std::vector<Case> cases = {
      {serialize_update_journal({1, "complete", "t", false}), true},
      {serialize_update_journal({1, "Complete", "t", false}), false},
      {serialize_update_journal({1, "awaiting-health", "t", false}), false},
      {serialize_update_journal({1, "rolled-back", "t", false}), false},
      {"{", false},
  };
  for (const Case& c : cases) {
    test::write_file(transaction / "self-update.json", c.content);
    EXPECT_EQ(self_update_settled(config, kTransactionId), c.settled) << c.content;
  }
}

TEST_F(WindowTest, CloseCancelsARunningJobAndOtherwiseClosesTheWindow) {
  state->busy = true;
  // While busy, closing sets the cancel flag and the cancelling status instead of closing the
  // window.
  perform_action(context, kCloseTarget);
  EXPECT_TRUE(state->cancel.is_cancelled());
  EXPECT_EQ(state->status, kCancellingStatus);
  EXPECT_TRUE(window.is_open());

  state->busy = false;
  // When idle, Escape closes the window.
  window_proc(context, ev::KeyPressed{ev::Key::Escape});
  EXPECT_FALSE(window.is_open());
}

// The manifest's server pauses far longer than the test waits: a check that
// ends "cancelled" saw the cancel during the pause, however loaded the
// machine is.
TEST_F(WindowTest, CloseDuringARealCheckCancelsItAndTheWindowStaysUntilItEnds) {
  test::LoopbackServer server;
  configure();
  // The two-minute pause outlasts the 60 s deadline, so ending "cancelled" can only come from the
  // cancel.
  serve_pausing_manifest(server, *state->config, std::chrono::minutes(2));
  perform_action(context, 0);
  ASSERT_TRUE(state->busy);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (server.request_count() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  window_proc(context, ev::CloseRequested{});
  EXPECT_TRUE(window.is_open());
  EXPECT_EQ(state->status, kCancellingStatus);
  while (state->busy && Clock::now() < deadline) {
    timer_tick(context);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(state->busy);
  EXPECT_NE(state->status.find("cancelled"), std::string::npos) << state->status;
  EXPECT_NE(errors().find("launcher worker]"), std::string::npos);
  EXPECT_TRUE(window.is_open());

  // The next job gets a flag of its own.
  perform_action(context, 1);
  EXPECT_FALSE(state->cancel.is_cancelled());
  window_proc(context, ev::KeyPressed{ev::Key::Escape});
  while (state->busy && Clock::now() < deadline + std::chrono::seconds(60)) {
    timer_tick(context);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(WindowTest, APreviewShowingARunningStateClosesAtOnce) {
  // In preview, a close shuts the window at once, even while busy, and sets no cancel flag.
  context.preview = true;
  state->busy = true;
  window_proc(context, ev::CloseRequested{});
  EXPECT_FALSE(window.is_open());
  EXPECT_FALSE(state->cancel.is_cancelled());
}

TEST_F(WindowTest, ThePrimaryTargetChecksAppliesOrPlays) {
  // Unconfigured: the hint, nothing starts.
  perform_action(context, 0);
  EXPECT_EQ(state->status, kUnconfiguredHint);
  EXPECT_FALSE(state->busy);

  configure();
  state->busy = true;
  state->status = "busy";
  // While busy, actions 0, 1 and 2 are all ignored, and the status stays as it was.
  perform_action(context, 0);
  perform_action(context, 1);
  perform_action(context, 2);
  EXPECT_EQ(state->status, "busy");

  // A held check that found work is applied.
  state->busy = false;
  state->prepared_check = held_check();
  // The primary action applies a held check when not ready. That job fails here, and collect_job
  // returns its failure text.
  perform_action(context, 0);
  EXPECT_TRUE(state->busy);
  EXPECT_FALSE(test::failed_text(test::collect_job(state->receiver)).empty());
  state->busy = false;

  // Ready, but the game is missing: the error is recorded and titled.
  state->ready = true;
  // When ready, the primary action launches the game. With game.sh missing, the error is shown,
  // titled and logged under "launch game]", and the window stays open.
  perform_action(context, 0);
  EXPECT_TRUE(window.is_open());
  EXPECT_NE(state->status.find("game executable missing"), std::string::npos);
  EXPECT_EQ(window.title(), "QV Velmorane — " + state->status);
  EXPECT_NE(errors().find("launch game]"), std::string::npos);

  // Ready with the game there: it starts and the window closes.
  test::write_file(dir / "game.sh", "#!/bin/sh\necho started > started.txt\n");
  fs::permissions(dir / "game.sh", fs::perms::owner_all);
  // Once the script exists, the game starts and the window closes. started.txt proves the process
  // ran.
  perform_action(context, 0);
  EXPECT_FALSE(window.is_open());
  EXPECT_TRUE(wait_for_file(dir / "started.txt"));
}

TEST_F(WindowTest, TabCyclesTheFocusAndTheMouseClearsIt) {
  // With no focus (-1), Enter acts on nothing.
  window_proc(context, ev::KeyPressed{ev::Key::Enter});
  EXPECT_TRUE(window.is_open()) << "Enter without focus does nothing";
  window_proc(context, ev::KeyPressed{ev::Key::Tab});
  EXPECT_EQ(state->focus, 0);
  state->focus = 7;
  // With its flag set, the Tab from focus 7 also lands on 0.
  window_proc(context, ev::KeyPressed{ev::Key::Tab, true});
  EXPECT_EQ(state->focus, 0);

  // Over the PATCH button at scale 0.625: base (300, 780).
  window_proc(context, ev::PointerMoved{188, 488});
  EXPECT_EQ(state->focus, -1);
  EXPECT_EQ(state->hover, 0);
  window_proc(context, ev::PointerLeft{});
  EXPECT_EQ(state->hover, -1);
  state->focus = 3;
  state->hover = 3;
  // Losing window focus clears both focus and hover.
  window_proc(context, ev::FocusLost{});
  EXPECT_EQ(state->focus, -1);
  EXPECT_EQ(state->hover, -1);

  // A click on CHECK acts on its release.
  window_proc(context, ev::ButtonPressed{ev::MouseButton::Left, 500, 488});
  EXPECT_NE(state->status, kUnconfiguredHint);
  window_proc(context, ev::ButtonReleased{ev::MouseButton::Left, 500, 488});
  EXPECT_EQ(state->status, kUnconfiguredHint);
}

// Puts a fake xdg-open in dir/bin that writes its first argument to opened.txt. An empty folder
// serves as a PATH where nothing can be found. PATH is saved and restored around each test.
class LinkTest : public WindowTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    fs::create_directories(dir / "bin");
    test::write_file(dir / "bin/xdg-open", "#!/bin/sh\necho \"$1\" > \"" + (dir / "opened.txt").string() + "\"\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    fs::create_directories(dir / "empty");
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  // Keeps /usr/bin and /bin after the folder so the script's shell and echo still resolve.
  void use_path(const fs::path& folder) { ::setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1); }
  std::string saved_path;
};

TEST_F(LinkTest, OpensTheHeldReleasesLinkThroughTheDesktop) {
  use_path(dir / "bin");
  configure();
  // Actions 3 to 5 open the held check's links 0 to 2. With no check held, action 3 does nothing.
  perform_action(context, 3);  // no check held
  PreparedCheck check = held_check();
  check.manifest.links = {"https://example.invalid/register", "", "https://example.invalid/discord"};
  state->prepared_check = check;
  perform_action(context, 4);  // an empty link
  // Waits 200 ms so that a wrongly started opener would have had time to write its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir / "opened.txt"));
  EXPECT_EQ(errors(), "");

  perform_action(context, 5);
  ASSERT_TRUE(wait_for_file(dir / "opened.txt"));
  // The script writes with a plain echo, so a short pause lets the write finish before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(test::read_file(dir / "opened.txt"), "https://example.invalid/discord\n");
}

TEST_F(LinkTest, ALinkThatCannotBeOpenedShowsTheWholeError) {
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  configure();
  PreparedCheck check = held_check();
  check.manifest.links.register_ = "https://example.invalid/register";
  state->prepared_check = check;
  perform_action(context, 3);
  EXPECT_TRUE(state->status.starts_with("Cannot open link: ")) << state->status;
  // The status carries the full error text after the prefix, not the prefix alone, and the error
  // is logged under "open link]".
  EXPECT_GT(state->status.size(), std::string_view("Cannot open link: ").size());
  EXPECT_EQ(window.title(), "QV Velmorane — " + state->status) << "the title keeps its prefix";
  EXPECT_NE(errors().find("open link]\nCannot open link: "), std::string::npos);
}

TEST_F(WindowTest, AScaleChangeFitsTheMonitorOrGoesUnboundedWithoutOne) {
  platform::DisplayInfo display;
  display.connected = true;
  display.monitors.push_back({{0, 0, 3840, 2160}, {0, 0, 3840, 2160}, true});
  // At 144 dpi the scale is 144 / 96 × 0.625 = 0.9375, which fits 3840 × 2160. The background is
  // 1536 × 1024 base pixels scaled to 1440 × 960, at 4 bytes each.
  change_scale(context, 144, display);
  EXPECT_DOUBLE_EQ(state->scale, 0.9375);
  EXPECT_EQ(state->background.size(), std::size_t{1440} * 960 * 4);

  // With no display, nothing bounds the scale: 9.6 / 96 × 0.625 = 0.0625, which gives 96 × 64.
  change_scale(context, 9.6, platform::DisplayInfo{});
  EXPECT_DOUBLE_EQ(state->scale, 0.0625);
  EXPECT_EQ(state->background.size(), std::size_t{96} * 64 * 4);
}

TEST(WindowGeometryTest, ScalesFitTheWorkAreaAndPositionsStayInside) {
  const auto monitor = [](std::int32_t w, std::int32_t h) {
    return platform::Monitor{{0, 0, w, h}, {0, 0, w, h}, true};
  };
  const auto big = monitor(3840, 2160);
  const auto small = monitor(800, 600);
  const auto tiny = monitor(100, 100);
  EXPECT_DOUBLE_EQ(fitted_scale(96, &big), 0.625);
  EXPECT_DOUBLE_EQ(fitted_scale(144, &big), 0.9375);
  // 144 dpi wants 0.9375, or 1440 pixels wide, but 800 − 32 = 768 allows only 768 / 1536 = 0.5.
  // The height allows (600 − 32) / 1024 ≈ 0.55, so the width decides.
  EXPECT_DOUBLE_EQ(fitted_scale(144, &small), (800.0 - 32) / 1536);
  // (100 − 32) / 1536 ≈ 0.044 falls below the floor, so the scale is 0.1.
  EXPECT_DOUBLE_EQ(fitted_scale(144, &tiny), 0.1);
  EXPECT_DOUBLE_EQ(fitted_scale(9.6, nullptr), 0.0625);

  // (1920 − 960) / 2 = 480 and (1080 − 640) / 2 = 220. A window larger than the area is pinned to
  // the area's top-left corner.
  EXPECT_EQ(centred_in({0, 0, 1920, 1080}, 960, 640), (WindowPosition{480, 220}));
  EXPECT_EQ(centred_in({100, 50, 600, 450}, 960, 640), (WindowPosition{100, 50})) << "larger than the area";
  // The position is clamped to [0, 1920 − 960]: 5000 becomes 960 and −10 becomes 0.
  EXPECT_EQ(keep_inside(5000, 0, 1920, 960), 960);
  EXPECT_EQ(keep_inside(-10, 0, 1920, 960), 0);
}

}  // namespace
}  // namespace qv

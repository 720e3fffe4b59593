/*
 * Brings each interrupted transaction to a final state. recover runs recover_all and turns any
 * error into its recorded text once. recover_all first retries pending cleanups and sweeps state
 * temporaries, then lists the transactions folder and hands every entry to recover_transaction.
 * recover_transaction reads the journal and, by its phase, rolls back, marks complete and removes,
 * or leaves the folder. Errors travel up through QV_TRY, so the first failing entry ends the walk;
 * only cleanup failures are recorded and sent without failing the call.
 */
#include "core/install/recovery.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/fileops.hpp"
#include "core/foundations/paths.hpp"
#include "core/install/journal.hpp"
#include "core/install/report_error.hpp"
#include "core/install/rollback.hpp"
#include "core/install/update_journal_record.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The two folders remove_state_temporaries sweeps, each joined to the root on its own.
constexpr std::string_view kStateFolders[] = {".launcher/state", ".launcher/state/cleanup-pending"};
constexpr std::string_view kUnknownVersion = "unknown recovery journal";
constexpr std::string_view kUnknownPhase = "unknown journal phase";
constexpr std::string_view kRecovering = "Recovering interrupted installation";
constexpr std::string_view kCleanupPending = "Cleanup pending: {}";
constexpr std::string_view kRecoverContext = "recover";
constexpr std::string_view kRecoveryContext = "recovery";
constexpr std::string_view kCleanupContext = "cleanup";
constexpr std::string_view kCleanupRetryContext = "cleanup/retry";

// Records the text under `context` and sends, as a line, what record_error returns.
void record_and_send(const fs::path& root, const LineSink& sink, std::string_view context, std::string_view text) {
  sink(record_error(root, context, text));
}

Status recover_transaction(const fs::path& root, const fs::path& folder, const LineSink& sink) {
  // Checked before the journal is looked at; its error, like every QV_TRY error below, ends the
  // whole recovery.
  QV_TRY(reject_reparse_points(folder));
  const fs::path journal_file = folder / kJournalFile;
  if (auto info = platform::lstat_path(journal_file); !info) {
    // A folder without a journal (a check never applied, a self-update) or
    // a plain file; any other failure is not proof that no install is here.
    if (info.error().is_not_found()) return {};
    return std::unexpected(info.error());
  }
  Journal journal = QV_TRY(read_journal(journal_file));
  if (journal.version != kJournalVersion) return fail(std::string(kUnknownVersion));
  const std::string_view phase = journal.phase;
  if (phase == journal_phase::kPrepared || phase == journal_phase::kInstalling) {
    record_and_send(root, sink, kRecoveryContext, kRecovering);
    return rollback(root, folder, journal);
  }
  if (phase == journal_phase::kCommitted || phase == journal_phase::kComplete) {
    // Made complete before the folder is removed; when the disk is full, with_rollback_room gives
    // the reserve back and writes once more.
    journal.phase = journal_phase::kComplete;
    QV_TRY(with_rollback_room(folder, [&] { return write_journal(folder, journal); }));
    if (journal.retain) {
      // Finished: nothing is left to roll back, and a retained folder keeps
      // no reserve.
      (void)release_rollback_room(folder);
      return {};
    }
    // A failed removal is recorded and sent, but the transaction still counts as recovered.
    if (auto cleaned = cleanup_transaction(root, folder); !cleaned) {
      record_and_send(root, sink, kCleanupContext,
                      fmt::format(fmt::runtime(kCleanupPending), cleaned.error().to_string()));
    }
    return {};
  }
  if (phase == journal_phase::kRolledBack) return {};
  return fail(std::string(kUnknownPhase));
}

Status recover_all(const fs::path& root, const LineSink& sink) {
  // Only an error of process_cleanup_pending itself fails here; the texts of retries that failed
  // again are just recorded and sent.
  const auto failed_again = QV_TRY(process_cleanup_pending(root));
  for (const std::string& text : failed_again) record_and_send(root, sink, kCleanupRetryContext, text);
  remove_state_temporaries(root);

  const fs::path transactions = QV_TRY(join_checked(root, launcher_path::kTransactions));
  // Checked before listing: a missing folder means nothing to recover, and any other error fails
  // the call.
  if (auto info = platform::lstat_path(transactions); !info) {
    if (info.error().is_not_found()) return {};
    return std::unexpected(info.error());
  }
  const auto entries = QV_TRY(platform::list_directory(transactions));
  for (const std::string& name : entries) QV_TRY(recover_transaction(root, transactions / name, sink));
  return {};
}

}  // namespace

void remove_state_temporaries(const fs::path& root) {
  for (const std::string_view relative : kStateFolders) {
    // A root join that fails skips that folder, and the sweep's own result is ignored.
    if (auto folder = join_checked(root, relative)) (void)remove_write_temporaries(*folder);
  }
}

Status recover(const fs::path& root, const LineSink& sink) {
  auto recovered = recover_all(root, sink);
  if (!recovered) return std::unexpected(report_error(root, kRecoverContext, std::move(recovered).error()));
  return {};
}

}  // namespace qv

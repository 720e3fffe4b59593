// Recovery of interrupted installs: brings every install transaction of a
// client to a final state before a check, an install or the game start goes
// on.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "core/foundations/progress.hpp"

namespace qv {

// First retries the transaction removals that an earlier run left pending
// (each that fails again recorded under "cleanup/retry" and sent as a line)
// and removes the state folders' leftover write temporaries
// (remove_state_temporaries).
// Then, for every folder of `.launcher/transactions` that holds a
// `journal.json`, in listing order: version other than 1 fails with "unknown
// recovery journal"; "prepared" or "installing" is recorded under "recovery"
// as "Recovering interrupted installation" (also sent as a line) and rolled
// back; "committed" or "complete" is written as "complete" and its folder
// removed unless the journal retains it (a failed removal recorded under
// "cleanup" as "Cleanup pending: {}" and sent as a line); "rolled-back" is
// left alone; any other phase fails with "unknown journal phase".
//
// Only a missing `journal.json` (or a plain file in the transactions folder)
// means "no install here": a journal that exists but cannot be read or
// decoded fails the call, so a half-installed client is never taken for a
// whole one. Likewise only a missing transactions folder means there is
// nothing to recover.
//
// Any failure ends the call at once, leaving later entries as they are; the
// error is recorded under "recover" and returned as the recorded text
// (`report_error`). The caller holds the client lock for the whole call.
Status recover(const std::filesystem::path& root, const LineSink& sink);

// Removes the write temporaries (remove_write_temporaries) that a run killed
// in the middle of an atomic write left in the launcher's state folders of
// the canonical `root`: `.launcher/state` and `.launcher/state/cleanup-pending`.
// A folder that cannot be swept is left as it is; a leftover temporary costs
// room, nothing else. recover runs it after the pending cleanups; the
// start-up's self-update recovery runs it too. The caller holds the client
// lock.
void remove_state_temporaries(const std::filesystem::path& root);

}  // namespace qv

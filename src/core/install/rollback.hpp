// Rollback: undoes an install that did not reach its end, driven only by the
// journal and by what it finds on disk, so it works the same after an error
// inside a running install and after a crash, and a rollback that was itself
// interrupted can simply be run again.
//
// No client file is deleted: files the install left at a target are moved
// into a fresh `rejected-{32 hex}` folder of the transaction under their
// relative path, and an installed state written by the install is either
// overwritten with the copy taken before it or moved aside as
// `rejected-state-{32 hex}.qvm`.
//
// An install that failed because the disk filled up must still be undone in
// the same run, on that full disk. Moving files needs no room, but the folder
// a file is set aside into does, and so do the records written at the end
// (the installed state and the journal). The records are covered by room set
// aside before the install touched anything (reserve_rollback_room); a file
// whose set-aside folder cannot be made for want of room is removed instead,
// which frees room: it is the install's own new file, or part of one, whose
// content the transaction's object holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/error.hpp"
#include "core/install/journal.hpp"

namespace qv {

// Undoes the journal's operations from the last to the first: a backup that
// exists goes back to its target (whatever stands at the target set aside
// first); without a backup, a target that the install created (`had_old`
// false) is set aside. Then the installed state: with `previous_state` the
// bytes of `previous-manifest.qvm` are written back, otherwise a state file
// that now exists is set aside. Last, the phase "rolled-back" is written.
//
// A target whose set-aside folder cannot be made for want of room is
// removed instead (see above). A record write that fails for want of room is
// made again once the room that reserve_rollback_room set aside has been
// given back; whatever is left of that room is given back at the end.
//
// A journal whose phase is past "installing" (an install whose commit write
// failed after `journal.json` was replaced) is first written back as
// "installing", so that a rollback stopped halfway is rolled back again by
// `recover` rather than taken for finished; when that write fails, nothing is
// moved and its error is returned, leaving the client whole on the new
// release.
//
// Every error of a called operation is returned unchanged and ends the
// rollback at once: operations not yet reached stay as they are and the
// journal keeps its earlier phase. Sends no lines. The caller holds the
// client lock.
Status rollback(const std::filesystem::path& root, const std::filesystem::path& transaction_dir, Journal& journal);

// Sets aside, as the file `rollback-reserve` of `transaction_dir`, the room
// that a rollback of `journal` needs for its records on a full disk: the
// installed-state copy (`previous_state_bytes`), the journal written twice
// with its event lines, and some room for folders. A reserve left by an
// earlier attempt is replaced. On failure nothing of the reserve is left and
// the error (the operating system's, for want of room too) is returned. For
// apply, before the journal is first written; the caller holds the client
// lock.
Status reserve_rollback_room(const std::filesystem::path& transaction_dir, const Journal& journal,
                             std::uint64_t previous_state_bytes);

// Gives back the room reserve_rollback_room set aside in `transaction_dir`;
// none there is no error.
Status release_rollback_room(const std::filesystem::path& transaction_dir);

// Runs `write`; when it fails for want of room while `transaction_dir` still
// holds its reserve, gives the reserve back and runs `write` once more. For
// the records of an install that must be written on a full disk. Returns the
// last result of `write`, or the error of giving the reserve back. A first
// write_journal that ran out of room part-way through its event line leaves
// that line torn before the one written again: only a diagnosis reads
// `journal-events.jsonl`, and the recovery reads `journal.json` alone.
Status with_rollback_room(const std::filesystem::path& transaction_dir, const std::function<Status()>& write);

}  // namespace qv

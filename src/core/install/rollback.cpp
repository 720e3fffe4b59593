#include "core/install/rollback.hpp"

#include <fmt/format.h>

#include "core/foundations/fileops.hpp"
#include "core/foundations/paths.hpp"
#include "core/install/installed_state.hpp"
#include "platform/disk_space.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreviousState = "previous-manifest.qvm";
constexpr std::string_view kRejectedFolder = "rejected-{}";
constexpr std::string_view kRejectedState = "rejected-state-{}.qvm";
constexpr std::string_view kWriteTemporary = "{}.writing";
constexpr std::string_view kReserveFile = "rollback-reserve";
// Room for the folders and entries the records may need beyond their own
// bytes (a folder block each time one grows): 64 blocks of 4 KiB. The
// set-asides need none of it: one that finds no room removes its file.
constexpr std::uint64_t kFolderRoom = std::uint64_t{256} << 10;
// The journal is written at most twice by a rollback (back to "installing",
// then "rolled-back"), each time as a whole new file and as an event line.
constexpr std::uint64_t kJournalWrites = 4;
constexpr unsigned kReserveMode = 0600;

// Whatever stands at the path itself, a link included.
bool entry_exists(const fs::path& path) { return platform::lstat_path(path).has_value(); }

// Removes the file `target`, never a folder: a file the install made.
Status remove_made_file(const fs::path& target) {
  QV_TRY(check_write_target(target));
  QV_TRY(reject_reparse_points(target));
  const auto entry = QV_TRY(open_entry_folder(target, /*create=*/false));
  QV_TRY(entry.folder.remove_file(entry.name));
  return entry.folder.flush();
}

// Moves `target`, a file the install left, into a new `rejected-{id}` folder
// of the transaction under its relative path. Where that folder cannot be
// made for want of room, the file is removed instead: undoing the install
// must not need room that a full disk no longer has, and what goes is the
// install's own file, whose content the transaction's object holds.
Status set_aside(const fs::path& transaction_dir, std::string_view relative, const fs::path& target) {
  const fs::path folder = transaction_dir / fmt::format(fmt::runtime(kRejectedFolder), random_hex_id());
  const fs::path destination = QV_TRY(join_checked(folder, relative));
  if (auto made = platform::make_directories(destination.parent_path()); !made) {
    if (!platform::is_out_of_space(made.error())) return made;
    return remove_made_file(target);
  }
  return replace_file(target, destination);
}

Status undo_operation(const fs::path& root, const fs::path& transaction_dir, const Operation& operation) {
  QV_TRY(check_reserved_path(operation.path));
  const fs::path target = QV_TRY(resolve_physical_path(root, operation.path));
  const fs::path backup = QV_TRY(join_checked(transaction_dir / "backup", operation.path));
  if (entry_exists(backup)) {
    if (entry_exists(target)) QV_TRY(set_aside(transaction_dir, operation.path, target));
    QV_TRY(platform::make_directories(target.parent_path()));
    return replace_file(backup, target);
  }
  // No backup: with `had_old` the old file was never moved and is still in
  // place; otherwise whatever is there was made by the install.
  if (!operation.had_old && entry_exists(target)) return set_aside(transaction_dir, operation.path, target);
  return {};
}

Status restore_installed_state(const fs::path& root, const fs::path& transaction_dir, const Journal& journal) {
  const fs::path state = QV_TRY(installed_state_path(root));
  if (journal.previous_state) {
    // The copy taken before the install goes back whole, whatever its size:
    // copied to a fresh sibling and flushed, then moved over the state file,
    // so a crash leaves either state and memory stays bounded.
    const fs::path temporary = state.parent_path() / fmt::format(fmt::runtime(kWriteTemporary), random_hex_id());
    QV_TRY(copy_durable(transaction_dir / kPreviousState, temporary));
    auto moved = replace_file(temporary, state);
    // The copy is ours: a move that failed leaves nothing behind in the
    // client's state folder (a crash in between may; it is only a copy).
    if (!moved) (void)platform::remove_tree_no_follow(temporary);
    return moved;
  }
  if (!entry_exists(state)) return {};
  return replace_file(state, transaction_dir / fmt::format(fmt::runtime(kRejectedState), random_hex_id()));
}

}  // namespace

Status rollback(const fs::path& root, const fs::path& transaction_dir, Journal& journal) {
  const auto write = [&] { return write_journal(transaction_dir, journal); };
  if (journal.phase != journal_phase::kPrepared && journal.phase != journal_phase::kInstalling) {
    journal.phase = journal_phase::kInstalling;
    QV_TRY(with_rollback_room(transaction_dir, write));
  }
  for (auto it = journal.operations.rbegin(); it != journal.operations.rend(); ++it) {
    QV_TRY(undo_operation(root, transaction_dir, *it));
  }
  QV_TRY(with_rollback_room(transaction_dir, [&] { return restore_installed_state(root, transaction_dir, journal); }));
  journal.phase = journal_phase::kRolledBack;
  QV_TRY(with_rollback_room(transaction_dir, write));
  // The install is undone; what is left of the room is garbage, and a later
  // reclaim takes it with the folder if it cannot go now.
  (void)release_rollback_room(transaction_dir);
  return {};
}

Status reserve_rollback_room(const fs::path& transaction_dir, const Journal& journal,
                             std::uint64_t previous_state_bytes) {
  const std::uint64_t journal_bytes = journal_pretty_json(journal).size();
  const std::uint64_t bytes = previous_state_bytes + kJournalWrites * journal_bytes + kFolderRoom;
  const fs::path path = transaction_dir / kReserveFile;
  QV_TRY(check_write_target(path));
  const auto entry = QV_TRY(open_entry_folder(path, /*create=*/false));
  if (auto removed = entry.folder.remove_file(entry.name); !removed && !removed.error().is_not_found()) {
    return removed;
  }
  Status written = [&]() -> Status {
    auto fd = QV_TRY(entry.folder.create_new_file(entry.name, kReserveMode));
    // Allocated, not merely sized: a file with holes reserves nothing. The
    // flush keeps the room through a crash, for the recovery's rollback.
    QV_TRY(platform::allocate_room(fd.get(), bytes));
    QV_TRY(platform::flush_fd(fd.get()));
    return platform::close_fd(fd.release());
  }();
  if (!written) (void)entry.folder.remove_file(entry.name);
  return written;
}

Status release_rollback_room(const fs::path& transaction_dir) {
  auto entry = open_entry_folder(transaction_dir / kReserveFile, /*create=*/false);
  if (!entry) return entry.error().is_not_found() ? Status{} : Status(std::unexpected(entry.error()));
  if (auto removed = entry->folder.remove_file(entry->name); !removed && !removed.error().is_not_found()) {
    return removed;
  }
  return {};
}

Status with_rollback_room(const fs::path& transaction_dir, const std::function<Status()>& write) {
  Status first = write();
  if (first || !platform::is_out_of_space(first.error()) || !entry_exists(transaction_dir / kReserveFile)) {
    return first;
  }
  QV_TRY(release_rollback_room(transaction_dir));
  return write();
}

}  // namespace qv

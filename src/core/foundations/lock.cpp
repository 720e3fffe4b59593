#include "core/foundations/lock.hpp"

#include <fmt/format.h>

#include "core/foundations/paths.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"

namespace qv {
namespace {

constexpr std::string_view kHeldOrNotWritable = "another launcher is using this client or the lock is not writable";
constexpr std::string_view kLockRefused = "another launcher is using this client";
constexpr std::string_view kLockPath = ".launcher/client.lock";
constexpr std::string_view kLauncherDir = ".launcher";
// Beside the lock file: the file whose lock serialises replacements of a
// lock file held by no launcher.
constexpr std::string_view kReplacingName = "client.lock.replacing";
constexpr std::string_view kNotReplaced = "{} is open to other users, held by no launcher, and could not be replaced";

// A holder removes the file between our open and our lock at most once per
// launch of another launcher; far more rounds than that means something keeps
// replacing the file, and the caller is told the lock is held.
constexpr int kMaxRounds = 64;

// True when the locked descriptor is still the file named by `path`: a holder
// that released between our open and our lock removed (and a third launcher
// may have recreated) the file, and a lock on the orphan would exclude nobody.
bool still_at_path(int fd, const std::filesystem::path& path) {
  const auto held = platform::stat_fd(fd);
  const auto named = platform::lstat_path(path);
  return held && named && held->same_file_as(*named);
}

// True when the refused lock on the file at `fd` cannot be a launcher's: the
// file is open to other users, and only shared locks hold it. Every launcher
// locks exclusively; a shared lock is what anyone who may merely read the
// file can take, to keep every launcher out.
bool held_by_no_launcher(int fd) {
  const auto open = platform::others_may_open(fd);
  if (!open || !*open) return false;
  const auto conflict = platform::whole_file_lock_conflict(fd);
  return conflict && *conflict == platform::LockConflict::Shared;
}

std::unexpected<Error> not_replaced(const std::filesystem::path& lock_path, const Error& cause) {
  return fail(cause.context(fmt::format(fmt::runtime(kNotReplaced), lock_path.string())));
}

// Puts a new private lock file, already locked, in the place of the file at
// `lock_path`, which no launcher may hold meanwhile (the caller sees to it).
// Nobody else knows the new name until the rename: only a failing system
// refuses these calls.
Result<ClientLock> put_new_lock_file(const std::filesystem::path& lock_path) {
  const auto fresh = lock_path.parent_path() / fmt::format("{}.{}", lock_path.filename().string(), random_hex_id());
  auto fd = QV_TRY(platform::create_lock_file(fresh));
  Status placed = platform::lock_whole_file(fd.get(), /*wait=*/false);
  if (placed) placed = platform::rename_path(fresh, lock_path);
  if (!placed) {
    (void)platform::remove_file(fresh);
    return std::unexpected(placed.error());
  }
  return ClientLock(std::move(fd), lock_path);
}

// Puts a new private lock file, already locked, in the place of the file at
// `lock_path` that `stale` (a descriptor of it, open for reading and
// writing) showed to be held by no launcher. The file taken out is removed;
// its holder keeps a lock on a file that excludes nobody. Returns the lock,
// or nothing when the file at the path is no longer the one judged (the
// caller looks again).
//
// Two launchers must never both replace the file, or each would hold a file
// of its own: replacements run one at a time, under the lock of a private
// file that is never removed (so that no one ever finds another file under
// its name). And from the look at the path until the rename, no launcher may
// take the judged file: the shared lock taken on it first keeps every
// launcher's exclusive lock out.
Result<std::optional<ClientLock>> replace_lock_file(const std::filesystem::path& lock_path, int stale) {
  const auto serial_path = lock_path.parent_path() / kReplacingName;
  auto serial = platform::open_or_create_lock_file(serial_path);
  if (!serial) return not_replaced(lock_path, serial.error());
  if (const auto open = platform::others_may_open(serial->get()); !open || *open) {
    return not_replaced(lock_path, open ? platform::lock_held_elsewhere_error() : open.error());
  }
  // Held only for the few calls of one replacement.
  if (auto serialised = platform::lock_whole_file(serial->get(), /*wait=*/true); !serialised) {
    return not_replaced(lock_path, serialised.error());
  }
  // Refused when a launcher has taken the file since it was judged: the
  // caller looks again. Any other failure is no answer about the file.
  if (auto shared = platform::lock_whole_file_shared(stale); !shared) {
    if (platform::is_lock_held_elsewhere(shared.error())) return std::nullopt;
    return not_replaced(lock_path, shared.error());
  }
  const auto judged = platform::stat_fd(stale);
  if (!judged) return not_replaced(lock_path, judged.error());
  const auto named = platform::lstat_path(lock_path);
  if (!named || !named->same_file_as(*judged)) return std::nullopt;

  auto placed = put_new_lock_file(lock_path);
  if (!placed) return not_replaced(lock_path, placed.error());
  return std::optional<ClientLock>(std::move(*placed));
}

}  // namespace

ClientLock::ClientLock(platform::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

ClientLock& ClientLock::operator=(ClientLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

ClientLock::~ClientLock() { release(); }

void ClientLock::release() noexcept {
  if (!fd_) return;
  // Removed while still locked: whoever opens the path afterwards gets a new
  // file, and one that opened the old file already fails its check after
  // locking and starts over.
  // Only our own file: if the name was removed behind our back and another
  // launcher locked a new file under it, that file is theirs.
  const auto held = platform::stat_fd(fd_.get());
  const auto named = platform::lstat_path(path_);
  if (held && named && held->same_file_as(*named)) (void)platform::remove_file(path_);
  (void)platform::unlock_whole_file(fd_.get());
  fd_.reset();
}

Result<ClientLock> acquire_client_lock(const std::filesystem::path& root) {
  const auto canonical_root = QV_TRY(resolve_write_root(root));
  const auto lock_path = QV_TRY(join_checked(canonical_root, kLockPath));
  QV_TRY(platform::make_directories(canonical_root / kLauncherDir));
  for (int round = 0; round < kMaxRounds; ++round) {
    auto fd = platform::open_or_create_lock_file(lock_path);
    if (!fd) return fail(fd.error().context(std::string(kHeldOrNotWritable)));
    if (auto locked = platform::lock_whole_file(fd->get(), /*wait=*/false); !locked) {
      // Refused: closed without removing, the file belongs to its holder.
      const bool held_elsewhere = platform::is_lock_held_elsewhere(locked.error());
      if (held_elsewhere && held_by_no_launcher(fd->get())) {
        auto replaced = replace_lock_file(lock_path, fd->get());
        if (!replaced) return fail(replaced.error().context(std::string(kHeldOrNotWritable)));
        if (*replaced) return std::move(**replaced);
        continue;  // the file at the path changed meanwhile: look again
      }
      return fail(locked.error().context(std::string(held_elsewhere ? kHeldOrNotWritable : kLockRefused)));
    }
    if (still_at_path(fd->get(), lock_path)) {
      // A file left open to others (by a launcher that made lock files
      // before they were private) may already be open in another user's
      // process, whatever its mode becomes: once this holder is gone, that
      // descriptor could lock it. Held exclusively, it is no launcher's but
      // ours, so a new private file takes its place at once; where none can
      // be made, the old one is at least closed to new openers.
      if (const auto open = platform::others_may_open(fd->get()); open && *open) {
        if (auto replaced = put_new_lock_file(lock_path)) return std::move(*replaced);
        (void)platform::make_lock_file_private(fd->get());
      }
      return ClientLock(std::move(*fd), lock_path);
    }
    // An orphan: unlocking by closing, never removing what the path now names.
  }
  return fail(platform::lock_held_elsewhere_error().context(std::string(kHeldOrNotWritable)));
}

void release_client_lock(ClientLock lock) { lock.release(); }

void release_lock_or_error(Result<ClientLock> result) {
  if (result) release_client_lock(std::move(*result));
}

}  // namespace qv

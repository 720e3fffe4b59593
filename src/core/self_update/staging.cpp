/*
 * Stages a launcher update under the client lock. stage_launcher_update resolves the root, takes
 * the lock, runs stage_locked and releases the lock whatever it returned. stage_locked makes a
 * fresh transaction folder and downloads and decodes the update metadata. It stops early when the
 * version is not newer or the metadata was rejected before; otherwise it downloads the object,
 * installs it as the new launcher, writes the journal as staged and holds the folder.
 * hold_staged_update keeps a shared lock on the folder for the life of the process, and
 * staged_update_held asks whether such a lock stands.
 */
#include "core/self_update/staging.hpp"

#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/formats/launcher_update.hpp"
#include "core/formats/pack.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/fileops.hpp"
#include "core/foundations/hashing.hpp"
#include "core/foundations/lock.hpp"
#include "core/foundations/network.hpp"
#include "core/foundations/paths.hpp"
#include "core/foundations/unicode.hpp"
#include "core/foundations/url.hpp"
#include "core/self_update/update_journal.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"

namespace qv {
namespace {

// The envelope's own maximum: no metadata file is larger.
constexpr std::uint64_t kMaxMetadataBytes = 33'554'432;
// A fingerprint is 64 digits; a rejection file far larger is not one.
constexpr std::size_t kMaxRejectionBytes = std::size_t{1} << 20;
constexpr std::string_view kCleanupContext = "self-update cleanup";

Result<bool> previously_rejected(const std::filesystem::path& root, const std::string& fingerprint) {
  const auto path = QV_TRY(join_checked(root, launcher_path::kRejectedUpdate));
  // Any stat failure, not only a missing file, counts as no rejection.
  if (!platform::stat_path(path)) return false;
  const auto text = QV_TRY(platform::read_small_file(path, kMaxRejectionBytes));
  if (!is_valid_utf8(text)) return fail(std::string(staging_text::kNotUtf8));
  // Compared whole: a file holding the digest followed by a newline does not match.
  return text == fingerprint;
}

Result<SelfUpdateOutcome> stage_locked(const ClientConfig& config, const std::filesystem::path& root,
                                       const CancelFlag& cancel, const LineSink& sink, std::uint64_t own_version) {
  const auto folder = QV_TRY(join_checked(root, fmt::format("{}/{}", launcher_path::kTransactions, random_hex_id())));
  QV_TRY(platform::make_directories(folder));

  const auto metadata_path = folder / self_update_file::kMetadata;
  // No expected size is given, only the metadata cap, and progress is ignored.
  QV_TRY(download_file(*config.update_url, metadata_path, std::nullopt, kMaxMetadataBytes, config.allow_loopback_http,
                       cancel, [](std::uint64_t) {}));
  const auto metadata = QV_TRY(platform::read_small_file(metadata_path, kMaxMetadataBytes));
  const auto update = QV_TRY(read_launcher_update(
      std::span(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()), config));

  // The version decides first: a launcher that already runs this version or
  // a newer one has nothing to stage, whatever was rejected before.
  if (update.version <= own_version) {
    // The fresh folder is removed unless artifacts are retained; a failed removal is recorded and
    // sent, not returned.
    if (!config.retain_patch_artifacts) {
      if (auto removed = cleanup_transaction(root, folder); !removed) {
        const auto text = fmt::format(fmt::runtime(staging_text::kCleanupPending), removed.error().to_string());
        sink(record_error(root, kCleanupContext, text));
      }
    }
    return SelfUpdateOutcome{};
  }
  // The fingerprint is the SHA-256 of the whole metadata bytes, so an update rejected before fails
  // here before its object is fetched.
  if (QV_TRY(previously_rejected(root, hash_bytes_sha256(metadata).digest))) {
    return fail(std::string(staging_text::kPreviouslyFailed));
  }

  const auto& entry = update.launcher;
  const auto url = QV_TRY(object_url(config.object_base_url, entry.object, config.allow_loopback_http));
  const auto object_path = folder / self_update_file::kObject;
  // Expected and maximum size are both object_bytes; each progress call sends a line with the
  // bytes so far against that size.
  QV_TRY(download_file(url, object_path, entry.object_bytes, entry.object_bytes, config.allow_loopback_http, cancel,
                       [&](std::uint64_t bytes) { on_launcher_update_progress(sink, entry.object_bytes, bytes); }));
  QV_TRY(install_object(object_path, folder / self_update_file::kNewLauncher, entry, pack::kMaxWindowLog,
                        [](std::uint64_t) -> Status { return {}; }, InstallObjectOptions{pack::kExecutableMode}));

  const UpdateJournal journal{1, std::string(self_update_phase::kStaged), random_hex_id(),
                              config.retain_patch_artifacts};
  QV_TRY(write_update_journal(folder, journal));
  // The folder is held only once its journal says staged.
  QV_TRY(hold_staged_update(folder));
  return SelfUpdateOutcome{SelfUpdateOutcome::Kind::Staged, folder};
}

}  // namespace

void on_launcher_update_progress(const LineSink& sink, std::uint64_t object_bytes, std::uint64_t bytes_in_file) {
  sink(fmt::format(fmt::runtime(staging_text::kProgressLine), bytes_in_file, object_bytes));
}

Status hold_staged_update(const std::filesystem::path& folder) {
  // Kept open for the life of the process: the lock goes with the descriptor.
  static std::mutex held_mutex;
  static std::vector<platform::Folder> held;
  auto opened = QV_TRY(platform::open_folder(folder));
  QV_TRY(platform::lock_whole_file_shared(opened.fd()));
  // The file lock is taken before the mutex, which guards only the shared vector against
  // concurrent callers.
  const std::lock_guard guard(held_mutex);
  held.push_back(std::move(opened));
  return {};
}

bool staged_update_held(const std::filesystem::path& folder) {
  const auto opened = platform::open_folder(folder);
  if (!opened) return false;
  const auto conflict = platform::whole_file_lock_conflict(opened->fd());
  // A conflict query that fails counts as held, as does any conflict other than None.
  return !conflict || *conflict != platform::LockConflict::None;
}

Result<SelfUpdateOutcome> stage_launcher_update(const ClientConfig& config, const CancelFlag& cancel,
                                                const LineSink& sink, std::uint64_t own_version) {
  // Without an update URL nothing is staged, and neither the root nor the lock is touched.
  if (!config.update_url) return SelfUpdateOutcome{};
  const auto root = QV_TRY(resolve_write_root(config.root));
  auto lock = QV_TRY(acquire_client_lock(root));
  // Kept rather than returned at once, so the lock is released on error too.
  auto outcome = stage_locked(config, root, cancel, sink, own_version);
  release_client_lock(std::move(lock));
  return outcome;
}

}  // namespace qv

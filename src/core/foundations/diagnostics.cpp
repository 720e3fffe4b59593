#include "core/foundations/diagnostics.hpp"

#include <fmt/format.h>

#include "core/foundations/fileops.hpp"
#include "core/foundations/paths.hpp"
#include "platform/clock.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/process_info.hpp"

namespace qv {
namespace {

// An append-only log is readable by everyone and writable by its owner,
// under the umask, as the empty file that replaces one is.
constexpr std::uint32_t kLogMode = 0644;

// A log is replaced once per second name given to it; more rounds than this
// mean that something keeps changing it.
constexpr int kMaxLogRounds = 16;

constexpr std::string_view kReplacedAgain = "log replaced again and again: {}";

}  // namespace

Result<platform::AppendFile> open_append_only_log(const EntryFolder& log, const std::filesystem::path& path,
                                                  bool lock) {
  for (int round = 0; round < kMaxLogRounds; ++round) {
    auto file = QV_TRY(log.folder.open_for_append(log.name, kLogMode));
    // Waiting appenders judge the file once they hold it: one that was
    // replaced while they waited is no longer the log.
    if (lock) QV_TRY(platform::lock_whole_file(file.fd.get(), /*wait=*/true));
    const auto held = QV_TRY(platform::stat_fd(file.fd.get()));
    const auto named = log.folder.entry_info(log.name);
    if (!named) {
      // Removed since the open: look again. Any other failure is no answer
      // about the name.
      if (named.error().is_not_found()) continue;
      return fail(named.error());
    }
    if (!named->same_file_as(held)) continue;
    if (held.links == 1) return file;
    // Appending would write into whatever file the other name is. No other
    // appender replaces the file meanwhile: with `lock` they wait for the
    // lock held here; without it the caller is the log's one writer.
    QV_TRY(write_entry_atomic(log, "", path));
  }
  return fail(fmt::format(fmt::runtime(kReplacedAgain), path.string()));
}

Status append_error_record(const std::filesystem::path& root, std::string_view context, std::string_view message) {
  const auto canonical_root = QV_TRY(resolve_write_root(root));
  const auto log_path = QV_TRY(join_checked(canonical_root, ".launcher/state/errors.txt"));
  // The folder is resolved once, so the record lands in the client's own log
  // even if a folder on the way is exchanged for a link meanwhile.
  const auto log = QV_TRY(open_entry_folder(log_path, /*create=*/true));
  // An open-file-description lock: threads of one process exclude each other
  // as processes do, and closing the descriptor releases it. Appending, every
  // write lands at the end of what the last holder left.
  auto file = QV_TRY(open_append_only_log(log, log_path, /*lock=*/true));
  const auto millis = QV_TRY(platform::unix_millis());
  const std::string record =
      fmt::format("[UTC unix-ms={} pid={} {}]\n{}\n\n", millis, platform::process_id(), context, message);
  QV_TRY(platform::write_all(file.fd.get(), record.data(), record.size()));
  QV_TRY(platform::flush_fd(file.fd.get()));
  // The first record made the file: its folder entry must reach the disk too.
  if (file.created) QV_TRY(log.folder.flush());
  return {};
}

std::string record_error(const std::filesystem::path& root, std::string_view context, std::string_view message) {
  auto appended = append_error_record(root, context, message);
  if (appended) return std::string(message);
  return fmt::format("{}\nCannot write .launcher/state/errors.txt: {}", message, appended.error().to_string());
}

}  // namespace qv

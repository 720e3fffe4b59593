// The append-only diagnostics log `.launcher/state/errors.txt`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/foundations/fileops.hpp"
#include "platform/error.hpp"
#include "platform/folder.hpp"

namespace qv {

// Opens the append-only log `log.name` of the folder `log.folder` (at `path`)
// for appending, creating it (mode 0644 under the umask) when missing. A log
// is written only through its one name: one that has a second name (a hard
// link, perhaps to a file outside the client) is replaced by a new empty file
// first, and the file behind the other name keeps what it holds. With `lock`
// the call waits for the whole-file lock and returns holding it, on the file
// that the name still names then (one that another appender replaced
// meanwhile is left); without it the caller must be the log's one writer.
// Fails with the operating-system error, with the errors of
// `write_entry_atomic` for a replacement, or with "log replaced again and
// again: {path}" when the name keeps changing under it. Any thread may call
// it; appenders of one log that all lock exclude each other.
Result<platform::AppendFile> open_append_only_log(const EntryFolder& log, const std::filesystem::path& path,
                                                  bool lock);

// Appends one record "[UTC unix-ms={} pid={} {context}]\n{message}\n\n" to the
// log of the client at `root`, creating the log and its folders when missing.
// Appends from any thread or process are serialised by a whole-file lock that
// waits. Errors of the root and path checks are returned as they are; later
// failures as the operating-system error.
Status append_error_record(const std::filesystem::path& root, std::string_view context, std::string_view message);

// Appends a record and returns the text to show: the message itself, or when
// the append failed "{message}\nCannot write .launcher/state/errors.txt: {cause}".
// Never fails.
std::string record_error(const std::filesystem::path& root, std::string_view context, std::string_view message);

}  // namespace qv

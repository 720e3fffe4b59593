// A client check: the release fetched, verified and planned into a new
// transaction folder, held by the window until it is applied, finished or
// discarded.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/foundations/config.hpp"
#include "platform/error.hpp"
#include "core/foundations/progress.hpp"
#include "core/formats/manifest.hpp"
#include "core/install/plan.hpp"

namespace qv {

struct PreparedCheck {
  // The canonical client root found when the check was prepared.
  std::filesystem::path root;
  // root/.launcher/transactions/{32 hex digits}
  std::filesystem::path transaction_dir;
  Plan plan;
  Manifest manifest;

  bool operator==(const PreparedCheck&) const = default;
};

// Fetches and verifies the release manifest into a new transaction folder,
// applies the release-order rules and plans the work, all under the client
// lock. A failure is recorded under "prepare" and returned as the recorded
// text. Polls `cancel` during the manifest download. Any worker thread.
Result<PreparedCheck> prepare(const ClientConfig& config, bool full_check, const CancelFlag& cancel,
                              const LineSink& sink);

namespace check_text {
// The line sent when the folder of a held check is gone and the client is
// checked again.
inline constexpr std::string_view kCheckGone =
    "The prepared check is gone (another launcher may have finished or discarded it); checking again";
}  // namespace check_text

// For finish_check and apply, under the caller's client lock of the
// canonical `root` (the client recovered already): nothing when the folder of
// the held `check` is still there. When it is gone (another launcher's patch
// reclaims the settled folders of the client, and a check that this launcher
// still holds has settled to it; the player may remove one too), the line
// check_text::kCheckGone goes to `sink` and the client is checked again, with
// the held plan's full_scan and its lines sent to `check_sink`: a new
// transaction folder, the launcher gate, the release-order rules and a new
// plan, made under this same lock. The new check must be of the very release
// the held one showed (the same CBOR encoding): otherwise its folder is
// removed and the error is "prepared manifest changed". Any failure to look
// at the folder other than "not found" is the error; other errors are
// returned as they come, unrecorded.
Result<std::optional<PreparedCheck>> check_again_if_gone(const ClientConfig& config,
                                                         const std::filesystem::path& root,
                                                         const PreparedCheck& check, const CancelFlag& cancel,
                                                         const LineSink& sink, const LineSink& check_sink);

// True when the client needs nothing: then the installed state has been
// written, the transaction folder removed and the settled folders of earlier
// transactions reclaimed (reclaim_settled_transactions). A plan with work
// answers false at once, without the lock. A check whose folder is gone is
// made again silently (check_again_if_gone) after the line
// check_text::kCheckGone, and its plan is the answer; when that one finds
// work, its folder is removed and the answer is false. A failure is recorded
// under "finish_check".
Result<bool> finish_check(const ClientConfig& config, const PreparedCheck& check, const LineSink& sink);

// Removes the folder of a check that was never applied, when it holds only
// what a check makes. A failure is recorded under "discard_check".
Status discard_check(const ClientConfig& config, const PreparedCheck& check);

// The bytes of the check's `manifest.qvm`, read whole, once they are proven to
// open (signature, decryption, validation) to the very manifest the check
// holds, compared by their CBOR encodings: "prepared manifest changed"
// otherwise. These bytes become the installed state. For finish_check and
// apply, under the client lock.
Result<std::string> read_prepared_envelope(const ClientConfig& config, const PreparedCheck& check);

}  // namespace qv

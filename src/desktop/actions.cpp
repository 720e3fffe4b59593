/*
 * Turns a window target index into its action, all through the shared AppState: `busy` makes
 * targets 0 and 1 do nothing and makes close cancel instead, `prepared_check` and `ready` decide
 * what target 0 does next, and `config` is needed to launch or discard. After each action,
 * perform_action refreshes the title, because the action may have changed the status.
 */
#include "desktop/actions.hpp"

#include <fmt/format.h>

#include "desktop/error_report.hpp"
#include "desktop/frame.hpp"
#include "desktop/jobs.hpp"
#include "desktop/theme.hpp"
#include "platform/open_link.hpp"

namespace qv {
namespace {

constexpr std::string_view kLaunchGameContext = "launch game";
constexpr std::string_view kOpenLinkContext = "open link";

// Target 0 moves one step at a time: with no held check it starts a quick check, with a held check
// that is not ready it applies that check, and once ready it launches the game. A successful
// launch closes the window; a failed one becomes the status.
void primary(WindowContext& context) {
  AppState& state = context.state;
  if (state.busy) return;
  if (!state.prepared_check) return start_worker(state, /*full_check=*/false, /*apply_prepared=*/false);
  if (!state.ready) return start_worker(state, /*full_check=*/false, /*apply_prepared=*/true);
  if (!state.config) return;
  const Status launched = launch_with_recovery(state.config->root, *state.prepared_check);
  if (launched) return context.window.destroy();
  state.status = record_ui_error(state.config->root, kLaunchGameContext, launched.error().to_string());
}

void open_release_link(WindowContext& context, std::int32_t target) {
  AppState& state = context.state;
  if (!state.prepared_check) return;
  const Links& links = state.prepared_check->manifest.links;
  // Target 3 picks the register link, 4 the top-up link, and any other index (only 5 reaches here)
  // the Discord link; an empty link does nothing.
  const std::string& link = target == 3 ? links.register_ : target == 4 ? links.topup : links.discord;
  if (link.empty()) return;
  const Status opened = platform::open_link(link);
  if (opened) return;
  state.status = record_ui_error(state.client_root(), kOpenLinkContext,
                                 fmt::format(fmt::runtime(kCannotOpenLink), opened.error().to_string()));
}

void close_or_cancel(WindowContext& context) {
  AppState& state = context.state;
  // While a job runs, close only asks it to cancel and the window stays open; in preview the
  // window is destroyed even while busy.
  if (state.busy && !context.preview) {
    state.cancel.cancel();
    state.status = std::string(kCancellingStatus);
    return;
  }
  if (state.config && state.prepared_check) {
    // Closing goes on whatever the discard says: the folder is left for a
    // later check or recovery.
    (void)discard_check(*state.config, *state.prepared_check);
  }
  context.window.destroy();
}

void run_action(WindowContext& context, std::int32_t target) {
  switch (target) {
    case 0: return primary(context);
    case 1:
      if (context.state.busy) return;
      return start_worker(context.state, /*full_check=*/true, /*apply_prepared=*/false);
    case 2: return start_stop_game_worker(context.state);
    case 3:
    case 4:
    case 5: return open_release_link(context, target);
    case 6: return context.window.minimise();
    case kCloseTarget: return close_or_cancel(context);
    default: return;
  }
}

}  // namespace

void perform_action(WindowContext& context, std::int32_t target) {
  run_action(context, target);
  // PLAY and close may have destroyed the window, so the title is only updated on a window that is
  // still open.
  if (context.window.is_open()) update_title(context.window, context.state);
}

}  // namespace qv

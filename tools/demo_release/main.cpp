// A demo for the launcher without a real server.
//
//   demo_release FOLDER [--game PROGRAM] [--data-mib N] [--stall-ms MS]
//                       [--picture PNG --launcher EXE]
//
// Makes a new folder "demo-XXXXXX" inside FOLDER (which must exist) holding a
// client on release 1 with its installed state and launcher.json, and release
// 2 published beside it, signed with the test keys. Serves the release over
// plain HTTP on 127.0.0.1 (the configuration allows loopback HTTP) until
// SIGINT or SIGTERM, then removes that folder (what a launcher wrote into the
// demo client went with it) and ends. It removes nothing else: not FOLDER,
// nor anything a link inside the demo points to.
//
// A program still running from the demo folder (the game that PLAY started
// from the client) would lose its files: the removal waits until none runs
// there, saying so once. Another SIGINT or SIGTERM meanwhile keeps the folder,
// says where it is, and ends.
//
// The game of both releases is PROGRAM (the fake game by default), started
// by release 2 with a window titled "QV Online". --data-mib sets the size of
// the data file release 2 replaces (24); --stall-ms holds its download half
// way for that long, so the progress of a patch can be watched.
//
// With --picture, for a machine without a display: instead of waiting for a
// signal, starts the launcher EXE on the demo under a private X server,
// waits for its start-up check to find release 2, writes the window's
// pixels to PNG, closes the launcher and ends as on a signal. Exit code 1
// when the window or the check did not come.
//
// Standard output, one line each, once the server answers:
//   config PATH     the launcher.json to start Launcher.exe with
//   address URL     the server's root
//   client PATH     the client folder
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/foundations/fileops.hpp"
#include "core/foundations/paths.hpp"
#include "desktop/png_codec.hpp"
#include "desktop/preview.hpp"
#include "support/demo_client.hpp"
#include "support/launcher_window.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x_client.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: demo_release FOLDER [--game PROGRAM] [--data-mib N] [--stall-ms MS] [--picture PNG --launcher EXE]\n";

// What a compositing manager owns while it runs: with it owned, the window
// keeps every pixel of its frames for the picture.
constexpr const char* kCompositorSelection = "_NET_WM_CM_S0";

struct Options {
  fs::path folder;
  fs::path game = QV_FAKE_GAME;
  std::uint64_t data_mib = 24;
  std::uint64_t stall_ms = 0;
  std::optional<fs::path> picture;
  std::optional<fs::path> launcher;
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.folder = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (name == "--game") {
      options.game = value;
    } else if (name == "--data-mib") {
      auto n = number(value);
      if (!n || *n == 0 || *n > 4096) return std::nullopt;
      options.data_mib = *n;
    } else if (name == "--stall-ms") {
      auto n = number(value);
      if (!n || *n > 600000) return std::nullopt;
      options.stall_ms = *n;
    } else if (name == "--picture") {
      options.picture = value;
    } else if (name == "--launcher") {
      options.launcher = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.picture.has_value() != options.launcher.has_value()) return std::nullopt;
  return options;
}

// The id of a process whose program or working folder lies inside `folder`,
// if one runs. Processes that cannot be looked at (another user's, or gone)
// are passed over.
std::optional<long> process_inside(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto id = number(entry.path().filename().string());
    if (!id) continue;
    for (const char* link : {"exe", "cwd"}) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(entry.path() / link, link_ec);
      if (!link_ec && qv::path_within(target, folder)) return static_cast<long>(*id);
    }
  }
  return std::nullopt;
}

// Waits until nothing runs from `made` any more; false when a stop signal
// came first (the folder is then to be kept).
bool wait_for_programs_inside(const fs::path& made, const sigset_t& stop) {
  bool said = false;
  while (const auto id = process_inside(made)) {
    if (!said) {
      std::fprintf(stderr,
                   "demo_release: process %ld still runs from %s (the game PLAY started?); the demo is removed once "
                   "nothing runs from it (interrupt again to keep it)\n",
                   *id, made.c_str());
      said = true;
    }
    const timespec pause{0, 200'000'000};
    if (sigtimedwait(&stop, nullptr, &pause) > 0) return false;
  }
  return true;
}

// A stop signal only has to leave this process running while the picture is
// taken: a handler, unlike SIG_IGN, is reset in the programs started here, so
// the X server still ends on SIGTERM. The run ends after the picture anyway.
extern "C" void keep_running(int) {}

// Runs `launcher` on the demo under a private X server and writes its window
// to `picture` once the start-up check has found release 2. 0 on success.
// The stop signals must be open on this thread: the programs started here
// inherit its signal mask, and the X server is stopped by SIGTERM.
int take_picture(const fs::path& launcher, const fs::path& config, const fs::path& picture) {
  qv::testing::Xvfb server("1920x1080x24");
  if (!server.display()) {
    std::fprintf(stderr, "demo_release: no private X server: %s\n", server.reason().c_str());
    return 1;
  }
  qv::testing::XClient x(*server.display());
  x.own_selection(kCompositorSelection);
  qv::test::LauncherWindow window(x, *server.display(), {launcher.string(), "--config", config.string()}, {});
  if (window.window() == 0) {
    std::fprintf(stderr, "demo_release: the launcher showed no window\n");
    return 1;
  }
  const std::string title =
      window.wait_title([](std::string_view t) { return t.find("Release 2") != std::string_view::npos; }, 60s);
  if (title.find("Release 2") == std::string::npos) {
    std::fprintf(stderr, "demo_release: the check did not find release 2; the window says \"%s\"\n", title.c_str());
    return 1;
  }
  // The frame that shows the new status is presented after the title changed:
  // take the window once two reads 100 ms apart agree (a few seconds at most).
  auto frame = window.frame();
  for (int read = 0; read < 50; ++read) {
    std::this_thread::sleep_for(100ms);
    auto again = window.frame();
    const bool settled = again.bgra == frame.bgra;
    frame = std::move(again);
    if (settled) break;
  }
  window.request_close();
  if (!window.wait_gone()) {
    std::fprintf(stderr, "demo_release: the launcher did not close its window\n");
    return 1;  // the launcher is killed and reaped with `window`
  }
  window.wait();
  if (frame.bgra.empty()) {
    std::fprintf(stderr, "demo_release: the window's pixels could not be read\n");
    return 1;
  }
  const auto png = qv::encode_png(qv::to_straight_rgba(frame.bgra), static_cast<std::uint32_t>(frame.width),
                                  static_cast<std::uint32_t>(frame.height));
  if (!png) {
    std::fprintf(stderr, "demo_release: %s\n", png.error().to_string().c_str());
    return 1;
  }
  std::error_code ec;
  if (picture.has_parent_path()) fs::create_directories(picture.parent_path(), ec);
  if (const auto written = qv::write_file_atomic(picture, *png); !written) {
    std::fprintf(stderr, "demo_release: %s: %s\n", picture.c_str(), written.error().to_string().c_str());
    return 1;
  }
  std::fprintf(stderr, "demo_release: the window after its start-up check: %s\n", picture.c_str());
  return 0;
}

int serve(const Options& options) {
  // Blocked before any thread starts, so every thread leaves the two signals
  // to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (!fs::is_directory(options.folder)) {
    std::fprintf(stderr, "demo_release: %s is not a folder\n", options.folder.c_str());
    return 2;
  }
  // Removed when this function returns, unless kept.
  qv::test::TempDir made(options.folder, "demo-");
  int status = 0;
  {
    qv::test::DemoClient demo(made.path(), {.game = options.game,
                                            .game_args = {"--fake-window", "--fake-exit-after=600000"},
                                            .data_bytes = options.data_mib << 20});
    qv::test::LoopbackServer server;
    server.serve_folder(demo.publish_dir());
    if (options.stall_ms > 0) {
      const auto& files = demo.new_manifest().files;
      const auto& data = *std::find_if(files.begin(), files.end(),
                                       [](const qv::FileEntry& f) { return f.path == qv::test::kDemoData; });
      qv::test::Answer stalled;
      stalled.stall_after = data.object_bytes / 2;
      stalled.stall_for = std::chrono::milliseconds(options.stall_ms);
      server.script("/" + data.object, stalled);
    }
    const fs::path config = demo.write_config(server.url("/"));
    std::printf("config %s\naddress %s\nclient %s\n", config.c_str(), server.url("/").c_str(), demo.root().c_str());
    std::fflush(stdout);

    if (options.picture) {
      struct sigaction noting {};
      noting.sa_handler = keep_running;
      sigaction(SIGINT, &noting, nullptr);
      sigaction(SIGTERM, &noting, nullptr);
      // Only this thread takes them meanwhile; the server's threads keep
      // them blocked.
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
      status = take_picture(*options.launcher, config, *options.picture);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    } else {
      int signal_number = 0;
      sigwait(&stop, &signal_number);
    }
  }  // the server stops here
  if (!wait_for_programs_inside(made.path(), stop)) {
    made.keep();
    std::fprintf(stderr, "demo_release: stopped; kept %s\n", made.path().c_str());
    return status;
  }
  std::fprintf(stderr, "demo_release: stopped; removing %s\n", made.path().c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  try {
    return serve(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_release: %s\n", e.what());
    return 1;
  }
}

// The demo of scripts/run as a real child process: it keeps its client
// folder while a program runs from it (the game PLAY started), and without a
// display it draws the launcher's window on the demo.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/demo_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A demo_release started in `dir` and the three lines it says.
struct RunningDemo {
  test::Child child;
  std::map<std::string, std::string> said;

  fs::path client() const { return said.at("client"); }
  fs::path folder() const { return client().parent_path(); }
};

// With `with_errors`, what it writes to standard error is read as its
// output too.
RunningDemo start_demo(const TempDir& dir, std::vector<std::string> extra = {}, bool with_errors = false) {
  std::vector<std::string> argv = {QV_DEMO_RELEASE, dir.path().string(), "--data-mib", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (with_errors) argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  RunningDemo demo{test::Child::start(argv), {}};
  for (int i = 0; i < 3; ++i) {
    const auto line = demo.child.read_line(60s);
    if (!line) break;
    const auto blank = line->find(' ');
    demo.said[line->substr(0, blank)] = line->substr(blank + 1);
  }
  return demo;
}

// A demo asked to stop while its game, started from its client as PLAY
// starts it, runs on (exiting by itself after a minute at the latest).
class DemoStoppedDuringTheGame : public ::testing::Test {
 protected:
  void SetUp() override {
    demo_.emplace(start_demo(dir_, {}, /*with_errors=*/true));
    ASSERT_EQ(demo_->said.size(), 3u) << "the demo did not say where it is";
    game_.emplace(test::Child::start({(client() / test::kDemoGame).string(), "--fake-exit-after=60000"}));
    demo_->child.kill(SIGTERM);
    // The stop is taken, and the demo says what it waits for, before a
    // second stop could merge with the first.
    bool waiting = false;
    while (const auto line = demo_->child.read_line(60s)) {
      if (line->starts_with("demo_release: process ")) {
        waiting = true;
        break;
      }
    }
    ASSERT_TRUE(waiting) << "the demo did not say that it waits for the game";
  }
  void TearDown() override {
    if (game_) game_->kill(SIGTERM);
  }

  fs::path client() const { return demo_->client(); }
  TempDir dir_;
  std::optional<RunningDemo> demo_;
  std::optional<test::Child> game_;
};

// The demo keeps its folder until the game has ended, and then removes it.
TEST_F(DemoStoppedDuringTheGame, WaitsForItBeforeRemovingTheFolder) {
  EXPECT_TRUE(fs::is_regular_file(client() / test::kDemoGame)) << "removed under the running game";
  game_->kill(SIGTERM);
  game_->wait();
  const auto ended = demo_->child.wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(fs::exists(demo_->folder()));
  EXPECT_TRUE(fs::is_directory(dir_.path()));
}

// A second stop while the game runs keeps the folder for good.
TEST_F(DemoStoppedDuringTheGame, ASecondStopKeepsTheFolder) {
  demo_->child.kill(SIGTERM);
  const auto ended = demo_->child.wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(client() / test::kDemoGame));
  EXPECT_TRUE(fs::is_regular_file(client() / "launcher.json"));
}

// Without a display: the launcher's window on the demo, drawn once its
// start-up check has found release 2, as a PNG of the window's size at
// 96 DPI (960 x 640); the demo folder is gone afterwards.
TEST(DemoRelease, PictureShowsTheLauncherOnTheDemo) {
  TempDir dir;
  const fs::path picture = dir / "preview/launcher.png";
  auto demo = start_demo(dir, {"--picture", picture.string(), "--launcher", QV_LAUNCHER_EXE});
  ASSERT_EQ(demo.said.size(), 3u) << "the demo did not say where it is";
  const auto ended = demo.child.wait();
  ASSERT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(fs::exists(demo.folder()));
  const std::string png = test::read_file(picture);
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(png[at + i]);
    return value;
  };
  EXPECT_EQ(be32(16), 960u);  // IHDR width
  EXPECT_EQ(be32(20), 640u);  // IHDR height
}

}  // namespace
}  // namespace qv

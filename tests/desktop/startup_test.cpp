/*
 * Tests how launcher options are read and how the startup scale is chosen. Each option table turns
 * its arguments into an argument vector, runs one reader, and compares the outcome as one string:
 * "ok" on success, otherwise the error's text. Range errors come from the readers themselves, and
 * malformed numbers surface the number parser's own message. The scale test changes one display
 * description step by step, so each expectation rests on the changes made before it.
 */
#include "desktop/startup.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Puts a program name first, as in an argument vector, so the options under test start at the
// second entry.
std::vector<std::string> command(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"Launcher.exe"};
  args.reserve(options.size() + 1);
  for (const auto& option : options) args.push_back(option);
  return args;
}

// The error text of a failed result, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  // Success and failure collapse into one string, so a case table can hold both kinds of expected
  // result in one column.
  return result ? "ok" : result.error().to_string();
}

TEST(StartupTest, PreviewFontOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
  };
  // The font family alone is accepted because no font file is given. A font file without
  // --render-preview is refused, even alongside --render-watch. A leading '+' is accepted, 99 and
  // 901 are refused by the range check, and text, empty or overlong weights fail in the parser.
  const std::vector<Case> cases = {
      {{"--preview-font-family", "X"}, "ok"},  // no font file: nothing asked
      {{"--preview-font-file", "f.ttf", "--preview-font-family", "X"}, "font choice is preview-only"},
      {{"--preview-font-file", "f.ttf", "--render-watch", "o.png", "--preview-font-family", "X"},
       "font choice is preview-only"},
      {{"--preview-font-file", "f.ttf", "--render-preview", "o.png"}, "preview font family required"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X"}, "ok"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X",
        "--preview-font-weight", "+400"},
       "ok"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X",
        "--preview-font-weight", "99"},
       "font weight out of range"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X",
        "--preview-font-weight", "901"},
       "font weight out of range"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X",
        "--preview-font-weight", "bold"},
       "invalid digit found in string"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X",
        "--preview-font-weight", ""},
       "cannot parse integer from empty string"},
      {{"--render-preview", "o.png", "--preview-font-file", "f.ttf", "--preview-font-family", "X",
        "--preview-font-weight", "99999999999"},
       "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    const auto args = command(c.args);
    // The joined arguments name the failing case in the test output.
    EXPECT_EQ(outcome(read_preview_font(args)), c.outcome) << fmt::format("{}", fmt::join(c.args, " "));
  }
  const auto font = read_preview_font(command({"--render-preview", "o.png", "--preview-font-file", "f.ttf",
                                                "--preview-font-family", "Serif", "--preview-font-weight", "+400"}));
  // The reader yields a result holding an optional font; both value_or calls fall back to a font
  // with family "none", so a failed or empty read fails the checks below instead of throwing.
  const PreviewFont chosen = font.value_or(std::nullopt).value_or(PreviewFont{"", "none", 0});
  EXPECT_EQ(chosen.family, "Serif");
  EXPECT_EQ(chosen.weight, 400);
}

TEST(StartupTest, PreviewScaleHoverAndProgress) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
  };
  // Scales from 0.25 to 2 pass, and NaN and inf are caught by the range check rather than the
  // parser. Hover accepts 7 and refuses -1 and 8. Progress accepts 100 and "+5", refuses 101, and
  // fails "-1" at parsing.
  const std::vector<Case> cases = {
      {{"--preview-scale", "0.25"}, "ok"},
      {{"--preview-scale", "2"}, "ok"},
      {{"--preview-scale", "+1.5"}, "ok"},
      {{"--preview-scale", "2.01"}, "preview scale out of range"},
      {{"--preview-scale", "NaN"}, "preview scale out of range"},
      {{"--preview-scale", "inf"}, "preview scale out of range"},
      {{"--preview-scale", "big"}, "invalid float literal"},
      {{"--preview-scale", ""}, "cannot parse float from empty string"},
      {{"--preview-hover", "-1"}, "preview hover out of range"},
      {{"--preview-hover", "8"}, "preview hover out of range"},
      {{"--preview-hover", "7"}, "ok"},
      {{"--preview-progress", "100"}, "ok"},
      {{"--preview-progress", "+5"}, "ok"},
      {{"--preview-progress", "101"}, "preview percent out of range"},
      {{"--preview-progress", "-1"}, "invalid digit found in string"},
      // Read in order: the scale's error comes first.
      {{"--preview-progress", "101", "--preview-scale", "9"}, "preview scale out of range"},
  };
  for (const Case& c : cases) {
    const auto args = command(c.args);
    EXPECT_EQ(outcome(read_preview_options(args)), c.outcome) << fmt::format("{}", fmt::join(c.args, " "));
  }
  const auto options = read_preview_options(command({"--preview-scale", "0.5", "--preview-hover", "3"}));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->scale, 0.5);
  EXPECT_EQ(options->hover, 3);
  // Without --preview-progress the progress option stays unset.
  EXPECT_FALSE(options->progress);
}

TEST(StartupTest, TheStartupScaleFollowsThePrimaryMonitor) {
  platform::DisplayInfo display;
  // With no monitor, no work area limits the scale.
  EXPECT_DOUBLE_EQ(startup_scale(display), 0.625) << "no display: 96 dpi, no limit";
  display.connected = true;
  display.dpi = 144;
  display.monitors.push_back({{0, 0, 2560, 1440}, {0, 0, 2560, 1440}, true});
  // A second, small monitor that is not the primary one does not limit the
  // scale.
  display.monitors.push_back({{2560, 0, 4160, 600}, {2560, 0, 4160, 600}, false});
  // 144 dpi over 96 gives 1.5, and 0.625 × 1.5 = 0.9375; the 2560 × 1440 work area is large enough
  // not to lower it.
  EXPECT_DOUBLE_EQ(startup_scale(display), 0.9375);
  display.monitors[0].work_area = {0, 0, 800, 600};
  // The work area, less 32 on each axis, limits the scale against 1536 × 1024: min(768/1536,
  // 568/1024) = min(0.5, 0.5547) = 0.5.
  EXPECT_DOUBLE_EQ(startup_scale(display), std::min((800.0 - 32) / 1536, (600.0 - 32) / 1024));
  // The primary monitor decides wherever it lies, and where none is marked,
  // the one at (100, 100) does.
  display.monitors[0].primary = false;
  display.monitors[1].primary = true;
  // Monitor 1's work area is 1600 × 600: min(1568/1536, 568/1024) gives 0.5547, below the dpi
  // scale of 0.9375.
  EXPECT_DOUBLE_EQ(startup_scale(display), (600.0 - 32) / 1024);
  display.monitors[1].primary = false;
  // Monitor 0 contains (100, 100), so its 800 × 600 work area decides again and gives 0.5.
  EXPECT_DOUBLE_EQ(startup_scale(display), std::min((800.0 - 32) / 1536, (600.0 - 32) / 1024));
}

}  // namespace
}  // namespace qv

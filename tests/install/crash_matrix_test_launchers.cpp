// Two launchers on one client, both real engine processes: the first holds a
// check while the second patches to the same release and reclaims the
// settled transaction folders, the first one's check among them. The first
// one's patch must then say so and check again, never fail with a bare
// system error.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/paths.hpp"
#include "crash_matrix_test_client.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kCheckGone =
    "The prepared check is gone (another launcher may have finished or discarded it); checking again";

TEST(SecondLauncher, AHeldCheckThatAnotherPatchReclaimedIsCheckedAgain) {
  struct Case {
    const char* name;
    bool newer_release;  // published between the other patch and this one
  };
  for (const Case& c : {Case{"the same release", false}, Case{"a newer release published meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ReleaseChange change(dir.path());
    test::ServedChange served(change.client, *change.old_release, *change.new_release, /*with_state=*/true);

    const fs::path hold = dir / "hold";
    auto first = served.start_driver({"check-and-apply", "--hold-until", hold.string()});
    std::optional<fs::path> held;
    for (auto line = first.read_line(); line && !held; line = first.read_line()) {
      if (line->starts_with("prepared ")) held = line->substr(std::string("prepared ").size());
    }
    ASSERT_TRUE(held);
    const auto second = served.start_driver({"check-and-apply"}).wait();
    ASSERT_EQ(second.exit_code, 0) << second.output;
    ASSERT_FALSE(fs::exists(*held)) << "the second patch left the held check alone";

    std::vector<test::ClientFile> three_files;
    if (c.newer_release) {
      three_files = change.new_release->files;
      three_files.push_back({"added.txt", "release 3"});
      served.server().serve_folder(change.client.publish(3, three_files).dir);
    }
    served.server().clear_requests();
    test::write_file(hold, "");
    const auto ended = first.wait();
    EXPECT_NE(ended.output.find(kCheckGone), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("os error"), std::string::npos) << ended.output;
    if (c.newer_release) {
      // Release 2 was shown to the player, not release 3.
      EXPECT_EQ(ended.exit_code, 1);
      const std::string log = test::read_file(served.root() / ".launcher/state/errors.txt");
      EXPECT_NE(log.find(" apply]\nprepared manifest changed\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(ended.exit_code, 0) << ended.output;
      EXPECT_NE(ended.output.find("release 2 applied"), std::string::npos) << ended.output;
      EXPECT_FALSE(fs::exists(served.root() / ".launcher/transactions") &&
                   !fs::is_empty(served.root() / ".launcher/transactions"));
    }
    // The client stays on the release the second launcher installed, and
    // nothing but the manifest was fetched.
    EXPECT_EQ(test::snapshot_tree(served.root(), {.skip = {".launcher"}}), served.tree(test::Side::New));
    for (const auto& request : served.server().requests()) EXPECT_EQ(request.target, "/manifest.qvm");
  }
}

}  // namespace
}  // namespace qv

// Transaction removal over file systems mounted inside a transaction folder,
// an update with a folder mounted where its objects go, and an update of a
// client one folder of which is a btrfs subvolume. The mounts are made in a
// child with a mount namespace of its own, so they end with the child
// whatever happens; where the system refuses to mount, the tests are
// skipped.
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/fileops.hpp"
#include "core/foundations/paths.hpp"
#include "foundations/fileops_test_update.hpp"
#include "platform/tree.hpp"
#include "support/child_process.hpp"
#include "support/loop_file_system.hpp"
#include "support/mount_namespace.hpp"
#include "support/seccomp_filter.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Status& s) { return s ? "ok" : s.error().to_string(); }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : " | ") + text;
  return out;
}

// How a child's sandbox answers statx: not at all, with EPERM (then the
// mount check must use the calls it allows), or with EPERM and no /proc
// either (then nothing tells a bind mount of the same file system apart).
enum class Statx { Allowed, Refused, RefusedWithoutProc };

const char* name_of(Statx statx) {
  switch (statx) {
    case Statx::Allowed:
      return "allowed";
    case Statx::Refused:
      return "refused";
    case Statx::RefusedWithoutProc:
      return "refused-without-proc";
  }
  return "";
}

// In a child whose mounts are made: puts the sandbox `statx` in place.
// Returns why not, when the system refuses.
std::optional<std::string> restrict_statx(std::string_view statx) {
  if (statx == name_of(Statx::RefusedWithoutProc)) {
    // Left mounted until the child ends.
    static std::optional<test::ScopedMount> hidden;
    hidden.emplace(test::ScopedMount::tmpfs("/proc"));
    if (!*hidden) return hidden->error();
  }
  if (statx == name_of(Statx::Allowed)) return std::nullopt;
  return test::refuse_system_call(SYS_statx, EPERM);
}

// Mounts over `target` in the transaction folder `folder` of the client at
// `root` (a tmpfs holding "object.qvp", or the folder `outside` bound there),
// then, with statx as args[5] says, tries every way of removing the
// transaction and says what each did and what is left inside the mount.
QV_CHILD_MODE(remove_over_mount) {
  const std::string& kind = args.at(0);
  const fs::path root = args.at(1);
  const fs::path folder = args.at(2);
  const fs::path target = args.at(3);
  if (auto refused = test::enter_private_mount_namespace()) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  auto mount = kind == "tmpfs" ? test::ScopedMount::tmpfs(target) : test::ScopedMount::bind(args.at(4), target);
  if (!mount) {
    test::child_say("skip: " + mount.error());
    return 0;
  }
  const fs::path inside = target / (kind == "tmpfs" ? "object.qvp" : "precious");
  if (kind == "tmpfs") test::write_file(inside, "data");
  if (auto refused = restrict_statx(args.at(5))) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  const fs::path markers = root / ".launcher/state/cleanup-pending";
  const auto said_inside = [&] {
    test::child_say("inside: " + (fs::exists(inside) ? test::read_file(inside) : "gone"));
  };

  test::child_say("cleanup: " + outcome(cleanup_transaction(root, folder)));
  std::error_code ec;
  test::child_say(fmt::format("markers: {}", fs::exists(markers, ec) ? "folder" : "none"));
  said_inside();
  // A removal left pending (its marker written by an earlier run) is refused
  // the same way, and keeps its marker.
  const std::string id = folder.filename().string();
  test::write_file(markers / (id + ".json"), R"({"pending":true})");
  const auto pending = process_cleanup_pending(root);
  test::child_say("pending: " + (pending ? joined(*pending) : pending.error().to_string()));
  test::child_say(fmt::format("marker kept: {}", fs::exists(markers / (id + ".json"))));
  said_inside();
  // The removal itself never enters another file system either.
  test::child_say("removal: " + outcome(platform::remove_tree_no_follow(folder)));
  said_inside();
  return 0;
}

struct MountCase {
  const char* kind;
  const char* target;  // below the transaction folder
  Statx statx;
};

TEST(CleanupTransaction, NeverRemovesWhatIsMountedInsideATransaction) {
  const MountCase cases[] = {
      {"tmpfs", "downloads", Statx::Allowed},
      {"bind", "backup/data", Statx::Allowed},
      {"tmpfs", "downloads", Statx::Refused},
      {"bind", "backup/data", Statx::Refused},
      {"bind", "backup/data", Statx::RefusedWithoutProc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} statx {}", c.kind, name_of(c.statx)));
    test::TempDir client;
    test::TempDir outside;
    test::write_file(outside / "precious", "data");
    const std::string id = random_hex_id();
    const fs::path folder = client / ".launcher/transactions" / id;
    const fs::path target = folder / c.target;
    test::write_file(folder / "journal.json", "{}");
    fs::create_directories(target);

    const auto ended =
        test::run_self("remove_over_mount", {c.kind, client.path().string(), folder.string(), target.string(),
                                             outside.path().string(), name_of(c.statx)});
    ASSERT_EQ(ended.exit_code, 0) << ended.output;
    if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
    // Where nothing tells whether a folder is a mount point, every folder
    // below the client is taken for one: the first refused is .launcher,
    // and the pending removals cannot even be listed.
    const bool cannot_tell = c.statx == Statx::RefusedWithoutProc;
    const std::string refused =
        fmt::format("reparse point rejected: {}", (cannot_tell ? client / ".launcher" : target).string());
    const std::string pending = cannot_tell ? refused : fmt::format("Cleanup pending for {}: {}", id, refused);
    const std::string expected = fmt::format(
        "cleanup: {0}\nmarkers: none\ninside: data\npending: {1}\nmarker kept: true\n"
        "inside: data\nremoval: Invalid cross-device link (os error 18)\ninside: data\n",
        refused, pending);
    EXPECT_EQ(ended.output, expected);
    EXPECT_EQ(test::read_file(outside / "precious"), "data");
    EXPECT_TRUE(fs::exists(target));
  }
}

// Checks the client of the configuration file args[0]; binds the player's
// folder args[1] where the transaction's objects go, with statx as args[2]
// says; applies the check. Says the transaction folder and the outcome.
QV_CHILD_MODE(apply_over_mounted_downloads) {
  if (auto refused = test::enter_private_mount_namespace()) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  const auto checked = test::check_client(args.at(0));
  if (!checked) {
    test::child_say("check: " + checked.error().to_string());
    return 0;
  }
  const fs::path downloads = checked->check.transaction_dir / "downloads";
  fs::create_directories(downloads);
  auto mount = test::ScopedMount::bind(args.at(1), downloads);
  if (!mount) {
    test::child_say("skip: " + mount.error());
    return 0;
  }
  if (auto refused = restrict_statx(args.at(2))) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  test::child_say("transaction: " + checked->check.transaction_dir.string());
  test::child_say("apply: " + test::apply_checked(*checked));
  return 0;
}

// A folder of the player's bound at a transaction's `downloads` (by mistake,
// or in a sandbox whose statx is refused) is not the transaction's: the
// objects are never put into it, so the transaction's removal never meets
// it, and nothing of the player's is touched.
TEST(Apply, RefusesToDownloadIntoAFolderMountedAtTheTransactionsDownloads) {
  for (const Statx statx : {Statx::Allowed, Statx::Refused}) {
    SCOPED_TRACE(name_of(statx));
    test::UpdatableClient client;
    test::TempDir player;
    for (int i = 1; i <= 5; ++i) test::write_file(player / fmt::format("save-{}.dat", i), fmt::format("save {}", i));
    const auto saves = test::snapshot_tree(player.path());

    const auto ended = test::run_self("apply_over_mounted_downloads",
                                      {client.config_file().string(), player.path().string(), name_of(statx)});
    ASSERT_EQ(ended.exit_code, 0) << ended.output;
    if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
    const std::string first = ended.output.substr(0, ended.output.find('\n'));
    ASSERT_TRUE(first.starts_with("transaction: ")) << ended.output;
    const fs::path transaction = first.substr(std::string_view("transaction: ").size());
    EXPECT_EQ(ended.output, fmt::format("{}\napply: reparse point rejected: {}\n", first,
                                        (transaction / "downloads").string()));
    EXPECT_EQ(test::snapshot_tree(player.path()), saves);
    EXPECT_EQ(client.served.object_requests(), 0u);
    EXPECT_EQ(client.served.client.client_tree(), client.old_tree());
  }
}

// Makes a btrfs file system on a loop device in the scratch folder args[0]
// and updates a client on it whose folder "data" is a subvolume: first an
// install that fails while it writes "data/a.txt" and is rolled back, then
// one that goes through. Says how each ended.
QV_CHILD_MODE(update_with_subvolume) {
  const auto btrfs = test::find_program("btrfs");
  if (!btrfs) {
    test::child_say("skip: btrfs-progs is not installed");
    return 0;
  }
  if (auto refused = test::enter_private_mount_namespace()) {
    test::child_say("skip: " + *refused);
    return 0;
  }
  // Unmounted with the namespace, however the child ends; the loop device
  // goes with its last mount.
  const test::LoopFileSystem disk(args.at(0), 256u << 20, {"mkfs.btrfs", "-q"});
  if (!disk.mounted()) {
    test::child_say("skip: " + disk.reason());
    return 0;
  }
  bool made_subvolume = false;
  test::UpdatableClient client(disk.path() / "base", [&](const fs::path& root) {
    made_subvolume = test::run_child({*btrfs, "-q", "subvolume", "create", (root / "data").string()}).exit_code == 0;
  });
  if (!made_subvolume) {
    test::child_say("skip: btrfs subvolume create failed");
    return 0;
  }
  const auto update = [&]() -> std::string {
    const auto checked = test::check_client(client.config_file());
    return checked ? test::apply_checked(*checked) : "check: " + checked.error().to_string();
  };
  ::setenv("QV_TEST_FAILPOINT", "error-during-install-1", 1);
  const std::string failed = update();
  ::unsetenv("QV_TEST_FAILPOINT");
  test::child_say(fmt::format("injected failure: {}", failed.find("injected write failure") != std::string::npos));
  test::child_say(fmt::format("release 1: {}", client.served.client.client_tree() == client.old_tree()));
  test::child_say("apply: " + update());
  test::child_say(fmt::format("release 2: {}", client.served.client.client_tree() == client.new_tree()));
  test::child_say(fmt::format("transactions left: {}", client.served.transactions().size()));
  return 0;
}

// A subvolume reports a device of its own, as a mounted file system does,
// but it is part of the client's file system: the client is updated, its
// old files moved aside out of the subvolume (and back into it by the
// rollback of a failed install).
TEST(Apply, UpdatesAClientOneFolderOfWhichIsABtrfsSubvolume) {
  test::TempDir scratch;
  const auto ended = test::run_self("update_with_subvolume", {scratch.path().string()});
  ASSERT_EQ(ended.exit_code, 0) << ended.output;
  if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
  EXPECT_EQ(ended.output,
            "injected failure: true\nrelease 1: true\napply: ok\nrelease 2: true\ntransactions left: 0\n");
}

}  // namespace
}  // namespace qv

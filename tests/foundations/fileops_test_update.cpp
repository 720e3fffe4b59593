/*
 * Builds a client to update end to end. publish runs from both constructors and sets things up in
 * this order: it publishes release 1 and release 2 through the served client, makes the client
 * folder and lets the caller prepare it, places release 1 there, serves release 2, and writes the
 * configuration file beside the folder. In the child, check_client loads that configuration and
 * prepares a check, and apply_checked applies it and turns the outcome into text. old_tree and
 * new_tree rebuild the expected snapshots from the same two file lists.
 */
#include "foundations/fileops_test_update.hpp"

#include <vector>

#include "core/install/apply.hpp"
#include "support/release_builder.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Paths are relative to the client root. tree_of picks out "bin/game.exe" by this exact string, so
// renaming it here changes which entry gets the executable mode.
const std::vector<ClientFile> kOld = {
    {"bin/game.exe", "game v1"}, {"data/a.txt", "alpha"}, {"data/b.txt", "bravo"}, {"keep.txt", "kept"}};
const std::vector<ClientFile> kNew = {
    {"bin/game.exe", "game v2"}, {"data/a.txt", "alpha, revised"}, {"data/c.txt", "charlie"}, {"keep.txt", "kept"}};

// The files as placed (all 0644), or as an install makes them (the game
// executable 0755).
TreeSnapshot tree_of(const std::vector<ClientFile>& files, unsigned game_mode) {
  TreeSnapshot tree;
  for (const auto& file : files) {
    // For example, new_tree passes 0755, so the game entry gets 0755 while "data/a.txt" stays
    // 0644.
    tree[file.path] = snapshot_file_entry(file.path == "bin/game.exe" ? game_mode : 0644, file.content);
  }
  return tree;
}

}  // namespace

// The default-constructed served client is used, and the empty function makes publish skip the
// prepare step.
UpdatableClient::UpdatableClient() { publish({}); }

UpdatableClient::UpdatableClient(const fs::path& base, const std::function<void(const fs::path& root)>& prepare_root)
    : served(base) {
  publish(prepare_root);
}

void UpdatableClient::publish(const std::function<void(const fs::path& root)>& prepare_root) {
  const PublishedRelease& old_release = served.client.publish(1, kOld);
  const PublishedRelease& new_release = served.client.publish(2, kNew, {"data/b.txt"});
  // The folder must exist before prepare_root runs, and release 1 is placed only afterwards.
  fs::create_directories(root());
  if (prepare_root) prepare_root(root());
  served.client.place(old_release);
  served.serve(new_release);
  config_file_ = root().parent_path() / "launcher.json";
  write_file(config_file_, launcher_json(served.client.keys(), root(), served.server.url("/manifest.qvm"),
                                         served.server.url("/")));
}

TreeSnapshot UpdatableClient::old_tree() const { return tree_of(kOld, 0644); }
TreeSnapshot UpdatableClient::new_tree() const { return tree_of(kNew, 0755); }

Result<CheckedClient> check_client(const fs::path& config_file) {
  CheckedClient checked;
  // If loading fails, QV_TRY returns that error at once and no check is prepared.
  checked.config = QV_TRY(load_config(config_file));
  checked.check = QV_TRY(prepare(checked.config, false, CancelFlag{}, LineSink::discard()));
  return checked;
}

std::string apply_checked(const CheckedClient& checked) {
  // A fresh CancelFlag, and a sink that drops all progress lines.
  const Status applied = apply(checked.config, checked.check, CancelFlag{}, LineSink::discard());
  return applied ? "ok" : applied.error().to_string();
}

}  // namespace qv::test

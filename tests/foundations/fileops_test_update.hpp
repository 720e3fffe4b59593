// A client to update end to end, for the tests that run a whole check and
// apply in a child process under a sandbox's filter or over a mount: the
// client on release 1 with its installed state, release 2 served to it by a
// loopback server, and its configuration file beside the client folder.
//
// Release 2 replaces the game executable and "data/a.txt", adds
// "data/c.txt", keeps "keep.txt" and deletes "data/b.txt", so an apply moves
// old files aside, copies the installed state and removes its transaction.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/foundations/config.hpp"
#include "core/install/check.hpp"
#include "platform/error.hpp"
#include "support/served_client.hpp"
#include "support/tree_snapshot.hpp"

namespace qv::test {

class UpdatableClient {
 public:
  // In a new temporary folder, or in `base`, which must not exist yet.
  // `prepare_root` runs on the empty client folder before release 1 is
  // placed (to make a folder of it something special).
  UpdatableClient();
  explicit UpdatableClient(const std::filesystem::path& base,
                           const std::function<void(const std::filesystem::path& root)>& prepare_root = {});

  const std::filesystem::path& root() const { return served.client.root(); }
  // The configuration file: give it to the child.
  const std::filesystem::path& config_file() const { return config_file_; }
  // The client without `.launcher` on release 1 as placed, and on release 2
  // as an install makes it.
  TreeSnapshot old_tree() const;
  TreeSnapshot new_tree() const;

  ServedClient served;

 private:
  void publish(const std::function<void(const std::filesystem::path& root)>& prepare_root);
  std::filesystem::path config_file_;
};

// In a child: the configuration loaded from `config_file` and a check
// prepared with it.
struct CheckedClient {
  ClientConfig config;
  PreparedCheck check;
};
Result<CheckedClient> check_client(const std::filesystem::path& config_file);

// In a child: applies the check; "ok" or the error's whole chain.
std::string apply_checked(const CheckedClient& checked);

}  // namespace qv::test

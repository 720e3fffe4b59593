/*
 * Checks how the client configuration is found, parsed and loaded. arg_value_in takes the argument
 * right after the first exact flag. parse_config reads either an object with named fields or a
 * positional array and fills the optional fields with defaults. It refuses every other document
 * with an exact message ending in a line and column. load_config reads only a regular file,
 * resolves a relative root against that file's folder, and refuses roots that are missing, not
 * folders, protected or links. config_path reads the real process arguments, so run_self tests it
 * in fresh copies of this program that learn the expected result from QV_CONFIG_PATH_EXPECTED.
 */
#include "core/foundations/config.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

// Declared so that posix_spawn in run_self can hand the child this process's environment, which
// carries QV_CONFIG_PATH_EXPECTED.
extern char** environ;

namespace qv {
namespace {

using test::TempDir;
using test::write_file;

// Builds the text of a JSON array of `count` copies of `value`: key_array(3) gives "[7,7,7]". With
// a one-digit value the text is 2 * count + 1 characters long, so key_array(32) is 65, which the
// column arithmetic below relies on.
std::string key_array(int count, int value = 7) {
  std::string out = "[";
  // A comma goes before every element except the first, so count 0 yields "[]".
  for (int i = 0; i < count; ++i) out += fmt::format("{}{}", i ? "," : "", value);
  return out + "]";
}

// Thirty-two elements, the length a key must have. The refusals below name that length for a
// 31-element array.
const std::string kKey = key_array(32);

// Only an exact, case-sensitive, separate "--config" counts, and its value is whatever argument
// follows. Later occurrences are ignored, and a flag in last place yields nothing.
TEST(ArgValue, FirstExactOccurrenceAndItsSuccessor) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  // An empty successor is returned as an empty string rather than as absent, and " --config" with
  // a leading space does not match.
  const Case cases[] = {
      {{"prog", "--config", "a.json"}, "a.json"},
      {{"prog", "--config", "a.json", "--config", "b.json"}, "a.json"},
      {{"prog", "--config"}, std::nullopt},                       // last argument: absent
      {{"prog", "--CONFIG", "a.json"}, std::nullopt},             // case-sensitive
      {{"prog", "--config=a.json"}, std::nullopt},                // no joined form
      {{"prog", "--config", "--health-id"}, "--health-id"},       // the successor, whatever it is
      {{"prog", "--config", ""}, ""},
      {{"prog", " --config", "a"}, std::nullopt},
      {{"--config", "x"}, "x"},                                   // argument 0 counts too
  };
  for (const auto& c : cases) {
    // The failure message joins the case's arguments with spaces so that the failing case can be
    // told apart.
    EXPECT_EQ(arg_value_in(c.args, "--config"), c.expected) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// Both documents hold the same values in opposite key order and must parse to equal configs; the
// fields after manifest_key may be left out.
TEST(ParseConfig, ObjectFormInAnyOrderWithDefaults) {
  // Here public_key comes before manifest_key, so kKey fills the first placeholder and the all-255
  // key the second.
  const std::string forward = fmt::format(
      R"({{"root":"/r","manifest_url":"https://a/m","object_base_url":"https://a/o/","public_key":{},)"
      R"("manifest_key":{},"retain_patch_artifacts":true,"allow_loopback_http":true,"update_url":"https://a/u"}})",
      kKey, key_array(32, 255));
  // The keys appear in the other order in this text, so the format arguments are swapped to
  // describe the same document as `forward`.
  const std::string reverse = fmt::format(
      R"({{"update_url":"https://a/u","allow_loopback_http":true,"retain_patch_artifacts":true,)"
      R"("manifest_key":{},"public_key":{},"object_base_url":"https://a/o/","manifest_url":"https://a/m","root":"/r"}})",
      key_array(32, 255), kKey);
  auto a = parse_config(forward);
  auto b = parse_config(reverse);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  // Comparing the whole structs shows that key order changes nothing.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->root, "/r");
  EXPECT_EQ(a->public_key[0], 7);
  // 255 is the largest element accepted; 256 is refused in ErrorsWithPositions.
  EXPECT_EQ(a->manifest_key[31], 255);
  EXPECT_TRUE(a->retain_patch_artifacts);
  EXPECT_EQ(a->update_url, "https://a/u");

  // Whitespace around tokens is allowed and empty URLs are kept. `{0}` reuses kKey for both keys,
  // and the three omitted fields fall back to false, false and no update URL.
  auto minimal = parse_config(fmt::format(
      R"( {{ "root" : "/r", "manifest_url":"", "object_base_url":"", "public_key":{0}, "manifest_key":{0} }} )", kKey));
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_FALSE(minimal->retain_patch_artifacts);
  EXPECT_FALSE(minimal->allow_loopback_http);
  EXPECT_FALSE(minimal->update_url);
  EXPECT_EQ(minimal->manifest_url, "");

  // An explicit null update_url counts the same as an absent one.
  auto null_url = parse_config(fmt::format(
      R"({{"root":"/r","manifest_url":"m","object_base_url":"o","public_key":{0},"manifest_key":{0},"update_url":null}})",
      kKey));
  ASSERT_TRUE(null_url);
  EXPECT_FALSE(null_url->update_url);
  // An empty string, unlike null, is a present update_url holding "".
  auto empty_url = parse_config(fmt::format(
      R"({{"root":"/r","manifest_url":"m","object_base_url":"o","public_key":{0},"manifest_key":{0},"update_url":""}})",
      kKey));
  ASSERT_TRUE(empty_url);
  EXPECT_EQ(empty_url->update_url, "");
}

// Positions are root, manifest_url, object_base_url, public_key and manifest_key, then optionally
// retain_patch_artifacts, allow_loopback_http and update_url. Any tail of the optional three may
// be dropped.
TEST(ParseConfig, ArrayForm) {
  auto five = parse_config(fmt::format(R"(["/r","m","o",{0},{0}])", kKey));
  ASSERT_TRUE(five) << five.error().to_string();
  EXPECT_FALSE(five->retain_patch_artifacts);
  EXPECT_FALSE(five->update_url);
  auto six = parse_config(fmt::format(R"(["/r","m","o",{0},{0},true])", kKey));
  ASSERT_TRUE(six) << six.error().to_string();
  EXPECT_TRUE(six->retain_patch_artifacts);
  EXPECT_FALSE(six->allow_loopback_http);
  // The seventh element sets allow_loopback_http; update_url stays absent until an eighth element
  // is given.
  auto seven = parse_config(fmt::format(R"(["/r","m","o",{0},{0},false,true])", kKey));
  ASSERT_TRUE(seven) << seven.error().to_string();
  EXPECT_TRUE(seven->allow_loopback_http);
  EXPECT_FALSE(seven->update_url);
  auto eight = parse_config(fmt::format(R"(["/r","m","o",{0},{0},true,false,"u"])", kKey));
  ASSERT_TRUE(eight) << eight.error().to_string();
  EXPECT_TRUE(eight->retain_patch_artifacts);
  EXPECT_EQ(eight->update_url, "u");
}

// Every refusal, with the exact message and the position at which reading stopped.
TEST(ParseConfig, ErrorsWithPositions) {
  // k31 is one element short and k33 one too many. kKey.substr(2) drops the leading "[7", so
  // "[256" + kKey.substr(2) replaces only the first element and the key keeps its 32 elements.
  const std::string k31 = key_array(31);
  const std::string k33 = key_array(33);
  // head stops just before the public_key value, so a position inside that key is head.size() plus
  // its offset in the array. In "[256" the last digit is column head.size() + 4.
  const std::string head = R"({"root":"/r","manifest_url":"m","object_base_url":"o","public_key":)";
  // A complete object with the five required fields. Text appended to it lands at known columns,
  // and its size also places the value of retain_patch_artifacts: comma at +0, the 24-character
  // key through +24, the colon at +25 and the 1 at +26.
  const std::string valid = fmt::format(R"({}{},"manifest_key":{}}})", head, kKey, kKey);
  struct Case {
    std::string document;
    std::string expected;
  };
  // Columns name the last character read. For the four-element array, `["/r","m","o",` is 14
  // characters and kKey 65, so the closing bracket is at 15 + 65 = 80. For `{"root":"/r","extra"`
  // the key's closing quote is column 20. For the 33-element key, k33 is 67 characters and reading
  // stops at its 33rd element, column head.size() + 66.
  const Case cases[] = {
      {fmt::format(R"(["/r","m","o",{}])", kKey),
       fmt::format("invalid length 4, expected struct ClientConfig with 8 elements at line 1 column {}",
                   15 + kKey.size())},
      {fmt::format(R"(["/r","m","o",{0},{0},true,false,"u", 9])", kKey),
       fmt::format("trailing characters at line 1 column {}", 33 + 2 * kKey.size())},
      {R"({"root":"/r","extra":1})",
       "unknown field `extra`, expected one of `root`, `manifest_url`, `object_base_url`, `public_key`, "
       "`manifest_key`, `retain_patch_artifacts`, `allow_loopback_http`, `update_url` at line 1 column 20"},
      {R"({"root":"/a","root":"/b"})", "duplicate field `root` at line 1 column 19"},
      {R"({"root":"/r"})", "missing field `manifest_url` at line 1 column 13"},
      {valid + "{}", fmt::format("trailing characters at line 1 column {}", valid.size() + 1)},
      {valid + "\n x", "trailing characters at line 2 column 2"},
      {"\xEF\xBB\xBF" + valid, "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct ClientConfig at line 1 column 1"},
      {R"("text")", "invalid type: string \"text\", expected struct ClientConfig at line 1 column 6"},
      {"null", "invalid type: null, expected struct ClientConfig at line 1 column 4"},
      {head + k31 + "}",
       fmt::format("invalid length 31, expected an array of length 32 at line 1 column {}", head.size() + k31.size())},
      {head + k33 + "}", fmt::format("trailing characters at line 1 column {}", head.size() + k33.size() - 1)},
      {head + "[256" + kKey.substr(2),
       fmt::format("invalid value: integer `256`, expected u8 at line 1 column {}", head.size() + 4)},
      {head + "[-1" + kKey.substr(2),
       fmt::format("invalid value: integer `-1`, expected u8 at line 1 column {}", head.size() + 3)},
      {head + "[-0" + kKey.substr(2),
       fmt::format("invalid type: floating point `-0.0`, expected u8 at line 1 column {}", head.size() + 3)},
      {head + "[1.5" + kKey.substr(2),
       fmt::format("invalid type: floating point `1.5`, expected u8 at line 1 column {}", head.size() + 4)},
      {head + "[\"7\"" + kKey.substr(2),
       fmt::format("invalid type: string \"7\", expected u8 at line 1 column {}", head.size() + 4)},
      {R"({"root":5})", "invalid type: integer `5`, expected path string at line 1 column 9"},
      {fmt::format(R"({}{},"manifest_key":{},"retain_patch_artifacts":1}})", head, kKey, kKey),
       fmt::format("invalid type: integer `1`, expected a boolean at line 1 column {}", valid.size() + 26)},
      {R"({"root":"/r",})", "trailing comma at line 1 column 14"},
      {R"({"root":"/r")", "EOF while parsing an object at line 1 column 12"},
      {R"({"root" "/r"})", "expected `:` at line 1 column 9"},
      {R"({"root":"/r\q"})", "invalid escape at line 1 column 13"},
      {"{\"root\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"// comment\n{}", "expected value at line 1 column 1"},
      {R"({'root':1})", "key must be a string at line 1 column 2"},
      {fmt::format(R"({}[01{}}})", head, kKey.substr(2)), fmt::format("invalid number at line 1 column {}", head.size() + 3)},
  };
  // Every document must be refused, and the whole message, line and column included, must match
  // exactly.
  for (const auto& c : cases) {
    auto parsed = parse_config(c.document);
    ASSERT_FALSE(parsed) << c.document;
    // Among these, a byte-order mark before the document, comments, single-quoted keys and a
    // leading zero are each refused. -0 counts as floating point rather than integer, and an empty
    // document reports column 0.
    EXPECT_EQ(parsed.error().to_string(), c.expected) << c.document;
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  // The root is spliced into the JSON text unescaped, so a backslash in it is read as an escape.
  // The NUL case below depends on this.
  std::string document(std::string_view root) {
    return fmt::format(R"({{"root":"{}","manifest_url":"m","object_base_url":"o","public_key":{},"manifest_key":{}}})",
                       root, kKey, kKey);
  }
  TempDir dir;
};

// A relative root is resolved against the folder of the configuration file, not against the
// current folder.
TEST_F(LoadConfig, RelativeRootsNameFoldersBesideTheFile) {
  std::filesystem::create_directories(dir / "client");
  std::filesystem::create_directories(dir / "sibling");
  write_file(dir / "client/launcher.json", document("."));
  write_file(dir / "client/other.json", document("../sibling"));

  auto here = load_config(dir / "client/launcher.json");
  ASSERT_TRUE(here) << here.error().to_string();
  EXPECT_EQ(here->root, dir / "client");
  // A path that is not canonical is accepted; the root comes out canonical.
  auto sibling = load_config(dir / "client/../client/other.json");
  ASSERT_TRUE(sibling) << sibling.error().to_string();
  // "../sibling" from client/ resolves and canonicalises to dir/sibling, although the file's own
  // path went through "..".
  EXPECT_EQ(sibling->root, dir / "sibling");

  // An absolute root with a trailing slash is accepted and comes out without the slash.
  write_file(dir / "client/abs.json", document((dir / "sibling/").string()));
  auto absolute = load_config(dir / "client/abs.json");
  ASSERT_TRUE(absolute) << absolute.error().to_string();
  EXPECT_EQ(absolute->root, dir / "sibling");
}

// A root that cannot serve as the client root is refused at load, and the
// error names the root as joined onto the file's folder.
TEST_F(LoadConfig, RootFailures) {
  // Builds the expected message: the root joined onto dir, then the cause. For an absolute root,
  // the join yields the absolute path itself.
  const auto root_error = [&](std::string_view root, std::string_view cause) {
    return fmt::format("client root {}: {}", (dir / root).string(), cause);
  };
  // A root that does not exist fails with the system error text, in the "(os error N)" form.
  write_file(dir / "missing.json", document("nowhere"));
  EXPECT_EQ(load_config(dir / "missing.json").error().to_string(),
            root_error("nowhere", "No such file or directory (os error 2)"));

  // A file where the folder should be would fail every job later.
  write_file(dir / "client.dat", "a file");
  write_file(dir / "file.json", document("client.dat"));
  EXPECT_EQ(load_config(dir / "file.json").error().to_string(),
            root_error("client.dat", "Not a directory (os error 20)"));
  // The same refusal holds when the root is given as an absolute path.
  write_file(dir / "file-absolute.json", document((dir / "client.dat").string()));
  EXPECT_EQ(load_config(dir / "file-absolute.json").error().to_string(),
            root_error("client.dat", "Not a directory (os error 20)"));

  // Only a parent component of this root carries the protected name, yet the load is refused: a
  // matching component anywhere in the root counts.
  std::filesystem::create_directories(dir / "QvOnline Pristine/client");
  write_file(dir / "protected.json", document("QvOnline Pristine/client"));
  EXPECT_EQ(load_config(dir / "protected.json").error().to_string(),
            root_error("QvOnline Pristine/client", "immutable original/comparison client cannot be a write target"));
  // A longer name that merely contains a protected name is an ordinary folder.
  std::filesystem::create_directories(dir / "qvonline pristine copy");
  write_file(dir / "longer.json", document("qvonline pristine copy"));
  EXPECT_TRUE(load_config(dir / "longer.json"));

  std::filesystem::create_directories(dir / "real");
  // A link to a real folder is refused as a root, and the error names the link itself.
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "linked.json", document("link"));
  EXPECT_EQ(load_config(dir / "linked.json").error().to_string(),
            root_error("link", fmt::format("reparse point rejected: {}", (dir / "link").string())));

  // The file itself: its own errors, without a root.
  EXPECT_EQ(load_config(dir / "absent.json").error().to_string(), "No such file or directory (os error 2)");
  // Pointing the load at a folder fails on reading the file, with no "client root" prefix.
  EXPECT_EQ(load_config(dir.path()).error().to_string(), "Is a directory (os error 21)");

  // The kernel would read a path only up to a NUL, naming another folder.
  std::filesystem::create_directories(dir / "a");
  write_file(dir / "nul.json", document((dir / "a").string() + "\\u0000/x"));
  EXPECT_TRUE(load_config(dir / "nul.json").error().to_string().ends_with(": Invalid argument (os error 22)"));
}

// Loads args[0] and says how it went.
QV_CHILD_MODE(load_config_once) {
  // Runs in a child and always exits 0; the parent judges only the line the child says.
  const auto loaded = load_config(args.at(0));
  test::child_say(loaded ? "loaded" : loaded.error().to_string());
  return 0;
}

// Whatever stands in the file's place, the load answers at once: a pipe
// without a writer would hold a blocking open for ever. Each load runs in a
// child, so that a hang fails this test (the wait is a watchdog) instead of
// stopping the suite.
TEST_F(LoadConfig, AnythingButARegularFileIsRefusedAtOnceNamingThePath) {
  namespace fs = std::filesystem;
  write_file(dir / "real.json", document("."));
  // A named pipe with no writer: a plain open for reading would block, which is what this test
  // guards against.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink(dir / "real.json", dir / "link.json");
  // A link whose target is the pipe, so following the link must not lead to a blocking open
  // either.
  fs::create_symlink(dir / "pipe.json", dir / "link-to-pipe.json");
  const auto not_regular = [](const fs::path& path) { return "not a regular file: " + path.string(); };
  // /dev/null is a character device, which counts as not a regular file.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "pipe.json", not_regular(dir / "pipe.json")},
      {dir / "link-to-pipe.json", not_regular(dir / "link-to-pipe.json")},
      {"/dev/null", not_regular("/dev/null")},
      // The file its user named is read through a link, as it is looked up.
      {dir / "link.json", "loaded"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    // Each path is loaded in its own child process, so a blocking open hangs only that child.
    auto child = test::Child::start_self("load_config_once", {path.string()});
    // Waits at most 60 seconds; getting no line at all means the load blocked.
    const auto said = child.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(said) << "the load blocked";
    EXPECT_EQ(*said, expected);
    // load_config_once always returns 0, so any other code means the child failed in some other
    // way.
    EXPECT_EQ(child.wait().exit_code, 0);
  }
}

// config_path reads the real process arguments, so it is checked in a child
// process started with the arguments under test.
int run_self(const std::vector<std::string>& extra, const std::string& program = "/proc/self/exe") {
  // The child runs only ConfigPath.Child, and the extra arguments follow the gtest filter, so
  // config_path in the child sees them as real process arguments.
  std::vector<std::string> args = {program, "--gtest_filter=ConfigPath.Child"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers point into the strings of `args`, which outlives the spawn; argv must end with a
  // null entry.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The executable path is also argument 0. A failed spawn returns -1, the same as a child ended
  // by a signal.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Only a normal exit reports its status. The caller expects 0, meaning the child's test run
  // passed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConfigPath, Child) {
  // Set by FromArgumentOrBesideExecutable to the path config_path must return, or to "error" when
  // it must fail.
  const char* expected = std::getenv("QV_CONFIG_PATH_EXPECTED");
  // Run directly in the suite, without the variable, this test has nothing to check and skips.
  if (expected == nullptr) GTEST_SKIP() << "runs only as the child of ConfigPath.FromArgumentOrBesideExecutable";
  auto path = config_path();
  if (std::string(expected) == "error") {
    EXPECT_FALSE(path);
  } else {
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->string(), expected);
  }
}

TEST(ConfigPath, FromArgumentOrBesideExecutable) {
  TempDir dir;
  write_file(dir / "a.json", "{}");
  std::filesystem::create_directories(dir / "sub");
  // A link in a subfolder that points at a.json, used to show that the path returned is the
  // canonical file behind the link.
  std::filesystem::create_symlink(dir / "a.json", dir / "sub/link.json");
  setenv("QV_CONFIG_PATH_EXPECTED", (dir / "a.json").c_str(), 1);
  // Through "..", the link and back, the path comes out as dir/a.json.
  EXPECT_EQ(run_self({"--config", (dir / "sub/../sub/link.json").string()}), 0);
  // The first --config wins even when a later one names a missing file.
  EXPECT_EQ(run_self({"--config", (dir / "a.json").string(), "--config", "/nonexistent"}), 0);
  // Without a value, "launcher.json" beside the executable: a copy of this
  // test program in a folder that has one, and in a folder that has none.
  std::filesystem::create_directories(dir / "bin");
  // A copy of this test program in its own folder, so "beside the executable" means dir/bin.
  // copy_file follows /proc/self/exe to the real binary.
  std::filesystem::copy_file("/proc/self/exe", dir / "bin/copy", std::filesystem::copy_options::overwrite_existing);
  write_file(dir / "bin/launcher.json", "{}");
  setenv("QV_CONFIG_PATH_EXPECTED", (dir / "bin/launcher.json").c_str(), 1);
  // A --config with no value falls back to launcher.json beside the executable, the same as no
  // flag at all.
  EXPECT_EQ(run_self({"--config"}, (dir / "bin/copy").string()), 0);
  EXPECT_EQ(run_self({}, (dir / "bin/copy").string()), 0);
  std::filesystem::remove(dir / "bin/launcher.json");
  // With launcher.json removed and no value given, config_path must fail.
  setenv("QV_CONFIG_PATH_EXPECTED", "error", 1);
  EXPECT_EQ(run_self({"--config"}, (dir / "bin/copy").string()), 0);
  // A relative --config is taken from the current folder.
  const auto cwd = std::filesystem::current_path();
  // The spawned child inherits the current folder, so the relative "a.json" is resolved inside
  // dir.
  std::filesystem::current_path(dir.path());
  setenv("QV_CONFIG_PATH_EXPECTED", (dir / "a.json").c_str(), 1);
  EXPECT_EQ(run_self({"--config", "a.json"}), 0);
  // Restored, together with the variable below, so that later tests in this process are not
  // affected.
  std::filesystem::current_path(cwd);
  unsetenv("QV_CONFIG_PATH_EXPECTED");
}

}  // namespace
}  // namespace qv

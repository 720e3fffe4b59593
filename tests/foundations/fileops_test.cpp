/*
 * Checks the file operations that write inside a client root. write_file_atomic replaces content
 * through a temporary and a rename; replace_file moves one file over another and falls back to a
 * copy when rename reports a cross-device move; copy_durable copies content and mode.
 * probe_targets checks that targets are neither folders nor held open or running elsewhere.
 * Transaction cleanup writes a marker before removal so that process_cleanup_pending can finish a
 * removal that was killed. Failures that a normal run cannot cause are forced in child processes
 * through resource limits, leases and system-call filters, and the race tests run the operations
 * while a folder is exchanged for a link.
 */
#include "core/foundations/fileops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/paths.hpp"
#include "support/child_process.hpp"
#include "support/exchange_race.hpp"
#include "support/seccomp_filter.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Turns a Status into "ok" or its error text, so that success and an exact error can both be
// checked with one EXPECT_EQ.
std::string outcome(const Status& s) { return s ? "ok" : s.error().to_string(); }

// Names in `folder`, sorted; nothing when it is missing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // With the error_code overload, a missing or unlistable folder yields an empty set instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The count includes the descriptor the listing itself opens. That adds the same amount every
// time, so before and after counts stay comparable.
std::size_t open_descriptor_count() { return names_in("/proc/self/fd").size(); }

// A write that the file-size limit stops with EFBIG: the child's only way to
// make writing itself fail, even as root.
QV_CHILD_MODE(write_atomic_over_size_limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Soft and hard limits of 4 bytes, so the 20-byte content cannot be written. With SIGXFSZ
  // ignored, the write fails with EFBIG instead of killing the child.
  const rlimit limit{4, 4};
  // Exit code 2 tells "could not set the limit" apart from a reported outcome.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  test::child_say(outcome(write_file_atomic(args.at(0), "more than four bytes")));
  return 0;
}

// Missing parent folders are created, empty content is written, and the file is overwritten twice.
// Afterwards only the target is left in the folder.
TEST(WriteFileAtomic, CreatesFoldersAndReplacesContentWithoutTemporaries) {
  TempDir dir;
  const auto target = dir / "a/b/record.json";
  ASSERT_EQ(outcome(write_file_atomic(target, "first")), "ok");
  EXPECT_EQ(read_file(target), "first");
  ASSERT_EQ(outcome(write_file_atomic(target, "")), "ok");
  EXPECT_EQ(read_file(target), "");
  ASSERT_EQ(outcome(write_file_atomic(target, "second")), "ok");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(dir / "a/b"), std::set<std::string>{"record.json"});
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // A folder where the file should go refuses the rename, as root too.
  write_file(dir / "target/inside", "kept");
  // The name is taken by a folder, so the rename fails with EISDIR, and the error names the target
  // after "replace".
  EXPECT_EQ(outcome(write_file_atomic(dir / "target", "new")),
            fmt::format("replace {}: Is a directory (os error 21)", (dir / "target").string()));
  EXPECT_EQ(read_file(dir / "target/inside"), "kept");
  // Only "target" remains: the temporary written before the rename was removed.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST(WriteFileAtomic, FailedWriteKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  write_file(dir / "target", "old");
  // Run in a child because the file-size limit would otherwise apply to the whole test process.
  const auto result = test::run_self("write_atomic_over_size_limit", {(dir / "target").string()});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.output.find("File too large (os error 27)\n"), std::string::npos) << result.output;
  EXPECT_EQ(read_file(dir / "target"), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
}

TEST(WriteFileAtomic, RefusesRootAndLinkedFolders) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // "/" has no parent folder to write into, and the error text is just "parent".
  EXPECT_EQ(outcome(write_file_atomic("/", "x")), "parent");
  // A link in a parent component is refused and named, and nothing reaches the real folder behind
  // it.
  EXPECT_EQ(outcome(write_file_atomic(dir / "link/file", "x")),
            fmt::format("reparse point rejected: {}", (dir / "link").string()));
  EXPECT_TRUE(names_in(dir / "real").empty());
}

TEST(WriteGuard, ProtectedReferenceClientIsRefusedByEveryWriter) {
  TempDir dir;
  write_file(dir / "source", "data");
  const auto inside = dir / "games/QVOnline Pristine/data/file";
  const std::string refused = "immutable input cannot be a write target";
  // The protected name inside a path refuses every writer, including moving out of that folder and
  // probing it. No folder is created on the way.
  EXPECT_EQ(outcome(check_write_target(inside)), refused);
  EXPECT_EQ(outcome(write_file_atomic(inside, "x")), refused);
  EXPECT_EQ(outcome(copy_durable(dir / "source", inside)), refused);
  EXPECT_EQ(outcome(replace_file(dir / "source", inside)), refused);
  EXPECT_EQ(outcome(replace_file(inside, dir / "elsewhere")), refused);
  EXPECT_EQ(outcome(probe_targets({dir / "source", inside})), refused);
  EXPECT_FALSE(fs::exists(dir / "games"));
  EXPECT_EQ(read_file(dir / "source"), "data");
  // Only whole components count.
  EXPECT_EQ(outcome(check_write_target(dir / "qvonline pristine copy/file")), "ok");
}

TEST(ReplaceFile, MovesOverDestinationAcrossFolders) {
  TempDir dir;
  write_file(dir / "a/source", "new");
  write_file(dir / "b/destination", "old");
  // The source and destination are in different folders; the source name is gone afterwards.
  ASSERT_EQ(outcome(replace_file(dir / "a/source", dir / "b/destination")), "ok");
  EXPECT_EQ(read_file(dir / "b/destination"), "new");
  EXPECT_FALSE(fs::exists(dir / "a/source"));
  // A missing source fails, the error names the destination, and the destination keeps its
  // content.
  EXPECT_EQ(outcome(replace_file(dir / "a/missing", dir / "b/destination")),
            fmt::format("replace {}: No such file or directory (os error 2)", (dir / "b/destination").string()));
  EXPECT_EQ(read_file(dir / "b/destination"), "new");

  // Two names of one file: the kernel's rename would do nothing and succeed.
  write_file(dir / "c/first", "same");
  fs::create_hard_link(dir / "c/first", dir / "c/second");
  // Unlike a bare rename, the source name is removed, so only "second" remains.
  ASSERT_EQ(outcome(replace_file(dir / "c/first", dir / "c/second")), "ok");
  EXPECT_FALSE(fs::exists(dir / "c/first"));
  EXPECT_EQ(read_file(dir / "c/second"), "same");
}

// The same file spelled with "./", "..", or "//" is recognised as itself. The move succeeds and
// leaves the file untouched.
TEST(ReplaceFile, AFileMovedOntoItsOwnNameStays) {
  TempDir dir;
  const auto file = write_file(dir / "d/f", "kept");
  struct Case {
    fs::path source;
    fs::path destination;
  };
  const Case cases[] = {
      {file, file},
      {dir / "d/./f", file},
      {file, dir / "d/../d/f"},
      {dir / "d//f", dir / "./d/f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(replace_file(c.source, c.destination)), "ok") << c.source << " -> " << c.destination;
    EXPECT_EQ(read_file(file), "kept");
    EXPECT_EQ(names_in(dir / "d"), std::set<std::string>{"f"});
  }
  // Nothing to keep: the move fails as any move of a missing file.
  EXPECT_EQ(outcome(replace_file(dir / "d/./gone", dir / "d/gone")),
            fmt::format("replace {}: No such file or directory (os error 2)", (dir / "d/gone").string()));
}

// Moves, in a sandbox that answers every rename with EXDEV as btrfs does
// between two subvolumes of one mount, the regular file args[0] (which this
// child holds a write lease on, so that opening it for the copy fails at
// once) and the folder args[1] into the folder args[2]. Says how each ended.
QV_CHILD_MODE(replace_where_rename_is_cross_device) {
  const fs::path file = args.at(0);
  const fs::path folder = args.at(1);
  const fs::path destination = args.at(2);
  // The open that breaks the lease signals its holder, this child.
  ::signal(SIGIO, SIG_IGN);
  // A write lease can only be taken while no other descriptor is open on the file. Filesystems
  // without leases skip the test rather than fail it.
  const int leased = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (leased < 0 || ::fcntl(leased, F_SETLEASE, F_WRLCK) != 0) {
    test::child_say(fmt::format("skip: no write lease here: {}", std::strerror(errno)));
    return 0;
  }
  // renameat2 is always filtered, and renameat where the architecture has it. refuse_system_call
  // returns a reason when it cannot install the filter.
  std::vector<long> rename_calls{SYS_renameat2};
#ifdef SYS_renameat
  rename_calls.push_back(SYS_renameat);  // not on every architecture
#endif
  for (const long rename_call : rename_calls) {
    if (auto refused = test::refuse_system_call(rename_call, EXDEV)) {
      test::child_say("skip: " + *refused);
      return 0;
    }
  }
  // The file is not renamed, so it goes to the copy, whose open meets the lease.
  test::child_say("file: " + outcome(replace_file(file, destination / "file")));
  // A folder cannot be copied, so the EXDEV from the rename stands.
  test::child_say("folder: " + outcome(replace_file(folder, destination / "folder")));
  return 0;
}

// A file that the copy in place of a refused rename cannot open fails with
// the open's own error; only what is no regular file keeps the rename's.
TEST(ReplaceFile, ACopyInPlaceOfACrossDeviceRenameFailsWithTheCauseOfItsOpen) {
  TempDir dir;
  const auto file = write_file(dir / "a/file", "kept");
  fs::create_directories(dir / "a/folder");
  fs::create_directories(dir / "b");
  const auto ended = test::run_self("replace_where_rename_is_cross_device",
                                    {file.string(), (dir / "a/folder").string(), (dir / "b").string()});
  ASSERT_EQ(ended.exit_code, 0) << ended.output;
  if (ended.output.starts_with("skip: ")) GTEST_SKIP() << ended.output;
  // The file fails with EAGAIN, showing that the copy's open does not wait for the lease to be
  // broken. The folder fails with EXDEV.
  EXPECT_EQ(ended.output,
            fmt::format("file: replace {}: Resource temporarily unavailable (os error 11)\n"
                        "folder: replace {}: Invalid cross-device link (os error 18)\n",
                        (dir / "b/file").string(), (dir / "b/folder").string()));
  // Both sources stay where they were and nothing is left in b.
  EXPECT_EQ(read_file(file), "kept");
  EXPECT_TRUE(fs::is_directory(dir / "a/folder"));
  EXPECT_EQ(names_in(dir / "b"), std::set<std::string>{});
}

TEST(CopyDurable, RefusesWhatIsNotARegularFileInsteadOfBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / "file", "x");
  // A pipe source is refused with EINVAL instead of blocking on a read, and no copy is created.
  EXPECT_EQ(outcome(copy_durable(dir / "pipe", dir / "copy")), "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(dir / "copy"));
  // A pipe in the destination's place has no reader: refused at once.
  EXPECT_NE(outcome(copy_durable(dir / "file", dir / "pipe")), "ok");
}

TEST(CopyDurable, CopiesContentAndModeSoACopiedProgramRuns) {
  TempDir dir;
  write_file(dir / "program", "#!/bin/sh\nexit 7\n");
  fs::permissions(dir / "program", fs::perms(0755));
  write_file(dir / "out/program", std::string(5000, 'x'));  // longer: must be truncated
  ASSERT_EQ(outcome(copy_durable(dir / "program", dir / "out/program")), "ok");
  EXPECT_EQ(read_file(dir / "out/program"), "#!/bin/sh\nexit 7\n");
  EXPECT_EQ(fs::status(dir / "out/program").permissions(), fs::perms(0755));
  // Running the copy shows that the executable bit survived; the script exits with 7.
  EXPECT_EQ(test::run_child({(dir / "out/program").string()}).exit_code, 7);

  // Larger than one copy chunk, into a folder that does not exist yet.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // A varied byte pattern, so a chunk written at the wrong offset changes the content. The extra
  // 17 bytes leave a partial final chunk.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(dir / "big", big);
  // A mode other than 0755, checked on the copy to show that each copy takes the source's own
  // mode.
  fs::permissions(dir / "big", fs::perms(0600));
  ASSERT_EQ(outcome(copy_durable(dir / "big", dir / "new/folder/big")), "ok");
  EXPECT_EQ(read_file(dir / "new/folder/big"), big);
  EXPECT_EQ(fs::status(dir / "new/folder/big").permissions(), fs::perms(0600));
}

TEST(CopyDurable, RefusesLinkedSourceRootDestinationAndCopyOntoItself) {
  TempDir dir;
  write_file(dir / "real", "data");
  fs::create_symlink(dir / "real", dir / "link");
  // A link as source is refused and named.
  EXPECT_EQ(outcome(copy_durable(dir / "link", dir / "copy")),
            fmt::format("reparse point rejected: {}", (dir / "link").string()));
  // A destination of "/" is refused for lack of a parent.
  EXPECT_EQ(outcome(copy_durable(dir / "real", "/")), "parent");
  EXPECT_FALSE(fs::exists(dir / "copy"));
  // A second name of the source itself must not empty it.
  fs::create_hard_link(dir / "real", dir / "hard");
  // The destination is a second name of the source; copying there would truncate the source, so
  // the copy is refused with EINVAL.
  EXPECT_EQ(outcome(copy_durable(dir / "real", dir / "hard")), "Invalid argument (os error 22)");
  EXPECT_EQ(read_file(dir / "real"), "data");
}

// The destination shares its file with one outside the client. The copy replaces the name instead
// of writing into that shared file.
TEST(CopyDurable, ReplacesAHardLinkedDestinationInsteadOfWritingThroughIt) {
  TempDir client;
  TempDir outside;
  write_file(outside / "precious", "outside content");
  write_file(client / "source", "copied");
  fs::create_directories(client / "data");
  fs::create_hard_link(outside / "precious", client / "data/file");

  ASSERT_EQ(outcome(copy_durable(client / "source", client / "data/file")), "ok");
  EXPECT_EQ(read_file(client / "data/file"), "copied");
  EXPECT_EQ(read_file(outside / "precious"), "outside content");
  // A link count back to 1 shows that data/file is now a different file.
  EXPECT_EQ(fs::hard_link_count(outside / "precious"), 1u);
  // No temporary is left beside the replaced destination.
  EXPECT_EQ(names_in(client / "data"), std::set<std::string>{"file"});
}

// Holds a file open until its standard output is closed by the parent's
// kill.
QV_CHILD_MODE(hold_open) {
  // Keeps the file open read-only, says "open" once it is, and waits until the parent kills it.
  const int fd = ::open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  test::child_say("open");
  ::pause();
  return 0;
}

TEST(ProbeTargets, PassesMissingAndClosedFilesAndClosesEverything) {
  TempDir dir;
  write_file(dir / "present", "content");
  const auto before = open_descriptor_count();
  // Missing targets, even below a missing folder, pass without anything being created.
  EXPECT_EQ(outcome(probe_targets({dir / "missing", dir / "present", dir / "missing/below"})), "ok");
  // The probe opens nothing that outlives it.
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(read_file(dir / "present"), "content");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ProbeTargets, RefusesFoldersAndFilesInUse) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  fs::create_directory(dir / "folder");
  // A copy of sleep that is run below. While it runs, opening its file for writing fails with
  // ETXTBSY.
  fs::copy_file("/bin/sleep", dir / "game");
  fs::permissions(dir / "game", fs::perms(0755));

  auto holder = test::Child::start_self("hold_open", {(dir / "b").string()});
  // Waits for the holder's "open" line, so that b is certainly open before it is probed.
  ASSERT_TRUE(holder.wait_for_line("open"));
  // The loop below waits up to 5 seconds (500 × 10 ms) until /proc shows the exec has replaced the
  // image with "game".
  auto running = test::Child::start({(dir / "game").string(), "60"});
  // The program's image is mapped once exec has gone through.
  for (int i = 0; i < 500 && fs::read_symlink(fmt::format("/proc/{}/exe", running.pid())) != dir / "game"; ++i) {
    ::usleep(10000);
  }

  const auto locked = [&](const char* name, const char* reason) {
    return fmt::format("file locked or not writable: {}: {}", (dir / name).string(), reason);
  };
  struct Case {
    std::vector<fs::path> targets;
    std::string expected;
  };
  // A folder is refused as "not a file". A file that another process holds open fails with EAGAIN,
  // and a running program fails with ETXTBSY.
  const Case cases[] = {
      {{dir / "a", dir / "folder"}, fmt::format("replacement target is not a file: {}", (dir / "folder").string())},
      {{dir / "a", dir / "b"}, locked("b", "Resource temporarily unavailable (os error 11)")},
      {{dir / "game"}, locked("game", "Text file busy (os error 26)")},
      // The first occurrence is still held when the second is probed.
      {{dir / "a", dir / "missing", dir / "a"}, locked("a", "Resource temporarily unavailable (os error 11)")},
  };
  const auto before = open_descriptor_count();
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(probe_targets(c.targets)), c.expected);
    // No descriptors stay open after a probe, even a failed one.
    EXPECT_EQ(open_descriptor_count(), before);
  }
  holder.kill(SIGKILL);
  holder.wait();
  // Once the holder is gone, b passes.
  EXPECT_EQ(outcome(probe_targets({dir / "a", dir / "b"})), "ok");
}

// An update replaces thousands of files while a desktop session allows a
// process 1024 open files: the probe may not need one per target.
TEST(ProbeTargets, PassesMoreFilesThanTheProcessMayHoldOpen) {
  TempDir dir;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Sixty-four descriptors above what is already open; with low + 100 targets, there are more
  // files than the lowered limit allows open at once.
  const rlim_t low = open_descriptor_count() + 64;
  std::vector<fs::path> targets;
  for (rlim_t i = 0; i < low + 100; ++i) {
    targets.push_back(dir / fmt::format("f{}", i));
    write_file(targets.back(), "old");
  }
  // A second name of f0, probed last, checks that a file met twice is still caught when there are
  // more targets than descriptors.
  fs::create_hard_link(dir / "f0", dir / "second-name");
  std::string all;
  std::string with_second_name;
  {
    // Put back however the block is left: the tests that run after this one
    // in the same process need their descriptors.
    const struct RestoreLimit {
      rlimit saved;
      // The destructor restores the saved limit even when the ASSERT below leaves the block early.
      ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } restore{limit};
    rlimit lowered = limit;
    // min keeps the soft limit from being raised above its current value.
    lowered.rlim_cur = std::min(low, limit.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    all = outcome(probe_targets(targets));
    targets.push_back(dir / "second-name");
    // With "second-name" appended, the probe fails on it with EAGAIN, just as a repeated path did
    // in RefusesFoldersAndFilesInUse.
    with_second_name = outcome(probe_targets(targets));
  }

  EXPECT_EQ(all, "ok");
  EXPECT_EQ(with_second_name, fmt::format("file locked or not writable: {}: Resource temporarily unavailable (os error 11)",
                                          (dir / "second-name").string()));
}

TEST(CheckTransactionDir, AcceptsOnlyDirectChildrenNamedById) {
  TempDir dir;
  const auto transactions = dir / ".launcher/transactions";
  // Valid ids are exactly 32 hexadecimal digits, in either case. 31 or 33 characters, or a 'g',
  // give "transaction id".
  const std::string id(32, 'a');
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  for (const auto& name : {id, upper, std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    fs::create_directories(transactions / name);
  }
  // A folder named like an id, but nested inside a transaction, is outside the allowed scope.
  fs::create_directories(transactions / id / std::string(32, 'b'));
  fs::create_directories(dir / "elsewhere" / id);
  fs::create_directory_symlink(transactions / id, dir / "alias");

  struct Case {
    fs::path folder;
    std::string expected;
  };
  // A folder must be a direct child of .launcher/transactions under the given root. The root
  // itself, "/" and such nested or outside folders give "cleanup scope violation", checked after
  // canonicalisation.
  const Case cases[] = {
      {transactions / id, (transactions / id).string()},
      {transactions / upper, (transactions / upper).string()},
      // Canonicalised first, so a link to a transaction folder names it.
      {dir / "alias", (transactions / id).string()},
      {transactions / "." / id, (transactions / id).string()},
      {transactions, "cleanup scope violation"},
      {transactions / id / std::string(32, 'b'), "cleanup scope violation"},
      {dir / "elsewhere" / id, "cleanup scope violation"},
      {"/", "cleanup scope violation"},
      {transactions / std::string(31, 'a'), "transaction id"},
      {transactions / std::string(33, 'a'), "transaction id"},
      {transactions / (std::string(31, 'a') + "g"), "transaction id"},
      {transactions / std::string(32, 'c'), "No such file or directory (os error 2)"},
      // A file named like a transaction is not one, and must not be removed as one.
      {transactions / std::string(32, 'd'), "Not a directory (os error 20)"},
  };
  // Written before the loop so that the case named by 32 'd's is a file, which fails with ENOTDIR.
  write_file(transactions / std::string(32, 'd'), "not a folder");
  for (const auto& c : cases) {
    const auto result = check_transaction_dir(dir.path(), c.folder);
    // On success, the result is the canonical folder, so a link and a path with "." both report
    // the real path.
    EXPECT_EQ(result ? result->string() : result.error().to_string(), c.expected) << c.folder;
  }
}

// A client with one transaction folder holding a few files.
struct ClientWithTransaction {
  TempDir dir;
  // A fresh random id per instance, so the marker and folder names are unique to each test.
  std::string id = random_hex_id();
  fs::path folder = dir / ".launcher/transactions" / id;
  // The marker for this transaction: <id>.json in the cleanup-pending folder.
  fs::path marker = dir / ".launcher/state/cleanup-pending" / (id + ".json");

  // write_file creates the parent folders, so the transaction tree exists in full.
  ClientWithTransaction() {
    write_file(folder / "journal.json", "{}");
    write_file(folder / "backup/data/file.pak", "old");
    write_file(folder / "objects/0a/obj", "obj");
  }
};

TEST(CleanupTransaction, RemovesFolderAndMarker) {
  ClientWithTransaction client;
  ASSERT_EQ(outcome(cleanup_transaction(client.dir.path(), client.folder)), "ok");
  EXPECT_FALSE(fs::exists(client.folder));
  EXPECT_TRUE(names_in(client.dir / ".launcher/state/cleanup-pending").empty());
  // Only the transaction's own folder goes; the transactions folder stays.
  EXPECT_TRUE(fs::exists(client.dir / ".launcher/transactions"));
}

// The files of a large folder are unlinked on several threads; still every
// file and folder of the transaction goes, and the marker with them.
TEST(CleanupTransaction, FoldersOfManyFilesAreRemovedWhole) {
  ClientWithTransaction client;
  // Three hundred files in one folder, plus a deeper nested tree, so the removal works through
  // large folders and deep ones.
  for (int i = 0; i < 300; ++i) write_file(client.folder / fmt::format("downloads/objects/{:03}.qvp", i), "object");
  for (int i = 0; i < 40; ++i) write_file(client.folder / fmt::format("backup/data/d1/f{:02}.bin", i), "old");
  write_file(client.folder / "backup/data/d1/deeper/last.bin", "old");
  ASSERT_EQ(outcome(cleanup_transaction(client.dir.path(), client.folder)), "ok");
  EXPECT_FALSE(fs::exists(client.folder));
  EXPECT_TRUE(names_in(client.dir / ".launcher/state/cleanup-pending").empty());
}

TEST(CleanupTransaction, LinkInsideIsRefusedAndNothingIsTouched) {
  ClientWithTransaction client;
  TempDir outside;
  write_file(outside / "precious", "keep");
  fs::create_directory_symlink(outside.path(), client.folder / "backup/data/escape");
  fs::create_symlink(outside / "precious", client.folder / "file-link");
  // A link to a folder and a link to a file are both inside the transaction.
  const auto result = cleanup_transaction(client.dir.path(), client.folder);
  ASSERT_FALSE(result);
  // The error names a path inside the transaction; the whole message is not fixed, since either
  // link may be met first.
  EXPECT_TRUE(result.error().to_string().starts_with("reparse point rejected: " + client.folder.string()))
      << result.error().to_string();
  EXPECT_EQ(read_file(outside / "precious"), "keep");
  EXPECT_EQ(read_file(client.folder / "journal.json"), "{}");
  // The marker folder was never created, so the links were found before anything was written or
  // removed.
  EXPECT_FALSE(fs::exists(client.marker.parent_path()));
}

TEST(CleanupTransaction, MarkerThatCannotBeWrittenLeavesNoTemporary) {
  ClientWithTransaction client;
  // The marker's own name is taken by a folder: the atomic write fails at the
  // rename, and must not leave its temporary where every entry counts as an
  // unfinished removal.
  fs::create_directories(client.marker / "x");
  const auto result = cleanup_transaction(client.dir.path(), client.folder);
  // Writing the marker fails at the rename because its name is a folder, and cleanup stops with
  // that error.
  EXPECT_EQ(outcome(result), fmt::format("replace {}: Is a directory (os error 21)", client.marker.string()));
  // Only the folder in the marker's place remains: no temporary is left among the markers.
  EXPECT_EQ(names_in(client.marker.parent_path()), std::set<std::string>{client.id + ".json"});
  // Removal had not started, so the transaction is intact.
  EXPECT_TRUE(fs::exists(client.folder / "journal.json"));
}

TEST(ProcessCleanupPending, FinishesInterruptedRemovalsAndPassesOverOtherNames) {
  ClientWithTransaction client;
  const auto markers = client.marker.parent_path();
  // An interrupted removal: marker written, part of the tree already gone.
  write_file(client.marker, R"({"pending":true})");
  fs::remove_all(client.folder / "objects");
  // A marker whose folder is gone already, in upper-case digits.
  const std::string gone = "ABCDEF0123456789ABCDEF0123456789";
  // A marker whose folder no longer exists, in upper-case digits; it is still removed.
  write_file(markers / (gone + ".json"), R"({"pending":true})");
  // Other names are no markers.
  const std::set<std::string> others = {std::string(31, 'a') + ".json", std::string(32, 'a') + ".json.bak",
                                        std::string(32, 'a') + ".writing", "notes.txt"};
  for (const auto& name : others) write_file(markers / name, "x");

  // Finishes the partly removed transaction and clears the marker for the folder that is already
  // gone.
  const auto failures = process_cleanup_pending(client.dir.path());
  ASSERT_TRUE(failures) << failures.error().to_string();
  EXPECT_TRUE(failures->empty());
  EXPECT_FALSE(fs::exists(client.folder));
  // Exactly the non-marker names remain, so both markers were removed and the other names left
  // alone.
  EXPECT_EQ(names_in(markers), others);
}

TEST(ProcessCleanupPending, ReportsRemovalsThatStillFailAndKeepsTheirMarkers) {
  ClientWithTransaction client;
  TempDir outside;
  write_file(client.marker, R"({"pending":true})");
  // A link inside the transaction makes the retried removal fail again.
  fs::create_directory_symlink(outside.path(), client.folder / "link");
  const auto failures = process_cleanup_pending(client.dir.path());
  ASSERT_TRUE(failures) << failures.error().to_string();
  ASSERT_EQ(failures->size(), 1u);
  // The failure is reported as "Cleanup pending for <id>: " followed by the cause.
  EXPECT_EQ(failures->front(), fmt::format("Cleanup pending for {}: reparse point rejected: {}", client.id,
                                           (client.folder / "link").string()));
  // The marker stays for a later retry, and the folder outside is untouched.
  EXPECT_TRUE(fs::exists(client.marker));
  EXPECT_TRUE(fs::exists(outside.path()));
}

TEST(ProcessCleanupPending, MissingMarkerFolderGivesEmptyListAndUnlistableFolderFails) {
  TempDir dir;
  auto failures = process_cleanup_pending(dir.path());
  ASSERT_TRUE(failures);
  EXPECT_TRUE(failures->empty());
  // A file where the marker folder should be cannot be listed, and this fails the whole call,
  // unlike a missing folder, which gives an empty list.
  write_file(dir / ".launcher/state/cleanup-pending", "a file, not a folder");
  failures = process_cleanup_pending(dir.path());
  ASSERT_FALSE(failures);
  EXPECT_EQ(failures.error().to_string(), "Not a directory (os error 20)");
}

// Child mode: exit code 0 when the cleanup succeeds, 1 when it fails.
QV_CHILD_MODE(cleanup) { return cleanup_transaction(args.at(0), args.at(1)) ? 0 : 1; }

TEST(ProcessCleanupPending, FinishesRemovalOfAKilledProcess) {
  ClientWithTransaction client;
  // Four thousand files across 40 folders make the removal last long enough to be killed in the
  // middle.
  for (int i = 0; i < 4000; ++i) write_file(client.folder / fmt::format("d{}/f{}", i % 40, i), "x");
  auto child = test::Child::start_self("cleanup", {client.dir.path().string(), client.folder.string()});
  // Killed as soon as the marker is there, somewhere inside the removal.
  bool seen = false;
  // Polls for the marker for up to 30 seconds; killing the child as soon as it appears lands
  // inside the removal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && std::chrono::steady_clock::now() < deadline) seen = fs::exists(client.marker);
  child.kill(SIGKILL);
  const auto ended = child.wait();
  EXPECT_TRUE(seen);
  // If the child finished before the kill, the marker is already gone, so it is checked only when
  // the kill ended the child.
  if (ended.signal == SIGKILL) {
    EXPECT_TRUE(fs::exists(client.marker));
  }

  // Another process finishes the removal from the marker alone and then removes the marker.
  const auto failures = process_cleanup_pending(client.dir.path());
  ASSERT_TRUE(failures) << failures.error().to_string();
  EXPECT_TRUE(failures->empty());
  EXPECT_FALSE(fs::exists(client.folder));
  EXPECT_TRUE(names_in(client.marker.parent_path()).empty());
}

// Removes a transaction folder with the descriptor limit lowered to `limit`.
QV_CHILD_MODE(cleanup_with_descriptor_limit) {
  // Soft and hard limits are both set, so the cleanup cannot raise them again.
  const rlim_t limit = std::stoul(args.at(2));
  const rlimit lowered{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 2;
  test::child_say(outcome(cleanup_transaction(args.at(0), args.at(1))));
  return 0;
}

TEST(CleanupTransaction, ATreeDeeperThanTheDescriptorLimitIsRemoved) {
  ClientWithTransaction client;
  // 1100 nested levels, well over the 256 descriptors allowed, so the removal cannot keep one
  // descriptor open for every level.
  constexpr int kDepth = 1100;
  fs::path deepest = client.folder;
  for (int level = 0; level < kDepth; ++level) {
    deepest /= "d";
    // A file at levels 0, 100, …, 1000, eleven in all, so folders along the chain are not all
    // empty.
    if (level % 100 == 0) write_file(deepest.parent_path() / fmt::format("file{}", level), "x");
  }
  fs::create_directories(deepest);
  write_file(deepest / "last", "x");

  const auto result = test::run_self("cleanup_with_descriptor_limit",
                                     {client.dir.path().string(), client.folder.string(), "256"});
  ASSERT_EQ(result.exit_code, 0);
  // Exactly "ok" with its newline: the removal succeeded under the limit.
  EXPECT_EQ(result.output, "ok\n");
  EXPECT_FALSE(fs::exists(client.folder));
  EXPECT_TRUE(names_in(client.marker.parent_path()).empty());
}

// Names in `folder` when it is a real folder (not a link to one).
std::set<std::string> names_in_real_folder(const fs::path& folder) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a name that is currently the link lists as empty
  // instead of listing the outside folder.
  if (fs::is_symlink(fs::symlink_status(folder, ec)) || !fs::is_directory(folder, ec)) return {};
  return names_in(folder);
}

// How long each race runs.
constexpr auto kRaceTime = std::chrono::seconds(3);

// While data and swap are exchanged, data is at times a link to the outside folder; no write,
// move, copy or probe may land there.
TEST(FileOpsRace, WritesNeverLeaveTheClientWhileAFolderIsExchangedForALink) {
  TempDir client;
  TempDir outside;
  const auto data = client / "data";
  const auto swap = client / "swap";
  fs::create_directory(data);
  fs::create_directory_symlink(outside.path(), swap);
  write_file(client / "source", "payload");

  // Starts a child that keeps exchanging the names data and swap until it is killed.
  auto attacker = test::start_exchanging(data, swap);
  int written = 0;
  // Every operation runs against data in each pass. Only successful writes are counted; failures
  // during the exchange are expected and ignored.
  for (const auto until = std::chrono::steady_clock::now() + kRaceTime; std::chrono::steady_clock::now() < until;) {
    written += write_file_atomic(data / "record.json", "record") ? 1 : 0;
    (void)replace_file(data / "record.json", data / "moved.json");
    (void)copy_durable(client / "source", data / "copy");
    (void)probe_targets({data / "copy"});
  }
  // The exchanging child is stopped before checking, so the folders no longer change.
  attacker.kill(SIGKILL);
  attacker.wait();

  // At least one write succeeded, so the operations did run during the race.
  EXPECT_GT(written, 0);
  // The outside folder must still be empty.
  EXPECT_TRUE(names_in(outside.path()).empty()) << ::testing::PrintToString(names_in(outside.path()));
  for (const auto& folder : {data, swap}) {
    // Whichever name is the real folder now must hold no leftover temporary, named with a
    // ".writing" ending.
    for (const auto& name : names_in_real_folder(folder)) {
      EXPECT_FALSE(name.ends_with(".writing")) << name;
    }
  }
}

TEST(FileOpsRace, TransactionRemovalNeverReachesOutsideTheClient) {
  TempDir client;
  TempDir outside;
  const auto transactions = client / ".launcher/transactions";
  const auto swap = client / ".launcher/swap";
  std::vector<std::string> ids;
  // Two hundred transactions inside the client, each mirrored outside by a folder of the same id
  // holding a file that must survive.
  for (int i = 0; i < 200; ++i) {
    ids.push_back(random_hex_id());
    write_file(transactions / ids.back() / "backup/file", "old");
    write_file(outside / "transactions" / ids.back() / "backup/precious", "keep");
  }
  // The link points at the outside mirror; exchanging it with the transactions folder makes
  // transaction paths lead outside at times.
  fs::create_directory_symlink(outside / "transactions", swap);

  auto attacker = test::start_exchanging(transactions, swap);
  const auto until = std::chrono::steady_clock::now() + kRaceTime;
  // Cleans up transactions one by one until the race time runs out; failures are expected and
  // ignored.
  for (const auto& id : ids) {
    if (std::chrono::steady_clock::now() >= until) break;
    (void)cleanup_transaction(client.path(), transactions / id);
  }
  attacker.kill(SIGKILL);
  attacker.wait();

  for (const auto& id : ids) {
    EXPECT_EQ(read_file(outside / "transactions" / id / "backup/precious"), "keep") << id;
  }
  // Every id's folder is still present outside, so no removal took a whole folder there either.
  EXPECT_EQ(names_in(outside / "transactions").size(), ids.size());
}

}  // namespace
}  // namespace qv

/*
 * Tests the install journal. write_journal stores the current journal as pretty-printed
 * journal.json and adds one compact line per write to journal-events.jsonl beside it. read_journal
 * and decode_journal parse a journal back. The write tests pin the exact layout and JSON escaping.
 * They also cover links: a symlinked event log is refused only after journal.json was replaced, a
 * hard-linked one is replaced rather than written through, and a journal that cannot be replaced
 * leaves no event log. The read tests accept object and array forms, unknown keys and surrounding
 * whitespace, report malformed input with exact error texts, and refuse any link on the path.
 */
#include "core/install/journal.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A version-1 journal with previous_state true and retain false. Calls differ only in `phase`, so
// two writes can be told apart in the files.
Journal two_operations(std::string phase) {
  return Journal{1, std::move(phase), true, {{"data/a.pak", true, false}, {"old/b.txt", true, true}}, false};
}

// Turns a result into one string, "ok" on success, so that successes and errors compare the same
// way in the tables below.
std::string error_of(const Result<Journal>& result) { return result ? "ok" : result.error().to_string(); }

TEST(WriteJournal, WritesTheLayoutAndOneEventLinePerWrite) {
  test::TempDir dir;
  ASSERT_TRUE(write_journal(dir.path(), two_operations("prepared")));
  EXPECT_EQ(test::read_file(dir / "journal.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"phase\": \"prepared\",\n"
            "  \"previous_state\": true,\n"
            "  \"operations\": [\n"
            "    {\n"
            "      \"path\": \"data/a.pak\",\n"
            "      \"had_old\": true,\n"
            "      \"delete\": false\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"old/b.txt\",\n"
            "      \"had_old\": true,\n"
            "      \"delete\": true\n"
            "    }\n"
            "  ],\n"
            "  \"retain\": false\n"
            "}");

  // A second write over the first, with no operations: the empty array is written as `[]` on one
  // line.
  const Journal empty{1, "installing", false, {}, true};
  ASSERT_TRUE(write_journal(dir.path(), empty));
  EXPECT_EQ(test::read_file(dir / "journal.json"),
            "{\n  \"version\": 1,\n  \"phase\": \"installing\",\n  \"previous_state\": false,\n"
            "  \"operations\": [],\n  \"retain\": true\n}");
  // The event log keeps both writes in order, one compact line each, each ending in a newline,
  // while journal.json holds only the latest.
  EXPECT_EQ(test::read_file(dir / "journal-events.jsonl"),
            "{\"version\":1,\"phase\":\"prepared\",\"previous_state\":true,\"operations\":["
            "{\"path\":\"data/a.pak\",\"had_old\":true,\"delete\":false},"
            "{\"path\":\"old/b.txt\",\"had_old\":true,\"delete\":true}],\"retain\":false}\n"
            "{\"version\":1,\"phase\":\"installing\",\"previous_state\":false,\"operations\":[],\"retain\":true}\n");
  // Nothing but the two files: the temporary of the atomic write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WriteJournal, EscapesPathsAsTheJsonWriterDoes) {
  test::TempDir dir;
  const Journal journal{1, "prepared", false, {{"ข้อมูล/\"q\"\\\x01.txt", false, false}}, false};
  ASSERT_TRUE(write_journal(dir.path(), journal));
  EXPECT_NE(test::read_file(dir / "journal.json").find("\"path\": \"ข้อมูล/\\\"q\\\"\\\\\\u0001.txt\""),
            std::string::npos);
  // The escaped path must read back to the same journal.
  auto back = read_journal(dir / "journal.json");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, journal);
}

TEST(WriteJournal, ALinkAtTheEventLogFailsAfterTheJournalWasReplaced) {
  test::TempDir dir;
  ASSERT_TRUE(write_journal(dir.path(), two_operations("prepared")));
  // The event log becomes a symlink to a renamed copy, so any append through it would show in
  // elsewhere.jsonl.
  fs::rename(dir / "journal-events.jsonl", dir / "elsewhere.jsonl");
  fs::create_symlink(dir / "elsewhere.jsonl", dir / "journal-events.jsonl");

  auto written = write_journal(dir.path(), two_operations("installing"));
  ASSERT_FALSE(written);
  // The refusal comes after journal.json was already replaced, as the phase read back shows, and
  // the link's target gained no line.
  EXPECT_EQ(written.error().to_string(), "reparse point rejected: " + (dir / "journal-events.jsonl").string());
  EXPECT_EQ(read_journal(dir / "journal.json")->phase, "installing");
  EXPECT_EQ(test::read_file(dir / "elsewhere.jsonl").find("installing"), std::string::npos);
}

TEST(WriteJournal, AnEventLogWithASecondNameIsReplacedNotWrittenThrough) {
  test::TempDir dir;
  test::TempDir outside;
  const auto precious = test::write_file(outside / "precious", "not a log\n");
  ASSERT_TRUE(write_journal(dir.path(), two_operations("prepared")));
  fs::remove(dir / "journal-events.jsonl");
  // The event log is now a second name of a file outside the folder.
  fs::create_hard_link(precious, dir / "journal-events.jsonl");

  // The write succeeds without touching that file. A link count of 1 and a single line show the
  // log was replaced by a new file, losing its earlier line.
  ASSERT_TRUE(write_journal(dir.path(), two_operations("installing")));
  EXPECT_EQ(test::read_file(precious), "not a log\n");
  EXPECT_EQ(fs::hard_link_count(dir / "journal-events.jsonl"), 1u);
  const std::string events = test::read_file(dir / "journal-events.jsonl");
  EXPECT_TRUE(events.starts_with("{\"version\":1,\"phase\":\"installing\"")) << events;
  EXPECT_EQ(std::ranges::count(events, '\n'), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WriteJournal, AJournalThatCannotBeReplacedLeavesBothFilesAlone) {
  test::TempDir dir;
  // A non-empty folder at journal.json makes its replacement fail. No event log exists afterwards,
  // so the log is written only once the journal is in place.
  fs::create_directories(dir / "journal.json/inside");
  auto written = write_journal(dir.path(), two_operations("prepared"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().to_string().starts_with("replace " + (dir / "journal.json").string() + ": "))
      << written.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "journal-events.jsonl"));
}

TEST(ReadJournal, ReadsBothFormsAndIgnoresUnknownKeys) {
  const Journal expected = two_operations("installing");
  // Operations may be objects or three-element arrays, mixed in one list.
  const std::string operations = R"([{"path":"data/a.pak","had_old":true,"delete":false},["old/b.txt",true,true]])";
  // The same journal as an object, as an array, with keys reordered and unknown nested values,
  // with an unknown key inside an operation, and with whitespace around it.
  const std::string documents[] = {
      R"({"version":1,"phase":"installing","previous_state":true,"operations":)" + operations + R"(,"retain":false})",
      R"([1,"installing",true,)" + operations + ",false]",
      R"({"retain":false,"note":{"any":[1,2,{"deep":null}]},"operations":)" + operations +
          R"(,"previous_state":true,"phase":"installing","version":1})",
      R"({"version":1,"phase":"installing","previous_state":true,"retain":false,"operations":[)"
      R"({"delete":false,"extra":"x","path":"data/a.pak","had_old":true},["old/b.txt",true,true]]})",
      R"( [1,"installing",true,)" + operations + ",false] \t\r\n\n",
  };
  for (const auto& document : documents) {
    auto journal = decode_journal(document);
    ASSERT_TRUE(journal) << document << "\n" << journal.error().to_string();
    EXPECT_EQ(*journal, expected) << document;
  }
  // Version and phase are the recovery's business.
  auto other =
      decode_journal(R"({"version":2,"phase":"Complete","previous_state":false,"operations":[],"retain":false})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->version, 2u);
  EXPECT_EQ(other->phase, "Complete");
}

TEST(ReadJournal, RefusesMalformedJournalsWithTheReadersTexts) {
  struct Case {
    const char* document;
    const char* error;
  };
  // Columns count from 1 and point where the reader stopped. In the first case, the 71 characters
  // end at the closing brace, where `retain` is found missing. 4294967296 is 2^32, one past the
  // u32 range, and column 11 is its last digit. Empty input reports column 0.
  const Case cases[] = {
      {R"({"version":1,"phase":"prepared","previous_state":false,"operations":[]})",
       "missing field `retain` at line 1 column 71"},
      {R"({"version":1,"phase":"prepared","phase":"installing"})", "duplicate field `phase` at line 1 column 39"},
      {R"([1,"prepared",false,[]])", "invalid length 4, expected struct Journal with 5 elements at line 1 column 23"},
      {R"([1,"prepared",false,[],false,0])", "trailing characters at line 1 column 30"},
      {R"([1,"prepared",false,[["a",true]],false])",
       "invalid length 2, expected struct Operation with 3 elements at line 1 column 31"},
      {R"([1,"prepared",false,[{"path":"a","had_old":true}],false])", "missing field `delete` at line 1 column 48"},
      {R"([1,"prepared",false,[{"path":"a","path":"b"}],false])", "duplicate field `path` at line 1 column 39"},
      {R"([1,"prepared",false,[],false] x)", "trailing characters at line 1 column 31"},
      {R"([1,"prepared",false,{},false])", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"([-1,"prepared",false,[],false])", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
      {R"([4294967296,"prepared",false,[],false])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {R"([1,3,false,[],false])", "invalid type: integer `3`, expected a string at line 1 column 4"},
      {R"("journal")", "invalid type: string \"journal\", expected struct Journal at line 1 column 9"},
      {"{\n  \"version\": 1,\n  \"phase\": \"insta", "EOF while parsing a string at line 3 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Only the error text is compared, so each case checks the exact message and position.
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_journal(c.document)), c.error) << c.document;
}

TEST(ReadJournal, ReturnsTheReadError) {
  test::TempDir dir;
  // A missing file gives the operating system's text with its error number.
  EXPECT_EQ(error_of(read_journal(dir / "journal.json")), "No such file or directory (os error 2)");
}

// A journal is read only where it was written: never through a link at the
// file or on its way, whatever the link leads to.
TEST(ReadJournal, ReadsNoJournalThroughALink) {
  // The journal is written under `real`, then reached three other ways: a file link, a folder link
  // on the way, and a folder at the file's name.
  test::TempDir dir;
  ASSERT_TRUE(write_journal(dir / "real", two_operations("installing")));
  fs::create_symlink(dir / "real/journal.json", dir / "journal.json");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_directories(dir / "folder/journal.json");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "journal.json", "reparse point rejected: " + (dir / "journal.json").string()},
      {dir / "linked/journal.json", "reparse point rejected: " + (dir / "linked").string()},
      {dir / "folder/journal.json", "Is a directory (os error 21)"},
      {dir / "real/journal.json", "ok"},
  };
  // A link on the way is reported by the linked folder's path, not the full path. The folder case
  // fails as a read of a directory, and only the direct path reads.
  for (const auto& [path, expected] : cases) EXPECT_EQ(error_of(read_journal(path)), expected) << path;
}

}  // namespace
}  // namespace qv

/*
 * Checks the exact text of the cells and of the deleted-files document, calling the layout
 * functions directly on entries built in memory. Most expectations sit on either side of a cutting
 * limit, or feed control characters through to see them spelled out. Colours are off by default so
 * that cells compare as plain text; one test turns them on to check the escape codes. Timestamps
 * are set to the present where the age does not matter, and to a fixed instant where the JSON text
 * is compared.
 */
#include "cmd/history_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {
namespace {

class HistoryViewTest : public testing::Test {
 protected:
  // The colour switch is not tied to a test object, so it is reset before each test and does not
  // depend on what ran earlier.
  void SetUp() override { ui::SetColorsEnabled(false); }
};

TEST_F(HistoryViewTest, ChangeDescriptions) {
  // The last three pairs take the fallback path: an unknown word gets a capital, one that has it
  // already is unchanged, and an empty one stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"create", "Created"}, {"modify", "Modified"}, {"delete", "Deleted"},
      {"rename", "Renamed"}, {"restore", "Restored"}, {"merge", "Merge"},
      {"Copy", "Copy"},      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getChangeDescription(in), want) << in;
}

TEST_F(HistoryViewTest, FileHistoryCellsCutAndFillIn) {
  struct Case {
    std::string name;
    client::HistoryEntry entry;
    // Index into the row returned by fileHistoryCells, so moving a column there means renumbering
    // these cases.
    size_t column;
    std::string want;
  };
  // Builds an entry with a current timestamp and lets the case set just the fields it is about;
  // the rest keep their defaults, which is how the "-" cases arise.
  auto with = [](auto set) {
    client::HistoryEntry e;
    e.Timestamp = base::Now();
    set(e);
    return e;
  };
  // Limits are tested in pairs where it matters: 10 bytes stay whole and 11 are cut to 7 plus the
  // dots; likewise 25 and 26 for the prompt.
  const std::vector<Case> cases = {
      {"unknown change of 11 bytes", with([](auto& e) { e.ChangeType = "reformatted"; }), 2,
       "Reforma..."},
      {"unknown change of 10 bytes", with([](auto& e) { e.ChangeType = "reformatte"; }), 2,
       "Reformatte"},
      {"restore in full", with([](auto& e) { e.ChangeType = "restore"; }), 2, "Restored"},
      {"no agent", with([](auto&) {}), 3, "-"},
      {"agent cut", with([](auto& e) { e.AgentType = "claude-code"; }), 3, "claud..."},
      {"agent of 8 bytes", with([](auto& e) { e.AgentType = "cursorcl"; }), 3, "cursorcl"},
      {"session cut", with([](auto& e) { e.SessionID = "0123456789"; }), 4, "01234..."},
      {"manual exchange", with([](auto& e) { e.ExchangeID = "manual-change"; }), 5, "-"},
      {"exchange cut", with([](auto& e) { e.ExchangeID = "ex-123456"; }), 5, "ex-12..."},
      {"host only", with([](auto& e) { e.ActorHost = "box"; }), 6, "box"},
      {"nobody", with([](auto&) {}), 6, "-"},
      {"user and long host, joined 14 bytes not cut again",
       with([](auto& e) {
         e.ActorUsername = "alice";
         // The host becomes "build..." (8 bytes), so the joined text is 5 + 1 + 8 = 14 bytes and
         // stays under the limit of 15.
         e.ActorHost = "build-server-7";
       }),
       6, "alice@build..."},
      {"long user and host cut after joining",
       with([](auto& e) {
         // "administrator@box" is 17 bytes, over 15, so its first 12 are kept and the "@" is lost
         // with the rest.
         e.ActorUsername = "administrator";
         e.ActorHost = "box";
       }),
       6, "administrato..."},
      {"prompt of 25 bytes whole", with([](auto& e) { e.UserPrompt = std::string(25, 'p'); }), 7,
       std::string(25, 'p')},
      {"prompt of 26 bytes cut",
       with([](auto& e) { e.UserPrompt = std::string(26, 'p'); }), 7,
       std::string(22, 'p') + "..."},
      {"reply cut before a multi-byte character",
       with([](auto& e) { e.AgentReply = std::string(21, 'r') + "\xc3\xa9\xc3\xa9xxxx"; }), 8,
       std::string(21, 'r') + "..."},
      {"prompt with an escape and line breaks",
       with([](auto& e) { e.UserPrompt = "fix\n\x1b[2Jit\tnow"; }), 7, "fix \\x1b[2Jit now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cells = fileHistoryCells(c.entry, 1, 3);
    // Fatal on purpose: the index below must not run past a short row.
    ASSERT_EQ(cells.size(), 9u);
    EXPECT_EQ(cells[c.column], c.want);
  }
  const client::HistoryEntry plain = with([](auto&) {});
  // Without a version in the entry the number is n - j: 25 - 0 here, and 25 - 9 = 16 on the next
  // line.
  EXPECT_EQ(fileHistoryCells(plain, 0, 25)[0], "v25");
  EXPECT_EQ(fileHistoryCells(plain, 9, 25)[0], "v16");
  // The number the daemon names wins over the row's place: the list is by
  // time, which copied file times can put out of document order.
  const client::HistoryEntry numbered = with([](auto& e) { e.Version = 7; });
  EXPECT_EQ(fileHistoryCells(numbered, 9, 25)[0], "v7");
}

TEST_F(HistoryViewTest, NewestRowIsBoldOthersGreen) {
  ui::SetColorsEnabled(true);
  client::HistoryEntry e;
  e.Timestamp = base::Now();
  e.ChangeType = "restore";
  // Code 1 is bold and 32 is green; the newest row gets bold in place of green, not both.
  EXPECT_EQ(fileHistoryCells(e, 0, 2)[0], "\033[1mv2\033[0m");
  EXPECT_EQ(fileHistoryCells(e, 1, 2)[0], "\033[32mv1\033[0m");
  EXPECT_EQ(fileHistoryCells(e, 1, 2)[2], "\033[32mRestored\033[0m");
  // Puts the switch back so that colours do not leak into code that runs after this test.
  ui::SetColorsEnabled(false);
}

TEST_F(HistoryViewTest, GlobalCellsAreNeverCutButAlwaysSafe) {
  client::GlobalHistoryEntry e;
  e.Timestamp = base::Now();
  // The escape and bell bytes must come out as visible \x1b and \x07, and the line break as a
  // space, so that a file name cannot steer the terminal or split the row.
  e.FilePath = "dir/evil\x1b]0;t\x07\nname.txt";
  e.Version = 12;
  e.ChangeType = "restore";
  e.ActorUsername = "a-rather-long-user-name";
  e.ActorHost = "a-rather-long-host-name";
  std::vector<std::string> cells = globalHistoryCells(e);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[1], "dir/evil\\x1b]0;t\\x07 name.txt");
  EXPECT_EQ(cells[2], "v12");
  EXPECT_EQ(cells[3], "Restore");
  EXPECT_EQ(cells[4], "a-rather-long-user-name@a-rather-long-host-name");
  // Clearing the user and then the host walks through the remaining fallbacks: host alone, then a
  // dash.
  e.ActorUsername.clear();
  EXPECT_EQ(globalHistoryCells(e)[4], "a-rather-long-host-name");
  e.ActorHost.clear();
  EXPECT_EQ(globalHistoryCells(e)[4], "-");
}

TEST_F(HistoryViewTest, DeletedKeepsOnlyDeletionsInOrder) {
  client::GlobalHistoryResponse r;
  auto add = [&](std::string path, std::string change, std::string session) {
    client::GlobalHistoryEntry e;
    e.FilePath = std::move(path);
    e.ChangeType = std::move(change);
    e.SessionID = std::move(session);
    // 1,700,000,000.5 seconds after the epoch, which is the 22:13:20.5Z expected below; the half
    // second shows that trailing zeros of the fraction are dropped.
    e.Timestamp = base::FromUnixNanos(1'700'000'000'500'000'000);
    r.Entries.push_back(e);
  };
  add("gone.txt", "delete", "s-1");
  add("kept.txt", "modify", "");
  add("recreated.txt", "create", "");
  // The capital letter makes this a different word: the comparison with "delete" is exact.
  add("Delete.txt", "Delete", "");
  add("old.txt", "delete", "");
  std::vector<deletedFileEntry> kept = deletedEntries(r);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].FilePath, "gone.txt");
  EXPECT_EQ(kept[1].FilePath, "old.txt");

  // Compared as a whole string, so key order, indentation and the final newline are all fixed. The
  // second entry has no session id and therefore no such key.
  EXPECT_EQ(deletedJSON(kept),
            "{\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"filePath\": \"gone.txt\",\n"
            "      \"deletedAt\": \"2023-11-14T22:13:20.5Z\",\n"
            "      \"sessionId\": \"s-1\"\n"
            "    },\n"
            "    {\n"
            "      \"filePath\": \"old.txt\",\n"
            "      \"deletedAt\": \"2023-11-14T22:13:20.5Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"total\": 2\n"
            "}\n");
  EXPECT_EQ(deletedJSON({}), "{\n  \"files\": null,\n  \"total\": 0\n}\n");
}

TEST_F(HistoryViewTest, DeletedIdsCutAfterTwelve) {
  deletedFileEntry e;
  e.FilePath = "a\x1b[31m.txt";
  e.DeletedAt = base::Now();
  // Twelve bytes, the longest id shown whole; the exchange id below has thirteen and is cut.
  e.SessionID = "123456789012";
  e.ExchangeID = "1234567890123";
  std::vector<std::string> cells = deletedCells(e, base::Now());
  EXPECT_EQ(cells[0], "a\\x1b[31m.txt");
  EXPECT_EQ(cells[2], "123456789012");
  EXPECT_EQ(cells[3], "123456789...");
  e.SessionID.clear();
  EXPECT_EQ(deletedCells(e, base::Now())[2], "-");
}

}  // namespace
}  // namespace quirn::cmd

// The episode file tree (its order, summaries, filter, keys, scrolling,
// placeholders and rows) and the search field above it.
#include "pkg/tui/episode_file_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_search.h"
#include "pkg/tui/testing/drive.h"

namespace quirn::tui {
namespace {

using episode::FileSnapshot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;

// Some tests compare exact 256-colour escape codes, so the colour profile is fixed before each
// one.
class EpisodeFileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }
};

// Takes the change before the size, the reverse of their order in the snapshot, because most tests
// care about the change. The default size is drawn as "10 B".
FileSnapshot File(std::string path, int64_t change = 0, int64_t size = 10) {
  return FileSnapshot{std::move(path), size, "", change};
}

// Reads the flat rows rather than the tree, so it checks sorting, expansion and filtering
// together. The root is not among them.
std::vector<std::string> Names(const EpisodeFileTree& tree) {
  std::vector<std::string> out;
  for (const FileTreeNode* node : tree.nodes) out.push_back(node->Name);
  return out;
}

std::vector<int> Depths(const EpisodeFileTree& tree) {
  std::vector<int> out;
  for (const FileTreeNode* node : tree.nodes) out.push_back(node->Depth);
  return out;
}

// The rows without escapes and without the blanks that end them.
std::vector<std::string> PlainRows(const std::string& view) {
  std::vector<std::string> rows;
  // Held in a variable because the loop below takes string views, which must not outlive the text
  // they point into.
  const std::string plain = term::StripAnsi(view);
  for (std::string_view line : term::SplitLines(plain)) {
    std::string row(line);
    // For a row of blanks only, the search gives npos, and npos + 1 wraps to 0, so the whole row
    // is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  return rows;
}

TEST_F(EpisodeFileTreeTest, FoldersComeBeforeFilesAtEveryLevel) {
  // Given out of order on purpose: "b.txt" comes first here but last in the rows, behind the
  // folder "a" and everything in it.
  auto tree = NewEpisodeFileTree({File("b.txt"), File("a/z.md"), File("a/b/c.md")});
  EXPECT_THAT(Names(*tree), ElementsAre("a", "b", "c.md", "z.md", "b.txt"));
  EXPECT_THAT(Depths(*tree), ElementsAre(1, 2, 3, 2, 1));
  EXPECT_EQ(tree->root->Name, "/");
  EXPECT_EQ(tree->pathIndex.at(""), tree->root.get());
  // Folders are not in the input; they are made from the file paths and indexed under their own.
  EXPECT_EQ(tree->pathIndex.at("a/b")->Parent, tree->pathIndex.at("a"));
  EXPECT_EQ(tree->width, 40);
  EXPECT_EQ(tree->height, 12);
}

TEST_F(EpisodeFileTreeTest, FoldersSumTheirChildren) {
  auto tree = NewEpisodeFileTree({File("src/a.go", 3, 100), File("src/b.go", 2, 20),
                                  File("src/sub/c.go", 2, 3), File("src/d.go", 1, 5),
                                  File("docs/x.md", 1, 7), File("docs/y.md", 0, 1)});
  const FileTreeNode* src = tree->pathIndex.at("src");
  // Both b.go and sub/c.go are added, the second counted through the folder "sub", so "src" shows
  // two.
  EXPECT_EQ(src->Summary.String(), "1M 2A");
  EXPECT_EQ(src->Summary.Unchanged, 1);
  // 100 + 20 + 5 for its own files and 3 from "sub".
  EXPECT_EQ(src->Size, 128);
  // Changes 1 and 0 both count as unchanged, which the text leaves out.
  EXPECT_EQ(tree->pathIndex.at("docs")->Summary.String(), "");
  // 128 from "src" and 7 + 1 from "docs".
  EXPECT_EQ(tree->root->Size, 136);
}

TEST(ChangeSummaryTest, ListsTheChangedCountsInItsOrder) {
  struct Case {
    changeSummary summary;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{.Unchanged = 9}, ""},
      {{.Added = 2, .Modified = 1}, "1M 2A"},
      {{.Added = 2, .Modified = 1, .Deleted = 3, .Renamed = 4, .Unchanged = 5}, "1M 2A 3D 4R"},
      {{.Renamed = 12}, "12R"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.summary.String(), c.text);
}

TEST_F(EpisodeFileTreeTest, EachChangeCountsOnce) {
  // 0 and 1 are unchanged; a value the tree does not know counts nothing.
  auto tree = NewEpisodeFileTree({File("d/a", 0), File("d/b", 1), File("d/c", 2), File("d/e", 3),
                                  File("d/f", 4), File("d/g", 5), File("d/h", 9)});
  // Seven files give six counts: 0 and 1 share Unchanged, and 9 falls into no count.
  EXPECT_EQ(tree->pathIndex.at("d")->Summary,
            (changeSummary{.Added = 1, .Modified = 1, .Deleted = 1, .Renamed = 1, .Unchanged = 2}));
}

TEST_F(EpisodeFileTreeTest, FilterKeepsMatchingFilesAndTheirFolders) {
  auto tree = NewEpisodeFileTree(
      {File("docs/readme.md"), File("docs/guide.md"), File("read/notes.txt"), File("src/main.go")});
  // A folder named "read" matches by name; files match by their whole path,
  // so the files below it match too.
  EXPECT_EQ(tree->SetFilter("  READ "), 2);
  EXPECT_EQ(tree->filter, "read");
  // "docs" has no match in its own name and stays only for readme.md; guide.md is dropped from the
  // same folder.
  EXPECT_THAT(Names(*tree), ElementsAre("docs", "readme.md", "read", "notes.txt"));

  // Matching rows show whatever their folder's expansion.
  tree->pathIndex.at("docs")->Expanded = false;
  // The flag was set directly on the node, so the rows have to be rebuilt by hand.
  tree->rebuildFlat();
  EXPECT_THAT(Names(*tree), ElementsAre("docs", "readme.md", "read", "notes.txt"));

  EXPECT_EQ(tree->SetFilter("nothing"), 0);
  // With no rows left the view shows the note for a filter, not the one for an episode without
  // files.
  EXPECT_TRUE(tree->nodes.empty());
  EXPECT_EQ(tree->View(), "No matches.");

  // Cleared: everything back, folders as they were.
  EXPECT_EQ(tree->SetFilter(" "), 4);
  // "docs" was collapsed above, so its two files have no rows, yet the count of 4 includes them:
  // it counts matching files, not rows.
  EXPECT_THAT(Names(*tree), ElementsAre("docs", "read", "notes.txt", "src", "main.go"));
}

TEST_F(EpisodeFileTreeTest, AMatchKeepsEveryFolderAboveIt) {
  auto tree =
      NewEpisodeFileTree({File("b.txt"), File("a/z.md"), File("a/b/c.md"), File("x/y/z/q.md")});
  // Collapsed first, to show that a match inside a closed folder still appears.
  tree->pathIndex.at("a/b")->Expanded = false;
  EXPECT_EQ(tree->SetFilter("C.MD"), 1);
  EXPECT_THAT(Names(*tree), ElementsAre("a", "b", "c.md"));
  // The folder "y" matches by name and q.md by its path, but only the file is counted. "z" is kept
  // because q.md lies below it.
  EXPECT_EQ(tree->SetFilter("y"), 1);
  EXPECT_THAT(Names(*tree), ElementsAre("x", "y", "z", "q.md"));
  // The two are a/z.md and x/y/z/q.md. The folder a/b goes, since nothing in it holds a "z".
  EXPECT_EQ(tree->SetFilter("z"), 2);
  EXPECT_THAT(Names(*tree), ElementsAre("a", "z.md", "x", "y", "z", "q.md"));
}

TEST_F(EpisodeFileTreeTest, PlaceholdersShowButAreNotCounted) {
  auto tree = NewEpisodeFileTree({File("src/main.go")});
  tree->EnsureDeleted("old/gone.txt");
  // The placeholder has a row but adds nothing to the number returned.
  EXPECT_EQ(tree->SetFilter("gone"), 0);
  EXPECT_THAT(Names(*tree), ElementsAre("old", "gone.txt"));
  // Clearing the filter counts by the same rule: main.go alone.
  EXPECT_EQ(tree->SetFilter(""), 1);
}

TEST_F(EpisodeFileTreeTest, SelectionMovesWithinTheRows) {
  // Rows: a/, a/b/, a/b/c.md, a/z.md, b.txt.
  auto tree = NewEpisodeFileTree({File("b.txt"), File("a/z.md"), File("a/b/c.md")});
  struct Step {
    std::string key;
    TreeKeyResult result;
    std::string selected;  // the selected node's path afterwards
  };
  // One continuous run: each step starts where the one before it ended. After "left" closes a/
  // only a/ and b.txt have rows, which is why the next "down" lands on b.txt.
  const Step steps[] = {
      {"up", {false, true}, "a"},        // first row: handled, no change
      {"left", {false, true}, "a"},      // collapses a/
      {"down", {true, true}, "b.txt"},   //
      {"down", {false, true}, "b.txt"},  // last row: handled, no change
      {"up", {true, true}, "a"},         //
      {"l", {false, true}, "a"},         // expands it again, stays on it
      {"j", {true, true}, "a/b"},        //
      {"enter", {false, true}, "a/b"},   // collapses a/b/
      {"enter", {false, true}, "a/b"},   // and expands it
      {"down", {true, true}, "a/b/c.md"},
      {"right", {false, false}, "a/b/c.md"},  // not a folder: left to the workspace
      {"enter", {false, false}, "a/b/c.md"},
      {"h", {true, true}, "a/b"},   // a file's left goes to its folder
      {"h", {false, true}, "a/b"},  // collapses it
      {"h", {true, true}, "a"},     // its parent
      {"down", {true, true}, "a/b"},
      {"down", {true, true}, "a/z.md"},
      {"down", {true, true}, "b.txt"},
      {"down", {false, true}, "b.txt"},   // last row
      {"left", {false, false}, "b.txt"},  // top level: not handled
      {"x", {false, false}, "b.txt"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key + " to " + s.selected);
    EXPECT_EQ(tree->HandleKey(Key(s.key)), s.result);
    // Stops the test here, since the next line reads through the pointer.
    ASSERT_NE(tree->CurrentNode(), nullptr);
    EXPECT_EQ(tree->CurrentNode()->Path, s.selected);
  }
  EXPECT_EQ(tree->CurrentFilePath(), "b.txt");

  auto empty = NewEpisodeFileTree({});
  // With no rows even a movement key is left to the caller.
  EXPECT_EQ(empty->HandleKey(Key("down")), (TreeKeyResult{false, false}));
  EXPECT_EQ(empty->CurrentNode(), nullptr);
  EXPECT_EQ(empty->CurrentFilePath(), "");
  EXPECT_EQ(empty->View(), "No files tracked in this episode.");
}

TEST_F(EpisodeFileTreeTest, ScrollFollowsTheSelection) {
  std::vector<FileSnapshot> files;
  // Ten files, a.txt to j.txt, which take rows 0 to 9.
  for (char c = 'a'; c <= 'j'; ++c) files.push_back(File(std::string(1, c) + ".txt"));
  auto tree = NewEpisodeFileTree(files);

  tree->SetSize(30, 2);  // at least 3 rows
  EXPECT_EQ(tree->height, 3);
  EXPECT_EQ(PlainRows(tree->View()).size(), 3u);
  tree->SetSize(0, 0);  // keeps the old size
  EXPECT_EQ(tree->width, 30);
  EXPECT_EQ(tree->height, 3);
  tree->SetSize(4, 5);
  // The width of 4 is raised to the minimum while the height of 5 is taken as given.
  EXPECT_EQ(tree->width, 10);
  EXPECT_EQ(tree->height, 5);
  tree->SetSize(30, 3);

  for (int i = 0; i < 4; ++i) tree->HandleKey(Key("down"));
  EXPECT_EQ(tree->selected, 4);
  // Row 4 is kept as the last of three rows: 4 - 3 + 1 = 2.
  EXPECT_EQ(tree->offset, 2);
  EXPECT_THAT(PlainRows(tree->View()),
              ElementsAre("      c.txt               10 B", "      d.txt               10 B",
                          "➜     e.txt               10 B"));
  tree->HandleKey(Key("up"));
  tree->HandleKey(Key("up"));
  tree->HandleKey(Key("up"));
  EXPECT_EQ(tree->selected, 1);
  // Going up, the scroll moves only once the selection passes the top row, so row 1 ends up first
  // in view.
  EXPECT_EQ(tree->offset, 1);

  // A filter that leaves fewer rows pulls the selection onto the last one.
  for (int i = 0; i < 8; ++i) tree->HandleKey(Key("down"));
  EXPECT_EQ(tree->selected, 9);
  // Of the ten names only a.txt holds an "a", so the selection drops from row 9 to row 0 and the
  // scroll goes with it.
  EXPECT_EQ(tree->SetFilter("a"), 1);
  EXPECT_EQ(tree->selected, 0);
  EXPECT_EQ(tree->offset, 0);
}

TEST_F(EpisodeFileTreeTest, PageAndJumpKeysMoveByTheRowsInView) {
  std::vector<FileSnapshot> files;
  for (char c = 'a'; c <= 'j'; ++c) files.push_back(File(std::string(1, c) + ".txt"));
  auto tree = NewEpisodeFileTree(files);
  tree->SetSize(30, 3);
  // These also run as one sequence. The first "pgdown" goes from row 0 to row 3 and scrolls by
  // one; "pgup" from row 6 goes back to 3, which becomes the top row. At either end a jump key is
  // handled but moves nothing.
  struct Case {
    std::string key;
    int selected, offset;
    bool moved;
  } cases[] = {{"pgdown", 3, 1, true}, {"pgdown", 6, 4, true},  {"pgup", 3, 3, true},
               {"end", 9, 7, true},    {"pgdown", 9, 7, false}, {"home", 0, 0, true},
               {"pgup", 0, 0, false},  {"G", 9, 7, true},       {"g", 0, 0, true}};
  for (const Case& c : cases) {
    const TreeKeyResult got = tree->HandleKey(Key(c.key));
    EXPECT_TRUE(got.Handled) << c.key;
    EXPECT_EQ(got.SelectionChanged, c.moved) << c.key;
    EXPECT_EQ(tree->selected, c.selected) << c.key;
    EXPECT_EQ(tree->offset, c.offset) << c.key;
  }
  tree->HandleKey(Key("end"));
  // After "end" the selected row is the last one in view.
  EXPECT_THAT(PlainRows(tree->View()).back(), ::testing::StartsWith("➜     j.txt"));
}

TEST_F(EpisodeFileTreeTest, PlaceholdersAreMadeWithTheirMissingFolders) {
  auto tree = NewEpisodeFileTree({File("src/main.go", 3, 50)});
  // Calls the bare step instead of EnsureDeleted, so the nodes can be checked before anything is
  // sorted or counted.
  tree->ensureDeletedPlaceholder("src/old/gone.go");
  // An empty path adds no node.
  tree->ensureDeletedPlaceholder("");
  const FileTreeNode* old_dir = tree->pathIndex.at("src/old");
  EXPECT_TRUE(old_dir->IsDir);
  EXPECT_TRUE(old_dir->Virtual);
  // A folder made for a placeholder starts open, so the missing file is visible at once.
  EXPECT_TRUE(old_dir->Expanded);
  EXPECT_EQ(old_dir->Parent, tree->pathIndex.at("src"));
  // This folder was there already, so it does not turn into a placeholder.
  EXPECT_FALSE(tree->pathIndex.at("src")->Virtual);
  const FileTreeNode* gone = tree->pathIndex.at("src/old/gone.go");
  EXPECT_TRUE(gone->Virtual);
  EXPECT_EQ(gone->Change, 4);
  EXPECT_EQ(gone->Size, 0);
  // One level for each of "src", "old" and the file.
  EXPECT_EQ(gone->Depth, 3);

  // A file the tree has is marked in place.
  tree->ensureDeletedPlaceholder("src/main.go");
  EXPECT_TRUE(tree->pathIndex.at("src/main.go")->Virtual);
  EXPECT_EQ(tree->pathIndex.at("src/main.go")->Change, 4);

  // The three steps that ensureDeletedPlaceholder leaves to its caller, in the order EnsureDeleted
  // uses.
  tree->sortChildrenRecursive(tree->root.get());
  tree->recompute(tree->root.get());
  tree->rebuildFlat();
  EXPECT_THAT(Names(*tree), ElementsAre("src", "old", "gone.go", "main.go"));
  // gone.go and main.go: the file marked in place counts like the new one.
  EXPECT_EQ(tree->pathIndex.at("src")->Summary.String(), "2D");
  tree->SetSize(40, 12);
  EXPECT_THAT(PlainRows(tree->View()), ElementsAre("➜ ▾    src/                           2D",
                                                   "    ▾    old/                         1D",
                                                   "      ✖ D gone.go                deleted",
                                                   "    ✖ D main.go                  deleted"));
  // A placeholder is no file to open.
  tree->HandleKey(Key("down"));
  // Row 0 is "src" and row 1 "old", so the second press reaches gone.go.
  tree->HandleKey(Key("down"));
  EXPECT_EQ(tree->CurrentFilePath(), "");
}

TEST_F(EpisodeFileTreeTest, AFileTheEpisodeDeletedIsDrawnGoneButCanBeOpened) {
  auto tree =
      NewEpisodeFileTree({File("src/gone.go", episode::kChangeDeleted, 0), File("src/kept.go")});
  tree->SetSize(40, 12);
  auto rows = PlainRows(tree->View());
  // The folder and its two files, with gone.go sorted ahead of kept.go.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], ::testing::EndsWith("1D"));
  EXPECT_THAT(rows[1], ::testing::StartsWith("    ✖ D gone.go"));
  EXPECT_THAT(rows[1], ::testing::EndsWith("deleted"));
  EXPECT_THAT(rows[2], ::testing::EndsWith("10 B"));
  // The comparison's marks start over; the deletion stays drawn.
  tree->ResetChanges();
  rows = PlainRows(tree->View());
  // The "D" badge has turned blank, while the cross and the word "deleted" come from the node's
  // Deleted flag, which the reset does not touch.
  EXPECT_THAT(rows[1], ::testing::StartsWith("    ✖   gone.go"));
  EXPECT_THAT(rows[1], ::testing::EndsWith("deleted"));
  tree->HandleKey(Key("down"));
  // Unlike a placeholder, this file still gives its path.
  EXPECT_EQ(tree->CurrentFilePath(), "src/gone.go");
}

TEST_F(EpisodeFileTreeTest, ARepeatedPathKeepsTheNewerNodeInTheIndex) {
  auto tree = NewEpisodeFileTree({File("a.txt", 2, 1), File("a.txt", 3, 2)});
  // Both nodes keep a row; only the index entry is replaced.
  EXPECT_EQ(tree->nodes.size(), 2u);
  EXPECT_EQ(tree->pathIndex.at("a.txt")->Size, 2);
  EXPECT_EQ(tree->pathIndex.at("a.txt")->Change, 3);
}

TEST_F(EpisodeFileTreeTest, ChangesAreSetAndResetThroughTheIndex) {
  auto tree = NewEpisodeFileTree({File("d/a", 0), File("d/b", 0)});
  tree->ApplyChange("d/a", 2);
  // The tree has no such path, so neither the rows nor the counts change.
  tree->ApplyChange("missing", 3);
  EXPECT_EQ(tree->pathIndex.at("d")->Summary.String(), "1A");
  // "0" sorts before "a", so the new row appears first only if the children are sorted again.
  tree->EnsureDeleted("d/0-gone");
  EXPECT_THAT(Names(*tree), ElementsAre("d", "0-gone", "a", "b"));
  EXPECT_EQ(tree->pathIndex.at("d")->Summary.String(), "1A 1D");
  tree->ResetChanges();
  EXPECT_EQ(tree->pathIndex.at("d")->Summary.String(), "");
  // d/a, d/b and the placeholder, which stays in the tree after the reset.
  EXPECT_EQ(tree->pathIndex.at("d")->Summary.Unchanged, 3);
}

TEST_F(EpisodeFileTreeTest, RowsAreLaidOutInCells) {
  auto tree = NewEpisodeFileTree(
      {File("src/日本語.go", 3, 2048), File("src/b.go", 2, 10), File("z.txt", 0, 1536)});
  tree->SetSize(32, 10);
  // Kept with its escapes, as the checks on colour below need them.
  const std::string view = tree->View();
  // Every row is exactly the tree's width, wide characters counted twice.
  for (std::string_view row : term::SplitLines(view)) EXPECT_EQ(term::StringWidth(row), 32) << row;
  // The Japanese name takes 6 cells for 3 characters, so its row has fewer characters than the
  // others but the same width. It sorts after b.go because its first byte is higher.
  EXPECT_THAT(PlainRows(view),
              ElementsAre("➜ ▾    src/                1M 1A", "      A b.go                10 B",
                          "      M 日本語.go           2 KB", "      z.txt               1.5 KB"));

  // The badges and the cursor keep their colours.
  EXPECT_THAT(view, HasSubstr("\x1b[1;38;5;42m➜ \x1b[0m\x1b[38;5;230m▾    src/"));
  EXPECT_EQ(renderChangeBadge(2, false), "\x1b[38;5;42mA\x1b[0m");
  EXPECT_EQ(renderChangeBadge(3, false), "\x1b[38;5;208mM\x1b[0m");
  EXPECT_EQ(renderChangeBadge(4, false), "\x1b[38;5;160mD\x1b[0m");
  EXPECT_EQ(renderChangeBadge(5, false), "\x1b[38;5;39mR\x1b[0m");
  EXPECT_EQ(renderChangeBadge(1, false), "\x1b[38;5;244m \x1b[0m");
  // An unknown change is shown as "?" rather than as unchanged.
  EXPECT_EQ(renderChangeBadge(7, false), "\x1b[38;5;244m?\x1b[0m");
  // A folder gets blanks whatever change is passed.
  EXPECT_EQ(renderChangeBadge(3, true), "  ");
}

TEST_F(EpisodeFileTreeTest, NamesFromTheDaemonCannotControlTheTerminal) {
  // The name carries a terminal sequence that sets the window title, ended by the bell character.
  auto tree = NewEpisodeFileTree({File("evil\x1b]0;owned\x07.txt")});
  const std::string view = tree->View();
  EXPECT_THAT(view, HasSubstr("evil\\x1b]0;owned\\x07.txt"));
  // Looks for the escape together with "]", since the row's own colour codes also contain the
  // escape character, followed by "[".
  EXPECT_EQ(view.find("\x1b]"), std::string::npos);
  EXPECT_EQ(view.find('\x07'), std::string::npos);
}

// ---- FileSearch -------------------------------------------------------------

TEST_F(EpisodeFileTreeTest, SearchStartsClosedAndEmpty) {
  FileSearch search = NewFileSearch();
  EXPECT_FALSE(search.Active());
  EXPECT_EQ(search.Query(), "");
  EXPECT_FALSE(search.input.Focused());
  EXPECT_EQ(search.input.Prompt, "/ ");
  EXPECT_EQ(search.input.Placeholder, "search files");
  EXPECT_EQ(search.View(80), "");
  // Closed, it takes nothing.
  const FileSearchUpdate ignored = search.Update(Key("a"));
  EXPECT_FALSE(ignored.QueryChanged);
  EXPECT_FALSE(ignored.Closed);
  // The key did not reach the input at all, so nothing typed while closed turns up later.
  EXPECT_EQ(search.input.Value(), "");
}

TEST_F(EpisodeFileTreeTest, SearchReportsOnlyChangesOfTheTrimmedQuery) {
  FileSearch search = NewFileSearch();
  search.Activate();
  EXPECT_TRUE(search.Active());
  EXPECT_TRUE(search.input.Focused());
  struct Step {
    std::string key;
    bool changed;
    std::string query;
  };
  // The steps build on each other. After the blank the field holds "re "; "left" puts the cursor
  // between the "e" and the blank, so "backspace" removes the "e".
  const Step steps[] = {
      {"r", true, "r"},         {"e", true, "re"},
      {" ", false, "re"},        // trimmed, the query is the same
      {"left", false, "re"},     // the cursor moves before the blank
      {"backspace", true, "r"},  // and the "e" goes
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    const FileSearchUpdate update = search.Update(Key(s.key));
    EXPECT_EQ(update.QueryChanged, s.changed);
    EXPECT_FALSE(update.Closed);
    EXPECT_EQ(search.Query(), s.query);
  }
  // The field keeps the blank that Query trims off.
  EXPECT_EQ(search.input.Value(), "r ");
}

TEST_F(EpisodeFileTreeTest, SearchKeepsAtMost256Characters) {
  FileSearch search = NewFileSearch();
  search.Activate();
  // 300 characters from two letters, so the result shows which end was cut: all 150 of "x" and the
  // first 106 of "y" are kept.
  const std::string pasted = std::string(150, 'x') + std::string(150, 'y');
  EXPECT_TRUE(search.Update(term::PasteMsg{pasted}).QueryChanged);
  EXPECT_EQ(search.Query(), pasted.substr(0, 256));
}

TEST_F(EpisodeFileTreeTest, ClosingTheSearchKeepsOrClearsTheFilter) {
  auto tree = NewEpisodeFileTree({File("docs/readme.md"), File("src/main.go")});
  FileSearch search = NewFileSearch();
  search.Activate();
  search.Update(term::PasteMsg{"main"});
  // The field does not know the tree: the caller applies the query as a filter and hands the count
  // back.
  search.SetMatches(tree->SetFilter(search.Query()));

  // ctrl+c: closed, query, count and filter kept; the field stays visible.
  FileSearchUpdate closed = search.Update(Key("ctrl+c"));
  EXPECT_FALSE(closed.QueryChanged);
  EXPECT_TRUE(closed.Closed);
  EXPECT_FALSE(search.Active());
  EXPECT_FALSE(search.input.Focused());
  EXPECT_EQ(search.Query(), "main");
  // A width of 0 leaves the line uncut.
  EXPECT_EQ(term::StripAnsi(search.View(0)), "/ main (1 matches)");
  // Follows what the update reports. Nothing changed here, so the filter is not applied again and
  // its rows stay.
  if (closed.QueryChanged) search.SetMatches(tree->SetFilter(search.Query()));
  EXPECT_THAT(Names(*tree), ElementsAre("src", "main.go"));

  // Opened again the cursor is at the end; esc clears everything.
  search.Activate();
  // Behind the four letters of "main".
  EXPECT_EQ(search.input.Position(), 4);
  closed = search.Update(Key("esc"));
  EXPECT_TRUE(closed.QueryChanged);
  EXPECT_TRUE(closed.Closed);
  EXPECT_EQ(search.Query(), "");
  EXPECT_EQ(search.input.Value(), "");
  EXPECT_EQ(search.Matches(), 0);
  // This time the query did change, to empty, so the filter is cleared and both folders and both
  // files return.
  if (closed.QueryChanged) search.SetMatches(tree->SetFilter(search.Query()));
  EXPECT_EQ(Names(*tree).size(), 4u);
  EXPECT_EQ(search.View(80), "");
}

TEST_F(EpisodeFileTreeTest, SearchLineIsCutByCells) {
  FileSearch search = NewFileSearch();
  search.Activate();
  search.Update(term::PasteMsg{"日本語"});
  search.SetMatches(12);
  EXPECT_EQ(term::StripAnsi(search.View(0)), "/ 日本語  (12 matches)");
  // After the 2 cells of the prompt each character takes 2, so they end at cells 4, 6 and 8. Width
  // 5 falls in the middle of one, 6 exactly between two, and 1 inside the prompt.
  for (int width : {1, 5, 6, 9, 14}) {
    SCOPED_TRACE(width);
    const std::string cut = search.View(width);
    EXPECT_LE(term::StringWidth(cut), width);
    // A cut inside a character's bytes would leave invalid UTF-8.
    EXPECT_TRUE(base::ValidUTF8(term::StripAnsi(cut)));
  }
  // The prompt and the first character fill 4 cells. The next one needs 2 and only 1 is left, so
  // it is dropped whole.
  EXPECT_EQ(term::StripAnsi(search.View(5)), "/ 日");
}

}  // namespace
}  // namespace quirn::tui

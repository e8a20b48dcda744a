// The files pane of the episode workspace: an episode snapshot's files as a
// scrolling, filterable tree with change badges, per-folder summaries and
// placeholders for files the previewed episode lacks.
//
// The workspace owns the tree by reference, so drawing a frame may resize
// it and move its scroll. Paths are found through the path index, never by
// walking the tree; the visible rows are a flat list rebuilt only when
// expansion, the filter or the content change, and drawing touches only the
// rows on screen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/episode/snapshot.h"
#include "pkg/term/msg.h"

namespace quirn::tui {

// Counts of the changed files below a folder.
struct changeSummary {
  int Added = 0;
  int Modified = 0;
  int Deleted = 0;
  int Renamed = 0;
  int Unchanged = 0;

  // The non-zero counts as "%dM", "%dA", "%dD", "%dR", in that order, joined
  // by one space; unchanged files are not shown.
  std::string String() const;
  changeSummary& operator+=(const changeSummary& other);
  bool operator==(const changeSummary&) const = default;
};

struct FileTreeNode {
  std::string Path;  // relative, "/"-separated; empty for the root
  std::string Name;  // last component; "/" for the root
  bool IsDir = false;
  // Made to show a file the previewed episode lacks (and its missing folders).
  bool Virtual = false;
  // A file whose deletion the previewed episode recorded: still listed (its
  // history stays), drawn as gone whatever the comparison marks.
  bool Deleted = false;
  int64_t Size = 0;  // a folder's is the sum of its children's
  // 0 none, 1 unchanged, 2 added, 3 modified, 4 deleted, 5 renamed.
  episode::ChangeType Change = 0;
  changeSummary Summary;
  std::vector<std::unique_ptr<FileTreeNode>> Children;  // folders first, then by name
  FileTreeNode* Parent = nullptr;                       // none for the root
  bool Expanded = false;
  int Depth = 0;  // 0 for the root
  bool Match = false;

  // Path and Name lower-cased once, so a filter keystroke only searches.
  std::string lowerPath;
  std::string lowerName;
};

// What a key did to the tree.
struct TreeKeyResult {
  bool SelectionChanged = false;
  bool Handled = false;
  bool operator==(const TreeKeyResult&) const = default;
};

class EpisodeFileTree {
 public:
  // At least 10 wide and 3 high; 0 or less keeps the old size.
  void SetSize(int w, int h);
  // The rows from `offset`, `height` of them, or the empty-tree note.
  std::string View() const;
  // Up, down, right, left (the shared bindings, in that order), then "enter".
  TreeKeyResult HandleKey(const term::KeyMsg& key);
  // The node of the selected row; null when there are no rows.
  FileTreeNode* CurrentNode() const;
  // The selected file's path; empty for a folder or a placeholder.
  std::string CurrentFilePath() const;
  // Keeps the files whose path holds the query (trimmed, without regard to
  // case) and the folders on the way to them or whose name holds it; the
  // number of matching files that are not placeholders.
  int SetFilter(std::string_view query);

  // Every file unchanged.
  void ResetChanges();
  void ApplyChange(const std::string& path, episode::ChangeType change);
  // A placeholder for a file the tree lacks, in its sorted place.
  void EnsureDeleted(const std::string& path);

  // The steps the workspace drives itself.
  void insertFile(const episode::FileSnapshot& file);
  void sortChildrenRecursive(FileTreeNode* node);
  // The node's summary (and a folder's size) from its children, stored and returned.
  changeSummary recompute(FileTreeNode* node);
  void rebuildFlat();
  void appendVisible(FileTreeNode* node);
  void ensureSelection();
  void ensureVisible();
  // Marks the path deleted, making a placeholder (and its missing folders)
  // when the tree lacks it. The caller sorts, recomputes and rebuilds.
  void ensureDeletedPlaceholder(const std::string& path);
  int markAllMatches(FileTreeNode* node);
  int applyFilter(FileTreeNode* node, const std::string& filter);
  std::string renderNode(const FileTreeNode& node, bool selected) const;

  std::unique_ptr<FileTreeNode> root;
  // Every node by path, the root under "". A repeated path keeps the newer node.
  std::unordered_map<std::string, FileTreeNode*> pathIndex;
  std::vector<FileTreeNode*> nodes;  // the visible rows, root excluded
  int selected = 0;
  int offset = 0;
  int width = 40;
  int height = 12;
  std::string filter;  // trimmed, lower-case

 private:
  // Every node but the root in the order it was made, so a folder comes
  // before everything below it: the filter runs down this list, not the tree.
  std::vector<FileTreeNode*> allNodes_;

  // The folder node for `path`, made (with its missing parents) when absent.
  FileTreeNode* ensureDir(std::string_view path, bool placeholder);
  FileTreeNode* addChild(FileTreeNode* parent, std::unique_ptr<FileTreeNode> child);
};

std::shared_ptr<EpisodeFileTree> NewEpisodeFileTree(
    const std::vector<episode::FileSnapshot>& files);

// One cell for a file's change ("A", "M", "D", "R", " " or "?"), coloured;
// two blanks for a folder.
std::string renderChangeBadge(episode::ChangeType change, bool isDir);

}  // namespace quirn::tui

/*
 * Builds a folder tree from a flat list of file snapshots and draws it as a scrolling list of
 * rows. Nodes are owned through their parent's Children, while pathIndex, allNodes_ and nodes hold
 * raw pointers to them. The public calls that mark a change finish with recompute and then
 * rebuildFlat, which refills the rows and clamps the selection. Keys and the filter alter the
 * Expanded or Match flags and rebuild the rows in the same way. Drawing reads the flat list from
 * offset on, so flags changed by hand do not show until rebuildFlat runs.
 */
#include "pkg/tui/episode_file_tree.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/term/binding.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/format.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/styles.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

constexpr episode::ChangeType kUnchanged = 1;
constexpr episode::ChangeType kAdded = 2;
constexpr episode::ChangeType kModified = 3;
constexpr episode::ChangeType kDeleted = 4;
constexpr episode::ChangeType kRenamed = 5;

std::unique_ptr<FileTreeNode> MakeNode(std::string path, std::string name, bool is_dir) {
  auto node = std::make_unique<FileTreeNode>();
  // Both lower-cased copies must be taken before the moves below, which leave path and name
  // without a usable value.
  node->lowerPath = lowerText(path);
  node->lowerName = lowerText(name);
  node->Path = std::move(path);
  node->Name = std::move(name);
  node->IsDir = is_dir;
  node->Expanded = is_dir;
  // A new node passes appendVisible's own filter test until a filter pass runs over it.
  node->Match = true;
  return node;
}

// Text at `cells` wide: padded with blanks, wrapped when longer.
std::string AtWidth(std::string_view text, int cells) {
  return term::Style().Width(cells).Render(text);
}

}  // namespace

std::string changeSummary::String() const {
  std::string out;
  // The blank goes in front of every count but the first one written, so skipped zeros leave no
  // gap: Modified 1 and Deleted 3 give "1M 3D".
  auto add = [&out](int n, char tag) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", n, tag);
  };
  add(Modified, 'M');
  add(Added, 'A');
  add(Deleted, 'D');
  add(Renamed, 'R');
  return out;
}

changeSummary& changeSummary::operator+=(const changeSummary& other) {
  Added += other.Added;
  Modified += other.Modified;
  Deleted += other.Deleted;
  Renamed += other.Renamed;
  Unchanged += other.Unchanged;
  return *this;
}

std::shared_ptr<EpisodeFileTree> NewEpisodeFileTree(
    const std::vector<episode::FileSnapshot>& files) {
  auto tree = std::make_shared<EpisodeFileTree>();
  tree->root = MakeNode("", "/", true);
  // Room for the files and about as many folders; this is only a hint, and the map still grows
  // past it.
  tree->pathIndex.reserve(files.size() * 2);
  // The root does not go through addChild, so it is indexed by hand and stays out of allNodes_.
  tree->pathIndex[""] = tree->root.get();
  for (const episode::FileSnapshot& file : files) tree->insertFile(file);
  // Inserting only appends children, so the sort has to come before rebuildFlat copies their order
  // into the rows.
  tree->sortChildrenRecursive(tree->root.get());
  tree->recompute(tree->root.get());
  tree->rebuildFlat();
  return tree;
}

// The raw pointer is taken before ownership moves into Children. It stays valid when that vector
// grows or is sorted, because only the owning pointers move, not the nodes. Depth comes from the
// parent, so the parent must already be in the tree.
FileTreeNode* EpisodeFileTree::addChild(FileTreeNode* parent, std::unique_ptr<FileTreeNode> child) {
  child->Parent = parent;
  child->Depth = parent->Depth + 1;
  FileTreeNode* raw = child.get();
  parent->Children.push_back(std::move(child));
  pathIndex[raw->Path] = raw;
  allNodes_.push_back(raw);
  return raw;
}

// Looks up each longer prefix in turn and makes the folders that are absent: "a/b/c" tries "a",
// then "a/b", then "a/b/c". The placeholder flag is set only on folders made here; one that
// already exists keeps its own.
FileTreeNode* EpisodeFileTree::ensureDir(std::string_view path, bool placeholder) {
  FileTreeNode* parent = root.get();
  size_t start = 0;
  // After the last component start is path.size() + 1, which ends the loop. A leading slash gives
  // the prefix "", which is the root's own entry, so the walk simply goes on from the root.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string prefix(path.substr(0, slash));
    auto found = pathIndex.find(prefix);
    // A file found under this prefix cannot hold children, so a folder is made instead and takes
    // over the index entry.
    if (found != pathIndex.end() && found->second->IsDir) {
      parent = found->second;
    } else {
      auto dir = MakeNode(prefix, std::string(path.substr(start, slash - start)), true);
      dir->Virtual = placeholder;
      parent = addChild(parent, std::move(dir));
    }
    start = slash + 1;
  }
  return parent;
}

void EpisodeFileTree::insertFile(const episode::FileSnapshot& file) {
  // The empty path is the root's key in pathIndex, and a file stored under it would displace the
  // root there.
  if (file.Path.empty()) return;
  const size_t last = file.Path.rfind('/');
  FileTreeNode* parent = root.get();
  if (last != std::string::npos)
    parent = ensureDir(std::string_view(file.Path).substr(0, last), false);
  auto node = MakeNode(file.Path,
                       last == std::string::npos ? file.Path : file.Path.substr(last + 1), false);
  node->Expanded = false;
  node->Size = file.Size;
  node->Change = file.Change;
  // Kept apart from Change, which ApplyChange and ResetChanges overwrite, so the file goes on
  // being drawn as gone.
  node->Deleted = file.Change == episode::kChangeDeleted;
  addChild(parent, std::move(node));
}

void EpisodeFileTree::sortChildrenRecursive(FileTreeNode* node) {
  if (node == nullptr) return;
  // Names compare byte by byte, so "B" comes before "a". The sort is stable, so two files with the
  // same name stay in the order they were added.
  std::ranges::stable_sort(node->Children, [](const auto& a, const auto& b) {
    if (a->IsDir != b->IsDir) return a->IsDir;
    return a->Name < b->Name;
  });
  for (auto& child : node->Children) {
    if (child->IsDir) sortChildrenRecursive(child.get());
  }
}

// Works from the leaves up: each child returns its own totals, which are added to the folder's.
// Only the given node and those below it are refreshed, so the callers here start at the root to
// keep the folders above a change right.
changeSummary EpisodeFileTree::recompute(FileTreeNode* node) {
  if (node == nullptr) return {};
  changeSummary summary;
  if (!node->IsDir) {
    switch (node->Change) {
      case 0:
      case kUnchanged:
        summary.Unchanged = 1;
        break;
      case kAdded:
        summary.Added = 1;
        break;
      case kModified:
        summary.Modified = 1;
        break;
      case kDeleted:
        summary.Deleted = 1;
        break;
      case kRenamed:
        summary.Renamed = 1;
        break;
      // An unknown change adds to no count, though the file's size still goes into its folder's.
      default:
        break;
    }
  } else {
    int64_t size = 0;
    for (auto& child : node->Children) {
      summary += recompute(child.get());
      // Read after the recursive call, which has just refreshed this size if the child is a
      // folder.
      size += child->Size;
    }
    node->Size = size;
  }
  node->Summary = summary;
  return summary;
}

// The selection is a row number, not a node: rows that appear or vanish above it change which node
// it points at.
void EpisodeFileTree::rebuildFlat() {
  nodes.clear();
  appendVisible(root.get());
  ensureSelection();
}

void EpisodeFileTree::appendVisible(FileTreeNode* node) {
  if (node == nullptr) return;
  const bool is_root = node == root.get();
  // A folder that does not match hides everything below it. That loses no match, because
  // applyFilter marks the folders above each one.
  if (!is_root && !filter.empty() && !node->Match) return;
  if (!is_root) nodes.push_back(node);
  // A filter opens every matching folder without touching Expanded, so clearing it brings the
  // collapsed folders back as they were.
  if (node->IsDir && (!filter.empty() || node->Expanded || is_root)) {
    for (auto& child : node->Children) appendVisible(child.get());
  }
}

void EpisodeFileTree::ensureSelection() {
  if (nodes.empty()) {
    selected = 0;
    offset = 0;
    return;
  }
  // There is at least one row here, so the upper bound is not below 0, as std::clamp requires.
  selected = std::clamp(selected, 0, static_cast<int>(nodes.size()) - 1);
  ensureVisible();
}

// Moves the scroll by the least that shows the selection. With height 3, offset 0 and row 4
// selected, offset becomes 4 - 3 + 1 = 2 and rows 2 to 4 are in view.
void EpisodeFileTree::ensureVisible() {
  if (selected < offset) offset = selected;
  if (selected >= offset + height) offset = selected - height + 1;
  if (offset < 0) offset = 0;
}

// Width and height are judged separately: (4, 5) gives 10 by 5. A lower height can leave the
// selected row below the window, so the scroll is fitted again.
void EpisodeFileTree::SetSize(int w, int h) {
  if (w > 0) width = std::max(w, 10);
  if (h > 0) height = std::max(h, 3);
  ensureSelection();
  ensureVisible();
}

FileTreeNode* EpisodeFileTree::CurrentNode() const {
  if (selected < 0 || selected >= static_cast<int>(nodes.size())) return nullptr;
  return nodes[static_cast<size_t>(selected)];
}

std::string EpisodeFileTree::CurrentFilePath() const {
  const FileTreeNode* node = CurrentNode();
  // Only Virtual rules a file out: one whose deletion the snapshot recorded still gives its path.
  if (node == nullptr || node->IsDir || node->Virtual) return "";
  return node->Path;
}

// The first branch that takes the key decides. A move stopped at the first or last row is still
// Handled, so the caller can tell it from a key the tree has no use for. Opening or closing a
// folder reports no selection change, since the selected row keeps its node.
TreeKeyResult EpisodeFileTree::HandleKey(const term::KeyMsg& key) {
  if (nodes.empty()) return {};
  const int last = static_cast<int>(nodes.size()) - 1;
  FileTreeNode* node = CurrentNode();
  if (term::Matches(key, keyUp)) {
    if (selected <= 0) return {false, true};
    --selected;
    ensureVisible();
    return {true, true};
  }
  if (term::Matches(key, keyDown)) {
    if (selected >= last) return {false, true};
    ++selected;
    ensureVisible();
    return {true, true};
  }
  // No value means the key is not a jump key, and the branches below get their turn.
  if (auto to = listJump(key.Key, selected, last + 1, height)) {
    if (*to == selected) return {false, true};
    selected = *to;
    ensureVisible();
    return {true, true};
  }
  if (term::Matches(key, keyRight)) {
    if (node != nullptr && node->IsDir && !node->Expanded && !node->Children.empty()) {
      node->Expanded = true;
      rebuildFlat();
      return {false, true};
    }
    return {};
  }
  if (term::Matches(key, keyLeft)) {
    if (node == nullptr) return {};
    // An open folder closes first; only a second press goes to its parent.
    if (node->IsDir && node->Expanded) {
      node->Expanded = false;
      rebuildFlat();
      return {false, true};
    }
    // The root has no row, so a top-level node has nowhere to go.
    if (node->Parent == nullptr || node->Parent == root.get()) return {};
    auto found = pathIndex.find(node->Parent->Path);
    if (found == pathIndex.end()) return {};
    const auto row = std::ranges::find(nodes, found->second);
    if (row == nodes.end()) return {};
    selected = static_cast<int>(row - nodes.begin());
    ensureVisible();
    return {true, true};
  }
  if (key.Key == "enter") {
    if (node == nullptr || !node->IsDir) return {};
    node->Expanded = !node->Expanded;
    rebuildFlat();
    return {false, true};
  }
  return {};
}

// From the root it runs down the flat list; from any other node it recurses into that subtree.
// Placeholders are marked but not counted.
int EpisodeFileTree::markAllMatches(FileTreeNode* node) {
  if (node == nullptr) return 0;
  if (node == root.get()) {
    root->Match = true;
    int count = 0;
    for (FileTreeNode* n : allNodes_) {
      n->Match = true;
      if (!n->IsDir && !n->Virtual) ++count;
    }
    return count;
  }
  node->Match = true;
  int count = (!node->IsDir && !node->Virtual) ? 1 : 0;
  for (auto& child : node->Children) count += markAllMatches(child.get());
  return count;
}

// The text must already be lower-case, since it is searched for in lowerPath and lowerName.
// SetFilter sees to that.
int EpisodeFileTree::applyFilter(FileTreeNode* node, const std::string& f) {
  if (node == nullptr) return 0;
  if (node == root.get()) {
    // A node matches when it or anything below it matches on its own, so
    // each match is carried up until a folder already marked. A folder
    // comes before its contents in the list: it is cleared before any of
    // them can mark it.
    root->Match = false;
    int count = 0;
    for (FileTreeNode* n : allNodes_) {
      n->Match = false;
      // Files are searched by whole path, folders by name alone: "src" matches src/sub/a.go but
      // not the folder src/sub itself, which is marked through the file.
      if ((n->IsDir ? n->lowerName : n->lowerPath).find(f) == std::string::npos) continue;
      if (!n->IsDir && !n->Virtual) ++count;
      // Each node is marked at most once in a pass, so all the climbing together costs no more
      // than one trip down the list.
      for (FileTreeNode* up = n; up != nullptr && !up->Match; up = up->Parent) up->Match = true;
    }
    return count;
  }
  if (!node->IsDir) {
    node->Match = node->lowerPath.find(f) != std::string::npos;
    return (node->Match && !node->Virtual) ? 1 : 0;
  }
  int count = 0;
  bool child_matches = false;
  // Below the root the result travels upwards instead: a child's Match is read after its own call
  // has set it.
  for (auto& child : node->Children) {
    count += applyFilter(child.get(), f);
    child_matches = child_matches || child->Match;
  }
  node->Match = child_matches || node->lowerName.find(f) != std::string::npos;
  return count;
}

int EpisodeFileTree::SetFilter(std::string_view query) {
  filter = lowerText(base::TrimSpace(query));
  const int count = filter.empty() ? markAllMatches(root.get()) : applyFilter(root.get(), filter);
  rebuildFlat();
  return count;
}

void EpisodeFileTree::ensureDeletedPlaceholder(const std::string& path) {
  if (path.empty()) return;
  if (auto found = pathIndex.find(path); found != pathIndex.end()) {
    found->second->Change = kDeleted;
    found->second->Virtual = true;
    found->second->Match = true;
    return;
  }
  const size_t last = path.rfind('/');
  FileTreeNode* parent = root.get();
  // Only the folders missing on the way become placeholders.
  if (last != std::string::npos) parent = ensureDir(std::string_view(path).substr(0, last), true);
  auto node = MakeNode(path, last == std::string::npos ? path : path.substr(last + 1), false);
  node->Expanded = false;
  node->Change = kDeleted;
  node->Virtual = true;
  addChild(parent, std::move(node));
}

void EpisodeFileTree::ResetChanges() {
  // Virtual is left alone, so a placeholder still reads "deleted" while it is counted as
  // unchanged.
  for (auto& [path, node] : pathIndex) {
    if (!node->IsDir) node->Change = kUnchanged;
  }
  recompute(root.get());
  rebuildFlat();
}

// A path the tree does not hold is ignored. Each call recomputes and rebuilds the whole tree.
void EpisodeFileTree::ApplyChange(const std::string& path, episode::ChangeType change) {
  auto found = pathIndex.find(path);
  if (found == pathIndex.end()) return;
  found->second->Change = change;
  recompute(root.get());
  rebuildFlat();
}

void EpisodeFileTree::EnsureDeleted(const std::string& path) {
  ensureDeletedPlaceholder(path);
  // A new placeholder is appended last among its siblings, so it must be sorted in before the rows
  // are rebuilt.
  sortChildrenRecursive(root.get());
  recompute(root.get());
  rebuildFlat();
}

std::string EpisodeFileTree::View() const {
  if (nodes.empty()) {
    return filter.empty() ? "No files tracked in this episode." : "No matches.";
  }
  // The casts need an offset of 0 or more, which ensureVisible keeps. With 10 rows, offset 8 and
  // height 5, only rows 8 and 9 are drawn.
  const size_t end =
      std::min(nodes.size(), static_cast<size_t>(offset) + static_cast<size_t>(height));
  std::string out;
  for (size_t row = static_cast<size_t>(offset); row < end; ++row) {
    if (row > static_cast<size_t>(offset)) out += '\n';
    out += renderNode(*nodes[row], static_cast<int>(row) == selected);
  }
  return out;
}

std::string EpisodeFileTree::renderNode(const FileTreeNode& node, bool is_selected) const {
  // The root has no row, so depth 1 starts at the left edge: depth 3 is indented by 4 blanks.
  const std::string indent(static_cast<size_t>(std::max(node.Depth - 1, 0)) * 2, ' ');
  std::string_view icon = "  ";
  if (node.IsDir) {
    icon = node.Children.empty() ? "▹ " : (node.Expanded ? "▾ " : "▸ ");
  } else if (node.Virtual || node.Deleted) {
    icon = "✖ ";
  }
  // Names come from the daemon: an escape sequence in one is shown, not run.
  std::string name = ui::RecordedCell(node.Name);
  if (node.IsDir) name += '/';
  if (node.Virtual || node.Deleted) name = treeVirtualStyle.Render(name);
  const std::string label =
      fmt::format("{}{}{} {}", indent, icon, renderChangeBadge(node.Change, node.IsDir), name);

  std::string detail;
  if (node.IsDir) {
    detail = node.Summary.String();
  } else if (node.Virtual || node.Deleted) {
    detail = "deleted";
  } else if (node.Size > 0) {
    // A snapshot listed without contents carries no sizes: none is shown
    // rather than "0 B" for every file.
    detail = episode::FormatFileSize(node.Size);
  }

  // Two cells of the width go to the cursor mark, or to the blanks that stand in for it.
  const int inner = std::max(width - 2, 1);
  std::string text;
  if (detail.empty()) {
    text = label;
  } else {
    const int d = term::StringWidth(detail);
    // At width 40 inner is 38, so beside "2D" the label gets 35 cells, one blank follows and the
    // detail ends at the edge. When the detail leaves no cell for the label, as "deleted" does at
    // width 10, the label takes the whole inner width rather than a width of 0 or less.
    const std::string drawn = AtWidth(label, d + 1 < inner ? inner - d - 1 : inner);
    const int gap = std::max(inner - term::Width(drawn) - d, 1);
    text = drawn + std::string(static_cast<size_t>(gap), ' ') +
           (node.IsDir ? treeDirInfoStyle : treeFileInfoStyle).Render(detail);
  }
  text = AtWidth(text, inner);
  std::string row = is_selected
                        ? treeCursorStyle.Render("➜ ") + treeSelectedStyle.Width(inner).Render(text)
                        : "  " + text;
  return AtWidth(row, width);
}

std::string renderChangeBadge(episode::ChangeType change, bool isDir) {
  // One cell more than a file's badge, so a folder's name starts one cell further right than a
  // file's at the same depth.
  if (isDir) return "  ";
  switch (change) {
    case 0:
    case kUnchanged:
      return badgeOtherStyle.Render(" ");
    case kAdded:
      return badgeAddedStyle.Render("A");
    case kModified:
      return badgeModifiedStyle.Render("M");
    case kDeleted:
      return badgeDeletedStyle.Render("D");
    case kRenamed:
      return badgeRenamedStyle.Render("R");
    default:
      return badgeOtherStyle.Render("?");
  }
}

}  // namespace quirn::tui

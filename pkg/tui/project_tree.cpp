/*
 * Turns a flat list of file states into a folder tree, moves a selection over it and draws it as
 * text. SetProjectState stores a state and rebuilds the tree; Update then changes the selection,
 * the folds and the display switches, or emits a request to view a file. The selection is a line
 * number, not a node. Walk, Count and Find therefore have to visit nodes in the same order, parent
 * before children and only into expanded folders, or the highlighted line and the one Enter acts
 * on would differ.
 */
#include "pkg/tui/project_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "pkg/term/style.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/format.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives "src" for "src/a.go" and an empty string for a file at the top level, which
// buildTreeStructure maps to the root.
std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder's running paths, skipping empty components and ".".
std::vector<std::pair<std::string, std::string>> Components(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;  // name, running path
  std::string running;
  size_t start = 0;
  // The bound includes dir.size() so that a trailing slash ends in one empty part, which is
  // skipped. "a//./b" yields a with path "a" and b with path "a/b"; an empty folder yields
  // nothing.
  while (start <= dir.size()) {
    const size_t slash = dir.find('/', start);
    const std::string part =
        dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") {
      running = running.empty() ? part : running + "/" + part;
      out.emplace_back(part, running);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Any other change value gives no label, so the file is drawn without one.
std::string ChangeLabel(const std::string& change) {
  if (change == "create") return "[Created]";
  if (change == "delete") return "[Deleted]";
  if (change == "modify") return "[Modified]";
  return "";
}

std::string HourMinute(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

// One drawn line. The node is borrowed from the tree, so a Line must not outlive it; prefix holds
// the guides of the folders above, and last picks the corner or the tee in front of the name.
struct Line {
  const TreeNode* node;
  std::string prefix;
  bool last;
};

// The visible lines with their prefixes, in walk order.
void Walk(const TreeNode& dir, const std::string& prefix, std::vector<Line>& out) {
  for (size_t i = 0; i < dir.Children.size(); ++i) {
    const TreeNode& child = *dir.Children[i];
    const bool last = i + 1 == dir.Children.size();
    out.push_back({&child, prefix, last});
    // Below a folder that is the last of its siblings the column stays blank; below any other the
    // bar runs on to the next sibling.
    if (child.IsDir && child.Expanded) Walk(child, prefix + (last ? "    " : "│   "), out);
  }
}

// Must equal the number of lines Walk produces, since it bounds the downward move of the
// selection. The folder passed in is not counted itself.
int Count(const TreeNode& dir) {
  int n = 0;
  for (const auto& child : dir.Children) {
    ++n;
    if (child->IsDir && child->Expanded) n += Count(*child);
  }
  return n;
}

std::shared_ptr<TreeNode> Find(const std::shared_ptr<TreeNode>& dir, int& line) {
  for (const auto& child : dir->Children) {
    if (line == 0) return child;
    --line;
    if (child->IsDir && child->Expanded) {
      if (auto found = Find(child, line)) return found;
    }
  }
  return nullptr;
}

}  // namespace

// Works in two passes over the sorted files: the first makes every folder, the second adds the
// files. Each folder therefore lists its subfolders before its own files. A path given twice
// becomes two nodes, in input order thanks to the stable sort.
std::shared_ptr<TreeNode> buildTreeStructure(const std::vector<client::FileState>& files) {
  auto root = std::make_shared<TreeNode>();
  root->Name = ".";
  root->IsDir = true;
  root->Expanded = true;
  // Finds folders by running path. The plain pointers stay valid while Children vectors grow,
  // because each node is a separate heap object owned by its parent.
  std::unordered_map<std::string, TreeNode*> dirs{{"", root.get()}, {".", root.get()}};

  std::vector<const client::FileState*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Path < b->Path; });

  std::string previous = "\x01";
  for (const client::FileState* f : sorted) {
    // Sorted paths keep a folder's files together: its chain is made once.
    std::string dir = DirectoryPart(f->Path);
    // Only a shortcut. A folder can come up again after one of its subfolders, as in a/b, a/c/d,
    // a/z; the lookup in dirs is what prevents a second node.
    if (dir == previous) continue;
    previous = dir;
    std::string parent;
    for (const auto& [name, running] : Components(dir)) {
      if (!dirs.contains(running)) {
        auto node = std::make_shared<TreeNode>();
        node->Name = name;
        node->Path = running;
        node->IsDir = true;
        // The pointer is recorded before the move below empties node. The parent is always in
        // dirs: it is the root or the component handled just before.
        dirs[running] = node.get();
        dirs[parent]->Children.push_back(std::move(node));
      }
      parent = running;
    }
  }
  // Must differ from the empty string, the folder of top-level files: otherwise a first file there
  // would look like a repeat, find last_node still null and be skipped.
  std::string last_dir = "\x01";
  TreeNode* last_node = nullptr;
  for (const client::FileState* f : sorted) {
    std::string dir = DirectoryPart(f->Path);
    if (dir != last_dir) {
      const auto it = dirs.find(dir);
      last_node = it == dirs.end() ? nullptr : it->second;
      last_dir = std::move(dir);
    }
    if (last_node == nullptr) continue;
    auto node = std::make_shared<TreeNode>();
    node->Name = LastComponent(f->Path);
    node->Path = f->Path;
    // The node keeps its own copy of the state, independent of the caller's list. Folders get no
    // File, so code has to check IsDir before using it.
    node->File = std::make_shared<const client::FileState>(*f);
    last_node->Children.push_back(std::move(node));
  }
  return root;
}

std::string formatSize(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  // Each round moves up one unit: 1536 skips the loop and prints "1.5 KB", 1048576 takes one round
  // and prints "1.0 MB". The largest int64_t takes five rounds and reaches E, the last letter, so
  // the index stays in range.
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

// The tree is built from the member, so files has to be moved in first. Folds are not carried
// over, as all nodes are new, while selectedIdx keeps its value. An empty list leaves no tree,
// which ViewWithin shows as a message.
void ProjectTreeModel::SetProjectState(ProjectState state) {
  currentExchange = std::move(state.ExchangeID);
  currentTime = state.Timestamp;
  files = std::move(state.Files);
  stats = state.Stats;
  loading = false;
  treeRoot = files.empty() ? nullptr : buildTreeStructure(files);
}

void ProjectTreeModel::SetLoading(bool on, double progress, const std::string& status) {
  loading = on;
  loadProgress = progress;
  loadStatus = status;
}

// Loads nothing itself and leaves the model as it is; it only emits the message that asks for the
// state.
term::Cmd ProjectTreeModel::LoadStateAtExchange(const std::string& exchange_id) const {
  return term::Emit(ProjectStateLoadingMsg{exchange_id});
}

int ProjectTreeModel::visibleCount() const { return treeRoot ? Count(*treeRoot) : 0; }

// Null for a negative line, a line past the last visible one or no tree. The parameter is a copy,
// so Find's countdown does not touch the caller's selection.
std::shared_ptr<TreeNode> ProjectTreeModel::nodeAt(int line) const {
  if (!treeRoot || line < 0) return nullptr;
  return Find(treeRoot, line);
}

term::Cmd ProjectTreeModel::Update(const term::Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  const std::string& k = key->Key;
  if (k == "up" || k == "k") {
    selectedIdx = std::max(selectedIdx - 1, 0);
  } else if (k == "down" || k == "j") {
    // Checked against the visible lines, so the selection stops at the last one and does not move
    // when there is no tree.
    if (selectedIdx + 1 < visibleCount()) ++selectedIdx;
  } else if (k == "enter" || k == " ") {
    const auto node = nodeAt(selectedIdx);
    if (!node) return nullptr;
    if (node->IsDir) {
      // Folding changes only the lines after this one, so selectedIdx still names the same folder.
      node->Expanded = !node->Expanded;
      return nullptr;
    }
    return term::Emit(FileViewRequestMsg{node->File->Path, static_cast<int>(node->File->Version),
                                         node->File->ExchangeID});
  } else if (k == "m") {
    showMetadata = !showMetadata;
  } else if (k == "c") {
    highlightChanges = !highlightChanges;
  }
  return nullptr;
}

std::string ProjectTreeModel::fileIcon(const client::FileState& file) const {
  // With highlighting on, a known change type wins over the extension; any other value falls
  // through to the icon by extension.
  if (highlightChanges) {
    if (file.ChangeType == "create") return "🟢";
    if (file.ChangeType == "delete") return "🔴";
    if (file.ChangeType == "modify") return "🟡";
  }
  // Only the last component is searched, so a dot in a folder name is no extension. The comparison
  // is case-sensitive, and a file named just ".json" counts as having that extension.
  const std::string name = LastComponent(file.Path);
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (ext == ".go") return "🐹";
  if (ext == ".js" || ext == ".ts") return "📜";
  if (ext == ".md") return "📝";
  if (ext == ".json") return "⚙️";
  if (ext == ".yaml" || ext == ".yml") return "📋";
  return "📄";
}

// Draws the screen within the given number of lines; zero or less means no limit, and the whole
// tree is drawn.
std::string ProjectTreeModel::ViewWithin(int lines) const {
  static const term::Style kHeader = term::Style().Bold().Foreground("42").Padding(0, 2);
  static const term::Style kLoading = term::Style().Foreground("214").Padding(0, 2);
  static const term::Style kEmpty = term::Style().Foreground("244").Italic().Padding(2, 4);
  static const term::Style kTree = term::Style().Foreground("252").Padding(0, 2);
  static const term::Style kSelected = term::Style().Foreground("0").Background("42").Bold();
  static const term::Style kStats = term::Style().Foreground("244").Padding(0, 2);
  static const term::Style kHelp = term::Style().Foreground("244").Italic().Padding(0, 2);

  std::string out;
  if (!currentExchange.empty()) {
    const base::CivilTime c = base::ToCivil(currentTime, true);
    // The month is clamped before it indexes the table, so a value outside 1 to 12 cannot read
    // past it.
    out += kHeader.Render(fmt::format("Project State @ Exchange {} ({} {:02} {:02}:{:02}:{:02})",
                                      ui::RecordedCell(prefixBytes(currentExchange, 8)),
                                      kMonths[std::clamp(c.month, 1, 12) - 1], c.day, c.hour,
                                      c.minute, c.second));
  } else {
    out += kHeader.Render("Project State (No exchange selected)");
  }
  out += "\n\n";
  int fixed = 6;  // header, blank, blank, legend, blank, help
  if (loading) {
    const double p = std::clamp(loadProgress, 0.0, 1.0);
    // Progress is a fraction: 0.33 fills 13 of the 40 cells.
    const int filled = std::clamp(static_cast<int>(40 * p), 0, 40);
    std::string bar;
    for (int i = 0; i < 40; ++i) bar += i < filled ? "█" : "░";
    out += kLoading.Render(fmt::format("Loading: {} {:.0f}% ({})", bar, 100 * loadProgress,
                                       ui::RecordedCell(loadStatus))) +
           "\n\n";
    fixed += 2;
  }
  if (treeRoot) {
    std::vector<Line> all;
    all.reserve(files.size());
    Walk(*treeRoot, "", all);
    const int total = static_cast<int>(all.size());
    // A height of 30 leaves 24 rows for the tree, or 22 with the loading bar. At least 3 rows are
    // kept, even if the screen then exceeds the height asked for.
    const int rows = lines > 0 ? std::max(lines - fixed, 3) : total;
    int first = 0;
    if (total > rows) {
      const int anchor = std::clamp(selectedIdx, 0, total - 1);
      // Centres the window on the selection and stops it at both ends. With 100 lines and 24 rows,
      // selection 50 starts at 38, selection 5 at 0 and selection 98 at 76.
      first = std::clamp(anchor - rows / 2, 0, total - rows);
    }
    const int end = std::min(total, first + rows);
    std::string text;
    for (int i = first; i < end; ++i) {
      const Line& line = all[i];
      const TreeNode& node = *line.node;
      const std::string name = ui::RecordedCell(node.Name);
      std::string value;
      if (node.IsDir) {
        value = fmt::format("{} 📁 {}", node.Expanded ? "▾" : "▸", name);
      } else if (showMetadata) {
        value = fmt::format("{} {}  v{}  {}  {}  {}", fileIcon(*node.File), name,
                            node.File->Version, HourMinute(node.File->ModTime),
                            formatSize(node.File->Size), ChangeLabel(node.File->ChangeType));
      } else {
        value =
            fmt::format("{} {} {}", fileIcon(*node.File), name, ChangeLabel(node.File->ChangeType));
      }
      // Only the entry is highlighted; the guides are added afterwards and keep the tree's style.
      if (i == selectedIdx) value = kSelected.Render(value);
      if (i > first) text += "\n";
      text += line.prefix + (line.last ? "└── " : "├── ") + value;
    }
    out += kTree.Render(text);
  } else if (files.empty() && !loading) {
    // Held back while loading, when an empty list does not yet mean that the exchange has no
    // files.
    out += kEmpty.Render("No files found at this exchange");
  }
  out += "\n\n";
  // Without files the legend's line stays empty, but the breaks around it remain, so the help
  // keeps its distance from the tree. The counts come from the state's stats, not from the nodes.
  if (stats.TotalFiles != 0) {
    out += kStats.Render(
        fmt::format("Legend: 🟢 New ({})  🟡 Modified ({})  🔴 Deleted ({})  📄 Unchanged ({})  "
                    "•  Total: {} "
                    "files, {}",
                    stats.NewFiles, stats.ModifiedFiles, stats.DeletedFiles, stats.UnchangedFiles,
                    stats.TotalFiles, formatSize(stats.TotalSize)));
  }
  out += "\n\n";
  out += kHelp.Render(
      "[↑/↓] Navigate  [Enter] Expand/Collapse  [m] Toggle Metadata  [c] Toggle Changes  [t] "
      "Timeline  [q] Quit");
  return out;
}

}  // namespace quirn::tui

/*
 * Lists an episode's files from its CRDT documents, compares two such lists and turns the results
 * into JSON. NewEpisodeSnapshot asks the manager for the paths, then the delete marks, then, if
 * wanted, each text. DiffSnapshots works on finished snapshots alone and reads no store, so
 * changed texts show up only when both snapshots were built with contents.
 */
#include "pkg/episode/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "pkg/automerge/save_file_change.h"
#include "pkg/base/time.h"

namespace quirn::episode {
namespace {

using base::json::OrderedJson;

// Index -1 asks for the newest version. A document without a "content" entry, or with one that is
// not a string, counts as empty text; only a failed load is an error.
Result<std::string> LoadLatestContent(crdt::Manager& crdt, const std::string& episode,
                                      const std::string& path) {
  auto doc = crdt.GetDocumentAtVersionIndex(episode, path, -1);
  if (!doc) return Fail(Wrapf(doc.error(), "load latest {}", path));
  auto it = doc->find("content");
  if (it == doc->end()) return std::string();
  if (const std::string* text = std::get_if<std::string>(&it->second.v)) return *text;
  return std::string();
}

// Starts from an explicit array so that no paths give [] and not null.
OrderedJson PathList(const std::vector<std::string>& paths) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& p : paths) list.push_back(p);
  return list;
}

}  // namespace

// Searches the index and not Files, so a snapshot filled by hand finds nothing here. The flag
// tells a loaded empty file, {"", true}, from a path that is unknown or was not loaded.
std::pair<std::string, bool> EpisodeSnapshot::Content(const std::string& path) const {
  auto it = content_index_.find(path);
  if (it == content_index_.end()) return {"", false};
  return {it->second, true};
}

std::string FileDiff::LeftLabel() const { return LeftExists ? "source" : "<absent>"; }
std::string FileDiff::RightLabel() const { return RightExists ? "target" : "<absent>"; }

Result<EpisodeSnapshot> NewEpisodeSnapshot(crdt::Manager* crdt, const std::string& episode,
                                           bool include_content) {
  if (crdt == nullptr) return Fail("CRDT manager not initialised");
  auto paths = crdt->ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "list documents"));
  // Which files the episode deleted, from each file's newest version. The
  // marks only help the reader: without them the list is still true.
  std::unordered_set<std::string> deleted;
  if (auto latest = crdt->GetLatestFileVersions(episode)) {
    for (const crdt::LatestFileVersion& v : *latest) {
      // Only the newest version counts: a file deleted and later written again gets no mark.
      if (automerge::IsDeleteChangeType(v.Newest->ChangeType)) deleted.insert(v.FilePath);
    }
  }
  EpisodeSnapshot snapshot;
  snapshot.Episode = episode;
  snapshot.Files.reserve(paths->size());
  for (const std::string& path : *paths) {
    FileSnapshot file;
    file.Path = path;
    if (deleted.contains(path)) file.Change = kChangeDeleted;
    if (include_content) {
      QUIRN_ASSIGN_OR_RETURN(file.Content, LoadLatestContent(*crdt, episode, path));
      file.Size = static_cast<int64_t>(file.Content.size());
      // The text is kept twice, in Files and in the index. This copy has to be made before file is
      // moved into the list below.
      snapshot.content_index_[path] = file.Content;
    }
    snapshot.Files.push_back(std::move(file));
  }
  // The manager's listing order is not relied on. The comparison goes by bytes, so "B.txt" comes
  // before "a.txt".
  std::sort(snapshot.Files.begin(), snapshot.Files.end(),
            [](const FileSnapshot& a, const FileSnapshot& b) { return a.Path < b.Path; });
  return snapshot;
}

// Merges both sides into one entry per path, then puts each path in exactly one list. With a="1",
// b="left" against b="right", c="3", a goes to OnlyLeft, b to Files and c to OnlyRight.
Result<EpisodeDiff> DiffSnapshots(const EpisodeSnapshot* left, const EpisodeSnapshot* right) {
  if (left == nullptr || right == nullptr) return Fail("snapshots required");
  std::map<std::string, FileDiff> by_path;  // keeps every list sorted by path
  for (const FileSnapshot& f : left->Files) {
    FileDiff& d = by_path[f.Path];
    d.Path = f.Path;
    d.LeftContent = f.Content;
    d.LeftExists = true;
  }
  for (const FileSnapshot& f : right->Files) {
    // Finds the entry the left pass made for this path, or makes one whose LeftExists is still
    // false, which later sends it to OnlyRight.
    FileDiff& d = by_path[f.Path];
    d.Path = f.Path;
    d.RightContent = f.Content;
    d.RightExists = true;
  }
  EpisodeDiff diff;
  diff.Left = left->Episode;
  diff.Right = right->Episode;
  for (auto& [path, d] : by_path) {
    if (!d.RightExists) {
      diff.OnlyLeft.push_back(path);
    } else if (!d.LeftExists) {
      diff.OnlyRight.push_back(path);
    } else if (d.LeftContent == d.RightContent) {
      // Only the texts are compared. The delete marks play no part, so a file marked on one side
      // can still land here.
      diff.Identical.push_back(path);
    } else {
      diff.Files.push_back(std::move(d));
    }
  }
  return diff;
}

// The unit is chosen before rounding: 1048575 stops at 1023.999 KB and prints as "1024 KB", not "1
// MB". Past PB the units run out and the number simply grows. Negative sizes leave by the first
// return, as plain bytes.
std::string FormatFileSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double x = static_cast<double>(bytes);
  const char* unit = kUnits[0];
  for (const char* u : kUnits) {
    x /= 1024;
    unit = u;
    if (x < 1024) break;
  }
  // 1126 / 1024 is 1.0996, which becomes 11 tenths and so 1.1; 1075 / 1024 is 1.0498, which
  // becomes 10 tenths and so 1.
  const double r = std::round(x * 10) / 10;  // std::round takes halves away from zero
  // r is a whole number of tenths, so it is either almost exactly whole or about 0.1 or more away.
  // The 0.05 tells these apart without an exact floating-point comparison.
  if (std::fabs(r - std::round(r)) < 0.05) return fmt::format("{:.0f} {}", r, unit);
  return fmt::format("{:.1f} {}", r, unit);
}

OrderedJson ToJson(const Metadata& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  if (!m.ParentEpisode.empty()) j["parentEpisode"] = m.ParentEpisode;
  if (!m.Description.empty()) j["description"] = m.Description;
  j["status"] = m.Status;
  j["createdAt"] = base::FormatRFC3339Nano(m.CreatedAt);
  j["updatedAt"] = base::FormatRFC3339Nano(m.UpdatedAt);
  return j;
}

// Empty text leaves "content" out, whether the file is empty or its text was not loaded; "size" is
// 0 in both cases.
OrderedJson ToJson(const FileSnapshot& f) {
  OrderedJson j = OrderedJson::object();
  j["path"] = f.Path;
  j["size"] = f.Size;
  if (!f.Content.empty()) j["content"] = f.Content;
  if (f.Change != 0) j["changeType"] = f.Change;
  return j;
}

OrderedJson ToJson(const EpisodeSnapshot& s) {
  OrderedJson files = OrderedJson::array();
  for (const FileSnapshot& f : s.Files) files.push_back(ToJson(f));
  OrderedJson j = OrderedJson::object();
  j["episode"] = s.Episode;
  j["files"] = std::move(files);
  return j;
}

// Diff keys are capitalised, unlike those of snapshots and records, and readers must match them
// exactly. Both texts are written even when empty.
OrderedJson ToJson(const FileDiff& d) {
  OrderedJson j = OrderedJson::object();
  j["Path"] = d.Path;
  j["LeftContent"] = d.LeftContent;
  j["RightContent"] = d.RightContent;
  j["LeftExists"] = d.LeftExists;
  j["RightExists"] = d.RightExists;
  return j;
}

OrderedJson ToJson(const EpisodeDiff& d) {
  OrderedJson files = OrderedJson::array();
  for (const FileDiff& f : d.Files) files.push_back(ToJson(f));
  OrderedJson j = OrderedJson::object();
  j["Left"] = d.Left;
  j["Right"] = d.Right;
  j["Files"] = std::move(files);
  j["OnlyLeft"] = PathList(d.OnlyLeft);
  j["OnlyRight"] = PathList(d.OnlyRight);
  j["Identical"] = PathList(d.Identical);
  return j;
}

}  // namespace quirn::episode

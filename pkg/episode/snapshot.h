// Snapshots and diffs of episodes: an episode's files as its document store
// holds them, optionally with each file's newest text, and the comparison of
// two such lists path by path. Built on demand, never stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/episode/metadata.h"

namespace quirn::episode {

// 0 none, 1 unchanged, 2 added, 3 modified, 4 deleted, 5 renamed: the
// marks the episode workspace draws. A snapshot sets only kChangeDeleted.
using ChangeType = int64_t;
inline constexpr ChangeType kChangeDeleted = 4;

struct FileSnapshot {
  std::string Path;
  int64_t Size = 0;     // bytes of Content; 0 when contents were not loaded
  std::string Content;  // the newest version's text, when loaded
  // kChangeDeleted when the file's newest version in the episode deletes
  // it; else 0.
  ChangeType Change = 0;
};

class EpisodeSnapshot {
 public:
  std::string Episode;
  std::vector<FileSnapshot> Files;  // by path, byte order

  // The loaded text of `path`; not found when contents were not loaded.
  std::pair<std::string, bool> Content(const std::string& path) const;

 private:
  friend Result<EpisodeSnapshot> NewEpisodeSnapshot(crdt::Manager*, const std::string&, bool);
  std::map<std::string, std::string> content_index_;
};

struct FileDiff {
  std::string Path;
  std::string LeftContent;
  std::string RightContent;
  bool LeftExists = false;
  bool RightExists = false;

  // "source" / "target", or "<absent>" for a side without the file.
  std::string LeftLabel() const;
  std::string RightLabel() const;
};

struct EpisodeDiff {
  std::string Left;
  std::string Right;
  std::vector<FileDiff> Files;  // on both sides, contents differ
  std::vector<std::string> OnlyLeft;
  std::vector<std::string> OnlyRight;
  std::vector<std::string> Identical;
};

// Lists the episode's file documents (deleted files included, and marked)
// and, when `include_content`, reads every file's newest text: the first
// unreadable one fails the whole snapshot.
Result<EpisodeSnapshot> NewEpisodeSnapshot(crdt::Manager* crdt, const std::string& episode,
                                           bool include_content);
// Compares two snapshots path by path, `left` being the source. Fails only
// when one is absent.
Result<EpisodeDiff> DiffSnapshots(const EpisodeSnapshot* left, const EpisodeSnapshot* right);

// "512 B", "1.5 KB", "1 MB": one decimal, dropped when it rounds to .0.
std::string FormatFileSize(int64_t bytes);

// JSON forms as the episode methods reply them.
base::json::OrderedJson ToJson(const Metadata& m);
base::json::OrderedJson ToJson(const FileSnapshot& f);
base::json::OrderedJson ToJson(const EpisodeSnapshot& s);
base::json::OrderedJson ToJson(const FileDiff& d);
base::json::OrderedJson ToJson(const EpisodeDiff& d);

}  // namespace quirn::episode

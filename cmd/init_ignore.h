// The generated project ignore file: the fixed topic sections, the scan that
// finds executable binaries and files too large to track, and the writer of
// <root>/.quirnignore. `quirn init` and `quirn init track-existing` use them.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/gitignore/gitignore.h"

namespace quirn::cmd {

// Files larger than this are flagged as too large to track.
inline constexpr int64_t kMaxTrackableFileSize = 1073741824;
// Executables of this size or more are flagged without being read.
inline constexpr int64_t kMaxExecutableReadSize = 104857600;
// The address named in the file's second header line.
inline constexpr std::string_view kGitIgnoreDocsURL = "https://git-scm.com/docs/gitignore";

// A fixed pattern left out of the generated file because it would hide
// files that git tracks: committed source is what the record is for.
struct TrackedPattern {
  std::string Pattern;
  int64_t Files = 0;    // tracked files it would hide
  std::string Example;  // the first of them, in git's order
};

struct IgnoreScanFindings {
  std::vector<std::string> ExecutableBinaries;  // project-relative, walk order
  std::vector<std::string> OversizedFiles;      // project-relative, walk order
  int64_t FileCount = 0;                        // entries looked at, folders aside
  std::vector<std::string> ExecutableBinaryPatterns;
  std::vector<std::string> OversizedPatterns;
  // In the order of the fixed sections.
  std::vector<TrackedPattern> TrackedPatterns;
};

struct ignoreSection {
  std::string title;
  std::string comment;  // lines separated by "\n"; may be empty
  std::vector<std::string> patterns;
};

// A fresh copy of the 36 fixed sections, in file order.
std::vector<ignoreSection> staticIgnoreSections();

// Every fixed pattern plus ".quirn/" and ".git/": what the scan passes over.
gitignore::Matcher staticSkipMatcher();

// The fixed patterns that would hide any of `tracked` (project-relative
// paths), each with how many it would hide: those that decide a path's
// verdict, then those left deciding once they are gone, until none hides a
// tracked file.
std::vector<TrackedPattern> patternsHidingTrackedFiles(const std::vector<std::string>& tracked);

// The files git tracks under `root`, relative to it; empty outside a
// repository or without git.
std::vector<std::string> gitTrackedFiles(const std::string& root);

// The left-out patterns for the user: which, and why.
void printTrackedPatterns(const std::vector<TrackedPattern>& patterns);

// Walks the tree under `root` (lexical order, depth first). Only regular
// files are read or flagged; symbolic links, FIFOs, sockets and devices are
// counted and passed over, and linked folders are never entered. The fixed
// patterns that hide files git tracks are found first, left out of the skip
// rules and named in the findings. Fails only when the root itself cannot be
// read as a folder.
Result<IgnoreScanFindings> scanProjectForIgnoreFindings(const std::string& root);

// "<dir>/" for each parent folder holding 3 or more of the paths, the path
// itself otherwise; without duplicates, in ascending byte order.
std::vector<std::string> generatePatternsForFiles(const std::vector<std::string>& paths);

// The whole file text, without the findings' tracked patterns; `findings`
// may be null.
std::string renderAmbrelIgnoreFile(const IgnoreScanFindings* findings, std::string_view generator);

// Writes <root>/.quirnignore (mode 0644), replacing any previous file.
Status writeAmbrelIgnoreFile(const std::string& root, const IgnoreScanFindings* findings,
                             std::string_view generator);

// The scan result for the user: the count, up to five paths of each kind.
void printIgnoreScanFindings(const std::string& root, const IgnoreScanFindings& findings);

// Creates <root>/.quirnignore from the findings, or, when one exists, asks on
// `in` whether to regenerate it (keeping the old one as .quirnignore.backup).
Status ensureAmbrelIgnore(const std::string& root, const IgnoreScanFindings& findings,
                          std::istream& in);
Status ensureAmbrelIgnore(const std::string& root, const IgnoreScanFindings& findings);

}  // namespace quirn::cmd

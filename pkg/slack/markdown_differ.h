// A line comparison of two versions of a text document: a one-line summary,
// the counts of added and removed lines, and the lines themselves as fenced
// diff blocks. Lines are compared as sets of whole texts, so moving or
// repeating a line that exists elsewhere is no change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::slack {

struct DiffResult {
  std::string Summary;
  int LinesAdded = 0;
  int LinesRemoved = 0;
  std::string DiffText;  // empty when nothing changed
  bool HasChanges = false;

  bool operator==(const DiffResult&) const = default;
};

// No state: any number of callers may share one.
class MarkdownDiffer {
 public:
  struct LineDiff {
    std::vector<size_t> Added;    // positions in the new lines, ascending
    std::vector<size_t> Removed;  // positions in the old lines, ascending
  };

  DiffResult Diff(std::string_view old_text, std::string_view new_text) const;

  // Split at every "\n": a trailing line feed leaves an empty last line, and
  // carriage returns stay part of their line.
  static std::vector<std::string_view> SplitLines(std::string_view text);
  static LineDiff computeLineDiff(const std::vector<std::string_view>& old_lines,
                                  const std::vector<std::string_view>& new_lines);
  static std::string buildUnifiedDiff(const std::vector<std::string_view>& old_lines,
                                      const std::vector<std::string_view>& new_lines,
                                      const std::vector<size_t>& added,
                                      const std::vector<size_t>& removed);
  static std::string buildSummary(size_t added, size_t removed);
};

}  // namespace quirn::slack

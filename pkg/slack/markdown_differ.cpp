/*
 * Splits both texts into lines, looks up each line of one side in a set of the other, and turns
 * the positions that were not found into counts, a summary and fenced blocks. The lines are views
 * into the caller's texts until the output strings are built, so no line is copied before then.
 */
#include "pkg/slack/markdown_differ.h"

#include <fmt/format.h>

#include <unordered_set>

namespace quirn::slack {

// The views point into `text`, which must outlive them. Empty input gives one empty line and "a\n"
// gives "a" and "".
std::vector<std::string_view> MarkdownDiffer::SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

MarkdownDiffer::LineDiff MarkdownDiffer::computeLineDiff(
    const std::vector<std::string_view>& old_lines,
    const std::vector<std::string_view>& new_lines) {
  // Sets make each lookup a hash probe, while walking the vectors keeps positions ascending and
  // counts every copy. Old "a" against new "a", "b", "b" gives Added {1, 2}.
  const std::unordered_set<std::string_view> old_set(old_lines.begin(), old_lines.end());
  const std::unordered_set<std::string_view> new_set(new_lines.begin(), new_lines.end());
  LineDiff diff;
  for (size_t i = 0; i < new_lines.size(); ++i) {
    if (!old_set.contains(new_lines[i])) diff.Added.push_back(i);
  }
  for (size_t i = 0; i < old_lines.size(); ++i) {
    if (!new_set.contains(old_lines[i])) diff.Removed.push_back(i);
  }
  return diff;
}

std::string MarkdownDiffer::buildUnifiedDiff(const std::vector<std::string_view>& old_lines,
                                             const std::vector<std::string_view>& new_lines,
                                             const std::vector<size_t>& added,
                                             const std::vector<size_t>& removed) {
  std::string out;
  // Removals come first, and the blank line after their fence separates them from the additions. A
  // side without positions gets no fence at all.
  if (!removed.empty()) {
    out += "```diff\n";
    for (size_t i : removed) {
      // A position past the end is skipped, so lists that do not match the lines cannot read out
      // of bounds.
      if (i < old_lines.size()) fmt::format_to(std::back_inserter(out), "- {}\n", old_lines[i]);
    }
    out += "```\n\n";
  }
  if (!added.empty()) {
    out += "```diff\n";
    for (size_t i : added) {
      if (i < new_lines.size()) fmt::format_to(std::back_inserter(out), "+ {}\n", new_lines[i]);
    }
    out += "```\n";
  }
  return out;
}

std::string MarkdownDiffer::buildSummary(size_t added, size_t removed) {
  if (added == 0 && removed == 0) return "No changes";
  std::string out;
  if (added > 0) out = fmt::format("Added {} line(s)", added);
  if (removed > 0) {
    // The comma is needed only when an added part stands before it.
    if (!out.empty()) out += ", ";
    out += fmt::format("Removed {} line(s)", removed);
  }
  return out;
}

DiffResult MarkdownDiffer::Diff(std::string_view old_text, std::string_view new_text) const {
  const std::vector<std::string_view> old_lines = SplitLines(old_text);
  const std::vector<std::string_view> new_lines = SplitLines(new_text);
  const LineDiff diff = computeLineDiff(old_lines, new_lines);
  DiffResult result;
  result.LinesAdded = static_cast<int>(diff.Added.size());
  result.LinesRemoved = static_cast<int>(diff.Removed.size());
  result.DiffText = buildUnifiedDiff(old_lines, new_lines, diff.Added, diff.Removed);
  result.Summary = buildSummary(diff.Added.size(), diff.Removed.size());
  result.HasChanges = result.LinesAdded > 0 || result.LinesRemoved > 0;
  return result;
}

}  // namespace quirn::slack

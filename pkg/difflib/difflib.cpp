/*
 * Compares two lists of lines and gives the result as matches, edit steps, hunks or unified-diff
 * text. The constructor numbers the lines and indexes where each number occurs in b.
 * MatchingBlocks asks FindLongestMatch for the best match in a range and queues what lies on both
 * sides of it; OpCodes reads the gaps between blocks, GroupedOpCodes cuts the steps into hunks,
 * and UnifiedDiff prints those. Blocks and opcodes are computed on first use and kept, and the
 * scratch arrays are reused between calls, so one matcher must not be shared by threads without a
 * lock.
 */
#include "pkg/difflib/difflib.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace quirn::difflib {

std::string_view TagName(Tag tag) {
  switch (tag) {
    case Tag::Equal:
      return "equal";
    case Tag::Replace:
      return "replace";
    case Tag::Delete:
      return "delete";
    case Tag::Insert:
      return "insert";
  }
  return "equal";
}

SequenceMatcher::SequenceMatcher(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b)
    : a_(a), b_(b) {
  // The keys view the strings of a and b, so no line is copied; the map is needed only during
  // construction.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](const std::string& line) {
    // A new line gets the current map size as its number, so numbers run from 0 without gaps and
    // can index b2j_. With b = {x, y, x} and a = {z, y}, b becomes 0, 1, 0 and a becomes 2, 1.
    auto [it, inserted] = ids.try_emplace(line, static_cast<int>(ids.size()));
    return it->second;
  };
  b_ids_.reserve(b.size());
  for (const std::string& line : b) b_ids_.push_back(intern(line));
  a_ids_.reserve(a.size());
  for (const std::string& line : a) a_ids_.push_back(intern(line));

  // Sized for the lines of a as well: one that b lacks has an empty list, so lookups by a's
  // numbers need no check. Filling by rising j keeps each list sorted, which FindLongestMatch
  // relies on.
  b2j_.resize(ids.size());
  for (size_t j = 0; j < b_ids_.size(); ++j) b2j_[b_ids_[j]].push_back(j);
  // Lines too common in a long b start no match of their own; they still
  // extend a match that reaches them.
  const size_t n = b.size();
  if (n >= 200) {
    // For n = 200 the limit is 3: a line found three times stays indexed, one found four times is
    // dropped.
    const size_t ntest = n / 100 + 1;
    for (std::vector<size_t>& positions : b2j_) {
      if (positions.size() > ntest) positions = {};
    }
  }
  // Slot j + 1 belongs to b[j]. Slot 0 stays zero, so a match starting at b[0] needs no special
  // case.
  j2len_.assign(n + 1, 0);
  new_j2len_.assign(n + 1, 0);
}

// Expects j2len_ and new_j2len_ to be all zero and both touched lists empty, and leaves them so
// for the next call. If nothing matches, the result is {alo, blo, 0}.
Match SequenceMatcher::FindLongestMatch(size_t alo, size_t ahi, size_t blo, size_t bhi) {
  // The earliest longest match: i ascending, then j ascending, only a
  // strictly longer match replaces the best one. j2len_[j + 1] holds the
  // length of the match ending at a[i - 1], b[j].
  size_t best_i = alo, best_j = blo, best_size = 0;
  for (size_t i = alo; i < ahi; ++i) {
    for (size_t j : b2j_[a_ids_[i]]) {
      if (j < blo) continue;
      // Positions rise, so nothing after this one can lie in the range.
      if (j >= bhi) break;
      const size_t k = j2len_[j] + 1;
      new_j2len_[j + 1] = k;
      new_touched_.push_back(j + 1);
      if (k > best_size) {
        best_i = i + 1 - k;
        best_j = j + 1 - k;
        best_size = k;
      }
    }
    // Only slots written in the previous round are reset, so the cost follows the number of hits
    // and not the length of b. After the swap, new_j2len_ is zero again for the next line of a.
    for (size_t t : touched_) j2len_[t] = 0;
    touched_.clear();
    std::swap(j2len_, new_j2len_);
    std::swap(touched_, new_touched_);
  }
  for (size_t t : touched_) j2len_[t] = 0;
  touched_.clear();

  // Popular lines were left out of b2j_; let the match grow over equal lines
  // on both sides.
  while (best_i > alo && best_j > blo && a_ids_[best_i - 1] == b_ids_[best_j - 1]) {
    --best_i;
    --best_j;
    ++best_size;
  }
  // When no indexed line matched, the best is still empty at (alo, blo), and this loop can yet
  // find popular lines that open both ranges.
  while (best_i + best_size < ahi && best_j + best_size < bhi &&
         a_ids_[best_i + best_size] == b_ids_[best_j + best_size]) {
    ++best_size;
  }
  return {best_i, best_j, best_size};
}

const std::vector<Match>& SequenceMatcher::MatchingBlocks() {
  if (have_blocks_) return blocks_;
  have_blocks_ = true;
  const size_t la = a_.size(), lb = b_.size();
  // A work list takes the place of recursion, so many small matches cannot exhaust the call stack.
  // Ranges are handled out of order, which the sort below puts right.
  std::vector<std::tuple<size_t, size_t, size_t, size_t>> queue = {{0, la, 0, lb}};
  std::vector<Match> found;
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    const Match m = FindLongestMatch(alo, ahi, blo, bhi);
    if (m.Size == 0) continue;
    found.push_back(m);
    // A match needs lines on both sides, so a remainder that is empty in a or in b is not queued.
    if (alo < m.A && blo < m.B) queue.emplace_back(alo, m.A, blo, m.B);
    if (m.A + m.Size < ahi && m.B + m.Size < bhi) {
      queue.emplace_back(m.A + m.Size, ahi, m.B + m.Size, bhi);
    }
  }
  std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) {
    return std::tie(x.A, x.B, x.Size) < std::tie(y.A, y.B, y.Size);
  });
  Match run;
  for (const Match& m : found) {
    // Joins matches that touch in both sequences: {0, 0, 2} and {2, 2, 1} become {0, 0, 3}. The
    // initial empty run is either extended by a match at (0, 0) or replaced without being stored.
    if (run.A + run.Size == m.A && run.B + run.Size == m.B) {
      run.Size += m.Size;
    } else {
      if (run.Size) blocks_.push_back(run);
      run = m;
    }
  }
  if (run.Size) blocks_.push_back(run);
  blocks_.push_back({la, lb, 0});
  return blocks_;
}

const std::vector<OpCode>& SequenceMatcher::OpCodes() {
  if (have_opcodes_) return opcodes_;
  have_opcodes_ = true;
  size_t i = 0, j = 0;
  for (const Match& m : MatchingBlocks()) {
    // i and j mark the end of the previous block, so what lies before m is the edit. For {a, b}
    // against {a, c}, the sentinel {2, 2, 0} yields the final Replace of [1, 2) by [1, 2).
    if (i < m.A && j < m.B) {
      opcodes_.push_back({Tag::Replace, i, m.A, j, m.B});
    } else if (i < m.A) {
      opcodes_.push_back({Tag::Delete, i, m.A, j, m.B});
    } else if (j < m.B) {
      opcodes_.push_back({Tag::Insert, i, m.A, j, m.B});
    }
    i = m.A + m.Size;
    j = m.B + m.Size;
    if (m.Size) opcodes_.push_back({Tag::Equal, m.A, i, m.B, j});
  }
  return opcodes_;
}

std::vector<std::vector<OpCode>> SequenceMatcher::GroupedOpCodes(size_t context) {
  // A copy, because the trimming below would otherwise damage the cached opcodes.
  std::vector<OpCode> codes = OpCodes();
  if (codes.empty()) codes.push_back({Tag::Equal, 0, 1, 0, 1});
  // Trim the leading and trailing unchanged runs to the context.
  if (OpCode& first = codes.front(); first.Tag == Tag::Equal) {
    // The inner min stops the unsigned subtraction from wrapping: with context 3, a run ending at
    // 2 starts at 0, and one ending at 10 starts at 7.
    first.I1 = std::max(first.I1, first.I2 - std::min(first.I2, context));
    first.J1 = std::max(first.J1, first.J2 - std::min(first.J2, context));
  }
  if (OpCode& last = codes.back(); last.Tag == Tag::Equal) {
    last.I2 = std::min(last.I2, last.I1 + context);
    last.J2 = std::min(last.J2, last.J1 + context);
  }
  std::vector<std::vector<OpCode>> groups;
  std::vector<OpCode> group;
  for (OpCode code : codes) {
    // An unchanged run longer than twice the context ends one hunk and
    // starts the next.
    if (code.Tag == Tag::Equal && code.I2 - code.I1 > 2 * context) {
      // With context 3, an equal run [10, 20) closes this hunk with [10, 13) and opens the next
      // with [17, 20).
      group.push_back({Tag::Equal, code.I1, std::min(code.I2, code.I1 + context), code.J1,
                       std::min(code.J2, code.J1 + context)});
      groups.push_back(std::move(group));
      group.clear();
      code.I1 = std::max(code.I1, code.I2 - context);
      code.J1 = std::max(code.J1, code.J2 - context);
    }
    group.push_back(code);
  }
  if (!group.empty() && !(group.size() == 1 && group[0].Tag == Tag::Equal)) {
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  lines.emplace_back(text.substr(start));
  lines.back() += '\n';
  return lines;
}

std::vector<std::string> SplitLinesKeepEnds(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string UnifiedRange(size_t start, size_t stop) {
  const size_t length = stop - start;
  if (length == 1) return fmt::format("{}", start + 1);
  // An empty range names the line before it, counted from one, which is the same number as the
  // zero-based start.
  return fmt::format("{},{}", length == 0 ? start : start + 1, length);
}

std::string UnifiedDiff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        std::string_view from_file, std::string_view to_file, size_t context,
                        std::string_view line_term) {
  SequenceMatcher matcher(a, b);
  std::string out;
  auto line = [&](char mark, const std::string& text) {
    out += mark;
    out += text;
    if (!text.ends_with('\n')) {
      out += line_term;
      out += "\\ No newline at end of file";
      out += line_term;
    }
  };
  // The file headers wait for the first hunk, so equal lists give an empty text.
  bool started = false;
  for (const std::vector<OpCode>& group : matcher.GroupedOpCodes(context)) {
    if (!started) {
      started = true;
      fmt::format_to(std::back_inserter(out), "--- {}{}+++ {}{}", from_file, line_term, to_file,
                     line_term);
    }
    // Steps within a group follow each other without gaps, so its first start and last end span
    // the whole hunk.
    fmt::format_to(std::back_inserter(out), "@@ -{} +{} @@{}",
                   UnifiedRange(group.front().I1, group.back().I2),
                   UnifiedRange(group.front().J1, group.back().J2), line_term);
    for (const OpCode& code : group) {
      if (code.Tag == Tag::Equal) {
        for (size_t i = code.I1; i < code.I2; ++i) line(' ', a[i]);
        continue;
      }
      // Removed lines of a replaced block all come before its added ones.
      if (code.Tag == Tag::Replace || code.Tag == Tag::Delete) {
        for (size_t i = code.I1; i < code.I2; ++i) line('-', a[i]);
      }
      if (code.Tag == Tag::Replace || code.Tag == Tag::Insert) {
        for (size_t j = code.J1; j < code.J2; ++j) line('+', b[j]);
      }
    }
  }
  return out;
}

}  // namespace quirn::difflib

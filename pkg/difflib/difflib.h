// Line diff by the sequence-matcher method: the longest contiguous match is
// taken first and the two sides of it are matched the same way, which keeps
// diffs close to what a reader would call "the lines that moved". Lines that
// are too common in the second sequence (more than 1% of it, once it holds
// 200 lines or more) do not start a match on their own, so blank lines and
// braces do not tie unrelated regions together.
//
// The interface takes line lists and answers blocks, opcodes and hunks, so
// the terminal UI and the unified-diff writer share one matcher.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::difflib {

// a[A, A+Size) equals b[B, B+Size).
struct Match {
  size_t A = 0;
  size_t B = 0;
  size_t Size = 0;
  bool operator==(const Match&) const = default;
};

enum class Tag { Equal, Replace, Delete, Insert };

// a[I1, I2) becomes b[J1, J2).
struct OpCode {
  difflib::Tag Tag = difflib::Tag::Equal;
  size_t I1 = 0;
  size_t I2 = 0;
  size_t J1 = 0;
  size_t J2 = 0;
  bool operator==(const OpCode&) const = default;
};

// "equal", "replace", "delete" or "insert".
std::string_view TagName(Tag tag);

class SequenceMatcher {
 public:
  // The sequences are viewed, not copied: they must outlive the matcher.
  SequenceMatcher(const std::vector<std::string>& a, const std::vector<std::string>& b);

  // Non-overlapping matches in increasing order of both A and B, neighbours
  // merged, ending with the sentinel {len(a), len(b), 0}.
  const std::vector<Match>& MatchingBlocks();
  // Steps that turn a into b, covering both sequences end to end.
  const std::vector<OpCode>& OpCodes();
  // The opcodes cut into hunks with `context` unchanged lines around each
  // change; none when the sequences are equal.
  std::vector<std::vector<OpCode>> GroupedOpCodes(size_t context = 3);

 private:
  Match FindLongestMatch(size_t alo, size_t ahi, size_t blo, size_t bhi);

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  // Lines as small integers, equal lines equal numbers.
  std::vector<int> a_ids_;
  std::vector<int> b_ids_;
  // Positions in b of each line id; empty for popular lines.
  std::vector<std::vector<size_t>> b2j_;
  // Scratch of FindLongestMatch: match lengths ending at each j, by round.
  std::vector<size_t> j2len_;
  std::vector<size_t> new_j2len_;
  std::vector<size_t> touched_;
  std::vector<size_t> new_touched_;
  std::vector<Match> blocks_;
  std::vector<OpCode> opcodes_;
  bool have_blocks_ = false;
  bool have_opcodes_ = false;
};

// A text as diff lines: cut after every newline, and a newline appended to
// the last piece, so "a\n" is {"a\n", "\n"} and "" is {"\n"}.
std::vector<std::string> SplitLines(std::string_view text);

// A text as the lines a patch holds: cut after every newline, the last line
// without one when the text does not end in a newline, so "a\n" is {"a\n"},
// "a" is {"a"} and "" has no line.
std::vector<std::string> SplitLinesKeepEnds(std::string_view text);

// A unified-diff range for lines [start, stop): "N" for one line, else
// "first,length", first being start+1, or start when the range is empty.
std::string UnifiedRange(size_t start, size_t stop);

// The unified diff of two line lists with `context` lines of context; the
// empty text when they are equal. Headers "--- <from>" and "+++ <to>"; each
// line keeps its own ending; `line_term` ends the header and hunk lines. A
// line without a newline (the end of a text that lacks one) is followed by a
// newline and "\ No newline at end of file", as patch and git apply read it.
std::string UnifiedDiff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        std::string_view from_file, std::string_view to_file, size_t context = 3,
                        std::string_view line_term = "\n");

}  // namespace quirn::difflib

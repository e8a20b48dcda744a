#include "pkg/difflib/merge3.h"

#include <utility>
#include <vector>

#include "pkg/difflib/difflib.h"

namespace quirn::difflib {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// For each line of `base`, the line of `other` it stays as; kNone when the
// other side changed or removed it.
std::vector<size_t> Matched(const std::vector<std::string>& base,
                            const std::vector<std::string>& other) {
  std::vector<size_t> out(base.size(), kNone);
  SequenceMatcher matcher(base, other);
  for (const Match& m : matcher.MatchingBlocks()) {
    for (size_t k = 0; k < m.Size; ++k) out[m.A + k] = m.B + k;
  }
  return out;
}

bool SameLines(const std::vector<std::string>& a, size_t a1, size_t a2,
               const std::vector<std::string>& b, size_t b1, size_t b2) {
  if (a2 - a1 != b2 - b1) return false;
  for (size_t k = 0; k < a2 - a1; ++k) {
    if (a[a1 + k] != b[b1 + k]) return false;
  }
  return true;
}

void Append(std::string& out, const std::vector<std::string>& lines, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k) out += lines[k];
}

// The text's lines, each ending in a newline (one is added to the last line
// when the text lacks it).
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines = SplitLinesKeepEnds(text);
  if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
  return lines;
}

bool LacksNewline(std::string_view text) { return !text.empty() && text.back() != '\n'; }

// The base line ranges [I1, I2) a side changed; an empty range is an
// insertion before line I1.
std::vector<std::pair<size_t, size_t>> EditedRanges(const std::vector<std::string>& base,
                                                    const std::vector<std::string>& side) {
  std::vector<std::pair<size_t, size_t>> out;
  SequenceMatcher matcher(base, side);
  for (const OpCode& op : matcher.OpCodes()) {
    if (op.Tag != Tag::Equal) out.emplace_back(op.I1, op.I2);
  }
  return out;
}

bool Overlap(std::pair<size_t, size_t> a, std::pair<size_t, size_t> b) {
  const bool a_insert = a.first == a.second, b_insert = b.first == b.second;
  if (a_insert && b_insert) return a.first == b.first;
  // An insertion right before changed lines shares its anchor with the
  // other side's new text there, so their order is the merge's choice.
  if (a_insert) return b.first <= a.first && a.first < b.second;
  if (b_insert) return a.first <= b.first && b.first < a.second;
  return a.first < b.second && b.first < a.second;
}

}  // namespace

Merge3Result Merge3(std::string_view base_text, std::string_view ours_text,
                    std::string_view theirs_text) {
  const std::vector<std::string> base = Lines(base_text);
  const std::vector<std::string> ours = Lines(ours_text);
  const std::vector<std::string> theirs = Lines(theirs_text);
  const std::vector<size_t> in_ours = Matched(base, ours);
  const std::vector<size_t> in_theirs = Matched(base, theirs);

  Merge3Result result;
  std::string& out = result.text;
  size_t b = 0, o = 0, t = 0;
  while (b < base.size() || o < ours.size() || t < theirs.size()) {
    // The next base line that both sides kept, at or after b.
    size_t k = b;
    while (k < base.size() &&
           (in_ours[k] == kNone || in_theirs[k] == kNone || in_ours[k] < o || in_theirs[k] < t)) {
      ++k;
    }
    const size_t ko = k < base.size() ? in_ours[k] : ours.size();
    const size_t kt = k < base.size() ? in_theirs[k] : theirs.size();
    if (k == b && ko == o && kt == t) {
      if (k == base.size()) break;
      Append(out, base, b, b + 1);
      ++b, ++o, ++t;
      continue;
    }
    const bool ours_kept = SameLines(ours, o, ko, base, b, k);
    const bool theirs_kept = SameLines(theirs, t, kt, base, b, k);
    if (ours_kept) {
      Append(out, theirs, t, kt);
    } else if (theirs_kept || SameLines(ours, o, ko, theirs, t, kt)) {
      Append(out, ours, o, ko);
    } else {
      Append(out, ours, o, ko);
      Append(out, theirs, t, kt);
      ++result.conflicts;
    }
    b = k, o = ko, t = kt;
  }
  // The merge ends without a newline when the side whose last line it ends
  // with had none there.
  auto ends_with_last = [&](const std::vector<std::string>& lines) {
    return !lines.empty() && out.ends_with(lines.back());
  };
  if ((LacksNewline(ours_text) && ends_with_last(ours)) ||
      (LacksNewline(theirs_text) && ends_with_last(theirs))) {
    out.pop_back();
  }
  return result;
}

size_t OverlappingEdits(std::string_view base_text, std::string_view ours_text,
                        std::string_view theirs_text) {
  const std::vector<std::string> base = Lines(base_text);
  const auto ours = EditedRanges(base, Lines(ours_text));
  const auto theirs = EditedRanges(base, Lines(theirs_text));
  // Both lists run in base order without overlaps: one sweep, keeping the
  // first of theirs that does not end before ours starts.
  size_t count = 0, first = 0;
  for (const auto& o : ours) {
    while (first < theirs.size() && theirs[first].second < o.first) ++first;
    for (size_t k = first; k < theirs.size() && theirs[k].first <= o.second; ++k) {
      if (Overlap(o, theirs[k])) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace quirn::difflib

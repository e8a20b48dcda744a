#include "crdt-native/core/text_diff.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {
namespace {

// A break between two ASCII characters is certain unless they are CR LF, so
// the common prefix and suffix are cut there and only the middle is segmented.
bool SafeBreak(const char* p) {
  auto a = static_cast<uint8_t>(p[-1]), b = static_cast<uint8_t>(p[0]);
  return a < 0x80 && b < 0x80 && !(a == '\r' && b == '\n');
}

struct Cluster {
  size_t byte_off;
  size_t byte_len;
  uint32_t cps;
};

void Segment(std::string_view s, std::vector<Cluster>* out) {
  const auto* b = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t i = 0;
  utf8proc_int32_t prev = -1, state = 0;
  while (i < n) {
    // Between two ASCII characters other than CR LF there is always a break,
    // and no sequence state carries over it.
    if (b[i] < 0x80 && prev >= 0 && prev < 0x80 && !(prev == '\r' && b[i] == '\n')) {
      out->push_back({static_cast<size_t>(i), 1, 1});
      prev = b[i];
      state = 0;
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t w = utf8proc_iterate(b + i, n - i, &cp);
    if (w <= 0) {  // cannot happen on valid UTF-8; keep going byte-wise
      w = 1;
      cp = 0xFFFD;
    }
    if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      out->push_back({static_cast<size_t>(i), static_cast<size_t>(w), 1});
    } else {
      out->back().byte_len += w;
      out->back().cps++;
    }
    prev = cp;
    i += w;
  }
}

struct Hunk {
  size_t a, alen, b, blen;  // cluster indexes
};

class Myers {
 public:
  Myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) : a_(a), b_(b) {
    size_t max = a.size() + b.size() + 2;
    // The diagonals' buffers are kept by the thread: fresh ones for every
    // comparison cost more than the comparison (large blocks are returned to
    // the system and taken again). No entry is read before it is written.
    thread_local std::vector<long> v1, v2;
    if (v1.size() < 2 * max + 2) {
      v1.resize(2 * max + 2);
      v2.resize(2 * max + 2);
    }
    v1_ = v1.data();
    v2_ = v2.data();
    off_ = static_cast<long>(max) + 1;
  }
  std::vector<Hunk> Run() {
    Diff(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size()));
    return std::move(out_);
  }

 private:
  void Emit(long a, long alen, long b, long blen) {
    if (alen == 0 && blen == 0) return;
    if (!out_.empty()) {
      Hunk& h = out_.back();
      if (h.a + h.alen == static_cast<size_t>(a) && h.b + h.blen == static_cast<size_t>(b)) {
        h.alen += alen;
        h.blen += blen;
        return;
      }
    }
    out_.push_back({static_cast<size_t>(a), static_cast<size_t>(alen), static_cast<size_t>(b),
                    static_cast<size_t>(blen)});
  }

  void Diff(long a0, long n, long b0, long m) {
    while (n > 0 && m > 0 && a_[a0] == b_[b0]) a0++, b0++, n--, m--;
    while (n > 0 && m > 0 && a_[a0 + n - 1] == b_[b0 + m - 1]) n--, m--;
    if (n == 0 || m == 0) {
      Emit(a0, n, b0, m);
      return;
    }
    long x0, y0, x1, y1;
    MiddleSnake(a0, n, b0, m, &x0, &y0, &x1, &y1);
    Diff(a0, x0, b0, y0);
    Diff(a0 + x1, n - x1, b0 + y1, m - y1);
  }

  // Finds the middle snake of the shortest edit script between
  // a[a0, a0+n) and b[b0, b0+m); its start and end relative to a0, b0.
  void MiddleSnake(long a0, long n, long b0, long m, long* sx, long* sy, long* ex, long* ey) {
    const uint32_t* a = a_.data() + a0;
    const uint32_t* b = b_.data() + b0;
    long delta = n - m;
    bool odd = (delta & 1) != 0;
    long dmax = (n + m + 1) / 2;
    long* V1 = v1_ + off_;
    long* V2 = v2_ + off_;
    V1[1] = 0;
    V2[1] = 0;
    for (long d = 0; d <= dmax; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && V1[k - 1] < V1[k + 1])) ? V1[k + 1] : V1[k - 1] + 1;
        long y = x - k;
        long xs = x, ys = y;
        while (x < n && y < m && a[x] == b[y]) x++, y++;
        V1[k] = x;
        long kr = delta - k;
        if (odd && kr >= -(d - 1) && kr <= d - 1 && V1[k] + V2[kr] >= n) {
          *sx = xs, *sy = ys, *ex = x, *ey = y;
          return;
        }
      }
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && V2[k - 1] < V2[k + 1])) ? V2[k + 1] : V2[k - 1] + 1;
        long y = x - k;
        long xs = x, ys = y;
        while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y]) x++, y++;
        V2[k] = x;
        long kf = delta - k;
        if (!odd && kf >= -d && kf <= d && V1[kf] + V2[k] >= n) {
          *sx = n - x, *sy = m - y, *ex = n - xs, *ey = m - ys;
          return;
        }
      }
    }
    // Unreachable for consistent inputs; fall back to one replacement.
    *sx = *sy = 0;
    *ex = *ey = 0;
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  long* v1_;
  long* v2_;
  long off_;
  std::vector<Hunk> out_;
};

// Myers over two id sequences. Ids that occur on one side only can never be
// part of a common subsequence, so they are set aside first (as GNU diff
// does); this keeps the script shortest and makes the work grow with the
// moved or repeated material instead of every changed line.
std::vector<Hunk> DiffIds(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                          size_t nids) {
  std::vector<uint8_t> seen(nids, 0);
  for (uint32_t id : a) seen[id] |= 1;
  for (uint32_t id : b) seen[id] |= 2;
  std::vector<uint32_t> fa, fb;
  std::vector<size_t> ma, mb;
  for (size_t i = 0; i < a.size(); ++i) {
    if (seen[a[i]] == 3) fa.push_back(a[i]), ma.push_back(i);
  }
  for (size_t i = 0; i < b.size(); ++i) {
    if (seen[b[i]] == 3) fb.push_back(b[i]), mb.push_back(i);
  }
  std::vector<Hunk> filtered = Myers(fa, fb).Run();
  std::vector<Hunk> out;
  size_t prev_a = 0, prev_b = 0;
  auto match = [&](size_t ia, size_t ib) {
    if (ia > prev_a || ib > prev_b) out.push_back({prev_a, ia - prev_a, prev_b, ib - prev_b});
    prev_a = ia + 1;
    prev_b = ib + 1;
  };
  size_t i = 0, j = 0;
  for (const Hunk& h : filtered) {
    for (; i < h.a; ++i, ++j) match(ma[i], mb[j]);
    i += h.alen;
    j += h.blen;
  }
  for (; i < fa.size(); ++i, ++j) match(ma[i], mb[j]);
  if (a.size() > prev_a || b.size() > prev_b) {
    out.push_back({prev_a, a.size() - prev_a, prev_b, b.size() - prev_b});
  }
  return out;
}

void SplitLines(std::string_view s, std::vector<std::string_view>* out) {
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out->push_back(s.substr(start, end - start));
    start = end;
  }
}

// Ids for parts: equal parts get equal ids. Single bytes take their own value
// as id without a lookup; ids of longer parts start at 256. An open
// addressing table sized for all the parts of both sides up front: a node
// per distinct line cost a third of a large diff.
class Interner {
 public:
  explicit Interner(size_t parts) : slots_(std::bit_ceil(std::max<size_t>(16, 2 * parts))) {}
  // How many distinct parts longer than a byte it has given ids.
  size_t size() const { return size_; }
  void Intern(const std::vector<std::string_view>& parts, std::vector<uint32_t>* out) {
    out->reserve(out->size() + parts.size());
    for (std::string_view part : parts) {
      out->push_back(part.size() == 1 ? static_cast<uint8_t>(part[0]) : Id(part));
    }
  }

 private:
  struct Slot {
    const char* p = nullptr;  // null: empty
    size_t len = 0;
    uint32_t id = 0;
  };
  uint32_t Id(std::string_view part) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(part)&mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.p == nullptr) {
        s = {part.data(), part.size(), static_cast<uint32_t>(256 + size_++)};
        return s.id;
      }
      if (s.len == part.size() && std::memcmp(s.p, part.data(), part.size()) == 0) return s.id;
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// The text of `count` consecutive parts of `whole` from part `first`; for
// none, the empty text where part `first` would start, so that every edit's
// insert says where in the new text it goes.
std::string_view Join(std::string_view whole, const std::vector<std::string_view>& parts,
                      size_t first, size_t count) {
  if (count == 0) {
    size_t at = first < parts.size() ? static_cast<size_t>(parts[first].data() - whole.data())
                                     : whole.size();
    return whole.substr(at, 0);
  }
  const char* from = parts[first].data();
  const char* to = parts[first + count - 1].data() + parts[first + count - 1].size();
  return whole.substr(static_cast<size_t>(from - whole.data()), static_cast<size_t>(to - from));
}

// Cluster-level edits between two runs of whole lines starting at code point `base`.
void ClusterDiffRaw(std::string_view a, std::string_view b, uint64_t base,
                    std::vector<TextEdit>* edits) {
  std::vector<Cluster> ca, cb;
  Segment(a, &ca);
  Segment(b, &cb);
  std::vector<std::string_view> pa, pb;
  pa.reserve(ca.size());
  pb.reserve(cb.size());
  for (const Cluster& c : ca) pa.push_back(a.substr(c.byte_off, c.byte_len));
  for (const Cluster& c : cb) pb.push_back(b.substr(c.byte_off, c.byte_len));
  Interner ids(pa.size() + pb.size());
  std::vector<uint32_t> ia, ib;
  ids.Intern(pa, &ia);
  ids.Intern(pb, &ib);
  std::vector<Hunk> hunks = DiffIds(ia, ib, 256 + ids.size());
  uint64_t pos = base;
  size_t ai = 0;
  for (const Hunk& h : hunks) {
    for (; ai < h.a; ++ai) pos += ca[ai].cps;
    uint64_t del = 0;
    for (size_t k = 0; k < h.alen; ++k) del += ca[h.a + k].cps;
    ai += h.alen;
    edits->push_back({pos, del, Join(b, pb, h.b, h.blen)});
    pos += del;
  }
}

bool WordByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Tokens for the step between lines and clusters: words, and every other
// character alone. A token ends only at a certain cluster break (between two
// ASCII characters other than CR LF), so tokens are runs of whole clusters.
void SplitTokens(std::string_view s, std::vector<std::string_view>* out) {
  size_t start = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    auto prev = static_cast<uint8_t>(s[i - 1]), cur = static_cast<uint8_t>(s[i]);
    if (prev >= 0x80 || cur >= 0x80 || (prev == '\r' && cur == '\n')) continue;
    if (WordByte(prev) && WordByte(cur)) continue;
    out->push_back(s.substr(start, i - start));
    start = i;
  }
  if (start < s.size()) out->push_back(s.substr(start));
}

// Edits between two runs of whole lines: compared by token first, then only
// the tokens that differ by cluster, which keeps the cluster comparison small
// when long lines (paragraphs) change in many places.
void ClusterDiff(std::string_view a, std::string_view b, uint64_t base,
                 std::vector<TextEdit>* edits) {
  constexpr size_t kSmall = 64;
  if (a.size() <= kSmall || b.size() <= kSmall) {
    ClusterDiffRaw(a, b, base, edits);
    return;
  }
  std::vector<std::string_view> ta, tb;
  SplitTokens(a, &ta);
  SplitTokens(b, &tb);
  Interner ids(ta.size() + tb.size());
  std::vector<uint32_t> ia, ib;
  ids.Intern(ta, &ia);
  ids.Intern(tb, &ib);
  std::vector<Hunk> hunks = DiffIds(ia, ib, 256 + ids.size());
  uint64_t pos = base;
  size_t ai = 0;
  for (const Hunk& h : hunks) {
    for (; ai < h.a; ++ai) pos += CountCodePoints(ta[ai]);
    std::string_view old_part = Join(a, ta, h.a, h.alen);
    std::string_view new_part = Join(b, tb, h.b, h.blen);
    if (old_part.empty() || new_part.empty()) {
      edits->push_back({pos, CountCodePoints(old_part), new_part});
    } else {
      ClusterDiffRaw(old_part, new_part, pos, edits);
    }
    pos += CountCodePoints(old_part);
    ai += h.alen;
  }
}

}  // namespace

std::vector<TextEdit> DiffText(std::string_view old_text, std::string_view new_text) {
  std::vector<TextEdit> edits;
  if (old_text == new_text) return edits;
  size_t limit = std::min(old_text.size(), new_text.size());
  size_t p = 0;
  constexpr size_t kChunk = 256;
  while (p + kChunk <= limit &&
         std::memcmp(old_text.data() + p, new_text.data() + p, kChunk) == 0) {
    p += kChunk;
  }
  while (p < limit && old_text[p] == new_text[p]) ++p;
  // Cut the common prefix at a certain break whose two sides are common.
  if (p > 0) {
    --p;
    while (p > 0 && !SafeBreak(old_text.data() + p)) --p;
  }
  size_t s = 0;
  size_t slimit = limit - p;
  while (s + kChunk <= slimit &&
         std::memcmp(old_text.data() + old_text.size() - s - kChunk,
                     new_text.data() + new_text.size() - s - kChunk, kChunk) == 0) {
    s += kChunk;
  }
  while (s < slimit && old_text[old_text.size() - 1 - s] == new_text[new_text.size() - 1 - s]) ++s;
  if (s > 0) {
    --s;
    while (s > 0 && !SafeBreak(old_text.data() + old_text.size() - s)) --s;
  }
  std::string_view a = old_text.substr(p, old_text.size() - p - s);
  std::string_view b = new_text.substr(p, new_text.size() - p - s);
  uint64_t pos = CountCodePoints(old_text.substr(0, p));
  if (a.empty() || b.empty()) {
    edits.push_back({pos, CountCodePoints(a), b});
    return edits;
  }
  // Lines first: a break after a line feed is certain, so whole lines are
  // whole clusters, and only the lines that differ are compared by cluster.
  std::vector<std::string_view> la, lb;
  SplitLines(a, &la);
  SplitLines(b, &lb);
  Interner ids(la.size() + lb.size());
  std::vector<uint32_t> ia, ib;
  ids.Intern(la, &ia);
  ids.Intern(lb, &ib);
  std::vector<Hunk> hunks = DiffIds(ia, ib, 256 + ids.size());
  size_t ai = 0;
  for (const Hunk& h : hunks) {
    for (; ai < h.a; ++ai) pos += CountCodePoints(la[ai]);
    std::string_view old_part = Join(a, la, h.a, h.alen);
    std::string_view new_part = Join(b, lb, h.b, h.blen);
    if (old_part.empty() || new_part.empty()) {
      edits.push_back({pos, CountCodePoints(old_part), new_part});
    } else {
      ClusterDiff(old_part, new_part, pos, &edits);
    }
    pos += CountCodePoints(old_part);
    ai += h.alen;
  }
  return edits;
}

}  // namespace quirn::crdtcore

// Little helpers for the binary encodings: LEB128 integers, length-prefixed
// strings, and a bounds-checked reader whose errors become load failures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::crdtcore {

// Raised by ByteReader on malformed input; callers turn it into an error value.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteWriter {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void Uleb(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void Sleb(int64_t v) { Uleb((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void Str(std::string_view s) {
    Uleb(s.size());
    Raw(s.data(), s.size());
  }
  std::vector<uint8_t>& bytes() { return out_; }
  size_t size() const { return out_.size(); }
  void Clear() { out_.clear(); }

 private:
  std::vector<uint8_t> out_;
};

// Writes into a buffer of its own that it reuses: joining a loaded change
// back writes thousands of small fields, and a writer kept by the thread
// serves every change of a load without growing or zeroing memory again.
class FastWriter {
 public:
  void Reset() { p_ = buf_.get(); }
  void U8(uint8_t v) {
    Need(1);
    *p_++ = v;
  }
  void Uleb(uint64_t v) {
    Need(10);
    // Byte stores may alias the writer itself: work on a local cursor.
    uint8_t* p = p_;
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    p_ = p;
  }
  void Sleb(int64_t v) { Uleb((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Raw(const void* p, size_t n) {
    Need(n);
    const auto* b = static_cast<const uint8_t*>(p);
    // Most fields are short keys and values: two overlapping word copies
    // instead of a call to memcpy.
    if (n >= 8 && n <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, b, 8);
      std::memcpy(&tail, b + n - 8, 8);
      std::memcpy(p_, &head, 8);
      std::memcpy(p_ + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t head, tail;
      std::memcpy(&head, b, 4);
      std::memcpy(&tail, b + n - 4, 4);
      std::memcpy(p_, &head, 4);
      std::memcpy(p_ + n - 4, &tail, 4);
    } else {
      std::memcpy(p_, b, n);
    }
    p_ += n;
  }
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return static_cast<size_t>(p_ - buf_.get()); }
  // Gives a buffer grown past `keep` bytes back.
  void Trim(size_t keep) {
    if (static_cast<size_t>(end_ - buf_.get()) > keep) {
      buf_.reset();
      p_ = nullptr;
      end_ = nullptr;
    }
  }

 private:
  void Need(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] {
      Grow(n);
    }
  }
  [[gnu::noinline]] void Grow(size_t n) {
    size_t used = size();
    size_t cap = std::max<size_t>({4096, 2 * static_cast<size_t>(end_ - buf_.get()), used + n});
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (used > 0) std::memcpy(grown.get(), buf_.get(), used);
    buf_ = std::move(grown);
    p_ = buf_.get() + used;
    end_ = buf_.get() + cap;
  }
  std::unique_ptr<uint8_t[]> buf_;
  uint8_t* p_ = nullptr;
  uint8_t* end_ = nullptr;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool AtEnd() const { return p_ == end_; }
  const uint8_t* Pos() const { return p_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  uint8_t U8() {
    Need(1);
    return *p_++;
  }
  uint64_t Uleb() {
    // Most integers of a change take one byte: that case is inlined.
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      return *p_++;
    }
    return UlebLong();
  }
  int64_t Sleb() {
    uint64_t u = Uleb();
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  const uint8_t* Raw(size_t n) {
    Need(n);
    const uint8_t* r = p_;
    p_ += n;
    return r;
  }
  std::string_view Str() {
    uint64_t n = Uleb();
    if (n > Remaining()) throw DecodeError("truncated string");
    return {reinterpret_cast<const char*>(Raw(n)), static_cast<size_t>(n)};
  }
  // A count of items that each take at least min_bytes, checked against what
  // is left so that corrupt counts cannot make us allocate without bound.
  uint64_t Count(size_t min_bytes = 1) {
    uint64_t n = Uleb();
    if (min_bytes > 0 && n > Remaining() / min_bytes) throw DecodeError("count exceeds data");
    return n;
  }

 private:
  // Inlined, with the throw kept out of line: every field read checks its
  // bounds, and a call per byte costs more than the read.
  void Need(size_t n) const {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] {
      ShortOfData();
    }
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void ShortOfData() {
    throw DecodeError("unexpected end of data");
  }
  [[gnu::noinline]] uint64_t UlebLong() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = U8();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw DecodeError("integer too long");
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// Steps over a change's fixed header (version, author, seq, start op, time,
// optional message), leaving the reader at the dependency hashes.
inline void SkipChangeHeaderToDeps(ByteReader& r) {
  r.U8();
  r.Raw(16);
  r.Uleb();
  r.Uleb();
  r.Sleb();
  if (r.U8() == 1) r.Str();
}

}  // namespace quirn::crdtcore

// Little helpers for the binary encodings: LEB128 integers, length-prefixed
// strings, and a bounds-checked reader whose errors become load failures.
#pragma once

#include <cstdint>
#include <cstring>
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

 private:
  std::vector<uint8_t> out_;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool AtEnd() const { return p_ == end_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  uint8_t U8() {
    Need(1);
    return *p_++;
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = U8();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw DecodeError("integer too long");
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
  void Need(size_t n) const {
    if (static_cast<size_t>(end_ - p_) < n) throw DecodeError("unexpected end of data");
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace quirn::crdtcore

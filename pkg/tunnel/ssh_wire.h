// The SSH binary encodings (RFC 4251 section 5): bytes, 32-bit integers,
// strings, name-lists and mpints, written into and read from a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quirn::tunnel::ssh {

class WireWriter {
 public:
  WireWriter& Byte(uint8_t b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }
  WireWriter& Bool(bool b) { return Byte(b ? 1 : 0); }
  WireWriter& U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  WireWriter& String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  // An unsigned big-endian magnitude as an mpint: no leading zero bytes,
  // one zero byte in front when the top bit is set.
  WireWriter& Mpint(std::string_view magnitude) {
    while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
    const bool pad = !magnitude.empty() && (static_cast<uint8_t>(magnitude.front()) & 0x80);
    U32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad) out_.push_back('\0');
    out_.append(magnitude);
    return *this;
  }
  WireWriter& Raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  std::string& Bytes() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields in order; a read past the end marks the reader failed and
// gives zero or empty values from then on, so a caller checks Ok() once.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  uint8_t Byte() {
    if (!Have(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  bool Bool() { return Byte() != 0; }
  uint32_t U32() {
    if (!Have(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }
  std::string_view String() {
    const uint32_t n = U32();
    if (!Have(n)) return {};
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // What is left, as the data of a global request or its reply.
  std::string_view Rest() {
    if (!ok_) return {};
    std::string_view s = data_.substr(pos_);
    pos_ = data_.size();
    return s;
  }
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == data_.size(); }

 private:
  bool Have(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quirn::tunnel::ssh

// Digests (SHA-256, MD5), hex and Base64 codecs and secure random bytes.
// Byte strings are carried in std::string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base {

// Raw digests: 32 bytes for SHA-256, 16 for MD5.
std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);
// The same digests as lower-case hex.
std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

// SHA-256 of bytes handed over piece by piece, for data hashed while it
// streams past instead of in a second pass over the whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything handed over, as lower-case hex; the stream
  // starts afresh after it.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hex; decoding accepts either case and needs an even length.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding ignores CR and LF
// and rejects any other character outside the alphabet or misplaced padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// Standard alphabet without padding.
std::string Base64RawEncode(std::string_view data);
Result<std::string> Base64RawDecode(std::string_view text);
// URL-safe alphabet ("-" and "_"), with and without padding.
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);
std::string Base64RawUrlEncode(std::string_view data);
Result<std::string> Base64RawUrlDecode(std::string_view text);

// `n` bytes from the system's cryptographic generator.
Result<std::string> RandomBytes(size_t n);

}  // namespace quirn::base

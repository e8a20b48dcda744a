/*
 * Provides digests, hex and base64 conversion and random bytes, with binary data carried in
 * std::string. One-shot hashes go through Digest, while Sha256Stream keeps an OpenSSL context so
 * that data can arrive in pieces. The public base64 functions only pick an alphabet and a padding
 * rule for Encode64 or Decode64. Malformed text comes back as an error Result, usually with the
 * byte offset, whereas a failing digest call throws std::bad_alloc.
 */
#include "pkg/base/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>

namespace quirn::base {
namespace {

// Returns raw bytes, 32 for SHA-256 and 16 for MD5. They may contain NUL, so the string is built
// with an explicit size.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest fails only on allocation failure inside OpenSSL.
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    throw std::bad_alloc();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in the symbols for 62 and 63, so text without those
// decodes the same either way.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four symbols of six bits. "Man" is 0x4D616E, which
// splits into 19, 22, 5, 46 and gives "TWFu".
std::string Encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // char may be signed; without the cast a byte of 0x80 or more would turn negative and spill ones
  // into its neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // Eight bits need two symbols, the second filled up with four zero bits: "M" gives 19 and 16, so
  // "TQ", or "TQ==" with padding.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error IllegalBase64(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

// Collects six bits per symbol and writes three bytes for every four symbols; a shorter last group
// is settled after the loop. Empty text decodes to an empty string.
Result<std::string> Decode64(std::string_view text, const char* alphabet, bool pad) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;       // symbols in the current quantum
  size_t padding = 0;  // "=" seen so far
  size_t offset = 0;   // of the current symbol, for messages
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Line breaks are skipped anywhere, even between padding, but still count in the offsets that
    // errors report.
    if (c == '\r' || c == '\n') continue;
    offset = i;
    // Without pad, "=" falls through to the table lookup, where it has no value and is refused.
    if (c == '=' && pad) {
      // Padding may only complete a quantum of two or three symbols.
      if (count < 2 || count + padding >= 4) return Fail(IllegalBase64(i));
      ++padding;
      continue;
    }
    // Nothing but padding and line breaks may follow a "=", so joined texts such as "TQ==TQ==" are
    // refused at byte 4.
    if (padding > 0 || value[c] < 0) return Fail(IllegalBase64(i));
    acc = (acc << 6) | static_cast<uint32_t>(value[c]);
    if (++count == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      count = 0;
    }
  }
  if (count == 0) {
    if (padding > 0) return Fail(IllegalBase64(offset));
    return out;
  }
  // A single leftover symbol carries six bits, too few for a byte.
  if (count == 1) return Fail(IllegalBase64(offset));
  // Missing padding, as in "TQ" or "TQ=", is reported at the end of the text because no single
  // byte is wrong.
  if (pad && count + padding != 4) return Fail(IllegalBase64(text.size()));
  // Leftover low bits are ignored, as common decoders do.
  if (count == 2) {
    // Two symbols hold 12 bits, of which the top eight are the byte: for "TQ", 1232 >> 4 is 77,
    // "M". Three symbols hold 18 bits and give two bytes.
    out += static_cast<char>((acc >> 4) & 0xff);
  } else {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The width of 4 includes the "0x", so a "g" shows as 0x67 and a newline as 0x0a.
Error InvalidHexByte(std::string_view text, size_t i) {
  return Errorf("invalid hex byte {:#04x} at offset {}", static_cast<unsigned char>(text[i]), i);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// Owns the OpenSSL context and frees it with the matching function, also when the constructor
// throws after creating it.
struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// The EVP calls fail only on allocation failure inside OpenSSL.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}
// Defaulted here, where State is a complete type, because destroying the held state requires that.
// A moved-from stream has no state and must be assigned a new one before further use.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

// Only the order of the bytes counts, not how they are split: "ab" then "c" hashes like "abc".
void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

// Finalizing ends the context's current digest, so it is initialized again at once. The same
// stream can then hash a new, unrelated message.
std::string Sha256Stream::FinishHex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out, &size) != 1 ||
      EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), size));
}
std::string Md5Hex(std::string_view data) { return HexEncode(Md5(data)); }

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    // Unsigned, since shifting a negative char would give a negative index into kDigits.
    auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Accepts both letter cases. The first digit of a pair is checked before the length, so "abc"
// reports an odd length but "abg" reports the invalid byte at offset 2.
Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return Fail(InvalidHexByte(text, i));
    if (i + 1 >= text.size()) return Fail("odd length hex string");
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return Fail(InvalidHexByte(text, i + 1));
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return Encode64(data, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, kStdAlphabet, true);
}
std::string Base64RawEncode(std::string_view data) { return Encode64(data, kStdAlphabet, false); }
// The raw forms refuse padding rather than ignore it: "TQ==" fails at byte 2.
Result<std::string> Base64RawDecode(std::string_view text) {
  return Decode64(text, kStdAlphabet, false);
}
std::string Base64UrlEncode(std::string_view data) { return Encode64(data, kUrlAlphabet, true); }
Result<std::string> Base64UrlDecode(std::string_view text) {
  return Decode64(text, kUrlAlphabet, true);
}
std::string Base64RawUrlEncode(std::string_view data) {
  return Encode64(data, kUrlAlphabet, false);
}
Result<std::string> Base64RawUrlDecode(std::string_view text) {
  return Decode64(text, kUrlAlphabet, false);
}

// RAND_bytes takes its length as an int, so larger requests are filled in chunks of at most
// INT_MAX. A failure returns an error and discards the bytes gathered so far; n of 0 returns an
// empty string without calling OpenSSL.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Failf("random bytes: openssl error {}", ERR_get_error());
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace quirn::base

// The cryptography of the tunnel's SSH client transport, over OpenSSL:
// the curve25519 key agreement, the server's host-key signature, and the
// packet ciphers (aes128-gcm@openssh.com, and aes128-ctr with
// hmac-sha2-256).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::tunnel::ssh {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// One side's ephemeral X25519 key.
class X25519Key {
 public:
  static Result<X25519Key> Generate();
  const std::string& Public() const { return public_; }
  // The shared secret with the peer's 32-byte public value.
  Result<std::string> Agree(std::string_view peer_public) const;

 private:
  PkeyPtr key_;
  std::string public_;
};

// The host-key algorithms the client accepts, in its order of preference.
inline constexpr char kHostKeyAlgorithms[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-256,rsa-sha2-512";

// Checks that `signature` (the SSH signature blob) is the host key's
// signature over `data` under the negotiated algorithm `algorithm`.
Status VerifyHostSignature(std::string_view algorithm, std::string_view host_key,
                           std::string_view signature, std::string_view data);

// The host key's fingerprint as the tunnel server prints it: standard
// padded Base64 of SHA-256 over the key's wire blob.
std::string HostKeyFingerprint(std::string_view host_key);

// Whether `expected` (padded or not, with or without a "SHA256:" prefix)
// names the fingerprint `actual`.
bool FingerprintMatches(std::string_view expected, const std::string& actual);

// The packet protection of one direction.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // The length of packet_length + padding_length + payload + padding is
  // (or, with `length_in_clear`, everything after the length is) a multiple
  // of it.
  virtual size_t BlockSize() const = 0;
  virtual bool LengthInClear() const = 0;
  virtual size_t TagSize() const = 0;
  // Appends the protected form of `packet` (length field included) to `out`.
  virtual Status Seal(uint32_t seq, std::string_view packet, std::string& out) = 0;
  // The packet_length field from the first BlockSize() bytes of a packet
  // (the first 4 when the length is in clear). May decrypt that block and
  // keep it for Open.
  virtual Result<uint32_t> PeekLength(uint32_t seq, std::string_view first) = 0;
  // The packet without its length field (padding length, payload,
  // padding), from the whole wire form.
  virtual Result<std::string_view> Open(uint32_t seq, std::string_view wire) = 0;
};

// Nothing yet negotiated: the packets go as they are.
std::unique_ptr<PacketCipher> NewPlainCipher();

// The ciphers the client offers, preferred first, and the MACs for the
// ones that need one.
inline constexpr char kCiphers[] = "aes128-gcm@openssh.com,aes128-ctr";
inline constexpr char kMacs[] = "hmac-sha2-256";

struct CipherKeys {
  std::string IV;
  std::string Key;
  std::string MacKey;
};
// How many bytes of each key the cipher (and MAC) named take.
struct KeySizes {
  size_t IV = 0;
  size_t Key = 0;
  size_t MacKey = 0;
};
KeySizes KeySizesFor(std::string_view cipher, std::string_view mac);

Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher, std::string_view mac,
                                                      const CipherKeys& keys, bool encrypt);

}  // namespace quirn::tunnel::ssh

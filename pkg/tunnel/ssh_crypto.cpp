/*
 * Supplies the cryptography of the SSH transport on top of OpenSSL: Curve25519 key agreement, host
 * key signatures and fingerprints, and the ciphers that seal and open packets. A packet cipher
 * serves one direction and keeps state from packet to packet, so packets must pass through it in
 * order. To receive, PeekLength is called on the first bytes to learn the packet's size, then Open
 * on the whole packet. Key material is cut to the sizes from KeySizesFor before NewPacketCipher
 * takes it. Failures come back as a Status or Result.
 */
#include "pkg/tunnel/ssh_crypto.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <cstring>

#include "pkg/base/hash.h"
#include "pkg/tunnel/ssh_wire.h"

namespace quirn::tunnel::ssh {
namespace {

// Builds a message from the oldest entry of OpenSSL's per-thread error queue, then empties the
// queue so that a later failure does not report a stale cause. When the queue is empty, only
// `what` is returned.
std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// One deleter with an overload per OpenSSL type lets Owned work for all of them. A new type used
// with Owned needs its own overload here.
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_MAC* c) const { EVP_MAC_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxDeleter>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A public key from OSSL parameters of the key type `type`.
Result<PkeyPtr> KeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The null checks stand first, so a failed allocation or parameter build stops the chain before
  // OpenSSL is called with it. Only the public half is imported.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(OpenSSLError(fmt::format("host key: bad {} key", type)));
  }
  return PkeyPtr(key);
}

// `md` is null for Ed25519, which does its own hashing and needs the one-shot EVP_DigestVerify
// used here. `sig` must be in the form OpenSSL expects: DER for ECDSA, raw bytes for Ed25519 and
// RSA.
Status VerifyDigest(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) {
    return Fail(OpenSSLError("host key: verify"));
  }
  if (EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) != 1) {
    // A mismatch may leave entries in the error queue; they are dropped so that they do not turn
    // up in a later, unrelated message.
    ERR_clear_error();
    return Fail("host key signature does not verify");
  }
  return {};
}

// The caller owns the returned number. BN_bin2bn reads the bytes as unsigned, so the leading zero
// that an mpint carries to stay positive changes nothing.
Result<BIGNUM*> ToBignum(std::string_view mpint) {
  BIGNUM* bn = BN_bin2bn(Bytes(mpint), static_cast<int>(mpint.size()), nullptr);
  if (bn == nullptr) return Fail(OpenSSLError("host key: number"));
  return bn;
}

// `key` has already been read past the key type, so the next fields are the curve name and the
// point. The curve also fixes the hash, for example SHA-384 for nistp384.
Status VerifyEcdsa(std::string_view key_type, WireReader& key, std::string_view sig_blob,
                   std::string_view data) {
  const std::string_view curve = key.String();
  const std::string_view point = key.String();
  const char* group = nullptr;
  const EVP_MD* md = nullptr;
  if (curve == "nistp256") {
    group = "P-256", md = EVP_sha256();
  } else if (curve == "nistp384") {
    group = "P-384", md = EVP_sha384();
  } else if (curve == "nistp521") {
    group = "P-521", md = EVP_sha512();
  }
  // The first 11 characters are "ecdsa-sha2-", which the caller has checked. "ecdsa-sha2-nistp256"
  // leaves "nistp256", which must equal the curve named inside the key, so a key cannot claim one
  // curve and use another.
  if (!key.Ok() || group == nullptr || key_type.substr(11) != curve) {
    return Fail("host key: bad ecdsa key");
  }
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  QUIRN_ASSIGN_OR_RETURN(PkeyPtr pkey, KeyFromParams("EC", bld.get()));

  // The signature is two mpints, r and s; OpenSSL wants them as DER.
  WireReader rs(sig_blob);
  const std::string_view r = rs.String();
  const std::string_view s = rs.String();
  if (!rs.AtEnd()) return Fail("host key: bad ecdsa signature");
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  QUIRN_ASSIGN_OR_RETURN(BIGNUM * br, ToBignum(r));
  auto bs = ToBignum(s);
  if (!bs) {
    // `br` is still a plain pointer at this point, so it has to be freed by hand when `s` cannot
    // be converted.
    BN_free(br);
    return Fail(bs.error());
  }
  // ECDSA_SIG_set0 takes ownership of both numbers; from here on `sig` frees them.
  ECDSA_SIG_set0(sig.get(), br, *bs);
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return Fail(OpenSSLError("host key: ecdsa signature"));
  // i2d_ECDSA_SIG allocated the buffer because `der` was null. It is copied so that it can be
  // released before the check, whatever the outcome.
  std::string der_sig(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  return VerifyDigest(pkey.get(), md, der_sig, data);
}

Status VerifyRsa(std::string_view algorithm, WireReader& key, std::string_view sig,
                 std::string_view data) {
  // The exponent comes before the modulus in an SSH RSA key; swapping the two reads would build a
  // wrong key.
  const std::string_view e = key.String();
  const std::string_view n = key.String();
  if (!key.Ok()) return Fail("host key: bad rsa key");
  Owned<BIGNUM> be(BN_bin2bn(Bytes(e), static_cast<int>(e.size()), nullptr));
  Owned<BIGNUM> bn(BN_bin2bn(Bytes(n), static_cast<int>(n.size()), nullptr));
  // Keys under 2048 bits are not worth a check.
  if (!be || !bn || BN_num_bits(bn.get()) < 2048) return Fail("host key: rsa key too small");
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
  QUIRN_ASSIGN_OR_RETURN(PkeyPtr pkey, KeyFromParams("RSA", bld.get()));
  // An "ssh-rsa" key can sign with either hash, so the hash follows the algorithm name and not the
  // key type.
  return VerifyDigest(pkey.get(), algorithm == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256(), sig,
                      data);
}

// aes128-gcm@openssh.com (RFC 5647 as OpenSSH uses it): the length in
// clear as additional data, a 12-byte nonce whose last 8 bytes count packets.
class GcmCipher final : public PacketCipher {
 public:
  GcmCipher(std::string iv, bool encrypt) : iv_(std::move(iv)), encrypt_(encrypt) {}

  // Sets the key and the direction only. The nonce changes with each packet and is loaded by
  // Start.
  Status Init(std::string_view key) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_gcm(), nullptr, Bytes(key), nullptr,
                                   encrypt_ ? 1 : 0) != 1) {
      return Fail(OpenSSLError("aes-gcm init"));
    }
    return {};
  }

  size_t BlockSize() const override { return 16; }
  bool LengthInClear() const override { return true; }
  size_t TagSize() const override { return 16; }

  // `packet` begins with its 4-byte length, which stays readable. A 36-byte packet appends 52
  // bytes to `out`: 4 in clear, 32 encrypted and a 16-byte tag. The sequence number is not used,
  // because the nonce does the counting.
  Status Seal(uint32_t, std::string_view packet, std::string& out) override {
    QUIRN_RETURN_IF_ERROR(Start());
    int n = 0;
    out.append(packet.substr(0, 4));
    const size_t at = out.size();
    out.resize(at + packet.size() - 4 + 16);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
    // An update without an output buffer feeds the length in as additional data: it is
    // authenticated but not encrypted. The tag exists only after the final call and is written
    // directly behind the ciphertext.
    if (EVP_EncryptUpdate(ctx_.get(), nullptr, &n, Bytes(packet), 4) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), dst, &n, Bytes(packet) + 4,
                          static_cast<int>(packet.size() - 4)) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), dst + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + packet.size() - 4) != 1) {
      return Fail(OpenSSLError("aes-gcm seal"));
    }
    // The nonce must move on after each packet, since GCM loses its protection when a nonce is
    // used twice under one key.
    Next();
    return {};
  }

  // The length is in clear, so reading it leaves the cipher state alone. It is authenticated only
  // later, in Open, and callers should bound it before relying on it.
  Result<uint32_t> PeekLength(uint32_t, std::string_view first) override {
    return static_cast<uint32_t>(static_cast<uint8_t>(first[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(first[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(first[2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(first[3]));
  }

  // `wire` is length, ciphertext and tag, and must hold at least those 20 fixed bytes. The
  // returned view leaves out the length and points into `plain_`, so it lasts only until the next
  // Open.
  Result<std::string_view> Open(uint32_t, std::string_view wire) override {
    QUIRN_RETURN_IF_ERROR(Start());
    const size_t body = wire.size() - 4 - 16;
    plain_.resize(body);
    int n = 0;
    auto* dst = reinterpret_cast<unsigned char*>(plain_.data());
    void* tag = const_cast<char*>(wire.data() + 4 + body);
    // The expected tag has to be set before the final call, which does the comparison. Decrypted
    // bytes are handed out only once that call succeeds.
    if (EVP_DecryptUpdate(ctx_.get(), nullptr, &n, Bytes(wire), 4) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), dst, &n, Bytes(wire) + 4, static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), dst + n, &n) != 1) {
      ERR_clear_error();
      return Fail("ssh: packet authentication failed");
    }
    Next();
    return std::string_view(plain_);
  }

 private:
  Status Start() {
    // Null cipher and key keep those from Init, and -1 keeps the direction; only the nonce is
    // replaced.
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, Bytes(iv_), -1) != 1) {
      return Fail(OpenSSLError("aes-gcm nonce"));
    }
    return {};
  }
  // Adds one to bytes 4 to 11 as a big-endian number, carrying while a byte wraps to zero: an
  // ending of 00 ff becomes 01 00. The first four bytes stay fixed.
  void Next() {
    for (size_t i = iv_.size(); i-- > 4;) {
      if (++reinterpret_cast<unsigned char&>(iv_[i]) != 0) break;
    }
  }

  std::string iv_;
  bool encrypt_;
  Owned<EVP_CIPHER_CTX> ctx_;
  std::string plain_;
};

// aes128-ctr with hmac-sha2-256: the whole packet encrypted as one stream,
// the MAC over the sequence number and the packet in clear.
class CtrHmacCipher final : public PacketCipher {
 public:
  explicit CtrHmacCipher(bool encrypt) : encrypt_(encrypt) {}

  // Key and IV are loaded once, and the key stream then runs on through all packets. Skipping a
  // packet or decrypting one twice would garble everything after it.
  Status Init(const CipherKeys& keys) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_ctr(), nullptr, Bytes(keys.Key),
                                   Bytes(keys.IV), encrypt_ ? 1 : 0) != 1) {
      return Fail(OpenSSLError("aes-ctr init"));
    }
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac_) return Fail(OpenSSLError("hmac"));
    mac_key_ = keys.MacKey;
    return {};
  }

  size_t BlockSize() const override { return 16; }
  bool LengthInClear() const override { return false; }
  size_t TagSize() const override { return 32; }

  // The tag is computed over the clear packet, not the ciphertext, and is appended unencrypted.
  // CTR mode needs no padding of its own, so the output is exactly as long as the packet.
  Status Seal(uint32_t seq, std::string_view packet, std::string& out) override {
    const size_t at = out.size();
    out.resize(at + packet.size());
    int n = 0;
    if (EVP_EncryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + at), &n,
                          Bytes(packet), static_cast<int>(packet.size())) != 1) {
      return Fail(OpenSSLError("aes-ctr"));
    }
    QUIRN_ASSIGN_OR_RETURN(std::string tag, Mac(seq, packet));
    out.append(tag);
    return {};
  }

  // The length is encrypted too, so the whole first block of 16 bytes is decrypted to read it.
  // This advances the key stream, so it must be called exactly once per packet, before Open, which
  // finds the block in `plain_`.
  Result<uint32_t> PeekLength(uint32_t, std::string_view first) override {
    plain_.resize(16);
    int n = 0;
    if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(plain_.data()), &n,
                          Bytes(first), 16) != 1) {
      return Fail(OpenSSLError("aes-ctr"));
    }
    WireReader r(plain_);
    return r.U32();
  }

  Result<std::string_view> Open(uint32_t seq, std::string_view wire) override {
    const size_t length = wire.size() - 32;
    // Growing the buffer keeps the 16 bytes from PeekLength, and only the rest is decrypted. For
    // 80 bytes on the wire, `length` is 48 and 32 bytes remain. A packet must hold at least that
    // first block and the tag.
    plain_.resize(length);
    int n = 0;
    if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(plain_.data()) + 16, &n,
                          Bytes(wire) + 16, static_cast<int>(length - 16)) != 1) {
      return Fail(OpenSSLError("aes-ctr"));
    }
    QUIRN_ASSIGN_OR_RETURN(std::string tag, Mac(seq, plain_));
    // CRYPTO_memcmp takes the same time wherever the tags differ, so timing does not reveal how
    // much of a forged tag was right.
    if (CRYPTO_memcmp(tag.data(), wire.data() + length, 32) != 0) {
      return Fail("ssh: packet authentication failed");
    }
    // The 4 length bytes are covered by the MAC but dropped here, so that each cipher's Open
    // returns the same part of the packet.
    return std::string_view(plain_).substr(4);
  }

 private:
  // The sequence number goes in first as four big-endian bytes, so 258 is 00 00 01 02. It is not
  // sent with the packet, so a lost, repeated or reordered packet fails the check.
  Result<std::string> Mac(uint32_t seq, std::string_view packet) {
    Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac_.get()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    unsigned char seq_bytes[4] = {
        static_cast<unsigned char>(seq >> 24), static_cast<unsigned char>(seq >> 16),
        static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
    std::string tag(32, '\0');
    size_t len = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), Bytes(mac_key_), mac_key_.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), seq_bytes, 4) != 1 ||
        EVP_MAC_update(ctx.get(), Bytes(packet), packet.size()) != 1 ||
        EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(tag.data()), &len, 32) != 1) {
      return Fail(OpenSSLError("hmac-sha2-256"));
    }
    return tag;
  }

  bool encrypt_;
  Owned<EVP_CIPHER_CTX> ctx_;
  Owned<EVP_MAC> mac_;
  std::string mac_key_;
  std::string plain_;
};

// Passes packets through unchanged, with no tag and no state. Open returns a view into `wire`
// itself, which is valid only as long as the caller's buffer.
class PlainCipher final : public PacketCipher {
 public:
  size_t BlockSize() const override { return 8; }
  bool LengthInClear() const override { return false; }
  size_t TagSize() const override { return 0; }
  Status Seal(uint32_t, std::string_view packet, std::string& out) override {
    out.append(packet);
    return {};
  }
  Result<uint32_t> PeekLength(uint32_t, std::string_view first) override {
    WireReader r(first);
    return r.U32();
  }
  Result<std::string_view> Open(uint32_t, std::string_view wire) override { return wire.substr(4); }
};

}  // namespace

Result<X25519Key> X25519Key::Generate() {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return Fail(OpenSSLError("x25519 keygen"));
  }
  X25519Key out;
  // The key gets its owner before the public half is extracted, so the error return below frees
  // it. `len` goes in as the buffer's capacity and comes back as the number of bytes written.
  out.key_.reset(key);
  out.public_.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.public_.data()),
                                  &len) != 1 ||
      len != 32) {
    return Fail(OpenSSLError("x25519 public key"));
  }
  return out;
}

Result<std::string> X25519Key::Agree(std::string_view peer_public) const {
  // The size is checked first because the call below reads 32 bytes whatever the view's length.
  if (peer_public.size() != 32) return Fail("ssh: bad curve25519 public value");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public), 32));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  std::string secret(32, '\0');
  size_t len = 32;
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return Fail(OpenSSLError("x25519 agreement"));
  }
  // An all-zero result means the peer sent a low-order point.
  if (secret == std::string(32, '\0')) return Fail("ssh: curve25519 agreement is zero");
  return secret;
}

// Both blobs start with a type name. The signature's type must equal `algorithm`, and the key's
// type must fit it, before any key is built; otherwise the server could answer with a different
// algorithm from the one expected.
Status VerifyHostSignature(std::string_view algorithm, std::string_view host_key,
                           std::string_view signature, std::string_view data) {
  WireReader key(host_key);
  const std::string_view key_type = key.String();
  WireReader sig(signature);
  const std::string_view sig_type = sig.String();
  const std::string_view sig_bytes = sig.String();
  if (!key.Ok() || !sig.Ok()) return Fail("host key: malformed key or signature");
  if (sig_type != algorithm) {
    return Fail(fmt::format("host key: signature is {}, not {}", sig_type, algorithm));
  }
  if (algorithm == "ssh-ed25519") {
    const std::string_view pub = key.String();
    if (key_type != algorithm || !key.Ok() || pub.size() != 32) {
      return Fail("host key: bad ed25519 key");
    }
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(pub), 32));
    if (!pkey) return Fail(OpenSSLError("host key: ed25519"));
    return VerifyDigest(pkey.get(), nullptr, sig_bytes, data);
  }
  if (algorithm.starts_with("ecdsa-sha2-")) {
    if (key_type != algorithm) return Fail("host key: key type does not match");
    return VerifyEcdsa(key_type, key, sig_bytes, data);
  }
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") {
    // RSA is the one family where the names differ: the key type stays "ssh-rsa" while the
    // algorithm names the hash.
    if (key_type != "ssh-rsa") return Fail("host key: key type does not match");
    return VerifyRsa(algorithm, key, sig_bytes, data);
  }
  return Fail(fmt::format("host key: algorithm {} not supported", algorithm));
}

std::string HostKeyFingerprint(std::string_view host_key) {
  return base::Base64Encode(base::Sha256(host_key));
}

// Accepts the fingerprint with or without the "SHA256:" prefix and the "=" padding. The rest must
// match in full and in case, and an expected value with nothing left never matches.
bool FingerprintMatches(std::string_view expected, const std::string& actual) {
  if (expected.starts_with("SHA256:")) expected.remove_prefix(7);
  while (expected.ends_with('=')) expected.remove_suffix(1);
  std::string_view got = actual;
  while (got.ends_with('=')) got.remove_suffix(1);
  return !expected.empty() && expected == got;
}

std::unique_ptr<PacketCipher> NewPlainCipher() { return std::make_unique<PlainCipher>(); }

// GCM authenticates by itself, so `mac` is ignored and no MAC key is needed. An unsupported pair
// gives a default KeySizes and no error; NewPacketCipher reports it. The pairs in both functions
// must stay in step.
KeySizes KeySizesFor(std::string_view cipher, std::string_view mac) {
  if (cipher == "aes128-gcm@openssh.com") return {.IV = 12, .Key = 16, .MacKey = 0};
  if (cipher == "aes128-ctr" && mac == "hmac-sha2-256") return {.IV = 16, .Key = 16, .MacKey = 32};
  return {};
}

// The strings in `keys` must have the sizes from KeySizesFor, because OpenSSL gets bare pointers
// and reads as many bytes as the cipher needs. Sending and receiving need separate objects, as
// `encrypt` fixes the direction for good.
Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher, std::string_view mac,
                                                      const CipherKeys& keys, bool encrypt) {
  if (cipher == "aes128-gcm@openssh.com") {
    auto c = std::make_unique<GcmCipher>(keys.IV, encrypt);
    QUIRN_RETURN_IF_ERROR(c->Init(keys.Key));
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  if (cipher == "aes128-ctr" && mac == "hmac-sha2-256") {
    auto c = std::make_unique<CtrHmacCipher>(encrypt);
    QUIRN_RETURN_IF_ERROR(c->Init(keys));
    return std::unique_ptr<PacketCipher>(std::move(c));
  }
  return Fail(fmt::format("ssh: cipher {} with {} not supported", cipher, mac));
}

}  // namespace quirn::tunnel::ssh

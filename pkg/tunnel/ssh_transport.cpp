/*
 * Runs the client end of an SSH connection over the read_ and write_ callbacks. Handshake swaps
 * identification lines and runs the first KeyExchange; after it, ReadPacket and WritePacket carry
 * payloads through ReadRaw and WriteRaw, which frame them and call the current ciphers. A
 * re-exchange the server starts runs inside ReadPacket, and writers wait until it is done, so
 * someone must keep reading. mu_ guards the sending state, in_kex_ and closed_, while the
 * receiving state (in_, in_pos_, in_seq_, in_cipher_) is used without a lock and belongs to one
 * reading thread.
 */
#include "pkg/tunnel/ssh_transport.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/base/hash.h"
#include "pkg/tunnel/ssh_wire.h"

namespace quirn::tunnel::ssh {
namespace {

// Both names stand for the same method, so KeyExchange does not branch on which was chosen.
constexpr char kKexAlgorithms[] = "curve25519-sha256,curve25519-sha256@libssh.org";
// The largest packet taken from the server: its own limit, 256 KiB, and
// room for the framing.
constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;
// Lines the server may send before its identification (RFC 4253 4.2).
constexpr size_t kMaxPreambleBytes = 64 * 1024;

// The pieces are views into `list`, whose text must outlive them. An empty list gives no pieces,
// and "a," gives just "a".
std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The first of ours the server also has (RFC 4253 7.1).
Result<std::string> Negotiate(std::string_view what, std::string_view ours,
                              std::string_view theirs) {
  const auto their_list = SplitList(theirs);
  for (const std::string_view name : SplitList(ours)) {
    for (const std::string_view t : their_list) {
      if (name == t) return std::string(name);
    }
  }
  return Fail(fmt::format("ssh: no common {} (server offers {})", what, theirs));
}

std::string Hash(std::string_view data) { return base::Sha256(data); }

}  // namespace

// Plain ciphers at the start let the first key exchange use the same ReadRaw and WriteRaw as later
// packets.
Transport::Transport(ReadFn read, WriteFn write, TransportOptions options)
    : read_(std::move(read)),
      write_(std::move(write)),
      options_(std::move(options)),
      in_cipher_(NewPlainCipher()),
      out_cipher_(NewPlainCipher()) {}

// Makes at least `n` unread bytes available, counted from in_pos_. Surplus bytes stay for the next
// packet. in_ may be moved or replaced here, so views into it must be taken again afterwards.
Status Transport::Fill(size_t n) {
  while (in_.size() - in_pos_ < n) {
    QUIRN_ASSIGN_OR_RETURN(std::string more, read_());
    if (in_pos_ == in_.size()) {
      // Nothing left over (the usual case: a message per packet): take the
      // bytes as they came.
      in_ = std::move(more);
      in_pos_ = 0;
      continue;
    }
    // Compacting waits until half is consumed, so a move never copies more than it drops: with 60
    // of 100 bytes used, 40 move; with 30 used, nothing does.
    if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    in_.append(more);
  }
  return {};
}

Status Transport::Handshake() {
  {
    std::lock_guard lock(mu_);
    QUIRN_RETURN_IF_ERROR(write_(options_.ClientVersion + "\r\n"));
  }
  // The server's line: the first that starts "SSH-". Whatever follows
  // "SSH-" is taken as sent, as the key-exchange hash covers it.
  for (;;) {
    const size_t end = std::string_view(in_).find('\n', in_pos_);
    if (end == std::string::npos) {
      if (in_.size() - in_pos_ > kMaxPreambleBytes) return Fail("ssh: no identification line");
      // Asking for one byte more than is held forces at least one read.
      QUIRN_RETURN_IF_ERROR(Fill(in_.size() - in_pos_ + 1));
      continue;
    }
    std::string line = in_.substr(in_pos_, end - in_pos_);
    in_pos_ = end + 1;
    // The exchange hash covers both identification lines without their line ends; a CR left here
    // would make the host signature check fail.
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with("SSH-")) {
      server_version_ = std::move(line);
      break;
    }
  }
  if (server_version_.starts_with("SSH-1.")) {
    return Fail(fmt::format("ssh: server speaks only SSH 1 ({})", server_version_));
  }
  return KeyExchange({});
}

// The random cookie makes each call's result different, so KeyExchange calls this once and keeps
// the exact bytes for the exchange hash.
std::string Transport::MakeKexInit() const {
  WireWriter w;
  w.Byte(kKexInit);
  w.Raw(*base::RandomBytes(16));
  w.String(kKexAlgorithms)
      .String(kHostKeyAlgorithms)
      .String(options_.Ciphers)
      .String(options_.Ciphers)
      .String(kMacs)
      .String(kMacs)
      .String("none")
      .String("none")
      .String("")
      .String("")
      .Bool(false)
      .U32(0);
  return w.Take();
}

// Runs one key exchange. `server_kexinit` is the server's KEXINIT when it
// started the exchange, empty when we start it.
Status Transport::KeyExchange(std::string server_kexinit) {
  const std::string client_kexinit = MakeKexInit();
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the KEXINIT goes out, so no WritePacket payload can slip in
    // before the new keys. An error return leaves it set, and waiting writers then wake only when
    // closed_ is set.
    in_kex_ = true;
    QUIRN_RETURN_IF_ERROR(WriteRaw(client_kexinit));
  }
  if (server_kexinit.empty()) {
    for (;;) {
      QUIRN_ASSIGN_OR_RETURN(server_kexinit, ReadRaw());
      if (!server_kexinit.empty() && server_kexinit[0] == kKexInit) break;
      const uint8_t type = server_kexinit.empty() ? 0 : server_kexinit[0];
      if (type != kIgnore && type != kDebug) {
        return Fail(fmt::format("ssh: unexpected message {} before key exchange", type));
      }
    }
  }
  // The names read below are views into server_kexinit, which must stay unchanged; it is also
  // hashed whole later.
  WireReader r(server_kexinit);
  r.Byte();
  for (int i = 0; i < 16; ++i) r.Byte();
  const std::string_view kex = r.String();
  const std::string_view host_key_algs = r.String();
  const std::string_view ciphers_cs = r.String();
  const std::string_view ciphers_sc = r.String();
  const std::string_view macs_cs = r.String();
  const std::string_view macs_sc = r.String();
  const std::string_view comp_cs = r.String();
  const std::string_view comp_sc = r.String();
  r.String();
  r.String();
  const bool guess_follows = r.Bool();
  r.U32();
  if (!r.Ok()) return Fail("ssh: malformed KEXINIT");
  QUIRN_ASSIGN_OR_RETURN(std::string kex_alg, Negotiate("key exchange", kKexAlgorithms, kex));
  QUIRN_ASSIGN_OR_RETURN(std::string host_alg,
                         Negotiate("host key algorithm", kHostKeyAlgorithms, host_key_algs));
  QUIRN_ASSIGN_OR_RETURN(std::string cipher_cs, Negotiate("cipher", options_.Ciphers, ciphers_cs));
  QUIRN_ASSIGN_OR_RETURN(std::string cipher_sc, Negotiate("cipher", options_.Ciphers, ciphers_sc));
  std::string mac_cs, mac_sc;
  // GCM authenticates packets itself, so the MAC lists are not consulted and the MAC name stays
  // empty; a server sharing no MAC with us can still be used.
  if (cipher_cs != "aes128-gcm@openssh.com") {
    QUIRN_ASSIGN_OR_RETURN(mac_cs, Negotiate("MAC", kMacs, macs_cs));
  }
  if (cipher_sc != "aes128-gcm@openssh.com") {
    QUIRN_ASSIGN_OR_RETURN(mac_sc, Negotiate("MAC", kMacs, macs_sc));
  }
  QUIRN_RETURN_IF_ERROR(Negotiate("compression", "none", comp_cs));
  QUIRN_RETURN_IF_ERROR(Negotiate("compression", "none", comp_sc));

  bool skip_guess = guess_follows;  // the server guessed; both lists start alike or it is wrong
  // A guess is right only if the server's first name in both lists is the one chosen. Negotiate
  // has succeeded on both lists, so neither is empty and front() is valid.
  if (skip_guess && SplitList(kex).front() == std::string_view(kex_alg) &&
      SplitList(host_key_algs).front() == std::string_view(host_alg)) {
    skip_guess = false;  // a right guess is an ECDH_INIT, which a server never sends
  }

  QUIRN_ASSIGN_OR_RETURN(X25519Key ephemeral, X25519Key::Generate());
  {
    std::lock_guard lock(mu_);
    QUIRN_RETURN_IF_ERROR(
        WriteRaw(WireWriter().Byte(kKexEcdhInit).String(ephemeral.Public()).Take()));
  }
  std::string reply;
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(reply, ReadRaw());
    const uint8_t type = reply.empty() ? 0 : reply[0];
    if (type == kIgnore || type == kDebug) continue;
    // Drops the one packet sent on a wrong guess, whatever its type; ignore and debug messages
    // above do not count as it.
    if (skip_guess) {
      skip_guess = false;
      continue;
    }
    if (type != kKexEcdhReply) {
      return Fail(fmt::format("ssh: unexpected message {} in key exchange", type));
    }
    break;
  }
  WireReader rr(reply);
  rr.Byte();
  const std::string_view host_key = rr.String();
  const std::string_view server_public = rr.String();
  const std::string_view signature = rr.String();
  if (!rr.Ok()) return Fail("ssh: malformed key exchange reply");
  QUIRN_ASSIGN_OR_RETURN(std::string secret, ephemeral.Agree(server_public));

  // Field order and encoding must match what the server hashes, or its signature will not verify.
  WireWriter h;
  h.String(options_.ClientVersion)
      .String(server_version_)
      .String(client_kexinit)
      .String(server_kexinit)
      .String(host_key)
      .String(ephemeral.Public())
      .String(server_public)
      .Mpint(secret);
  const std::string exchange_hash = Hash(h.Bytes());
  QUIRN_RETURN_IF_ERROR(VerifyHostSignature(host_alg, host_key, signature, exchange_hash));
  const std::string fingerprint = ssh::HostKeyFingerprint(host_key);
  // Only the first exchange sets the host key and session_id_. Later ones must present the same
  // key, and their derived keys still mix in the first exchange's hash.
  if (host_key_.empty()) {
    if (!options_.Fingerprint.empty() && !FingerprintMatches(options_.Fingerprint, fingerprint)) {
      return Fail(fmt::format("ssh: invalid host key fingerprint ({})", fingerprint));
    }
    host_key_ = std::string(host_key);
    fingerprint_ = fingerprint;
    session_id_ = exchange_hash;
  } else if (host_key != host_key_) {
    return Fail("ssh: host key changed in a key re-exchange");
  }

  // Keys (RFC 4253 7.2): HASH(K || H || letter || session_id), extended by
  // HASH(K || H || what so far) while short.
  const std::string k = WireWriter().Mpint(secret).Take();
  // With 32-byte digests, a size of 16 keeps half of the first hash, 40 takes a second hash and
  // keeps 8 bytes of it, and 0 gives an empty key.
  auto derive = [&](char letter, size_t size) {
    std::string key = Hash(k + exchange_hash + letter + session_id_);
    while (key.size() < size) key += Hash(k + exchange_hash + key);
    key.resize(size);
    return key;
  };
  const KeySizes out_sizes = KeySizesFor(cipher_cs, mac_cs);
  const KeySizes in_sizes = KeySizesFor(cipher_sc, mac_sc);
  // Letters A, C and E key what we send; B, D and F key what we receive. Both ciphers are built
  // before NEWKEYS goes out, so a failure here leaves the old ones in place.
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<PacketCipher> out,
                         NewPacketCipher(cipher_cs, mac_cs,
                                         {.IV = derive('A', out_sizes.IV),
                                          .Key = derive('C', out_sizes.Key),
                                          .MacKey = derive('E', out_sizes.MacKey)},
                                         true));
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<PacketCipher> in,
                         NewPacketCipher(cipher_sc, mac_sc,
                                         {.IV = derive('B', in_sizes.IV),
                                          .Key = derive('D', in_sizes.Key),
                                          .MacKey = derive('F', in_sizes.MacKey)},
                                         false));
  {
    std::lock_guard lock(mu_);
    // NEWKEYS itself still goes under the old cipher; the swap follows under the same lock, so the
    // next packet uses the new one.
    QUIRN_RETURN_IF_ERROR(WriteRaw(std::string(1, static_cast<char>(kNewKeys))));
    out_cipher_ = std::move(out);
  }
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(std::string msg, ReadRaw());
    const uint8_t type = msg.empty() ? 0 : msg[0];
    if (type == kNewKeys) break;
    if (type != kIgnore && type != kDebug) {
      return Fail(fmt::format("ssh: unexpected message {} before NEWKEYS", type));
    }
  }
  // Swapped only after the server's NEWKEYS, which came under the old cipher. ReadRaw opens one
  // packet at a time, so bytes already buffered behind it are opened with the new keys.
  in_cipher_ = std::move(in);
  cipher_name_ = cipher_sc;
  ++key_exchanges_;
  {
    std::lock_guard lock(mu_);
    in_kex_ = false;
  }
  kex_done_.notify_all();
  return {};
}

Result<std::string> Transport::ReadRaw() {
  const size_t block = in_cipher_->BlockSize();
  // An encrypted length can be read only once the whole first block is there.
  const size_t head = in_cipher_->LengthInClear() ? 4 : block;
  QUIRN_RETURN_IF_ERROR(Fill(head));
  QUIRN_ASSIGN_OR_RETURN(uint32_t length,
                         in_cipher_->PeekLength(in_seq_, std::string_view(in_).substr(in_pos_)));
  // With 16-byte blocks, a clear length of 32 fits, while an encrypted one must be like 28, as its
  // own 4 bytes count too. The check comes before Fill(total), so a wild length is never waited
  // for.
  const size_t aligned = in_cipher_->LengthInClear() ? length : length + 4;
  if (length < 5 || length > kMaxPacket || aligned % block != 0) {
    return Fail(fmt::format("ssh: bad packet length {}", length));
  }
  const size_t total = 4 + length + in_cipher_->TagSize();
  QUIRN_RETURN_IF_ERROR(Fill(total));
  QUIRN_ASSIGN_OR_RETURN(std::string_view body,
                         in_cipher_->Open(in_seq_, std::string_view(in_).substr(in_pos_, total)));
  in_pos_ += total;
  // Counts on across key exchanges; the ciphers are given this number, so it must stay in step
  // with the sender's.
  ++in_seq_;
  const uint8_t padding = static_cast<uint8_t>(body[0]);
  // At least one payload byte must remain: a 16-byte body with padding 11 yields 4, and padding 15
  // is refused.
  if (padding < 4 || static_cast<size_t>(padding) + 1 >= body.size()) {
    return Fail("ssh: bad packet padding");
  }
  return std::string(body.substr(1, body.size() - 1 - padding));
}

Result<std::string> Transport::ReadPacket() {
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(std::string msg, ReadRaw());
    if (msg.empty()) return Fail("ssh: empty packet");
    switch (static_cast<uint8_t>(msg[0])) {
      case kIgnore:
      case kDebug:
      case kUnimplemented:
      case kExtInfo:
        continue;
      case kDisconnect: {
        WireReader r(msg);
        r.Byte();
        const uint32_t code = r.U32();
        const std::string_view text = r.String();
        return Fail(fmt::format("ssh: server disconnected ({}): {}", code, text));
      }
      case kKexInit:
        // Runs on the reading thread and returns with the new keys in use, so the caller never
        // sees the exchange.
        QUIRN_RETURN_IF_ERROR(KeyExchange(std::move(msg)));
        continue;
      default:
        return msg;
    }
  }
}

Status Transport::WritePacket(std::string_view payload) {
  std::unique_lock lock(mu_);
  // KeyExchange sends through WriteRaw instead, as it would wait here for itself. Closing also
  // ends the wait, and WriteRaw then returns the error.
  kex_done_.wait(lock, [&] { return !in_kex_ || closed_; });
  return WriteRaw(payload);
}

// The caller must hold mu_, which keeps sequence numbers and bytes on the wire in the same order.
Status Transport::WriteRaw(std::string_view payload) {
  if (closed_) return Fail("ssh: connection closed");
  const size_t block = out_cipher_->BlockSize();
  const size_t unpadded = (out_cipher_->LengthInClear() ? 1 : 5) + payload.size();
  // With 16-byte blocks and a clear length, a 10-byte payload gives 11 unpadded and 5 of padding;
  // a 12-byte one gives 3, below the minimum of 4, so it becomes 19 and length is 32.
  size_t padding = block - unpadded % block;
  if (padding < 4) padding += block;
  const uint32_t length = static_cast<uint32_t>(1 + payload.size() + padding);
  out_buf_.clear();
  WireWriter w;
  std::string& packet = w.Bytes();
  packet.reserve(4 + length);
  w.U32(length).Byte(static_cast<uint8_t>(padding)).Raw(payload);
  // Padding is random bytes; zeros are as good for the ciphers used here
  // (an AEAD, or a stream whose MAC covers the padding).
  packet.append(padding, '\0');
  QUIRN_RETURN_IF_ERROR(out_cipher_->Seal(out_seq_, packet, out_buf_));
  ++out_seq_;
  if (Status st = write_(out_buf_); !st) {
    // Part of the packet may already have gone out, so the stream cannot be resumed; later writes
    // fail and waiting writers wake.
    closed_ = true;
    kex_done_.notify_all();
    return st;
  }
  return {};
}

// Stops writers only: a read_ in progress is not interrupted. Setting the flag under mu_ keeps a
// writer about to wait from missing the wake-up.
void Transport::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  kex_done_.notify_all();
}

}  // namespace quirn::tunnel::ssh

// The client side of the SSH transport layer (RFC 4253) over any ordered
// byte stream: identification lines, curve25519-sha256 key exchange with
// the server's host-key signature checked (and its fingerprint, when one is
// pinned), the packet ciphers of ssh_crypto.h, and key re-exchange whenever
// the server starts one.
//
// One thread reads (Handshake, then ReadPacket); any number write
// (WritePacket). While a key exchange runs, writers wait for it to end.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/tunnel/ssh_crypto.h"

namespace quirn::tunnel::ssh {

enum Message : uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  kKexEcdhInit = 30,
  kKexEcdhReply = 31,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

struct TransportOptions {
  // Our identification line, without its line end.
  std::string ClientVersion = "SSH-2.0-quirn";
  // The server's host-key fingerprint (SHA-256, Base64); empty: not checked.
  std::string Fingerprint;
  // The ciphers offered, preferred first (a subset of kCiphers).
  std::string Ciphers = kCiphers;
};

class Transport {
 public:
  // The next bytes of the stream, however many have come; an error once it
  // has ended.
  using ReadFn = std::function<Result<std::string>()>;
  // Hands bytes on to the stream, in call order.
  using WriteFn = std::function<Status(std::string_view)>;

  Transport(ReadFn read, WriteFn write, TransportOptions options);

  // Identification lines and the first key exchange.
  Status Handshake();
  // The next message for the layers above (the transport's own messages
  // are handled here). DISCONNECT and any fault end it with an error.
  Result<std::string> ReadPacket();
  // Sends one message; waits while a key exchange runs.
  Status WritePacket(std::string_view payload);
  // Fails every writer waiting and every later write.
  void Close();

  const std::string& ServerVersion() const { return server_version_; }
  const std::string& HostKeyFingerprint() const { return fingerprint_; }
  const std::string& Cipher() const { return cipher_name_; }
  int KeyExchanges() const { return key_exchanges_; }

 private:
  Result<std::string> ReadRaw();
  Status WriteRaw(std::string_view payload);  // holds mu_
  Status Fill(size_t n);
  Status KeyExchange(std::string server_kexinit);
  std::string MakeKexInit() const;

  ReadFn read_;
  WriteFn write_;
  TransportOptions options_;

  std::string in_;
  size_t in_pos_ = 0;
  std::unique_ptr<PacketCipher> in_cipher_;
  uint32_t in_seq_ = 0;

  std::mutex mu_;  // the sending side
  std::condition_variable kex_done_;
  bool in_kex_ = false;
  bool closed_ = false;
  std::unique_ptr<PacketCipher> out_cipher_;
  uint32_t out_seq_ = 0;
  std::string out_buf_;

  std::string server_version_;
  std::string session_id_;
  std::string host_key_;  // the first exchange's; later ones must present the same
  std::string fingerprint_;
  std::string cipher_name_;
  int key_exchanges_ = 0;
};

}  // namespace quirn::tunnel::ssh

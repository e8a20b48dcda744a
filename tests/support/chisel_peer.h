// The Go reverse-tunnel peer (tests/support/chisel_peer/main.go) as a child
// of the test: started with its flags, its ports and host-key fingerprint
// read from its first line, controlled over its plain-HTTP control port,
// and killed when the object goes. The build passes its path as
// QUIRN_CHISEL_PEER, empty when Go was missing: Available() is then false
// and a test skips with SkipReason().
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/socket.h"

extern char** environ;

namespace quirn::testsupport {

struct ChiselPeerOptions {
  std::string Auth = "user:secret";
  std::string Key = "ecdsa";    // ecdsa, ed25519 or rsa
  uint64_t Rekey = 0;           // bytes between key exchanges; 0: the library's default
  std::string ConfigTimeout{};  // Go duration; empty: 10s as the platform's server
  std::string Cipher{};         // the only cipher the peer offers; empty: its defaults
};

class ChiselPeer {
 public:
  using Options = ChiselPeerOptions;

  static std::string Binary() { return QUIRN_CHISEL_PEER; }
  static bool Available() { return !Binary().empty() && ::access(Binary().c_str(), X_OK) == 0; }
  static std::string SkipReason() {
    return "the Go tunnel peer was not built (no `go`, golang-golang-x-crypto-dev or "
           "golang-github-gorilla-websocket-dev at configure time)";
  }

  explicit ChiselPeer(Options options = {}) {
    std::vector<std::string> args = {Binary(), "-auth", options.Auth, "-key", options.Key};
    if (options.Rekey != 0) args.insert(args.end(), {"-rekey", std::to_string(options.Rekey)});
    if (!options.ConfigTimeout.empty()) {
      args.insert(args.end(), {"-config-timeout", options.ConfigTimeout});
    }
    if (!options.Cipher.empty()) args.insert(args.end(), {"-cipher", options.Cipher});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The first line: "ready ws=<port> ctl=<port> listen=<port> fingerprint=<fp>".
    std::string line;
    char c;
    while (line.size() < 512 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    char fp[128] = {0};
    unsigned ws = 0, ctl = 0, listen = 0;
    if (std::sscanf(line.c_str(), "ready ws=%u ctl=%u listen=%u fingerprint=%127s", &ws, &ctl,
                    &listen, fp) == 4) {
      ws_port_ = static_cast<uint16_t>(ws);
      ctl_port_ = static_cast<uint16_t>(ctl);
      listen_port_ = static_cast<uint16_t>(listen);
      fingerprint_ = fp;
    }
  }

  ~ChiselPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChiselPeer(const ChiselPeer&) = delete;
  ChiselPeer& operator=(const ChiselPeer&) = delete;

  bool Started() const { return ws_port_ != 0; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", ws_port_); }
  uint16_t Port() const { return ws_port_; }
  // The port a client should ask the peer to listen on.
  uint16_t ListenPort() const { return listen_port_; }
  const std::string& Fingerprint() const { return fingerprint_; }

  // GET of a control path; the answer's body ("" when it failed).
  std::string Control(const std::string& path) const { return Get(ctl_port_, path); }
  // A plain GET on the tunnel endpoint (no upgrade): status line and body.
  std::string GetTunnelEndpoint(const std::string& path) const {
    return Get(ws_port_, path, /*whole=*/true);
  }

  nlohmann::json Stats() const {
    auto j = nlohmann::json::parse(Control("/stats"), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  int64_t Stat(const char* name) const {
    auto j = Stats();
    return j.contains(name) && j[name].is_number() ? j[name].get<int64_t>() : -1;
  }
  void Drop() const { Control("/drop"); }
  void AcceptUpgrades(bool accept) const {
    Control(fmt::format("/upgrades?accept={}", accept ? 1 : 0));
  }
  void AnswerPings(bool answer) const { Control(fmt::format("/pings?answer={}", answer ? 1 : 0)); }
  // The type and data of the channels opened from now on; an empty target
  // is the remote's own.
  void NameChannels(const std::string& type, const std::string& target) const {
    Control("/channel?type=" + Escape(type) + "&target=" + Escape(target));
  }

  // Polls (in real time) until `pred` holds or 20 s pass; true when it held.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  static std::string Escape(const std::string& s) {
    std::string out;
    for (const unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  static std::string Get(uint16_t port, const std::string& path, bool whole = false) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    if (!base::SendAll(fd.get(), "GET " + path + " HTTP/1.0\r\nHost: peer\r\n\r\n")) return "";
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    if (whole) return answer;
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t ws_port_ = 0;
  uint16_t ctl_port_ = 0;
  uint16_t listen_port_ = 0;
  std::string fingerprint_;
};

}  // namespace quirn::testsupport

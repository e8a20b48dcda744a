// The actor recorded with every change: a user name and a host name, taken
// from the configuration field by field where set, else detected from the
// machine once per resolver.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::actor {

struct Info {
  std::string Username;
  std::string Hostname;

  // "user@host", or whichever half is set, or "unknown".
  std::string String() const;

  bool operator==(const Info&) const = default;
};

// What detection asks of the machine. Tests replace it; Machine() is the real one.
struct System {
  std::function<Result<std::string>()> hostname;
  // The user name of the current user's account record; empty when unknown.
  std::function<std::string()> account_username;
  // An environment variable's value; nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
};

const System& Machine();

// The identity the machine reports, without any configuration.
Info DetectActor(const System& system = Machine());
std::string DetectUsername(const System& system = Machine());

// Resolves the effective identity: each configured field that is not empty
// wins over the detected one. Detection runs once, on the first Get, even when
// both fields are configured. Safe for concurrent use.
class Resolver {
 public:
  explicit Resolver(Info configured = {}, System system = Machine())
      : configured_(std::move(configured)), system_(std::move(system)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  Info Get() const;
  std::string GetUsername() const { return Get().Username; }
  std::string GetHostname() const { return Get().Hostname; }

  const Info& configured() const { return configured_; }

 private:
  const Info configured_;
  const System system_;
  mutable std::once_flag detect_once_;
  mutable Info detected_;
};

}  // namespace quirn::actor

// Entries shaped like the ones the system writes (random ids, content hashes,
// agent sessions and exchanges), for tests and benchmarks that need the
// journal's real page traffic rather than short constant texts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>

#include "pkg/journal/entry.h"

namespace quirn::journal::testing {

class SampleEntries {
 public:
  explicit SampleEntries(uint64_t seed) : rng_(seed) {}

  // A file change (three in four) or an agent's provenance hint, at
  // `micros` Unix microseconds.
  Entry Next(int64_t micros) {
    Entry e;
    e.ID = Uuid();
    e.Timestamp = base::FromUnixMicros(micros);
    if (rng_() % 8 == 0) session_ = Uuid();
    if (rng_() % 2 == 0) exchange_ = Uuid();
    const std::string path = fmt::format("src/module{}/file{}.cc", rng_() % 40, rng_() % 500);
    if (rng_() % 4 != 0) {
      e.Source = "filesystem";
      e.Type = "file_change";
      e.FilePath = path;
      e.ContentHash = Hex(32);
      e.ChangeType = rng_() % 10 == 0 ? "create" : "modify";
      e.ActorHost = "build-host";
      e.ActorUsername = "dev";
    } else {
      e.Source = "agent";
      e.Type = "provenance_hint";
      e.FilePath = path;
      e.SessionID = session_;
      e.ExchangeID = exchange_;
      e.AgentType = "claude-code";
      e.AgentModel = "model-large-4";
      e.ActorHost = "build-host";
      e.ActorUsername = "dev";
      e.Operation = "edit";
      e.Payload = fmt::format(R"({{"tool":"Edit","filePath":"{}","oldHash":"{}","newHash":"{}"}})",
                              path, Hex(32), Hex(32));
    }
    return e;
  }

 private:
  std::string Hex(int bytes) {
    std::string out;
    out.reserve(static_cast<size_t>(bytes) * 2);
    for (int i = 0; i < bytes; ++i)
      out += fmt::format("{:02x}", static_cast<unsigned>(rng_() & 0xff));
    return out;
  }
  std::string Uuid() {
    std::string h = Hex(16);
    return fmt::format("{}-{}-4{}-a{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3),
                       h.substr(17, 3), h.substr(20, 12));
  }

  std::mt19937_64 rng_;
  std::string session_ = Uuid();
  std::string exchange_ = Uuid();
};

}  // namespace quirn::journal::testing

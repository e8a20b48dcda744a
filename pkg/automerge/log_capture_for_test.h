// Test helper: collects the messages and levels of log records while alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace quirn::automerge::testing {

// Installs a recording handler as the log default for its lifetime and puts the previous default
// back at the end. Handle appends under a mutex, and readers work on a copy taken under the same
// mutex. Captures that overlap must end in reverse order, so that each restores the handler it
// replaced.
class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string message;
  };

  LogCapture() : prev_(log::DefaultHandler()), handler_(std::make_shared<Handler>()) {
    log::SetDefault(handler_);
  }
  ~LogCapture() { log::SetDefault(prev_); }

  std::vector<Entry> entries() const {
    std::lock_guard lock(handler_->mu);
    return handler_->entries;
  }
  // The message must match in full: "saved" does not match "saved file".
  bool Has(log::Level level, const std::string& message) const {
    for (const auto& e : entries()) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }

 private:
  struct Handler : log::Handler {
    bool Enabled(log::Level) const override { return true; }
    Status Handle(const log::Record& r) const override {
      std::lock_guard lock(mu);
      entries.push_back({r.level, std::string(r.message)});
      return Ok();
    }
    std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
      // Derived loggers record into the same list; their attributes and groups are dropped.
      return shared_from_this_();
    }
    std::shared_ptr<const log::Handler> WithGroup(std::string_view) const override {
      return shared_from_this_();
    }
    std::shared_ptr<const log::Handler> shared_from_this_() const {
      // The empty owner makes this pointer non-owning: it does not keep the handler alive.
      return std::shared_ptr<const log::Handler>(std::shared_ptr<const log::Handler>{}, this);
    }
    // Mutable because Handle is const yet must lock and append.
    mutable std::mutex mu;
    mutable std::vector<Entry> entries;
  };

  std::shared_ptr<const log::Handler> prev_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace quirn::automerge::testing

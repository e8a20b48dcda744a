// For tests: installs a handler behind the process-wide logger that keeps
// every record, and restores the previous handler when it goes away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/log/log.h"

namespace tarnwick::testing {

// One log record copied into owned strings, so it stays readable after the logging call has
// returned.
struct CapturedRecord {
  quirn::log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;  // in order, values as text

  // The value of an attribute, or "" when it is missing.
  std::string Attr(std::string_view key) const {
    // Attributes are searched in logged order, so with a repeated key the first value wins.
    for (const auto& [k, v] : attrs) {
      if (k == key) return v;
    }
    return "";
  }
};

// Swaps the process-wide log handler for the lifetime of the object. Captures that overlap must
// end in reverse order of creation, or an outer handler is restored too early.
class LogCapture {
 public:
  // The old handler is fetched before the body replaces it; the other way round, the destructor
  // would put back the capture itself.
  LogCapture() : previous_(quirn::log::DefaultHandler()) {
    quirn::log::SetDefault(std::make_shared<Handler>(state_));
  }
  ~LogCapture() { quirn::log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() const {
    // Copies the list under the lock, so callers can go through the result while other threads
    // keep logging.
    std::lock_guard lock(state_->mu);
    return state_->records;
  }

  // The records with this message.
  std::vector<CapturedRecord> WithMessage(std::string_view message) const {
    std::vector<CapturedRecord> found;
    // Records() returns a temporary copy that lives as long as the loop, so moving out of it
    // leaves the stored records intact.
    for (CapturedRecord& record : Records()) {
      if (record.message == message) found.push_back(std::move(record));
    }
    return found;
  }

  // The records at this level.
  std::vector<CapturedRecord> AtLevel(quirn::log::Level level) const {
    std::vector<CapturedRecord> found;
    for (CapturedRecord& record : Records()) {
      if (record.level == level) found.push_back(std::move(record));
    }
    return found;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<CapturedRecord> records;
  };

  // Gives tests plain text to compare: the integer 5 becomes "5", the float 0.5 becomes "0.500000"
  // and a duration of 20 becomes "20ns".
  static std::string ValueText(const quirn::log::Value& value) {
    using Kind = quirn::log::Value::Kind;
    switch (value.kind()) {
      case Kind::kString:
        return std::string(value.str());
      case Kind::kInt:
        return std::to_string(value.int_value());
      case Kind::kUint:
        return std::to_string(value.uint_value());
      case Kind::kFloat:
        return std::to_string(value.float_value());
      case Kind::kBool:
        return value.bool_value() ? "true" : "false";
      case Kind::kDuration:
        return std::to_string(value.int_value()) + "ns";
      case Kind::kTime:
        return std::to_string(value.int_value());
    }
    return "";
  }

  class Handler : public quirn::log::Handler {
   public:
    // The handler shares ownership of the state, so a logger that still holds it after the capture
    // is gone writes to live memory.
    explicit Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool Enabled(quirn::log::Level) const override { return true; }
    quirn::Status Handle(const quirn::log::Record& record) const override {
      // The text is built before the lock is taken, which keeps the locked part down to one push.
      CapturedRecord captured{record.level, std::string(record.message), {}};
      for (const quirn::log::Attr& attr : record.attrs) {
        captured.attrs.emplace_back(std::string(attr.key), ValueText(attr.value));
      }
      std::lock_guard lock(state_->mu);
      state_->records.push_back(std::move(captured));
      return quirn::Ok();
    }
    // The derived handler appends to the same list; captured records hold only the attributes that
    // the record itself carries.
    std::shared_ptr<const quirn::log::Handler> WithAttrs(
        std::span<const quirn::log::Attr>) const override {
      return std::make_shared<Handler>(state_);
    }
    std::shared_ptr<const quirn::log::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Handler>(state_);
    }

   private:
    std::shared_ptr<State> state_;
  };

  // Initialized before the constructor body runs, which passes it to the new handler.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<const quirn::log::Handler> previous_;
};

}  // namespace tarnwick::testing

// For tests of any package: keeps every log record (with the attributes of derived loggers)
// while alive, and restores the previous handler afterwards.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/duration.h"
#include "pkg/log/log.h"

namespace quirn::log::testing {

// Owns its text, because a log::Record and its attributes are views that are valid only during the
// log call.
struct Captured {
  Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // values as text
};

// Replaces the process-wide handler, so records from other threads are captured too. Nested
// captures must end in reverse order, since each puts back the handler it found; meanwhile the
// inner one alone receives new default records.
class LogCapture {
 public:
  // The old handler is fetched before the new one is installed; the other way round, the
  // destructor would restore the capture itself.
  LogCapture() : previous_(log::DefaultHandler()) {
    log::SetDefault(std::make_shared<Handler>(state_, std::map<std::string, std::string>{}));
  }
  ~LogCapture() { log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  using Record = Captured;

  size_t Count(std::string_view message) const { return WithMessage(message).size(); }
  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->records.size();
  }
  // Matches this level exactly, not the ones above it. The copies can be read without the lock.
  std::vector<Captured> AtLevel(log::Level level) const {
    std::lock_guard lock(state_->mu);
    std::vector<Captured> found;
    for (const Captured& c : state_->records) {
      if (c.level == level) found.push_back(c);
    }
    return found;
  }

  // The whole message must be equal; a substring does not match.
  std::vector<Captured> WithMessage(std::string_view message) const {
    std::lock_guard lock(state_->mu);
    std::vector<Captured> found;
    for (const Captured& c : state_->records) {
      if (c.message == message) found.push_back(c);
    }
    return found;
  }

 private:
  // Shared by the capture and its handlers, so a derived logger that outlives the capture still
  // has somewhere to write.
  struct State {
    std::mutex mu;
    std::vector<Captured> records;
  };

  static std::string Text(const log::Value& v) {
    switch (v.kind()) {
      case log::Value::Kind::kString:
        return std::string(v.str());
      case log::Value::Kind::kInt:
        return std::to_string(v.int_value());
      case log::Value::Kind::kUint:
        return std::to_string(v.uint_value());
      case log::Value::Kind::kBool:
        return v.bool_value() ? "true" : "false";
      case log::Value::Kind::kDuration:
        return base::FormatDuration(std::chrono::nanoseconds(v.int_value()));
      // Floats and times end up here: a test can see that the attribute was present, but not its
      // value.
      default:
        return "?";
    }
  }

  class Handler : public log::Handler {
   public:
    Handler(std::shared_ptr<State> state, std::map<std::string, std::string> attrs)
        : state_(std::move(state)), attrs_(std::move(attrs)) {}
    bool Enabled(log::Level) const override { return true; }
    Status Handle(const log::Record& r) const override {
      // Starts from the inherited attributes, so one given in the call replaces an inherited one
      // with the same key.
      Captured c{r.level, std::string(r.message), attrs_};
      for (const log::Attr& a : r.attrs) c.attrs[std::string(a.key)] = Text(a.value);
      std::lock_guard lock(state_->mu);
      state_->records.push_back(std::move(c));
      return Ok();
    }
    std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override {
      // Extends a copy, leaving the parent logger's attributes as they were.
      auto more = attrs_;
      for (const log::Attr& a : attrs) more[std::string(a.key)] = Text(a.value);
      return std::make_shared<Handler>(state_, std::move(more));
    }
    // The group name is dropped: after WithGroup("db"), the key "path" is stored as "path", not
    // "db.path".
    std::shared_ptr<const log::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Handler>(state_, attrs_);
    }

   private:
    std::shared_ptr<State> state_;
    std::map<std::string, std::string> attrs_;
  };

  std::shared_ptr<const log::Handler> previous_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quirn::log::testing

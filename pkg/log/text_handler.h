// Handlers: the key=value text form, several destinations, nowhere.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/log/writer.h"

namespace quirn::log {

// Writes each record as one line
//   time=2024-05-01T10:00:00.000+02:00 level=INFO msg="Replaying journal files" component=rebuilder
//   fileCount=3
// with the time in the local zone to the millisecond, then the attributes in
// order. A key or string value is quoted with escapes when it is empty or
// holds spaces, '=', '"', control characters, non-printable runes or invalid
// UTF-8; an error is written as its message.
class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<Writer> writer, Level min_level)
      : writer_(std::move(writer)), min_level_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_level_; }
  Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<Writer> writer_;
  Level min_level_;
  std::string preset_;        // " k=v ..." of WithAttrs, already formatted
  std::string group_prefix_;  // "a.b." of WithGroup
};

// Passes every record to each of its handlers in order.
class MultiHandler : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<const Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(Level level) const override;
  // Stops at the first handler that fails and returns its error.
  Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const Handler>> handlers_;
};

// Accepts no level.
class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  Status Handle(const Record&) const override { return Ok(); }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr>) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override;
};

// Appends s to out as a key or string value of the text form: as it is, or
// quoted when it needs to be.
void AppendTextString(std::string& out, std::string_view s);

}  // namespace quirn::log

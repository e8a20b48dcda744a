// What all tools share: argument decoding, timeline reads, times and the
// text cuts of titles and summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/service/ask/tool.h"
#include "pkg/service/types/timeline.h"

namespace quirn::ask {

// Reads a tool's argument object. Keys match exactly first, then without
// regard to letter case; unknown keys are ignored; a missing or null member
// leaves the field as it was. The first member of the wrong type is kept as
// the error.
class ArgumentReader {
 public:
  explicit ArgumentReader(const base::json::Json* object) : object_(object) {}

  void Text(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Flag(std::string_view key, bool& out);
  void Texts(std::string_view key, std::vector<std::string>& out);
  // A nested object: null when missing or null; the error is kept when it is
  // not an object.
  const base::json::Json* Object(std::string_view key);

  void Keep(const std::optional<Error>& error);
  const std::optional<Error>& error() const { return error_; }

 private:
  const base::json::Json* member(std::string_view key) const;
  void fail(std::string_view key, std::string_view kind);

  const base::json::Json* object_;
  std::optional<Error> error_;
};

// The decoded argument object, or null when there is nothing to read: empty
// arguments (unless `decode_empty`), or the JSON value null. Text that is not
// JSON, or a value that is not an object, is "invalid <tool> arguments: %w".
Result<std::optional<base::json::Json>> ParseArguments(std::string_view tool,
                                                       std::string_view arguments,
                                                       bool decode_empty);
// "invalid <tool> arguments: %w" around a reader's error.
Error InvalidArguments(std::string_view tool, const Error& cause);

// The tools read exchanges, whatever the session summaries: the flat view,
// where each exchange is its own entry with its files and card, and manual
// changes included. The sessions view folds a summarised session into one
// entry without exchange id, prompt or files.
types::TimelineRequest ExchangeTimelineRequest(int64_t limit);
// ExchangeTimelineRequest(1000).
types::TimelineRequest DefaultTimelineRequest();
// Through the context's cached timeline when it has one, else the timeline
// itself. Fails with "timeline query failed: %w".
Result<types::TimelineResponse> CachedTimelineRead(const ToolContext& tools,
                                                   const base::Context& ctx,
                                                   const types::TimelineRequest& request);
// Always the timeline itself.
Result<types::TimelineResponse> LiveTimelineRead(const ToolContext& tools, const base::Context& ctx,
                                                 const types::TimelineRequest& request);
inline const std::vector<types::TimelineEntry>& EntriesOf(const types::TimelineResponse& r) {
  static const std::vector<types::TimelineEntry> kNone;
  return r.Entries ? *r.Entries : kNone;
}

// RFC 3339 to the second ("2025-03-01T10:00:00Z").
std::string FormatSeconds(base::Time t);
// The calendar date, "2025-03-01".
std::string FormatDate(base::Time t);

// `text` cut to at most `max_bytes` bytes at a character boundary, with "…"
// when anything was cut; not trimmed.
std::string CutWithEllipsis(std::string_view text, size_t max_bytes);
// Trimmed; when longer than `n` bytes, its first whole characters within n
// bytes, trimmed again, and "…". Empty for n of 0 or less.
std::string Truncate(std::string_view text, int64_t n);

// Unicode case folding (full), for comparisons without regard to case.
std::string CaseFold(std::string_view text);
// Unicode lower case, one character at a time (the simple mapping); bytes
// that are not UTF-8 stay as they are.
std::string ToLowerSimple(std::string_view text);

// The part of a path after its last "/".
std::string_view BaseName(std::string_view path);
// The distinct non-empty paths of the entry's file changes in order of first
// appearance; null when there is none.
base::json::OrderedJson DistinctFiles(const types::TimelineEntry& entry);

// A sorted-key value as an ordered one (keys keep their sorted order).
base::json::OrderedJson Ordered(const base::json::Json& value);

// The title of a timeline entry as search_decisions and fetch_decision give
// it: an exchange's prompt (else its reply cut to 120 bytes), a manual
// group's inferred intent, the card's title or intent, the impact summary,
// else the type itself.
std::string DeriveTitle(const types::TimelineEntry& entry);

}  // namespace quirn::ask

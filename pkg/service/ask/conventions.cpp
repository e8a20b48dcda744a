/*
 * Decodes a tool's JSON arguments, reads the timeline, and shapes entries and text for a tool's
 * result. ParseArguments yields the object, then an ArgumentReader copies members into fields that
 * already hold their defaults. A bad member does not stop later reads, so the caller checks
 * error() once after the last one. Timeline reads use a cached function or the service itself and
 * report failures under one prefix. The text helpers count bytes but cut at character boundaries.
 */
#include "pkg/service/ask/conventions.h"

#include <utf8proc.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quirn::ask {

using base::json::Json;
using base::json::OrderedJson;

// Folds three cases into null: no object, no such key, and a JSON null. The typed readers return
// early on it, which leaves the caller's default in place.
const Json* ArgumentReader::member(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* v = base::json::Find(*object_, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Records the first failure, such as "exchangeId: not a text", and drops later ones, so the
// message depends on the order in which the caller reads the members.
void ArgumentReader::fail(std::string_view key, std::string_view kind) {
  if (!error_) error_ = Error(std::string(key) + ": not " + std::string(kind));
}

// Brings a nested reader's error up to this one; an error already held here wins over the one
// passed in.
void ArgumentReader::Keep(const std::optional<Error>& error) {
  if (!error_ && error) error_ = *error;
}

void ArgumentReader::Text(std::string_view key, std::string& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return fail(key, "a text");
  out = v->get<std::string>();
}

void ArgumentReader::Int(std::string_view key, int64_t& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    // Above the signed range: not a count any tool can use.
    if (v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return;
    }
  }
  fail(key, "an integer");
}

void ArgumentReader::Flag(std::string_view key, bool& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return fail(key, "a flag");
  out = v->get<bool>();
}

void ArgumentReader::Texts(std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return fail(key, "a list of texts");
  // Gathered apart from `out`, so a bad item halfway through leaves the caller's list whole. An
  // empty array does replace it.
  std::vector<std::string> list;
  for (const Json& item : *v) {
    // A null item becomes an empty text and keeps its place: ["a", null, "b"] gives three items.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail(key, "a list of texts");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
}

// A null result can go straight into another ArgumentReader, whose reads then change nothing.
const Json* ArgumentReader::Object(std::string_view key) {
  const Json* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    fail(key, "an object");
    return nullptr;
  }
  return v;
}

Error InvalidArguments(std::string_view tool, const Error& cause) {
  return Wrapf(cause, "invalid {} arguments", tool);
}

Result<std::optional<Json>> ParseArguments(std::string_view tool, std::string_view arguments,
                                           bool decode_empty) {
  // With decode_empty set, empty text goes on to the parser instead of counting as no arguments.
  if (arguments.empty() && !decode_empty) return std::optional<Json>();
  auto parsed = base::json::Parse(arguments);
  if (!parsed) return Fail(InvalidArguments(tool, parsed.error()));
  if (parsed->is_null()) return std::optional<Json>();
  if (!parsed->is_object()) {
    return Fail(InvalidArguments(tool, Error("arguments are not a JSON object")));
  }
  return std::optional<Json>(std::move(*parsed));
}

types::TimelineRequest ExchangeTimelineRequest(int64_t limit) {
  types::TimelineRequest r;
  r.Limit = limit;
  r.IncludeManual = true;
  r.ViewMode = std::string(types::kViewFlat);
  return r;
}

types::TimelineRequest DefaultTimelineRequest() { return ExchangeTimelineRequest(1000); }

Result<types::TimelineResponse> LiveTimelineRead(const ToolContext& tools, const base::Context& ctx,
                                                 const types::TimelineRequest& request) {
  if (!tools.Timeline) return Fail("timeline query failed: timeline service unavailable");
  auto r = tools.Timeline->GetTimeline(ctx, request);
  if (!r) return Fail(Wrap(r.error(), "timeline query failed"));
  return r;
}

Result<types::TimelineResponse> CachedTimelineRead(const ToolContext& tools,
                                                   const base::Context& ctx,
                                                   const types::TimelineRequest& request) {
  // The fallback's errors are returned as they are, since LiveTimelineRead has already added the
  // prefix.
  if (!tools.GetCachedTimeline) return LiveTimelineRead(tools, ctx, request);
  auto r = tools.GetCachedTimeline(ctx, request);
  if (!r) return Fail(Wrap(r.error(), "timeline query failed"));
  return r;
}

std::string FormatSeconds(base::Time t) { return base::FormatRFC3339(t); }

std::string FormatDate(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, false);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string CutWithEllipsis(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The ellipsis comes on top of the limit and takes three bytes in UTF-8, so a limit of 120 can
  // give 123 bytes.
  return std::string(base::CutAtCharBoundary(text, max_bytes)) + "…";
}

std::string Truncate(std::string_view text, int64_t n) {
  // Must come before the casts below, where a negative n would turn into a huge unsigned limit.
  if (n <= 0) return "";
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.size() <= static_cast<uint64_t>(n)) return std::string(trimmed);
  std::string_view cut = base::CutAtCharBoundary(trimmed, static_cast<size_t>(n));
  // The cut can land just after a space: "hello world" with n = 6 is cut to "hello ", and the
  // second trim makes it "hello…".
  return std::string(base::TrimSpace(cut)) + "…";
}

namespace {

// Maps every character through `map`; bytes that are not UTF-8 are copied.
template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    base::DecodedRune r = base::DecodeRune(text.substr(at));
    // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and goes
    // through `map` like any other character.
    if (r.rune == base::kRuneError && r.size == 1) {
      out.push_back(text[at]);
      ++at;
      continue;
    }
    map(static_cast<utf8proc_int32_t>(r.rune), out);
    at += r.size;
  }
  return out;
}

void AppendRune(utf8proc_int32_t c, std::string& out) {
  // Four bytes is the longest UTF-8 form of a code point.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string ToLowerSimple(std::string_view text) {
  return MapRunes(
      text, [](utf8proc_int32_t c, std::string& out) { AppendRune(utf8proc_tolower(c), out); });
}

// One character may fold to several, which ToLowerSimple cannot do: "Straße" and "STRASSE" both
// become "strasse". Both sides of a comparison must be folded.
std::string CaseFold(std::string_view text) {
  return MapRunes(text, [](utf8proc_int32_t c, std::string& out) {
    utf8proc_int32_t folded[8];
    int last_boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(c, folded, 8, UTF8PROC_CASEFOLD, &last_boundclass);
    // A negative count is an error and one above 8 means the buffer was too small, so its contents
    // cannot be used; the character is kept unfolded.
    if (n <= 0 || n > 8) {
      AppendRune(c, out);
      return;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) AppendRune(folded[i], out);
  });
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The result is a view into the caller's path and must not outlive it. A path ending in "/"
  // gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

OrderedJson DistinctFiles(const types::TimelineEntry& entry) {
  // Stays null until the first push_back turns it into an array, so an entry whose paths are all
  // empty gives null and not [].
  OrderedJson files = nullptr;
  if (!entry.FileChanges) return files;
  std::set<std::string> seen;
  for (const types::FileChange& c : *entry.FileChanges) {
    // The set only tells whether a path was seen; the output keeps the entry's order, so "b", "",
    // "a", "b" gives ["b", "a"].
    if (c.FilePath.empty() || !seen.insert(c.FilePath).second) continue;
    files.push_back(c.FilePath);
  }
  return files;
}

OrderedJson Ordered(const Json& value) {
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : value.items()) out[k] = Ordered(v);
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const Json& v : value) out.push_back(Ordered(v));
    return out;
  }
  // Only scalars get here; writing and parsing them again carries the value from one JSON type to
  // the other.
  return OrderedJson::parse(value.dump());
}

// An exchange with neither prompt nor reply, or a manual group without intent, falls through to
// the card and then the impact summary. Only the reply is cut; a prompt is returned at full
// length.
std::string DeriveTitle(const types::TimelineEntry& entry) {
  if (entry.Type == types::kDecisionExchange) {
    if (!entry.UserPrompt.empty()) return entry.UserPrompt;
    if (!entry.AgentReply.empty()) return CutWithEllipsis(entry.AgentReply, 120);
  } else if (entry.Type == types::kDecisionManual) {
    if (!entry.InferredIntent.empty()) return entry.InferredIntent;
  }
  if (entry.Enrichment) {
    if (!entry.Enrichment->Title.empty()) return entry.Enrichment->Title;
    if (!entry.Enrichment->Intent.empty()) return entry.Enrichment->Intent;
  }
  if (!entry.Impact.Summary.empty()) return entry.Impact.Summary;
  return entry.Type;
}

}  // namespace quirn::ask

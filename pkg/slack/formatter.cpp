/*
 * Turns a session's enrichment into a Slack message and supplies the text helpers that other
 * formatters share. FormatSessionEnrichment builds a header, a line of facts, the filled-in
 * sections and a footer. Lengths are counted in code points, so a cut does not split a UTF-8
 * character. CutPlain cuts at the limit, while truncateText falls back to the last bullet so that
 * joined lists lose whole items.
 */
#include "pkg/slack/formatter.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cctype>
#include <chrono>
#include <limits>

namespace quirn::slack {
namespace {

constexpr auto kActiveWindow = std::chrono::minutes(5);

// The byte length of the first `count` code points of `text`.
size_t PrefixBytes(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) {
    utf8proc_int32_t cp = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
    const utf8proc_ssize_t len =
        utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    // utf8proc reports an invalid sequence with a negative length. Such a byte counts as one code
    // point, which keeps the loop moving and the result within the text.
    at += len > 0 ? static_cast<size_t>(len) : 1;
  }
  return at;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A missing list and an empty one are treated alike; callers dereference the list after this
// returns true.
bool HasItems(const enrichment::OptionalStrings& list) { return list && !list->empty(); }

// Gives user@host, or whichever of the two is set, or an empty string, which makes the caller
// leave the actor out.
std::string ActorText(const enrichment::SessionEnrichment& s) {
  if (!s.ActorUsername.empty() && !s.ActorHost.empty()) {
    return s.ActorUsername + "@" + s.ActorHost;
  }
  return !s.ActorUsername.empty() ? s.ActorUsername : s.ActorHost;
}

Block HeaderBlock(const std::string& text) {
  return Block{{"type", "header"}, {"text", {{"type", "plain_text"}, {"text", text}}}};
}

Block DividerBlock() { return Block{{"type", "divider"}}; }

}  // namespace

// Does not shorten the text; callers cut it first.
Block ContextBlock(const std::string& text) {
  return Block{{"type", "context"},
               {"elements", base::json::OrderedJson::array({{{"type", "mrkdwn"}, {"text", text}}})}};
}

std::string CutPlain(std::string_view text, size_t limit) {
  if (CodePointCount(text) <= limit) return std::string(text);
  // The dots count towards the limit: at 80, a longer text keeps 77 code points. With a limit of 3
  // or less, what remains of a longer text is "..." alone.
  return std::string(text.substr(0, PrefixBytes(text, limit > 3 ? limit - 3 : 0))) + "...";
}

size_t CodePointCount(std::string_view text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); ++n) at += PrefixBytes(text.substr(at), 1);
  return n;
}

std::string truncateText(std::string_view text, int max) {
  if (max <= 0) return "";
  const size_t limit = static_cast<size_t>(max);
  if (CodePointCount(text) <= limit) return std::string(text);
  if (max <= 3) return "...";
  // The three code points held back make room for the dots. Prose that contains the bullet is also
  // cut at its last one, so titles go through CutPlain instead.
  std::string prefix(text.substr(0, PrefixBytes(text, limit - 3)));
  // Whole items only: a list joined with bullets loses its last items, not
  // half of one. A bullet at the very start is not a cut point.
  if (const size_t at = prefix.rfind(kBullet); at != std::string::npos && at > 0) {
    prefix.resize(at);
  }
  return prefix + "...";
}

std::string formatScopeEmoji(std::string_view scope) {
  const std::string s = Lower(scope);
  if (s == "docs") return "\U0001F4DD";
  if (s == "bugfix") return "\U0001F41B";
  if (s == "feature") return "\u2728";
  if (s == "refactor") return "\u267B\uFE0F";
  if (s == "infrastructure") return "\U0001F3D7\uFE0F";
  return "\U0001F527";
}

std::string formatDuration(base::Time start, base::Time end) {
  using std::chrono::duration_cast;
  using Rep = base::Time::duration::rep;
  Rep span = 0;
  // Times far enough apart overflow the subtraction, which is undefined for signed values. The
  // span is then pinned to the largest or smallest value, by which time is later.
  if (__builtin_sub_overflow(end.time_since_epoch().count(), start.time_since_epoch().count(),
                             &span)) {
    span = end > start ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  const base::Time::duration d(span);
  // Also covers an end before the start, since a negative span is below one minute.
  if (d < std::chrono::minutes(1)) return "< 1m";
  const int64_t minutes = duration_cast<std::chrono::minutes>(d).count();
  const int64_t hours = duration_cast<std::chrono::hours>(d).count();
  if (d < std::chrono::hours(1)) return fmt::format("{}m", minutes);
  if (d < std::chrono::hours(24)) {
    // 90 minutes gives "1h 30m", and exactly two hours gives "2h".
    const int64_t m = minutes % 60;
    return m == 0 ? fmt::format("{}h", hours) : fmt::format("{}h {}m", hours, m);
  }
  // From a day on, minutes are dropped: 26 hours 30 minutes gives "1d 2h".
  const int64_t days = hours / 24;
  const int64_t h = hours % 24;
  return h == 0 ? fmt::format("{}d", days) : fmt::format("{}d {}h", days, h);
}

FormattedMessage FormatSessionEnrichment(const enrichment::SessionEnrichment& summary,
                                         std::string_view status) {
  std::string emoji(status);
  if (emoji.empty()) {
    // With no status given, the session counts as active up to and including five minutes after
    // its last exchange. An unset time counts as finished.
    const bool active = !base::IsZero(summary.LastExchangeAt) &&
                        base::Now() - summary.LastExchangeAt <= kActiveWindow;
    emoji = active ? "\U0001F7E1" : "\u2705";
  }
  FormattedMessage out;
  out.Text = CutPlain(fmt::format("{} {} [v{}]", emoji, summary.Title, summary.Version), 3000);
  out.Blocks.push_back(HeaderBlock(CutPlain(fmt::format("{} {}", emoji, summary.Title), 150)));

  const std::string actor = ActorText(summary);
  std::vector<std::string> facts = {
      fmt::format("*Scope:* {} {}", formatScopeEmoji(summary.Scope), summary.Scope),
      fmt::format("*Version:* v{}", summary.Version),
      fmt::format("*Exchanges:* {}", summary.ExchangeCount),
      fmt::format("*Duration:* {}", formatDuration(summary.StartedAt, summary.LastExchangeAt))};
  // Added last, so the actor is the first fact lost if the line has to be cut.
  if (!actor.empty()) facts.push_back("*Actor:* \U0001F464 " + actor);
  out.Blocks.push_back(ContextBlock(truncateText(Join(facts, kBullet), 3000)));
  out.Blocks.push_back(DividerBlock());

  auto add = [&](std::string_view prefix, const std::string& value) {
    // The limit covers the value without its label. The labels used below are well under 50 code
    // points, so label and value together stay within 3000.
    if (!value.empty()) out.Blocks.push_back(ContextBlock(std::string(prefix) + truncateText(value, 2950)));
  };
  add("\U0001F4A1 *Intent (Why):* ", summary.Intent);
  add("\U0001F527 *Approach (How):* ", summary.Approach);
  add("\U0001F4C8 *Impact:* ", summary.Impact);
  if (HasItems(summary.Technologies)) {
    // Joined with commas, so a long list may be cut inside a name, unlike the bulleted lists
    // below, which lose whole items.
    add("\U0001F6E0\uFE0F *Technologies:* ", Join(*summary.Technologies, ", "));
  }
  if (HasItems(summary.KeyDecisions)) {
    add("\U0001F4CB *Key Decisions:* ", Join(*summary.KeyDecisions, kBullet));
  }
  if (HasItems(summary.Challenges)) {
    add("\u26A0\uFE0F *Challenges:* ", Join(*summary.Challenges, kBullet));
  }

  std::vector<std::string> footer;
  // The actor leads here, so a cut takes the version and session id first.
  if (!actor.empty()) footer.push_back("\U0001F464 " + actor);
  footer.push_back("Agent: " + summary.AgentType);
  footer.push_back("Model: " + summary.AgentModel);
  footer.push_back("Session: `" + summary.SessionID + "`");
  footer.push_back(fmt::format("v{}", summary.Version));
  out.Blocks.push_back(ContextBlock(truncateText(Join(footer, kBullet), 3000)));
  return out;
}

}  // namespace quirn::slack

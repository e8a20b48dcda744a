/*
 * Turns one session request into the text that asks a model for a JSON summary. A request without
 * a previous summary gets all its exchanges listed, followed by a full sample of the JSON wanted.
 * One with a previous summary gets that summary replayed as a block, then the new exchanges and
 * totals over the whole session. Both ways write an exchange's heading, prompt and files through
 * the same helper and cut free text to the same byte limits. The tests compare whole prompts with
 * golden files, so a change to a word or a blank line here needs matching goldens.
 */
#include "pkg/enrichment/session_prompt.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string_view>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace quirn::enrichment {
namespace {

// The first two limits count bytes, not characters, and leave out the "..." that Cut adds, so a
// shortened user prompt can take up to 303 bytes. Text in two-byte characters reaches the limit at
// 150 of them.
constexpr size_t kPromptBytes = 300;
constexpr size_t kIntentBytes = 200;
constexpr size_t kFilesShown = 5;

// At most `max` bytes, never half a character, and "..." when cut.
std::string Cut(std::string_view text, size_t max) {
  // Text of exactly `max` bytes comes back whole, without "...". A longer one may keep fewer than
  // `max` bytes: 299 letters and one two-byte character make 301 bytes, a cut at 300 would split
  // the character, so 299 bytes stay.
  if (text.size() <= max) return std::string(text);
  return std::string(base::CutAtCharBoundary(text, max)) + "...";
}

// The exchange's hour and minute, "15:04".
std::string ClockTime(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, false);
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

// The elements in square brackets, separated by single blanks.
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Counts paths across all the exchanges given, so a file changed in three of them counts once. The
// set holds views into the exchanges' own strings, not copies, and must not outlive them; it ends
// with this call.
size_t DistinctFiles(const std::vector<ExchangeWithEnrichment>& exchanges) {
  std::set<std::string_view> paths;
  for (const ExchangeWithEnrichment& x : exchanges) {
    for (const FileChange& f : x.Files) paths.insert(f.FilePath);
  }
  return paths.size();
}

// The exchange's lines shared by both prompts: its heading, prompt and
// files.
void ExchangeHead(std::string& p, size_t number, const ExchangeWithEnrichment& x) {
  // `number` is written as given, so callers pass a position that already counts from 1. The
  // incremental prompt passes 0 for an exchange it cannot place.
  p += fmt::format("Exchange #{} - {}\n", number, ClockTime(x.Timestamp));
  p += "User: " + Cut(x.UserPrompt, kPromptBytes) + "\n";
  // Without files the whole line is left out, so formatFileList's "(no files)" does not show up in
  // either prompt.
  if (!x.Files.empty())
    p += "Files: " + SessionPromptBuilder::formatFileList(x.Files, kFilesShown) + "\n";
}

// A member line of the previous summary's block: `  "key": value`.
std::string Member(std::string_view key, std::string_view value) {
  return fmt::format("  \"{}\": {}", key, value);
}

// A list member of the previous summary's block, one element per line.
void ListMember(std::string& p, std::string_view key, const std::vector<std::string>& items,
                bool last) {
  // JSON allows no comma after an object's last member, so the caller has to say which list closes
  // the block.
  const char* comma = last ? "" : ",";
  if (items.empty()) {
    p += Member(key, "[]") + comma + "\n";
    return;
  }
  p += Member(key, "[") + "\n";
  for (size_t i = 0; i < items.size(); ++i) {
    // Each element but the last is followed by a comma, as JSON requires: "a" and "b" give `"a",`
    // and then `"b"`.
    p += "    \"" + items[i] + "\"" + (i + 1 < items.size() ? "," : "") + "\n";
  }
  p += std::string("  ]") + comma + "\n";
}

}  // namespace

// Only the presence of a previous summary decides, not its content or the number of new exchanges.
// Even a default-constructed summary leads to the incremental prompt.
std::string SessionPromptBuilder::BuildSessionPrompt(const SessionEnrichmentRequest& r) const {
  return r.PreviousEnrichment ? buildIncrementalPrompt(r) : buildInitialPrompt(r);
}

// Works from AllExchanges alone; NewExchanges plays no part here. The numbers run from 1 in list
// order, and the incremental prompt looks up the same positions, so an exchange keeps its number
// from one version to the next as long as the list only grows at its end.
std::string SessionPromptBuilder::buildInitialPrompt(const SessionEnrichmentRequest& r) const {
  std::string p = "You are analyzing a software development session.\n\n";

  p += "## Session Overview\n";
  p += "Session ID: " + r.SessionID + "\n";
  p += "Episode: " + r.EpisodeID + "\n";
  p += fmt::format("Exchanges: {}\n", r.AllExchanges.size());
  // A session without exchanges gets neither line, so the overview then ends at "Exchanges: 0".
  if (!r.AllExchanges.empty()) {
    p += "Duration: " + calculateDuration(r.AllExchanges) + "\n";
    p += fmt::format("Files Affected: {}\n", DistinctFiles(r.AllExchanges));
  }
  p += "\n";

  p += "## Exchanges in This Session\n\n";
  for (size_t i = 0; i < r.AllExchanges.size(); ++i) {
    const ExchangeWithEnrichment& x = r.AllExchanges[i];
    ExchangeHead(p, i + 1, x);
    if (x.Enrichment) {
      p += "Exchange Enrichment: " + x.Enrichment->Title + "\n";
      p += "  Intent: " + Cut(x.Enrichment->Intent, kIntentBytes) + "\n";
      // Tags can be absent or present but empty; both leave the line out. The first test also
      // guards the dereference in the second.
      if (x.Enrichment->Tags && !x.Enrichment->Tags->empty()) {
        p += "  Tags: " + Bracketed(*x.Enrichment->Tags) + "\n";
      }
    }
    p += "\n";
  }

  p += "## Task\n\n";
  p += "Generate a session-level summary that captures what was built and how. This should be:\n";
  p += "- **Technical but coherent**: Include specific patterns, libraries, or approaches, not "
       "just \"what files changed\"\n";
  p += "- **Narrative**: Tell the story of how the feature/fix evolved across multiple exchanges\n";
  p += "- **Decision-focused**: Highlight key technical choices and their rationale\n";
  p += "- **Actionable**: Someone reading this should understand what was done and why it "
       "matters\n\n";
  // The member names in this sample are also the ones formatPreviousEnrichment writes and the
  // incremental prompt lists. A member added or renamed here has to change in those two places as
  // well, or the model is asked for differing structures.
  p += "Output JSON:\n";
  p += "{\n";
  p += "  \"title\": \"Clear, specific title describing what was built (20 words max)\",\n";
  p += "  \"intent\": \"WHY this work was done - the problem or goal (2-3 sentences)\",\n";
  p += "  \"approach\": \"HOW it was implemented - specific technical approach, patterns, or "
       "architecture (3-4 sentences, include concrete details like frameworks, design patterns, "
       "or key algorithms)\",\n";
  p += "  \"impact\": \"WHAT this enables - concrete capabilities or improvements (2-3 "
       "sentences)\",\n";
  p += "  \"scope\": \"feature | bugfix | refactor | infrastructure | docs\",\n";
  p += "  \"technologies\": [\"List specific libraries, frameworks, APIs, or tools used (e.g., "
       "'React hooks', 'PostgreSQL transactions', 'REST API')\"],\n";
  p += "  \"keyDecisions\": [\"3-5 important technical decisions with brief rationale - be "
       "specific (e.g., 'Used SQLite WAL mode for concurrent reads during enrichment')\"],\n";
  p += "  \"challenges\": [\"Optional: Technical challenges encountered and how they were "
       "resolved\"]\n";
  p += "}\n\n";
  p += "Guidelines:\n";
  p += "- Be specific: Mention actual technologies, patterns, algorithms, or APIs\n";
  p += "- Avoid vague terms like 'improved' or 'enhanced' - be concrete\n";
  p += "- If multiple features were worked on, focus on the primary theme\n";
  p += "- keyDecisions should be technical and specific, not generic\n";
  p += "- Leave challenges array empty [] if no significant obstacles were encountered\n\n";
  p += "Output only valid JSON, no markdown.\n";
  return p;
}

std::string SessionPromptBuilder::buildIncrementalPrompt(const SessionEnrichmentRequest& r) const {
  // Falls back to an empty summary, so a direct call without a previous one still yields a prompt
  // instead of reading an empty optional.
  const SessionEnrichment previous = r.PreviousEnrichment.value_or(SessionEnrichment{});
  std::string p = "You are updating an existing session enrichment based on new exchanges.\n\n";
  p += fmt::format("## Previous Session Enrichment (v{})\n\n", previous.Version);
  p += formatPreviousEnrichment(previous);
  p += "\n";

  p += fmt::format("## NEW Exchanges ({} added since last update)\n\n", r.NewExchanges.size());
  if (r.NewExchanges.empty()) p += "(No new exchanges - should not happen)\n\n";
  for (const ExchangeWithEnrichment& x : r.NewExchanges) {
    size_t position = 0;
    // Finds the exchange's place in the whole session by id, so new exchanges keep their session
    // numbers: with five in all and the last two new, the headings say #4 and #5, not #1 and #2.
    // An id that is not found leaves 0.
    for (size_t i = 0; i < r.AllExchanges.size(); ++i) {
      if (r.AllExchanges[i].ExchangeID == x.ExchangeID) {
        position = i + 1;
        break;
      }
    }
    ExchangeHead(p, position, x);
    if (x.Enrichment) {
      p += "Enrichment: " + x.Enrichment->Title + "\n";
      p += "  Intent: " + Cut(x.Enrichment->Intent, kIntentBytes) + "\n";
    }
    p += "\n";
  }

  p += "## Updated Session Stats\n";
  // The old figure comes from the previous summary and the new one from the full list, so three
  // exchanges that grew to five read "5 (was 3)". NewExchanges is not added to either.
  p += fmt::format("Total Exchanges: {} (was {})\n", r.AllExchanges.size(), previous.ExchangeCount);
  p += fmt::format("Total Files: {}\n", DistinctFiles(r.AllExchanges));
  if (!r.AllExchanges.empty()) p += "Duration: " + calculateDuration(r.AllExchanges) + "\n";
  p += "\n";

  p += "## Task\n\n";
  p += "Update the session enrichment to incorporate these new exchanges. Maintain continuity "
       "with the previous version while reflecting new developments.\n\n";
  p += "Focus on:\n";
  p += "- **Scope Evolution**: Has the work expanded beyond the original scope? Is it still the "
       "same type (feature/bugfix/etc)?\n";
  p += "- **Technical Progression**: What new technical decisions or approaches emerged?\n";
  p += "- **Title Accuracy**: Does the title still capture the full session, or should it be "
       "broader/more specific?\n";
  p += "- **New Challenges**: Were any new obstacles encountered and resolved?\n";
  p += "- **Technologies**: Were any new libraries, frameworks, or APIs introduced?\n\n";
  p += "Output updated session enrichment JSON with the same structure:\n";
  p += "- title, intent, approach, impact, scope, technologies, keyDecisions, challenges\n";
  p += "- Be specific and technical\n";
  p += "- Synthesize the full session narrative, not just the new parts\n\n";
  p += "Output only valid JSON, no markdown.\n";
  return p;
}

// Writes absent and empty lists alike as []. The version is not part of the block; the caller puts
// it in the heading above. Technologies go on one line, while the other two lists take a line per
// element.
std::string SessionPromptBuilder::formatPreviousEnrichment(const SessionEnrichment& s) {
  std::string p = "```json\n{\n";
  p += Member("title", "\"" + s.Title + "\"") + ",\n";
  p += Member("intent", "\"" + s.Intent + "\"") + ",\n";
  p += Member("approach", "\"" + s.Approach + "\"") + ",\n";
  p += Member("impact", "\"" + s.Impact + "\"") + ",\n";
  p += Member("scope", "\"" + s.Scope + "\"") + ",\n";
  p +=
      Member("technologies", formatJSONArray(s.Technologies.value_or(std::vector<std::string>{}))) +
      ",\n";
  ListMember(p, "keyDecisions", s.KeyDecisions.value_or(std::vector<std::string>{}), false);
  ListMember(p, "challenges", s.Challenges.value_or(std::vector<std::string>{}), true);
  p += "}\n```\n";
  return p;
}

std::string SessionPromptBuilder::formatFileList(const std::vector<FileChange>& files,
                                                 size_t maximum) {
  if (files.empty()) return "(no files)";
  std::string out;
  // The smaller of the two bounds the loop, and the rest is only counted: seven files with a
  // maximum of 5 give five entries and ", ... and 2 more". Exactly five give no tail.
  const size_t shown = std::min(files.size(), maximum);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += files[i].FilePath + " (" + files[i].ChangeType + ")";
  }
  if (files.size() > maximum) out += fmt::format(", ... and {} more", files.size() - maximum);
  return out;
}

std::string SessionPromptBuilder::formatJSONArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

std::string SessionPromptBuilder::calculateDuration(
    const std::vector<ExchangeWithEnrichment>& exchanges) {
  // Also keeps front() and back() below from being called on an empty list, which would be
  // undefined.
  if (exchanges.size() < 2) return "0m";
  // Relies on the list being oldest first; the exchanges in between are not looked at.
  const auto span = exchanges.back().Timestamp - exchanges.front().Timestamp;
  // Both casts drop the remainder, so 59 minutes 59 seconds read "59m". For 25 hours 5 minutes the
  // total is 1505 minutes, and 1505 % 60 leaves the 5 in "25h 5m"; hours are not folded into days.
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(span).count();
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count() % 60;
  if (hours <= 0) return fmt::format("{}m", minutes);
  return fmt::format("{}h {}m", hours, minutes);
}

}  // namespace quirn::enrichment

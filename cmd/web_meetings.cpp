// `quirn web meeting-notes get` and `quirn web meetings search`: what the
// platform's meetings produced, as text for people or JSON for agents.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "cmd/web.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

using ui::RecordedLines;
using ui::RecordedText;

// The separator goes in only once there is text before it, so "a" and "b" with ", " give "a, b",
// and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Year, month and day are padded with zeros, so month 3 reads "03" and the dates of several
// results line up.
std::string Date(const web::Timestamp& t) {
  const base::CivilTime c = web::Civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// The flag wins over the agent's session. A missing session is reported before a client is made,
// so that error does not depend on being signed in.
Status runMeetingNotesGet(const cli::Invocation& inv) {
  std::string session = inv.Text("session");
  if (session.empty()) {
    if (const auto agent = web::GetAgentContext()) session = agent->SessionID;
  }
  if (session.empty()) return Fail("--session is required");
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  auto notes = client->GetMeetingNotes(base::Context::Background(), session);
  // From here on failures are request failures, printed by webRequestFailed; a client that cannot
  // be made has already returned its own error above.
  if (!notes) return webRequestFailed("Failed to get meeting notes", notes.error());
  // Decided before the content is tested, so --json yields a JSON value even when there are no
  // notes yet, and never the notice below.
  if (inv.Bool("json")) return outputJSON(web::ToJSON(*notes));
  if (!notes->Content.empty()) return writeStandardOutput(RecordedLines(notes->Content) + "\n");
  // Missing notes are not a failure: the notice is printed and the command ends with Ok.
  ui::Println();
  ui::Println(ui::Info("  No meeting notes available yet"));
  ui::Println();
  return Ok();
}

// Prints one search hit as an indented block. Optional parts are left out when empty, but the name
// line, the match figure and the session line are always there, the last giving the ID that
// `meeting-notes get` takes.
void printMeetingResult(const web::MeetingSearchResult& row) {
  const std::string name = row.Name.empty() ? "(unnamed session)" : RecordedText(row.Name);
  ui::Printf("  {}  {}\n", ui::BoldText(name), ui::Muted(Date(row.CreatedAt)));
  std::vector<std::string> facts;
  if (!row.SpaceName.empty()) facts.push_back(RecordedText(row.SpaceName));
  if (const std::vector<std::string> names = extractParticipantNames(row.Participants);
      !names.empty()) {
    facts.push_back(RecordedText(Join(names, ", ")));
  }
  // The score is scaled to a percentage without decimals, so 0.87 reads "87% match". It is added
  // unconditionally, so the facts line is never empty.
  facts.push_back(fmt::format("{:.0f}% match", row.RelevanceScore * 100));
  ui::Printf("    {}\n", ui::Muted(Join(facts, " | ")));
  // SummaryInfo and TopicNames can each be absent; the order of the tests keeps either from being
  // dereferenced when unset.
  if (row.SummaryInfo && row.SummaryInfo->TopicNames && !row.SummaryInfo->TopicNames->empty()) {
    ui::Printf("    Topics: {}\n", RecordedText(Join(*row.SummaryInfo->TopicNames, ", ")));
  }
  // The text is chosen in steps: the row's own narrative, then the summary's, then the matched
  // content, which is muted to set it apart from a narrative. With none of them, no line is
  // printed.
  std::string narrative = row.Narrative;
  if (narrative.empty() && row.SummaryInfo) narrative = row.SummaryInfo->Narrative;
  if (!narrative.empty()) {
    ui::Printf("    {}\n", RecordedLines(narrative));
  } else if (!row.MatchedContent.empty()) {
    ui::Printf("    {}\n", ui::Muted(RecordedLines(row.MatchedContent)));
  }
  ui::Printf("    {}\n", ui::Muted("Session: " + RecordedText(row.SessionID)));
  ui::Println();
}

Status runMeetingsSearch(const cli::Invocation& inv) {
  // Indexing is valid because the command is registered with ExactArgs(1).
  const std::string query = inv.args[0];
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  const base::Context ctx = base::Context::Background();
  // The organisation must be known before the search. Without --org or an agent context this lists
  // the user's organisations first, and having none or several ends the command here.
  QUIRN_ASSIGN_OR_RETURN(const std::string org, resolveOrgFlag(ctx, inv.Text("org"), *client));
  auto found = client->SearchMeetings(ctx, org, query, inv.Int("limit"));
  if (!found) return webRequestFailed("Search failed", found.error());
  if (inv.Bool("json")) return outputJSON(web::ToJSON(*found));
  ui::Println();
  ui::Println(ui::SectionHeader("Meeting Search Results", ""));
  ui::Println();
  // An absent list is treated like an empty one, so both end in "No meetings found".
  const std::vector<web::MeetingSearchResult> rows = found->Data.value_or(
      std::vector<web::MeetingSearchResult>{});
  for (const web::MeetingSearchResult& row : rows) printMeetingResult(row);
  if (rows.empty()) {
    ui::Println(ui::Info("  No meetings found"));
  } else {
    // No newline here, so that the hint about more results can follow on the same line; the
    // Println below ends it in either case.
    ui::Printf("  {} results", rows.size());
    if (found->HasMore) ui::Printf(" {}", ui::Muted("(more available, increase --limit)"));
    ui::Println();
  }
  ui::Println();
  return Ok();
}

}  // namespace

// Walks the members of the object and looks into those that are arrays; their keys play no part.
// Data of another shape is skipped, not reported, so odd input gives fewer names or none. The set
// removes duplicates and sorts: "Bo" and "Al" in one array and "Bo" in another give "Al", "Bo".
std::vector<std::string> extractParticipantNames(const std::optional<base::json::Json>& participants) {
  std::set<std::string> names;
  if (participants && participants->is_object()) {
    for (const auto& [key, member] : participants->items()) {
      if (!member.is_array()) continue;
      for (const base::json::Json& element : member) {
        if (!element.is_object()) continue;
        const auto name = element.find("displayName");
        // The tests run in this order because the iterator must be valid before it is read, and
        // the value must be a string before it is taken as one.
        if (name != element.end() && name->is_string() && !name->get<std::string>().empty()) {
          names.insert(name->get<std::string>());
        }
      }
    }
  }
  return {names.begin(), names.end()};
}

// The message is converted here because errSilent replaces the error on return, so withShownErrors
// gets no chance to convert the original text.
Status webRequestFailed(std::string_view what, const Error& err) {
  ui::PrintError("{}: {}", what, RecordedLines(err.message()));
  // The line says it all; the status says the request failed.
  return Fail(errSilent);
}

// Adds no newline; a caller that wants one appends it, as runMeetingNotesGet does. The flush is
// part of the check, so buffered text that cannot be written is reported as well.
Status writeStandardOutput(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Fail("write output: " + std::string(std::strerror(errno)));
  }
  return Ok();
}

// Builds two groups with one runnable command each: `meeting-notes get` and `meetings search`.
// Both actions are wrapped in withShownErrors, which covers the errors they return directly, such
// as a failed organisation lookup.
void AddWebMeetingsCommands(cli::Command& web) {
  cli::Command& notes = web.AddCommand({
      .use = "meeting-notes",
      .short_help = "Access meeting notes from sessions",
      .long_help = "Retrieve meeting notes content from collab sessions.\n\n"
                   "Meeting notes are structured markdown produced by the topic writer during\n"
                   "live meetings. They contain topics, decisions, intents, and other labeled\n"
                   "items extracted from the conversation.",
      .example = "\n# Get meeting notes from a session\n"
                 "quirn web meeting-notes get --session <session-id>\n\n"
                 "# Output as JSON (for piping to jq or agent consumption)\n"
                 "quirn web meeting-notes get --session <session-id> --json",
  });
  cli::Command& get = notes.AddCommand({
      .use = "get",
      .short_help = "Get meeting notes from a session",
      .long_help = "Retrieve the current meeting notes content from a collab session.\n\n"
                   "During a live meeting, returns the latest notes.\n"
                   "After the meeting, returns the final notes content.",
      .example = "\n# Get meeting notes\nquirn web meeting-notes get --session <session-id>\n\n"
                 "# Output as JSON\nquirn web meeting-notes get --session <session-id> --json",
      .run = withShownErrors(runMeetingNotesGet),
  });
  // Not enforced by the flag itself, since the agent context may supply the session;
  // runMeetingNotesGet makes the check once both have been tried.
  get.Flags().Text("session", 0, "", "Collab session ID");
  get.Flags().Bool("json", 0, false, "Output as JSON");

  cli::Command& meetings = web.AddCommand({
      .use = "meetings",
      .short_help = "Search and browse meetings",
      .long_help = "Search and browse voice collaboration meetings.\n\n"
                   "Works from any directory — only requires org membership.\n"
                   "Use semantic search to find meetings by what was discussed.",
      .example = "\n# Search for meetings about a topic\n"
                 "quirn web meetings search \"authentication flow\"\n\n"
                 "# Limit results\nquirn web meetings search \"onboarding\" --limit 5\n\n"
                 "# JSON output for agent consumption\n"
                 "quirn web meetings search \"API redesign\" --json",
  });
  cli::Command& search = meetings.AddCommand({
      .use = "search <query>",
      .short_help = "Semantic search over meetings",
      .long_help =
          "Search for meetings using natural language queries.\n\n"
          "Uses semantic search to find meetings by what was discussed, not just the meeting "
          "name.\nResults are ranked by relevance with recency weighting.\n\n"
          "The --org flag is optional. In agent sandbox mode, the org is resolved automatically.\n"
          "Outside sandbox, it uses your default organization.",
      .example = "\n# Find meetings about a topic\n"
                 "quirn web meetings search \"that discussion about auth middleware\"\n\n"
                 "# With explicit org\n"
                 "quirn web meetings search \"pricing decisions\" --org <org-id>\n\n"
                 "# JSON output\nquirn web meetings search \"API redesign\" --json",
      // The query is required; the platform is not asked without one.
      .args = cli::ExactArgs(1),
      .run = withShownErrors(runMeetingsSearch),
  });
  search.Flags().Text("org", 0, "", "Organization ID (auto-resolved in sandbox mode)");
  // Without the flag the limit is 10; runMeetingsSearch hands the number to SearchMeetings
  // unchanged.
  search.Flags().Int("limit", 0, 10, "Max results (max 50)");
  search.Flags().Bool("json", 0, false, "Output as JSON");
}

}  // namespace quirn::cmd

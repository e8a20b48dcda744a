// `quirn web topics list|get` and `quirn web transcripts get`.
#include <chrono>

#include "cmd/web.h"
#include "pkg/base/strings.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

using ui::RecordedLines;
using ui::RecordedText;

// Used both as the size to ask for and as the test for a full page in fetchAllTranscripts(); a
// page with fewer segments is taken as the last one.
constexpr int64_t kTranscriptPage = 1000;
// Counted in bytes, not characters, and applied only in the lists; `topics get` prints the summary
// whole.
constexpr size_t kSummaryBytes = 200;
// A pause of exactly this length already starts a new block, since the comparison is `>=`.
constexpr auto kBlockGap = std::chrono::minutes(3);

void Header(std::string_view title) {
  ui::Println();
  ui::Println(ui::SectionHeader(title, ""));
  ui::Println();
}

// A status not listed here, such as `pending` or `covered`, is returned as the platform sent it.
// The result can therefore hold foreign text, and callers pass it through RecordedText before
// printing.
std::string CoverageLabel(std::string_view status) {
  if (status == "no_context") return "no context";
  if (status == "has_new_info") return "has new info";
  if (status == "reviewed_applied") return "applied";
  if (status == "reviewed_dismissed") return "dismissed";
  return std::string(status);
}

// Shows the time of day without the date, padded to two digits: 9:05:03 becomes `09:05:03`.
std::string Clock(const web::Timestamp& t) {
  const base::CivilTime c = web::Civil(t);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// One entry, shared by both topic lists. Texts from the platform go through RecordedText, or
// through RecordedLines for the summary; a new field has to do the same. The blank line at the end
// separates it from the next entry.
void printTopic(const web::TopicEvent& topic) {
  ui::Printf("  {}  {}  {}\n", ui::BoldText(RecordedText(topic.Name)),
             ui::Muted(RecordedText(CoverageLabel(topic.CoverageStatus))),
             ui::Muted(RecordedText(topic.ID)));
  if (!topic.Summary.empty()) {
    // Cut on a character boundary, so a cut text stays text.
    std::string summary = topic.Summary;
    // A summary of 200 bytes stays whole. One of 250 keeps at most 200, fewer if a character would
    // be split there, and then gets three dots, so the result is at most 203 bytes long.
    if (summary.size() > kSummaryBytes) {
      summary = std::string(base::CutAtCharBoundary(summary, kSummaryBytes)) + "...";
    }
    ui::Printf("    {}\n", RecordedLines(summary));
  }
  ui::Println();
}

Status runTopicsListSession(const cli::Invocation& inv, const web::Client& client,
                            const std::string& session) {
  auto topics = client.GetSessionTopics(base::Context::Background(), session);
  if (!topics) return webRequestFailed("Failed to get topics", topics.error());
  // Decided before the heading is printed, so the JSON has no decoration around it. The other
  // commands here keep the same order.
  if (inv.Bool("json")) return outputJSON(web::ToJSON(*topics));
  Header("Session Topics");
  for (const web::TopicEvent& topic : *topics) printTopic(topic);
  // For an empty list the loop has printed nothing, and the notice takes the place of the count.
  if (topics->empty()) {
    ui::Println(ui::Info("  No topics found"));
  } else {
    ui::Printf("  {} topics\n", topics->size());
  }
  ui::Println();
  return Ok();
}

// Unlike the list for a session, this one hands the coverage and order flags to the platform,
// which does the filtering and sorting; nothing is filtered again here.
Status runTopicsListSpace(const cli::Invocation& inv, const web::Client& client,
                          const std::string& space) {
  auto found = client.GetSpaceTopics(base::Context::Background(), space,
                                     inv.Text("coverage-status"), "", inv.Text("sort-order"));
  if (!found) return webRequestFailed("Failed to get topics", found.error());
  if (inv.Bool("json")) return outputJSON(web::ToJSON(*found));
  Header("Space Topics");
  // The reply may have no event list at all, which is treated like an empty one. The JSON above is
  // made from the reply itself and does not pass through this step.
  const std::vector<web::TopicEvent> events = found->Events.value_or(std::vector<web::TopicEvent>{});
  for (const web::TopicEvent& topic : events) {
    printTopic(topic);
    if (!topic.SessionName.empty()) {
      ui::Printf("    {} {}\n", ui::Muted("Session:"), RecordedText(topic.SessionName));
    }
  }
  if (events.empty()) {
    ui::Println(ui::Info("  No topics found"));
  } else {
    // The numbers come from the platform's statistics and are not counted from the events just
    // printed. Counts of zero are left out: 2 pending, 0 with new info and 3 covered gives `(2
    // pending, 3 covered)`.
    const web::TopicStats& stats = found->Stats;
    std::vector<std::string> parts;
    if (stats.Pending > 0) parts.push_back(fmt::format("{} pending", stats.Pending));
    if (stats.HasNewInfo > 0) parts.push_back(fmt::format("{} with new info", stats.HasNewInfo));
    if (stats.Covered > 0) parts.push_back(fmt::format("{} covered", stats.Covered));
    ui::Println();
    ui::Printf("  {} topics", stats.Total);
    // With all three counts at zero the brackets are left out too, and only the total is shown.
    if (!parts.empty()) {
      std::string joined;
      for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
      ui::Printf(" {}", ui::Muted("(" + joined + ")"));
    }
    ui::Println();
  }
  ui::Println();
  return Ok();
}

Status runTopicsList(const cli::Invocation& inv) {
  // The flags are read first and the agent context fills only what they leave empty, session and
  // space each on its own. Without an agent context the flags have to name at least one of them.
  const std::optional<web::AgentContext> agent = web::GetAgentContext();
  std::string session = inv.Text("session");
  if (session.empty() && agent) session = agent->SessionID;
  std::string space = inv.Text("space");
  if (space.empty() && agent) space = agent->SpaceSlug;
  // Checked before the client is made, so a missing target is reported first even when nobody is
  // signed in.
  if (session.empty() && space.empty()) return Fail("--session or --space is required");
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  // A session, given or from the token, wins over a space.
  if (!session.empty()) return runTopicsListSession(inv, *client, session);
  return runTopicsListSpace(inv, *client, space);
}

Status runTopicsGet(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  // Reading the first argument without a check relies on ExactArgs(1), set where the command is
  // added below. Without that rule a call with no id would read past the end.
  auto topic = client->GetTopic(base::Context::Background(), inv.args[0]);
  if (!topic) return webRequestFailed("Failed to get topic", topic.error());
  if (inv.Bool("json")) return outputJSON(web::ToJSON(*topic));
  Header("Topic Detail");
  ui::Printf("  {}  {}\n", ui::BoldText(RecordedText(topic->Name)),
             ui::Muted(RecordedText(topic->ID)));
  ui::Println();
  if (!topic->Summary.empty()) {
    ui::Printf("  {}\n", RecordedLines(topic->Summary));
    ui::Println();
  }
  // The calendar fields are plain numbers, so the date is formatted directly and needs no
  // RecordedText, unlike the texts around it. Seconds are left out.
  const base::CivilTime created = web::Civil(topic->CreatedAt);
  ui::Printf("  {} {}\n", ui::Muted("Status:"), RecordedText(topic->Status));
  ui::Printf("  {} {}\n", ui::Muted("Coverage:"),
             RecordedText(CoverageLabel(topic->CoverageStatus)));
  ui::Printf("  {} {}\n", ui::Muted("Created:"),
             fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", created.year, created.month, created.day,
                         created.hour, created.minute));
  // A topic without a link gets no line for it, so no empty label is printed.
  if (!topic->ShareableURL.empty()) {
    ui::Printf("  {} {}\n", ui::Muted("Link:"), RecordedText(topic->ShareableURL));
  }
  ui::Println();
  return Ok();
}

// The whole transcript, newest pages first, each put in front of the rest.
Result<web::TranscriptsResponse> fetchAllTranscripts(const web::Client& client,
                                                     const std::string& session) {
  // With 2500 segments the first request brings the newest 1000, the second the 1000 before them
  // and the third the remaining 500, which is short and ends the loop. The result is built as 500
  // + 1000 + 1000, oldest first. With exactly 2000, a third and empty page ends it.
  web::TranscriptsResponse all;
  // An empty cursor asks for the newest page; after that it holds the time of the oldest segment
  // fetched so far.
  std::string before;
  for (;;) {
    // An error on a later page ends the whole fetch. The pages already collected are dropped, so
    // the caller gets the full transcript or an error.
    QUIRN_ASSIGN_OR_RETURN(
        web::TranscriptsResponse page,
        client.GetTranscriptsPaginated(base::Context::Background(), session, kTranscriptPage,
                                       before));
    // Kept from the first page that reports a total; later pages do not change it.
    if (all.TotalCount == 0) all.TotalCount = page.TotalCount;
    const bool full = static_cast<int64_t>(page.Transcripts.size()) >= kTranscriptPage;
    // The first segment of a page is its oldest. It is read only when the page is full, so an
    // empty page is never touched, and it has to be read before the page is moved away below.
    std::string next = full ? web::FormatRFC3339Nano(page.Transcripts.front().At) : "";
    // The newer segments collected so far go behind the older page, which then becomes the
    // collection. This keeps the whole in time order without sorting.
    page.Transcripts.insert(page.Transcripts.end(), all.Transcripts.begin(),
                            all.Transcripts.end());
    all.Transcripts = std::move(page.Transcripts);
    // A cursor that does not move would ask for the same page for ever.
    if (!full || next == before) break;
    before = std::move(next);
  }
  return all;
}

Status runTranscriptsGet(const cli::Invocation& inv) {
  std::string session = inv.Text("session");
  // A session given as a flag wins, and the agent context is asked only when there is none. The
  // check below comes before the client is made, as for the topic lists.
  if (session.empty()) {
    if (const auto agent = web::GetAgentContext()) session = agent->SessionID;
  }
  if (session.empty()) return Fail("--session is required");
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  const int64_t limit = inv.Int("limit");
  const std::string before = inv.Text("before");
  // A limit or a cursor asks for one page exactly as given; with neither, all pages are fetched. A
  // cursor alone sends the limit 0 on to the client, and a limit below zero without a cursor
  // counts as no limit.
  auto fetched = limit > 0 || !before.empty()
                     ? client->GetTranscriptsPaginated(base::Context::Background(), session,
                                                       limit, before)
                     : fetchAllTranscripts(*client, session);
  if (!fetched) return webRequestFailed("Failed to get transcripts", fetched.error());
  // Only the list is moved out. The total stays in the reply and is read again at the end.
  std::vector<web::CollabTranscript> segments = std::move(fetched->Transcripts);
  if (const std::string speaker = inv.Text("speaker"); !speaker.empty()) {
    const std::string wanted = web::internal::ToLower(speaker);
    // The name compared is the display name, or the speaker field if that is empty. `ali` keeps
    // `Alice` and drops `Bob`. A segment with neither name is dropped by any filter, since the
    // label `Unknown speaker` is given only later, when blocks are built.
    std::erase_if(segments, [&](const web::CollabTranscript& s) {
      const std::string& name = s.DisplayName.empty() ? s.Speaker : s.DisplayName;
      return web::internal::ToLower(name).find(wanted) == std::string::npos;
    });
  }
  // Placed after the filter, so the speaker flag also applies to JSON. Only the segments are
  // written, without the total.
  if (inv.Bool("json")) return outputJSON(web::ToJSON(segments));
  Header("Session Transcript");
  if (segments.empty()) {
    ui::Println(ui::Info("  No transcript segments found"));
  } else {
    for (const TranscriptBlock& block : groupTranscriptBlocks(segments)) {
      ui::Printf("  [{}] {}\n", ui::Muted(Clock(block.StartTime)),
                 ui::BoldText(RecordedText(block.Speaker)));
      ui::Printf("    {}\n", RecordedLines(block.Text));
    }
    ui::Println();
    // Counts segments, not the blocks printed above. Segments with blank text are counted here
    // though no block shows them.
    ui::Printf("  {} segments\n", segments.size());
    // The total is that of the session, so the line also appears when a limit has shortened the
    // list: with 50 fetched out of 320 it names 320.
    if (static_cast<int64_t>(segments.size()) < fetched->TotalCount) {
      ui::Printf("  {}\n",
                 ui::Muted(fmt::format("({} total before filtering)", fetched->TotalCount)));
    }
  }
  ui::Println();
  return Ok();
}

}  // namespace

// Joins neighbouring segments of one speaker into a block. The pause is measured from the latest
// segment, not from the start of the block: one speaker at 10:00:00, 10:02:00, 10:04:30 and
// 10:07:30 gives two blocks, because only the last pause reaches three minutes. The segments must
// come in time order, as nothing is sorted here.
std::vector<TranscriptBlock> groupTranscriptBlocks(
    const std::vector<web::CollabTranscript>& segments) {
  std::vector<TranscriptBlock> blocks;
  for (const web::CollabTranscript& segment : segments) {
    const std::string text(base::TrimSpace(segment.Text));
    // A blank segment is skipped entirely. It neither ends the current block nor moves its last
    // time, so two remarks of one speaker with a blank one of another between them are still
    // joined.
    if (text.empty()) continue;
    std::string speaker = !segment.DisplayName.empty() ? segment.DisplayName : segment.Speaker;
    // All segments without a name share this label, so neighbours among them are joined as if one
    // person had spoken.
    if (speaker.empty()) speaker = "Unknown speaker";
    // A pause needs two known times. If either is missing the segments are not split for that
    // reason, and only a change of speaker starts a new block. The test for an empty list has to
    // come first, because back() needs an element.
    const bool gap = !blocks.empty() && !segment.At.IsZero() &&
                     !blocks.back().LastTimestamp.IsZero() &&
                     segment.At.At - blocks.back().LastTimestamp.At >= kBlockGap;
    if (blocks.empty() || speaker != blocks.back().Speaker || gap) {
      // The first segment gives the block both its times. Start stays as it is, while the last
      // time moves on with each segment that is added.
      blocks.push_back({.Speaker = speaker,
                        .StartTime = segment.At,
                        .LastTimestamp = segment.At,
                        .Text = text});
      continue;
    }
    TranscriptBlock& last = blocks.back();
    last.Text += " " + text;
    // A segment without a time leaves the last known one in place, so the next pause can still be
    // measured.
    if (!segment.At.IsZero()) last.LastTimestamp = segment.At;
  }
  return blocks;
}

// The groups `topics` and `transcripts` have no action of their own; the work is done by the
// commands below them. The flags of each command are added before the next one beside it, so no
// returned reference is used after a sibling has been added.
void AddWebTopicsCommands(cli::Command& web) {
  cli::Command& topics = web.AddCommand({
      .use = "topics",
      .short_help = "Browse topics from meetings",
      .long_help = "Browse and inspect topics extracted from voice collaboration sessions.\n\n"
                   "Topics represent subjects discussed in depth during a meeting. Use these "
                   "commands\nto understand what was discussed without reading full transcripts.",
      .example = "\n# List topics from a session\nquirn web topics list --session <session-id>\n\n"
                 "# List topics across a space\nquirn web topics list --space <slug>\n\n"
                 "# Get a specific topic\nquirn web topics get <topic-id>",
  });
  cli::Command& list = topics.AddCommand({
      .use = "list",
      .short_help = "List topics from a session or space",
      .long_help = "List topics extracted from voice collaboration sessions.\n\n"
                   "Use --session to list topics from a specific session, or --space to list "
                   "topics\nacross all sessions in a space. These are mutually exclusive.",
      .example = "\n# Topics from a specific session\nquirn web topics list --session <session-id>\n\n"
                 "# Topics across all sessions in a space\nquirn web topics list --space <slug>\n\n"
                 "# Filter by coverage status\n"
                 "quirn web topics list --space <slug> --coverage-status pending\n\n"
                 "# JSON output for agent consumption\n"
                 "quirn web topics list --session <session-id> --json",
      .run = withShownErrors(runTopicsList),
  });
  // The handlers look flags up by these names as plain text, so a name changed here must be
  // changed in runTopicsList() and the functions it calls as well.
  list.Flags().Text("session", 0, "", "Collab session ID");
  list.Flags().Text("space", 0, "", "Space slug");
  list.Flags().Text("coverage-status", 0, "",
                    "Filter by coverage status (pending, covered, has_new_info)");
  // The default is sent to the platform like a given value, so a space list without this flag asks
  // for `desc`.
  list.Flags().Text("sort-order", 0, "desc", "Sort order (asc, desc)");
  list.Flags().Bool("json", 0, false, "Output as JSON");
  cli::Command& get = topics.AddCommand({
      .use = "get <topic-id>",
      .short_help = "Get details for a specific topic",
      .long_help = "Retrieve full details for a specific topic by its globally unique ID.",
      .example = "\n# Get a specific topic\nquirn web topics get <topic-id>\n\n"
                 "# JSON output\nquirn web topics get <topic-id> --json",
      // The id is required; the platform is not asked without one.
      .args = cli::ExactArgs(1),
      .run = withShownErrors(runTopicsGet),
  });
  get.Flags().Bool("json", 0, false, "Output as JSON");

  cli::Command& transcripts = web.AddCommand({
      .use = "transcripts",
      .short_help = "Access session transcripts",
      .long_help = "Retrieve and display transcripts from collab sessions.\n\n"
                   "Transcripts contain the voice conversation segments with speaker attribution,\n"
                   "timestamps, and text content.",
      .example = "\n# Get full transcript from a session\n"
                 "quirn web transcripts get --session <session-id>\n\n"
                 "# Limit output\nquirn web transcripts get --session <session-id> --limit 50\n\n"
                 "# Output as JSON (for piping to jq or agent consumption)\n"
                 "quirn web transcripts get --session <session-id> --json\n\n"
                 "# Filter by speaker\n"
                 "quirn web transcripts get --session <session-id> --speaker \"Alice\"",
  });
  cli::Command& get_transcript = transcripts.AddCommand({
      .use = "get",
      .short_help = "Get transcript from a session",
      .long_help = "Retrieve the full transcript from a collab session.\n\n"
                   "By default, returns the entire transcript. Use --limit to cap the number of "
                   "segments.\nUse --speaker to filter by a specific speaker name "
                   "(case-insensitive partial match).",
      .example = "\n# Get full transcript\nquirn web transcripts get --session <session-id>\n\n"
                 "# Limit to 50 segments\n"
                 "quirn web transcripts get --session <session-id> --limit 50\n\n"
                 "# Output as JSON\nquirn web transcripts get --session <session-id> --json",
      .run = withShownErrors(runTranscriptsGet),
  });
  get_transcript.Flags().Text("session", 0, "", "Collab session ID");
  // The default of 0, together with an empty cursor, is what makes runTranscriptsGet() fetch every
  // page. Any other default would turn the plain command into a request for a single page.
  get_transcript.Flags().Int("limit", 0, 0, "Max transcript segments (0 = all)");
  get_transcript.Flags().Text("before", 0, "", "Pagination cursor (ISO timestamp)");
  // Applied after fetching, so together with a limit it searches only the segments that were
  // fetched.
  get_transcript.Flags().Text("speaker", 0, "", "Filter by speaker name (case-insensitive)");
  get_transcript.Flags().Bool("json", 0, false, "Output as JSON");
}

}  // namespace quirn::cmd

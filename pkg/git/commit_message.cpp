/*
 * Builds the text of a sync commit from journal entries. Entries with an exchange ID are gathered
 * into exchanges, completed from the metadata and card maps, and gathered again into sessions
 * ordered by time; the rest are listed as manual changes. The order of these steps matters, since
 * the metadata may supply the session ID by which exchanges are grouped. The text is then written
 * from top to bottom: heading, time range, sessions, manual changes and a closing line with the
 * time of the sync.
 */
#include "pkg/git/commit_message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "pkg/base/strings.h"

namespace quirn::git {
namespace {

std::string LocalTimeText(base::Time t) {
  base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The text cut to `n` bytes with "..." when it was longer.
std::string Shortened(const std::string& text, size_t n) {
  std::string out = TruncateText(text, n);
  // The original length decides, since TruncateText may return less than `n` bytes. The dots come
  // on top of the limit, so a limit of 80 can give 83 bytes.
  if (text.size() > n) out += "...";
  return out;
}

std::string ChangeTypeOrModified(const std::string& change_type) {
  return change_type.empty() ? "modified" : change_type;
}

// The result goes inside the parentheses after the change type and so brings its own comma:
// "(modified, restored to v3)". Plain "filesystem" changes add nothing, and a source not listed
// here is shown under its own name.
std::string ManualNote(const journal::Entry& entry) {
  if (entry.Source == "restore") {
    if (entry.RestoreVersion > 0) return fmt::format(", restored to v{}", entry.RestoreVersion);
    return ", restored";
  }
  if (entry.Source == "filesystem-catchup") return ", sync from disk";
  if (entry.Source == "network") return ", synced from peer";
  if (entry.Source == "filesystem") return "";
  return fmt::format(", source: {}", entry.Source);
}

// Merges the entries of one exchange to one line per path, sorted by path. The last entry decides
// the change type, while operations collect in order of first use: Edit, Write, Edit on a.c gives
// "via Edit+Write".
void WriteExchangeFiles(std::string& out, const ExchangeGroup& group) {
  struct PathInfo {
    std::string change_type;
    std::vector<std::string> operations;
  };
  std::map<std::string, PathInfo> paths;
  for (const journal::Entry& e : group.FileChanges) {
    if (e.FilePath.empty()) continue;
    // The reference creates the path's record on first sight and finds it again for later entries.
    PathInfo& info = paths[e.FilePath];
    info.change_type = e.ChangeType;
    if (!e.Operation.empty() && std::find(info.operations.begin(), info.operations.end(),
                                          e.Operation) == info.operations.end()) {
      info.operations.push_back(e.Operation);
    }
  }
  out += "\n**Files modified:**\n";
  for (const auto& [path, info] : paths) {
    std::string via;
    if (!info.operations.empty()) via = fmt::format(", via {}", fmt::join(info.operations, "+"));
    out += fmt::format("- {} ({}{})\n", path, ChangeTypeOrModified(info.change_type), via);
  }
}

void WriteExchange(std::string& out, const ExchangeGroup& group, size_t number, bool numbered) {
  out += numbered ? fmt::format("####  Exchange {}", number) : std::string("### Exchange");
  std::string title;
  // The card's title is preferred; otherwise the first 80 bytes of the prompt serve as title. With
  // neither, the heading stands without a colon.
  if (group.Enrichment && !group.Enrichment->Title.empty()) {
    title = group.Enrichment->Title;
  } else if (!group.UserPrompt.empty()) {
    title = Shortened(group.UserPrompt, 80);
  }
  if (!title.empty()) out += ": " + title;
  out += "\n\n";
  if (!group.UserPrompt.empty()) {
    out += fmt::format("**User:** {}\n\n", Shortened(group.UserPrompt, 250));
  }
  if (!group.AgentType.empty()) out += fmt::format("**Agent:** {}\n", group.AgentType);
  out += fmt::format("**Impact:** {} file(s) changed\n", group.FileChanges.size());
  if (!group.AgentReply.empty()) {
    out += fmt::format("\n**Agent reply:** {}\n", Shortened(group.AgentReply, 300));
  }
  if (group.Enrichment) {
    // Empty card fields leave out their whole line. The card's Impact is printed as "Summary",
    // since the "Impact" label above already carries the file count.
    const DecisionEnrichment& card = *group.Enrichment;
    if (!card.Intent.empty()) out += fmt::format("\n**Intent:** {}\n", card.Intent);
    if (!card.Approach.empty()) out += fmt::format("\n**Approach:** {}\n", card.Approach);
    if (!card.Impact.empty()) out += fmt::format("\n**Summary:** {}\n", card.Impact);
    if (!card.Tags.empty()) out += fmt::format("\n**Tags:** {}\n", fmt::join(card.Tags, ", "));
    if (!card.Complexity.empty()) out += fmt::format("**Complexity:** {}\n", card.Complexity);
  }
  WriteExchangeFiles(out, group);
  out += "\n";
}

}  // namespace

// Text that fits is returned as it is, without trimming. Longer text is cut between characters,
// then back to the last blank.
std::string TruncateText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string_view cut = base::CutAtCharBoundary(text, n);
  size_t blank = cut.rfind(' ');
  // The blank must lie in the second half, or too much would be lost. "hello brave world" at 13
  // has a blank at 11, above 6, and gives "hello brave"; "a verylongword" at 8 has one at 1, not
  // above 4, and stays "a verylo".
  if (blank != std::string_view::npos && blank > n / 2) cut = cut.substr(0, blank);
  return std::string(base::TrimSpace(cut));
}

// Fractions are dropped and a zero part is left out: 90 seconds give "1m", 95 minutes "1h 35m",
// 180 minutes "3h".
std::string FormatDuration(std::chrono::nanoseconds duration) {
  if (duration < std::chrono::minutes(1)) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  }
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(duration).count();
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count() % 60;
  if (hours == 0) return fmt::format("{}m", minutes);
  if (minutes == 0) return fmt::format("{}h", hours);
  return fmt::format("{}h {}m", hours, minutes);
}

// Supplies the current time; the overload below takes it as an argument, so its closing line can
// be fixed by the caller.
std::string GenerateCommitMessage(const std::vector<journal::Entry>& entries,
                                  const EnrichmentMap& cards, const ExchangeMetadataMap& metadata) {
  return GenerateCommitMessage(entries, cards, metadata, base::Now());
}

std::string GenerateCommitMessage(const std::vector<journal::Entry>& entries,
                                  const EnrichmentMap& cards, const ExchangeMetadataMap& metadata,
                                  base::Time now) {
  if (entries.empty()) return "Sync Quirn changes\n\nNo changes to sync.";

  // Exchanges in order of their first entry, and the manual changes.
  std::vector<ExchangeGroup> groups;
  // Maps an exchange ID to a position in `groups`. Positions stay right when the vector grows,
  // where pointers to its elements would not.
  std::map<std::string, size_t> group_index;
  // These point into `entries`, which is not changed during the call.
  std::vector<const journal::Entry*> manual;
  for (const journal::Entry& e : entries) {
    if (e.ExchangeID.empty()) {
      manual.push_back(&e);
      continue;
    }
    // The size before the insertion is the position the new group will get.
    auto [it, inserted] = group_index.try_emplace(e.ExchangeID, groups.size());
    if (inserted) {
      ExchangeGroup group;
      group.ExchangeID = e.ExchangeID;
      group.SessionID = e.SessionID;
      group.AgentType = e.AgentType;
      group.FirstTimestamp = e.Timestamp;
      groups.push_back(std::move(group));
    }
    // Taken after the push_back above, which may move the groups and would leave an earlier
    // reference dangling.
    ExchangeGroup& group = groups[it->second];
    group.FileChanges.push_back(e);
    // The session ID comes from the first entry that has one, not necessarily the first entry of
    // the exchange.
    if (group.SessionID.empty() && !e.SessionID.empty()) group.SessionID = e.SessionID;
    if (e.Timestamp < group.FirstTimestamp) group.FirstTimestamp = e.Timestamp;
  }
  // Prompt and reply come from the metadata alone, but agent and session IDs already found in the
  // journal win. This must finish before sessions are built, because they are keyed by session ID
  // and receive copies of the groups.
  for (ExchangeGroup& group : groups) {
    if (auto m = metadata.find(group.ExchangeID); m != metadata.end()) {
      group.UserPrompt = m->second.UserPrompt;
      group.AgentReply = m->second.AgentReply;
      if (group.AgentType.empty()) group.AgentType = m->second.AgentType;
      if (group.SessionID.empty() && !m->second.SessionID.empty()) {
        group.SessionID = m->second.SessionID;
      }
    }
    if (auto c = cards.find(group.ExchangeID); c != cards.end()) group.Enrichment = c->second;
  }

  std::vector<SessionGroup> sessions;
  std::map<std::string, size_t> session_index;
  for (const ExchangeGroup& group : groups) {
    // An exchange without a session ID forms a session under its own ID, so such exchanges are not
    // lumped together under an empty key.
    std::string key = group.SessionID.empty() ? group.ExchangeID : group.SessionID;
    auto [it, inserted] = session_index.try_emplace(key, sessions.size());
    if (inserted) {
      SessionGroup session;
      session.SessionID = key;
      session.StartTime = group.FirstTimestamp;
      session.EndTime = group.FirstTimestamp;
      sessions.push_back(std::move(session));
    }
    SessionGroup& session = sessions[it->second];
    session.Exchanges.push_back(group);
    if (group.FirstTimestamp < session.StartTime) session.StartTime = group.FirstTimestamp;
    // The end is taken from the file changes, so a session with a single exchange can still have a
    // length.
    for (const journal::Entry& e : group.FileChanges) {
      if (e.Timestamp > session.EndTime) session.EndTime = e.Timestamp;
    }
  }
  for (SessionGroup& session : sessions) {
    // Never negative: both times begin equal, after which the start only moves back and the end
    // only forward.
    session.Duration = session.EndTime - session.StartTime;
    // Stable sorting keeps exchanges with equal times in journal order. The positions in
    // session_index no longer hold after the sort of the sessions below, and are not used again.
    std::stable_sort(session.Exchanges.begin(), session.Exchanges.end(),
                     [](const ExchangeGroup& a, const ExchangeGroup& b) {
                       return a.FirstTimestamp < b.FirstTimestamp;
                     });
  }
  std::stable_sort(
      sessions.begin(), sessions.end(),
      [](const SessionGroup& a, const SessionGroup& b) { return a.StartTime < b.StartTime; });

  // The early return for an empty list guarantees that there is a first entry.
  base::Time earliest = entries.front().Timestamp;
  base::Time latest = entries.front().Timestamp;
  // Counts distinct paths, so a file changed in two exchanges, or by an agent and by hand, counts
  // once in the heading.
  std::set<std::string> paths;
  for (const journal::Entry& e : entries) {
    earliest = std::min(earliest, e.Timestamp);
    latest = std::max(latest, e.Timestamp);
    if (!e.FilePath.empty()) paths.insert(e.FilePath);
  }

  std::string out = fmt::format("Sync Quirn changes: {} file(s) modified\n\n", paths.size());
  // The range is left out when either end is the zero time.
  if (!base::IsZero(earliest) && !base::IsZero(latest)) {
    out += fmt::format("Changes from {} to {}\n", LocalTimeText(earliest), LocalTimeText(latest));
  }
  // One session with one exchange gets neither this count nor a session heading, as the exchange
  // heading says enough.
  bool several = sessions.size() > 1 || (sessions.size() == 1 && sessions[0].Exchanges.size() > 1);
  if (several) {
    out += fmt::format("Sessions: {} ({} exchanges)\n", sessions.size(), groups.size());
  }
  out += "\n";

  if (!groups.empty()) {
    out += "## AI Development Sessions\n\n";
    for (size_t s = 0; s < sessions.size(); ++s) {
      const SessionGroup& session = sessions[s];
      if (sessions.size() > 1 || session.Exchanges.size() > 1) {
        out += fmt::format("### Session {}", s + 1);
        // Exactly one minute is not shown, but 61 seconds give "(1m)", so the seconds form of
        // FormatDuration does not occur here.
        if (session.Duration > std::chrono::minutes(1)) {
          out += fmt::format(" ({})", FormatDuration(session.Duration));
        }
        out += "\n\n";
      }
      for (size_t x = 0; x < session.Exchanges.size(); ++x) {
        // Numbering starts again at 1 in every session, and a lone exchange has no number.
        WriteExchange(out, session.Exchanges[x], x + 1, session.Exchanges.size() > 1);
      }
    }
  }

  if (!manual.empty()) {
    out += "## Manual Changes\n\n";
    out += fmt::format("{} file(s) modified manually (outside of AI sessions)\n\n", manual.size());
    out += "**Files:**\n";
    std::map<std::string, const journal::Entry*> last;
    for (const journal::Entry* e : manual) {
      // Later entries replace earlier ones, so a path is listed once, with the change type and
      // source of its last entry in the list's order.
      if (!e->FilePath.empty()) last[e->FilePath] = e;
    }
    for (const auto& [path, e] : last) {
      out +=
          fmt::format("- {} ({}{})\n", path, ChangeTypeOrModified(e->ChangeType), ManualNote(*e));
    }
    out += "\n";
  }

  out += "---\n";
  out += fmt::format("Synced with Quirn at {}\n", LocalTimeText(now));
  return out;
}

}  // namespace quirn::git

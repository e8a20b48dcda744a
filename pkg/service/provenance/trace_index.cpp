/*
 * Copies the line ranges in git's exchanges notes into database rows, and works out where a past
 * range sits in the current file. A build reads the marker, lists the annotated commits, drops
 * those that already have rows and indexes the rest one by one. The rows decide what is pending;
 * the marker is only logged and rewritten. A commit or row that fails is logged and the loop goes
 * on. The mapping never touches the database and relies on blame alone.
 */
#include "pkg/service/provenance/trace_index.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/git/exchange_note.h"
#include "pkg/git/git.h"

namespace quirn::service {
namespace {

// The fields of one listing line, split at spaces and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the caller's text, so they are valid only while that text lives. Runs of
  // separators give no empty fields: "a1 \tb2\r" yields "a1" and "b2".
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) {
      ++pos;
    }
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Blame gives lines not committed yet to a name of zeros, which no note
// carries.
bool IsUncommitted(std::string_view sha) {
  // The empty check is needed because all_of is true for an empty range.
  return !sha.empty() && std::all_of(sha.begin(), sha.end(), [](char c) { return c == '0'; });
}

}  // namespace

TraceIndexBuilder::TraceIndexBuilder(std::shared_ptr<SQLiteAmbrelDB> db, std::string project_root)
    : db_(std::move(db)),
      project_root_(std::move(project_root)),
      logger_(log::Default().With("component", "trace-index")) {}

std::unique_ptr<TraceIndexBuilder> NewTraceIndexBuilder(std::shared_ptr<SQLiteAmbrelDB> db,
                                                        std::string project_root) {
  return std::make_unique<TraceIndexBuilder>(std::move(db), std::move(project_root));
}

Status TraceIndexBuilder::BuildIndex() {
  QUIRN_ASSIGN_OR_RETURN(std::string marker, db_->GetLastIndexedCommit());
  auto listed = getCommitsWithNotes();
  // A listing that fails, as it does outside a repository or without git, counts as nothing to
  // index and not as an error.
  if (!listed) {
    logger_.Debug("no commits with notes found", {{"error", listed.error()}});
    return Ok();
  }
  if (listed->empty()) return Ok();

  // The listing is ordered by object name, not by time, so a position in it
  // says nothing about what is new: the rows themselves say what is done. A
  // commit whose note lists no files leaves no row and is read again.
  QUIRN_ASSIGN_OR_RETURN(std::set<std::string> indexed, db_->GetIndexedCommits());
  std::vector<std::string> pending;
  std::set<std::string> seen;
  for (std::string& commit : *listed) {
    if (indexed.contains(commit) || !seen.insert(commit).second) continue;
    // Moving is fine here: both lookups are done and `seen` holds its own copy.
    pending.push_back(std::move(commit));
  }
  if (pending.empty()) return Ok();

  logger_.Info("indexing commits for trace",
               {{"count", static_cast<int64_t>(pending.size())}, {"lastIndexed", marker}});
  std::string last_indexed;
  for (const std::string& commit : pending) {
    if (Status st = indexCommit(commit); !st) {
      logger_.Warn("failed to index commit", {{"commit", commit}, {"error", st.error()}});
      continue;
    }
    // Only a success moves the marker: if A succeeds and B fails, A is stored.
    last_indexed = commit;
  }
  if (last_indexed.empty()) return Ok();
  return db_->SetLastIndexedCommit(last_indexed);
}

Result<std::vector<std::string>> TraceIndexBuilder::getCommitsWithNotes() {
  QUIRN_ASSIGN_OR_RETURN(std::string output,
                         git::ListNotes(project_root_, std::string(git::kExchangesNotesRef)));
  std::vector<std::string> commits;
  std::string_view rest = base::TrimSpace(output);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line has no newline after the trim, so `rest` is emptied to end the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::vector<std::string_view> fields = Fields(line);
    // Git prints the note object first and the annotated object second.
    if (fields.size() >= 2) commits.emplace_back(fields[1]);
  }
  return commits;
}

Status TraceIndexBuilder::indexCommit(const std::string& commit) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<std::string> data,
                         git::ProvenanceFromNotes(project_root_, commit));
  if (!data) return Ok();
  QUIRN_ASSIGN_OR_RETURN(git::ExchangeNote note, git::ParseExchangeNote(*data));
  for (const git::ExchangeNoteEntry& entry : note.Exchanges) {
    // Changes without an exchange are traced under one key, as in the notes.
    const std::string exchange = git::ExchangeKey(entry.ID);
    auto insert = [&](const git::ExchangeFile& file, int64_t start, int64_t end) {
      if (Status st = db_->InsertExchangeFileRange(exchange, commit, file.Path, start, end); !st) {
        logger_.Warn("failed to insert file range",
                     {{"exchange", exchange}, {"file", file.Path}, {"error", st.error()}});
      }
    };
    for (const git::ExchangeFile& file : entry.Files) {
      // The 0, 0 row makes the commit count as indexed, and the mapping reads it as the whole
      // file.
      if (file.Lines.empty()) insert(file, 0, 0);
      for (const git::LineRange& range : file.Lines) insert(file, range.Start, range.End);
    }
  }
  return Ok();
}

CurrentLineRange MapHistoricalToCurrentLines(const std::string& root, const std::string& commit_sha,
                                             const std::string& file_path, int64_t start,
                                             int64_t end) {
  CurrentLineRange result{.FilePath = file_path, .CommitSHA = commit_sha};
  if (start == 0 && end == 0) {
    if (!git::IsTracked(root, file_path)) return result;
    auto blame = git::BlameFile(root, file_path);
    if (blame && !blame->Lines.empty()) {
      result.Exists = true;
      result.Start = 1;
      result.End = static_cast<int64_t>(blame->Lines.size());
    }
    return result;
  }
  // Blame gives uncommitted lines this same name, so without the early return they would match.
  if (IsUncommitted(commit_sha)) return result;
  auto blame = git::BlameFile(root, file_path);
  if (!blame) return result;
  // Starting from the opposite extremes leaves low above high when nothing matches.
  int64_t low = std::numeric_limits<int64_t>::max();
  int64_t high = std::numeric_limits<int64_t>::min();
  for (const git::BlameLine& line : blame->Lines) {
    if (line.CommitSHA != commit_sha || line.OriginalLine < start || line.OriginalLine > end) {
      continue;
    }
    low = std::min(low, line.LineNumber);
    high = std::max(high, line.LineNumber);
  }
  if (low <= high) {
    result.Exists = true;
    result.Start = low;
    result.End = high;
  }
  return result;
}

}  // namespace quirn::service

/*
 * Rebuilds the state of an episode's files at an exchange or a moment, and copies file histories
 * up to an exchange into another episode. For an exchange, its time is inferred first; worker
 * threads then pick one version per file, by the exchange's id or else by that time, and the
 * statistics are computed over the collected files. A state at a moment takes the same path
 * without an id. The replay picks its cut-off version separately and works on one file per call.
 * Positions in a history and version indexes are different numbers throughout, and documents are
 * read by version index.
 */
#include "pkg/service/timeline/project_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/hash.h"

namespace quirn::service {
namespace {

// The workers call the manager at the same time, so the reads made in FileStateAt must allow
// concurrent calls.
constexpr int kWorkers = 10;
constexpr size_t kInferenceFiles = 100;

// The version index (0 = oldest) of the version a history entry describes.
// The history is ordered by time, which need not be the order of the
// versions, so the position alone does not name the version.
int64_t VersionIndexOf(const std::vector<crdt::History>& history, size_t position) {
  return history[position].VersionIndex;
}

// An entry without a time counts as at or before any time.
bool AtOrBefore(base::Time t, base::Time limit) { return base::IsZero(t) || t <= limit; }

// Size and SHA-256 of the version's "content" text. A version that cannot be read, or whose
// content is missing or not text, gives 0 and an empty hash rather than an error, so the file
// still appears in the state. An empty text differs from that: its size is 0 too, but it has a
// hash.
std::pair<int64_t, std::string> DocumentMetadata(crdt::Manager& crdt, const std::string& episode,
                                                 const std::string& path, int64_t version_index) {
  auto doc = crdt.GetDocumentAtVersionIndex(episode, path, version_index);
  if (!doc) return {0, ""};
  auto it = doc->find("content");
  if (it == doc->end()) return {0, ""};
  const std::string* text = std::get_if<std::string>(&it->second.v);
  if (text == nullptr) return {0, ""};
  return {static_cast<int64_t>(text->size()), base::Sha256Hex(*text)};
}

// Scans back from the end and stops at the first slash, so a dot in a folder name does not count:
// "lib.d/README" has no extension. The dot is part of the result, and a leading dot counts as
// well: "x.tar.gz" gives ".gz" and ".env" gives ".env".
std::string Extension(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return "no extension";
}

// A bare name such as "a.go" belongs to ".", and "/a.go" to "/", where cutting at the slash would
// leave an empty string.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<base::Time> inferExchangeTimestamp(const base::Context& ctx, crdt::Manager& crdt,
                                          const std::string& episode,
                                          const std::string& exchange_id) {
  QUIRN_RETURN_IF_ERROR(ctx.Err());
  auto paths = crdt.ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "failed to list documents"));
  // Bounds the cost of the search in a large episode; an exchange named only by later files is
  // dated from its record below.
  const size_t count = std::min(paths->size(), kInferenceFiles);
  for (size_t i = 0; i < count; ++i) {
    QUIRN_RETURN_IF_ERROR(ctx.Err());
    auto history = crdt.GetFileHistoryPaginated(episode, (*paths)[i], 0);
    if (!history) continue;
    // Kept apart from `best` because a matching entry may have no time: the file then still ends
    // the search, and the zero time is returned.
    bool matched = false;
    base::Time best = base::kZeroTime;
    for (const crdt::History& h : history->History) {
      if (h.ExchangeID != exchange_id) continue;
      matched = true;
      if (h.Timestamp > best) best = h.Timestamp;
    }
    if (matched) return best;
  }
  // The exchange may only be named by files past the first ones read: its
  // own record knows when it happened. Taking now instead would turn the
  // state at the exchange into the current state.
  auto exchange = crdt.GetExchange(episode, exchange_id);
  // A failed lookup and a missing record are treated alike: both fall through to the current time.
  if (exchange && exchange->has_value()) {
    if (!base::IsZero((*exchange)->EndTime)) return (*exchange)->EndTime;
    if (!base::IsZero((*exchange)->StartTime)) return (*exchange)->StartTime;
  }
  return base::Now();
}

namespace {

// The file's version of the exchange when one is named and the file has
// one, else its newest at or before `at`.
Result<std::optional<FileState>> FileStateAt(const base::Context& ctx, crdt::Manager& crdt,
                                             const std::string& episode, const std::string& path,
                                             const std::string* exchange_id, base::Time at) {
  QUIRN_RETURN_IF_ERROR(ctx.Err());
  QUIRN_ASSIGN_OR_RETURN(crdt::FileHistoryResult page,
                         crdt.GetFileHistoryPaginated(episode, path, 0));
  const std::vector<crdt::History>& history = page.History;
  if (history.empty()) return std::optional<FileState>();
  std::optional<size_t> chosen;
  // Without an exchange id this loop does not run, and the time alone decides. With one, the
  // newest entry of the exchange wins, whatever its time.
  for (size_t k = 0; exchange_id != nullptr && k < history.size(); ++k) {
    if (history[k].ExchangeID == *exchange_id) {
      chosen = k;
      break;
    }
  }
  if (!chosen) {
    for (size_t k = 0; k < history.size(); ++k) {
      QUIRN_RETURN_IF_ERROR(ctx.Err());
      // Entries come newest first, so the first one that passes is the newest that qualifies. An
      // undated entry passes for any `at`, unlike in determineHistoryCutoff, which skips it.
      if (AtOrBefore(history[k].Timestamp, at)) {
        chosen = k;
        break;
      }
    }
  }
  // The file did not exist yet: an empty value, not an error, so the caller leaves it out.
  if (!chosen) return std::optional<FileState>();
  const crdt::History& h = history[*chosen];
  const int64_t version_index = VersionIndexOf(history, *chosen);
  FileState state;
  state.Path = path;
  // Version numbers start at 1 and indexes at 0; replayFileHistoryToEpisode takes the number and
  // subtracts the 1 again.
  state.Version = version_index + 1;
  std::tie(state.Size, state.Hash) = DocumentMetadata(crdt, episode, path, version_index);
  state.ModTime = h.Timestamp;
  state.Mode = 0644;
  state.ChangeType = h.ChangeType;
  state.ExchangeID = h.ExchangeID;
  state.AgentType = h.AgentType;
  state.AgentModel = h.AgentModel;
  state.ActorHost = h.ActorHost;
  state.SessionID = h.SessionID;
  state.UserPrompt = h.UserPrompt;
  state.AgentReply = h.AgentReply;
  return std::optional<FileState>(std::move(state));
}

}  // namespace

Result<std::optional<FileState>> getFileStateAtExchange(
    const base::Context& ctx, crdt::Manager& crdt, const std::string& episode,
    const std::string& path, const std::string& exchange_id, base::Time exchange_time) {
  return FileStateAt(ctx, crdt, episode, path, &exchange_id, exchange_time);
}

// A file whose chosen version is a deletion still counts in the totals, the file types and the
// folders, besides being counted as deleted.
StateStats calculateStats(const std::vector<FileState>& files) {
  StateStats stats;
  std::set<std::string> dirs;
  stats.TotalFiles = static_cast<int64_t>(files.size());
  for (const FileState& f : files) {
    stats.TotalSize += f.Size;
    ++stats.FileTypes[Extension(f.Path)];
    dirs.insert(ParentDir(f.Path));
    if (f.ChangeType == "create") {
      ++stats.NewFiles;
    } else if (f.ChangeType == "modify") {
      ++stats.ModifiedFiles;
    } else if (f.ChangeType == "delete") {
      ++stats.DeletedFiles;
    } else {
      ++stats.UnchangedFiles;
    }
  }
  stats.Directories = static_cast<int64_t>(dirs.size());
  return stats;
}

namespace {

// Shared by both entry points; a null `exchange_id` means that only `when` picks the versions, and
// the result then carries no exchange id.
Result<ProjectState> ProjectStateAt(const base::Context& ctx, crdt::Manager& crdt,
                                    const std::string& episode, const std::string* exchange_id,
                                    base::Time when) {
  auto paths = crdt.ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "failed to list documents"));

  std::atomic<size_t> next{0};
  std::mutex mu;  // guards files and first_error
  std::vector<FileState> files;
  std::optional<Error> first_error;
  {
    // The workers hold references to the locals above. This block ends before those are read,
    // because each jthread joins when the vector is destroyed; after that, no lock is needed.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        // Each fetch hands out a different index, so no file is done twice; a worker ends once its
        // index is past the last path.
        for (size_t i = next++; i < paths->size(); i = next++) {
          auto state = FileStateAt(ctx, crdt, episode, (*paths)[i], exchange_id, when);
          // Locked only after the query, so that the slow reads run in parallel and just the
          // collecting is serialized.
          std::lock_guard lock(mu);
          if (!state) {
            // An error does not stop the other workers; the first one recorded is reported, and
            // the collected files are then dropped.
            if (!first_error) first_error = state.error();
          } else if (state->has_value()) {
            files.push_back(std::move(**state));
          }
        }
      });
    }
  }
  if (first_error) return Fail(Wrap(*first_error, "failed to query file states"));
  ProjectState result;
  if (exchange_id != nullptr) result.ExchangeID = *exchange_id;
  result.Timestamp = when;
  // Must come before the move below, which empties `files`.
  result.Stats = calculateStats(files);
  result.Files = std::move(files);
  return result;
}

}  // namespace

Result<ProjectState> getProjectStateAtExchange(const base::Context& ctx, crdt::Manager& crdt,
                                               const std::string& episode,
                                               const std::string& exchange_id) {
  auto when = inferExchangeTimestamp(ctx, crdt, episode, exchange_id);
  if (!when) return Fail(Wrap(when.error(), "failed to infer exchange timestamp"));
  return ProjectStateAt(ctx, crdt, episode, &exchange_id, *when);
}

Result<ProjectState> getProjectStateAtTime(const base::Context& ctx, crdt::Manager& crdt,
                                           const std::string& episode, base::Time at) {
  return ProjectStateAt(ctx, crdt, episode, nullptr, at);
}

// Two passes, so that an entry naming the exchange wins even when a newer entry lies within the
// time limit.
int64_t determineHistoryCutoff(const std::vector<crdt::History>& history,
                               const std::string& exchange_id, base::Time exchange_time) {
  for (size_t p = 0; p < history.size(); ++p) {
    if (history[p].ExchangeID == exchange_id) return static_cast<int64_t>(p);
  }
  for (size_t p = 0; p < history.size(); ++p) {
    if (!base::IsZero(history[p].Timestamp) && history[p].Timestamp <= exchange_time) {
      return static_cast<int64_t>(p);
    }
  }
  return -1;
}

Status replayFileHistoryToEpisode(const base::Context& ctx, crdt::Manager& crdt,
                                  const std::string& source, const std::string& target,
                                  const std::string& path, int64_t version,
                                  const std::string& exchange_id, base::Time exchange_time) {
  QUIRN_RETURN_IF_ERROR(ctx.Err());
  auto page = crdt.GetFileHistoryPaginated(source, path, 0);
  if (!page) return Fail(Wrapf(page.error(), "get file history for {}", path));
  const std::vector<crdt::History>& history = page->History;
  if (history.empty()) return Ok();

  // The versions to replay are named by their own indexes, up to the one
  // current at the exchange, and replayed in version order.
  std::vector<size_t> positions(history.size());
  for (size_t p = 0; p < history.size(); ++p) positions[p] = p;
  // `version` counts from 1, so version 2 looks for index 1. It is used only if the history has an
  // entry with that index; otherwise the exchange and its time decide.
  std::optional<int64_t> cutoff_index;
  for (size_t p : positions) {
    if (VersionIndexOf(history, p) == version - 1) cutoff_index = version - 1;
  }
  if (!cutoff_index) {
    const int64_t c = determineHistoryCutoff(history, exchange_id, exchange_time);
    if (c < 0) return Failf("no history at or before exchange for {}", path);
    cutoff_index = VersionIndexOf(history, static_cast<size_t>(c));
  }
  // Compares version indexes, not positions: after a clock step, a version past the cut-off can
  // sit behind it in the time-ordered history.
  std::erase_if(positions, [&](size_t p) { return VersionIndexOf(history, p) > *cutoff_index; });
  // Each save adds to the target's document, so the order of the saves sets the order of its
  // versions.
  std::sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    return VersionIndexOf(history, a) < VersionIndexOf(history, b);
  });

  for (size_t p : positions) {
    const crdt::History& h = history[p];
    auto doc = crdt.GetDocumentAtVersionIndex(source, path, VersionIndexOf(history, p));
    if (!doc) return Fail(Wrapf(doc.error(), "get document version {} for {}", p, path));
    crdt::FileChange change;
    change.FilePath = path;
    // Content that is missing or not text is replayed as an empty text, and the version keeps its
    // place in the sequence.
    if (auto it = doc->find("content"); it != doc->end()) {
      if (const std::string* text = std::get_if<std::string>(&it->second.v)) {
        change.Content = *text;
      }
    }
    change.ExchangeID = h.ExchangeID;
    change.ChangeType = h.ChangeType;
    change.SessionID = h.SessionID;
    change.AgentType = h.AgentType;
    change.AgentModel = h.AgentModel;
    change.ActorHost = h.ActorHost;
    change.ActorUsername = h.ActorUsername;
    change.UserPrompt = h.UserPrompt;
    change.AgentReply = h.AgentReply;
    // An undated version takes the exchange's time, so that it is saved with a date.
    change.Timestamp = base::IsZero(h.Timestamp) ? exchange_time : h.Timestamp;
    auto saved = crdt.SaveFileChangeToEpisode(ctx, target, change);
    if (!saved) return Fail(Wrapf(saved.error(), "replaying change for {}", path));
  }
  return Ok();
}

}  // namespace quirn::service

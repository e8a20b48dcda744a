// trace.exchange (every failure -32000), getProjectStateAtExchange and
// episode.createFromExchange (-32602 for bad parameters, -32603 for failures
// of the work).
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/automerge/value.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/base/time.h"
#include "pkg/service/provenance/ambrel_db.h"
#include "pkg/service/provenance/trace_index.h"
#include "pkg/service/rpc/exchange_trace.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {

// Returns the offset at which each line begins, counted in code points rather than bytes, so that
// it can be compared with mark positions. For "é\nb" the result is {0, 2}, although the "b" is at
// byte 3. Empty text gives {0}, so there is always a first line.
std::vector<int64_t> lineStartsOf(const std::string& text) {
  std::vector<int64_t> starts{0};
  int64_t offset = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts each multi-byte
    // character once, at its lead byte.
    if ((byte & 0xC0) == 0x80) continue;  // inside a code point
    ++offset;
    // A newline that ends the text opens no further line: "a\n" gives {0}, while "a\nb" gives {0,
    // 2}.
    if (byte == '\n' && i + 1 < text.size()) starts.push_back(offset);
  }
  return starts;
}

std::optional<std::pair<int64_t, int64_t>> markLineRange(const std::vector<int64_t>& line_starts,
                                                         int64_t start, int64_t end) {
  // 1 + the index of the last line start not above `offset`; 0 when none.
  auto line_of = [&](int64_t offset) -> int64_t {
    // line_starts must be in ascending order for this binary search, as lineStartsOf produces it.
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    return static_cast<int64_t>(it - line_starts.begin());
  };
  int64_t first = line_of(start);
  int64_t last = line_of(end - 1);
  if (first == 0 || last == 0) return std::nullopt;
  return std::pair{first, last};
}

namespace {

using namespace rpc_internal;
using automerge::Value;
using automerge::ValueList;
using automerge::ValueMap;

constexpr std::string_view kProvenanceMark = "ambrel:provenance";

// ---------------------------------------------------------------------------
// trace.exchange

struct LineRange {
  // For ranges made from marks, both ends are 1-based and belong to the range, so a single line
  // has Start equal to End.
  int64_t Start = 0;
  int64_t End = 0;
};

// An entry comes from one of two sources. Those from the trace index carry a commit and leave
// Uncommitted false; those from the episode's documents have an empty CommitSHA and Uncommitted
// set.
struct TracedFile {
  std::string FilePath;
  std::string CommitSHA;
  bool Uncommitted = false;
  std::vector<LineRange> Ranges;
};

RPCResponse TraceFailed(const RPCRequest& request, std::string message) {
  return ReplyError(request, kRPCServerError, std::move(message));
}

// A provenance mark's value as an object, whether stored as one or as its
// JSON text; empty otherwise.
base::json::Json MarkValue(const Value& value) {
  base::json::Json out = base::json::Json::object();
  if (const auto* map = value.get_if<ValueMap>()) {
    for (const auto& [key, v] : *map) {
      // Members that are not strings are dropped here. Readers go through TextMember, which
      // returns an empty string for a missing member as well.
      if (const auto* s = v.get_if<std::string>()) out[key] = *s;
    }
    return out;
  }
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) return out;
  auto parsed = base::json::Parse(*text);
  if (parsed && parsed->is_object()) return *parsed;
  return out;
}

// Returns an empty string both for a missing member and for one that is not a string, so callers
// need only test for empty.
std::string TextMember(const base::json::Json& object, std::string_view key) {
  const base::json::Json* v = base::json::Find(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The newest version of one document as its text and its provenance marks
// whose exchange id begins with `id`, each with its value.
struct MatchingMark {
  // Points into the document that ForEach is currently visiting. It is valid only during the
  // callback and must not be kept; Props is a separate value.
  const ValueMap* Mark;
  base::json::Json Props;
};

class EpisodeDocuments {
 public:
  EpisodeDocuments(crdt::Manager* crdt, std::string episode)
      : crdt_(crdt), episode_(std::move(episode)) {}

  // Calls `fn(path, content, marks)` for each readable document with text
  // and matching marks, in listing order.
  template <typename Fn>
  void ForEach(const std::string& id, Fn&& fn) {
    if (crdt_ == nullptr) return;
    auto paths = crdt_->ListDocumentPaths(episode_);
    if (!paths) return;
    for (const std::string& path : *paths) {
      auto doc = crdt_->GetDocumentAtVersionIndex(episode_, path, -1);
      if (!doc) continue;
      std::string content = automerge::GetText(*doc, "content");
      const auto* marks = automerge::FindAs<ValueList>(*doc, "marks");
      if (content.empty() || marks == nullptr || marks->empty()) continue;
      std::vector<MatchingMark> matching;
      for (const Value& m : *marks) {
        const auto* mark = m.get_if<ValueMap>();
        if (mark == nullptr || automerge::GetText(*mark, "name") != kProvenanceMark) continue;
        const Value* raw = automerge::FindValue(*mark, "value");
        if (raw == nullptr) continue;
        base::json::Json value = MarkValue(*raw);
        std::string exchange = TextMember(value, "exchangeId");
        // This is a prefix match, so "ab" accepts both "ab1" and "ab2". An empty `id` would match
        // every mark that has an exchange id; TraceExchange refuses one before it gets here.
        if (exchange.empty() || !exchange.starts_with(id)) continue;
        matching.push_back(MatchingMark{mark, std::move(value)});
      }
      if (!matching.empty()) fn(path, content, matching);
    }
  }

 private:
  // Not owned, and may be null. The manager must outlive this object.
  crdt::Manager* crdt_;
  std::string episode_;
};

// Gives, for each path, the line ranges of its matching marks in mark order, without merging
// ranges that touch or overlap. A path appears only once a mark has yielded a usable range, so no
// file in the result has an empty list.
std::map<std::string, std::vector<LineRange>> getCRDTFilesForExchange(EpisodeDocuments& docs,
                                                                      const std::string& id) {
  std::map<std::string, std::vector<LineRange>> out;
  docs.ForEach(id, [&](const std::string& path, const std::string& content,
                       const std::vector<MatchingMark>& marks) {
    // Computed once per document, since all of its marks are measured against the same text.
    std::vector<int64_t> starts = lineStartsOf(content);
    for (const MatchingMark& m : marks) {
      auto start = automerge::GetWholeNumber(*m.Mark, "start");
      auto end = automerge::GetWholeNumber(*m.Mark, "end");
      if (!start || !end) continue;
      auto lines = markLineRange(starts, *start, *end);
      if (!lines) continue;
      out[path].push_back(LineRange{lines->first, lines->second});
    }
  });
  return out;
}

// Takes the first session id found, together with the last non-empty prompt seen up to and
// including that mark. If the first mark has only the prompt "p1" and the second only the session
// "s", the result is {"s", "p1"}. Without a session the prompt is dropped as well.
std::pair<std::string, std::string> getExchangeMetadataFromCRDT(EpisodeDocuments& docs,
                                                                const std::string& id) {
  std::string session;
  std::string prompt;
  docs.ForEach(id,
               [&](const std::string&, const std::string&, const std::vector<MatchingMark>& marks) {
                 for (const MatchingMark& m : marks) {
                   // This return leaves only the callback. ForEach goes on to the remaining
                   // documents, where each visit ends at its first mark and the values found stay
                   // as they are.
                   if (!session.empty()) return;
                   std::string s = TextMember(m.Props, "sessionId");
                   std::string p = TextMember(m.Props, "userPrompt");
                   if (!p.empty()) prompt = p;
                   if (!s.empty()) session = s;
                 }
               });
  if (session.empty()) return {"", ""};
  return {session, prompt};
}

OrderedJson TraceJson(const std::string& id, const std::string& session, const std::string& prompt,
                      const std::vector<TracedFile>& files) {
  OrderedJson result = OrderedJson::object();
  result["exchangeId"] = id;
  result["sessionId"] = session;
  result["userPrompt"] = prompt;
  if (files.empty()) {
    // With no files the member is null, not an empty array, so clients have to accept both forms.
    result["files"] = nullptr;
    return result;
  }
  OrderedJson list = OrderedJson::array();
  for (const TracedFile& f : files) {
    OrderedJson j = OrderedJson::object();
    j["filePath"] = f.FilePath;
    // An uncommitted file has no commitSha member at all, rather than an empty one.
    if (!f.CommitSHA.empty()) j["commitSha"] = f.CommitSHA;
    j["uncommitted"] = f.Uncommitted;
    OrderedJson ranges = OrderedJson::array();
    for (const LineRange& r : f.Ranges)
      ranges.push_back(OrderedJson{{"start", r.Start}, {"end", r.End}});
    j["ranges"] = std::move(ranges);
    list.push_back(std::move(j));
  }
  result["files"] = std::move(list);
  return result;
}

// Merges two sources: the trace index in the project's database, whose historical lines are mapped
// to where they are now, and the marks in the active episode's documents, which fill in files the
// index did not yield. The index is brought up to date before it is queried, and its answer
// settles the id used for everything that follows.
RPCResponse TraceExchange(RPCServerImpl::Core& core, const RPCRequest& request) {
  if (!request.Params) return TraceFailed(request, "invalid params: unexpected end of JSON input");
  Params p(&*request.Params);
  const std::string given = p.String("exchangeId");
  if (!p.ok()) return TraceFailed(request, "invalid params: " + p.error());
  if (given.empty()) return TraceFailed(request, "exchangeId is required");

  RPCDaemon* daemon = core.options.Daemon.get();
  const std::string root = daemon ? daemon->ProjectRoot() : "";
  if (root.empty()) return TraceFailed(request, "failed to open ambrel db: no project root");
  auto opened = OpenAmbrelDB(base::path::Join(root, ".quirn"));
  if (!opened) return TraceFailed(request, "failed to open ambrel db: " + opened.error().message());
  std::shared_ptr<SQLiteAmbrelDB> db = std::move(*opened);
  // Closes the database on every return below. It is declared after `db` and so destroyed before
  // it, which keeps the raw pointer valid when Close runs.
  struct Closer {
    SQLiteAmbrelDB* db;
    ~Closer() { (void)db->Close(); }
  } closer{db.get()};

  // A failed build is only logged, and the query then works with whatever the index already holds.
  if (Status st = NewTraceIndexBuilder(db, root)->BuildIndex(); !st) {
    RPCLog().Warn("trace index build failed", {{"error", st.error()}});
  }

  auto ranges = db->GetFileRangesForExchange(given);
  // The prefix search runs only when the exact id finds nothing, so a full id is never widened to
  // others that begin with it. An error from either query is caught by the check below.
  if (ranges && ranges->empty()) ranges = db->GetFileRangesForExchangePrefix(given);
  if (!ranges) {
    return TraceFailed(request, "failed to query trace index: " + ranges.error().message());
  }

  // After a prefix match the reply and later lookups use the full id of the first range. When
  // nothing matched, the given text stays, and the document search can still treat it as a prefix.
  const std::string id = ranges->empty() ? given : ranges->front().ExchangeID;
  std::string session;
  std::string prompt;
  // A failed or empty lookup is not an error here. The session stays empty, which lets the
  // documents supply it further down.
  if (auto known = db->GetExchange(id); known && *known) {
    session = (*known)->SessionID;
    prompt = (*known)->UserPrompt;
  }

  std::map<std::string, TracedFile> files;
  for (const ExchangeFileRange& r : *ranges) {
    CurrentLineRange now =
        MapHistoricalToCurrentLines(root, r.CommitSHA, r.FilePath, r.LineStart, r.LineEnd);
    // Lines that no longer exist are skipped before the map is touched, so a file whose ranges are
    // all gone gets no entry and may still be filled in from the documents.
    if (!now.Exists) continue;
    auto [it, inserted] = files.try_emplace(r.FilePath);
    // The first surviving range decides the commit shown for the file. Later ranges of the same
    // path are added under it even if they come from another commit.
    if (inserted) {
      it->second.FilePath = r.FilePath;
      it->second.CommitSHA = r.CommitSHA;
    }
    it->second.Ranges.push_back(LineRange{now.Start, now.End});
  }

  std::string episode = daemon ? daemon->ActiveEpisode() : "";
  if (episode.empty()) episode = "main";
  EpisodeDocuments docs(core.options.CRDT.get(), episode);
  for (auto& [path, lines] : getCRDTFilesForExchange(docs, id)) {
    // The index takes precedence: a path it already supplied keeps its ranges and commit, and the
    // marks for that path are ignored.
    if (files.contains(path)) continue;
    files[path] = TracedFile{
        .FilePath = path, .CommitSHA = "", .Uncommitted = true, .Ranges = std::move(lines)};
    // The documents are asked for a session only when the database gave none and a file was added
    // from them. Values are replaced only by non-empty ones, so a prompt already known is not
    // wiped.
    if (session.empty()) {
      auto [s, u] = getExchangeMetadataFromCRDT(docs, id);
      if (!s.empty()) session = s;
      if (!u.empty()) prompt = u;
    }
  }

  // The map keeps paths in ascending byte order.
  std::vector<TracedFile> sorted;
  for (auto& [path, f] : files) sorted.push_back(std::move(f));
  return Reply(request, TraceJson(id, session, prompt, sorted));
}

// ---------------------------------------------------------------------------
// getProjectStateAtExchange and episode.createFromExchange

std::string TimeText(base::Time t) { return base::FormatRFC3339Nano(t); }

OrderedJson FileJson(const FileState& f) {
  OrderedJson j = OrderedJson::object();
  j["path"] = f.Path;
  j["version"] = f.Version;
  j["hash"] = f.Hash;
  j["size"] = f.Size;
  j["modTime"] = TimeText(f.ModTime);
  j["changeType"] = f.ChangeType;
  j["exchangeId"] = f.ExchangeID;
  j["agentType"] = f.AgentType;
  j["sessionId"] = f.SessionID;
  j["userPrompt"] = f.UserPrompt;
  j["agentReply"] = f.AgentReply;
  return j;
}

OrderedJson StatsJson(const StateStats& s) {
  // Starts as an object so that a project without files reports {} for fileTypes instead of null.
  OrderedJson types = OrderedJson::object();
  for (const auto& [ext, n] : s.FileTypes) types[ext] = n;
  OrderedJson j = OrderedJson::object();
  j["totalFiles"] = s.TotalFiles;
  j["totalSize"] = s.TotalSize;
  j["fileTypes"] = std::move(types);
  j["directories"] = s.Directories;
  j["newFiles"] = s.NewFiles;
  j["modifiedFiles"] = s.ModifiedFiles;
  j["deletedFiles"] = s.DeletedFiles;
  j["unchangedFiles"] = s.UnchangedFiles;
  return j;
}

// The state is looked up by time if a timestamp is given and by exchange id otherwise. The id is
// required in both cases, because the reply repeats it.
RPCResponse ProjectStateAtExchange(RPCServerImpl::Core& core, const RPCRequest& request) {
  if (!request.Params) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  Params p(&*request.Params);
  const std::string id = p.String("exchangeId");
  // Optional: the moment to show instead of the exchange's own, for changes
  // that share one id (every hand edit is "manual-change").
  const std::string at = p.String("timestamp");
  // One check after both reads covers a wrong type in either parameter.
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (id.empty()) return ReplyError(request, kRPCInvalidParams, "exchangeId is required");
  std::optional<base::Time> moment;
  // An empty timestamp counts as absent, while a malformed one is refused instead of falling back
  // to the exchange's own moment.
  if (!at.empty()) {
    auto parsed = base::ParseRFC3339(at);
    if (!parsed) {
      return ReplyError(request, kRPCInvalidParams, "Invalid timestamp: " + parsed.error().message());
    }
    moment = *parsed;
  }
  RPCDaemon* daemon = core.options.Daemon.get();
  if (!daemon) return ReplyError(request, kRPCInternalError, "Manager not available");
  auto state = moment ? daemon->GetProjectStateAtTime(base::Context::Background(), *moment)
                      : daemon->GetProjectStateAtExchange(base::Context::Background(), id);
  // A lookup by time is not told the exchange id, so the requested one is put into the reply.
  // `state` is tested first because a failed result has no value to write to.
  if (state && moment) state->ExchangeID = id;
  if (!state) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to get project state: " + state.error().message());
  }
  OrderedJson files = OrderedJson::array();
  for (const FileState& f : state->Files) files.push_back(FileJson(f));
  OrderedJson result = OrderedJson::object();
  result["exchangeId"] = state->ExchangeID;
  result["timestamp"] = TimeText(state->Timestamp);
  result["files"] = std::move(files);
  result["stats"] = StatsJson(state->Stats);
  return Reply(request, std::move(result));
}

// Checks the parameters, then leaves the work to the daemon. The id is checked before the name, so
// a request with neither is told about exchangeId. The description is optional and is passed on
// even when empty.
RPCResponse EpisodeFromExchange(RPCServerImpl::Core& core, const RPCRequest& request) {
  if (!request.Params) {
    return ReplyError(request, kRPCInvalidParams, "Invalid params: unexpected end of JSON input");
  }
  Params p(&*request.Params);
  const std::string id = p.String("exchangeId");
  const std::string name = p.String("episodeName");
  const std::string description = p.String("description");
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params: " + p.error());
  if (id.empty()) return ReplyError(request, kRPCInvalidParams, "exchangeId is required");
  if (name.empty()) return ReplyError(request, kRPCInvalidParams, "episodeName is required");
  RPCDaemon* daemon = core.options.Daemon.get();
  if (!daemon) return ReplyError(request, kRPCInternalError, "Manager not available");
  Status st = daemon->CreateEpisodeFromExchange(base::Context::Background(), id, name, description);
  if (!st) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to create episode from exchange: " + st.error().message());
  }
  OrderedJson result = OrderedJson::object();
  result["status"] = "created";
  // The name and source are those of the request, repeated as given; nothing is read back from the
  // new episode.
  result["episode"] = name;
  result["sourceExchange"] = id;
  return Reply(request, std::move(result));
}

}  // namespace

// The handlers hold a reference to `core` and are stored inside it. Core therefore has to stay at
// the same address while they can be called, since handlers in a copied or moved Core would still
// refer to the old one.
void RegisterExchangeStateMethods(RPCServerImpl::Core& core) {
  core.handlers["trace.exchange"] = [&core](const base::Context&, const RPCRequest& r) {
    return TraceExchange(core, r);
  };
  core.handlers["getProjectStateAtExchange"] = [&core](const base::Context&, const RPCRequest& r) {
    return ProjectStateAtExchange(core, r);
  };
  core.handlers["episode.createFromExchange"] = [&core](const base::Context&, const RPCRequest& r) {
    return EpisodeFromExchange(core, r);
  };
}

}  // namespace quirn::service

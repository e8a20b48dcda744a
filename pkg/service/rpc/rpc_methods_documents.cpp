// getHistory, getDocument, getDocumentAtVersion, getDiff, listDocuments,
// getStatus and getGlobalHistory: reads of the active episode's documents
// and of the daemon's status.
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pkg/automerge/value_json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/history.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {
namespace {

using namespace rpc_internal;

// Goes through text, because the value arrives in one JSON type and replies are built in another.
// The whole document is written out and parsed again on each call, so the cost grows with its
// size.
OrderedJson ToOrdered(const base::json::Json& j) { return OrderedJson::parse(j.dump()); }

// The handlers that take parameters reach this only after checking them, so a malformed request is
// told of its parameters even when there is no CRDT.
RPCResponse NoDocuments(const RPCRequest& request) {
  return ReplyError(request, kRPCInternalError, "CRDT manager not initialised");
}

// Reads the parameters, asks the engine for one page in the active episode and turns each entry to
// JSON. A negative limit is raised to 0, which asks for the whole history, the same value
// GetDocumentAtVersion passes.
RPCResponse GetHistory(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  std::string file_path = p->String("filePath");
  // A page: the newest `limit` versions and the count of all, which the
  // engine answers without reading every version.
  const int64_t limit = std::max<int64_t>(p->Int("limit"), 0);
  // Checked after the last member is read, so one test covers both filePath and limit. The values
  // are not used before it passes.
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (!core.options.CRDT) return NoDocuments(request);
  auto history = core.options.CRDT->GetFileHistoryPaginated(Episode(core), file_path, limit);
  if (!history) return ReplyError(request, kRPCInternalError, history.error().message());
  OrderedJson list = OrderedJson::array();
  for (const crdt::History& h : history->History) {
    // The list is by time, which copied file times can put out of document
    // order: each entry names the version number that show, diff and restore
    // take.
    OrderedJson entry = crdt::ToJson(h);
    // Counts from 1 where VersionIndex counts from 0: index 0 is sent as version 1, index 4 as
    // version 5. getDocumentAtVersion takes the index, which starts at 0.
    entry["version"] = h.VersionIndex + 1;
    list.push_back(std::move(entry));
  }
  OrderedJson result = OrderedJson::object();
  result["documentId"] = file_path;
  result["history"] = std::move(list);
  // Sent only for a positive limit. Without one the list itself is the full history and its length
  // is the count.
  if (limit > 0) result["totalCount"] = history->TotalCount;
  return Reply(request, std::move(result));
}

// Hands the document id and version to the engine as they came. No episode is passed here, unlike
// the other document reads, which name the active one.
RPCResponse GetDocument(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  std::string document_id = p->String("documentId");
  std::string version = p->String("version");
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (!core.options.CRDT) return NoDocuments(request);
  auto doc = core.options.CRDT->GetDocumentAtVersion(document_id, version);
  if (!doc) return ReplyError(request, kRPCInternalError, doc.error().message());
  return Reply(request, ToOrdered(automerge::ValueToJson(*doc)));
}

// Fetches the whole history first, only to learn how many versions there are, then checks the
// index against that count and reads the document at it.
RPCResponse GetDocumentAtVersion(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  std::string file_path = p->String("filePath");
  std::optional<int64_t> index = p->OptInt("versionIndex");
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (!core.options.CRDT) return NoDocuments(request);
  // Kept in a local so that the count and the read below use the same episode even if the active
  // one changes between the two calls.
  const std::string episode = Episode(core);
  auto history = core.options.CRDT->GetFileHistoryPaginated(episode, file_path, 0);
  if (!history) return ReplyError(request, kRPCInternalError, history.error().message());
  const int64_t n = static_cast<int64_t>(history->History.size());
  // A request without versionIndex gets the last index. With 3 versions the accepted range is 0 to
  // 2 and the default is 2; with none the default becomes -1 and fails the range test below, so an
  // empty history is an error reply.
  const int64_t at = index.value_or(n - 1);
  if (at < 0 || at >= n) {
    return ReplyError(request, kRPCInternalError, "Version index out of range");
  }
  auto doc = core.options.CRDT->GetDocumentAtVersionIndex(episode, file_path, at);
  if (!doc) return ReplyError(request, kRPCInternalError, doc.error().message());
  return Reply(request, ToOrdered(automerge::ValueToJson(*doc)));
}

RPCResponse GetDiff(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  std::string file_path = p->String("filePath");
  int64_t base_index = p->Int("baseVersionIndex");
  int64_t target_index = p->Int("targetVersionIndex");
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (file_path.empty()) return ReplyError(request, kRPCInvalidParams, "filePath is required");
  if (!core.options.CRDT) return NoDocuments(request);
  // The two indexes are not compared with the history here; whatever the engine refuses comes back
  // as an internal error with its message.
  auto diff = core.options.CRDT->GetDiff(Episode(core), file_path, base_index, target_index);
  if (!diff) return ReplyError(request, kRPCInternalError, diff.error().message());
  return Reply(request, crdt::ToJson(*diff));
}

RPCResponse ListDocuments(RPCServerImpl::Core& core, const RPCRequest& request) {
  if (!core.options.CRDT) return NoDocuments(request);
  auto paths = core.options.CRDT->ListDocumentPaths(Episode(core));
  if (!paths) return ReplyError(request, kRPCInternalError, paths.error().message());
  // Starts as an array, so an episode without documents is answered with an empty list and not
  // with null.
  OrderedJson list = OrderedJson::array();
  for (const std::string& path : *paths) list.push_back(path);
  return Reply(request, std::move(list));
}

// Needs the daemon but not the CRDT, and reads no parameters, so it can answer while the document
// methods cannot.
RPCResponse GetStatus(RPCServerImpl::Core& core, const RPCRequest& request) {
  if (!core.options.Daemon) {
    return ReplyError(request, kRPCInternalError, "Manager not available");
  }
  return Reply(request, core.options.Daemon->GetStatus());
}

// Leaves the key out when the value is empty, so a client must treat these members as optional.
void PutIfNotEmpty(OrderedJson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

// Case-folded for matching; a text that is no UTF-8 folds only its ASCII.
std::string FoldCase(const std::string& text) {
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  // A negative result is an error code, and the library leaves no buffer to free in that case. The
  // cast to unsigned char below matters because tolower is undefined for negative char values.
  if (n < 0) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  // The length comes from the result, since no terminating zero was asked for. The buffer was
  // allocated by utf8proc with malloc, so it is copied and then released with free.
  std::string out(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
  std::free(folded);
  return out;
}

// Narrows the newest-first list in three steps: cut at the since time, select by filter and
// offset, then trim to limit. Only the files left on the page are turned to JSON.
RPCResponse GetGlobalHistory(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  int64_t limit = p->Int("limit");
  std::string since_text = p->String("since");
  // A page further down the list, and only paths holding the filter text
  // (any case): what a list screen needs to reach every file, not only
  // the newest ones.
  const int64_t offset = std::max<int64_t>(p->Int("offset"), 0);
  // Folded once here and compared with each folded path below, so both sides follow the same rule:
  // a filter of "STRASSE" finds "straße", as ß folds to ss.
  const std::string filter = FoldCase(p->String("filter"));
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (!core.options.CRDT) return NoDocuments(request);
  const std::string episode = Episode(core);
  // Every file's newest version as the document manager keeps it, newest
  // first: nothing is read or sorted here but the page that is sent.
  auto latest = core.options.CRDT->GetLatestFileVersionsNewestFirst(episode);
  if (!latest) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to list documents: " + latest.error().message());
  }
  const std::vector<crdt::LatestFileVersion>& all = **latest;
  auto end = all.end();
  if (!since_text.empty()) {
    // An unparsable time filters nothing.
    if (auto since = base::ParseRFC3339(since_text); since) {
      // A binary search, which relies on the newest-first order: entries later than since form the
      // front of the list, and end becomes the first that is not. The test is strict, so a file
      // whose newest version is exactly at since is left out.
      end = std::partition_point(all.begin(), all.end(), [&](const crdt::LatestFileVersion& n) {
        return n.Newest->Timestamp > *since;
      });
    }
  }
  // Holds pointers into the list behind `all`, which must stay alive and unchanged until the
  // entries are built.
  std::vector<const crdt::LatestFileVersion*> found;
  int64_t file_count = 0;
  // Up to one past the page, which tells whether more follow.
  constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
  // With offset 20 and limit 10 this is 31, so positions 20 to 30 are taken, 11 at most. The test
  // subtracts from the maximum instead of adding to the limit, so huge values cannot overflow;
  // they, and a limit of 0 or less, mean no end.
  const int64_t wanted_end = limit > 0 && limit < kNoEnd - offset - 1 ? offset + limit + 1 : kNoEnd;
  if (filter.empty()) {
    // Without a filter the count is plain iterator distance, and the loop can start straight at
    // the page. The min keeps an offset beyond the list from moving the iterator past end.
    file_count = end - all.begin();
    for (auto it = all.begin() + std::min(offset, file_count);
         it != end && it - all.begin() < wanted_end; ++it) {
      found.push_back(&*it);
    }
  } else {
    for (auto it = all.begin(); it != end; ++it) {
      // Here file_count is the position among matching files, not in the whole list, so offset
      // skips matches. The loop goes on after the page is full because fileCount must cover them
      // all.
      if (FoldCase(it->FilePath).find(filter) == std::string::npos) continue;
      if (file_count >= offset && file_count < wanted_end) found.push_back(&*it);
      ++file_count;
    }
  }
  bool has_more = false;
  // The extra entry is proof that more follow and is dropped before sending: 11 found for a limit
  // of 10 sends 10 with hasMore true; exactly 10 found sends hasMore false.
  if (limit > 0 && static_cast<int64_t>(found.size()) > limit) {
    found.resize(static_cast<size_t>(limit));
    has_more = true;
  }
  // An empty page is sent as null, not as an empty array, so clients must accept both forms.
  OrderedJson entries = found.empty() ? OrderedJson(nullptr) : OrderedJson::array();
  for (const crdt::LatestFileVersion* latest_file : found) {
    const crdt::History& h = *latest_file->Newest;
    OrderedJson e = OrderedJson::object();
    e["filePath"] = latest_file->FilePath;
    e["version"] = latest_file->TotalCount;
    e["timestamp"] = base::FormatRFC3339Nano(h.Timestamp);
    e["changeType"] = h.ChangeType;
    e["message"] = h.ChangeType;
    e["exchangeId"] = h.ExchangeID;
    PutIfNotEmpty(e, "sessionId", h.SessionID);
    PutIfNotEmpty(e, "agentType", h.AgentType);
    PutIfNotEmpty(e, "agentModel", h.AgentModel);
    PutIfNotEmpty(e, "actorHost", h.ActorHost);
    PutIfNotEmpty(e, "actorUsername", h.ActorUsername);
    PutIfNotEmpty(e, "userPrompt", h.UserPrompt);
    PutIfNotEmpty(e, "agentReply", h.AgentReply);
    entries.push_back(std::move(e));
  }
  OrderedJson result = OrderedJson::object();
  result["entries"] = std::move(entries);
  // Counts the entries on this page, after the trim. The number of files that matched across all
  // pages is fileCount.
  result["totalCount"] = static_cast<int64_t>(found.size());
  result["hasMore"] = has_more;
  result["fileCount"] = file_count;
  return Reply(request, std::move(result));
}

}  // namespace

void RegisterDocumentMethods(RPCServerImpl::Core& core) {
  // Turns a plain handler function into the form the table stores, dropping the context, which
  // none of these handlers takes.
  auto bind = [&core](RPCResponse (*fn)(RPCServerImpl::Core&, const RPCRequest&)) {
    // The handlers outlive no server: the core owns them.
    RPCServerImpl::Core* c = &core;
    // Captures the pointer and the function by value, as bind and its locals are gone once
    // registration returns.
    return [c, fn](const base::Context&, const RPCRequest& r) { return fn(*c, r); };
  };
  core.handlers["getHistory"] = bind(GetHistory);
  core.handlers["getDocument"] = bind(GetDocument);
  core.handlers["getDocumentAtVersion"] = bind(GetDocumentAtVersion);
  core.handlers["getDiff"] = bind(GetDiff);
  core.handlers["listDocuments"] = bind(ListDocuments);
  core.handlers["getStatus"] = bind(GetStatus);
  core.handlers["getGlobalHistory"] = bind(GetGlobalHistory);
}

}  // namespace quirn::service

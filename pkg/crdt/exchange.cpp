// The manager's reads of file documents by id, the rename of a file, and the
// exchanges: what an exchange was, which files it changed, and what files
// looked like as of given exchanges.
#include <cmath>
#include <map>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"

namespace quirn::crdt {
namespace {

using automerge::FindValue;

constexpr std::string_view kNotInitialised = "CRDT manager not initialised";

// Converts recursively: lists and maps rebuild themselves element by element, and a remaining
// alternative is handed to the json type's own conversion. An alternative added to Value must
// therefore be convertible to json or get its own branch here, or this stops compiling. For
// example, a map holding "a" with the list 1, null becomes {"a":[1,null]}.
nlohmann::json ToGeneric(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ValueList>) {
          // Built explicitly as an array, because a default-constructed json is null and an empty
          // list would then come out as null instead of [].
          nlohmann::json out = nlohmann::json::array();
          for (const auto& e : x) out.push_back(ToGeneric(e));
          return out;
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [k, e] : x) out[k] = ToGeneric(e);
          return out;
        } else {
          return x;
        }
      },
      v.v);
}

// The %v form of a result value; an absent one prints as <nil>.
std::string FormatDynamic(const Value* v) {
  return v == nullptr ? "<nil>" : base::FormatValue(ToGeneric(*v));
}

}  // namespace

// Failure has two levels: the call itself can fail, or it can succeed with a reply whose status is
// not "ok". Both end as an error that names the document id, the second carrying the reply's own
// "error" value.
Result<ValueMap> Manager::GetDocumentByID(const std::string& episode,
                                          const std::string& document_id) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result =
      bridge_->Call("get_document_by_id", {{"episodeName", episode}, {"documentId", document_id}});
  if (!result) return Fail(Wrapf(result.error(), "get document {}", document_id));
  if (automerge::GetText(*result, "status") == "ok") {
    const Value* doc = FindValue(*result, "document");
    // The conditional covers an absent document and one that is not a map in a single test. The
    // map is copied out because m points into the local reply.
    if (const auto* m = doc == nullptr ? nullptr : doc->get_if<ValueMap>()) return *m;
    return Failf("document payload missing for {}", document_id);
  }
  return Failf("get document {} failed: {}", document_id,
               FormatDynamic(FindValue(*result, "error")));
}

// Ids keep the reply's order, and duplicates stay. A reply without a "documents" list gives an
// empty vector, not an error.
Result<std::vector<std::string>> Manager::ListDocumentIDs(const std::string& episode) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result = bridge_->Call("list_documents", {{"episodeName", episode}});
  if (!result) return Fail(Wrap(result.error(), "failed to list documents"));
  std::vector<std::string> ids;
  const Value* docs = FindValue(*result, "documents");
  const auto* list = docs == nullptr ? nullptr : docs->get_if<ValueList>();
  if (list == nullptr) return ids;
  for (const auto& element : *list) {
    const auto* m = element.get_if<ValueMap>();
    if (m == nullptr) continue;
    const Value* id = FindValue(*m, "documentId");
    if (const auto* s = id == nullptr ? nullptr : id->get_if<std::string>()) ids.push_back(*s);
  }
  return ids;
}

// Makes the same bridge call as ListDocumentIDs but picks the path of each element. An element can
// lack one of the two strings and is then skipped in that list only, so positions in the two
// results need not correspond. Both history rebuilds below walk the files in the order returned
// here.
Result<std::vector<std::string>> Manager::ListDocumentPaths(const std::string& episode) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result = bridge_->Call("list_documents", {{"episodeName", episode}});
  if (!result) return Fail(Wrap(result.error(), "failed to list documents"));
  std::vector<std::string> paths;
  const Value* docs = FindValue(*result, "documents");
  const auto* list = docs == nullptr ? nullptr : docs->get_if<ValueList>();
  if (list == nullptr) return paths;
  for (const auto& element : *list) {
    const auto* m = element.get_if<ValueMap>();
    if (m == nullptr) continue;
    const Value* path = FindValue(*m, "filePath");
    if (const auto* s = path == nullptr ? nullptr : path->get_if<std::string>()) {
      paths.push_back(*s);
    }
  }
  return paths;
}

Result<int64_t> Manager::CountDocumentPaths(const std::string& episode) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  // With an engine the count comes straight from it, without building a list of paths. Its error
  // gets the same wording as the fallback's, so callers see one message whichever route ran.
  if (engine_) {
    auto count = engine_->CountFileDocuments(episode);
    if (!count) return Fail(Wrap(count.error(), "failed to list documents"));
    return *count;
  }
  // The fallback counts what ListDocumentPaths returns, so elements without a string path are left
  // out and a repeated path counts each time.
  QUIRN_ASSIGN_OR_RETURN(auto paths, ListDocumentPaths(episode));
  return static_cast<int64_t>(paths.size());
}

Result<std::vector<automerge::AutomergeEngine::SameLineConflict>> Manager::ListSameLineConflicts(
    const std::string& episode) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  // Conflicts come only from the engine. Without one the answer is an empty list and a success, so
  // empty can also mean that nothing was examined.
  if (!engine_) return std::vector<automerge::AutomergeEngine::SameLineConflict>{};
  return engine_->ListSameLineConflicts(episode);
}

// The outcome depends only on whether the call itself succeeds; the reply is not passed on.
Status Manager::UpdateFileMapping(const std::string& episode, const std::string& old_path,
                                  const std::string& new_path, const std::string& document_id) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result = bridge_->Call("update_file_mapping", {{"episodeName", episode},
                                                      {"oldPath", old_path},
                                                      {"newPath", new_path},
                                                      {"documentId", document_id}});
  if (!result) return Fail(Wrap(result.error(), "failed to update file mapping"));
  return Ok();
}

// Sends the same command as UpdateFileMapping with documentFollows added, which is the sole
// difference between the two. A change to the shared arguments has to be made in both.
Status Manager::MoveFileMapping(const std::string& episode, const std::string& old_path,
                                const std::string& new_path, const std::string& document_id) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result = bridge_->Call("update_file_mapping", {{"episodeName", episode},
                                                      {"oldPath", old_path},
                                                      {"newPath", new_path},
                                                      {"documentId", document_id},
                                                      {"documentFollows", true}});
  if (!result) return Fail(Wrap(result.error(), "failed to update file mapping"));
  return Ok();
}

namespace {

// Used for both the single and the batch read, so an exchange has the same fields whichever way it
// was fetched.
Exchange ExchangeFromMap(const ValueMap& m) {
  using automerge::GetText;
  Exchange e;
  e.ExchangeID = GetText(m, "exchangeId");
  e.SessionID = GetText(m, "sessionId");
  e.AgentType = GetText(m, "agentType");
  e.ActorHost = GetText(m, "actorHost");
  e.ActorUsername = GetText(m, "actorUsername");
  e.UserPrompt = GetText(m, "userPrompt");
  e.AgentReply = GetText(m, "agentReply");
  e.StartTime = automerge::GetTime(m, "startTime");
  e.EndTime = automerge::GetTime(m, "endTime");
  // Assigned only when a whole number is present; otherwise the field keeps the value Exchange
  // starts with.
  if (auto count = automerge::GetWholeNumber(m, "fileCount")) e.FileCount = *count;
  return e;
}

}  // namespace

// Asks the bridge first and falls back to the file histories only if the bridge answers without an
// exchange. A bridge error is returned at once and does not trigger the fallback. An exchange
// found in neither place is an empty optional, not an error.
Result<std::optional<Exchange>> Manager::GetExchange(const std::string& episode,
                                                     const std::string& exchange_id) {
  QUIRN_ASSIGN_OR_RETURN(auto found, GetExchangeFromBridge(episode, exchange_id));
  if (found) return found;
  QUIRN_ASSIGN_OR_RETURN(auto rebuilt, RebuildExchangesFromHistory(episode, {exchange_id}));
  auto it = rebuilt.find(exchange_id);
  if (it == rebuilt.end()) return std::optional<Exchange>{};
  return std::optional<Exchange>(std::move(it->second));
}

// Returns exchanges keyed by id; an id found nowhere is simply absent. Asked for "a", "", "b", "a"
// when the bridge knows only "a", it sends a, b, a, finds b missing, searches the histories for b
// alone, and returns at most two entries.
Result<std::map<std::string, Exchange>> Manager::GetExchanges(
    const std::string& episode, const std::vector<std::string>& exchange_ids) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  std::map<std::string, Exchange> out;
  ValueList ids;
  for (const auto& id : exchange_ids) {
    if (!id.empty()) ids.emplace_back(id);
  }
  // Tested after empty ids are dropped, so a request made up solely of empty ids makes no call.
  if (ids.empty()) return out;
  auto result =
      bridge_->Call("get_exchanges", {{"episodeName", episode}, {"exchangeIds", std::move(ids)}});
  if (!result) return Fail(Wrap(result.error(), "failed to get exchanges"));
  const Value* value = FindValue(*result, "exchanges");
  if (const auto* m = value == nullptr ? nullptr : value->get_if<ValueMap>()) {
    for (const auto& [id, v] : *m) {
      // The key is the reply's map key, not the exchangeId inside the value. A value that is not a
      // map is passed over and so counts as missing below.
      if (const auto* e = v.get_if<ValueMap>()) out.emplace(id, ExchangeFromMap(*e));
    }
  }
  // A set, so an id requested twice is rebuilt once.
  std::set<std::string> missing;
  for (const auto& id : exchange_ids) {
    if (!id.empty() && !out.contains(id)) missing.insert(id);
  }
  if (missing.empty()) return out;
  QUIRN_ASSIGN_OR_RETURN(auto rebuilt, RebuildExchangesFromHistory(episode, missing));
  // merge leaves existing keys alone, so an exchange from the bridge is never replaced by a
  // rebuilt one.
  out.merge(rebuilt);
  return out;
}

Result<std::optional<Exchange>> Manager::GetExchangeFromBridge(const std::string& episode,
                                                               const std::string& exchange_id) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result =
      bridge_->Call("get_exchange", {{"episodeName", episode}, {"exchangeId", exchange_id}});
  if (!result) return Fail(Wrap(result.error(), "failed to get exchange"));
  const Value* value = FindValue(*result, "exchange");
  const auto* m = value == nullptr ? nullptr : value->get_if<ValueMap>();
  // An absent exchange is a success with an empty optional, which is what sends GetExchange on to
  // the histories.
  if (m == nullptr) return std::optional<Exchange>{};
  return std::optional<Exchange>(ExchangeFromMap(*m));
}

// Only versions that carry an exchange's id count: an empty id names no
// exchange, whatever versions without metadata there are. One pass over the
// histories serves every id asked for.
Result<std::map<std::string, Exchange>> Manager::RebuildExchangesFromHistory(
    const std::string& episode, const std::set<std::string>& exchange_ids) {
  std::map<std::string, Exchange> exchanges;
  // Paths seen per exchange id. As a set it counts a file once, however many of its versions
  // belong to the exchange.
  std::map<std::string, std::set<std::string>> touched;
  // Returns before any document is listed when there is nothing to look for. An empty id mixed
  // with real ones gets past this test and is dropped by the check on each entry instead.
  if (exchange_ids.empty() || (exchange_ids.size() == 1 && exchange_ids.begin()->empty())) {
    return exchanges;
  }
  auto paths = ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "list documents"));
  for (const auto& path : *paths) {
    auto history = GetFileHistoryPaginated(episode, path, 0);
    // One unreadable history does not fail the whole rebuild; that file just contributes no fields
    // and no count.
    if (!history) continue;
    for (const auto& entry : history->History) {
      if (entry.ExchangeID.empty() || !exchange_ids.contains(entry.ExchangeID)) continue;
      // try_emplace returns the existing entry if an earlier version or file already created it,
      // so details accumulate across files.
      auto [it, inserted] = exchanges.try_emplace(entry.ExchangeID);
      Exchange& exchange = it->second;
      if (inserted) exchange.ExchangeID = entry.ExchangeID;
      // The first value met wins: path order, then newest first.
      auto fill = [](std::string& field, const std::string& value) {
        if (field.empty()) field = value;
      };
      // An empty value does not claim a field: if the newest version has no prompt, an older
      // version or a later file can still supply it.
      fill(exchange.SessionID, entry.SessionID);
      fill(exchange.AgentType, entry.AgentType);
      fill(exchange.ActorHost, entry.ActorHost);
      fill(exchange.ActorUsername, entry.ActorUsername);
      fill(exchange.UserPrompt, entry.UserPrompt);
      fill(exchange.AgentReply, entry.AgentReply);
      // Keeps the earliest timestamp that is set. Versions at 12:05, unset and 12:01 give a start
      // of 12:01. EndTime is not derived here.
      if (!base::IsZero(entry.Timestamp) &&
          (base::IsZero(exchange.StartTime) || entry.Timestamp < exchange.StartTime)) {
        exchange.StartTime = entry.Timestamp;
      }
      touched[entry.ExchangeID].insert(path);
    }
  }
  for (auto& [id, exchange] : exchanges) {
    // An exchange and its touched set are filled in the same loop step, so the lookup always finds
    // at least one path. Three versions of x and one of y give 2.
    exchange.FileCount = static_cast<int64_t>(touched[id].size());
  }
  return exchanges;
}

Result<std::vector<FileChange>> Manager::GetExchangeFiles(const std::string& episode,
                                                          const std::string& exchange_id) {
  if (!bridge_) return Fail(std::string(kNotInitialised));
  auto result =
      bridge_->Call("get_exchange_files", {{"episodeName", episode}, {"exchangeId", exchange_id}});
  if (!result) return Fail(Wrap(result.error(), "failed to get exchange files"));
  std::vector<FileChange> changes;
  const Value* files = FindValue(*result, "files");
  const auto* list = files == nullptr ? nullptr : files->get_if<ValueList>();
  if (list == nullptr) return changes;
  for (const auto& element : *list) {
    const auto* m = element.get_if<ValueMap>();
    if (m == nullptr) continue;
    FileChange change;
    change.FilePath = automerge::GetText(*m, "filePath");
    change.ChangeType = automerge::GetText(*m, "changeType");
    // Taken from the argument, since the reply's elements are not read for an id.
    change.ExchangeID = exchange_id;
    change.Timestamp = automerge::GetTime(*m, "timestamp");
    changes.push_back(std::move(change));
  }
  // The histories are consulted when the list yielded no change, whether it was empty or held no
  // maps.
  if (!changes.empty()) return changes;
  return RebuildExchangeFilesFromHistory(episode, exchange_id);
}

Result<std::vector<FileChange>> Manager::RebuildExchangeFilesFromHistory(
    const std::string& episode, const std::string& exchange_id) {
  std::vector<FileChange> changes;
  // An empty id would otherwise equal the id of versions that carry none and report their files as
  // changed.
  if (exchange_id.empty()) return changes;
  auto paths = ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "list documents"));
  for (const auto& path : *paths) {
    auto history = GetFileHistoryPaginated(episode, path, 0);
    if (!history) continue;
    for (const auto& entry : history->History) {
      if (entry.ExchangeID != exchange_id) continue;
      FileChange change;
      change.FilePath = path;
      change.ChangeType = entry.ChangeType;
      change.ExchangeID = exchange_id;
      change.Timestamp = entry.Timestamp;
      changes.push_back(std::move(change));
      // Histories run newest first, so the first match is the file's latest version in this
      // exchange, and each listed path adds one change. With an add at 10:00 and a modify at
      // 10:05, the modify is reported.
      break;
    }
  }
  return changes;
}

Result<std::vector<FileContent>> Manager::GetMultipleFileContents(
    const std::string& episode, const std::vector<FileContentRequest>& requests) {
  std::vector<FileContent> contents;
  // Comes before the bridge check, so an empty request succeeds even on an uninitialised manager.
  if (requests.empty()) return contents;
  if (!bridge_) return Fail(std::string(kNotInitialised));
  ValueList list;
  list.reserve(requests.size());
  for (const auto& r : requests) {
    list.emplace_back(ValueMap{{"filePath", r.FilePath}, {"exchangeId", r.ExchangeID}});
  }
  auto result = bridge_->Call("get_multiple_file_contents",
                              {{"episodeName", episode}, {"requests", std::move(list)}});
  if (!result) return Fail(Wrap(result.error(), "failed to get multiple file contents"));
  const Value* files = FindValue(*result, "files");
  const auto* answers = files == nullptr ? nullptr : files->get_if<ValueList>();
  if (answers == nullptr) return contents;
  // Results follow the reply's order and skip elements that are not maps, so match them to
  // requests by FilePath and ExchangeID, not by position.
  for (const auto& element : *answers) {
    const auto* m = element.get_if<ValueMap>();
    if (m == nullptr) continue;
    FileContent c;
    c.FilePath = automerge::GetText(*m, "filePath");
    c.ExchangeID = automerge::GetText(*m, "exchangeId");
    c.Content = automerge::GetText(*m, "content");
    // No usable flag counts as not found. Content is filled in regardless, so Found is what
    // separates an empty file from a missing one.
    c.Found = automerge::GetBoolean(*m, "found").value_or(false);
    contents.push_back(std::move(c));
  }
  return contents;
}

}  // namespace quirn::crdt

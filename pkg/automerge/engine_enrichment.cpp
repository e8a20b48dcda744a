// Session documents ("session-<sessionId>"): the exchanges of one agent
// session in the order they were saved, the session summary, the decision card
// of each exchange and the files each exchange changed.
#include <map>
#include <set>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/storage.h"
#include "pkg/automerge/value_json.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::automerge {
namespace {

using base::json::Json;

constexpr std::string_view kSessionPrefix = "session-";
// The exchange id follows directly: the card of exchange "e1" is the root key
// "exchangeEnrichment_e1".
constexpr std::string_view kExchangeEnrichmentPrefix = "exchangeEnrichment_";
// Root key of the files added to an exchange after it was saved. The files it was saved with stay
// in the exchange object, under "filesJSON".
constexpr std::string_view kExchangeFilesPrefix = "exchangeFiles_";
// The text fields copied from a request into a stored exchange and back into a reply. Both
// directions loop over this list, so a key added here is saved and returned. Files are handled
// apart because they are not plain text.
constexpr std::string_view kExchangeTextKeys[] = {
    "exchangeId", "timestamp",  "userPrompt", "agentReply",
    "agentType",  "agentModel", "actorHost",  "actorUsername",
};

// An empty session id gives the bare prefix; the operation that creates documents rejects one
// before calling this.
std::string SessionDocID(const std::string& session) {
  return std::string(kSessionPrefix) + session;
}

std::string EncodeJson(const Value& value) { return base::json::Encode(ValueToJson(value)); }

// The stored JSON text under a root key, parsed; null when absent or broken.
Json RootJson(ffi::Doc& doc, std::string_view key) {
  auto [text, ok] = doc.GetString(ffi::kRoot, key);
  if (!ok) return nullptr;
  auto parsed = base::json::Parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// A file list as stored: an array of {"changeType", "filePath"} objects.
// Entries without a path are kept out, so merging by path stays well defined.
struct FileEntry {
  std::string path;
  // Not part of an entry's identity: merging compares paths alone, and the first change type seen
  // for a path stays.
  std::string change_type;
};

// Anything but an array gives an empty list, so the null that RootJson returns for an absent or
// broken key can be passed straight in.
std::vector<FileEntry> FilesFromJson(const Json& j) {
  std::vector<FileEntry> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    std::string path = base::json::GetString(e, "filePath");
    if (path.empty()) continue;
    out.push_back({std::move(path), base::json::GetString(e, "changeType")});
  }
  return out;
}

// The counterpart of FilesFromJson for request values, with the same rule on empty paths. A null
// pointer or a value that is not a list gives an empty result, and elements that are not maps are
// skipped.
std::vector<FileEntry> FilesFromValue(const Value* v) {
  std::vector<FileEntry> out;
  const auto* list = v == nullptr ? nullptr : v->get_if<ValueList>();
  if (list == nullptr) return out;
  for (const auto& e : *list) {
    const auto* m = e.get_if<ValueMap>();
    if (m == nullptr) continue;
    std::string path = GetText(*m, "filePath");
    if (path.empty()) continue;
    out.push_back({std::move(path), GetText(*m, "changeType")});
  }
  return out;
}

// The form written into a document; FilesFromJson reads it back.
Json FilesToJson(const std::vector<FileEntry>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back({{"changeType", f.change_type}, {"filePath", f.path}});
  return out;
}

// The form given in replies.
ValueList FilesToValue(const std::vector<FileEntry>& files) {
  ValueList out;
  for (const auto& f : files) {
    out.push_back(ValueMap{{"filePath", f.path}, {"changeType", f.change_type}});
  }
  return out;
}

// Appends the entries of `more` whose path is not in `files` yet; returns how
// many were appended.
int64_t MergeFiles(std::vector<FileEntry>& files, const std::vector<FileEntry>& more) {
  // Entries already in `files` win: merging {a deleted, b created} into {a modified} appends b,
  // returns 1 and leaves a as modified.
  std::set<std::string> seen;
  for (const auto& f : files) seen.insert(f.path);
  int64_t added = 0;
  for (const auto& f : more) {
    // The insert both tests and records the path, so one repeated within `more` is appended once.
    if (!seen.insert(f.path).second) continue;
    files.push_back(f);
    ++added;
  }
  return added;
}

struct StoredExchange {
  ffi::ObjID obj;
  // Empty when the exchange was saved without an id; all such exchanges then share one entry in
  // AllExchangeFiles.
  std::string id;
};

// Keeps list order, which is the order of saving, since new exchanges are inserted at the end.
// Elements that are not objects are skipped.
std::vector<StoredExchange> ListExchanges(ffi::Doc& doc) {
  std::vector<StoredExchange> out;
  auto [list, ok] = doc.GetObjID(ffi::kRoot, "exchanges");
  if (!ok) return out;
  int64_t n = doc.Length(list);
  for (int64_t i = 0; i < n; ++i) {
    auto [obj, found] = doc.GetObjIDAtIndex(list, i);
    if (!found) continue;
    out.push_back({obj, doc.GetString(obj, "exchangeId").first});
  }
  return out;
}

// The files of every exchange, by exchange id: those it was saved with, then
// those added later. An exchange saved more than once contributes every saved
// list.
std::map<std::string, std::vector<FileEntry>> AllExchangeFiles(
    ffi::Doc& doc, const std::vector<StoredExchange>& exchanges) {
  std::map<std::string, std::vector<FileEntry>> out;
  for (const auto& e : exchanges) {
    // Creates the entry even when the exchange has no saved files, because the second loop visits
    // only the ids found here. Files added for an exchange that was never saved therefore do not
    // appear in the result.
    auto& files = out[e.id];
    auto [text, ok] = doc.GetString(e.obj, "filesJSON");
    if (!ok) continue;
    if (auto parsed = base::json::Parse(text)) MergeFiles(files, FilesFromJson(*parsed));
  }
  for (auto& [id, files] : out) {
    // Merged after the saved lists, so the change type an exchange was saved with wins over one
    // added later for the same path.
    MergeFiles(files, FilesFromJson(RootJson(doc, std::string(kExchangeFilesPrefix) + id)));
  }
  return out;
}

// The document's root values that read as text or integer, under
// "documentId": the plain view that other typed documents give as well.
ValueMap FlatMap(ffi::Doc& doc, const std::string& id) {
  // If the root keys cannot be read, the reply still carries the id.
  ValueMap out{{"documentId", id}};
  auto keys = doc.Keys(ffi::kRoot);
  if (!keys) return out;
  for (const auto& key : *keys) {
    if (key == "content") {
      // "content" is read as a text object; when it is not one, the key is left out.
      if (auto [obj, ok] = doc.GetObjID(ffi::kRoot, key); ok) {
        if (auto text = doc.Text(obj)) out[key] = std::move(*text);
      }
    } else if (auto [s, ok] = doc.GetString(ffi::kRoot, key); ok) {
      out[key] = std::move(s);
    } else if (auto [i, found] = doc.GetInt(ffi::kRoot, key); found) {
      out[key] = i;
    }
  }
  return out;
}

// The whole session as the document manager reads it: exchanges with their
// files, the session summary and the decision card of each exchange.
ValueMap SessionMap(ffi::Doc& doc, const std::string& episode, const std::string& session) {
  // Read once and passed on, so the files map has an entry for each exchange visited below.
  auto exchanges = ListExchanges(doc);
  auto files = AllExchangeFiles(doc, exchanges);
  ValueList list;
  std::string started_at, last_exchange_at;
  base::Time first = base::kZeroTime, last = base::kZeroTime;
  for (const auto& e : exchanges) {
    ValueMap m;
    for (auto key : kExchangeTextKeys) {
      if (auto [s, ok] = doc.GetString(e.obj, key); ok) m[std::string(key)] = std::move(s);
    }
    // The files are merged by exchange id, so an id saved twice, once with a.cpp and once with
    // b.cpp, gives two exchanges that both list both files.
    m["files"] = FilesToValue(files[e.id]);
    std::string ts = GetText(m, "timestamp");
    // Bounds are compared as times, not as text: on one day 10:00:00+02:00 is 08:00 UTC and
    // precedes 09:00:00Z, though it sorts after it as a string. A timestamp that does not parse,
    // or is the zero time, sets no bound, but its exchange is still listed.
    if (auto t = base::ParseRFC3339(ts); t && !base::IsZero(*t)) {
      // The empty string marks a bound not set yet; a timestamp that parsed is not empty. The
      // reply keeps the timestamp as it was stored. Without a usable timestamp, both bounds stay
      // empty strings.
      if (started_at.empty() || *t < first) {
        first = *t;
        started_at = ts;
      }
      if (last_exchange_at.empty() || *t > last) {
        last = *t;
        last_exchange_at = ts;
      }
    }
    list.push_back(std::move(m));
  }
  // The id stored in the document is preferred; the caller's one is the fallback.
  auto [stored_session, has_session] = doc.GetString(ffi::kRoot, "sessionId");
  ValueMap out{
      {"sessionId", has_session ? stored_session : session},
      {"episodeId", episode},
      {"startedAt", started_at},
      {"lastExchangeAt", last_exchange_at},
      {"exchanges", std::move(list)},
  };
  // RootJson gives null for an absent or broken summary, so the object test leaves "enrichment"
  // out of the reply rather than setting it to null.
  if (Json e = RootJson(doc, "enrichmentJSON"); e.is_object()) out["enrichment"] = ValueFromJson(e);
  ValueMap cards;
  if (auto keys = doc.Keys(ffi::kRoot)) {
    for (const auto& key : *keys) {
      // Cards are found by key, not through the exchange list, so a card shows up even if its
      // exchange was never saved. "exchangeEnrichment_e1" is returned under "e1".
      if (!key.starts_with(kExchangeEnrichmentPrefix)) continue;
      if (Json card = RootJson(doc, key); card.is_object()) {
        cards[key.substr(kExchangeEnrichmentPrefix.size())] = ValueFromJson(card);
      }
    }
  }
  // Set even when there are no cards, unlike "enrichment".
  out["exchangeEnrichments"] = std::move(cards);
  return out;
}

int64_t NowMillis() { return base::UnixMillis(base::Now()); }

// Commits what operation `op` wrote to a session document under `message`
// and stores the document: the end of every session write.
Result<ValueMap> CommitSession(AutomergeEngine& engine, std::string_view op,
                               std::string_view message, const std::string& episode,
                               const std::string& id, ffi::Doc& doc) {
  // The commit comes first so that the stored document includes the change. If it fails, nothing
  // is stored; if storing fails, the commit is not undone here.
  if (auto st = doc.Commit(message, NowMillis()); !st) {
    return Fail(Wrapf(st.error(), "{}: commit", op));
  }
  if (auto st = engine.SaveDoc(episode, id, doc); !st) {
    return Fail(Wrapf(st.error(), "{}: persist", op));
  }
  return ValueMap{{"status", "ok"}, {"documentId", id}};
}

}  // namespace

// Appends an exchange, creating the session document on first use; the other session writes need
// it to exist already. An exchange id saved before is not looked up: it gets a second list
// element, and readers merge the files of both.
Result<ValueMap> AutomergeEngine::OpSaveSessionEnrichmentExchange(const ValueMap& params) {
  constexpr std::string_view kOp = "save_session_enrichment_exchange";
  std::string episode = GetText(params, "episodeName");
  std::string session = GetText(params, "sessionId");
  if (episode.empty() || session.empty()) {
    return Fail("save_session_enrichment_exchange: missing episodeName or sessionId");
  }
  std::string id = SessionDocID(session);
  auto locked = GetOrCreateDocLocked(episode, id);
  if (!locked) return Fail(Wrap(locked.error(), kOp));
  ffi::Doc& doc = *locked->doc;
  QUIRN_ASSIGN_OR_RETURN(auto keys, doc.Keys(ffi::kRoot));
  doc.ResetDiffCursor();
  // An empty root means a new document. The skeleton is written only then, because putting a new
  // list under "exchanges" would replace the existing one. The "type" written here is what the
  // session listing checks for.
  if (keys.empty()) {
    QUIRN_RETURN_IF_ERROR(doc.PutString(ffi::kRoot, "type", "session"));
    QUIRN_RETURN_IF_ERROR(doc.PutString(ffi::kRoot, "sessionId", session));
    QUIRN_RETURN_IF_ERROR(doc.PutObjectList(ffi::kRoot, "exchanges"));
  }
  if (const ValueMap* exchange = FindAs<ValueMap>(params, "exchange")) {
    // Looked up after the skeleton is written, so a new document already has its list. Without an
    // exchange in the request, the document is still committed and stored.
    if (auto [list, ok] = doc.GetObjID(ffi::kRoot, "exchanges"); ok) {
      // The index equal to the length is one past the last element, so this appends: with 3
      // exchanges the new one goes to index 3.
      auto obj = doc.InsertObjectMap(list, doc.Length(list));
      if (!obj) return Fail(Wrapf(obj.error(), "{}: insert", kOp));
      for (auto key : kExchangeTextKeys) {
        std::string v = GetText(*exchange, key);
        // Empty fields are not written, so a reader finds them absent rather than set to an empty
        // string.
        if (v.empty()) continue;
        if (auto st = doc.PutString(*obj, key, v); !st) {
          return Fail(Wrapf(st.error(), "{}: put {}", kOp, key));
        }
      }
      if (const Value* files = FindValue(*exchange, "files")) {
        // The list is stored as a single JSON string and is not changed afterwards; files that
        // come later go under a root key of their own.
        if (auto st = doc.PutString(*obj, "filesJSON", EncodeJson(*files)); !st) {
          return Fail(Wrapf(st.error(), "{}: put filesJSON", kOp));
        }
      }
    }
  }
  return CommitSession(*this, kOp, "session_enrichment_exchange", episode, id, doc);
}

// Replaces the session summary as a whole: a field missing from the new one is gone. A request
// without an enrichment map changes no key but still commits and answers ok.
Result<ValueMap> AutomergeEngine::OpUpdateSessionEnrichmentMetadata(const ValueMap& params) {
  constexpr std::string_view kOp = "update_session_enrichment_metadata";
  std::string episode = GetText(params, "episodeName");
  std::string id = SessionDocID(GetText(params, "sessionId"));
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) return Fail(Wrap(locked.error(), kOp));
  ffi::Doc& doc = *locked->doc;
  doc.ResetDiffCursor();
  if (const ValueMap* enrichment = FindAs<ValueMap>(params, "enrichment")) {
    if (auto st = doc.PutString(ffi::kRoot, "enrichmentJSON", EncodeJson(*enrichment)); !st) {
      return Fail(Wrapf(st.error(), "{}: put enrichmentJSON", kOp));
    }
  }
  return CommitSession(*this, kOp, "update_session_metadata", episode, id, doc);
}

// Each exchange has its own root key, so replacing one card leaves the others alone. Whether the
// exchange was saved is not checked, so a card may arrive before it.
Result<ValueMap> AutomergeEngine::OpUpdateExchangeEnrichmentMetadata(const ValueMap& params) {
  constexpr std::string_view kOp = "update_exchange_enrichment_metadata";
  std::string episode = GetText(params, "episodeName");
  std::string id = SessionDocID(GetText(params, "sessionId"));
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) return Fail(Wrap(locked.error(), kOp));
  ffi::Doc& doc = *locked->doc;
  doc.ResetDiffCursor();
  if (const ValueMap* enrichment = FindAs<ValueMap>(params, "enrichment")) {
    // The exchange id is taken from inside the enrichment, not from the request's top level.
    // Without one no card is written, yet the operation still commits and answers ok.
    if (std::string exchange = GetText(*enrichment, "exchangeId"); !exchange.empty()) {
      std::string key = std::string(kExchangeEnrichmentPrefix) + exchange;
      if (auto st = doc.PutString(ffi::kRoot, key, EncodeJson(*enrichment)); !st) {
        return Fail(Wrapf(st.error(), "{}: put {}", kOp, key));
      }
    }
  }
  return CommitSession(*this, kOp, "update_exchange_metadata", episode, id, doc);
}

// Records only paths new to the exchange and reports how many. If it was saved with a.cpp and
// b.cpp was added earlier, a call with a.cpp, b.cpp and c.cpp adds 1 and stores b.cpp and c.cpp.
Result<ValueMap> AutomergeEngine::OpAddFilesToSessionEnrichmentExchange(const ValueMap& params) {
  constexpr std::string_view kOp = "add_files_to_session_enrichment_exchange";
  std::string episode = GetText(params, "episodeName");
  std::string id = SessionDocID(GetText(params, "sessionId"));
  std::string exchange = GetText(params, "exchangeId");
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) return Fail(Wrap(locked.error(), kOp));
  ffi::Doc& doc = *locked->doc;
  doc.ResetDiffCursor();
  // The daemon adds one file per call: keep what earlier calls (and the saved
  // exchange itself) recorded and append only paths not listed yet.
  int64_t added = 0;
  if (const Value* files = FindValue(params, "files")) {
    std::string key = std::string(kExchangeFilesPrefix) + exchange;
    // `known` holds each path seen so far and serves only to spot duplicates; `stored` is the list
    // written back. Keeping them apart avoids copying the files saved with the exchange into the
    // added list.
    std::vector<FileEntry> known = AllExchangeFiles(doc, ListExchanges(doc))[exchange];
    std::vector<FileEntry> stored = FilesFromJson(RootJson(doc, key));
    MergeFiles(known, stored);  // also when the exchange itself was never saved
    for (const auto& f : FilesFromValue(files)) {
      // Merging one entry tests its path and adds it to `known` in one step, so a path given twice
      // in the same request counts once.
      if (MergeFiles(known, {f}) == 0) continue;
      stored.push_back(f);
      ++added;
    }
    // With nothing new the key is not rewritten, though the commit and the save below still run.
    if (added > 0) {
      if (auto st = doc.PutString(ffi::kRoot, key, base::json::Encode(FilesToJson(stored))); !st) {
        return Fail(Wrapf(st.error(), "{}: put {}", kOp, key));
      }
    }
  }
  // Commits and saves here rather than through CommitSession because the reply also carries the
  // number of files added.
  if (auto st = doc.Commit("add_files_to_exchange", NowMillis()); !st) {
    return Fail(Wrapf(st.error(), "{}: commit", kOp));
  }
  QUIRN_RETURN_IF_ERROR(SaveDoc(episode, id, doc));
  return ValueMap{{"status", "ok"}, {"documentId", id}, {"filesAdded", added}};
}

Result<ValueMap> AutomergeEngine::OpGetSessionEnrichment(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string session = GetText(params, "sessionId");
  std::string id = SessionDocID(session);
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) {
    // A session without a document is a normal answer, "not_found"; other load errors fail the
    // call.
    if (!locked.error().Is(base::ErrNotExist)) {
      return Fail(Wrap(locked.error(), "get_session_enrichment"));
    }
    return ValueMap{{"status", "not_found"}, {"found", false}};
  }
  // The flat view goes in first, so a root key named "session", "found" or "status" cannot
  // override the values set below.
  ValueMap out = FlatMap(*locked->doc, id);
  out["session"] = SessionMap(*locked->doc, episode, session);
  out["found"] = true;
  out["status"] = "ok";
  return out;
}

// Pages through the episode's sessions in the order ListStoredIDs gives. A limit of 0 or less
// means no limit, and a negative offset counts as 0.
Result<ValueMap> AutomergeEngine::OpListSessionEnrichments(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  int64_t limit = GetInteger(params, "limit").value_or(0);
  int64_t offset = std::max<int64_t>(0, GetInteger(params, "offset").value_or(0));
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "list_session_enrichments"));
  }
  auto ids = ListStoredIDs(episode);
  if (!ids) return Fail(Wrap(ids.error(), "list_session_enrichments"));
  ValueList sessions;
  bool has_more = false;
  int64_t seen = 0;
  for (const auto& id : *ids) {
    // Only session documents carry this prefix; checking it first keeps the
    // listing from loading every file document of the episode into memory.
    if (!id.starts_with(kSessionPrefix)) continue;
    auto locked = GetOrLoadDocLocked(episode, id);
    // A session that cannot be loaded is left out instead of failing the listing, and does not
    // count towards the offset.
    if (!locked) continue;
    ffi::Doc& doc = *locked->doc;
    if (doc.GetString(ffi::kRoot, "type").first != "session") continue;
    // Counts only documents that passed both checks, so offset and limit apply to sessions, not to
    // stored ids.
    int64_t index = seen++;
    if (index < offset) continue;
    // Looks one session past the page: with offset 1 and limit 2, indexes 1 and 2 are returned,
    // and index 3 sets has_more since 3 - 1 >= 2. If no such session exists, it stays false.
    if (limit > 0 && index - offset >= limit) {
      has_more = true;
      break;
    }
    ValueMap m = FlatMap(doc, id);
    ValueMap session = SessionMap(doc, episode, id.substr(kSessionPrefix.size()));
    // The session's fields are laid over the flat view and win on equal keys.
    // OpGetSessionEnrichment instead nests them under "session".
    for (auto& [k, v] : session) m[k] = std::move(v);
    sessions.push_back(std::move(m));
  }
  return ValueMap{{"status", "ok"}, {"sessions", std::move(sessions)}, {"hasMore", has_more}};
}

}  // namespace quirn::automerge

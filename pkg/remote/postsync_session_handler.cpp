/*
 * Turns one document id into an entry of the episode's session mapping. HandleSessionDocument
 * fetches the document through the bridge and takes its sessionId. updateSessionMapping then has
 * writeSessionMapping bring the file up to date under the handler's mutex, and runs the registered
 * callback once that mutex is free. The callback runs only when the file step succeeded, so the
 * copy in memory is not moved ahead of a failed write.
 */
#include "pkg/remote/postsync_session_handler.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <typeinfo>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::remote {
namespace {

using automerge::Value;
using automerge::ValueMap;

// Built anew at each call, so it starts from whatever log::Default() returns at that moment.
log::Logger SessionLog() { return log::Default().With("component", "postsync-session"); }

// The name of a dynamic value's type, as the logs and errors show it.
std::string TypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, int64_t>) return "int64";
        if constexpr (std::is_same_v<T, double>) return "float64";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        if constexpr (std::is_same_v<T, automerge::Bytes>) return "[]uint8";
        if constexpr (std::is_same_v<T, automerge::ValueList>) return "[]interface {}";
        if constexpr (std::is_same_v<T, ValueMap>) return "map[string]interface {}";
        return "unknown";
      },
      v.v);
}

// An out longer than the bracket means a key is there already and a space is due: keys a and b
// give "[a b]", an empty map gives "[]".
std::string KeyList(const ValueMap& m) {
  std::string out = "[";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? " " : "") + k;
  return out + "]";
}

}  // namespace

std::string EncodeSessionMappings(const std::map<std::string, std::string>& mappings) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : mappings) {
    // The separator goes before each entry, so the last one has no comma after it. The map's own
    // order makes equal mappings give equal text.
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += base::json::EncodeString(k) + ": " + base::json::EncodeString(v);
  }
  // Without entries no line was begun, so the brace closes at once and the text is "{}".
  out += mappings.empty() ? "}" : "\n}";
  return out;
}

PostSyncSessionHandler::PostSyncSessionHandler(std::string ambrelDir,
                                               std::shared_ptr<bridgeClient> bridge,
                                               std::string activeEpisode)
    : ambrelDir_(std::move(ambrelDir)),
      bridge_(std::move(bridge)),
      activeEpisode_(std::move(activeEpisode)) {}

std::shared_ptr<PostSyncSessionHandler> NewPostSyncSessionHandler(
    std::string ambrelDir, std::shared_ptr<bridgeClient> bridge, std::string activeEpisode) {
  return std::make_shared<PostSyncSessionHandler>(std::move(ambrelDir), std::move(bridge),
                                                  std::move(activeEpisode));
}

void PostSyncSessionHandler::SetActiveEpisode(const std::string& episode) {
  std::lock_guard lock(mu_);
  activeEpisode_ = episode;
}

// A record already under way has taken its own copy, so the old callback may still run once after
// this returns.
void PostSyncSessionHandler::SetOnMappingUpdate(SessionMappingCallback callback) {
  std::lock_guard lock(mu_);
  onMappingUpdate_ = std::move(callback);
}

// Waits for a write under way, because the writer runs with mu_ held. An empty function brings
// back the handler's own file write.
void PostSyncSessionHandler::SetMappingWriter(SessionMappingWriter writer) {
  std::lock_guard lock(mu_);
  mappingWriter_ = std::move(writer);
}

// Success means either that the mapping was recorded or that the document has no sessionId to
// record; only the log tells the two apart.
Status PostSyncSessionHandler::HandleSessionDocument(const std::string& documentID,
                                                     const std::string& episode) {
  log::Logger logger = SessionLog();
  auto result = bridge_->Call("get_document_by_id",
                              ValueMap{{"episodeName", episode}, {"documentId", documentID}});
  if (!result) return Fail(Wrapf(result.error(), "get document {}", documentID));
  // doc, and the pointers taken from it below, point into *result, which must therefore stay alive
  // and unchanged to the end of the method.
  const Value* doc = automerge::FindValue(*result, "document");
  if (doc == nullptr || doc->get_if<std::monostate>() != nullptr) {
    logger.Warn("Document not in result",
                {{"documentId", documentID}, {"resultKeys", KeyList(*result)}});
    return Failf("document {} not found", documentID);
  }
  logger.Debug("Raw document type", {{"documentId", documentID}, {"type", TypeName(*doc)}});
  const ValueMap* fields = doc->get_if<ValueMap>();
  if (fields == nullptr) {
    return Failf("invalid document format for {}: got {}", documentID, TypeName(*doc));
  }
  logger.Debug("Session document keys", {{"documentId", documentID}, {"keys", KeyList(*fields)}});
  const Value* session = automerge::FindValue(*fields, "sessionId");
  const std::string* session_id = session ? session->get_if<std::string>() : nullptr;
  // A sessionId of another type leaves session_id null, so the number 7 is passed over just like
  // an empty text.
  if (session_id != nullptr && !session_id->empty()) {
    if (Status st = updateSessionMapping(episode, *session_id, documentID); !st) {
      return Fail(Wrap(st.error(), "update session mapping"));
    }
    logger.Info("Updated session mapping",
                {{"sessionId", *session_id}, {"documentId", documentID}, {"episode", episode}});
    return Ok();
  }
  // hasSessionId is true here for a value that is present but unusable, such as "" or 7, and false
  // for one that is absent or null.
  logger.Debug(
      "No sessionId in document",
      {{"documentId", documentID},
       {"hasSessionId", session != nullptr && session->get_if<std::monostate>() == nullptr}});
  return Ok();
}

Status PostSyncSessionHandler::updateSessionMapping(const std::string& episode,
                                                    const std::string& sessionID,
                                                    const std::string& documentID) {
  // The lock is gone once this line is done, so the callback may use the handler again without
  // blocking on mu_.
  QUIRN_ASSIGN_OR_RETURN(SessionMappingCallback callback,
                         writeSessionMapping(episode, sessionID, documentID));
  if (callback) callback(episode, sessionID, documentID);
  return Ok();
}

// Hands the callback back instead of running it, since mu_ is held here to the end. The result is
// an empty function when none is set.
Result<SessionMappingCallback> PostSyncSessionHandler::writeSessionMapping(
    const std::string& episode, const std::string& sessionID, const std::string& documentID) {
  // The name becomes a folder: one the engine would refuse never reaches
  // the disk.
  QUIRN_RETURN_IF_ERROR(automerge::ValidateEpisodeName(episode));
  std::lock_guard lock(mu_);
  SessionMappingCallback callback = onMappingUpdate_;
  const std::string path =
      base::path::Join(automerge::StoreDir(ambrelDir_, episode), "agent-session-mappings.json");
  if (mappingWriter_) {
    // Runs with mu_ held, and std::mutex is not recursive: a writer that called this handler's
    // setters or HandleSessionDocument would deadlock.
    QUIRN_ASSIGN_OR_RETURN(SessionMappingWrite wrote,
                           mappingWriter_(episode, sessionID, documentID));
    if (wrote.Corrupt) {
      SessionLog().Warn(
          "Corrupt mappings file, starting fresh",
          {{"path", wrote.Path.empty() ? path : wrote.Path}, {"error", *wrote.Corrupt}});
    }
    return callback;
  }
  if (Status st = base::MakeDirs(automerge::StoreDir(ambrelDir_, episode), 0755); !st) {
    return Fail(Wrap(st.error(), "create directory"));
  }
  std::map<std::string, std::string> mappings;
  if (auto bytes = base::ReadFile(path)) {
    auto parsed = base::json::Parse(*bytes);
    bool ok = parsed && parsed->is_object();
    if (ok) {
      for (const auto& [k, v] : parsed->items()) {
        if (!v.is_string()) {
          // One value that is not text condemns the whole file. In {"a": "d1", "old": 1} the entry
          // a may be copied before old is met, which is why the map is cleared below.
          ok = false;
          break;
        }
        mappings[k] = v.get<std::string>();
      }
    }
    if (!ok) {
      SessionLog().Warn("Corrupt mappings file, starting fresh",
                        {{"path", path},
                         {"error", parsed ? std::string("not a JSON object of texts")
                                          : parsed.error().message()}});
      mappings.clear();
    }
  }
  // A known pair leaves the file untouched, yet the callback is still returned and so still runs.
  if (auto it = mappings.find(sessionID); it != mappings.end() && it->second == documentID) {
    return callback;
  }
  // A session has one document, so a newer document replaces the older; several sessions may name
  // the same document.
  mappings[sessionID] = documentID;
  QUIRN_RETURN_IF_ERROR(base::WriteFileAtomic(path, EncodeSessionMappings(mappings), 0644));
  return callback;
}

}  // namespace quirn::remote

// Records, for a session document that has just come in from the sync
// server, which CRDT document holds which agent session: the episode's
// crdt-storage/agent-session-mappings.json (two-space indent, keys in byte
// order, no final newline), then a callback that updates the document
// manager's copy in memory.
//
// The document manager writes the same file. When the daemon installs its
// locked merge (SetMappingWriter), the read, change and write run under the
// document manager's own lock, so neither writer drops the other's newest
// entry; otherwise the handler writes the file itself through a temporary
// file and a rename.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/remote/handlers.h"

namespace quirn::remote {

using SessionMappingCallback = std::function<void(
    const std::string& episode, const std::string& session_id, const std::string& document_id)>;

// What one locked merge did.
struct SessionMappingWrite {
  bool Written = false;          // false: the entry was there already
  std::string Path;              // the mapping file
  std::optional<Error> Corrupt;  // the file did not parse and was started afresh
};
using SessionMappingWriter = std::function<Result<SessionMappingWrite>(
    const std::string& episode, const std::string& session_id, const std::string& document_id)>;

class PostSyncSessionHandler : public SessionDocumentHandler {
 public:
  PostSyncSessionHandler(std::string ambrelDir, std::shared_ptr<bridgeClient> bridge,
                         std::string activeEpisode);

  void SetActiveEpisode(const std::string& episode);
  void SetOnMappingUpdate(SessionMappingCallback callback);
  void SetMappingWriter(SessionMappingWriter writer);

  Status HandleSessionDocument(const std::string& documentID, const std::string& episode) override;

 private:
  Status updateSessionMapping(const std::string& episode, const std::string& sessionID,
                              const std::string& documentID);
  Result<SessionMappingCallback> writeSessionMapping(const std::string& episode,
                                                     const std::string& sessionID,
                                                     const std::string& documentID);

  const std::string ambrelDir_;
  const std::shared_ptr<bridgeClient> bridge_;
  std::mutex mu_;
  std::string activeEpisode_;
  SessionMappingCallback onMappingUpdate_;
  SessionMappingWriter mappingWriter_;
};

std::shared_ptr<PostSyncSessionHandler> NewPostSyncSessionHandler(
    std::string ambrelDir, std::shared_ptr<bridgeClient> bridge, std::string activeEpisode);

// The mapping file's text: {, one `  "key": "value"` line per entry in key
// order (commas between), }, no final newline.
std::string EncodeSessionMappings(const std::map<std::string, std::string>& mappings);

}  // namespace quirn::remote

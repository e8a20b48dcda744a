// Which transcript document belongs to which agent session, per episode, kept
// in crdt-storage/agent-session-mappings.json as one flat object.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/base/error.h"

namespace quirn::automerge {

class AgentSessionMappings {
 public:
  // `base_path` is the project's .quirn folder.
  explicit AgentSessionMappings(std::string base_path) : base_path_(std::move(base_path)) {}

  // Replaces the episode's table with the file's; a missing file empties it.
  // On a read or parse error the table in memory stays as it was.
  Status Load(const std::string& episode);
  std::pair<std::string, bool> Get(const std::string& episode, const std::string& session) const;
  // Stores the entry and rewrites the episode's file; the entry stays in
  // memory when writing fails.
  Status Set(const std::string& episode, const std::string& session, const std::string& document);
  std::map<std::string, std::string> List(const std::string& episode) const;

  struct MergeResult {
    bool Written = false;          // false: the file already held the entry
    std::optional<Error> Corrupt;  // the file did not parse and was started afresh
  };
  // For a second writer of the file (remote sync): under this table's lock,
  // reads the episode's file, sets the entry, writes the file through a
  // temporary file and a rename, and sets the entry in memory, so that
  // neither writer drops the other's newest entry.
  Result<MergeResult> MergeIntoFile(const std::string& episode, const std::string& session,
                                    const std::string& document);
  void SetInMemory(const std::string& episode, const std::string& session,
                   const std::string& document);

  std::string GetMappingsPath(const std::string& episode) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> mappings_;
  std::string base_path_;
};

}  // namespace quirn::automerge

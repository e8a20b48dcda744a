/*
 * Holds a session-to-document table per episode in memory and mirrors each to its own JSON file.
 * Get and List read memory alone; Load replaces a table from the file, Set writes the whole table
 * out, and MergeIntoFile builds on what the file holds. Readers share the mutex, while writers
 * hold it exclusively, through their file work too. Since Set writes only what memory has, an
 * episode with an existing file needs Load first to keep its entries.
 */
#include "pkg/automerge/agent_session_mappings.h"

#include <mutex>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"

namespace quirn::automerge {

std::string AgentSessionMappings::GetMappingsPath(const std::string& episode) const {
  return base::path::Join(StoreDir(base_path_, episode), "agent-session-mappings.json");
}

Status AgentSessionMappings::Load(const std::string& episode) {
  // The name becomes part of a path, so it is checked before GetMappingsPath, which does no
  // checking itself.
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  std::unique_lock lock(mu_);
  auto bytes = base::ReadFile(GetMappingsPath(episode));
  if (!bytes) {
    if (bytes.error().Is(base::ErrNotExist)) {
      mappings_[episode].clear();
      return Ok();
    }
    return Fail(bytes.error());
  }
  QUIRN_ASSIGN_OR_RETURN(auto parsed, base::json::Parse(*bytes));
  std::map<std::string, std::string> table;
  // A file holding just null counts as an empty table here, whereas MergeIntoFile reports it as
  // corrupt.
  if (!parsed.is_null()) {
    if (!parsed.is_object()) return Fail("agent session mappings: not a JSON object");
    for (const auto& [k, v] : parsed.items()) {
      if (!v.is_string()) {
        return Failf("agent session mappings: value of {} is not a string",
                     base::json::EncodeString(k));
      }
      table[k] = v.get<std::string>();
    }
  }
  mappings_[episode] = std::move(table);
  return Ok();
}

// Returns a copy, as the entry may change once the lock is released. The flag tells a missing
// session from one stored with an empty document.
std::pair<std::string, bool> AgentSessionMappings::Get(const std::string& episode,
                                                       const std::string& session) const {
  std::shared_lock lock(mu_);
  auto e = mappings_.find(episode);
  if (e == mappings_.end()) return {"", false};
  auto it = e->second.find(session);
  if (it == e->second.end()) return {"", false};
  return {it->second, true};
}

Status AgentSessionMappings::Set(const std::string& episode, const std::string& session,
                                 const std::string& document) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  std::unique_lock lock(mu_);
  auto& table = mappings_[episode];
  table[session] = document;
  base::json::Json j = base::json::Json::object();
  for (const auto& [k, v] : table) j[k] = v;
  std::string bytes = base::json::EncodeIndent(j, "  ");
  QUIRN_RETURN_IF_ERROR(base::MakeDirs(StoreDir(base_path_, episode), kStoreDirMode));
  return base::WriteFileAtomic(GetMappingsPath(episode), bytes, kStoreFileMode);
}

Result<AgentSessionMappings::MergeResult> AgentSessionMappings::MergeIntoFile(
    const std::string& episode, const std::string& session, const std::string& document) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  std::unique_lock lock(mu_);
  MergeResult result;
  std::map<std::string, std::string> table;
  const std::string path = GetMappingsPath(episode);
  if (auto bytes = base::ReadFile(path)) {
    auto parsed = base::json::Parse(*bytes);
    bool ok = parsed && parsed->is_object();
    if (ok) {
      for (const auto& [k, v] : parsed->items()) {
        // One bad value discards the whole file: with {"a":"x","b":3}, "a" is copied, "b" stops
        // the loop, and the clear below drops "a" again.
        if (!v.is_string()) {
          ok = false;
          break;
        }
        table[k] = v.get<std::string>();
      }
    }
    if (!ok) {
      result.Corrupt =
          parsed ? Error("agent session mappings: not a JSON object of texts") : parsed.error();
      table.clear();
    }
  }
  // Only this entry enters memory; others found in the file stay there until a Load. It is set
  // before the write, so it remains if writing fails.
  mappings_[episode][session] = document;
  // Skips a needless rewrite. A corrupt file cannot end here, because its table was emptied.
  if (auto it = table.find(session); it != table.end() && it->second == document) return result;
  table[session] = document;
  base::json::Json j = base::json::Json::object();
  for (const auto& [k, v] : table) j[k] = v;
  QUIRN_RETURN_IF_ERROR(base::MakeDirs(StoreDir(base_path_, episode), kStoreDirMode));
  QUIRN_RETURN_IF_ERROR(
      base::WriteFileAtomic(path, base::json::EncodeIndent(j, "  "), kStoreFileMode));
  result.Written = true;
  return result;
}

std::map<std::string, std::string> AgentSessionMappings::List(const std::string& episode) const {
  std::shared_lock lock(mu_);
  auto e = mappings_.find(episode);
  return e == mappings_.end() ? std::map<std::string, std::string>{} : e->second;
}

// Touches no file: the entry reaches disk with the episode's next successful Set, and a Load
// before that drops it unless the file has it.
void AgentSessionMappings::SetInMemory(const std::string& episode, const std::string& session,
                                       const std::string& document) {
  std::unique_lock lock(mu_);
  mappings_[episode][session] = document;
}

}  // namespace quirn::automerge

// The formats that recording a file change writes into a file document and
// its commits: the change metadata (commit message) and the provenance mark.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/automerge/ffi/ffi.h"

namespace quirn::automerge {

// The mark on the inserted ranges of a file document's "content" text.
inline constexpr std::string_view kProvenanceMark = "ambrel:provenance";

// The root map of a file document naming, by change hash, the versions that a
// later commit relabelled: such a commit gives the very same content another
// attribution, and readers show it in the place of the version it names.
inline constexpr std::string_view kRelabeledVersionsKey = "relabeledVersions";
// The change-metadata key of a relabelling commit: the hash it relabels.
inline constexpr std::string_view kRelabelsKey = "relabels";

// Previews in the change metadata keep at most this many code points.
inline constexpr size_t kPreviewCodePoints = 100;

struct ChangeMetadataFields {
  std::string exchange_id;
  std::string change_type;
  std::string session_id;
  std::string agent_type;
  std::string agent_model;
  std::string actor_host;
  std::string actor_username;
  std::string user_prompt;
  std::string agent_reply;
};

// The compact commit-message JSON of one recorded change (format "v": 1).
std::string BuildChangeMetadata(const ChangeMetadataFields& fields);

// Every string member of a change-metadata message; anything that is not a
// JSON object gives an empty map.
std::map<std::string, std::string> ParseChangeMetadataJSON(std::string_view message);

// The hashes of the document's relabelled versions; empty when none.
std::set<std::string> RelabeledVersions(ffi::Doc& doc);

// The history without the relabelled versions, in the order given.
std::vector<ffi::HistoryEntry> WithoutRelabeled(std::vector<ffi::HistoryEntry> entries,
                                                const std::set<std::string>& relabeled);

// White space at both ends removed, ASCII lower-cased; empty becomes "modify".
std::string NormalizeChangeType(std::string_view change_type);

// True for the change types that record the file's removal.
bool IsDeleteChangeType(std::string_view change_type);

// The project-relative form of a file path: white space at both ends removed,
// then cleaned lexically. Nothing for a path that names no file inside the
// project: empty, ".", absolute, or leaving it through "..". Paths that come
// from callers and paths read back from documents (which peers may write)
// both pass through this before they are mapped.
std::optional<std::string> CleanProjectPath(std::string_view path);

}  // namespace quirn::automerge

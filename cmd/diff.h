// The diff command's client seam and text writer, visible to its tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/cmd.h"
#include "pkg/client/records.h"

namespace quirn::cmd {

// What the diff logic asks of the daemon; the real client answers it.
class diffRPCClient {
 public:
  virtual ~diffRPCClient() = default;
  virtual Status Close() = 0;
  virtual Status Connect() = 0;
  virtual Result<client::SnapshotDiffResponse> DiffSnapshots(
      const base::Context& ctx, const std::string& base_snapshot_id,
      const std::string& target_snapshot_id) = 0;
  virtual Result<client::HistoryResponse> GetHistory(const base::Context& ctx,
                                                     const std::string& file_path) = 0;
  virtual Result<client::SnapshotFileState> GetSnapshotDocument(const base::Context& ctx,
                                                                const std::string& snapshot_id,
                                                                const std::string& file_path) = 0;
  // One recorded version, 0 being the oldest.
  virtual Result<client::DocumentResponse> GetDocumentAtVersion(const base::Context& ctx,
                                                                const std::string& file_path,
                                                                int64_t version_index) = 0;
};

// Replaceable for tests; findRunningDaemon and a real, unconnected client by
// default.
extern std::function<Result<FoundDaemon>(const std::string& dir)> diffFindDaemon;
extern std::function<Result<std::unique_ptr<diffRPCClient>>(const std::string& socket_path)>
    newDiffRPCClient;

// (file, version1, version2) of file[@v1][@v2]: "a@3" is ("a", "", "3"),
// "a@2@3" is ("a", "2", "3"), a bare "a" is ("a", "", "head").
struct FileVersions {
  std::string File;
  std::string Version1;
  std::string Version2;
};
FileVersions parseFileVersions(std::string_view arg);

// The unified diff of two texts as patch and git apply take it: the names
// "a/<path>" and "b/<path>" (C-quoted when they hold a quote, a backslash or
// a control character), "/dev/null" for a side without the file (none), each
// with its label after a tab; a text without a final newline marked so.
// Empty when the texts are equal.
std::string unifiedDiffText(std::string_view file_path, const std::optional<std::string>& before,
                            const std::optional<std::string>& after, std::string_view from_label,
                            std::string_view to_label);

// Writes unifiedDiffText to `out` in one piece.
Status outputUnifiedDiff(std::ostream& out, std::string_view file_path,
                         const std::optional<std::string>& before,
                         const std::optional<std::string>& after, std::string_view from_label,
                         std::string_view to_label);

// The working copy of a project-relative path as the daemon named it; none
// when the file does not exist. A path that is absolute or leads out of the
// root, by ".." or through a link, is refused, and so is anything but a
// regular file.
Result<std::optional<std::string>> readWorkingCopy(const std::string& project_root,
                                                   const std::string& path);

}  // namespace quirn::cmd

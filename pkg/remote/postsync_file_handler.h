// Makes the working tree agree with a file document that has just come in
// from the sync server: keeps the episode's file mapping in line with the
// document's path, repairs a document mapped under several paths, and, for
// the active episode unless writing is switched off, creates, rewrites,
// moves or deletes the file under the project root.
//
// Every path goes through the project-path rule (project_path.h). Files are
// written through "<name>.quirn-tmp" and a rename, so a crash leaves the old
// or the new content, never half a file; both names are announced to the
// skip list first. A file whose bytes are no version of the document (a
// local edit the daemon has not recorded yet) is never lost: reconciliation
// leaves it for the watcher, and a changed document is merged with it and
// the merge recorded (or, when the engine cannot tell what the edit was
// made from, a copy goes to .quirn/backups before the file is replaced).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/remote/handlers.h"
#include "pkg/remote/project_path.h"

namespace quirn::remote {

class PostSyncFileHandler : public FileDocumentHandler {
 public:
  // A null clock is the real one (it names backups).
  PostSyncFileHandler(std::string projectRoot, std::shared_ptr<SkipList> skipList,
                      std::shared_ptr<bridgeClient> bridge, std::string activeEpisode,
                      bool disableMaterializer, std::shared_ptr<base::Clock> clock = nullptr);

  void SetActiveEpisode(const std::string& episode);
  void SetDisableMaterializer(bool disable);
  std::string ActiveEpisode() const;

  Status HandleFileDocument(const std::string& documentID, const std::string& episode,
                            bool changed) override;

 private:
  struct DocumentData {
    std::string filePath;
    std::string oldFilePath;
    std::string content;
    std::string changeType;
    std::string episodeName;
  };
  struct PrimaryPaths {
    std::string episode;
    std::string primary;
    std::vector<std::string> paths;
    std::optional<Error> error;
  };
  struct FilePaths {
    std::string primary;
    std::vector<std::string> paths;
  };

  Result<automerge::ValueMap> getDocumentByID(const std::string& documentID,
                                              const std::string& episode);
  static Result<DocumentData> extractDocumentData(const automerge::ValueMap& doc);
  static std::string toString(const automerge::Value* value);
  PrimaryPaths lookupPrimaryPaths(const std::string& documentID, const std::string& serverEpisode,
                                  const std::string& documentEpisode);
  Result<FilePaths> getFilePathsForDocument(const std::string& documentID,
                                            const std::string& episode);
  static std::vector<std::string> pathsExcluding(const std::vector<std::string>& paths,
                                                 const std::string& exclude);
  Status updateFileMapping(const std::string& oldPath, const std::string& newPath,
                           const std::string& documentID, const std::string& oldEpisodeName,
                           const std::string& newEpisodeName);
  Status applyToFilesystem(const std::string& path, const std::string& content,
                           const std::string& changeType, const std::string& documentID,
                           const std::string& episode);
  Status removeFileFromFilesystem(const std::string& path, bool cleanup,
                                  const std::string& documentID, const std::string& episode);
  Result<ProjectPath> resolveProjectPath(const std::string& relative,
                                         const std::string& changeType);
  // Whether `bytes` are the content of some version of the document, newest
  // first; a document whose history cannot be read counts as recorded.
  bool isRecordedVersion(const std::string& documentID, const std::string& episode,
                         const std::string& bytes);
  // A local edit that no version holds, merged with the document and
  // recorded; nothing when the engine cannot tell what it was edited from.
  std::optional<std::string> mergeLocalEdit(const std::string& documentID,
                                            const std::string& episode, const std::string& path,
                                            const std::string& disk);
  void markDiskVersion(const std::string& documentID, const std::string& episode);
  // Copies a local file that no version holds into .quirn/backups.
  Status keepLocalCopy(const ProjectPath& target, const std::string& relative,
                       const ExistingFile& existing);

  const std::string projectRoot_;
  const std::shared_ptr<SkipList> skipList_;
  const std::shared_ptr<bridgeClient> bridge_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;  // guards the two settable fields
  std::string activeEpisode_;
  bool disableMaterializer_ = false;
};

std::shared_ptr<PostSyncFileHandler> NewPostSyncFileHandler(
    std::string projectRoot, std::shared_ptr<SkipList> skipList,
    std::shared_ptr<bridgeClient> bridge, std::string activeEpisode, bool disableMaterializer,
    std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace quirn::remote

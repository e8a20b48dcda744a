// Slack threads for the project's watched documents. Whenever a session's
// summary is updated, the files its exchanges changed that lie under a
// watched entry are posted: each document has one long-lived thread (opened
// by a parent message and its first version, then one numbered reply and
// upload per new content), and the session's own thread gets each distinct
// content once.
//
// Paths come from CRDT documents, which peers and the sync server write too,
// so a path is only used once it is a clean path inside the project, outside
// .quirn/ and .git/, and a file is read only when its real path stays inside
// the project.
//
// Outbox workers call HandleSessionUpdate concurrently; the work on one
// document is serialised, so two messages never open two threads for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/journal/journal.h"
#include "pkg/slack/client.h"
#include "pkg/slack/keyed_mutex.h"
#include "pkg/slack/markdown_differ.h"
#include "pkg/slack/poster.h"

namespace quirn::slack {

// The CRDT side of the handler: the paths of the files one exchange changed.
class ExchangeFileSource {
 public:
  virtual ~ExchangeFileSource() = default;
  virtual Result<std::vector<std::string>> GetExchangeFiles(const std::string& episode,
                                                            const std::string& exchange_id) = 0;
};

// Documents above this size are neither read nor uploaded.
inline constexpr int64_t kMaxWatchedDocumentBytes = int64_t{32} << 20;

class DocSyncHandler {
 public:
  DocSyncHandler(Client client, std::shared_ptr<journal::Journal> journal,
                 std::shared_ptr<ExchangeFileSource> crdt, std::string project_root,
                 std::vector<std::string> watched_dirs, std::shared_ptr<base::Clock> clock);

  // Handles the payload of one "crdt.session"/"enrichment_updated" message.
  // Every failure is logged; the result is always success.
  Status HandleSessionUpdate(const base::Context& ctx, std::string_view payload);

  // Whether `path` (relative, or absolute inside the project root) lies
  // under a watched entry. A path that is refused never matches.
  bool matchesWatchedDirs(const std::string& path) const;

  const std::vector<std::string>& WatchedDirs() const { return watched_dirs_; }

 private:
  struct Entry {
    std::string text;
    bool glob_ok = false;  // false: matched by prefix or equality only
  };

  std::vector<std::string> getWatchedFilesInSession(const std::string& session_id,
                                                    const std::vector<std::string>& exchange_ids,
                                                    const std::string& episode_id);
  // The project-relative, cleaned form of `path`, or none (with a WARN for
  // a path that tries to leave the project or reach its private folders).
  std::optional<std::string> documentPath(const std::string& path) const;
  bool matchesRelative(const std::string& path) const;
  // The session's own thread, once the journal has one.
  std::optional<journal::SlackThread> sessionThread(const base::Context& ctx,
                                                    const std::string& session_id);
  Status processDocChange(const base::Context& ctx, const std::string& session_id,
                          const std::optional<journal::SlackThread>& thread,
                          const std::string& path);
  Result<std::string> getFileContent(const std::string& path) const;
  static std::string computeHash(std::string_view content);
  Status postNewDocThread(const base::Context& ctx, const std::string& path,
                          const std::string& content, const std::string& session_id,
                          const std::string& hash);
  Status updateDocThread(const base::Context& ctx, const journal::SlackDocThread& record,
                         const std::string& path, const std::string& content,
                         const std::string& session_id, const std::string& hash);
  Status postDocToSessionThread(const base::Context& ctx, const std::string& session_id,
                                const std::optional<journal::SlackThread>& thread,
                                const std::string& path, const std::string& content,
                                const std::string& hash);
  base::Time now() const;

  Client client_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<ExchangeFileSource> crdt_manager_;
  std::string project_root_;
  std::vector<std::string> watched_dirs_;
  MarkdownDiffer markdown_differ_;  // held for callers to come; nothing here calls it
  std::shared_ptr<base::Clock> clock_;
  std::vector<Entry> entries_;

  // Guards both maps; never held across a journal, CRDT, Slack or file call.
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> session_doc_hashes_;
  // A session thread's ts and channel never change once it is made.
  std::map<std::string, journal::SlackThread> session_threads_;

  KeyedMutex document_locks_;
};

// Checks the arguments in this order: token, channel, journal, CRDT source.
Result<std::shared_ptr<DocSyncHandler>> NewDocSyncHandler(
    std::shared_ptr<journal::Journal> journal, std::shared_ptr<ExchangeFileSource> crdt,
    std::string project_root, std::vector<std::string> watched_dirs, const std::string& token,
    const std::string& channel, PosterSettings settings = {});

}  // namespace quirn::slack

#include "pkg/slack/doc_sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"

namespace quirn::slack {
namespace {

namespace json = base::json;
namespace path = base::path;

log::Logger Log() { return log::Default().With("component", "doc_sync"); }

std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

Block Section(const std::string& text) {
  return Block{{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", text}}}};
}

Block Context(const std::string& text) {
  return Block{{"type", "context"},
               {"elements", Block::array({{{"type", "mrkdwn"}, {"text", text}}})}};
}

struct SessionUpdate {
  std::string SessionID;
  std::string EpisodeID;
  int64_t Version = 0;
  std::vector<std::string> ExchangeIDs;
};

Result<std::string> OptionalString(const json::Json& object, std::string_view key) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("{} is not a string", key);
  return v->get<std::string>();
}

Result<SessionUpdate> DecodeSessionUpdate(std::string_view payload) {
  QUIRN_ASSIGN_OR_RETURN(json::Json object, json::Parse(payload));
  if (!object.is_object()) return Fail("payload is not a JSON object");
  SessionUpdate update;
  QUIRN_ASSIGN_OR_RETURN(update.SessionID, OptionalString(object, "sessionId"));
  QUIRN_ASSIGN_OR_RETURN(update.EpisodeID, OptionalString(object, "episodeId"));
  if (const json::Json* v = json::Find(object, "version"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return Fail("version is not an integer");
    update.Version = v->get<int64_t>();
  }
  if (const json::Json* v = json::Find(object, "exchangeIds"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail("exchangeIds is not a list");
    for (const json::Json& id : *v) {
      if (!id.is_string()) return Fail("exchangeIds holds a value that is not a string");
      update.ExchangeIDs.push_back(id.get<std::string>());
    }
  }
  return update;
}

// A pattern that fnmatch would read with a literal "[" or "\" where the
// shell sees a broken class or escape; such an entry matches by prefix or
// equality only.
bool MalformedGlob(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return true;
      ++i;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      for (; j < pattern.size() && pattern[j] != ']'; ++j) {
        if (pattern[j] == '\\') ++j;
      }
      if (j >= pattern.size()) return true;
      i = j;
    }
  }
  return false;
}

std::string FirstElement(std::string_view p) { return std::string(p.substr(0, p.find('/'))); }

bool HasParentElement(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

DocSyncHandler::DocSyncHandler(Client client, std::shared_ptr<journal::Journal> journal,
                               std::shared_ptr<ExchangeFileSource> crdt, std::string project_root,
                               std::vector<std::string> watched_dirs,
                               std::shared_ptr<base::Clock> clock)
    : client_(std::move(client)),
      journal_(std::move(journal)),
      crdt_manager_(std::move(crdt)),
      project_root_(std::move(project_root)),
      watched_dirs_(std::move(watched_dirs)),
      clock_(std::move(clock)) {
  for (const std::string& dir : watched_dirs_) {
    entries_.push_back(Entry{.text = dir, .glob_ok = !MalformedGlob(dir)});
  }
}

Result<std::shared_ptr<DocSyncHandler>> NewDocSyncHandler(
    std::shared_ptr<journal::Journal> journal, std::shared_ptr<ExchangeFileSource> crdt,
    std::string project_root, std::vector<std::string> watched_dirs, const std::string& token,
    const std::string& channel, PosterSettings settings) {
  if (token.empty()) return Fail("slack oauth token is required");
  if (channel.empty()) return Fail("slack channel is required");
  if (!journal) return Fail("journal is required");
  if (!crdt) return Fail("crdt manager is required");
  std::shared_ptr<base::Clock> clock = settings.Clock;
  if (!clock) clock = std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
  Client client(ClientOptions{.Token = token,
                              .Channel = channel,
                              .APIBase = std::move(settings.APIBase),
                              .Timeout = settings.Timeout});
  return std::make_shared<DocSyncHandler>(std::move(client), std::move(journal), std::move(crdt),
                                          std::move(project_root), std::move(watched_dirs),
                                          std::move(clock));
}

Status DocSyncHandler::HandleSessionUpdate(const base::Context& ctx, std::string_view payload) {
  Result<SessionUpdate> update = DecodeSessionUpdate(payload);
  if (!update) {
    Log().Error("Failed to parse payload", {{"error", update.error()}});
    return Ok();
  }
  const std::string& session_id = update->SessionID;
  Log().Info("Processing session update", {{"sessionId", session_id},
                                           {"episodeId", update->EpisodeID},
                                           {"version", update->Version},
                                           {"exchangeIds", ListText(update->ExchangeIDs)}});

  const std::vector<std::string> files =
      getWatchedFilesInSession(session_id, update->ExchangeIDs, update->EpisodeID);
  if (files.empty()) {
    Log().Info("No watched files changed for session", {{"sessionId", session_id}});
    return Ok();
  }
  Log().Info("Watched files changed in session",
             {{"sessionId", session_id}, {"count", files.size()}});
  const std::optional<journal::SlackThread> thread = sessionThread(ctx, session_id);
  for (const std::string& file : files) {
    if (Status st = processDocChange(ctx, session_id, thread, file); !st) {
      Log().Error("Failed to process document change", {{"filePath", file}, {"error", st.error()}});
    }
  }
  return Ok();
}

std::vector<std::string> DocSyncHandler::getWatchedFilesInSession(
    const std::string& session_id, const std::vector<std::string>& exchange_ids,
    const std::string& episode_id) {
  Log().Debug("Scanning session exchanges", {{"sessionId", session_id},
                                             {"episodeId", episode_id},
                                             {"exchangeIds", ListText(exchange_ids)}});
  std::set<std::string> found;
  for (const std::string& exchange_id : exchange_ids) {
    Result<std::vector<std::string>> changed =
        crdt_manager_->GetExchangeFiles(episode_id, exchange_id);
    if (!changed) {
      Log().Warn("Failed to get CRDT changes for exchange",
                 {{"exchangeId", exchange_id}, {"error", changed.error()}});
      continue;
    }
    Log().Debug("Exchange file changes", {{"exchangeId", exchange_id}, {"count", changed->size()}});
    for (const std::string& file : *changed) {
      const std::optional<std::string> relative = documentPath(file);
      const bool matches = relative && matchesRelative(*relative);
      Log().Debug("Checking file against watched dirs", {{"filePath", file}, {"matches", matches}});
      if (matches) found.insert(*relative);
    }
  }
  std::vector<std::string> files(found.begin(), found.end());
  Log().Info("Watched files collected", {{"count", files.size()}, {"files", ListText(files)}});
  return files;
}

std::optional<std::string> DocSyncHandler::documentPath(const std::string& p) const {
  if (p.empty()) return std::nullopt;
  std::string relative;
  bool refused = false;
  if (p.front() == '/') {
    Result<std::string> rel = path::Rel(project_root_, p);
    refused = !rel || *rel == "." || *rel == ".." || rel->starts_with("../");
    if (!refused) relative = std::move(*rel);
  } else {
    refused = HasParentElement(p);
    if (!refused) relative = path::Clean(p);
    if (relative == ".") return std::nullopt;
  }
  if (!refused) {
    const std::string first = FirstElement(relative);
    refused = first == ".quirn" || first == ".git";
  }
  if (refused) {
    Log().Warn("Refusing watched document path", {{"filePath", p}});
    return std::nullopt;
  }
  return relative;
}

bool DocSyncHandler::matchesWatchedDirs(const std::string& p) const {
  const std::optional<std::string> relative = documentPath(p);
  return relative && matchesRelative(*relative);
}

bool DocSyncHandler::matchesRelative(const std::string& p) const {
  for (const Entry& e : entries_) {
    if (e.glob_ok && ::fnmatch(e.text.c_str(), p.c_str(), FNM_PATHNAME) == 0) return true;
    if (e.text.ends_with('/') && p.starts_with(e.text)) return true;
    if (p == e.text) return true;
  }
  return false;
}

std::optional<journal::SlackThread> DocSyncHandler::sessionThread(const base::Context& ctx,
                                                                 const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = session_threads_.find(session_id); it != session_threads_.end()) {
      return it->second;
    }
  }
  // A "no" is asked again by the next message: the poster may open the
  // session's thread meanwhile.
  Result<journal::SlackThread> thread = journal_->GetSlackThread(ctx, session_id);
  if (!thread) {
    if (!thread.error().Is(journal::ErrEntryNotFound)) {
      Log().Warn("Session thread lookup failed",
                 {{"sessionId", session_id}, {"error", thread.error()}});
    }
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  session_threads_.try_emplace(session_id, *thread);
  return *thread;
}

Status DocSyncHandler::processDocChange(const base::Context& ctx, const std::string& session_id,
                                        const std::optional<journal::SlackThread>& thread,
                                        const std::string& p) {
  KeyedMutex::Lock document(document_locks_, p);

  // The size first, so that a huge file is never read into memory.
  struct stat st {};
  if (::stat(path::Join(project_root_, p).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > kMaxWatchedDocumentBytes) {
    Log().Warn("Skipping large watched document",
               {{"filePath", p}, {"size", static_cast<int64_t>(st.st_size)}});
    return Ok();
  }
  Result<std::string> content = getFileContent(p);
  if (!content) return Fail(Wrap(content.error(), "get file content"));
  const std::string hash = computeHash(*content);

  Result<journal::SlackDocThread> record = journal_->GetSlackDocThread(ctx, p);
  if (!record) {
    if (!record.error().Is(journal::ErrEntryNotFound)) {
      return Fail(Wrap(record.error(), "get slack doc thread"));
    }
    QUIRN_RETURN_IF_ERROR(postNewDocThread(ctx, p, *content, session_id, hash));
  } else if (record->CurrentContentHash == hash) {
    Log().Debug("Skipping unchanged file", {{"filePath", p}, {"hash", hash}});
  } else {
    QUIRN_RETURN_IF_ERROR(updateDocThread(ctx, *record, p, *content, session_id, hash));
  }

  if (Status posted = postDocToSessionThread(ctx, session_id, thread, p, *content, hash);
      !posted) {
    Log().Warn("Failed to post to session thread", {{"error", posted.error()}});
  }
  return Ok();
}

Result<std::string> DocSyncHandler::getFileContent(const std::string& p) const {
  Result<std::string> content = pathutil::ReadFileInsideRoot(project_root_, p);
  if (!content) return Fail(Wrap(content.error(), "read file"));
  return content;
}

std::string DocSyncHandler::computeHash(std::string_view content) {
  return base::Sha256Hex(content);
}

Status DocSyncHandler::postNewDocThread(const base::Context& ctx, const std::string& p,
                                        const std::string& content, const std::string& session_id,
                                        const std::string& hash) {
  Log().Info("Creating new Slack thread for document", {{"filePath", p}});
  Result<PostedMessage> parent = client_.PostMessage(
      ctx, fmt::format("\U0001F4C4 *{}*", p),
      {Section(fmt::format("*File*: {}\n*Session*: {}\n*Action*: Initial version", p, session_id)),
       Context("This thread tracks all changes to this document")});
  if (!parent) return Fail(Wrap(parent.error(), "post parent message"));

  // Without its upload the version is not in Slack: the record keeps no
  // hash, so the next message posts the content as an update.
  std::string posted_hash = hash;
  if (Result<std::string> uploaded = client_.UploadFileToThread(
          ctx, parent->ChannelID, parent->ThreadTS, p, content,
          fmt::format("{} - Initial Version", p), "\U0001F4CE Full document content");
      !uploaded) {
    Log().Warn("Failed to upload file to Slack", {{"error", uploaded.error()}});
    posted_hash.clear();
  }

  const base::Time at = now();
  journal::SlackDocThread record{.FilePath = p,
                                 .ThreadTS = parent->ThreadTS,
                                 .ChannelID = parent->ChannelID,
                                 .CurrentContentHash = posted_hash,
                                 .UpdateCount = 1,
                                 .LastSessionID = session_id,
                                 .FirstPostedAt = at,
                                 .LastUpdatedAt = at};
  if (Status st = journal_->CreateSlackDocThread(ctx, record); !st) {
    return Fail(Wrap(st.error(), "create slack doc thread"));
  }
  Log().Info("Created Slack document thread", {{"filePath", p}, {"threadTs", parent->ThreadTS}});
  return Ok();
}

Status DocSyncHandler::updateDocThread(const base::Context& ctx,
                                       const journal::SlackDocThread& record, const std::string& p,
                                       const std::string& content, const std::string& session_id,
                                       const std::string& hash) {
  Log().Info("Updating Slack document thread", {{"filePath", p}, {"sessionId", session_id}});
  const std::string text = fmt::format("\U0001F4DD *Document Updated*\n\nSession: `{}`\nUpdate #{}",
                                       session_id, record.UpdateCount + 1);
  if (Result<std::string> reply = client_.PostReply(ctx, record.ThreadTS, text, {Section(text)});
      !reply) {
    return Fail(Wrap(reply.error(), "post update reply"));
  }
  if (Result<std::string> uploaded = client_.UploadFileToThread(
          ctx, record.ChannelID, record.ThreadTS, p, content,
          fmt::format("{} - Update from session {}", p, session_id),
          fmt::format("\U0001F4CE Updated version from session `{}`", session_id));
      !uploaded) {
    // The record stays as it was, so the next message tries this version again.
    Log().Warn("Failed to upload file to thread", {{"error", uploaded.error()}});
    return Ok();
  }
  if (Status st = journal_->UpdateSlackDocThread(ctx, p, hash, session_id); !st) {
    return Fail(Wrap(st.error(), "update slack doc thread"));
  }
  Log().Info("Updated Slack document thread", {{"filePath", p}});
  return Ok();
}

Status DocSyncHandler::postDocToSessionThread(const base::Context& ctx,
                                              const std::string& session_id,
                                              const std::optional<journal::SlackThread>& thread,
                                              const std::string& p, const std::string& content,
                                              const std::string& hash) {
  if (!thread) {
    Log().Debug("Session thread missing; skipping post",
                {{"sessionId", session_id}, {"filePath", p}});
    return Ok();
  }
  {
    std::lock_guard lock(mu_);
    auto posted = session_doc_hashes_.find(session_id);
    if (posted != session_doc_hashes_.end()) {
      auto it = posted->second.find(p);
      if (it != posted->second.end() && it->second == hash) {
        Log().Debug("Document already posted to session thread",
                    {{"filePath", p}, {"sessionId", session_id}});
        return Ok();
      }
    }
  }
  if (Result<std::string> reply =
          client_.PostReply(ctx, thread->ThreadTS, fmt::format("\U0001F4C4 *{}* updated", p),
                            {Section(fmt::format("*File*: {}\n*Updated in this session*", p))});
      !reply) {
    return Fail(Wrap(reply.error(), "post reply to session thread"));
  }
  if (Result<std::string> uploaded = client_.UploadFileToThread(
          ctx, thread->ChannelID, thread->ThreadTS, p, content,
          fmt::format("{} - Session snapshot", p),
          fmt::format("\U0001F4CE Document content from session `{}`", session_id));
      !uploaded) {
    // No hash: the next message posts this content again, with its upload.
    Log().Warn("Failed to upload file to session thread", {{"error", uploaded.error()}});
    return Ok();
  }
  {
    std::lock_guard lock(mu_);
    session_doc_hashes_[session_id][p] = hash;
  }
  Log().Info("Posted document to session thread",
             {{"filePath", p}, {"threadTs", thread->ThreadTS}});
  return Ok();
}

base::Time DocSyncHandler::now() const { return clock_->Now(); }

}  // namespace quirn::slack

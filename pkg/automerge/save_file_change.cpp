// save_file_change: one change of one project file becomes one commit of that
// file's document, with the inserted text marked with the change's provenance.
#include "pkg/automerge/save_file_change.h"

#include <limits>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/difflib/merge3.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

constexpr std::string_view kComponent = "automerge-engine";
constexpr size_t kShortHeadHexDigits = 8;

using base::json::Json;

struct FileChange {
  std::string episode;
  std::string file_path;
  std::string old_file_path;
  std::string message_id;
  std::string blob_ref;
  std::string content;
  ChangeMetadataFields meta;
  int64_t timestamp = 0;
  int64_t blob_size = 0;
};

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

int64_t CountCodePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += IsContinuationByte(c) ? 0 : 1;
  return n;
}

std::string FirstCodePoints(std::string_view s, size_t limit) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsContinuationByte(static_cast<unsigned char>(s[i]))) continue;
    if (seen == limit) return std::string(s.substr(0, i));
    ++seen;
  }
  return std::string(s);
}

std::string ShortHeads(const ffi::Heads& heads) {
  std::string out;
  for (const auto& h : heads) {
    if (!out.empty()) out += ",";
    out += base::HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()))
               .substr(0, kShortHeadHexDigits);
  }
  return out;
}

void ApplyProvenanceMark(ffi::Doc& doc, const ffi::ObjID& text, int64_t start, int64_t end,
                         const FileChange& change) {
  if (start >= end) return;
  Json value = {
      {"actorHost", change.meta.actor_host},   {"actorUsername", change.meta.actor_username},
      {"agentModel", change.meta.agent_model}, {"agentType", change.meta.agent_type},
      {"changeType", change.meta.change_type}, {"exchangeId", change.meta.exchange_id},
      {"messageId", change.message_id},        {"sessionId", change.meta.session_id},
      {"timestamp", change.timestamp},
  };
  std::string encoded = base::json::Encode(value);
  if (auto st = doc.SetMark(text, kProvenanceMark, start, end, ffi::ExpandMark::kNone, encoded);
      !st) {
    log::Warn("Failed to apply provenance mark",
              {{"component", kComponent}, {"error", st.error()}});
  }
}

// Brings "content" to the new text with as small an edit as the library
// finds, marking only what was inserted so unchanged text keeps the
// provenance of the change that wrote it.
Status SetDocumentContent(ffi::Doc& doc, bool is_new, const FileChange& change) {
  const std::string& text = change.content;
  auto [content, present] = doc.GetObjID(ffi::kRoot, "content");
  if (!present) {
    auto created = doc.PutObjectText(ffi::kRoot, "content");
    if (!created) return Fail(Wrap(created.error(), "create content text"));
    content = *created;
  }
  if (is_new || !present) {
    if (!text.empty()) {
      if (auto st = doc.SpliceText(content, 0, 0, text); !st) {
        return Fail(Wrap(st.error(), "splice new content"));
      }
      // The text's own length: the library may have replaced invalid UTF-8.
      ApplyProvenanceMark(doc, content, 0, doc.Length(content), change);
    }
    return Ok();
  }
  // An unreadable text must not be replaced by a fresh one: that would drop
  // the file's history from the current version.
  auto current = doc.Text(content);
  if (!current) return Fail(Wrap(current.error(), "read content text"));
  if (*current == text) return Ok();

  if (text.size() > current->size() && text.starts_with(*current)) {
    int64_t b = CountCodePoints(*current);
    if (auto st = doc.SpliceText(content, b, 0, std::string_view(text).substr(current->size()));
        st) {
      ApplyProvenanceMark(doc, content, b, doc.Length(content), change);
      return Ok();
    } else {
      log::Warn("Append splice failed, falling back to update_text",
                {{"component", kComponent}, {"error", st.error()}});
    }
  }
  auto ranges = doc.UpdateTextRanges(content, text);
  if (!ranges) return Fail(Wrap(ranges.error(), "update_text"));
  for (const auto& [start, end] : *ranges) ApplyProvenanceMark(doc, content, start, end, change);
  return Ok();
}

FileChange ReadFileChange(const ValueMap& params) {
  FileChange c;
  c.episode = GetText(params, "episodeName");
  c.file_path = GetText(params, "filePath");
  c.old_file_path = GetText(params, "oldFilePath");
  c.message_id = GetText(params, "messageId");
  c.blob_ref = GetText(params, "blobRef");
  c.content = GetText(params, "content");
  c.meta.exchange_id = GetText(params, "exchangeId");
  c.meta.change_type = GetText(params, "changeType");
  c.meta.session_id = GetText(params, "sessionId");
  c.meta.agent_type = GetText(params, "agentType");
  c.meta.agent_model = GetText(params, "agentModel");
  c.meta.actor_host = GetText(params, "actorHost");
  c.meta.actor_username = GetText(params, "actorUsername");
  c.meta.user_prompt = GetText(params, "userPrompt");
  c.meta.agent_reply = GetText(params, "agentReply");
  c.timestamp = GetWholeNumber(params, "timestamp").value_or(base::UnixSeconds(base::Now()));
  c.blob_size = GetWholeNumber(params, "blobSize").value_or(0);
  return c;
}

int64_t SecondsToMillis(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (seconds > kMax) return kMax * 1000;
  if (seconds < kMin) return kMin * 1000;
  return seconds * 1000;
}

}  // namespace

std::string BuildChangeMetadata(const ChangeMetadataFields& f) {
  Json meta = {
      {"v", 1},
      {"exchangeId", f.exchange_id},
      {"changeType", f.change_type},
      {"sessionId", f.session_id},
  };
  auto put_if = [&](const char* key, const std::string& value) {
    if (!value.empty()) meta[key] = value;
  };
  put_if("agentType", f.agent_type);
  put_if("agentModel", f.agent_model);
  put_if("actorHost", f.actor_host);
  put_if("actorUsername", f.actor_username);
  if (!f.user_prompt.empty()) {
    meta["userPromptPreview"] = FirstCodePoints(f.user_prompt, kPreviewCodePoints);
  }
  if (!f.agent_reply.empty()) {
    meta["agentReplyPreview"] = FirstCodePoints(f.agent_reply, kPreviewCodePoints);
  }
  return base::json::Encode(meta);
}

std::map<std::string, std::string> ParseChangeMetadataJSON(std::string_view message) {
  std::map<std::string, std::string> out;
  if (message.empty() || message.front() != '{') return out;
  auto parsed = base::json::Parse(message);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

std::set<std::string> RelabeledVersions(ffi::Doc& doc) {
  auto [map, present] = doc.GetObjID(ffi::kRoot, kRelabeledVersionsKey);
  if (!present) return {};
  auto keys = doc.Keys(map);
  if (!keys) return {};
  return std::set<std::string>(keys->begin(), keys->end());
}

std::vector<ffi::HistoryEntry> WithoutRelabeled(std::vector<ffi::HistoryEntry> entries,
                                                const std::set<std::string>& relabeled) {
  if (relabeled.empty()) return entries;
  std::erase_if(entries, [&](const ffi::HistoryEntry& e) { return relabeled.contains(e.Hash); });
  return entries;
}

std::string NormalizeChangeType(std::string_view change_type) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = change_type.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "modify";
  auto last = change_type.find_last_not_of(kSpace);
  std::string out(change_type.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDeleteChangeType(std::string_view change_type) {
  std::string t = NormalizeChangeType(change_type);
  return t == "delete" || t == "remove";
}

std::optional<std::string> CleanProjectPath(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty() || trimmed.front() == '/') return std::nullopt;
  std::string clean = base::path::Clean(trimmed);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

Result<ValueMap> AutomergeEngine::OpSaveFileChange(const ValueMap& params) {
  return SaveFileChange(base::Context::Background(), params);
}

Result<ValueMap> AutomergeEngine::SaveFileChange(const base::Context& ctx, const ValueMap& params) {
  if (params.contains("relabelsExchangeId")) {
    if (auto st = ctx.Err(); !st) return Fail(Wrap(st.error(), "save_file_change"));
    return RelabelFileChange(params);
  }
  FileChange change = ReadFileChange(params);
  const std::string& episode = change.episode;
  const std::string& path = change.file_path;
  if (episode.empty() || path.empty()) {
    return Fail("save_file_change: missing episodeName or filePath");
  }
  // Callers other than the document manager reach this directly: the path
  // is checked here too, and only its cleaned form is used below.
  if (auto clean = CleanProjectPath(path); clean) {
    change.file_path = std::move(*clean);
  } else {
    return Failf("save_file_change: path {} is not inside the project", base::Quote(path));
  }
  if (auto st = ValidateEpisodeName(episode); !st)
    return Fail(Wrap(st.error(), "save_file_change"));
  if (auto st = ctx.Err(); !st) return Fail(Wrap(st.error(), "save_file_change"));
  const bool is_delete = IsDeleteChangeType(change.meta.change_type);
  // The text crosses the C interface as a C string: a NUL would silently cut
  // it short. Such content is binary and belongs in a blob change.
  if (change.blob_ref.empty() && change.content.find('\0') != std::string::npos) {
    return Fail("save_file_change: content holds a NUL byte");
  }

  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);

  std::string doc_id;
  std::shared_ptr<ffi::Doc> doc;
  bool is_new = false;
  {
    QUIRN_ASSIGN_OR_RETURN(auto save_mu, GetFileSaveMutex(episode, path));
    std::lock_guard save_lock(*save_mu);

    doc_id = mapping->GetDocID(path);
    if (!doc_id.empty()) {
      auto loaded = GetOrLoadDoc(episode, doc_id);
      // A stored document that does not parse is moved aside and the file
      // goes on in a fresh document under the same id, so its changes keep
      // being recorded.
      if (!loaded && loaded.error().Is(ErrDocumentCorrupt))
        loaded = GetOrCreateDoc(episode, doc_id);
      if (loaded) {
        doc = *loaded;
      } else if (!loaded.error().Is(base::ErrNotExist)) {
        // Only a document that is gone makes the mapping stale; any other
        // failure (shutdown, too many open files, I/O) may pass.
        return Fail(Wrap(loaded.error(), "save_file_change: load document"));
      } else {
        log::Warn("save_file_change: stale mapping, removing and attempting recovery",
                  {{"component", kComponent},
                   {"episode", episode},
                   {"filePath", path},
                   {"documentId", doc_id},
                   {"error", loaded.error()}});
        mapping->Remove(path);
        doc_id.clear();
      }
    }

    if (!doc) {
      // A previous path of a renamed file only settles a late delete of the
      // old name; a new file created there starts a document of its own.
      std::string alias = mapping->GetDocIDByAlias(path);
      if (!alias.empty()) {
        auto loaded = GetOrLoadDoc(episode, alias);
        if (!loaded && !loaded.error().Is(base::ErrNotExist)) {
          return Fail(Wrap(loaded.error(), "save_file_change: load document"));
        }
        if (loaded) {
          std::string current = mapping->GetFilePath(alias);
          if (is_delete && !current.empty() && current != base::path::Clean(path)) {
            log::Info("save_file_change: ignoring delete for stale alias path",
                      {{"component", kComponent},
                       {"episode", episode},
                       {"stalePath", path},
                       {"currentPath", current},
                       {"documentId", alias}});
            return ValueMap{{"documentId", alias}, {"skipped", true}};
          }
          if (current.empty()) {
            log::Info("save_file_change: resolved via alias (pre-rename path)",
                      {{"component", kComponent},
                       {"episode", episode},
                       {"requestedPath", path},
                       {"currentPath", current},
                       {"documentId", alias}});
            doc_id = alias;
            doc = *loaded;
          }
        }
      }
    }

    if (!doc) {
      std::string found = RecoverDocumentByFilePath(episode, path, /*recent_listing=*/true);
      // A stored document that now lives under another path is that file's.
      std::string owner = found.empty() ? "" : mapping->GetFilePath(found);
      if (!found.empty() && (owner.empty() || owner == base::path::Clean(path))) {
        if (auto loaded = GetOrLoadDoc(episode, found); loaded) {
          doc_id = found;
          doc = *loaded;
          mapping->Set(path, doc_id);
          log::Info("save_file_change: recovered orphaned document", {{"component", kComponent},
                                                                      {"episode", episode},
                                                                      {"filePath", path},
                                                                      {"documentId", doc_id}});
        }
      }
    }

    if (!doc) {
      auto id = GenerateNonCollidingDocumentID(episode);
      if (!id) return Fail(Wrap(id.error(), "save_file_change"));
      doc_id = *id;
      doc = ffi::NewDoc();
      {
        std::lock_guard lock(mu_);
        if (shutdown_) return Fail(ErrEngineShutDown);
        documents_[episode][doc_id] = doc;
        last_use_[episode + "/" + doc_id] = ++use_tick_;
        // A run of new files would otherwise keep every one of them.
        EvictCleanDocumentsLocked();
      }
      mapping->Set(path, doc_id);
      is_new = true;
    }
  }

  // Undoes the creation of a new document while the mapping still names it:
  // the mapping entry, the stored file and the cache entry.
  auto undo_creation = [&]() {
    if (mapping->GetDocID(path) != doc_id) return;
    mapping->Remove(path);
    if (auto st = DeleteDocument(storage_path_, episode, doc_id); !st) {
      log::Error("save_file_change: rollback failed, orphan document left on disk",
                 {{"component", kComponent},
                  {"episode", episode},
                  {"filePath", path},
                  {"documentId", doc_id},
                  {"deleteError", st.error()}});
    }
    std::lock_guard lock(mu_);
    if (auto it = documents_.find(episode); it != documents_.end()) it->second.erase(doc_id);
    ForgetStoredPathLocked(episode, doc_id);
  };

  QUIRN_ASSIGN_OR_RETURN(auto doc_lock, LockDoc(episode, doc_id));

  // Closes what earlier operations left pending as a change of its own, so
  // that this commit holds only this save's edits.
  doc->ResetDiffCursor();
  const ffi::Heads committed = doc->GetHeads();

  // A content that was on disk when a peer's changes came in, and that the
  // post-sync merge has already combined with them: saved as the edit it was
  // of its own version, not as one that undoes theirs.
  if (!is_new && !is_delete && change.blob_ref.empty()) {
    if (auto merge = SupersededBase(episode, doc_id, change.content);
        merge && merge->base != committed) {
      auto [text, present] = doc->GetObjID(ffi::kRoot, "content");
      auto before =
          present ? doc->TextAt(text, merge->base) : Result<std::string>(Fail("no content"));
      auto current = present ? doc->Text(text) : Result<std::string>(Fail("no content"));
      if (before && current) {
        // The text still as that merge made it already holds this content:
        // merged again, a conflict's lines would be doubled.
        change.content = base::Sha256Hex(*current) == merge->merged_hash
                             ? *current
                             : difflib::Merge3(*before, change.content, *current).text;
        log::Info("save_file_change: local content merged with the changes since its version",
                  {{"component", kComponent},
                   {"episode", episode},
                   {"documentId", doc_id},
                   {"filePath", path}});
      }
    }
  }

  // A listed file leaves the list of same-line edits with the next recorded
  // change to its text. The post-sync merge's own save, or the watcher's
  // record of the text that merge wrote, is not one; a merge that kept both
  // sides of the same lines lists the file.
  const std::optional<size_t> sync_merge =
      is_delete || is_new ? std::nullopt : MergedEditConflicts(episode, doc_id, change.content);
  std::optional<std::string> listed_text;
  if (!sync_merge && !is_new && HasSameLineConflict(episode, doc_id)) {
    auto [text, present] = doc->GetObjID(ffi::kRoot, "content");
    listed_text = present ? doc->Text(text).value_or("") : "";
  }

  // A save that fails before its commit must leave nothing pending that a
  // later save would commit as an anonymous change: a new document starts
  // empty again; an existing one gets back its stored state when that is the
  // state it had before this save. The handle is kept, as other tasks may
  // hold it already.
  auto fail_before_commit = [&](Error err) -> Result<ValueMap> {
    if (doc->closed()) return Fail(std::move(err));  // shut down meanwhile
    if (is_new) {
      auto fresh = ffi::NewDoc();
      doc->Swap(*fresh);
      return Fail(std::move(err));
    }
    bool restored = false;
    if (auto bytes = LoadDocument(storage_path_, episode, doc_id); bytes) {
      auto stored =
          ffi::LoadStoredDoc(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
      if (stored && stored->doc->GetHeads() == committed) {
        doc->Swap(*stored->doc);
        restored = true;
      }
    }
    if (!restored) {
      log::Warn("save_file_change: could not roll back the failed save's edits",
                {{"component", kComponent},
                 {"episode", episode},
                 {"documentId", doc_id},
                 {"error", err}});
    }
    return Fail(std::move(err));
  };

  auto put = [&](std::string_view key, std::string_view value,
                 std::string_view step = {}) -> Status {
    if (auto st = doc->PutString(ffi::kRoot, key, value); !st) {
      return Fail(Wrapf(st.error(), "save_file_change: {} {}", step.empty() ? "put" : step, key));
    }
    return Ok();
  };
  auto write_root = [&]() -> Status {
    QUIRN_RETURN_IF_ERROR(put("documentId", doc_id));
    // Stored cleaned, as the mapping keeps it, so readers see one form.
    QUIRN_RETURN_IF_ERROR(put("filePath", base::path::Clean(path)));
    QUIRN_RETURN_IF_ERROR(put("episodeName", episode));
    QUIRN_RETURN_IF_ERROR(put("lastExchangeId", change.meta.exchange_id));
    QUIRN_RETURN_IF_ERROR(put("lastChangeType", change.meta.change_type));
    if (is_delete) {
      QUIRN_RETURN_IF_ERROR(
          put("deletedAt", base::FormatRFC3339(base::FromUnixSeconds(change.timestamp))));
    } else {
      QUIRN_RETURN_IF_ERROR(put("deletedAt", "", "clear"));
    }
    if (!change.old_file_path.empty()) {
      QUIRN_RETURN_IF_ERROR(put("oldFilePath", change.old_file_path));
    }
    QUIRN_RETURN_IF_ERROR(put("sessionId", change.meta.session_id));
    // Written even when empty, so a manual change never shows the agent of
    // the change before it.
    QUIRN_RETURN_IF_ERROR(put("agentType", change.meta.agent_type));
    QUIRN_RETURN_IF_ERROR(put("agentModel", change.meta.agent_model));
    QUIRN_RETURN_IF_ERROR(put("actorHost", change.meta.actor_host));
    QUIRN_RETURN_IF_ERROR(put("actorUsername", change.meta.actor_username));
    QUIRN_RETURN_IF_ERROR(put("userPrompt", change.meta.user_prompt));
    QUIRN_RETURN_IF_ERROR(put("agentReply", change.meta.agent_reply));
    if (auto st = doc->PutInt(ffi::kRoot, "changeTimestamp", change.timestamp); !st) {
      return Fail(Wrap(st.error(), "save_file_change: put changeTimestamp"));
    }
    QUIRN_RETURN_IF_ERROR(put("type", "file"));
    if (!change.blob_ref.empty()) {
      QUIRN_RETURN_IF_ERROR(put("docType", "blob"));
      QUIRN_RETURN_IF_ERROR(put("blobRef", change.blob_ref));
      if (auto st = doc->PutInt(ffi::kRoot, "blobSize", change.blob_size); !st) {
        return Fail(Wrap(st.error(), "save_file_change: put blobSize"));
      }
      return Ok();
    }
    // Readers take docType for what the version holds: a text change after a
    // blob change is text again.
    if (doc->GetString(ffi::kRoot, "docType").second) QUIRN_RETURN_IF_ERROR(put("docType", "text"));
    if (auto st = ctx.Err(); !st) return Fail(Wrap(st.error(), "save_file_change"));
    if (auto st = SetDocumentContent(*doc, is_new, change); !st) {
      return Fail(Wrap(st.error(), "save_file_change: set content"));
    }
    return Ok();
  };
  if (auto st = write_root(); !st) return fail_before_commit(st.error());
  if (auto st = ctx.Err(); !st) return fail_before_commit(Wrap(st.error(), "save_file_change"));

  if (auto st = doc->Commit(BuildChangeMetadata(change.meta), SecondsToMillis(change.timestamp));
      !st) {
    return fail_before_commit(Wrap(st.error(), "save_file_change: commit"));
  }

  if (auto st = SaveDoc(episode, doc_id, *doc); !st) {
    return Fail(Wrap(st.error(), "save_file_change: persist"));
  }
  // Saved changes are read from the working tree (or written to it, by a
  // restore), so it holds this version now.
  SetDiskHeads(episode, doc_id, doc->GetHeads());
  if (sync_merge && *sync_merge > 0) {
    RecordSameLineConflict(episode, doc_id, path, *sync_merge);
  } else if (listed_text &&
             (is_delete || !change.blob_ref.empty() || *listed_text != change.content)) {
    ClearSameLineConflict(episode, doc_id);
  }
  log::Info("save_file_change committed", {{"component", kComponent},
                                           {"episode", episode},
                                           {"documentId", doc_id},
                                           {"filePath", path},
                                           {"changeType", change.meta.change_type},
                                           {"heads", ShortHeads(doc->GetHeads())}});

  if (auto st = mapping->Commit(); !st) {
    if (is_new) {
      undo_creation();
      return Fail(Wrap(st.error(), "save_file_change: persist mapping for new document"));
    }
    log::Warn("save_file_change: failed to save file mapping (existing doc, non-fatal)",
              {{"component", kComponent}, {"error", st.error()}});
  }

  TrackChangedDoc(episode, doc_id);
  return ValueMap{{"documentId", doc_id}, {"episodeName", episode}, {"status", "saved"}};
}

Result<ValueMap> AutomergeEngine::RelabelFileChange(const ValueMap& params) {
  FileChange change = ReadFileChange(params);
  const std::string expected = GetText(params, "relabelsExchangeId");
  const std::string& episode = change.episode;
  if (episode.empty() || change.file_path.empty()) {
    return Fail("save_file_change: missing episodeName or filePath");
  }
  auto clean = CleanProjectPath(change.file_path);
  if (!clean) {
    return Failf("save_file_change: path {} is not inside the project",
                 base::Quote(change.file_path));
  }
  change.file_path = std::move(*clean);
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "save_file_change"));
  }
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);
  const ValueMap unchanged{{"relabeled", false}};

  QUIRN_ASSIGN_OR_RETURN(auto save_mu, GetFileSaveMutex(episode, change.file_path));
  std::lock_guard save_lock(*save_mu);
  const std::string doc_id = mapping->GetDocID(change.file_path);
  if (doc_id.empty()) return unchanged;
  auto loaded = GetOrLoadDoc(episode, doc_id);
  if (!loaded) {
    if (loaded.error().Is(base::ErrNotExist)) return unchanged;
    return Fail(Wrap(loaded.error(), "save_file_change: load document"));
  }
  std::shared_ptr<ffi::Doc> doc = *loaded;
  QUIRN_ASSIGN_OR_RETURN(auto doc_lock, LockDoc(episode, doc_id));
  doc->ResetDiffCursor();

  // Only the newest version, alone at the head, and only the one meant: any
  // later change (or a concurrent one of a peer) shows in the content or the
  // heads, and the caller then records a version of its own.
  const ffi::Heads heads = doc->GetHeads();
  if (heads.size() != 1) return unchanged;
  QUIRN_ASSIGN_OR_RETURN(auto newest, doc->History(0, 1));
  if (newest.empty()) return unchanged;
  const ffi::HistoryEntry& version = newest.front();
  const auto& head = heads.front();
  if (version.Hash !=
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()))) {
    return unchanged;
  }
  auto meta = ParseChangeMetadataJSON(version.Message);
  if (meta["exchangeId"] != expected || expected == change.meta.exchange_id ||
      NormalizeChangeType(meta["changeType"]) != NormalizeChangeType(change.meta.change_type) ||
      version.Timestamp != SecondsToMillis(change.timestamp)) {
    return unchanged;
  }
  auto [text, has_text] = doc->GetObjID(ffi::kRoot, "content");
  const bool is_blob = doc->GetString(ffi::kRoot, "docType").first == "blob";
  if (is_blob) {
    if (!change.blob_ref.empty() && doc->GetString(ffi::kRoot, "blobRef").first != change.blob_ref)
      return unchanged;
  } else {
    auto current = has_text ? doc->Text(text) : Result<std::string>(std::string());
    if (!current || *current != change.content) return unchanged;
  }

  auto fail = [&](Error err) -> Result<ValueMap> {
    // Nothing of a failed relabel may be committed later as an anonymous
    // change: the stored state comes back.
    if (auto bytes = LoadDocument(storage_path_, episode, doc_id); bytes) {
      auto stored =
          ffi::LoadStoredDoc(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
      if (stored && stored->doc->GetHeads() == heads) doc->Swap(*stored->doc);
    }
    return Fail(Wrap(std::move(err), "save_file_change: relabel"));
  };
  auto put = [&](std::string_view key, std::string_view value) -> Status {
    return doc->PutString(ffi::kRoot, key, value);
  };
  for (auto [key, value] : std::initializer_list<std::pair<std::string_view, const std::string*>>{
           {"lastExchangeId", &change.meta.exchange_id},
           {"sessionId", &change.meta.session_id},
           {"agentType", &change.meta.agent_type},
           {"agentModel", &change.meta.agent_model},
           {"actorHost", &change.meta.actor_host},
           {"actorUsername", &change.meta.actor_username},
           {"userPrompt", &change.meta.user_prompt},
           {"agentReply", &change.meta.agent_reply}}) {
    if (auto st = put(key, *value); !st) return fail(st.error());
  }
  // The text the relabelled version inserted carries its provenance: the
  // ranges marked with its exchange and time take the new one.
  if (has_text && !is_blob) {
    auto marks = doc->Marks(text);
    if (!marks) return fail(marks.error());
    for (const auto& m : *marks) {
      if (m.Name != kProvenanceMark) continue;
      auto value = base::json::Parse(m.Value);
      if (!value || !value->is_object()) continue;
      auto ex = value->find("exchangeId");
      auto at = value->find("timestamp");
      if (ex == value->end() || !ex->is_string() || ex->get<std::string>() != expected) continue;
      if (at == value->end() || !at->is_number_integer() ||
          at->get<int64_t>() != change.timestamp) {
        continue;
      }
      ApplyProvenanceMark(*doc, text, m.Start, m.End, change);
    }
  }
  auto [relabeled, present] = doc->GetObjID(ffi::kRoot, kRelabeledVersionsKey);
  if (!present) {
    auto created = doc->PutObjectMap(ffi::kRoot, kRelabeledVersionsKey);
    if (!created) return fail(created.error());
    relabeled = *created;
  }
  if (auto st = doc->PutString(relabeled, version.Hash, change.meta.exchange_id); !st) {
    return fail(st.error());
  }
  Json message = Json::parse(BuildChangeMetadata(change.meta));
  message[std::string(kRelabelsKey)] = version.Hash;
  if (auto st = doc->Commit(base::json::Encode(message), version.Timestamp); !st) {
    return fail(st.error());
  }
  if (auto st = SaveDoc(episode, doc_id, *doc); !st) {
    return Fail(Wrap(st.error(), "save_file_change: persist"));
  }
  SetDiskHeads(episode, doc_id, doc->GetHeads());
  log::Info("save_file_change relabelled the newest version", {{"component", kComponent},
                                               {"episode", episode},
                                               {"documentId", doc_id},
                                               {"filePath", change.file_path},
                                               {"relabeled", version.Hash.substr(0, 8)},
                                               {"exchangeId", change.meta.exchange_id}});
  TrackChangedDoc(episode, doc_id);
  return ValueMap{{"documentId", doc_id}, {"episodeName", episode}, {"relabeled", true}};
}

}  // namespace quirn::automerge

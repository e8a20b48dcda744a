// Attribution into file documents: the crdt::FileChange of a match, a manual
// change or a rename, and the content saved with it.
#include <cctype>
#include <initializer_list>

#include "pkg/base/hash.h"
#include "pkg/blob/blob.h"
#include "pkg/correlation/engine.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"

namespace quirn::correlation {
namespace {

using base::json::Json;

// Matched changes, manual changes and renames built here all carry this one source.
constexpr std::string_view kSourceFilesystem = "filesystem";

// The first text of the list that is not empty.
std::string FirstSet(std::initializer_list<const std::string*> texts) {
  // Callers list the candidates in order of precedence and pass pointers, so only the chosen text
  // is copied. With {"", "hint-model", "fs-model"} the result is "hint-model"; if all are empty
  // the result is empty too.
  for (const std::string* t : texts) {
    if (!t->empty()) return *t;
  }
  return std::string();
}

// Hex digests compare without regard to letter case.
bool SameHex(std::string_view a, std::string_view b) {
  // The length check keeps b[i] in range below. Two empty texts compare equal, so a caller for
  // whom empty means "unknown" has to test for that first, as loadLatestContent does.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The target is borrowed and written during the DecodeTextFields call, so it must outlive that
// call.
struct TextField {
  std::string_view key;
  std::string* target;
};

// Reads a JSON object's text members into the targets; keys match without
// regard to letter case, null leaves a target empty, other members are
// ignored. A payload that is not an object, or a member of another type, is
// an error.
Status DecodeTextFields(std::string_view payload, std::initializer_list<TextField> fields) {
  QUIRN_ASSIGN_OR_RETURN(Json value, base::json::Parse(payload));
  if (!value.is_object()) return Fail("payload is not a JSON object");
  // Targets are filled one by one in list order, so an error on a later field leaves earlier
  // targets already written. Callers must drop the whole set on failure.
  for (const auto& field : fields) {
    const Json* member = base::json::Find(value, field.key);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return Failf("field {} is not a text", field.key);
    *field.target = member->get<std::string>();
  }
  return Ok();
}

}  // namespace

// Texts in the payload win and the hint's own fields fill the gaps, but only when the payload
// decodes. An empty or undecodable payload gives an entirely empty result, so callers apply their
// own fallbacks with FirstSet.
provenanceMetadata decodeProvenanceMetadata(const journal::Entry& hint) {
  provenanceMetadata md;
  if (hint.Payload.empty()) return md;
  auto decoded = DecodeTextFields(hint.Payload, {{"sessionId", &md.SessionID},
                                                 {"agentType", &md.AgentType},
                                                 {"agentModel", &md.AgentModel},
                                                 {"actorHost", &md.ActorHost},
                                                 {"actorUsername", &md.ActorUsername},
                                                 {"userPrompt", &md.UserPrompt},
                                                 {"agentReply", &md.AgentReply}});
  if (!decoded) {
    log::Warn("Failed to decode hint payload",
              {{"component", "correlation"}, {"error", decoded.error()}});
    // A new struct is returned instead of md, which may be half filled. With
    // {"userPrompt":7,"agentModel":"m"} the model is read before the prompt fails, and it must not
    // survive.
    return provenanceMetadata{};
  }
  if (md.SessionID.empty()) md.SessionID = hint.SessionID;
  if (md.AgentType.empty()) md.AgentType = hint.AgentType;
  if (md.AgentModel.empty()) md.AgentModel = hint.AgentModel;
  if (md.ActorHost.empty()) md.ActorHost = hint.ActorHost;
  if (md.ActorUsername.empty()) md.ActorUsername = hint.ActorUsername;
  return md;
}

// Finds both names of a rename, the payload first and then the entry itself: Operation for the old
// path, FilePath for the new one. A bad payload is only logged. OldPath can still come back empty,
// which the caller has to handle.
ParsedRename parseRenamePayload(const journal::Entry& entry) {
  ParsedRename parsed;
  parsed.NewPath = entry.FilePath;
  if (!entry.Payload.empty()) {
    renameJournalPayload payload;
    auto decoded = DecodeTextFields(entry.Payload, {{"oldPath", &payload.OldPath},
                                                    {"newPath", &payload.NewPath},
                                                    {"reason", &payload.Reason}});
    if (!decoded) {
      log::Warn(
          "Failed to decode rename payload",
          {{"component", "correlation"}, {"filePath", entry.FilePath}, {"error", decoded.error()}});
    } else {
      // Copied only after the whole payload has decoded, so a half-read one leaves nothing behind.
      // A payload without "newPath" blanks the preset here, and the fallback below restores it.
      parsed.OldPath = payload.OldPath;
      parsed.NewPath = payload.NewPath;
      parsed.Reason = payload.Reason;
    }
  }
  if (parsed.OldPath.empty()) parsed.OldPath = entry.Operation;
  if (parsed.NewPath.empty()) parsed.NewPath = entry.FilePath;
  return parsed;
}

// Returns the text that was saved, or an empty string when the content went in by reference.
// Renames branch off because their payload holds paths, not file content, and because the document
// has to follow the file to its new name.
Result<std::string> Engine::updateCRDT(const journal::Entry& file_change,
                                       const journal::Entry& hint) {
  if (normalizeChangeType(file_change.ChangeType) == "rename") {
    return updateCRDTRename(hint.ExchangeID, file_change, decodeProvenanceMetadata(hint));
  }
  return saveCRDTChange(file_change, matchChange(file_change, hint));
}

// Builds the labels of a match and leaves Content empty for the caller to fill. Session, agent
// type and message ID are the hint's own fields even if its payload names others, and the username
// is the file change's.
crdt::FileChange Engine::matchChange(const journal::Entry& file_change,
                                     const journal::Entry& hint) const {
  provenanceMetadata md = decodeProvenanceMetadata(hint);
  crdt::FileChange change;
  change.FilePath = file_change.FilePath;
  change.ExchangeID = hint.ExchangeID;
  change.ChangeType = normalizeChangeType(file_change.ChangeType);
  change.Timestamp = file_change.Timestamp;
  change.SessionID = hint.SessionID;
  change.AgentType = hint.AgentType;
  // Payload first, then hint, then file change. If the payload names no model, the hint says
  // "hint-model" and the change says "fs-model", the result is "hint-model".
  change.AgentModel = FirstSet({&md.AgentModel, &hint.AgentModel, &file_change.AgentModel});
  change.ActorHost = FirstSet({&md.ActorHost, &hint.ActorHost, &file_change.ActorHost});
  change.ActorUsername = file_change.ActorUsername;
  change.UserPrompt = md.UserPrompt;
  change.AgentReply = md.AgentReply;
  change.Source = std::string(kSourceFilesystem);
  change.MessageID = hint.MessageID;
  return change;
}

// Puts a hint's labels on a version that was saved as manual, using the same change matchChange
// builds for a direct match. When both hashes are known and differ the answer is false, not an
// error; if either is empty the comparison is skipped.
Result<bool> Engine::relabelManualVersion(const journal::Entry& file_change,
                                          const journal::Entry& hint) {
  if (crdt_ == nullptr) return Fail("CRDT manager not initialised");
  // A hint that names what the agent wrote must name this very content.
  if (!hint.ContentHash.empty() && !file_change.ContentHash.empty() &&
      !SameHex(hint.ContentHash, file_change.ContentHash)) {
    return false;
  }
  crdt::FileChange change = matchChange(file_change, hint);
  // What the manual decision saved, as the journal kept it: the engine
  // compares it with the version's content.
  change.Content = file_change.Payload;
  return crdt_->RelabelFileChange(change, std::string(kManualExchangeID));
}

// Session, agent type and model all become the manual marker, whatever the journal entry says;
// host and username still come from the entry.
Result<std::string> Engine::updateCRDTManual(const journal::Entry& file_change) {
  std::string change_type = normalizeChangeType(file_change.ChangeType);
  const std::string manual(kManualAgent);
  if (change_type == "rename") {
    // ActorUsername stays empty here, and updateCRDTRename then takes the file change's.
    provenanceMetadata md;
    md.SessionID = manual;
    md.AgentType = manual;
    md.AgentModel = manual;
    md.ActorHost = file_change.ActorHost;
    md.UserPrompt = "Manual rename";
    return updateCRDTRename(std::string(kManualExchangeID), file_change, md);
  }

  crdt::FileChange change;
  change.FilePath = file_change.FilePath;
  change.ExchangeID = std::string(kManualExchangeID);
  change.ChangeType = change_type;
  change.Timestamp = file_change.Timestamp;
  change.SessionID = manual;
  change.AgentType = manual;
  change.AgentModel = manual;
  change.ActorHost = file_change.ActorHost;
  change.ActorUsername = file_change.ActorUsername;
  change.UserPrompt = "Manual change";
  change.Source = std::string(kSourceFilesystem);
  return saveCRDTChange(file_change, std::move(change));
}

// Moves the document to the new name first and then saves the rename as a change under that name.
// In the other order the save would meet a path that has no document yet, and the file's history
// would split in two.
Result<std::string> Engine::updateCRDTRename(const std::string& exchange_id,
                                             const journal::Entry& file_change,
                                             const provenanceMetadata& metadata) {
  if (crdt_ == nullptr) return Fail("CRDT manager not initialised");
  ParsedRename parsed = parseRenamePayload(file_change);
  std::string old_path = !parsed.OldPath.empty() ? parsed.OldPath : file_change.Operation;
  // Tested before any CRDT call, so a rename without an old path fails with nothing changed.
  if (old_path.empty()) return Failf("rename event {} missing old path", file_change.ID);

  auto document_id = crdt_->GetDocumentIDForFile(old_path);
  if (!document_id) return Fail(Wrapf(document_id.error(), "lookup document for {}", old_path));
  // An empty ID means the old path has no document. That is only logged and the rename is still
  // saved, whereas a failed lookup or mapping update ends the call.
  if (!document_id->empty()) {
    auto moved =
        crdt_->UpdateFileMapping(active_episode_, old_path, file_change.FilePath, *document_id);
    if (!moved) {
      return Fail(Wrapf(moved.error(), "update mapping {} -> {}", old_path, file_change.FilePath));
    }
  } else {
    log::Warn("Document ID not found during rename",
              {{"component", "correlation"}, {"oldPath", old_path}});
  }

  auto content = loadLatestContent(file_change);
  if (!content && journal_ != nullptr) {
    // The file may have been renamed again before this rename was decided:
    // its content then lives under the next name.
    journal::Filter filter;
    // The next hop is a rename whose Operation, its old path, equals this rename's new path. For
    // a.txt to b.txt to c.txt, deciding the first one finds no b.txt, looks for Operation "b.txt"
    // and reads c.txt. One hop is followed.
    filter.Type = std::string(journal::kTypeFileChange);
    filter.ChangeType = "rename";
    filter.Operation = file_change.FilePath;
    filter.Limit = 1;
    auto next = journal_->Query(base::Context::Background(), filter);
    // If the query fails or finds nothing, content keeps the first read error, which is logged
    // below.
    if (next && !next->empty()) {
      log::Info("Following rename chain for content", {{"component", "correlation"},
                                                       {"fromPath", file_change.FilePath},
                                                       {"toPath", next->front().FilePath}});
      content = loadLatestContent(next->front());
    }
  }
  std::string text;
  // Missing content does not stop a rename: it is logged and the change is saved with empty text.
  if (!content) {
    log::Warn("Rename fallback content error", {{"component", "correlation"},
                                                {"filePath", file_change.FilePath},
                                                {"error", content.error()}});
  } else {
    text = std::move(*content);
  }

  crdt::FileChange change;
  change.FilePath = file_change.FilePath;
  change.OldFilePath = old_path;
  change.ExchangeID = exchange_id;
  change.ChangeType = "rename";
  change.Timestamp = file_change.Timestamp;
  // The metadata wins over the file change, so a manual rename keeps "manual" even if the entry
  // has a session of its own.
  change.SessionID = FirstSet({&metadata.SessionID, &file_change.SessionID});
  change.AgentType = FirstSet({&metadata.AgentType, &file_change.AgentType});
  change.AgentModel = FirstSet({&metadata.AgentModel, &file_change.AgentModel});
  change.ActorHost = FirstSet({&metadata.ActorHost, &file_change.ActorHost});
  change.ActorUsername = FirstSet({&metadata.ActorUsername, &file_change.ActorUsername});
  change.UserPrompt = metadata.UserPrompt;
  change.AgentReply = metadata.AgentReply;
  change.Source = std::string(kSourceFilesystem);
  return saveContent(std::move(change), std::move(text));
}

// Takes a change whose labels are filled in and adds the content: a blob pointer is saved as it
// stands without reading the file, and anything else goes through loadLatestContent and
// saveContent.
Result<std::string> Engine::saveCRDTChange(const journal::Entry& file_change,
                                           crdt::FileChange change) {
  if (crdt_ == nullptr) return Fail("CRDT manager not initialised");
  // A pointer payload stands for a blob only when it names the very content
  // the watcher hashed; a text file that merely looks like one is text.
  if (auto pointer = blob::ParseBlobPayload(file_change.Payload);
      pointer && SameHex(pointer->BlobRef, file_change.ContentHash)) {
    change.BlobRef = pointer->BlobRef;
    change.BlobSize = pointer->BlobSize;
    change.Content.clear();
    QUIRN_RETURN_IF_ERROR(crdt_->SaveFileChange(change));
    return std::string();
  }

  auto content = loadLatestContent(file_change);
  std::string text;
  // loadLatestContent has already tried the captured payload by the time it fails, so what is
  // saved in this case is empty text.
  if (!content) {
    log::Warn("Using captured payload due to failure", {{"component", "correlation"},
                                                        {"filePath", file_change.FilePath},
                                                        {"error", content.error()}});
  } else {
    text = std::move(*content);
  }
  return saveContent(std::move(change), std::move(text));
}

// Does not test crdt_ itself; both callers have done so before they get here.
Result<std::string> Engine::saveContent(crdt::FileChange change, std::string content) {
  // Bytes that cannot be text (an upgrade of a blob change finds its
  // processed payload empty and reads the file itself; a renamed binary file
  // is read from the tree) go in by reference: as text the document would
  // hold them mangled.
  if (blob::IsBlobContent(content)) {
    change.BlobRef = blob::ComputeBlobRef(content);
    change.BlobSize = static_cast<int64_t>(content.size());
    change.Content.clear();
    QUIRN_RETURN_IF_ERROR(crdt_->SaveFileChange(change));
    return std::string();
  }
  // Copied, not moved, because the same text is returned after the save.
  change.Content = content;
  QUIRN_RETURN_IF_ERROR(crdt_->SaveFileChange(change));
  return content;
}

// Tells whether a change would only repeat the newest version, and if so returns the text a save
// would have returned. An empty string is therefore a yes, for a deletion or a blob, so callers
// must test for a value and not for emptiness. Every doubt, such as a failed lookup or unreadable
// content, gives nullopt.
std::optional<std::string> Engine::repeatsNewestVersion(const journal::Entry& file_change) {
  if (crdt_ == nullptr) return std::nullopt;
  const std::string change_type = normalizeChangeType(file_change.ChangeType);
  if (change_type != "create" && change_type != "modify" && change_type != "delete") {
    return std::nullopt;
  }
  auto newest = crdt_->NewestVersion(file_change.FilePath);
  // Two layers: the lookup may fail, or succeed and find no version.
  if (!newest || !*newest) return std::nullopt;
  const RecordedVersion& recorded = **newest;
  const bool recorded_delete = recorded.ChangeType == "delete" || recorded.ChangeType == "remove";
  if (change_type == "delete") {
    if (recorded_delete) return std::string();
    return std::nullopt;
  }
  // Writing a file again after its deletion is a new version, even with the same text as before.
  if (recorded_delete) return std::nullopt;
  if (auto pointer = blob::ParseBlobPayload(file_change.Payload);
      pointer && SameHex(pointer->BlobRef, file_change.ContentHash)) {
    if (!recorded.BlobRef.empty() && SameHex(recorded.BlobRef, pointer->BlobRef)) {
      return std::string();
    }
    return std::nullopt;
  }
  auto content = loadLatestContent(file_change);
  if (!content) return std::nullopt;
  // Sorts content as saveContent does, so it is compared in the form in which it would be stored.
  if (blob::IsBlobContent(*content)) {
    if (!recorded.BlobRef.empty() && SameHex(recorded.BlobRef, blob::ComputeBlobRef(*content))) {
      return std::string();
    }
    return std::nullopt;
  }
  // The BlobRef test keeps an empty text file from matching a blob version whose Content is empty.
  if (!recorded.BlobRef.empty() || recorded.Content != *content) return std::nullopt;
  return std::move(*content);
}

// Tries sources from surest to weakest: a payload proven by its hash, the working tree, then an
// unproven payload. With payload "v1", no hash and "v2" on disk the result is "v2"; with the file
// gone it is "v1".
Result<std::string> Engine::loadLatestContent(const journal::Entry& entry) {
  const std::string& change_type = entry.ChangeType;  // as journalled, not normalised
  // The captured content is exactly what this change wrote; the working tree
  // may already hold a later one.
  if (!entry.Payload.empty() && change_type != "rename" && !entry.ContentHash.empty() &&
      SameHex(base::Sha256Hex(entry.Payload), entry.ContentHash)) {
    return entry.Payload;
  }

  const bool can_read = !project_root_.empty() && !entry.FilePath.empty();
  std::optional<Error> read_error;
  // A deletion never reads the tree, where a newer file may already stand under the same name.
  if (can_read && change_type != "delete") {
    auto content = pathutil::ReadFileInsideRoot(project_root_, entry.FilePath);
    if (content) return std::move(*content);
    // Kept so that a final failure can name the real cause once the payload has been ruled out
    // too.
    read_error = content.error();
  }
  // A rename's payload is JSON naming paths and must not be taken for file content.
  if (change_type != "rename" && !entry.Payload.empty()) return entry.Payload;
  // A deletion without a payload has empty content, which is an answer and not a failure.
  if (change_type == "delete") return std::string();
  if (read_error) return Fail(*read_error);
  return Fail("no payload captured and project root unknown");
}

}  // namespace quirn::correlation

/*
 * Builds the provenance record of a commit from journal entries and writes it as git notes.
 * BuildMetadata collects the paths and exchange keys of the entries, walks each path's history in
 * the active episode, turns the provenance marks of its newest text into line ranges, and then
 * fills gaps from enrichment and hint entries in the journal. Text fields keep the first non-empty
 * value they get, so the order in which sources are read decides which one wins. Failed reads are
 * logged and leave out just their own part. WriteCommitMetadata then stores the sorted result
 * under two notes refs.
 */
#include "pkg/service/provenance/git_metadata.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "pkg/automerge/value.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/git/git.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

using automerge::Value;
using automerge::ValueList;
using automerge::ValueMap;
using base::json::Json;

log::Logger Logger() { return log::Default().With("component", "git_metadata"); }

constexpr std::string_view kProvenanceMarkName = "ambrel:provenance";

// A provenance mark's value as a dictionary: text members hold their text,
// members of other types are present but hold none.
using MarkValue = std::map<std::string, std::optional<std::string>, std::less<>>;

// A missing member and one that is not text both read as empty, so FillIfEmpty leaves the target
// open for a later source.
std::string MarkText(const MarkValue& value, std::string_view key) {
  auto it = value.find(key);
  return it == value.end() || !it->second ? std::string() : *it->second;
}

// Accepts a map or a string holding a JSON object; anything else gives an empty dictionary, and
// the caller drops the mark. A member of another type still counts as present: {"exchangeId": 5}
// is not empty, but its ID reads as empty text.
MarkValue parseProvenanceValue(const Value& value) {
  MarkValue out;
  if (const auto* map = value.get_if<ValueMap>()) {
    for (const auto& [key, v] : *map) {
      const auto* s = v.get_if<std::string>();
      out[key] = s ? std::optional<std::string>(*s) : std::nullopt;
    }
    return out;
  }
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) return out;
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, v] : parsed->items()) {
    out[key] = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  }
  return out;
}

// The first non-empty value stays. Swapping two calls for the same target therefore changes which
// source wins.
void FillIfEmpty(std::string& target, const std::string& value) {
  if (target.empty()) target = value;
}

// Text fields come from the first version that has them, while the time is the minimum over the
// versions seen. With times 10:05, 10:02 and unset the entry ends at 10:02, because an unset time
// does not replace a set one.
void updateNoteEntryFromHistory(git::ExchangeNoteEntry& entry, const crdt::History& version) {
  FillIfEmpty(entry.SessionID, version.SessionID);
  FillIfEmpty(entry.AgentType, version.AgentType);
  FillIfEmpty(entry.AgentModel, version.AgentModel);
  FillIfEmpty(entry.ActorHost, version.ActorHost);
  FillIfEmpty(entry.ActorUsername, version.ActorUsername);
  FillIfEmpty(entry.UserPrompt, version.UserPrompt);
  FillIfEmpty(entry.AgentReply, version.AgentReply);
  // The entry ends with its earliest version time.
  if (base::IsZero(entry.Timestamp) ||
      (!base::IsZero(version.Timestamp) && version.Timestamp < entry.Timestamp)) {
    entry.Timestamp = version.Timestamp;
  }
}

// The mark's time is used just when the entry has none, and text that does not parse leaves it
// unset. Prompt and reply are not taken here, so an entry lacking them still goes to the hint
// lookup in BuildMetadata.
void mergeEntryFromMark(git::ExchangeNoteEntry& entry, const MarkValue& value) {
  FillIfEmpty(entry.AgentType, MarkText(value, "agentType"));
  FillIfEmpty(entry.AgentModel, MarkText(value, "agentModel"));
  FillIfEmpty(entry.SessionID, MarkText(value, "sessionId"));
  FillIfEmpty(entry.ActorHost, MarkText(value, "actorHost"));
  if (base::IsZero(entry.Timestamp)) {
    std::string text = MarkText(value, "timestamp");
    if (!text.empty()) {
      if (auto t = base::ParseRFC3339(text)) entry.Timestamp = *t;
    }
  }
}

// Here the mark's prompt and reply are used, but they go into the exchange metadata and not into
// the note entry.
void mergeCommitMetadataFromMark(git::ExchangeMetadata& metadata, const MarkValue& value) {
  FillIfEmpty(metadata.AgentType, MarkText(value, "agentType"));
  FillIfEmpty(metadata.SessionID, MarkText(value, "sessionId"));
  FillIfEmpty(metadata.AgentReply, MarkText(value, "agentReply"));
  FillIfEmpty(metadata.UserPrompt, MarkText(value, "userPrompt"));
}

// The bundle being built: note entries by exchange key.
struct Builder {
  MetadataBundle bundle;
  std::map<std::string, git::ExchangeNoteEntry> entries;

  // Creates the entry on first use, so callers check the key against the wanted set first. The
  // reference stays valid while other entries are added, because a std::map does not move its
  // elements.
  git::ExchangeNoteEntry& Entry(const std::string& key) {
    auto [it, inserted] = entries.try_emplace(key);
    if (inserted) it->second.ID = key;
    return it->second;
  }
  // Like Entry, a lookup creates the record; asking for an ID is enough to put it into the bundle.
  git::ExchangeMetadata& Metadata(const std::string& id) {
    auto [it, inserted] = bundle.ExchangeMetadata.try_emplace(id);
    if (inserted) it->second.ExchangeID = id;
    return it->second;
  }
};

// Finds the path or appends it, which keeps one file record per path in an entry. The reference
// points into a vector: a later call that appends to the same entry may invalidate it.
git::ExchangeFile& FileOf(git::ExchangeNoteEntry& entry, const std::string& path) {
  for (git::ExchangeFile& f : entry.Files) {
    if (f.Path == path) return f;
  }
  git::ExchangeFile file;
  file.Path = path;
  entry.Files.push_back(std::move(file));
  return entry.Files.back();
}

// Line number (1-based) of every code point of `content`, plus one slot past
// the end; a line feed belongs to the line it ends.
std::vector<int64_t> LineTable(const std::string& content) {
  std::vector<int64_t> slots;
  slots.reserve(content.size() + 1);
  int64_t line = 1;
  for (size_t i = 0; i < content.size(); ++i) {
    auto byte = static_cast<unsigned char>(content[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them gives one slot per code
    // point, so the offsets of marks can index the table directly.
    if ((byte & 0xC0) == 0x80) continue;  // inside a code point
    // Stored before the line count goes up, which keeps a line feed on its own line. "aé\nb" gives
    // 1, 1, 1, 2 and the closing slot 2.
    slots.push_back(line);
    if (byte == '\n') ++line;
  }
  slots.push_back(line);
  return slots;
}

// Mark offsets count code points, with the start included and the end excluded. A mark that is
// malformed, has another name or belongs to an exchange outside `keys` is passed over before it
// can create an entry. An exchange without a history version for this path can still gain an entry
// from its mark alone.
void MarksToLines(Builder& b, const std::set<std::string>& keys, const std::string& path,
                  const std::string& content, const std::vector<const ValueMap*>& marks) {
  std::vector<int64_t> slots = LineTable(content);
  // The number of code points, and also the index of the extra last slot, so offsets clamped to
  // 0..n stay inside the table.
  const auto n = static_cast<int64_t>(slots.size() - 1);
  for (const ValueMap* mark : marks) {
    if (automerge::GetText(*mark, "name") != kProvenanceMarkName) continue;
    auto start = automerge::GetWholeNumber(*mark, "start");
    auto end = automerge::GetWholeNumber(*mark, "end");
    if (!start || !end || *start >= *end) continue;
    const Value* raw = automerge::FindValue(*mark, "value");
    if (raw == nullptr) continue;
    MarkValue value = parseProvenanceValue(*raw);
    if (value.empty()) continue;
    std::string key = git::ExchangeKey(MarkText(value, "exchangeId"));
    if (!keys.contains(key)) continue;

    git::ExchangeNoteEntry& entry = b.Entry(key);
    mergeEntryFromMark(entry, value);
    // Manual changes get a note entry but no exchange metadata record.
    if (key != git::kManualChangeKey) mergeCommitMetadataFromMark(b.Metadata(key), value);
    git::ExchangeFile& file = FileOf(entry, path);

    int64_t s = std::clamp<int64_t>(*start, 0, n);
    int64_t e = std::clamp<int64_t>(*end - 1, 0, n);
    git::LineRange range{.Start = std::min(slots[s], slots[e]),
                         .End = std::max(slots[s], slots[e]),
                         .MessageID = MarkText(value, "messageId")};
    // Ranges are compared by their lines alone. When two marks cover the same lines, the first one
    // stays with its message ID.
    bool known = std::any_of(file.Lines.begin(), file.Lines.end(), [&](const git::LineRange& l) {
      return l.Start == range.Start && l.End == range.End;
    });
    if (!known) file.Lines.push_back(std::move(range));
  }
}

// A missing or null member is empty text, but a member of another type is an error, which makes
// the whole lookup that asked for it fail.
Result<std::string> PayloadText(const Json& object, std::string_view key) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("{}: expected a string", key);
  return v->get<std::string>();
}

}  // namespace

// Both pointers may be null: without `crdt` BuildMetadata returns an empty bundle, and without
// `journal` the two lookups find nothing.
GitMetadataSync::GitMetadataSync(std::string project_root,
                                 std::shared_ptr<journal::Journal> journal,
                                 std::shared_ptr<GitDocumentReader> crdt,
                                 std::string active_episode)
    : project_root_(std::move(project_root)),
      journal_(std::move(journal)),
      crdt_(std::move(crdt)),
      active_episode_(std::move(active_episode)) {}

// Returns a bundle in every case; an empty one means that there was nothing to record or that
// nothing could be read. Exchanges that do not occur in `entries` are left out, even when they
// touched the same files.
MetadataBundle GitMetadataSync::BuildMetadata(const base::Context& ctx,
                                              const std::vector<journal::Entry>& entries) const {
  Builder b;
  if (entries.empty() || !crdt_) return std::move(b.bundle);

  std::map<std::string, bool> live;  // file set, with each path's verdict
  std::set<std::string> keys;
  std::set<std::string> raw_ids;
  for (const journal::Entry& e : entries) {
    if (!e.FilePath.empty()) {
      // A path is live as soon as one of its entries is not a delete, whatever their order: create
      // then delete gives true, as does delete then modify. Deletes alone give false, and then no
      // snapshot is read.
      auto [it, inserted] = live.try_emplace(e.FilePath, e.ChangeType != "delete");
      if (!inserted && e.ChangeType != "delete") it->second = true;
    }
    // `keys` is what versions and marks are matched against; `raw_ids` holds the non-empty IDs as
    // journaled and decides which versions feed exchange metadata.
    keys.insert(git::ExchangeKey(e.ExchangeID));
    if (!e.ExchangeID.empty()) raw_ids.insert(e.ExchangeID);
  }

  for (const auto& [path, is_live] : live) {
    auto history = crdt_->GetFileHistoryPaginated(active_episode_, path, 0);
    if (!history) {
      Logger().Warn("Failed to load history", {{"filePath", path}, {"error", history.error()}});
      continue;
    }
    // Without history the path is dropped entirely, its marks included.
    if (history->History.empty()) continue;

    std::string content;
    std::vector<const ValueMap*> marks;
    // Declared outside the block below because `marks` points into it; it has to live until
    // MarksToLines has run.
    std::optional<ValueMap> snapshot;
    if (is_live) {
      // -1: the newest version, whatever versions the history leaves out.
      auto doc = crdt_->GetDocumentAtVersionIndex(active_episode_, path, -1);
      // A failed snapshot costs the path its hash and line ranges; its history is still used.
      if (!doc) {
        Logger().Warn("Failed to load document snapshot",
                      {{"filePath", path}, {"error", doc.error()}});
      } else {
        // The document is moved into place before pointers to its marks are taken, so they point
        // into the object that stays alive.
        snapshot = std::move(*doc);
        content = automerge::GetText(*snapshot, "content");
        if (const auto* list = automerge::FindAs<ValueList>(*snapshot, "marks")) {
          for (const Value& m : *list) {
            if (const auto* map = m.get_if<ValueMap>()) marks.push_back(map);
          }
        }
      }
    }
    // Empty text gets no hash, which leaves ContentHash unset for an empty file just as for a
    // failed snapshot.
    std::string hash = content.empty() ? std::string() : base::Sha256Hex(content);

    for (const crdt::History& version : history->History) {
      std::string key = git::ExchangeKey(version.ExchangeID);
      if (!keys.contains(key)) continue;
      git::ExchangeNoteEntry& entry = b.Entry(key);
      updateNoteEntryFromHistory(entry, version);
      git::ExchangeFile& file = FileOf(entry, path);
      FillIfEmpty(file.ChangeType, version.ChangeType);
      // The hash is that of the newest text, not of the version at hand, so exchanges that changed
      // the same file share it. An exchange whose versions here are all deletes gets none.
      if (file.ContentHash.empty() && !hash.empty() && version.ChangeType != "delete") {
        file.ContentHash = hash;
      }
      if (!version.ExchangeID.empty() && raw_ids.contains(version.ExchangeID)) {
        git::ExchangeMetadata& m = b.Metadata(version.ExchangeID);
        FillIfEmpty(m.UserPrompt, version.UserPrompt);
        FillIfEmpty(m.AgentReply, version.AgentReply);
        FillIfEmpty(m.AgentType, version.AgentType);
        FillIfEmpty(m.SessionID, version.SessionID);
      }
    }
    if (!marks.empty() && !content.empty()) MarksToLines(b, keys, path, content, marks);
  }

  for (const std::string& key : keys) {
    auto found = b.entries.find(key);
    // A key without history or mark has no entry, so the journal is not queried for it and no
    // enrichment is stored.
    if (found == b.entries.end()) continue;
    git::ExchangeNoteEntry& entry = found->second;
    bool manual = key == git::kManualChangeKey;
    if (!manual) {
      auto card = loadEnrichment(ctx, key);
      if (!card) {
        Logger().Warn("Enrichment lookup failed", {{"exchangeId", key}, {"error", card.error()}});
      } else if (*card) {
        // A card that was found goes both into the bundle's map and into the entry that is written
        // to the note.
        b.bundle.Enrichments[key] = **card;
        entry.Enrichment = **card;
      }
    }
    // Just what is still empty after the history is looked up, for manual changes too. A prompt
    // known from history is kept even when the hint is read for a missing reply.
    if (entry.UserPrompt.empty() || entry.AgentReply.empty()) {
      auto hint = loadProvenanceHint(ctx, key);
      if (!hint) {
        Logger().Warn("Provenance hint lookup failed",
                      {{"exchangeId", key}, {"error", hint.error()}});
      } else {
        FillIfEmpty(entry.UserPrompt, hint->UserPrompt);
        FillIfEmpty(entry.AgentReply, hint->AgentReply);
        if (!manual) {
          git::ExchangeMetadata& m = b.Metadata(key);
          FillIfEmpty(m.UserPrompt, hint->UserPrompt);
          FillIfEmpty(m.AgentReply, hint->AgentReply);
        }
      }
    }
  }

  // Moves the entries out of the builder, which is not used for lookups after this point.
  for (auto& [key, entry] : b.entries) b.bundle.Note.Exchanges.push_back(std::move(entry));
  SortNoteEntries(b.bundle.Note.Exchanges);
  // The explicit move avoids a copy: a member of a local object is not moved implicitly on return.
  return std::move(b.bundle);
}

// An empty optional means no journal or no matching entry, while an unreadable payload is an
// error. When the payload has no "enrichment" member, the card keeps its defaults apart from the
// exchange ID.
Result<std::optional<git::DecisionEnrichment>> GitMetadataSync::loadEnrichment(
    const base::Context& ctx, const std::string& key) const {
  if (!journal_) return std::optional<git::DecisionEnrichment>();
  journal::Filter filter;
  filter.ExchangeID = key;
  filter.Type = std::string(journal::kTypeDecisionEnrichment);
  filter.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> found, journal_->Query(ctx, filter));
  if (found.empty()) return std::optional<git::DecisionEnrichment>();
  QUIRN_ASSIGN_OR_RETURN(Json payload, base::json::Parse(found.front().Payload));
  if (!payload.is_object()) return Fail(Error("decision enrichment payload: expected an object"));
  git::DecisionEnrichment card;
  const Json* inner = base::json::Find(payload, "enrichment");
  if (inner != nullptr && !inner->is_null()) {
    QUIRN_ASSIGN_OR_RETURN(card, git::EnrichmentFromJson(*inner));
  }
  // Runs after the inner object is decoded, since that assignment replaces the whole card and
  // would overwrite an ID set earlier.
  QUIRN_ASSIGN_OR_RETURN(card.ExchangeID, PayloadText(payload, "exchangeId"));
  return std::optional<git::DecisionEnrichment>(std::move(card));
}

// No matching entry gives an empty hint, not an error. One member of the wrong type fails the
// lookup, so a valid prompt next to a numeric reply is not used either.
Result<GitMetadataSync::Hint> GitMetadataSync::loadProvenanceHint(const base::Context& ctx,
                                                                  const std::string& key) const {
  if (!journal_) return Hint{};
  journal::Filter filter;
  filter.ExchangeID = key;
  filter.Type = std::string(journal::kTypeProvenanceHint);
  filter.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> found, journal_->Query(ctx, filter));
  if (found.empty()) return Hint{};
  QUIRN_ASSIGN_OR_RETURN(Json payload, base::json::Parse(found.front().Payload));
  if (!payload.is_object()) return Fail(Error("provenance hint payload: expected an object"));
  Hint hint;
  QUIRN_ASSIGN_OR_RETURN(hint.UserPrompt, PayloadText(payload, "userPrompt"));
  QUIRN_ASSIGN_OR_RETURN(hint.AgentReply, PayloadText(payload, "agentReply"));
  return hint;
}

// A null bundle succeeds even without a commit SHA, but a bundle with no exchanges still needs
// one, because the SHA is checked first. Both notes are made from bundle->Note; the other maps of
// the bundle are not read here. The writes are separate, so the first note is already in place if
// the second one fails.
Status GitMetadataSync::WriteCommitMetadata(const base::Context& /*ctx*/,
                                            const std::string& commit_sha,
                                            const MetadataBundle* bundle) const {
  if (bundle == nullptr) return Ok();
  if (commit_sha.empty()) return Fail(Error("commit SHA is required"));
  if (bundle->Note.Exchanges.empty()) return Ok();
  auto exchanges = git::WriteNote(project_root_, std::string(git::kExchangesNotesRef), commit_sha,
                                  base::json::Encode(git::NoteToJson(bundle->Note)));
  if (!exchanges) return Fail(Wrap(exchanges.error(), "write exchange note"));
  auto metadata = git::WriteNote(project_root_, std::string(git::kMetadataNotesRef), commit_sha,
                                 base::json::Encode(git::MetadataNoteToJson(bundle->Note)));
  if (!metadata) return Fail(Wrap(metadata.error(), "write metadata note"));
  return Ok();
}

// Entries with a time come first, oldest to newest, and those without one go last; equal times and
// unset times are ordered by ID. B and A at 10:00 plus C without a time become A, B, C, so the
// order of the input does not affect the note when IDs differ.
void SortNoteEntries(std::vector<git::ExchangeNoteEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const git::ExchangeNoteEntry& x, const git::ExchangeNoteEntry& y) {
                     bool x_set = !base::IsZero(x.Timestamp);
                     bool y_set = !base::IsZero(y.Timestamp);
                     if (x_set != y_set) return x_set;
                     if (x_set && x.Timestamp != y.Timestamp) return x.Timestamp < y.Timestamp;
                     return x.ID < y.ID;
                   });
}

namespace {

// Passes calls straight to the manager, which lets GitMetadataSync depend on the narrow reader
// interface. It holds a share of the manager, so the manager lives at least as long as the reader.
class ManagerDocumentReader final : public GitDocumentReader {
 public:
  explicit ManagerDocumentReader(std::shared_ptr<crdt::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<crdt::FileHistoryResult> GetFileHistoryPaginated(const std::string& episode,
                                                          const std::string& file_path,
                                                          int64_t limit) override {
    return manager_->GetFileHistoryPaginated(episode, file_path, limit);
  }
  Result<ValueMap> GetDocumentAtVersionIndex(const std::string& episode,
                                             const std::string& file_path,
                                             int64_t version_index) override {
    return manager_->GetDocumentAtVersionIndex(episode, file_path, version_index);
  }

 private:
  std::shared_ptr<crdt::Manager> manager_;
};

}  // namespace

// A null manager gives a null reader, which BuildMetadata checks for; a reader wrapped around null
// would pass that check and dereference it on the first history read.
std::shared_ptr<GitDocumentReader> NewGitDocumentReader(std::shared_ptr<crdt::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerDocumentReader>(std::move(manager));
}

}  // namespace quirn::service

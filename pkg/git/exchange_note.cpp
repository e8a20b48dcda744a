/*
 * Converts exchange notes between the structs and JSON in both directions. Encoding nests from the
 * note through its entries to their files, line ranges and card, and the order of the assignments
 * is the order of the keys in the output. Decoding walks the same tree from ParseExchangeNote
 * down, reading members through small typed helpers that turn a missing member into its zero value
 * and a wrong type into an error. The first error ends the whole decode, so a caller gets a
 * complete note or none.
 */
#include "pkg/git/exchange_note.h"

#include <algorithm>

#include "pkg/base/strings.h"

namespace quirn::git {
namespace {

using base::json::Json;
using base::json::OrderedJson;

// An empty value leaves the key out altogether. TextMember reads a missing key back as an empty
// string, so nothing is lost on a round trip.
void PutIfSet(OrderedJson& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

// Missing and null both read as empty text. Any other type fails with the key in the message, so
// an "id" of 7 gives "id: expected a string".
Result<std::string> TextMember(const Json& object, std::string_view key) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("{}: expected a string", key);
  return v->get<std::string>();
}

// Missing and null read as 0. A number with a fraction is refused instead of being cut to an
// integer.
Result<int64_t> IntMember(const Json& object, std::string_view key) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return Failf("{}: expected an integer", key);
}

// Only a missing key gives the zero time here; a null is handed to DecodeTime like any other
// value. An error from there is wrapped with the key.
Result<base::Time> TimeMember(const Json& object, std::string_view key) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr) return base::kZeroTime;
  auto t = base::json::DecodeTime(*v);
  if (!t) return Fail(Wrap(t.error(), key));
  return *t;
}

// A null result has two meanings: the list is absent or null, or it has the wrong type. Only the
// second sets `status`, so callers must check it after using the pointer. Success never resets it,
// which lets one status serve several lists.
const Json* ListMember(const Json& object, std::string_view key, Status& status) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) status = Failf("{}: expected an array", key);
  return v->is_array() ? v : nullptr;
}

// Evaluates `expr` once, then moves its value into `target` or returns the error from the
// enclosing function, which must therefore return a Result itself. The do/while makes the macro a
// single statement that ends with a semicolon.
#define QUIRN_TAKE(target, expr)      \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_) return Fail(r_.error()); \
    target = std::move(*r_);          \
  } while (0)

}  // namespace

// Trimming serves only the blank test. The id is returned with its blanks, so " ex " and "ex" are
// different keys.
std::string ExchangeKey(std::string_view exchange_id) {
  if (base::TrimSpace(exchange_id).empty()) return std::string(kManualChangeKey);
  return std::string(exchange_id);
}

// Unlike an entry, a card writes every member, empty ones included.
OrderedJson EnrichmentToJson(const DecisionEnrichment& card) {
  OrderedJson o = OrderedJson::object();
  o["exchangeId"] = card.ExchangeID;
  o["title"] = card.Title;
  o["intent"] = card.Intent;
  o["approach"] = card.Approach;
  o["impact"] = card.Impact;
  // No tags are written as null, not as an empty array; ListMember reads null back as no tags.
  o["tags"] = card.Tags.empty() ? OrderedJson(nullptr) : OrderedJson(card.Tags);
  o["phase"] = card.Phase;
  o["complexity"] = card.Complexity;
  o["generatedAt"] = base::json::EncodeTime(card.GeneratedAt);
  o["generatedBy"] = card.GeneratedBy;
  return o;
}

// The id and timestamp are written even when empty or zero. Other members appear only when they
// hold something.
OrderedJson EntryToJson(const ExchangeNoteEntry& entry) {
  OrderedJson o = OrderedJson::object();
  o["id"] = entry.ID;
  PutIfSet(o, "sessionId", entry.SessionID);
  o["timestamp"] = base::json::EncodeTime(entry.Timestamp);
  PutIfSet(o, "agentType", entry.AgentType);
  PutIfSet(o, "agentModel", entry.AgentModel);
  PutIfSet(o, "actorHost", entry.ActorHost);
  PutIfSet(o, "actorUsername", entry.ActorUsername);
  PutIfSet(o, "userPrompt", entry.UserPrompt);
  PutIfSet(o, "agentReply", entry.AgentReply);
  if (!entry.Files.empty()) {
    OrderedJson files = OrderedJson::array();
    for (const ExchangeFile& file : entry.Files) {
      OrderedJson f = OrderedJson::object();
      f["path"] = file.Path;
      PutIfSet(f, "changeType", file.ChangeType);
      PutIfSet(f, "contentHash", file.ContentHash);
      // A file without ranges has no "lines" key; within a range, "start" and "end" are always
      // written, even when 0.
      if (!file.Lines.empty()) {
        OrderedJson lines = OrderedJson::array();
        for (const LineRange& range : file.Lines) {
          OrderedJson l = OrderedJson::object();
          l["start"] = range.Start;
          l["end"] = range.End;
          PutIfSet(l, "messageId", range.MessageID);
          lines.push_back(std::move(l));
        }
        f["lines"] = std::move(lines);
      }
      files.push_back(std::move(f));
    }
    o["files"] = std::move(files);
  }
  // Presence decides, not content: a card whose members are all empty is still written.
  if (entry.Enrichment) o["enrichment"] = EnrichmentToJson(*entry.Enrichment);
  return o;
}

// Keeps the entries in note order. With none, "exchanges" is an empty array and not left out.
OrderedJson NoteToJson(const ExchangeNote& note) {
  OrderedJson o = OrderedJson::object();
  o["version"] = note.Version;
  OrderedJson exchanges = OrderedJson::array();
  for (const ExchangeNoteEntry& entry : note.Exchanges) exchanges.push_back(EntryToJson(entry));
  o["exchanges"] = std::move(exchanges);
  return o;
}

// OrderedJson keeps insertion order, so the map does the sorting first. emplace does not
// overwrite, so of two entries with the same id the first is kept. The pointers refer into `note`,
// which stays unchanged during the call.
OrderedJson MetadataNoteToJson(const ExchangeNote& note) {
  std::map<std::string, const ExchangeNoteEntry*> by_key;
  for (const ExchangeNoteEntry& entry : note.Exchanges) by_key.emplace(entry.ID, &entry);
  OrderedJson o = OrderedJson::object();
  for (const auto& [key, entry] : by_key) o[key] = EntryToJson(*entry);
  return o;
}

Result<DecisionEnrichment> EnrichmentFromJson(const Json& value) {
  if (!value.is_object()) return Fail(Error("enrichment: expected an object"));
  DecisionEnrichment card;
  QUIRN_TAKE(card.ExchangeID, TextMember(value, "exchangeId"));
  QUIRN_TAKE(card.Title, TextMember(value, "title"));
  QUIRN_TAKE(card.Intent, TextMember(value, "intent"));
  QUIRN_TAKE(card.Approach, TextMember(value, "approach"));
  QUIRN_TAKE(card.Impact, TextMember(value, "impact"));
  Status status;
  if (const Json* tags = ListMember(value, "tags", status)) {
    for (const Json& tag : *tags) {
      // A null inside the array is refused, although a null in place of the array counts as no
      // tags.
      if (!tag.is_string()) return Fail(Error("tags: expected strings"));
      card.Tags.push_back(tag.get<std::string>());
    }
  }
  // Tells a "tags" member of the wrong type, which skipped the loop above, from one that is
  // absent.
  if (!status) return Fail(status.error());
  QUIRN_TAKE(card.Phase, TextMember(value, "phase"));
  QUIRN_TAKE(card.Complexity, TextMember(value, "complexity"));
  QUIRN_TAKE(card.GeneratedAt, TimeMember(value, "generatedAt"));
  QUIRN_TAKE(card.GeneratedBy, TextMember(value, "generatedBy"));
  return card;
}

// Absent members keep their empty values, the id included: no key is made up for an entry without
// one.
Result<ExchangeNoteEntry> EntryFromJson(const Json& value) {
  if (!value.is_object()) return Fail(Error("exchange: expected an object"));
  ExchangeNoteEntry entry;
  QUIRN_TAKE(entry.ID, TextMember(value, "id"));
  QUIRN_TAKE(entry.SessionID, TextMember(value, "sessionId"));
  QUIRN_TAKE(entry.Timestamp, TimeMember(value, "timestamp"));
  QUIRN_TAKE(entry.AgentType, TextMember(value, "agentType"));
  QUIRN_TAKE(entry.AgentModel, TextMember(value, "agentModel"));
  QUIRN_TAKE(entry.ActorHost, TextMember(value, "actorHost"));
  QUIRN_TAKE(entry.ActorUsername, TextMember(value, "actorUsername"));
  QUIRN_TAKE(entry.UserPrompt, TextMember(value, "userPrompt"));
  QUIRN_TAKE(entry.AgentReply, TextMember(value, "agentReply"));
  // Shared by the "files" list and the "lines" list of each file.
  Status status;
  if (const Json* files = ListMember(value, "files", status)) {
    for (const Json& f : *files) {
      if (!f.is_object()) return Fail(Error("files: expected objects"));
      ExchangeFile file;
      QUIRN_TAKE(file.Path, TextMember(f, "path"));
      QUIRN_TAKE(file.ChangeType, TextMember(f, "changeType"));
      QUIRN_TAKE(file.ContentHash, TextMember(f, "contentHash"));
      if (const Json* lines = ListMember(f, "lines", status)) {
        for (const Json& l : *lines) {
          if (!l.is_object()) return Fail(Error("lines: expected objects"));
          LineRange range;
          QUIRN_TAKE(range.Start, IntMember(l, "start"));
          QUIRN_TAKE(range.End, IntMember(l, "end"));
          QUIRN_TAKE(range.MessageID, TextMember(l, "messageId"));
          file.Lines.push_back(std::move(range));
        }
      }
      // Checked for each file, so that a "lines" member of the wrong type ends decoding before the
      // file is added.
      if (!status) return Fail(status.error());
      entry.Files.push_back(std::move(file));
    }
  }
  if (!status) return Fail(status.error());
  const Json* card = base::json::Find(value, "enrichment");
  // Null counts as no card and has to be caught here, because EnrichmentFromJson refuses anything
  // but an object.
  if (card != nullptr && !card->is_null()) {
    QUIRN_TAKE(entry.Enrichment, EnrichmentFromJson(*card));
  }
  return entry;
}

// The top level must be an object, so a bare array fails even if its elements are valid exchanges.
// One bad exchange fails the whole note.
Result<ExchangeNote> ParseExchangeNote(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(Error("exchange note: expected an object"));
  ExchangeNote note;
  QUIRN_TAKE(note.Version, TextMember(*parsed, "version"));
  Status status;
  if (const Json* exchanges = ListMember(*parsed, "exchanges", status)) {
    for (const Json& e : *exchanges) {
      ExchangeNoteEntry entry;
      QUIRN_TAKE(entry, EntryFromJson(e));
      note.Exchanges.push_back(std::move(entry));
    }
  }
  if (!status) return Fail(status.error());
  return note;
}

}  // namespace quirn::git

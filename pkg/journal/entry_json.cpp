// The JSON form of an entry, as the RPC interface carries it.
#include <fmt/format.h>

#include "pkg/journal/entry.h"

namespace quirn::journal {
namespace {

using base::json::OrderedJson;

// Text fields with their keys, in declared order around the non-text ones.
struct TextField {
  // The key looked up in the JSON object; it is also named in the error when its value is not a
  // string.
  const char* key;
  // A pointer to member, so that one loop can fill each listed field of an Entry without code per
  // field.
  std::string Entry::*field;
};

// A missing key and a null both read as the empty string, so a caller cannot tell them from a
// field sent as "". A value of another type fails and is not converted.
Result<std::string> ReadText(const OrderedJson& object, const char* key) {
  const OrderedJson* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("decode journal entry: {} is not a string", key);
  return v->get<std::string>();
}

// The caller has already ruled out a missing or null value, so whatever arrives here must be a
// string holding an RFC 3339 time.
Result<base::Time> ReadTime(const OrderedJson& value, const char* key) {
  if (!value.is_string()) return Failf("decode journal entry: {} is not a time", key);
  auto t = base::ParseRFC3339(value.get<std::string>());
  if (!t) return Fail(Wrap(t.error(), "decode journal entry"));
  return *t;
}

}  // namespace

// OrderedJson writes keys in the order they are first assigned, so moving an assignment changes
// the encoded text. An invalid payload is the one thing that makes this fail.
Result<OrderedJson> EntryToJson(const Entry& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.ID;
  j["timestamp"] = base::json::EncodeTime(e.Timestamp);
  j["source"] = e.Source;
  j["type"] = e.Type;
  j["filePath"] = e.FilePath;
  j["contentHash"] = e.ContentHash;
  j["changeType"] = e.ChangeType;
  j["exchangeId"] = e.ExchangeID;
  j["sessionId"] = e.SessionID;
  j["agentType"] = e.AgentType;
  j["agentModel"] = e.AgentModel;
  j["actorHost"] = e.ActorHost;
  j["actorUsername"] = e.ActorUsername;
  j["operation"] = e.Operation;
  j["parentId"] = e.ParentID;
  j["restoreId"] = e.RestoreID;
  j["restoreVersion"] = e.RestoreVersion;
  // Empty text is not valid JSON and could not be parsed below; it is written as null, which
  // EntryFromJson turns back into an empty Payload.
  if (e.Payload.empty()) {
    j["payload"] = nullptr;
  } else {
    // Parsed so that the payload is nested as a value, not quoted as a string; the ordered form
    // keeps its own key order, so {"z":1,"a":2} stays that way round.
    auto payload = base::json::ParseOrdered(e.Payload);
    if (!payload) return Fail(Wrap(payload.error(), "encode journal entry payload"));
    j["payload"] = std::move(*payload);
  }
  j["correlationId"] = e.CorrelationID;
  j["matched"] = e.Matched;
  if (e.ProcessedAt) {
    j["processedAt"] = base::json::EncodeTime(*e.ProcessedAt);
  } else {
    j["processedAt"] = nullptr;
  }
  j["sourceEpisode"] = e.SourceEpisode;
  j["sourceExchangeId"] = e.SourceExchange;
  j["messageId"] = e.MessageID;
  return j;
}

// Missing and null values leave the field empty or at its default, and unknown keys are not looked
// at. The first value of a wrong type fails the whole entry.
Result<Entry> EntryFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail(Error("decode journal entry: not an object"));
  // A new text field needs a row here and an assignment in EntryToJson under the same key, or it
  // is lost on a round trip.
  static const TextField kTexts[] = {
      {"id", &Entry::ID},
      {"source", &Entry::Source},
      {"type", &Entry::Type},
      {"filePath", &Entry::FilePath},
      {"contentHash", &Entry::ContentHash},
      {"changeType", &Entry::ChangeType},
      {"exchangeId", &Entry::ExchangeID},
      {"sessionId", &Entry::SessionID},
      {"agentType", &Entry::AgentType},
      {"agentModel", &Entry::AgentModel},
      {"actorHost", &Entry::ActorHost},
      {"actorUsername", &Entry::ActorUsername},
      {"operation", &Entry::Operation},
      {"parentId", &Entry::ParentID},
      {"restoreId", &Entry::RestoreID},
      {"correlationId", &Entry::CorrelationID},
      {"sourceEpisode", &Entry::SourceEpisode},
      {"sourceExchangeId", &Entry::SourceExchange},
      {"messageId", &Entry::MessageID},
  };
  Entry e;
  for (const TextField& f : kTexts) {
    QUIRN_ASSIGN_OR_RETURN(e.*f.field, ReadText(j, f.key));
  }
  if (const OrderedJson* v = base::json::Find(j, "timestamp"); v != nullptr && !v->is_null()) {
    QUIRN_ASSIGN_OR_RETURN(e.Timestamp, ReadTime(*v, "timestamp"));
  }
  if (const OrderedJson* v = base::json::Find(j, "processedAt"); v != nullptr && !v->is_null()) {
    QUIRN_ASSIGN_OR_RETURN(e.ProcessedAt, ReadTime(*v, "processedAt"));
  }
  if (const OrderedJson* v = base::json::Find(j, "restoreVersion"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) {
      return Fail(Error("decode journal entry: restoreVersion is not an integer"));
    }
    e.RestoreVersion = v->get<int64_t>();
  }
  if (const OrderedJson* v = base::json::Find(j, "matched"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail(Error("decode journal entry: matched is not a boolean"));
    e.Matched = v->get<bool>();
  }
  // Payload is kept as text, so the value is encoded again: spacing in the sender's JSON is not
  // preserved. A payload of null leaves Payload empty.
  if (const OrderedJson* v = base::json::Find(j, "payload"); v != nullptr && !v->is_null()) {
    e.Payload = base::json::Encode(*v);
  }
  return e;
}

// Malformed text and a wrongly shaped entry both fail with a message that starts "decode journal
// entry".
Result<Entry> ParseEntryJson(std::string_view text) {
  auto parsed = base::json::ParseOrdered(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "decode journal entry"));
  return EntryFromJson(*parsed);
}

}  // namespace quirn::journal

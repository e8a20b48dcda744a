/*
 * Turns the daemon's JSON results into typed client records and request records into JSON, both
 * driven by tables that pair a JSON key with a member pointer. DecodeResult parses a text and
 * hands the root object to Read, which walks kFields through Reader::Get; Get picks a reading by
 * the field's C++ type and calls Read again for nested records. Records that a table can't express
 * have a Read overload of their own. One Reader serves one decode and holds the first error;
 * reading goes on after it, and DecodeResult checks once at the end. In the other direction ToJson
 * calls Write, which walks the same kind of table and leaves out empty or unset fields.
 */
#include "pkg/client/records.h"

#include <fmt/format.h>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pkg/base/json_fields.h"

namespace quirn::client {

namespace {

using base::json::F;
using base::json::IsOptional;
using base::json::IsOptionalVector;
using base::json::IsVector;
using base::json::kOmitEmpty;

// The table of a record that maps one to one onto its keys.
template <class T>
constexpr std::tuple<> kFields{};

// Reads members into a record, keeping the first mismatch. A member that is
// missing or null leaves the field as it was.
class Reader {
 public:
  // The pattern for the scalar readers: member() folds missing and null into one early return, a
  // wrong type is recorded under its key, and out is assigned only after the type check. A
  // mismatch therefore leaves the earlier value in place and the caller carries on with the next
  // member.
  void Str(const Json& o, std::string_view key, std::string& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, "string");
    out = v->get<std::string>();
  }
  void Int(const Json& o, std::string_view key, int64_t& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (v->is_number_integer() || v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      // A number written with a fraction part still counts as an integer when the round trip
      // through int64_t changes nothing: 3.0 gives 3, while 3.5 becomes 3, compares unequal and
      // falls through to the mismatch.
      double d = v->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    // Reached by strings, booleans, arrays and objects as well as by numbers with a real fraction.
    // The successful paths above have to return, or a good value would be reported here too.
    mismatch(key, "integer");
  }
  void Dbl(const Json& o, std::string_view key, double& out) {
    const Json* v = member(o, key);
    if (!v) return;
    // is_number covers integers as well, so a JSON 1 is accepted and stored as 1.0.
    if (!v->is_number()) return mismatch(key, "number");
    out = v->get<double>();
  }
  void Bool(const Json& o, std::string_view key, bool& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(key, "boolean");
    out = v->get<bool>();
  }
  void Time(const Json& o, std::string_view key, base::Time& out) {
    const Json* v = member(o, key);
    if (!v) return;
    // DecodeTime decides which JSON forms count as a time, so there is no type check here. Its
    // message is wrapped with the key, because by itself it can't say which member was at fault.
    Result<base::Time> t = base::json::DecodeTime(*v);
    if (!t) return fail(fmt::format("member {}: {}", key, t.error().message()));
    out = *t;
  }
  void OptTime(const Json& o, std::string_view key, std::optional<base::Time>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    // Decodes into a local first, since Time needs a plain base::Time to write to. The check above
    // has already ruled out missing and null, so Time finds the member again and either fills t or
    // records an error. After an error out is still set, to kZeroTime, but DecodeResult then
    // discards the whole record.
    base::Time t = base::kZeroTime;
    Time(o, key, t);
    out = t;
  }
  void Raw(const Json& o, std::string_view key, Json& out) {
    // Goes to Find directly instead of member(), so this reading differs from the others: an
    // explicit null is copied into out as a JSON null, and only a missing member leaves the field
    // untouched.
    if (const Json* v = base::json::Find(o, key)) out = *v;
  }
  void RawList(const Json& o, std::string_view key, std::vector<Json>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    // Replaces the old contents with a copy of the elements. They are not inspected, so nulls and
    // mixed types pass through as they are.
    out.assign(v->begin(), v->end());
  }
  void Strs(const Json& o, std::string_view key, std::vector<std::string>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    // The incoming list replaces the old one, so an empty array empties the field, while a missing
    // or null member keeps it.
    out.clear();
    for (const Json& e : *v) {
      // A null element is a mismatch here, unlike in List, where it becomes a default record. The
      // strings already pushed stay in out, which doesn't matter once the error is recorded.
      if (!e.is_string()) return mismatch(key, "array of strings");
      out.push_back(e.get<std::string>());
    }
  }
  template <class T>
  void Obj(const Json& o, std::string_view key, T& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_object()) return mismatch(key, "object");
    // Read is declared further down, so this call depends on argument-dependent lookup when the
    // template is instantiated. The Reader argument brings in this namespace, which is what makes
    // the call work for episode types too. The record is filled in place: members that the JSON
    // object lacks keep the values out already had.
    Read(*this, *v, out);
  }
  template <class T>
  void Opt(const Json& o, std::string_view key, std::optional<T>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_object()) return mismatch(key, "object");
    // Starts from a fresh value, so an optional that was set before is replaced as a whole and not
    // merged with, as Obj would do. An empty object gives a set optional holding a default record;
    // missing or null leaves the optional alone.
    T value{};
    Read(*this, *v, value);
    out = std::move(value);
  }
  template <class T>
  void List(const Json& o, std::string_view key, std::vector<T>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    out.clear();
    for (const Json& e : *v) {
      T value{};
      // A null element keeps its place as a default record, so the list is as long as the JSON
      // array: [null, {...}] gives two records, the first one default. Any other element that
      // isn't an object stops the list with a mismatch.
      if (!e.is_null()) {
        if (!e.is_object()) return mismatch(key, "array of objects");
        Read(*this, e, value);
      }
      out.push_back(std::move(value));
    }
  }

  // The member's type picks its reading.
  template <class M>
  void Get(const Json& o, std::string_view key, M& out) {
    // The first matching case wins, so exact types have to stand before the general ones. An
    // optional time would otherwise go to Opt, and a vector of strings or raw JSON to List; both
    // look for a record and would fail to compile on the table check in Read. What remains at the
    // end is taken for a nested record.
    if constexpr (std::is_same_v<M, std::string>) {
      Str(o, key, out);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      Int(o, key, out);
    } else if constexpr (std::is_same_v<M, double>) {
      Dbl(o, key, out);
    } else if constexpr (std::is_same_v<M, bool>) {
      Bool(o, key, out);
    } else if constexpr (std::is_same_v<M, base::Time>) {
      Time(o, key, out);
    } else if constexpr (std::is_same_v<M, std::optional<base::Time>>) {
      OptTime(o, key, out);
    } else if constexpr (std::is_same_v<M, Json>) {
      Raw(o, key, out);
    } else if constexpr (std::is_same_v<M, std::vector<Json>>) {
      RawList(o, key, out);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      Strs(o, key, out);
    } else if constexpr (IsVector<M>::value) {
      List(o, key, out);
    } else if constexpr (IsOptionalVector<M>::value) {
      // null or missing stays apart from an empty list
      if (!member(o, key)) return;
      // A separate list is filled and then moved in, so [] ends up as a set optional with an empty
      // vector. List handles records only, so the elements need a table or a Read overload.
      typename M::value_type list;
      List(o, key, list);
      out = std::move(list);
    } else if constexpr (IsOptional<M>::value) {
      Opt(o, key, out);
    } else {
      Obj(o, key, out);
    }
  }

  // Becomes false at the first recorded problem and stays so for the life of the Reader, as
  // nothing clears error_.
  bool ok() const { return !error_.has_value(); }
  // Keeps the first text and ignores later ones, because reading goes on after a problem. Public
  // so that a Read overload can report a problem that the typed readers don't cover, as the one
  // for StateStats does.
  void fail(std::string text) {
    if (!error_) error_ = Error(std::move(text));
  }
  // Empty while ok() holds, so check ok() before dereferencing the result.
  const std::optional<Error>& error() const { return error_; }

 private:
  // Gives one answer, nullptr, for a missing member and for an explicit null. That makes the two
  // equal for the readers that use it; code that must tell them apart has to call Find itself, as
  // Raw and StrEither do.
  static const Json* member(const Json& o, std::string_view key) {
    const Json* v = base::json::Find(o, key);
    return v && !v->is_null() ? v : nullptr;
  }
  // Builds texts such as "member version: want a JSON integer". The key is the innermost one only:
  // a mismatch inside a list of records names neither the list nor the element's position.
  void mismatch(std::string_view key, std::string_view want) {
    fail(fmt::format("member {}: want a JSON {}", key, want));
  }

  // Set at most once, by fail(). Its presence alone decides whether DecodeResult returns the
  // record or the error.
  std::optional<Error> error_;
};

template <class T>
void Read(Reader& r, const Json& j, T& e) {
  // Without a table kFields<T> falls back to the empty tuple, and the record would decode to its
  // defaults without any error. The assertion turns that into a compile error. Types with a Read
  // overload of their own don't get here, since a non-template overload is preferred to this
  // template.
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>> > 0,
                "a record needs a table or a reader of its own");
  // Calls Get once for each table entry, in table order, passing the key and a reference to the
  // matching member. It doesn't stop at a mismatch, so when several members are wrong the one
  // listed first in the table is reported.
  base::json::ForEachField(e, kFields<T>,
                           [&](const auto& field, auto& member) { r.Get(j, field.key, member); });
}

// A first match among spellings: the record's own key, then another.
void StrEither(Reader& r, const Json& o, std::string_view a, std::string_view b, std::string& out) {
  // Presence alone decides, even with a null value: {"decisionId": null, "decision_id": "x"} takes
  // the first spelling, and Str then leaves out as it was. The second spelling is consulted only
  // when the first is absent.
  if (base::json::Find(o, a)) return r.Str(o, a, out);
  r.Str(o, b, out);
}

// The tables from here on name keys but no types: the declared type of the member picks the
// reading, so changing a field's type in the record also changes which JSON is accepted. Missing
// keys are not errors, so a key misspelt in a table shows up only as a field that keeps its
// default.
template <>
constexpr auto kFields<HistoryEntry> = std::tuple{
    F("exchangeId", &HistoryEntry::ExchangeID),       F("changeType", &HistoryEntry::ChangeType),
    F("timestamp", &HistoryEntry::Timestamp),         F("message", &HistoryEntry::Message),
    F("sessionId", &HistoryEntry::SessionID),         F("agentType", &HistoryEntry::AgentType),
    F("agentModel", &HistoryEntry::AgentModel),       F("actorHost", &HistoryEntry::ActorHost),
    F("actorUsername", &HistoryEntry::ActorUsername), F("userPrompt", &HistoryEntry::UserPrompt),
    F("agentReply", &HistoryEntry::AgentReply),       F("version", &HistoryEntry::Version)};

// A member that holds other records needs nothing extra in the table. Get recurses into them, and
// the compiler insists that each nested type has a table or a Read overload.
template <>
constexpr auto kFields<HistoryResponse> = std::tuple{F("documentId", &HistoryResponse::DocumentID),
                                                     F("history", &HistoryResponse::History),
                                                     F("totalCount", &HistoryResponse::TotalCount)};

template <>
constexpr auto kFields<TextMark> =
    std::tuple{F("name", &TextMark::Name), F("start", &TextMark::Start), F("end", &TextMark::End),
               F("value", &TextMark::Value)};

template <>
constexpr auto kFields<DocumentResponse> = std::tuple{
    F("documentId", &DocumentResponse::DocumentID), F("content", &DocumentResponse::Content),
    F("version", &DocumentResponse::Version),       F("marks", &DocumentResponse::Marks),
    F("docType", &DocumentResponse::DocType),       F("blobRef", &DocumentResponse::BlobRef),
    F("blobSize", &DocumentResponse::BlobSize)};

template <>
constexpr auto kFields<DiffVersion> = std::tuple{F("versionIndex", &DiffVersion::VersionIndex),
                                                 F("actualIndex", &DiffVersion::ActualIndex),
                                                 F("heads", &DiffVersion::Heads),
                                                 F("exchangeId", &DiffVersion::ExchangeID),
                                                 F("changeType", &DiffVersion::ChangeType),
                                                 F("sessionId", &DiffVersion::SessionID),
                                                 F("agentType", &DiffVersion::AgentType),
                                                 F("agentModel", &DiffVersion::AgentModel),
                                                 F("actorHost", &DiffVersion::ActorHost),
                                                 F("timestamp", &DiffVersion::Timestamp),
                                                 F("content", &DiffVersion::Content)};

template <>
constexpr auto kFields<TextPatch> = std::tuple{
    F("action", &TextPatch::Action), F("index", &TextPatch::Index), F("value", &TextPatch::Value),
    F("length", &TextPatch::Length), F("marks", &TextPatch::Marks), F("path", &TextPatch::Path)};

template <>
constexpr auto kFields<DiffResponse> =
    std::tuple{F("documentId", &DiffResponse::DocumentID), F("filePath", &DiffResponse::FilePath),
               F("before", &DiffResponse::Before), F("after", &DiffResponse::After),
               F("patches", &DiffResponse::Patches)};

template <>
constexpr auto kFields<GlobalHistoryEntry> =
    std::tuple{F("filePath", &GlobalHistoryEntry::FilePath),
               F("version", &GlobalHistoryEntry::Version),
               F("timestamp", &GlobalHistoryEntry::Timestamp),
               F("changeType", &GlobalHistoryEntry::ChangeType),
               F("message", &GlobalHistoryEntry::Message),
               F("exchangeId", &GlobalHistoryEntry::ExchangeID),
               F("sessionId", &GlobalHistoryEntry::SessionID),
               F("agentType", &GlobalHistoryEntry::AgentType),
               F("agentModel", &GlobalHistoryEntry::AgentModel),
               F("actorHost", &GlobalHistoryEntry::ActorHost),
               F("actorUsername", &GlobalHistoryEntry::ActorUsername),
               F("userPrompt", &GlobalHistoryEntry::UserPrompt),
               F("agentReply", &GlobalHistoryEntry::AgentReply)};

template <>
constexpr auto kFields<GlobalHistoryResponse> =
    std::tuple{F("entries", &GlobalHistoryResponse::Entries),
               F("totalCount", &GlobalHistoryResponse::TotalCount),
               F("hasMore", &GlobalHistoryResponse::HasMore),
               F("fileCount", &GlobalHistoryResponse::FileCount)};

// Used twice, for the summary itself and as the first part of the JournalEntryDetail table, so a
// key added here is read for both.
template <>
constexpr auto kFields<JournalEntrySummary> =
    std::tuple{F("id", &JournalEntrySummary::ID),
               F("timestamp", &JournalEntrySummary::Timestamp),
               F("source", &JournalEntrySummary::Source),
               F("type", &JournalEntrySummary::Type),
               F("filePath", &JournalEntrySummary::FilePath),
               F("contentHash", &JournalEntrySummary::ContentHash),
               F("changeType", &JournalEntrySummary::ChangeType),
               F("exchangeId", &JournalEntrySummary::ExchangeID),
               F("sessionId", &JournalEntrySummary::SessionID),
               F("agentType", &JournalEntrySummary::AgentType),
               F("actorHost", &JournalEntrySummary::ActorHost),
               F("actorUsername", &JournalEntrySummary::ActorUsername),
               F("operation", &JournalEntrySummary::Operation),
               F("parentId", &JournalEntrySummary::ParentID),
               F("restoreId", &JournalEntrySummary::RestoreID),
               F("restoreVersion", &JournalEntrySummary::RestoreVersion),
               F("matched", &JournalEntrySummary::Matched),
               F("processedAt", &JournalEntrySummary::ProcessedAt)};

template <>
constexpr auto kFields<JournalListResult> = std::tuple{
    F("entries", &JournalListResult::Entries), F("totalCount", &JournalListResult::TotalCount),
    F("hasMore", &JournalListResult::HasMore)};

// The summary's entries can be reused because a pointer to a base's member also applies to a
// derived record, so the detail has to go on deriving from the summary. tuple_cat is evaluated
// right here, so the summary's table must stay above. The decoded Payload has no key of its own;
// DecodeResult fills it from PayloadBase64.
template <>
constexpr auto kFields<JournalEntryDetail> = std::tuple_cat(
    kFields<JournalEntrySummary>, std::tuple{F("payloadSize", &JournalEntryDetail::PayloadSize),
                                             F("payloadBase64", &JournalEntryDetail::PayloadBase64),
                                             F("payloadText", &JournalEntryDetail::PayloadText)});

template <>
constexpr auto kFields<RebuildCRDTProgress> = std::tuple{
    F("filePath", &RebuildCRDTProgress::FilePath), F("phase", &RebuildCRDTProgress::Phase),
    F("eventCount", &RebuildCRDTProgress::EventCount), F("message", &RebuildCRDTProgress::Message),
    F("error", &RebuildCRDTProgress::Error)};

template <>
constexpr auto kFields<RebuildCRDTResponse> =
    std::tuple{F("progress", &RebuildCRDTResponse::Progress)};

template <>
constexpr auto kFields<CorrelationStats> =
    std::tuple{F("matched", &CorrelationStats::Matched),
               F("unmatched", &CorrelationStats::Unmatched),
               F("conflicts", &CorrelationStats::Conflicts),
               F("totalScore", &CorrelationStats::TotalScore),
               F("averageScore", &CorrelationStats::AverageScore),
               F("backlog", &CorrelationStats::Backlog),
               F("engineAvailable", &CorrelationStats::EngineAvailable)};

template <>
constexpr auto kFields<Exchange> = std::tuple{F("exchangeId", &Exchange::ExchangeID),
                                              F("sessionId", &Exchange::SessionID),
                                              F("agentType", &Exchange::AgentType),
                                              F("actorHost", &Exchange::ActorHost),
                                              F("actorUsername", &Exchange::ActorUsername),
                                              F("userPrompt", &Exchange::UserPrompt),
                                              F("agentReply", &Exchange::AgentReply),
                                              F("startTime", &Exchange::StartTime),
                                              F("endTime", &Exchange::EndTime),
                                              F("fileCount", &Exchange::FileCount)};

template <>
constexpr auto kFields<ExchangeFile> =
    std::tuple{F("filePath", &ExchangeFile::FilePath), F("changeType", &ExchangeFile::ChangeType),
               F("version", &ExchangeFile::Version), F("timestamp", &ExchangeFile::Timestamp)};

// The exchange responses here and below are thin wrappers with one key each. The wrapper is still
// needed, because DecodeResult accepts only an object or null at the root and would refuse a bare
// array.
template <>
constexpr auto kFields<ExchangeResponse> = std::tuple{F("exchange", &ExchangeResponse::Exchange)};
template <>
constexpr auto kFields<ExchangeFilesResponse> =
    std::tuple{F("files", &ExchangeFilesResponse::Files)};
template <>
constexpr auto kFields<ExchangeListResponse> =
    std::tuple{F("exchanges", &ExchangeListResponse::Exchanges)};

template <>
constexpr auto kFields<ExchangeExportResponse> = std::tuple{
    F("filePath", &ExchangeExportResponse::FilePath), F("format", &ExchangeExportResponse::Format)};

template <>
constexpr auto kFields<SessionEnrichment> =
    std::tuple{F("sessionId", &SessionEnrichment::SessionID),
               F("episodeId", &SessionEnrichment::EpisodeID),
               F("version", &SessionEnrichment::Version),
               F("title", &SessionEnrichment::Title),
               F("intent", &SessionEnrichment::Intent),
               F("approach", &SessionEnrichment::Approach),
               F("impact", &SessionEnrichment::Impact),
               F("scope", &SessionEnrichment::Scope),
               F("technologies", &SessionEnrichment::Technologies),
               F("keyDecisions", &SessionEnrichment::KeyDecisions),
               F("challenges", &SessionEnrichment::Challenges),
               F("agentType", &SessionEnrichment::AgentType),
               F("agentModel", &SessionEnrichment::AgentModel),
               F("exchangeIds", &SessionEnrichment::ExchangeIDs),
               F("exchangeCount", &SessionEnrichment::ExchangeCount),
               F("startedAt", &SessionEnrichment::StartedAt),
               F("updatedAt", &SessionEnrichment::UpdatedAt),
               F("lastExchangeAt", &SessionEnrichment::LastExchangeAt),
               F("lastEnrichedAt", &SessionEnrichment::LastEnrichedAt),
               F("generatedAt", &SessionEnrichment::GeneratedAt),
               F("generatedBy", &SessionEnrichment::GeneratedBy)};

template <>
constexpr auto kFields<SessionListResponse> =
    std::tuple{F("sessions", &SessionListResponse::Sessions)};

template <>
constexpr auto kFields<SessionResponse> = std::tuple{F("enrichment", &SessionResponse::Enrichment),
                                                     F("exchanges", &SessionResponse::Exchanges)};

template <>
constexpr auto kFields<SessionMarkdownResponse> =
    std::tuple{F("sessionId", &SessionMarkdownResponse::SessionID),
               F("markdown", &SessionMarkdownResponse::Markdown)};

template <>
constexpr auto kFields<TimelineFileChange> = std::tuple{
    F("filePath", &TimelineFileChange::FilePath), F("changeType", &TimelineFileChange::ChangeType),
    F("version", &TimelineFileChange::Version), F("linesAdded", &TimelineFileChange::LinesAdded),
    F("linesRemoved", &TimelineFileChange::LinesRemoved)};

template <>
constexpr auto kFields<TimelineImpactSummary> =
    std::tuple{F("filesCreated", &TimelineImpactSummary::FilesCreated),
               F("filesModified", &TimelineImpactSummary::FilesModified),
               F("filesDeleted", &TimelineImpactSummary::FilesDeleted),
               F("linesAdded", &TimelineImpactSummary::LinesAdded),
               F("linesRemoved", &TimelineImpactSummary::LinesRemoved),
               F("summary", &TimelineImpactSummary::Summary)};

// Written by hand because a table entry holds one key for each field, while some members here may
// arrive in either of two spellings, camel case or snake case. Where both are present the camel
// case one wins.
void Read(Reader& r, const Json& j, CollabDecision& e) {
  StrEither(r, j, "decisionId", "decision_id", e.DecisionID);
  r.Str(j, "title", e.Title);
  r.Str(j, "rationale", e.Rationale);
  r.Strs(j, "owners", e.Owners);
  StrEither(r, j, "dueDate", "due_date", e.DueDate);
  r.Dbl(j, "confidence", e.Confidence);
  // The same rule as StrEither, spelled out because that helper handles only a single string. A
  // null sourceQuotes counts as present, so source_quotes is not looked at and the list stays as
  // it was.
  if (base::json::Find(j, "sourceQuotes")) {
    r.Strs(j, "sourceQuotes", e.SourceQuotes);
  } else {
    r.Strs(j, "source_quotes", e.SourceQuotes);
  }
}

template <>
constexpr auto kFields<DecisionEnrichment> =
    std::tuple{F("exchangeId", &DecisionEnrichment::ExchangeID),
               F("title", &DecisionEnrichment::Title),
               F("intent", &DecisionEnrichment::Intent),
               F("approach", &DecisionEnrichment::Approach),
               F("impact", &DecisionEnrichment::Impact),
               F("tags", &DecisionEnrichment::Tags),
               F("phase", &DecisionEnrichment::Phase),
               F("complexity", &DecisionEnrichment::Complexity),
               F("generatedAt", &DecisionEnrichment::GeneratedAt),
               F("generatedBy", &DecisionEnrichment::GeneratedBy)};

// One flat record carries the members of several kinds of entry: sessions, exchanges, collab
// sessions, snapshots and digests. The type key is read like the others and doesn't select which
// of them apply; members that an entry lacks just keep their defaults. Code that uses an entry has
// to look at Type before it trusts a group of fields.
template <>
constexpr auto kFields<TimelineEntry> =
    std::tuple{F("type", &TimelineEntry::Type),
               F("timestamp", &TimelineEntry::Timestamp),
               F("sessionId", &TimelineEntry::SessionID),
               F("sessionEnrichment", &TimelineEntry::SessionEnrichment),
               F("exchangeCount", &TimelineEntry::ExchangeCount),
               F("duration", &TimelineEntry::Duration),
               F("exchanges", &TimelineEntry::Exchanges),
               F("exchangeId", &TimelineEntry::ExchangeID),
               F("agentType", &TimelineEntry::AgentType),
               F("agentModel", &TimelineEntry::AgentModel),
               F("actorHost", &TimelineEntry::ActorHost),
               F("actorUsername", &TimelineEntry::ActorUsername),
               F("userPrompt", &TimelineEntry::UserPrompt),
               F("agentReply", &TimelineEntry::AgentReply),
               F("inferredIntent", &TimelineEntry::InferredIntent),
               F("collabSessionId", &TimelineEntry::CollabSessionID),
               F("collabSessionName", &TimelineEntry::CollabSessionName),
               F("collabDecisions", &TimelineEntry::CollabDecisions),
               F("collabParticipants", &TimelineEntry::CollabParticipants),
               F("snapshotId", &TimelineEntry::SnapshotID),
               F("triggerType", &TimelineEntry::TriggerType),
               F("snapshotTitle", &TimelineEntry::SnapshotTitle),
               F("documentCount", &TimelineEntry::DocumentCount),
               F("gitCommitSha", &TimelineEntry::GitCommitSha),
               F("digestId", &TimelineEntry::DigestID),
               F("digestTitle", &TimelineEntry::DigestTitle),
               F("digestDescription", &TimelineEntry::DigestDescription),
               F("digestStatus", &TimelineEntry::DigestStatus),
               F("digestSessionCount", &TimelineEntry::DigestSessionCount),
               F("digestSessionIds", &TimelineEntry::DigestSessionIDs),
               F("belongsToDigestId", &TimelineEntry::BelongsToDigestID),
               F("belongsToDigestTitle", &TimelineEntry::BelongsToDigestTitle),
               F("belongsToDigestStatus", &TimelineEntry::BelongsToDigestStatus),
               F("fileChanges", &TimelineEntry::FileChanges),
               F("impact", &TimelineEntry::Impact),
               F("enrichment", &TimelineEntry::Enrichment)};

template <>
constexpr auto kFields<TimelineResponse> = std::tuple{
    F("entries", &TimelineResponse::Entries), F("totalCount", &TimelineResponse::TotalCount),
    F("hasMore", &TimelineResponse::HasMore)};

template <>
constexpr auto kFields<AskEnrichment> =
    std::tuple{F("summary", &AskEnrichment::Summary), F("tags", &AskEnrichment::Tags)};

template <>
constexpr auto kFields<AskCodeMatch> = std::tuple{
    F("filePath", &AskCodeMatch::FilePath), F("lineNumber", &AskCodeMatch::LineNumber),
    F("snippet", &AskCodeMatch::Snippet), F("contextLines", &AskCodeMatch::ContextLines)};

// As with TimelineEntry, type is plain data here. It has no influence on which of the other keys
// are read, and none of them is required.
template <>
constexpr auto kFields<AskResult> = std::tuple{F("type", &AskResult::Type),
                                               F("exchangeId", &AskResult::ExchangeID),
                                               F("sessionId", &AskResult::SessionID),
                                               F("timestamp", &AskResult::Timestamp),
                                               F("title", &AskResult::Title),
                                               F("summary", &AskResult::Summary),
                                               F("agentReply", &AskResult::AgentReply),
                                               F("userPrompt", &AskResult::UserPrompt),
                                               F("files", &AskResult::Files),
                                               F("enrichment", &AskResult::Enrichment),
                                               F("score", &AskResult::Score),
                                               F("codeMatches", &AskResult::CodeMatches)};

template <>
constexpr auto kFields<AskTrace> =
    std::tuple{F("step", &AskTrace::Step), F("tool", &AskTrace::Tool),
               F("arguments", &AskTrace::Arguments), F("resultSummary", &AskTrace::ResultSummary)};

template <>
constexpr auto kFields<AskResponse> = std::tuple{F("sessionId", &AskResponse::SessionID),
                                                 F("answer", &AskResponse::Answer),
                                                 F("results", &AskResponse::Results),
                                                 F("traces", &AskResponse::Traces),
                                                 F("hasMore", &AskResponse::HasMore),
                                                 F("episode", &AskResponse::Episode),
                                                 F("mode", &AskResponse::Mode)};

template <>
constexpr auto kFields<AskTracesPage> =
    std::tuple{F("traces", &AskTracesPage::Traces), F("nextOffset", &AskTracesPage::NextOffset)};

template <>
constexpr auto kFields<AskStatus> =
    std::tuple{F("episode", &AskStatus::Episode), F("mode", &AskStatus::Mode)};

// success is an ordinary member: a reply that says false still decodes without an error. A failed
// DecodeResult means that the JSON didn't fit the record, so callers have to check Success
// separately.
template <>
constexpr auto kFields<RestoreFileResponse> =
    std::tuple{F("success", &RestoreFileResponse::Success),
               F("filePath", &RestoreFileResponse::FilePath),
               F("targetPath", &RestoreFileResponse::TargetPath),
               F("backupPath", &RestoreFileResponse::BackupPath),
               F("restoredSize", &RestoreFileResponse::RestoredSize),
               F("restoreId", &RestoreFileResponse::RestoreID),
               F("restoreVersion", &RestoreFileResponse::RestoreVersion),
               F("journalEntryId", &RestoreFileResponse::JournalEntryID),
               F("operation", &RestoreFileResponse::Operation),
               F("deleted", &RestoreFileResponse::Deleted)};

// error belongs to a single file, so one failing file neither makes the decode fail nor hides the
// results of the others.
template <>
constexpr auto kFields<RestoreExchangeFileResult> =
    std::tuple{F("filePath", &RestoreExchangeFileResult::FilePath),
               F("targetPath", &RestoreExchangeFileResult::TargetPath),
               F("backupPath", &RestoreExchangeFileResult::BackupPath),
               F("restoreId", &RestoreExchangeFileResult::RestoreID),
               F("restoreVersion", &RestoreExchangeFileResult::RestoreVersion),
               F("journalEntryId", &RestoreExchangeFileResult::JournalEntryID),
               F("operation", &RestoreExchangeFileResult::Operation),
               F("error", &RestoreExchangeFileResult::Error)};

template <>
constexpr auto kFields<RestoreExchangeResponse> =
    std::tuple{F("exchangeId", &RestoreExchangeResponse::ExchangeID),
               F("restoreId", &RestoreExchangeResponse::RestoreID),
               F("files", &RestoreExchangeResponse::Files)};

template <>
constexpr auto kFields<PopulateBaselineResult> =
    std::tuple{F("filesPopulated", &PopulateBaselineResult::FilesPopulated),
               F("skipped", &PopulateBaselineResult::Skipped)};

template <>
constexpr auto kFields<episode::Metadata> =
    std::tuple{F("id", &episode::Metadata::ID),
               F("name", &episode::Metadata::Name),
               F("parentEpisode", &episode::Metadata::ParentEpisode),
               F("description", &episode::Metadata::Description),
               F("status", &episode::Metadata::Status),
               F("createdAt", &episode::Metadata::CreatedAt),
               F("updatedAt", &episode::Metadata::UpdatedAt)};

template <>
constexpr auto kFields<EpisodeListResponse> = std::tuple{
    F("active", &EpisodeListResponse::Active), F("episodes", &EpisodeListResponse::Episodes)};

// The key changeType fills the member Change; key and member names differ here, so one can't be
// derived from the other when entries are edited.
template <>
constexpr auto kFields<episode::FileSnapshot> = std::tuple{
    F("path", &episode::FileSnapshot::Path), F("size", &episode::FileSnapshot::Size),
    F("content", &episode::FileSnapshot::Content), F("changeType", &episode::FileSnapshot::Change)};

template <>
constexpr auto kFields<episode::EpisodeSnapshot> = std::tuple{
    F("episode", &episode::EpisodeSnapshot::Episode), F("files", &episode::EpisodeSnapshot::Files)};

// The keys from here on start with a capital for a number of the episode records, while the
// snapshot records above use lower camel case. The spelling is part of the JSON format, so
// bringing the tables into one style would make members go missing without an error.
template <>
constexpr auto kFields<episode::FileDiff> = std::tuple{
    F("Path", &episode::FileDiff::Path), F("LeftContent", &episode::FileDiff::LeftContent),
    F("RightContent", &episode::FileDiff::RightContent),
    F("LeftExists", &episode::FileDiff::LeftExists),
    F("RightExists", &episode::FileDiff::RightExists)};

template <>
constexpr auto kFields<episode::EpisodeDiff> =
    std::tuple{F("Left", &episode::EpisodeDiff::Left),
               F("Right", &episode::EpisodeDiff::Right),
               F("Files", &episode::EpisodeDiff::Files),
               F("OnlyLeft", &episode::EpisodeDiff::OnlyLeft),
               F("OnlyRight", &episode::EpisodeDiff::OnlyRight),
               F("Identical", &episode::EpisodeDiff::Identical)};

template <>
constexpr auto kFields<episode::ExchangeContext> =
    std::tuple{F("SessionID", &episode::ExchangeContext::SessionID),
               F("ExchangeID", &episode::ExchangeContext::ExchangeID),
               F("Timestamp", &episode::ExchangeContext::Timestamp),
               F("AgentType", &episode::ExchangeContext::AgentType),
               F("AgentModel", &episode::ExchangeContext::AgentModel),
               F("UserPrompt", &episode::ExchangeContext::UserPrompt),
               F("AgentReply", &episode::ExchangeContext::AgentReply),
               F("ChangeType", &episode::ExchangeContext::ChangeType),
               F("ContentDiff", &episode::ExchangeContext::ContentDiff)};

// Lower camel case keys again, although the FileConflict table below names its LLMAnalysis member
// with a capital. The two styles meet inside one JSON object, and each table has to keep its own.
template <>
constexpr auto kFields<episode::LLMAnalysis> =
    std::tuple{F("hasSemanticConflict", &episode::LLMAnalysis::HasSemanticConflict),
               F("conflictDescription", &episode::LLMAnalysis::ConflictDescription),
               F("suggestedResolution", &episode::LLMAnalysis::SuggestedResolution),
               F("suggestedCode", &episode::LLMAnalysis::SuggestedCode),
               F("confidence", &episode::LLMAnalysis::Confidence),
               F("reviewNeeded", &episode::LLMAnalysis::ReviewNeeded)};

// Has no decode instantiation of its own at the end; conflicts are read through List in the
// IntegrationResult overload just below.
template <>
constexpr auto kFields<episode::FileConflict> =
    std::tuple{F("FilePath", &episode::FileConflict::FilePath),
               F("ConflictType", &episode::FileConflict::ConflictType),
               F("SourceExists", &episode::FileConflict::SourceExists),
               F("TargetExists", &episode::FileConflict::TargetExists),
               F("SourceContent", &episode::FileConflict::SourceContent),
               F("TargetContent", &episode::FileConflict::TargetContent),
               F("SourceChanges", &episode::FileConflict::SourceChanges),
               F("TargetChanges", &episode::FileConflict::TargetChanges),
               F("MergedContent", &episode::FileConflict::MergedContent),
               F("SuggestedContent", &episode::FileConflict::SuggestedContent),
               F("LLMAnalysis", &episode::FileConflict::LLMAnalysis)};

// Written by hand because Conflicts holds shared pointers, and Get has no case for those: List
// would look for a table for the pointer type and fail to compile. The other members go through
// the same readers that a table would use, so their rules on null and wrong types are unchanged.
void Read(Reader& r, const Json& j, episode::IntegrationResult& e) {
  r.Str(j, "SourceEpisode", e.SourceEpisode);
  r.Str(j, "TargetEpisode", e.TargetEpisode);
  r.Str(j, "Mode", e.Mode);
  r.Int(j, "TotalFiles", e.TotalFiles);
  r.Int(j, "ConflictedFiles", e.ConflictedFiles);
  r.Int(j, "AutoMergedFiles", e.AutoMergedFiles);
  // The test has to be made here too, although List makes it again. Without it a missing or null
  // member would still reach the assignment below and replace Conflicts with an empty list.
  if (const Json* v = base::json::Find(j, "Conflicts"); v && !v->is_null()) {
    std::vector<episode::FileConflict> list;
    r.List(j, "Conflicts", list);
    std::vector<std::shared_ptr<episode::FileConflict>> conflicts;
    // Each conflict is moved into an object of its own, so the pointers made here are never null.
    // A null element in the JSON gives a pointer to a default FileConflict, because List has
    // already put one in its place.
    for (auto& c : list) conflicts.push_back(std::make_shared<episode::FileConflict>(std::move(c)));
    e.Conflicts = std::move(conflicts);
  }
  // Like success in the restore response, a false value here is data and not a decode error;
  // ErrorMessage then comes back inside a decoded record.
  r.Bool(j, "Success", e.Success);
  r.Str(j, "ErrorMessage", e.ErrorMessage);
}

template <>
constexpr auto kFields<episode::AppliedFile> = std::tuple{
    F("FilePath", &episode::AppliedFile::FilePath), F("Action", &episode::AppliedFile::Action)};

template <>
constexpr auto kFields<episode::SkippedFile> = std::tuple{
    F("FilePath", &episode::SkippedFile::FilePath), F("Reason", &episode::SkippedFile::Reason)};

template <>
constexpr auto kFields<episode::TreeNote> = std::tuple{
    F("FilePath", &episode::TreeNote::FilePath), F("BackupPath", &episode::TreeNote::BackupPath),
    F("Reason", &episode::TreeNote::Reason)};

template <>
constexpr auto kFields<episode::ApplyReport> = std::tuple{
    F("Applied", &episode::ApplyReport::Applied), F("Skipped", &episode::ApplyReport::Skipped),
    F("SkippedFiles", &episode::ApplyReport::SkippedFiles),
    F("Backups", &episode::ApplyReport::Backups),
    F("NotWritten", &episode::ApplyReport::NotWritten)};

template <>
constexpr auto kFields<TreeLoss> =
    std::tuple{F("FilePath", &TreeLoss::FilePath), F("KeptIn", &TreeLoss::KeptIn)};

template <>
constexpr auto kFields<EpisodePreview> =
    std::tuple{F("From", &EpisodePreview::From),
               F("To", &EpisodePreview::To),
               F("Planned", &EpisodePreview::Planned),
               F("Skipped", &EpisodePreview::Skipped),
               F("SkippedFiles", &EpisodePreview::SkippedFiles),
               F("Overwritten", &EpisodePreview::Overwritten),
               F("Removed", &EpisodePreview::Removed)};

// error and noChanges describe the outcome as data. A reply with an error text decodes normally,
// so a caller that tests only the Result from DecodeResult would miss it.
template <>
constexpr auto kFields<SyncToGitResponse> =
    std::tuple{F("noChanges", &SyncToGitResponse::NoChanges),
               F("message", &SyncToGitResponse::Message),
               F("commitSha", &SyncToGitResponse::CommitSha),
               F("branch", &SyncToGitResponse::Branch),
               F("commitMessage", &SyncToGitResponse::CommitMessage),
               F("fileCount", &SyncToGitResponse::FileCount),
               F("exchangeCount", &SyncToGitResponse::ExchangeCount),
               F("manualChangeCount", &SyncToGitResponse::ManualChangeCount),
               F("syncedEntryCount", &SyncToGitResponse::SyncedEntryCount),
               F("syncedToExistingCount", &SyncToGitResponse::SyncedToExistingCount),
               F("lastSyncCommit", &SyncToGitResponse::LastSyncCommit),
               F("error", &SyncToGitResponse::Error)};

template <>
constexpr auto kFields<SnapshotCreateResponse> =
    std::tuple{F("snapshotId", &SnapshotCreateResponse::SnapshotID),
               F("episodeName", &SnapshotCreateResponse::EpisodeName),
               F("timestamp", &SnapshotCreateResponse::Timestamp),
               F("triggerType", &SnapshotCreateResponse::TriggerType),
               F("documentCount", &SnapshotCreateResponse::DocumentCount)};

// The members a snapshot's summary and its detail share.
template <class E>
constexpr auto SnapshotHeader() {
  // A template over the record, so the member pointers are typed for E itself. The two snapshot
  // records can therefore share these keys without a common base, unlike the journal tables, which
  // rely on one. A member added here must exist under the same name in both records.
  return std::tuple{F("snapshotId", &E::SnapshotID), F("episodeName", &E::EpisodeName),
                    F("timestamp", &E::Timestamp),   F("triggerType", &E::TriggerType),
                    F("sessionId", &E::SessionID),   F("gitCommitSha", &E::GitCommitSha),
                    F("title", &E::Title),           F("actorUsername", &E::ActorUsername),
                    F("actorHost", &E::ActorHost)};
}

// Adds only a count of the documents, where the detail below carries the document heads
// themselves. SnapshotHeader must be defined above both tables, since they call it in a constant
// expression.
template <>
constexpr auto kFields<SnapshotSummary> =
    std::tuple_cat(SnapshotHeader<SnapshotSummary>(),
                   std::tuple{F("documentCount", &SnapshotSummary::DocumentCount)});

template <>
constexpr auto kFields<SnapshotListResponse> = std::tuple{
    F("snapshots", &SnapshotListResponse::Snapshots), F("hasMore", &SnapshotListResponse::HasMore)};

template <>
constexpr auto kFields<SnapshotDocumentHead> =
    std::tuple{F("documentId", &SnapshotDocumentHead::DocumentID),
               F("filePath", &SnapshotDocumentHead::FilePath),
               F("heads", &SnapshotDocumentHead::Heads),
               F("lastExchangeId", &SnapshotDocumentHead::LastExchangeID),
               F("lastSessionId", &SnapshotDocumentHead::LastSessionID),
               F("docType", &SnapshotDocumentHead::DocType)};

template <>
constexpr auto kFields<SnapshotDetail> =
    std::tuple_cat(SnapshotHeader<SnapshotDetail>(),
                   std::tuple{F("documentHeads", &SnapshotDetail::DocumentHeads)});

// found is read independently of snapshot, and the two are not checked against each other. A reply
// with found set to false is a successful decode, so look at Found before using Snapshot.
template <>
constexpr auto kFields<SnapshotGetResponse> = std::tuple{
    F("found", &SnapshotGetResponse::Found), F("snapshot", &SnapshotGetResponse::Snapshot)};

template <>
constexpr auto kFields<SnapshotFileState> = std::tuple{
    F("filePath", &SnapshotFileState::FilePath), F("documentId", &SnapshotFileState::DocumentID),
    F("content", &SnapshotFileState::Content), F("heads", &SnapshotFileState::Heads),
    F("timestamp", &SnapshotFileState::Timestamp)};

template <>
constexpr auto kFields<SnapshotFileDiff> = std::tuple{
    F("filePath", &SnapshotFileDiff::FilePath), F("documentId", &SnapshotFileDiff::DocumentID),
    F("baseHeads", &SnapshotFileDiff::BaseHeads), F("newHeads", &SnapshotFileDiff::NewHeads)};

// Again found is plain data. The three file lists are read separately, and nothing here checks
// that a path appears in only one of them.
template <>
constexpr auto kFields<SnapshotDiffResponse> =
    std::tuple{F("found", &SnapshotDiffResponse::Found),
               F("baseSnapshot", &SnapshotDiffResponse::BaseSnapshot),
               F("targetSnapshot", &SnapshotDiffResponse::TargetSnapshot),
               F("filesAdded", &SnapshotDiffResponse::FilesAdded),
               F("filesRemoved", &SnapshotDiffResponse::FilesRemoved),
               F("filesModified", &SnapshotDiffResponse::FilesModified)};

template <>
constexpr auto kFields<DigestCreateResponse> =
    std::tuple{F("digestId", &DigestCreateResponse::DigestID),
               F("episodeName", &DigestCreateResponse::EpisodeName),
               F("title", &DigestCreateResponse::Title),
               F("status", &DigestCreateResponse::Status),
               F("sessionCount", &DigestCreateResponse::SessionCount),
               F("createdAt", &DigestCreateResponse::CreatedAt)};

template <>
constexpr auto kFields<DigestSummary> = std::tuple{F("digestId", &DigestSummary::DigestID),
                                                   F("episodeName", &DigestSummary::EpisodeName),
                                                   F("title", &DigestSummary::Title),
                                                   F("status", &DigestSummary::Status),
                                                   F("sessionCount", &DigestSummary::SessionCount),
                                                   F("fileCount", &DigestSummary::FileCount),
                                                   F("createdAt", &DigestSummary::CreatedAt),
                                                   F("updatedAt", &DigestSummary::UpdatedAt)};

template <>
constexpr auto kFields<DigestListResponse> =
    std::tuple{F("digests", &DigestListResponse::Digests), F("total", &DigestListResponse::Total),
               F("hasMore", &DigestListResponse::HasMore)};

template <>
constexpr auto kFields<DigestSession> =
    std::tuple{F("sessionId", &DigestSession::SessionID),
               F("title", &DigestSession::Title),
               F("exchangeCount", &DigestSession::ExchangeCount),
               F("fileCount", &DigestSession::FileCount),
               F("startedAt", &DigestSession::StartedAt),
               F("endedAt", &DigestSession::EndedAt),
               F("intent", &DigestSession::Intent),
               F("scope", &DigestSession::Scope),
               F("agentType", &DigestSession::AgentType)};

template <>
constexpr auto kFields<DigestFileChange> =
    std::tuple{F("filePath", &DigestFileChange::FilePath),
               F("documentId", &DigestFileChange::DocumentID),
               F("changeType", &DigestFileChange::ChangeType),
               F("linesAdded", &DigestFileChange::LinesAdded),
               F("linesRemoved", &DigestFileChange::LinesRemoved),
               F("exchangeIds", &DigestFileChange::ExchangeIDs),
               F("sessionIds", &DigestFileChange::SessionIDs)};

template <>
constexpr auto kFields<DigestSummaryInfo> =
    std::tuple{F("overview", &DigestSummaryInfo::Overview),
               F("technologies", &DigestSummaryInfo::Technologies),
               F("scope", &DigestSummaryInfo::Scope),
               F("sessionCount", &DigestSummaryInfo::SessionCount),
               F("exchangeCount", &DigestSummaryInfo::ExchangeCount),
               F("fileCount", &DigestSummaryInfo::FileCount),
               F("linesAdded", &DigestSummaryInfo::LinesAdded),
               F("linesRemoved", &DigestSummaryInfo::LinesRemoved)};

template <>
constexpr auto kFields<DigestActorInfo> = std::tuple{F("username", &DigestActorInfo::Username),
                                                     F("hostname", &DigestActorInfo::Hostname)};

template <>
constexpr auto kFields<DigestFlowAnalysis> = std::tuple{
    F("hasChanges", &DigestFlowAnalysis::HasChanges), F("before", &DigestFlowAnalysis::Before),
    F("after", &DigestFlowAnalysis::After), F("narrative", &DigestFlowAnalysis::Narrative),
    F("diagram", &DigestFlowAnalysis::Diagram)};

template <>
constexpr auto kFields<DigestCodeExplanation> =
    std::tuple{F("overview", &DigestCodeExplanation::Overview),
               F("components", &DigestCodeExplanation::Components),
               F("algorithms", &DigestCodeExplanation::Algorithms)};

template <>
constexpr auto kFields<DigestAnalysis> = std::tuple{
    F("userFlow", &DigestAnalysis::UserFlow),       F("dataFlow", &DigestAnalysis::DataFlow),
    F("codeExplain", &DigestAnalysis::CodeExplain), F("generatedAt", &DigestAnalysis::GeneratedAt),
    F("generatedBy", &DigestAnalysis::GeneratedBy), F("status", &DigestAnalysis::Status)};

// The full form of a digest, with sessions and file changes that the DigestSummary table lacks. It
// has no decode instantiation of its own and is reached through the response that wraps it.
template <>
constexpr auto kFields<DigestDetail> =
    std::tuple{F("digestId", &DigestDetail::DigestID),
               F("episodeName", &DigestDetail::EpisodeName),
               F("title", &DigestDetail::Title),
               F("description", &DigestDetail::Description),
               F("status", &DigestDetail::Status),
               F("baselineSnapshotId", &DigestDetail::BaselineSnapshotID),
               F("currentSnapshotId", &DigestDetail::CurrentSnapshotID),
               F("sessions", &DigestDetail::Sessions),
               F("filesAdded", &DigestDetail::FilesAdded),
               F("filesModified", &DigestDetail::FilesModified),
               F("filesDeleted", &DigestDetail::FilesDeleted),
               F("summary", &DigestDetail::Summary),
               F("keyDecisions", &DigestDetail::KeyDecisions),
               F("createdAt", &DigestDetail::CreatedAt),
               F("updatedAt", &DigestDetail::UpdatedAt),
               F("createdBy", &DigestDetail::CreatedBy),
               F("reviewNote", &DigestDetail::ReviewNote),
               F("analysis", &DigestDetail::Analysis)};

// Follows the same convention as the snapshot lookup: a digest that doesn't exist is reported
// through found, not as a decode error.
template <>
constexpr auto kFields<DigestGetResponse> =
    std::tuple{F("found", &DigestGetResponse::Found), F("digest", &DigestGetResponse::Digest)};

template <>
constexpr auto kFields<TraceLineRange> =
    std::tuple{F("start", &TraceLineRange::Start), F("end", &TraceLineRange::End)};

template <>
constexpr auto kFields<TracedFile> =
    std::tuple{F("filePath", &TracedFile::FilePath), F("commitSha", &TracedFile::CommitSha),
               F("uncommitted", &TracedFile::Uncommitted), F("ranges", &TracedFile::Ranges)};

template <>
constexpr auto kFields<TraceResult> =
    std::tuple{F("exchangeId", &TraceResult::ExchangeID), F("sessionId", &TraceResult::SessionID),
               F("userPrompt", &TraceResult::UserPrompt), F("files", &TraceResult::Files)};

template <>
constexpr auto kFields<FileState> = std::tuple{F("path", &FileState::Path),
                                               F("version", &FileState::Version),
                                               F("hash", &FileState::Hash),
                                               F("size", &FileState::Size),
                                               F("modTime", &FileState::ModTime),
                                               F("changeType", &FileState::ChangeType),
                                               F("exchangeId", &FileState::ExchangeID),
                                               F("agentType", &FileState::AgentType),
                                               F("sessionId", &FileState::SessionID),
                                               F("userPrompt", &FileState::UserPrompt),
                                               F("agentReply", &FileState::AgentReply)};

// Written by hand because FileTypes is a map whose keys come from the data, and a table can only
// name keys known at compile time.
void Read(Reader& r, const Json& j, StateStats& e) {
  r.Int(j, "totalFiles", e.TotalFiles);
  r.Int(j, "totalSize", e.TotalSize);
  if (const Json* v = base::json::Find(j, "fileTypes"); v && !v->is_null()) {
    if (!v->is_object()) {
      // Says the same as Reader's mismatch(), which is private, so the text is spelled out. The
      // members after it are still read, as happens after errors elsewhere.
      r.fail("member fileTypes: want a JSON object");
    } else {
      for (const auto& [ext, count] : v->items()) {
        int64_t n = 0;
        // Wraps the single count in a one-member object so that Int can apply its checks and name
        // the extension in an error. For {"go": 12} it builds {"go": 12} again, reads 12 into n
        // and stores it under go; with more extensions each gets its own small object. A null
        // count leaves n at 0, so the extension is still listed, with 0.
        r.Int(Json{{ext, count}}, ext, n);
        e.FileTypes[ext] = n;
      }
    }
  }
  r.Int(j, "directories", e.Directories);
  r.Int(j, "newFiles", e.NewFiles);
  r.Int(j, "modifiedFiles", e.ModifiedFiles);
  r.Int(j, "deletedFiles", e.DeletedFiles);
  r.Int(j, "unchangedFiles", e.UnchangedFiles);
}

// A StateStats has no table, so when Get recurses into one, overload resolution picks the
// handwritten Read above. Adding a kFields table for it would have no effect on reading while that
// overload exists.
template <>
constexpr auto kFields<ProjectStateResponse> =
    std::tuple{F("exchangeId", &ProjectStateResponse::ExchangeID),
               F("timestamp", &ProjectStateResponse::Timestamp),
               F("files", &ProjectStateResponse::Files), F("stats", &ProjectStateResponse::Stats)};

// Tells a record that has a table from any other type, by checking whether kFields still is the
// empty default. The remove_cvref_t matters: constexpr makes the table's type const, and a const
// tuple never equals the plain one, so without it even std::string would count as a record. A
// type's table has to be declared before this is first instantiated for that type.
template <class T>
constexpr bool kHasFields =
    !std::is_same_v<std::remove_cvref_t<decltype(kFields<T>)>, std::tuple<>>;

// A parameter record's members as the daemon takes them: a field marked
// kOmitEmpty is left out when empty, an optional one when unset.
template <class T>
Json Write(const T& record) {
  // Starts as an object and not as a null value, so a request with all its fields left out is sent
  // as {}.
  Json j = Json::object();
  base::json::ForEachField(record, kFields<T>, [&](const auto& field, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    std::string key(field.key);
    if constexpr (std::is_same_v<M, base::Time>) {
      // Times are tested first and written in any case: the kOmitEmpty check comes later in the
      // chain, so the mark has no effect on a plain base::Time.
      j[key] = base::json::EncodeTime(value);
    } else if constexpr (kHasFields<M>) {
      // A nested record is written even if all of its own members were left out, and then appears
      // as {}. The kOmitEmpty mark has no effect on it either.
      j[key] = Write(value);
    } else if constexpr (IsOptional<M>::value) {
      // Only being set counts here, not the value: an optional that holds false or 0 is written,
      // an unset one is left out. This is the way to send an explicit zero in a field that may
      // also be absent.
      if (value) j[key] = *value;
    } else if (field.empty == base::json::kOmitEmpty && value == M{}) {
      // Leaves the lambda for this one field; the walk goes on with the next. Empty means equal to
      // a default-built value, so "", 0, false and an empty vector are all dropped, and the
      // receiver can't tell such a value from a field that was never set.
      return;
    } else {
      // What gets here is either not marked kOmitEmpty or not empty, and its type must be one that
      // Json can be assigned from directly.
      j[key] = value;
    }
  });
  return j;
}

// matched and processed are the two without kOmitEmpty, so a false in either is written and can be
// told apart from no filter at all. For a marked number such as limit, a plain 0 means the key is
// not sent.
template <>
constexpr auto kFields<JournalListRequest> =
    std::tuple{F("ids", &JournalListRequest::IDs, kOmitEmpty),
               F("source", &JournalListRequest::Source, kOmitEmpty),
               F("type", &JournalListRequest::Type, kOmitEmpty),
               F("filePath", &JournalListRequest::FilePath, kOmitEmpty),
               F("exchangeId", &JournalListRequest::ExchangeID, kOmitEmpty),
               F("sessionId", &JournalListRequest::SessionID, kOmitEmpty),
               F("agentType", &JournalListRequest::AgentType, kOmitEmpty),
               F("operation", &JournalListRequest::Operation, kOmitEmpty),
               F("parentId", &JournalListRequest::ParentID, kOmitEmpty),
               F("restoreId", &JournalListRequest::RestoreID, kOmitEmpty),
               F("matched", &JournalListRequest::Matched),
               F("processed", &JournalListRequest::Processed),
               F("start", &JournalListRequest::Start, kOmitEmpty),
               F("end", &JournalListRequest::End, kOmitEmpty),
               F("orderBy", &JournalListRequest::OrderBy, kOmitEmpty),
               F("limit", &JournalListRequest::Limit, kOmitEmpty),
               F("offset", &JournalListRequest::Offset, kOmitEmpty)};

// All four fields are marked, so a request in which each is empty comes out as {} and the daemon
// sees no options.
template <>
constexpr auto kFields<RebuildCRDTRequest> =
    std::tuple{F("file", &RebuildCRDTRequest::File, kOmitEmpty),
               F("dryRun", &RebuildCRDTRequest::DryRun, kOmitEmpty),
               F("verify", &RebuildCRDTRequest::Verify, kOmitEmpty),
               F("clearExisting", &RebuildCRDTRequest::ClearExisting, kOmitEmpty)};

// since and until carry no mark, so they are left out only if they are optionals that are unset;
// the other fields disappear as soon as they are empty.
template <>
constexpr auto kFields<ExchangeFilter> =
    std::tuple{F("since", &ExchangeFilter::Since), F("until", &ExchangeFilter::Until),
               F("agentType", &ExchangeFilter::AgentType, kOmitEmpty),
               F("sessionId", &ExchangeFilter::SessionID, kOmitEmpty),
               F("limit", &ExchangeFilter::Limit, kOmitEmpty)};

template <>
constexpr auto kFields<SessionFilter> = std::tuple{
    F("since", &SessionFilter::Since), F("agentType", &SessionFilter::AgentType, kOmitEmpty),
    F("episodeId", &SessionFilter::EpisodeID, kOmitEmpty),
    F("limit", &SessionFilter::Limit, kOmitEmpty)};

// includeManual lacks the mark that the other include flags carry, so a false value is written out
// explicitly. Adding kOmitEmpty for the sake of symmetry would change the request: a plain false
// would no longer be sent.
template <>
constexpr auto kFields<TimelineRequest> =
    std::tuple{F("since", &TimelineRequest::Since, kOmitEmpty),
               F("until", &TimelineRequest::Until, kOmitEmpty),
               F("filePattern", &TimelineRequest::FilePattern, kOmitEmpty),
               F("agentType", &TimelineRequest::AgentType, kOmitEmpty),
               F("limit", &TimelineRequest::Limit, kOmitEmpty),
               F("includeManual", &TimelineRequest::IncludeManual),
               F("viewMode", &TimelineRequest::ViewMode, kOmitEmpty),
               F("expandSessions", &TimelineRequest::ExpandSessions, kOmitEmpty),
               F("includeSnapshots", &TimelineRequest::IncludeSnapshots, kOmitEmpty),
               F("includeDigests", &TimelineRequest::IncludeDigests, kOmitEmpty),
               F("focusDigestId", &TimelineRequest::FocusDigestID, kOmitEmpty)};

// Must stay above the ToJson functions: writing AskFilters there instantiates kFields for it, and
// a table declared after that point would be an error.
template <>
constexpr auto kFields<AskFilters> =
    std::tuple{F("tags", &AskFilters::Tags, kOmitEmpty),
               F("authors", &AskFilters::Authors, kOmitEmpty),
               F("agentTypes", &AskFilters::AgentTypes, kOmitEmpty),
               F("since", &AskFilters::Since, kOmitEmpty),
               F("until", &AskFilters::Until, kOmitEmpty),
               F("includeManual", &AskFilters::IncludeManual, kOmitEmpty)};

// query is unmarked, so it is present in the request even when it is empty. filters is unmarked
// too, while the ids and the limit are left out when they hold nothing.
template <>
constexpr auto kFields<AskRequest> =
    std::tuple{F("sessionId", &AskRequest::SessionID, kOmitEmpty), F("query", &AskRequest::Query),
               F("limit", &AskRequest::Limit, kOmitEmpty), F("filters", &AskRequest::Filters),
               F("episode", &AskRequest::Episode, kOmitEmpty)};

// exchangeId is written even when empty, so the request always names its target field; files and
// targetOverrides appear only when they hold something.
template <>
constexpr auto kFields<RestoreExchangeRequest> =
    std::tuple{F("exchangeId", &RestoreExchangeRequest::ExchangeID),
               F("files", &RestoreExchangeRequest::Files, kOmitEmpty),
               F("targetOverrides", &RestoreExchangeRequest::TargetOverrides, kOmitEmpty)};

template <>
constexpr auto kFields<SyncToGitRequest> =
    std::tuple{F("dryRun", &SyncToGitRequest::DryRun, kOmitEmpty),
               F("customMessage", &SyncToGitRequest::CustomMessage, kOmitEmpty)};

// title is the one field without the mark and is written even when empty. The others, sinceLast
// included, are sent only when they differ from their empty value.
template <>
constexpr auto kFields<DigestCreateOptions> =
    std::tuple{F("title", &DigestCreateOptions::Title),
               F("description", &DigestCreateOptions::Description, kOmitEmpty),
               F("sessionIds", &DigestCreateOptions::SessionIDs, kOmitEmpty),
               F("baselineSnapshotId", &DigestCreateOptions::BaselineSnapshotID, kOmitEmpty),
               F("currentSnapshotId", &DigestCreateOptions::CurrentSnapshotID, kOmitEmpty),
               F("sinceLast", &DigestCreateOptions::SinceLast, kOmitEmpty)};

}  // namespace

// Write and the tables are local to this file, so these overloads are the way in from outside. A
// new request record needs both a table above and an overload here.
Json ToJson(const JournalListRequest& r) { return Write(r); }

Json ToJson(const RebuildCRDTRequest& r) { return Write(r); }

Json ToJson(const ExchangeFilter& r) { return Write(r); }

Json ToJson(const SessionFilter& r) { return Write(r); }

Json ToJson(const TimelineRequest& r) { return Write(r); }

Json ToJson(const AskFilters& r) { return Write(r); }

Json ToJson(const AskRequest& r) { return Write(r); }

Json ToJson(const RestoreExchangeRequest& r) { return Write(r); }

Json ToJson(const SyncToGitRequest& r) { return Write(r); }

Json ToJson(const DigestCreateOptions& r) { return Write(r); }

template <class T>
Result<T> DecodeResult(std::string_view text) {
  // A parse error is passed on unchanged, before a Reader exists, so it carries no member name.
  Result<Json> parsed = base::json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  T out{};
  // A JSON null counts as success and gives a record with its defaults. Callers can't tell it from
  // an empty object, which gives the same record.
  if (parsed->is_null()) return out;
  // The readers look members up by key, so the root has to be an object; arrays, strings and
  // numbers are refused here.
  if (!parsed->is_object()) return Fail("result is not a JSON object");
  // A new Reader for each call, since its error is never cleared and would otherwise make later
  // decodes fail.
  Reader r;
  Read(r, *parsed, out);
  // The only check of the recorded error. By now out may be partly filled, with good members
  // beside skipped ones, so it is dropped and just the first error is returned.
  if (!r.ok()) return Fail(*r.error());
  if constexpr (std::is_same_v<T, JournalEntryDetail>) {
    // Runs after the check, so PayloadBase64 is known to have been read properly. If the text
    // can't be decoded there is no error: Payload keeps its default and PayloadBase64 still holds
    // the original text. An empty text skips the step.
    if (!out.PayloadBase64.empty()) {
      if (auto bytes = base::json::DecodeBytes(out.PayloadBase64)) out.Payload = std::move(*bytes);
    }
  }
  return out;
}

// DecodeResult is defined in this source file and not in the header, so each type that other
// sources decode needs an instantiation here; leaving one out shows up as a linker error. Records
// that occur only inside others, such as HistoryEntry or DigestDetail, need none. The lines must
// follow the definition and the tables.
#define QUIRN_DECODE(T) template Result<T> DecodeResult<T>(std::string_view)
QUIRN_DECODE(HistoryResponse);
QUIRN_DECODE(DocumentResponse);
QUIRN_DECODE(DiffResponse);
QUIRN_DECODE(GlobalHistoryResponse);
QUIRN_DECODE(JournalListResult);
// The one type for which DecodeResult does extra work after reading; the payload step is compiled
// into this instantiation alone.
QUIRN_DECODE(JournalEntryDetail);
QUIRN_DECODE(RebuildCRDTResponse);
QUIRN_DECODE(CorrelationStats);
QUIRN_DECODE(ExchangeResponse);
QUIRN_DECODE(ExchangeFilesResponse);
QUIRN_DECODE(ExchangeListResponse);
QUIRN_DECODE(ExchangeExportResponse);
QUIRN_DECODE(SessionListResponse);
QUIRN_DECODE(SessionResponse);
QUIRN_DECODE(SessionMarkdownResponse);
QUIRN_DECODE(TimelineResponse);
QUIRN_DECODE(AskResponse);
QUIRN_DECODE(AskTracesPage);
QUIRN_DECODE(AskStatus);
QUIRN_DECODE(RestoreFileResponse);
QUIRN_DECODE(RestoreExchangeResponse);
QUIRN_DECODE(PopulateBaselineResult);
QUIRN_DECODE(EpisodeListResponse);
QUIRN_DECODE(episode::EpisodeSnapshot);
QUIRN_DECODE(episode::EpisodeDiff);
// Reading starts at a handwritten overload here and not at a table. Overload resolution in
// DecodeResult finds it in the same way as for nested records.
QUIRN_DECODE(episode::IntegrationResult);
QUIRN_DECODE(episode::ApplyReport);
QUIRN_DECODE(EpisodePreview);
QUIRN_DECODE(SyncToGitResponse);
QUIRN_DECODE(SnapshotCreateResponse);
QUIRN_DECODE(SnapshotListResponse);
QUIRN_DECODE(SnapshotGetResponse);
QUIRN_DECODE(SnapshotFileState);
QUIRN_DECODE(SnapshotDiffResponse);
QUIRN_DECODE(DigestCreateResponse);
QUIRN_DECODE(DigestListResponse);
QUIRN_DECODE(DigestGetResponse);
QUIRN_DECODE(TraceResult);
QUIRN_DECODE(ProjectStateResponse);
#undef QUIRN_DECODE

}  // namespace quirn::client

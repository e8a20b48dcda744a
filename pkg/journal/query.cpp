// Reading and writing rows of events: the entry row, the filter's conditions
// and the ordering check.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "pkg/base/format.h"
#include "pkg/journal/internal.h"

namespace quirn::journal::internal {
namespace {

// Stores an empty string as NULL, so an absent value has one form in the table. A condition such
// as "session_id = ?" does not match those rows.
sqlite::Value NullableString(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}

// A fixed set of ASCII blanks, so that parsing an ordering does not depend on the process locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's text, valid only as long as that text is. A text of blanks
// alone becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 127 can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Every column of events, the only names an ordering may use.
constexpr std::array<std::string_view, 25> kOrderableColumns = {
    "id",
    "timestamp",
    "source",
    "type",
    "file_path",
    "content_hash",
    "change_type",
    "exchange_id",
    "session_id",
    "agent_type",
    "agent_model",
    "actor_host",
    "actor_username",
    "operation",
    "parent_id",
    "restore_id",
    "restore_version",
    "payload",
    "correlation_id",
    "matched",
    "processed_at",
    "source_episode",
    "source_exchange_id",
    "created_at",
    "message_id",
};

}  // namespace

// Columns are read by position, so the SELECT must list them in the order in which AppendWithExec
// binds them: id is 0 and message_id is 23. Adding a column means changing kEntryColumns, the
// placeholders, the bound values and these indexes together.
Entry ScanEntry(const sqlite::Statement& stmt) {
  Entry e;
  e.ID = stmt.ColumnText(0);
  e.Timestamp = base::FromUnixMicros(stmt.ColumnInt64(1));
  e.Source = stmt.ColumnText(2);
  e.Type = stmt.ColumnText(3);
  e.FilePath = stmt.ColumnText(4);
  e.ContentHash = stmt.ColumnText(5);
  e.ChangeType = stmt.ColumnText(6);
  e.ExchangeID = stmt.ColumnText(7);
  e.SessionID = stmt.ColumnText(8);
  e.AgentType = stmt.ColumnText(9);
  e.AgentModel = stmt.ColumnText(10);
  e.ActorHost = stmt.ColumnText(11);
  e.ActorUsername = stmt.ColumnText(12);
  e.Operation = stmt.ColumnText(13);
  e.ParentID = stmt.ColumnText(14);
  e.RestoreID = stmt.ColumnText(15);
  // NULL and 0 both read as 0, matching the insert, which writes version 0 as NULL.
  e.RestoreVersion = stmt.IsNull(16) ? 0 : stmt.ColumnInt64(16);
  e.Payload = stmt.ColumnBlob(17);
  e.CorrelationID = stmt.ColumnText(18);
  e.Matched = stmt.ColumnInt64(19) != 0;
  // Left unset for NULL, so that an unprocessed entry differs from one processed at some time.
  if (!stmt.IsNull(20)) e.ProcessedAt = base::FromUnixMicros(stmt.ColumnInt64(20));
  e.SourceEpisode = stmt.ColumnText(21);
  e.SourceExchange = stmt.ColumnText(22);
  e.MessageID = stmt.ColumnText(23);
  return e;
}

// Inserts one entry on the caller's connection and returns the timestamp it used. It opens no
// transaction itself, so the caller decides what else commits with the row. An id already stored
// is also a success, and the time returned is then the given entry's, not necessarily the stored
// row's.
Result<base::Time> AppendWithExec(sqlite::Connection& conn, const Entry& entry) {
  if (entry.ID.empty()) return Fail(Error("journal entry missing ID"));
  base::Time ts = base::IsZero(entry.Timestamp) ? base::Now() : entry.Timestamp;

  // Built once, on the first call, and reused by later ones. The 24 placeholders must agree in
  // number with the columns in kEntryColumns.
  static const std::string kInsert = fmt::format(
      "INSERT INTO events ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
      kEntryColumns);
  // In the order of kEntryColumns, since the values are bound by position. Source and Type are
  // bound even when empty, while the optional texts go through NullableString.
  const sqlite::Value values[] = {
      entry.ID,
      base::UnixMicros(ts),
      entry.Source,
      entry.Type,
      NullableString(entry.FilePath),
      NullableString(entry.ContentHash),
      NullableString(entry.ChangeType),
      NullableString(entry.ExchangeID),
      NullableString(entry.SessionID),
      NullableString(entry.AgentType),
      NullableString(entry.AgentModel),
      NullableString(entry.ActorHost),
      NullableString(entry.ActorUsername),
      NullableString(entry.Operation),
      NullableString(entry.ParentID),
      NullableString(entry.RestoreID),
      entry.RestoreVersion == 0 ? sqlite::Value{} : sqlite::Value{entry.RestoreVersion},
      sqlite::Blob{entry.Payload},
      NullableString(entry.CorrelationID),
      int64_t{entry.Matched ? 1 : 0},
      entry.ProcessedAt ? sqlite::Value{base::UnixMicros(*entry.ProcessedAt)} : sqlite::Value{},
      NullableString(entry.SourceEpisode),
      NullableString(entry.SourceExchange),
      NullableString(entry.MessageID),
  };
  auto fail = [](const Error& err) { return Fail(Wrap(err, "append journal entry")); };
  auto stmt = conn.PrepareCached(kInsert);
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindValues(values); !st) return fail(st.error());
  if (Status st = stmt->Run(); !st) return fail(st.error());
  return ts;
}

// Joins the filter's set fields with AND. Each "?" must be added in the same order as its value,
// because binding goes by position: IDs {"a","b"} with Source "s" give " WHERE id IN (?,?) AND
// source = ?" and the values a, b, s. An empty filter gives empty text, which selects every row.
WhereClause BuildWhereClause(const Filter& f) {
  WhereClause out;
  std::vector<std::string> conditions;
  if (!f.IDs.empty()) {
    std::string in = "id IN (";
    // Each id takes a placeholder of its own, so a long list counts against SQLite's limit on
    // bound parameters.
    for (size_t i = 0; i < f.IDs.size(); ++i) {
      in += i == 0 ? "?" : ",?";
      out.values.emplace_back(f.IDs[i]);
    }
    in += ")";
    conditions.push_back(std::move(in));
  }
  // A type spelt like the daemon's own types goes into the statement as a
  // literal: bound, it would make SQLite prepare the statement again at every
  // run, since whether a partial index on type applies depends on the value.
  // Any other type is bound, so no caller's text ever becomes SQL.
  if (!f.Type.empty()) {
    // The permitted characters include no quote, so the literal can't end early. "a.b-c" goes in
    // as text, while "it's" or a type of 65 characters is bound. Widening this set needs care for
    // that reason.
    const bool plain = f.Type.size() <= 64 && std::all_of(f.Type.begin(), f.Type.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
                       });
    if (plain) {
      conditions.push_back("type = '" + f.Type + "'");
    } else {
      conditions.emplace_back("type = ?");
      out.values.emplace_back(f.Type);
    }
  }
  const std::pair<std::string_view, const std::string*> equalities[] = {
      {"source = ?", &f.Source},          {"file_path = ?", &f.FilePath},
      {"exchange_id = ?", &f.ExchangeID}, {"session_id = ?", &f.SessionID},
      {"agent_type = ?", &f.AgentType},   {"agent_model = ?", &f.AgentModel},
      {"actor_host = ?", &f.ActorHost},   {"actor_username = ?", &f.ActorUsername},
      {"change_type = ?", &f.ChangeType}, {"operation = ?", &f.Operation},
      {"parent_id = ?", &f.ParentID},     {"restore_id = ?", &f.RestoreID},
  };
  for (const auto& [condition, value] : equalities) {
    // An empty field means no condition, so a filter can't ask for rows where such a column is
    // absent.
    if (value->empty()) continue;
    conditions.emplace_back(condition);
    out.values.emplace_back(*value);
  }
  // Tests whether the option is set, not its value: false is a condition of its own and selects
  // the unmatched rows.
  if (f.Matched) {
    conditions.emplace_back("matched = ?");
    out.values.emplace_back(int64_t{*f.Matched ? 1 : 0});
  }
  if (f.Processed) {
    conditions.emplace_back(*f.Processed ? "processed_at IS NOT NULL" : "processed_at IS NULL");
  }
  if (f.TimeRange) {
    // Both ends are inclusive, and a zero time leaves its side open. A range with only a start of
    // 5 microseconds gives "timestamp >= 5" and no upper bound.
    if (!base::IsZero(f.TimeRange->Start)) {
      conditions.emplace_back("timestamp >= ?");
      out.values.emplace_back(base::UnixMicros(f.TimeRange->Start));
    }
    if (!base::IsZero(f.TimeRange->End)) {
      conditions.emplace_back("timestamp <= ?");
      out.values.emplace_back(base::UnixMicros(f.TimeRange->End));
    }
  }
  if (!conditions.empty()) {
    // The leading space lets the clause be put straight after a table name.
    out.text = " WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (i > 0) out.text += " AND ";
      out.text += conditions[i];
    }
  }
  return out;
}

// Rebuilds the ordering from known column names and fixed direction words, so none of the caller's
// text reaches the SQL. " Timestamp desc , ID" becomes "timestamp DESC, id". An unknown column, an
// empty term or an extra word refuses the whole ordering.
Result<std::string> NormalizeOrderBy(std::string_view order_by) {
  if (Trim(order_by).empty()) return std::string("timestamp ASC");
  auto refuse = [&] { return Failf("invalid journal ordering {}", base::Quote(order_by)); };
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = order_by.find(',', start);
    std::string_view term = Trim(order_by.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // A term is a column name, optionally followed by blanks and a direction.
    size_t split = 0;
    while (split < term.size() && !IsBlank(term[split])) ++split;
    std::string_view column = term.substr(0, split);
    // Takes all that follows the column, so "id desc nulls" has the direction "desc nulls", which
    // matches neither word and is refused.
    std::string_view direction = Trim(term.substr(split));
    auto known = std::find_if(kOrderableColumns.begin(), kOrderableColumns.end(),
                              [&](std::string_view c) { return EqualsIgnoreCase(c, column); });
    // The empty check also catches stray commas: "id," leaves an empty last term and is refused.
    if (column.empty() || known == kOrderableColumns.end()) return refuse();
    if (!out.empty()) out += ", ";
    // Appends the list's own spelling, not the caller's. With no direction given nothing more is
    // added, and SQLite sorts ascending.
    out += *known;
    if (EqualsIgnoreCase(direction, "ASC")) {
      out += " ASC";
    } else if (EqualsIgnoreCase(direction, "DESC")) {
      out += " DESC";
    } else if (!direction.empty()) {
      return refuse();
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, which substr accepts and turns into an
    // empty term.
    start = comma + 1;
  }
  return out;
}

}  // namespace quirn::journal::internal

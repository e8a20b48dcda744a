#include "pkg/journal/fts.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quirn::journal {
namespace internal {
namespace {

// Decodes one UTF-8 code point at `pos`, advancing it; an invalid byte reads
// as U+FFFD and advances by one.
char32_t DecodeRune(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// Unicode White_Space.
bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// FTS5 can look rows up only by rowid or by words: a condition on an
// UNINDEXED column reads every row. These plain tables map each key to the
// rowids that hold it, so that replacing or deleting one key's rows costs a
// lookup, not a scan. Every write of the FTS tables keeps them in step in
// the same transaction. Their columns have no type, so keys compare exactly
// as they do in the FTS tables.
struct KeyTable {
  std::string_view name;
  std::string_view create;
  std::string_view fill;
};

constexpr KeyTable kKeyTables[] = {
    {"fts_file_rows",
     "CREATE TABLE fts_file_rows (fts_rowid INTEGER PRIMARY KEY, exchange_id, file_path);"
     "CREATE INDEX idx_fts_file_rows_path ON fts_file_rows(file_path, exchange_id)",
     "INSERT INTO fts_file_rows (fts_rowid, exchange_id, file_path) "
     "SELECT rowid, exchange_id, file_path FROM file_content_fts"},
    {"fts_decision_rows",
     "CREATE TABLE fts_decision_rows (fts_rowid INTEGER PRIMARY KEY, exchange_id);"
     "CREATE INDEX idx_fts_decision_rows_exchange ON fts_decision_rows(exchange_id)",
     "INSERT INTO fts_decision_rows (fts_rowid, exchange_id) "
     "SELECT rowid, exchange_id FROM decision_text_fts"},
};

Result<bool> TableExists(sqlite::Connection& conn, std::string_view name) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                         conn.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                      "name = ?"));
  QUIRN_RETURN_IF_ERROR(stmt.BindAll(name));
  return stmt.Step();
}

// Makes the key tables that are missing and fills them from the rows that
// are already indexed (a file written before they existed). The check and
// the fill share one write transaction, so that of several processes
// opening the file at once exactly one fills them; a file that has them
// takes no write lock for it.
Status EnsureKeyTables(sqlite::Connection& conn) {
  bool all = true;
  for (const KeyTable& table : kKeyTables) {
    QUIRN_ASSIGN_OR_RETURN(bool exists, TableExists(conn, table.name));
    all = all && exists;
  }
  if (all) return Ok();
  QUIRN_RETURN_IF_ERROR(conn.EnterWriteGate(base::Context::Background()));
  QUIRN_RETURN_IF_ERROR(conn.Exec("BEGIN IMMEDIATE"));
  auto fill = [&]() -> Status {
    for (const KeyTable& table : kKeyTables) {
      QUIRN_ASSIGN_OR_RETURN(bool exists, TableExists(conn, table.name));
      if (exists) continue;
      QUIRN_RETURN_IF_ERROR(conn.Exec(table.create));
      QUIRN_RETURN_IF_ERROR(conn.Exec(table.fill));
    }
    return conn.Exec("COMMIT");
  };
  Status st = fill();
  if (!st && conn.InTransaction()) (void)conn.Exec("ROLLBACK");
  return st;
}

}  // namespace

Status CreateFTS5Tables(sqlite::Connection& conn) {
  for (std::string_view sql : {
           "CREATE VIRTUAL TABLE IF NOT EXISTS file_content_fts USING fts5(exchange_id "
           "UNINDEXED, file_path UNINDEXED, content, tokenize='porter unicode61')",
           "CREATE VIRTUAL TABLE IF NOT EXISTS decision_text_fts USING fts5(exchange_id "
           "UNINDEXED, user_prompt, agent_reply, inferred_intent, tokenize='porter unicode61')",
       }) {
    if (Status st = conn.Exec(sql); !st) return Fail(Wrap(st.error(), "create FTS5 table"));
  }
  if (Status st = EnsureKeyTables(conn); !st) {
    return Fail(Wrap(st.error(), "create FTS5 key tables"));
  }
  return Ok();
}

std::string SanitizeFTSToken(std::string_view token) {
  if (token.empty()) return {};
  bool prefix = false;
  if (token.back() == '*' && token.find('*') == token.size() - 1) {
    token.remove_suffix(1);
    // A lone "*" is no prefix of anything: it stays a quoted literal.
    prefix = !token.empty();
    if (!prefix) token = "*";
  }
  // Every token is quoted, so words such as AND, OR, NOT and NEAR and
  // punctuation are matched as text, never read as query syntax.
  std::string out = "\"";
  for (char c : token) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (prefix) out += '*';
  return out;
}

std::string SanitizeFTSQuery(std::string_view text) {
  std::string out;
  size_t pos = 0;
  size_t token_start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (token_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out += SanitizeFTSToken(text.substr(token_start, end - token_start));
    token_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    size_t at = pos;
    char32_t c = DecodeRune(text, pos);
    if (IsSpace(c)) {
      flush(at);
    } else if (token_start == std::string_view::npos) {
      token_start = at;
    }
  }
  flush(text.size());
  return out;
}

}  // namespace internal

Status CreateFTS5Tables(sqlite::Pool& db) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Conn conn, db.Acquire(base::Context::Background()));
  return internal::CreateFTS5Tables(*conn);
}

namespace {

// The statements that keep one FTS table and its key table together.
struct KeyedStatements {
  std::string_view delete_rows;   // the FTS rows of a key
  std::string_view forget_rows;   // their entries in the key table
  std::string_view insert_row;    // one FTS row
  std::string_view remember_row;  // its entry: the new rowid, then the key
};

constexpr KeyedStatements kFilePair = {
    "DELETE FROM file_content_fts WHERE rowid IN (SELECT fts_rowid FROM fts_file_rows WHERE "
    "exchange_id = ? AND file_path = ?)",
    "DELETE FROM fts_file_rows WHERE exchange_id = ? AND file_path = ?",
    "INSERT INTO file_content_fts (exchange_id, file_path, content) VALUES (?, ?, ?)",
    "INSERT INTO fts_file_rows (fts_rowid, exchange_id, file_path) VALUES (?, ?, ?)",
};

constexpr KeyedStatements kDecision = {
    "DELETE FROM decision_text_fts WHERE rowid IN (SELECT fts_rowid FROM fts_decision_rows "
    "WHERE exchange_id = ?)",
    "DELETE FROM fts_decision_rows WHERE exchange_id = ?",
    "INSERT INTO decision_text_fts (exchange_id, user_prompt, agent_reply, inferred_intent) "
    "VALUES (?, ?, ?, ?)",
    "INSERT INTO fts_decision_rows (fts_rowid, exchange_id) VALUES (?, ?)",
};

// The indexer runs these once per file of every exchange: kept prepared.
Status Run(sqlite::Connection& conn, std::string_view sql, std::span<const sqlite::Value> values) {
  QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.PrepareCached(std::string(sql)));
  QUIRN_RETURN_IF_ERROR(stmt.BindValues(values));
  return stmt.Run();
}

// Removes every row of the key, duplicates included, from the FTS table and
// from its key table.
Status DeleteKey(sqlite::Connection& conn, const KeyedStatements& sql,
                 std::span<const sqlite::Value> key) {
  QUIRN_RETURN_IF_ERROR(Run(conn, sql.delete_rows, key));
  return Run(conn, sql.forget_rows, key);
}

}  // namespace

struct FTSWriteAccess {
  static thread_local FTSWriteCapture* current;
  // The kept writes for `db`, when a capture for it is open on this thread.
  static FTSWrites* For(const sqlite::Pool& db) {
    for (FTSWriteCapture* c = current; c != nullptr; c = c->outer_) {
      if (c->db_ == &db) return c->into_;
    }
    return nullptr;
  }
  static void Add(FTSWrites& into, std::function<Status(sqlite::Connection&)> write) {
    into.writes_.push_back(std::move(write));
  }
};
thread_local FTSWriteCapture* FTSWriteAccess::current = nullptr;

FTSWriteCapture::FTSWriteCapture(const sqlite::Pool& db, FTSWrites& into)
    : outer_(FTSWriteAccess::current), db_(&db), into_(&into) {
  FTSWriteAccess::current = this;
}

FTSWriteCapture::~FTSWriteCapture() { FTSWriteAccess::current = outer_; }

void FTSWrites::Append(FTSWrites&& other) {
  for (auto& write : other.writes_) writes_.push_back(std::move(write));
  other.writes_.clear();
}

Status FTSWrites::Apply(sqlite::Connection& conn) const {
  for (const auto& write : writes_) QUIRN_RETURN_IF_ERROR(write(conn));
  return Ok();
}

namespace {

// Runs `write` in a transaction of its own; `fail` words a failed begin or
// commit ("begin", "commit").
template <typename Write, typename Failure>
Status InOwnTransaction(const base::Context& ctx, sqlite::Pool& db, const Failure& fail,
                        const Write& write) {
  auto tx = db.Begin(ctx);
  if (!tx) return fail(tx.error(), "begin");
  auto interrupt = tx->conn().InterruptOnCancel(ctx);
  QUIRN_RETURN_IF_ERROR(write(tx->conn()));
  if (Status st = tx->Commit(); !st) return fail(st.error(), "commit");
  return Ok();
}

// Delete then insert, so a failed update keeps the old row.
Status ReplaceIn(sqlite::Connection& conn, std::string_view what, const KeyedStatements& sql,
                 std::span<const sqlite::Value> key, std::span<const sqlite::Value> row) {
  if (auto st = DeleteKey(conn, sql, key); !st) {
    return Fail(Wrapf(st.error(), "{} (delete)", what));
  }
  auto insert = [&]() -> Status {
    QUIRN_RETURN_IF_ERROR(Run(conn, sql.insert_row, row));
    std::vector<sqlite::Value> entry = {conn.LastInsertRowId()};
    entry.insert(entry.end(), key.begin(), key.end());
    return Run(conn, sql.remember_row, entry);
  };
  if (auto st = insert(); !st) return Fail(Wrapf(st.error(), "{} (insert)", what));
  return Ok();
}

// The replace in a transaction of its own, or kept (with copies of its
// values) for the open capture's owner, whose transaction then holds it.
Status ReplaceRows(const base::Context& ctx, sqlite::Pool& db, std::string_view what,
                   const KeyedStatements& sql, std::span<const sqlite::Value> key,
                   std::span<const sqlite::Value> row) {
  if (FTSWrites* kept = FTSWriteAccess::For(db)) {
    FTSWriteAccess::Add(
        *kept,
        [what = std::string(what), &sql, key = std::vector<sqlite::Value>(key.begin(), key.end()),
         row = std::vector<sqlite::Value>(row.begin(), row.end())](sqlite::Connection& conn) {
          return ReplaceIn(conn, what, sql, key, row);
        });
    return Ok();
  }
  return InOwnTransaction(
      ctx, db,
      [what](const Error& err, std::string_view step) {
        return Fail(Wrapf(err, "{} ({})", what, step));
      },
      [&](sqlite::Connection& conn) { return ReplaceIn(conn, what, sql, key, row); });
}

bool IsBlankPath(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

Status IndexFileContent(const base::Context& ctx, sqlite::Pool& db, const std::string& exchange_id,
                        const std::string& file_path, const std::string& content) {
  const sqlite::Value key[] = {exchange_id, file_path};
  const sqlite::Value row[] = {exchange_id, file_path, content};
  return ReplaceRows(ctx, db, "index file content", kFilePair, key, row);
}

Status AttributeFileContent(const base::Context& ctx, sqlite::Pool& db,
                            const std::string& file_path, const std::string& from_key,
                            const std::string& exchange_id) {
  if (exchange_id.empty() || from_key == exchange_id) return Ok();
  auto fail = [](const Error& err) { return Fail(Wrap(err, "attribute file content fts")); };
  auto write = [=](sqlite::Connection& conn) -> Status {
    const sqlite::Value from[] = {from_key, file_path};
    auto stmt = conn.PrepareCached(
        "SELECT content FROM file_content_fts WHERE rowid IN (SELECT fts_rowid FROM "
        "fts_file_rows WHERE exchange_id = ? AND file_path = ?) ORDER BY rowid DESC LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (Status st = stmt->BindValues(from); !st) return fail(st.error());
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) return Ok();
    const std::string content = stmt->ColumnText(0);
    stmt->Reset();
    const sqlite::Value key[] = {exchange_id, file_path};
    const sqlite::Value fresh[] = {exchange_id, file_path, content};
    if (Status st = ReplaceIn(conn, "attribute file content", kFilePair, key, fresh); !st) {
      return st;
    }
    if (Status st = DeleteKey(conn, kFilePair, from); !st) return fail(st.error());
    return Ok();
  };
  if (FTSWrites* kept = FTSWriteAccess::For(db)) {
    FTSWriteAccess::Add(*kept, std::move(write));
    return Ok();
  }
  return InOwnTransaction(
      ctx, db, [&](const Error& err, std::string_view) { return fail(err); }, write);
}

Status IndexDecisionText(const base::Context& ctx, sqlite::Pool& db, const std::string& exchange_id,
                         const std::string& user_prompt, const std::string& agent_reply,
                         const std::string& inferred_intent) {
  const sqlite::Value key[] = {exchange_id};
  const sqlite::Value row[] = {exchange_id, user_prompt, agent_reply, inferred_intent};
  return ReplaceRows(ctx, db, "index decision text", kDecision, key, row);
}

Status DeleteFileContent(const base::Context& ctx, sqlite::Pool& db, const std::string& file_path) {
  if (IsBlankPath(file_path)) return Ok();
  auto fail = [](const Error& err) { return Fail(Wrap(err, "delete file content fts")); };
  auto write = [file_path, fail](sqlite::Connection& conn) -> Status {
    const sqlite::Value key[] = {file_path};
    if (Status st = Run(conn,
                        "DELETE FROM file_content_fts WHERE rowid IN (SELECT fts_rowid FROM "
                        "fts_file_rows WHERE file_path = ?)",
                        key);
        !st) {
      return fail(st.error());
    }
    if (Status st = Run(conn, "DELETE FROM fts_file_rows WHERE file_path = ?", key); !st) {
      return fail(st.error());
    }
    return Ok();
  };
  if (FTSWrites* kept = FTSWriteAccess::For(db)) {
    FTSWriteAccess::Add(*kept, std::move(write));
    return Ok();
  }
  return InOwnTransaction(
      ctx, db, [&](const Error& err, std::string_view) { return fail(err); }, write);
}

Result<std::vector<FTSResult>> SearchFileContentFTS(const base::Context& ctx, sqlite::Pool& db,
                                                    std::string_view query, int64_t limit) {
  std::string match = internal::SanitizeFTSQuery(query);
  // An empty MATCH expression is a syntax error to FTS5; no words, no hits.
  if (match.empty()) return std::vector<FTSResult>{};
  auto fail = [](const Error& err) { return Fail(Wrap(err, "fts file search")); };
  auto conn = db.Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->PrepareCached(
      "SELECT exchange_id, file_path, bm25(file_content_fts) as rank FROM file_content_fts "
      "WHERE file_content_fts MATCH ? ORDER BY rank LIMIT ?");
  if (!stmt) return fail(stmt.error());
  if (Status st = stmt->BindAll(match, limit); !st) return fail(st.error());
  std::vector<FTSResult> results;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Wrap(row.error(), "iterate fts file rows"));
    if (!*row) break;
    results.push_back(FTSResult{stmt->ColumnText(0), stmt->ColumnText(1), stmt->ColumnDouble(2)});
  }
  return results;
}

}  // namespace quirn::journal

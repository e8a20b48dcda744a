#include "pkg/journal/fts.h"

#include <fmt/format.h>

#include <cstdint>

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
  // The full-text table can only be searched by its words: a look for the
  // row of an exchange and path reads every row (and its content). This
  // table finds it by its key. Filled once from the rows already indexed.
  auto has_rows_table = [&]() -> Result<bool> {
    QUIRN_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("SELECT 1 FROM sqlite_master WHERE name = 'file_content_fts_rows'"));
    return stmt.Step();
  };
  auto present = has_rows_table();
  if (!present) return Fail(Wrap(present.error(), "create FTS5 table"));
  if (*present) return Ok();
  if (Status st = conn.Exec("BEGIN IMMEDIATE"); !st) {
    return Fail(Wrap(st.error(), "create FTS5 row keys"));
  }
  // Another opener may have made it meanwhile.
  present = has_rows_table();
  if (!present || *present) {
    (void)conn.Exec("ROLLBACK");
    if (!present) return Fail(Wrap(present.error(), "create FTS5 row keys"));
    return Ok();
  }
  for (std::string_view sql : {
           "CREATE TABLE file_content_fts_rows (exchange_id TEXT NOT NULL, file_path TEXT NOT "
           "NULL, fts_rowid INTEGER NOT NULL, PRIMARY KEY (exchange_id, file_path)) WITHOUT ROWID",
           "CREATE INDEX file_content_fts_rows_path ON file_content_fts_rows (file_path)",
           "INSERT OR IGNORE INTO file_content_fts_rows (exchange_id, file_path, fts_rowid) "
           "SELECT exchange_id, file_path, rowid FROM file_content_fts "
           "WHERE exchange_id IS NOT NULL AND file_path IS NOT NULL",
       }) {
    if (Status st = conn.Exec(sql); !st) {
      (void)conn.Exec("ROLLBACK");
      return Fail(Wrap(st.error(), "create FTS5 row keys"));
    }
  }
  if (Status st = conn.Exec("COMMIT"); !st) {
    (void)conn.Exec("ROLLBACK");
    return Fail(Wrap(st.error(), "create FTS5 row keys"));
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

// Delete then insert in one transaction, so a failed update keeps the old row.
Status ReplaceRows(const base::Context& ctx, sqlite::Pool& db, std::string_view what,
                   std::string_view delete_sql, std::span<const sqlite::Value> delete_values,
                   std::string_view insert_sql, std::span<const sqlite::Value> insert_values) {
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrapf(tx.error(), "{} (begin)", what));
  auto interrupt = tx->conn().InterruptOnCancel(ctx);
  if (auto st = tx->conn().ExecuteValues(delete_sql, delete_values); !st) {
    return Fail(Wrapf(st.error(), "{} (delete)", what));
  }
  if (auto st = tx->conn().ExecuteValues(insert_sql, insert_values); !st) {
    return Fail(Wrapf(st.error(), "{} (insert)", what));
  }
  if (Status st = tx->Commit(); !st) return Fail(Wrapf(st.error(), "{} (commit)", what));
  return Ok();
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
  auto fail = [](const Error& err, std::string_view step) {
    return Fail(Wrapf(err, "index file content ({})", step));
  };
  // Delete then insert in one transaction, so a failed update keeps the old
  // row; the row is found through its key, never by reading the whole table.
  auto tx = db.Begin(ctx);
  if (!tx) return fail(tx.error(), "begin");
  auto interrupt = tx->conn().InterruptOnCancel(ctx);
  sqlite::Connection& conn = tx->conn();
  auto run = [&](std::string_view sql, auto&&... args) -> Status {
    QUIRN_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.PrepareCached(std::string(sql)));
    QUIRN_RETURN_IF_ERROR(stmt.BindAll(args...));
    return stmt.Run();
  };
  if (Status st = run("DELETE FROM file_content_fts WHERE rowid IN (SELECT fts_rowid FROM "
                      "file_content_fts_rows WHERE exchange_id = ? AND file_path = ?)",
                      exchange_id, file_path);
      !st) {
    return fail(st.error(), "delete");
  }
  if (Status st = run("INSERT INTO file_content_fts (exchange_id, file_path, content) VALUES "
                      "(?, ?, ?)",
                      exchange_id, file_path, content);
      !st) {
    return fail(st.error(), "insert");
  }
  if (Status st = run("INSERT OR REPLACE INTO file_content_fts_rows (exchange_id, file_path, "
                      "fts_rowid) VALUES (?, ?, ?)",
                      exchange_id, file_path, conn.LastInsertRowId());
      !st) {
    return fail(st.error(), "insert");
  }
  interrupt.Reset();
  if (Status st = tx->Commit(); !st) return fail(st.error(), "commit");
  return Ok();
}

Status IndexDecisionText(const base::Context& ctx, sqlite::Pool& db, const std::string& exchange_id,
                         const std::string& user_prompt, const std::string& agent_reply,
                         const std::string& inferred_intent) {
  const sqlite::Value key[] = {exchange_id};
  const sqlite::Value row[] = {exchange_id, user_prompt, agent_reply, inferred_intent};
  return ReplaceRows(ctx, db, "index decision text",
                     "DELETE FROM decision_text_fts WHERE exchange_id = ?", key,
                     "INSERT INTO decision_text_fts (exchange_id, user_prompt, agent_reply, "
                     "inferred_intent) VALUES (?, ?, ?, ?)",
                     row);
}

Status DeleteFileContent(const base::Context& ctx, sqlite::Pool& db, const std::string& file_path) {
  if (IsBlankPath(file_path)) return Ok();
  auto fail = [](const Error& err) { return Fail(Wrap(err, "delete file content fts")); };
  auto tx = db.Begin(ctx);
  if (!tx) return fail(tx.error());
  auto interrupt = tx->conn().InterruptOnCancel(ctx);
  for (std::string_view sql : {"DELETE FROM file_content_fts WHERE rowid IN (SELECT fts_rowid FROM "
                               "file_content_fts_rows WHERE file_path = ?)",
                               "DELETE FROM file_content_fts_rows WHERE file_path = ?"}) {
    if (auto st = tx->conn().Execute(sql, file_path); !st) return fail(st.error());
  }
  interrupt.Reset();
  if (Status st = tx->Commit(); !st) return fail(st.error());
  return Ok();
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

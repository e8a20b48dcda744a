// For tests: builds Cursor CLI session stores with SQLite itself, with blob
// records crafted the way the agent writes them (32-byte reference fields
// and an embedded JSON message).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/hash.h"

namespace tarnwick::cursorcli::testing {

// 32 id bytes derived from `n`, all outside the printable range.
inline std::string IDBytes(int n) {
  std::string id(32, '\0');
  for (int i = 0; i < 32; ++i) id[i] = static_cast<char>(0x80 + ((n * 31 + i * 7) % 0x7f));
  return id;
}
inline std::string IDHex(int n) { return quirn::base::HexEncode(IDBytes(n)); }

// A blob record: a leading varint field, the reference fields (field 1),
// then the JSON in field 3 (length-prefixed, as a real record would be),
// then a trailing varint field.
inline std::string BlobData(const std::vector<int>& refs, std::string_view json) {
  std::string out = "\x08\x01";
  for (int ref : refs) {
    out += '\x0a';
    out += '\x20';
    out += IDBytes(ref);
  }
  if (!json.empty()) {
    out += '\x1a';
    size_t n = json.size();
    while (n >= 0x80) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
    out.append(json);
  }
  out += "\x20\x05";
  return out;
}

inline std::string HexMeta(std::string_view json) { return quirn::base::HexEncode(json); }

class StoreFixture {
 public:
  // Creates the store with the agent's two tables (unless `schema` is given).
  explicit StoreFixture(const std::string& path,
                        std::string_view schema =
                            "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"
                            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);") {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
    Exec(std::string(schema));
  }
  ~StoreFixture() { sqlite3_close(db_); }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }

  // Inserts a blob row; a null `id` stores NULL. Returns the rowid.
  int64_t AddBlob(const char* id, std::string_view data, int64_t rowid = 0) {
    sqlite3_stmt* stmt = nullptr;
    const char* sql = rowid > 0 ? "INSERT INTO blobs (rowid, id, data) VALUES (?3, ?1, ?2)"
                                : "INSERT INTO blobs (id, data) VALUES (?1, ?2)";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    if (id != nullptr) {
      sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 1);
    }
    sqlite3_bind_blob(stmt, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    if (rowid > 0) sqlite3_bind_int64(stmt, 3, rowid);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return sqlite3_last_insert_rowid(db_);
  }
  // A blob whose id is IDHex(n).
  int64_t AddBlob(int n, const std::vector<int>& refs, std::string_view json, int64_t rowid = 0) {
    return AddBlob(IDHex(n).c_str(), BlobData(refs, json), rowid);
  }

  void SetMeta(std::string_view key, std::string_view value) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
  void SetCreatedAt(int64_t millis) {
    SetMeta("0", HexMeta("{\"agentId\":\"a\",\"createdAt\":" + std::to_string(millis) + "}"));
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tarnwick::cursorcli::testing

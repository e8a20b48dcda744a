// Reading Cursor CLI's session stores: ~/.cursor/chats/<MD5 of the project
// path>/<session id>/store.db, one SQLite database per chat session. Each blob
// row carries a binary record holding one JSON message and the 32-byte ids of
// the blobs it follows; walking those references backwards from the last blob
// gives the conversation order. The stores are only ever read.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_db.h"

namespace tarnwick::cursorcli {

using OrderedJson = nlohmann::ordered_json;

// One blob as read from the store.
struct CursorBlob {
  int64_t RowID = 0;
  std::string ID;
  std::string Data;                     // the JSON value's own bytes, carved out of RawData
  std::string RawData;                  // the whole data column
  std::vector<std::string> References;  // 64 hex digits each, first occurrence order, no repeats
};

// One blob of a session as handed on.
struct BlobRecord {
  int64_t RowID = 0;
  std::string ID;
  OrderedJson Data;  // the message, members in their stored order
};

// {"rowid": n, "id": "...", "data": <the JSON value>}.
OrderedJson ToJson(const BlobRecord& record);
// The session's raw data: the JSON array of its records.
std::string EncodeBlobRecords(const std::vector<BlobRecord>& records);

// What ReadSessionData returns.
struct SessionRead {
  std::string CreatedAt;  // RFC 3339, whole seconds, local offset
  std::string Slug;
  std::vector<BlobRecord> Records;  // conversation order
  std::vector<BlobRecord> Orphans;  // JSON blobs the walk did not reach, by rowid
};

// <home>/.cursor/chats.
quirn::Result<std::string> GetCursorChatsDir();
// <chats folder>/<MD5 hex of the canonical absolute project path>.
quirn::Result<std::string> GetProjectHashDir(std::string_view project_path);
// The names of the folders inside `hash_dir`, sorted by name.
quirn::Result<std::vector<std::string>> GetCursorSessionDirs(const std::string& hash_dir);
// Whether <hash_dir>/<session_id>/store.db exists (any kind of entry).
bool HasStoreDB(const std::string& hash_dir, std::string_view session_id);
// True for a session id that names one folder inside the hash folder.
bool IsSessionFolderName(std::string_view session_id);

// Reads the store of the session folder `session_path`.
quirn::Result<SessionRead> ReadSessionData(const std::string& session_path);

// The number of rows of the store's blobs table.
quirn::Result<int64_t> CountBlobs(StoreDB& db);

// The text of the first real user message (the user-query tags removed,
// context blocks passed over), or "".
std::string extractFirstUserMessage(const std::vector<BlobRecord>& records);
// The slug of that message, or "".
std::string extractSlugFromBlobs(const std::vector<BlobRecord>& records);
// Removes the <user_query> wrapping round a typed prompt; any other text is
// returned unchanged.
std::string stripUserQueryTags(std::string_view text);

// Steps of the read, exposed for tests.
quirn::Status validateCursorDatabase(StoreDB& db);
quirn::Result<std::string> getSessionTimestamp(StoreDB& db);
std::vector<std::string> parseReferences(std::string_view data, std::string_view blob_id,
                                         int64_t row_id);
// Where the JSON starts in `data` and its own bytes; none when the bytes hold
// no `{"` or the value there does not decode.
struct CarvedJSON {
  size_t Offset = 0;
  std::string_view Bytes;
  OrderedJson Value;
};
std::optional<CarvedJSON> extractJSONFromBinary(std::string_view data);

struct SortedBlobs {
  std::vector<const CursorBlob*> Sorted;   // conversation order, end blob last
  std::vector<const CursorBlob*> Orphans;  // by rowid
};
SortedBlobs topologicalSort(const std::map<std::string, CursorBlob>& blobs_by_id);

}  // namespace tarnwick::cursorcli

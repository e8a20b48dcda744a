/*
 * Finds the session stores of a project and turns the SQLite blobs of one store into ordered
 * records. ReadSessionData drives the work: it checks the schema, takes the creation time from the
 * meta table, then scans each blob's bytes for ids of other blobs and for an embedded JSON object.
 * Blobs with JSON go into a map by id, from which topologicalSort yields a sequence with
 * referenced blobs first, plus the orphans that the walk did not reach. The slug is taken last,
 * from the first usable user message in that sequence. The path helpers decide which folder names
 * and stores count as sessions, and callers apply them before reading.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/spi/canonical_path.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::cursorcli {
namespace {

namespace json = quirn::base::json;
namespace fs = std::filesystem;

constexpr std::string_view kComponent = "cursorcli";

// A reference field: tag of field 1 or 2 (wire type 2), length 32, the id.
constexpr size_t kRefIDSize = 32;
// One tag byte, one length byte and 32 id bytes make 34 in total.
constexpr size_t kRefFieldSize = 2 + kRefIDSize;
// A real id is random bytes; a 32-byte text field has almost none outside
// the printable range.
constexpr int kMinNonPrintable = 8;

// Blob ids in log lines are cut to their first 16 characters.
std::string ShortID(std::string_view id) {
  if (id.size() <= 16) return std::string(id);
  return std::string(id.substr(0, 16)) + "...";
}

// Row ids 3, 7 and 12 come out as "[3 7 12]", and an empty list as "[]".
std::string JoinRowIDs(const std::vector<int64_t>& row_ids) {
  return fmt::format("[{}]", fmt::join(row_ids, " "));
}

}  // namespace

OrderedJson ToJson(const BlobRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["rowid"] = record.RowID;
  out["id"] = record.ID;
  out["data"] = record.Data;
  return out;
}

std::string EncodeBlobRecords(const std::vector<BlobRecord>& records) {
  OrderedJson array = OrderedJson::array();
  for (const BlobRecord& record : records) array.push_back(ToJson(record));
  return json::Encode(array);
}

quirn::Result<std::string> GetCursorChatsDir() {
  QUIRN_ASSIGN_OR_RETURN(const std::string home, quirn::base::HomeDir());
  return quirn::base::path::Join(home, ".cursor/chats");
}

// The folder name is the MD5 hex of the project's path, so the same directory must always be
// spelled the same way. The canonical form is preferred, and the plain absolute path is hashed
// when canonicalizing fails. The result is only computed: nothing here checks that the folder
// exists.
quirn::Result<std::string> GetProjectHashDir(std::string_view project_path) {
  QUIRN_ASSIGN_OR_RETURN(const std::string chats_dir, GetCursorChatsDir());
  QUIRN_ASSIGN_OR_RETURN(std::string absolute, quirn::base::path::Abs(project_path));
  quirn::Result<std::string> canonical = spi::GetCanonicalPath(absolute);
  const std::string& hashed = canonical ? *canonical : absolute;
  return quirn::base::path::Join(chats_dir, quirn::base::Md5Hex(hashed));
}

// Returns the names of direct subfolders, sorted, since directory iteration has no defined order.
// A folder that cannot be opened or read to its end is an error, and names gathered before a read
// error are dropped.
quirn::Result<std::vector<std::string>> GetCursorSessionDirs(const std::string& hash_dir) {
  std::error_code ec;
  fs::directory_iterator it(hash_dir, ec);
  if (ec) return quirn::Fail(quirn::base::PathError("open", hash_dir, ec.value()));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry itself is examined, not what it points to, so a symbolic link to a folder is not
    // listed. An entry whose type cannot be read is skipped without failing the listing.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().native());
    }
  }
  if (ec) return quirn::Fail(quirn::base::PathError("readdirent", hash_dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts only a name that stays one level below the hash folder. An empty name or "." would mean
// the hash folder itself, ".." its parent, and a slash some other level; a NUL byte would cut the
// path short at the system call.
bool IsSessionFolderName(std::string_view session_id) {
  return !session_id.empty() && session_id != "." && session_id != ".." &&
         session_id.find('/') == std::string_view::npos &&
         session_id.find('\0') == std::string_view::npos;
}

bool HasStoreDB(const std::string& hash_dir, std::string_view session_id) {
  if (!IsSessionFolderName(session_id)) return false;
  const std::string store =
      quirn::base::path::Join(quirn::base::path::Join(hash_dir, session_id), "store.db");
  std::error_code ec;
  // Tests only that an entry of this name exists, not that it is a readable database; that comes
  // out when it is opened. An error during the lookup counts as no store.
  return fs::symlink_status(store, ec).type() != fs::file_type::not_found && !ec;
}

// Checks just the tables and columns that the later queries name, so extra tables or columns do no
// harm. Running it first turns a foreign or half-created file into a clear message instead of a
// failing query further on.
quirn::Status validateCursorDatabase(StoreDB& db) {
  struct TableColumns {
    std::string_view table;
    std::string_view columns[2];
  };
  static constexpr TableColumns kRequired[] = {
      {"blobs", {"id", "data"}},
      {"meta", {"key", "value"}},
  };
  for (const TableColumns& required : kRequired) {
    quirn::Result<int64_t> tables = db.QueryInt(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", required.table);
    if (!tables) {
      return quirn::Fail(
          quirn::Wrapf(tables.error(), "failed to check for table {}", required.table));
    }
    if (*tables == 0) {
      return quirn::Failf("invalid Cursor database: missing required table '{}'", required.table);
    }
    for (std::string_view column : required.columns) {
      // The table name is one of ours, never outside input.
      const std::string sql =
          fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name=?", required.table);
      quirn::Result<int64_t> columns = db.QueryInt(sql, column);
      if (!columns) {
        return quirn::Fail(
            quirn::Wrapf(columns.error(), "failed to check column {}.{}", required.table, column));
      }
      if (*columns == 0) {
        return quirn::Failf("invalid Cursor database: table '{}' missing required column '{}'",
                            required.table, column);
      }
    }
  }
  quirn::log::Debug("Database schema validation passed", {{"component", kComponent}});
  return quirn::Ok();
}

// Reads the row of the meta table with key '0', whose value is hex text that decodes to a JSON
// object with createdAt in milliseconds. A missing, null, zero or negative createdAt gives the
// current time; a missing row, bad hex, bad JSON or a createdAt of the wrong type is an error,
// which ReadSessionData also replaces with the current time.
quirn::Result<std::string> getSessionTimestamp(StoreDB& db) {
  std::string hex;
  {
    auto fail = [](const quirn::Error& err) {
      quirn::log::Debug("Failed to get metadata from meta table",
                        {{"component", kComponent}, {"error", err}});
      return quirn::Fail(quirn::Wrap(err, "failed to get metadata"));
    };
    quirn::Result<StoreStatement> stmt = db.Prepare("SELECT value FROM meta WHERE key='0'");
    if (!stmt) return fail(stmt.error());
    quirn::Result<bool> row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) return fail(quirn::Error("no rows in result set"));
    if (stmt->IsNull(0)) return fail(quirn::Error("converting NULL to string is unsupported"));
    hex = std::string(stmt->Bytes(0));
  }
  quirn::Result<std::string> bytes = quirn::base::HexDecode(hex);
  if (!bytes) {
    quirn::log::Debug("Failed to decode hex metadata",
                      {{"component", kComponent}, {"error", bytes.error()}});
    return quirn::Fail(quirn::Wrap(bytes.error(), "failed to decode hex"));
  }
  int64_t created_at = 0;
  {
    auto fail = [](const quirn::Error& err) {
      quirn::log::Debug("Failed to parse metadata JSON",
                        {{"component", kComponent}, {"error", err}});
      return quirn::Fail(quirn::Wrap(err, "failed to parse metadata"));
    };
    quirn::Result<json::Json> meta = json::Parse(*bytes);
    if (!meta) return fail(meta.error());
    // A document that is valid JSON but an array, string or number is refused, since it cannot
    // hold the member looked up next.
    if (!meta->is_object() && !meta->is_null()) {
      return fail(quirn::Errorf("cannot read metadata of JSON type {}", meta->type_name()));
    }
    if (const json::Json* value = json::Find(*meta, "createdAt");
        value != nullptr && !value->is_null()) {
      // Must come before the signed read below: an unsigned value above INT64_MAX would turn
      // negative there and then pass for a missing time.
      if (value->is_number_integer() && value->is_number_unsigned() &&
          value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return fail(quirn::Error("createdAt is out of range"));
      }
      if (!value->is_number_integer()) {
        return fail(quirn::Errorf("createdAt is not an integer: {}", value->dump()));
      }
      created_at = value->get<int64_t>();
    }
  }
  quirn::log::Debug("Found createdAt in metadata",
                    {{"component", kComponent}, {"createdAt", created_at}});
  quirn::base::Time t = quirn::base::Now();
  if (created_at > 0) {
    // Whole seconds: the milliseconds are dropped, not rounded.
    t = quirn::base::FromUnixSeconds(created_at / 1000);
    quirn::log::Debug("Converted timestamp", {{"component", kComponent}, {"time", t}});
  }
  return quirn::base::FormatRFC3339Local(t);
}

// Scans raw bytes for reference fields instead of parsing the message, so it needs no knowledge of
// the other fields. Ids come back as hex in order of first appearance, without repeats. The last
// two parameters serve only the log lines.
std::vector<std::string> parseReferences(std::string_view data, std::string_view blob_id,
                                         int64_t row_id) {
  std::vector<std::string> refs;
  std::unordered_set<std::string> seen;
  size_t offset = 0;
  // The size test guards the unsigned subtraction, which would wrap for blobs under 34 bytes. A
  // blob of exactly 34 bytes is tried at offset 0 only.
  while (data.size() >= kRefFieldSize && offset <= data.size() - kRefFieldSize) {
    const auto tag = static_cast<unsigned char>(data[offset]);
    const auto length = static_cast<unsigned char>(data[offset + 1]);
    // The tags follow the protobuf rule of field number times 8 plus wire type: 1 * 8 + 2 is 0x0A
    // and 2 * 8 + 2 is 0x12. On a mismatch the scan moves a single byte, because a field may begin
    // at any offset.
    if ((tag != 0x0A && tag != 0x12) || length != kRefIDSize) {
      ++offset;
      continue;
    }
    const std::string_view id_bytes = data.substr(offset + 2, kRefIDSize);
    int non_printable = 0;
    for (char c : id_bytes) {
      const auto byte = static_cast<unsigned char>(c);
      // The printable range holds 95 of the 256 byte values, so 32 random bytes have about 20
      // outside it on average, well above the minimum of 8.
      if (byte < 0x20 || byte > 0x7E) ++non_printable;
    }
    if (non_printable < kMinNonPrintable) {
      ++offset;
      continue;
    }
    std::string id = quirn::base::HexEncode(id_bytes);
    if (!seen.insert(id).second) {
      ++offset;
      continue;
    }
    quirn::log::Debug("Found blob reference", {{"component", kComponent},
                                               {"in_blob", ShortID(blob_id)},
                                               {"rowid", row_id},
                                               {"references_blob", ShortID(id)},
                                               {"at_byte_offset", offset}});
    refs.push_back(std::move(id));
    // Jumps over the whole accepted field so that bytes inside the id are not taken for the start
    // of another one.
    offset += kRefFieldSize;
  }
  return refs;
}

// Looks for the first brace followed directly by a quote and tries only that place: if the text
// there does not parse, the blob counts as having no JSON. The returned Bytes are a view into the
// argument, so the caller must copy them before the blob's data goes away.
std::optional<CarvedJSON> extractJSONFromBinary(std::string_view data) {
  const size_t start = data.find("{\"");
  if (start == std::string_view::npos) return std::nullopt;
  // Find where the object ends by its braces (strings and escapes skipped),
  // then let the parser judge exactly those bytes: anything after the value
  // is ignored, and nothing is read past the end of the blob.
  size_t depth = 0;
  bool in_string = false;
  bool escape = false;
  size_t end = std::string_view::npos;
  // For the bytes xx{"a":"}"}zz the object starts at 2. The brace at 8 lies inside a string and is
  // passed over, the one at 10 brings the depth to 0, and end becomes 11, which leaves the
  // trailing zz out.
  for (size_t i = start; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        end = i + 1;
        break;
      }
    }
  }
  // When the braces never balance, as in a cut-off blob, the parser is not called and the failure
  // takes the same path as a parse error.
  quirn::Result<OrderedJson> value =
      end == std::string_view::npos
          ? quirn::Result<OrderedJson>(quirn::Fail("unexpected end of JSON input"))
          : json::ParseOrdered(data.substr(start, end - start));
  if (!value) {
    quirn::log::Debug("Failed to decode JSON from binary data",
                      {{"component", kComponent},
                       {"error", value.error()},
                       {"dataOffset", start},
                       {"dataPreview", data.substr(start, 50)}});
    return std::nullopt;
  }
  return CarvedJSON{start, data.substr(start, end - start), std::move(*value)};
}

// Orders blobs so that each comes after those it refers to, apart from references that close a
// cycle. The result holds pointers into the map, which must stay alive and unchanged while they
// are used. An empty map gives empty lists.
SortedBlobs topologicalSort(const std::map<std::string, CursorBlob>& blobs_by_id) {
  SortedBlobs result;
  const CursorBlob* end_blob = nullptr;
  for (const auto& [id, blob] : blobs_by_id) {
    if (end_blob == nullptr) {
      end_blob = &blob;
      continue;
    }
    const size_t refs = blob.References.size();
    const size_t best = end_blob->References.size();
    // The walk starts from the blob with the most references, and among equals from the one with
    // the highest row id. With 5 references at row 8, 7 at row 3 and 7 at row 9, row 9 is chosen.
    if (refs > best || (refs == best && blob.RowID > end_blob->RowID)) end_blob = &blob;
  }
  if (end_blob == nullptr) return result;
  quirn::log::Debug("Starting backward traversal from end blob",
                    {{"component", kComponent},
                     {"id", ShortID(end_blob->ID)},
                     {"rowid", end_blob->RowID},
                     {"numRefs", end_blob->References.size()}});

  // Depth-first, post-order, with an explicit stack: chains grow with the
  // session and must not be bounded by the call stack.
  std::set<std::string_view> visited;
  // The position of the next reference is kept per blob, so that work on it resumes there once a
  // referenced blob is finished.
  struct Frame {
    const CursorBlob* blob;
    size_t next_ref;
  };
  std::vector<Frame> stack;
  visited.insert(end_blob->ID);
  stack.push_back({end_blob, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_ref < top.blob->References.size()) {
      const std::string& ref = top.blob->References[top.next_ref++];
      const auto found = blobs_by_id.find(ref);
      // References to blobs outside the map, such as those without JSON, are not followed. Marking
      // blobs when they are pushed puts each one on the stack at most once, which also ends the
      // walk when references form a cycle.
      if (found == blobs_by_id.end() || visited.contains(found->first)) continue;
      visited.insert(found->first);
      // Pushing may move the stack's storage and leave top dangling, so the loop starts over and
      // fetches it again.
      stack.push_back({&found->second, 0});
      continue;
    }
    // Reached only when all references of the blob are handled. If A refers to B and C, and B
    // refers to C, the output is C, B, A.
    result.Sorted.push_back(top.blob);
    stack.pop_back();
  }

  for (const auto& [id, blob] : blobs_by_id) {
    if (!visited.contains(id)) result.Orphans.push_back(&blob);
  }
  // The map runs in id order, which says nothing about when a blob was stored, so orphans are put
  // in row order instead.
  std::sort(result.Orphans.begin(), result.Orphans.end(),
            [](const CursorBlob* a, const CursorBlob* b) { return a->RowID < b->RowID; });
  if (!result.Orphans.empty()) {
    quirn::log::Debug("Backward traversal complete, found orphaned blobs",
                      {{"component", kComponent},
                       {"connected", result.Sorted.size()},
                       {"orphaned", result.Orphans.size()}});
    for (const CursorBlob* orphan : result.Orphans) {
      quirn::log::Debug(
          "Orphaned blob",
          {{"component", kComponent}, {"rowid", orphan->RowID}, {"id", ShortID(orphan->ID)}});
    }
  }
  quirn::log::Debug("Topological sort complete", {{"component", kComponent},
                                                  {"totalBlobs", blobs_by_id.size()},
                                                  {"sortedBlobs", result.Sorted.size()}});
  return result;
}

// Counts all rows, including those ReadSessionData skips, so the number serves to detect growth
// and does not tell how many records a read will give.
quirn::Result<int64_t> CountBlobs(StoreDB& db) { return db.QueryInt("SELECT COUNT(*) FROM blobs"); }

// Fails when the store cannot be opened, lacks the expected schema or breaks off while rows are
// read. Single rows without an id or JSON are skipped, and a missing creation time is replaced, so
// a partly unusable store still gives a session.
quirn::Result<SessionRead> ReadSessionData(const std::string& session_path) {
  const std::string store_path = quirn::base::path::Join(session_path, "store.db");
  quirn::log::Debug("Opening Cursor CLI SQLite database",
                    {{"component", kComponent}, {"path", store_path}});
  quirn::Result<StoreDB> opened = StoreDB::OpenReadOnly(store_path);
  if (!opened) return quirn::Fail(quirn::Wrap(opened.error(), "failed to open database"));
  StoreDB db = std::move(*opened);
  quirn::log::Debug("Successfully opened database",
                    {{"component", kComponent}, {"path", store_path}});
  // The connection is read-only; no journal mode is set on the agent's store.

  SessionRead out;
  std::map<std::string, CursorBlob> blobs_by_id;
  std::vector<int64_t> all_row_ids;
  int64_t json_blobs = 0;
  int64_t skipped_blobs = 0;
  {
    // The row statement below lives in this block, so it is destroyed before the database is
    // closed.
    QUIRN_RETURN_IF_ERROR(validateCursorDatabase(db));
    if (quirn::Result<std::string> created = getSessionTimestamp(db)) {
      out.CreatedAt = std::move(*created);
    } else {
      quirn::log::Debug("Failed to get session timestamp, using current time",
                        {{"component", kComponent}, {"error", created.error()}});
      out.CreatedAt = quirn::base::FormatRFC3339Local(quirn::base::Now());
    }

    // No row order is requested, because the sequence comes from the references and from the sort
    // of the orphans.
    quirn::Result<StoreStatement> rows = db.Prepare("SELECT rowid, id, data FROM blobs");
    if (!rows) return quirn::Fail(quirn::Wrap(rows.error(), "failed to query blobs"));
    quirn::log::Debug("Starting to process blobs from database", {{"component", kComponent}});
    while (true) {
      quirn::Result<bool> has_row = rows->Step();
      if (!has_row) return quirn::Fail(quirn::Wrap(has_row.error(), "error iterating rows"));
      if (!*has_row) break;
      const int64_t row_id = rows->Int(0);
      // Recorded before any skip, so the logged total also covers rows without an id. The list is
      // used for logging only.
      all_row_ids.push_back(row_id);
      if (rows->IsNull(1)) {
        quirn::log::Debug(
            "Failed to scan row",
            {{"component", kComponent}, {"error", "converting NULL to string is unsupported"}});
        continue;
      }
      CursorBlob blob;
      blob.RowID = row_id;
      blob.ID = std::string(rows->Bytes(1));
      blob.RawData = std::string(rows->Bytes(2));
      quirn::log::Debug("Processing blob", {{"component", kComponent},
                                            {"rowid", row_id},
                                            {"id", ShortID(blob.ID)},
                                            {"data_len", blob.RawData.size()}});
      blob.References = parseReferences(blob.RawData, blob.ID, row_id);
      std::optional<CarvedJSON> carved = extractJSONFromBinary(blob.RawData);
      if (!carved) {
        // A blob without JSON is left out of the map together with its references, so blobs
        // reachable only through it end up as orphans.
        ++skipped_blobs;
        quirn::log::Debug("Skipping blob (no JSON content found)",
                          {{"component", kComponent},
                           {"blob_id", ShortID(blob.ID)},
                           {"rowid", row_id},
                           {"has_references", !blob.References.empty()},
                           {"reference_count", blob.References.size()}});
        continue;
      }
      ++json_blobs;
      blob.Data = std::string(carved->Bytes);
      // The key is copied out first because the blob, with its own ID, is moved in the same call.
      // Should an id occur twice, the row read later replaces the earlier one.
      std::string id = blob.ID;
      blobs_by_id.insert_or_assign(std::move(id), std::move(blob));
    }
  }
  if (quirn::Status closed = db.Close(); !closed) {
    quirn::log::Debug("Failed to close database",
                      {{"component", kComponent}, {"error", closed.error()}});
  }

  // The level is tested first to avoid copying and sorting the ids when nothing would be logged.
  if (quirn::log::Enabled(quirn::log::Level::kDebug)) {
    std::vector<int64_t> sorted_ids = all_row_ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    if (sorted_ids.empty()) {
      quirn::log::Debug("All rowids from database query",
                        {{"component", kComponent}, {"count", 0}, {"rowids", "[]"}});
    } else {
      quirn::log::Debug("All rowids from database query", {{"component", kComponent},
                                                           {"count", sorted_ids.size()},
                                                           {"rowids", JoinRowIDs(sorted_ids)},
                                                           {"min", sorted_ids.front()},
                                                           {"max", sorted_ids.back()}});
    }
    quirn::log::Debug("Blob processing summary", {{"component", kComponent},
                                                  {"totalBlobs", all_row_ids.size()},
                                                  {"jsonBlobs", json_blobs},
                                                  {"skippedBlobs", skipped_blobs}});
  }

  // The values were parsed once already while carving; parse the kept bytes
  // again rather than holding two copies of every blob during the read.
  auto to_record = [](const CursorBlob& blob) {
    // Data starts as JSON null and stays so if parsing fails; extractFirstUserMessage passes over
    // such a record.
    BlobRecord record{blob.RowID, blob.ID, OrderedJson()};
    if (quirn::Result<OrderedJson> value = json::ParseOrdered(blob.Data)) {
      record.Data = std::move(*value);
    }
    return record;
  };
  const SortedBlobs sorted = topologicalSort(blobs_by_id);
  out.Records.reserve(sorted.Sorted.size());
  for (const CursorBlob* blob : sorted.Sorted) out.Records.push_back(to_record(*blob));
  for (const CursorBlob* blob : sorted.Orphans) out.Orphans.push_back(to_record(*blob));
  if (quirn::log::Enabled(quirn::log::Level::kDebug)) {
    if (!out.Orphans.empty()) {
      std::vector<int64_t> orphan_ids;
      for (const BlobRecord& r : out.Orphans) orphan_ids.push_back(r.RowID);
      quirn::log::Debug("Orphaned blob rowids", {{"component", kComponent},
                                                 {"rowids", JoinRowIDs(orphan_ids)},
                                                 {"count", orphan_ids.size()}});
    }
    std::vector<int64_t> dag_ids;
    for (const BlobRecord& r : out.Records) dag_ids.push_back(r.RowID);
    quirn::log::Debug("Final DAG-sorted blob rowids before markdown generation:",
                      {{"component", kComponent}});
    quirn::log::Debug(
        "DAG rowids",
        {{"component", kComponent}, {"rowids", JoinRowIDs(dag_ids)}, {"count", dag_ids.size()}});
  }
  // Only connected records are searched, so a user message found solely among the orphans gives no
  // slug.
  out.Slug = extractSlugFromBlobs(out.Records);
  return out;
}

// Takes the text out of its wrapper only when both tags enclose all of it, surrounding white space
// aside. "<user_query>", a line break, "fix it", a line break and "</user_query>" become "fix it".
// One line break is removed at each end, so further blank lines stay; text without the pair is
// returned untouched, not even trimmed.
std::string stripUserQueryTags(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>";
  constexpr std::string_view kClose = "</user_query>";
  std::string_view t = quirn::base::TrimSpace(text);
  if (!t.starts_with(kOpen) || !t.ends_with(kClose) || t.size() < kOpen.size() + kClose.size()) {
    return std::string(text);
  }
  t.remove_prefix(kOpen.size());
  if (t.starts_with('\n')) t.remove_prefix(1);
  t.remove_suffix(kClose.size());
  if (t.ends_with('\n')) t.remove_suffix(1);
  return std::string(t);
}

namespace {

// A content part decoded strictly: members of the wrong type fail the decode.
struct TextPart {
  std::string type;
  std::string text;
};

// An empty optional means a malformed part, which is different from a part with empty fields: a
// null part, or a missing or null member, decodes to empty strings, while a number in "text"
// fails.
std::optional<TextPart> DecodeTextPart(const OrderedJson& part) {
  if (part.is_null()) return TextPart{};
  if (!part.is_object()) return std::nullopt;
  TextPart out;
  for (auto [key, field] : {std::pair{"type", &out.type}, std::pair{"text", &out.text}}) {
    const OrderedJson* value = json::Find(part, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return std::nullopt;
    *field = value->get<std::string>();
  }
  return out;
}

}  // namespace

// Returns the first user message that carries real text, with its wrapper tags removed, or an
// empty string when there is none. The order of the records decides which is first, so callers
// must pass them already sorted.
std::string extractFirstUserMessage(const std::vector<BlobRecord>& records) {
  for (const BlobRecord& record : records) {
    const OrderedJson& data = record.Data;
    if (!data.is_object()) continue;
    const OrderedJson* role = json::Find(data, "role");
    if (role == nullptr || !role->is_string() || role->get<std::string>() != "user") continue;
    const OrderedJson* content = json::Find(data, "content");
    // Only a non-empty array of parts is accepted, so a record whose content is a plain string is
    // passed over. This also guarantees that parts.front() exists below.
    if (content == nullptr || !content->is_array() || content->empty()) continue;
    std::vector<TextPart> parts;
    bool decoded = true;
    for (const OrderedJson& part : *content) {
      std::optional<TextPart> p = DecodeTextPart(part);
      if (!p) {
        decoded = false;
        break;
      }
      parts.push_back(std::move(*p));
    }
    // One malformed part rejects the whole record, even when the first part is good. After that
    // only the first part counts: if it is of another type, later text parts are not looked at.
    if (!decoded || parts.front().type != "text") continue;
    std::string text = stripUserQueryTags(parts.front().text);
    // Context blocks that open with this tag, and messages of white space only, are not what the
    // user asked, so the search goes on to the next record.
    if (text.starts_with("<user_info>") || quirn::base::TrimSpace(text).empty()) continue;
    return text;
  }
  return "";
}

// An empty slug is a normal result meaning that no user text was found, and callers get no error
// for it.
std::string extractSlugFromBlobs(const std::vector<BlobRecord>& records) {
  const std::string message = extractFirstUserMessage(records);
  if (message.empty()) {
    quirn::log::Debug("No suitable user message found for slug extraction",
                      {{"component", kComponent}});
    return "";
  }
  std::string slug = spi::GenerateFilenameFromUserMessage(message);
  quirn::log::Debug("Extracted slug from user message",
                    {{"component", kComponent}, {"slug", slug}});
  return slug;
}

}  // namespace tarnwick::cursorcli

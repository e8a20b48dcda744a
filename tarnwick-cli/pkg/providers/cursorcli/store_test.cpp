/*
 * Exercises the reading of session stores, from the single steps up to the whole read. The store
 * tests write a real SQLite file with StoreFixture into a temporary folder and read it back
 * through StoreDB or ReadSessionData, while the tests of reference scanning, JSON carving and
 * ordering work on bytes and blobs built in memory. Expected orders are given as rowids, which the
 * tests choose so that they identify each blob. Some tests change TZ or HOME for the whole process
 * and put them back afterwards, so they must not share a process with tests running at the same
 * time.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <random>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_fixture_for_test.h"
#include "tarnwick-cli/pkg/spi/canonical_path.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::cursorcli {
namespace {

using testing::BlobData;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IDBytes;
using testing::IDHex;
using testing::StoreFixture;

namespace fs = std::filesystem;

// Gives each test a fresh folder in `dir_` and removes it with everything in it afterwards, so
// stores never carry over from one test to the next.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = quirn::base::MakeTempDir("", "cursorcli-store-");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { (void)quirn::base::RemoveAll(dir_); }

  // Creates the folder but no store in it. Tests that loop over cases pass a different name each
  // time, so each case starts without a store.db. The check is an EXPECT because ASSERT macros
  // need a function returning void.
  std::string SessionDir(const std::string& name = "session") {
    const std::string path = quirn::base::path::Join(dir_, name);
    EXPECT_TRUE(quirn::base::MakeDirs(path, 0755));
    return path;
  }
  static std::string StorePath(const std::string& session_dir) {
    return quirn::base::path::Join(session_dir, "store.db");
  }

  std::string dir_;
};

// The plain json type sorts its members, so "content" is written before "role" here. Tests that
// depend on member order spell out their JSON instead.
std::string UserJSON(std::string_view text) {
  nlohmann::json j = {{"role", "user"},
                      {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
  return j.dump();
}
std::string AssistantJSON(std::string_view text) {
  nlohmann::json j = {{"role", "assistant"},
                      {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
  return j.dump();
}

// Reduces records to their rowids, so a whole order can be compared in one check.
std::vector<int64_t> RowIDs(const std::vector<BlobRecord>& records) {
  std::vector<int64_t> ids;
  for (const BlobRecord& r : records) ids.push_back(r.RowID);
  return ids;
}

// --- schema check -----------------------------------------------------------

TEST_F(TempDirTest, SchemaCheckNamesTheFirstMissingTableOrColumn) {
  struct Case {
    const char* schema;
    const char* error;  // empty for a valid store
  };
  // Tables are checked before their columns and blobs before meta, and each message names a single
  // item. Extra tables and columns are accepted, as the second case shows.
  const Case cases[] = {
      {"CREATE TABLE blobs (id TEXT, data BLOB); CREATE TABLE meta (key TEXT, value TEXT);", ""},
      {"CREATE TABLE blobs (id TEXT, data BLOB, extra INT); CREATE TABLE meta (key TEXT, value "
       "TEXT); CREATE TABLE other (x);",
       ""},
      {"CREATE TABLE meta (key TEXT, value TEXT);",
       "invalid Cursor database: missing required table 'blobs'"},
      {"CREATE TABLE blobs (id TEXT, payload BLOB); CREATE TABLE meta (key TEXT, value TEXT);",
       "invalid Cursor database: table 'blobs' missing required column 'data'"},
      {"CREATE TABLE blobs (id TEXT, data BLOB);",
       "invalid Cursor database: missing required table 'meta'"},
      {"CREATE TABLE blobs (id TEXT, data BLOB); CREATE TABLE meta (key TEXT);",
       "invalid Cursor database: table 'meta' missing required column 'value'"},
      // A view of that name is not the table.
      {"CREATE TABLE b (id, data); CREATE VIEW blobs AS SELECT * FROM b; CREATE TABLE meta (key, "
       "value);",
       "invalid Cursor database: missing required table 'blobs'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = SessionDir("s" + std::to_string(n++));
    { StoreFixture store(StorePath(session), c.schema); }
    // The fixture lived in a block of its own, so its connection is already closed when the store
    // is opened here.
    auto db = StoreDB::OpenReadOnly(StorePath(session));
    ASSERT_TRUE(db);
    quirn::Status status = validateCursorDatabase(*db);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(status) << c.schema << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.schema;
      EXPECT_EQ(status.error().message(), c.error);
      // ReadSessionData hands the same error back unchanged.
      auto read = ReadSessionData(session);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// The session folder exists but holds no store.db. Opening it must fail and must not leave an
// empty database behind, as an open with the create flag would.
TEST_F(TempDirTest, MissingStoreFailsToOpenAndCreatesNothing) {
  const std::string session = SessionDir();
  auto read = ReadSessionData(session);
  ASSERT_FALSE(read);
  // Only the prefix is compared, because the rest of the message comes from SQLite.
  EXPECT_THAT(read.error().message(), HasSubstr("failed to open database: "));
  EXPECT_FALSE(fs::exists(StorePath(session)));
}

// --- metadata ---------------------------------------------------------------

class LocalZone {
 public:
  // Sets the zone for the whole process; tzset makes the C library take up the new value. The
  // earlier value is kept for the destructor.
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    // An empty `old_` stands for a TZ that was unset or empty before, and both end as unset.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST_F(TempDirTest, CreatedAtIsHexJSONMillisInLocalZoneCutToSeconds) {
  // POSIX zone strings count the offset westwards, so -05:30 means five and a half hours ahead of
  // UTC. 10:00 UTC therefore reads as 15:30 with the offset +05:30.
  LocalZone zone("XST-05:30");
  const std::string session = SessionDir();
  StoreFixture store(StorePath(session));
  // 2024-05-01T10:00:00.999Z: the milliseconds are cut, not rounded.
  store.SetCreatedAt(1714557600999);
  auto db = StoreDB::OpenReadOnly(StorePath(session));
  ASSERT_TRUE(db);
  auto created = getSessionTimestamp(*db);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, "2024-05-01T15:30:00+05:30");
}

TEST_F(TempDirTest, UnreadableMetadataGivesAnErrorAndTheReadUsesNow) {
  struct Case {
    const char* name;
    const char* value;  // null: no row
    const char* error;  // prefix; null when the read succeeds with now
  };
  // Two of the cases with a null value get their real value in the loop below, chosen by name.
  // Only "no row" keeps an empty value and so leaves the meta table empty.
  const Case cases[] = {
      {"no row", nullptr, "failed to get metadata: "},
      {"not hex", "zz", "failed to decode hex: "},
      {"odd hex", "7b2", "failed to decode hex: "},
      {"not json", "6e6f", "failed to parse metadata: "},
      {"string createdAt", nullptr, "failed to parse metadata: "},
      {"zero", nullptr, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = SessionDir("m" + std::to_string(n++));
    StoreFixture store(StorePath(session));
    std::string value = c.value ? c.value : "";
    if (std::string(c.name) == "string createdAt") {
      value = testing::HexMeta(R"({"createdAt":"1714557600000"})");
    } else if (std::string(c.name) == "zero") {
      value = testing::HexMeta(R"({"createdAt":0})");
    }
    // SetMeta is skipped for an empty value, which is what makes the missing row.
    if (!value.empty()) store.SetMeta("0", value);
    auto db = StoreDB::OpenReadOnly(StorePath(session));
    ASSERT_TRUE(db);
    auto created = getSessionTimestamp(*db);
    if (c.error != nullptr) {
      ASSERT_FALSE(created) << c.name;
      // Only the start is fixed; what follows the prefix depends on the step that failed.
      EXPECT_THAT(created.error().message(), ::testing::StartsWith(c.error)) << c.name;
    } else {
      // A createdAt of 0 is no error: the call still returns a time that parses. The comparison at
      // the end of the loop shows that the whole read does not report 1970 for it.
      ASSERT_TRUE(created) << c.name;
      EXPECT_TRUE(quirn::base::ParseRFC3339(*created)) << *created;
    }
    // The whole read still succeeds, with the current time.
    auto read = ReadSessionData(session);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    auto parsed = quirn::base::ParseRFC3339(read->CreatedAt);
    ASSERT_TRUE(parsed) << read->CreatedAt;
    // The bound is 2024-05-01T10:00:00Z, the same instant the "string createdAt" case stores.
    // Since the comparison is strict, a read that used that string would fail here, just as one
    // that took 0 for a real time would.
    EXPECT_GT(quirn::base::UnixSeconds(*parsed), 1714557600) << c.name;
  }
}

// --- references ---------------------------------------------------------------

TEST(ParseReferencesTest, FindsBinaryIDFieldsOnceInOrder) {
  // Each entry is a tag byte, a length byte and the content; 0x20 is the length 32. IDBytes gives
  // only bytes from 0x80 up, so no id can hold the start of another field by chance.
  std::string data = "\x08\x01";
  data += "\x12\x20" + IDBytes(2);                // field 2
  data += "\x0a\x20" + IDBytes(1);                // field 1
  data += "\x0a\x20" + IDBytes(2);                // repeated: listed once
  data += "\x0a\x20" + std::string(32, 'a');      // printable text: no reference
  data += "\x1a\x20" + IDBytes(3);                // another field number
  data += "\x0a\x1f" + IDBytes(4).substr(0, 31);  // another length
  EXPECT_THAT(parseReferences(data, "blob", 1), ElementsAre(IDHex(2), IDHex(1)));
}

TEST(ParseReferencesTest, NeedsEightBytesOutsideThePrintableRange) {
  std::string id(32, 'x');
  // Seven bytes of 0x01 and 25 letters leave the id one short of the limit. Setting the eighth
  // byte below is the only change between the refused id and the accepted one.
  for (int i = 0; i < 7; ++i) id[i] = '\x01';
  EXPECT_TRUE(parseReferences("\x0a\x20" + id, "b", 1).empty());
  id[7] = '\x7f';  // 0x7F counts as outside
  EXPECT_THAT(parseReferences("\x0a\x20" + id, "b", 1), ElementsAre(quirn::base::HexEncode(id)));
}

TEST(ParseReferencesTest, AFieldRunningPastTheEndIsNoMatch) {
  const std::string field = "\x0a\x20" + IDBytes(1);
  EXPECT_EQ(parseReferences(field, "b", 1).size(), 1u);
  // The field is 34 bytes long: tag, length and 32 id bytes. The cuts run from 0 to 33, so even a
  // single missing byte must give no match.
  for (size_t cut = 0; cut < field.size(); ++cut) {
    EXPECT_TRUE(parseReferences(std::string_view(field).substr(0, cut), "b", 1).empty()) << cut;
  }
}

TEST(ParseReferencesTest, ARepeatIsSkippedByOneByteANewIDByTheWholeField) {
  // An id that itself holds the start of a field.
  std::string id = IDBytes(5);
  id[0] = '\x0a';
  id[1] = '\x20';
  const std::string tail = "\x90\x91\x92\x93";
  const std::string data = "\x0a\x20" + id + "\x0a\x20" + id + tail;
  // The first occurrence is new: the scan jumps past it, so the field inside
  // it is not seen. The repeat moves the scan on by one byte only, so the
  // field inside the repeated id is found.
  const std::string inner = id.substr(2) + tail.substr(0, 2);
  EXPECT_THAT(parseReferences(data, "b", 1),
              ElementsAre(quirn::base::HexEncode(id), quirn::base::HexEncode(inner)));
}

// --- carving JSON ---------------------------------------------------------------

TEST(ExtractJSONTest, CarvesTheFirstObjectAndIgnoresWhatFollows) {
  struct Case {
    std::string data;
    std::optional<std::string> json;
  };
  // The second case puts braces and an escaped quote inside a string. Counting braces without
  // regard to strings would end that value at the first closing brace, right after the opening
  // quote of "a".
  const Case cases[] = {
      {std::string("\x0a\x05hello\x1a\x10") + R"({"role":"user"})" + "\x20\x01{\"x\":1}",
       R"({"role":"user"})"},
      {R"(xx{"a":"}{\"","b":{"c":[1,{"d":2}]}}tail)", R"({"a":"}{\"","b":{"c":[1,{"d":2}]}})"},
      // A brace not followed by a quote is not a start.
      {R"({ "a":1} {"b":2})", R"({"b":2})"},
      {"no json here", std::nullopt},
      {"{}", std::nullopt},
      // Incomplete or malformed at the first start: nothing, no later start tried.
      {R"({"a":1)", std::nullopt},
      {R"({"a":} {"b":2})", std::nullopt},
      {R"({"a":"unterminated)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto carved = extractJSONFromBinary(c.data);
    if (!c.json) {
      EXPECT_FALSE(carved) << c.data;
      continue;
    }
    ASSERT_TRUE(carved) << c.data;
    // Bytes must match the stored text exactly, while Value is compared after parsing.
    EXPECT_EQ(carved->Bytes, *c.json);
    EXPECT_EQ(carved->Value, OrderedJson::parse(*c.json));
  }
}

TEST(ExtractJSONTest, KeepsMemberOrder) {
  // The names are out of alphabetical order on purpose: the plain json type would write "a" first.
  auto carved = extractJSONFromBinary(R"({"z":1,"a":2})");
  ASSERT_TRUE(carved);
  EXPECT_EQ(carved->Value.dump(), R"({"z":1,"a":2})");
}

// Garbage, truncated records and random bytes never crash the reader; run
// under the sanitizers this also checks every length against the buffer.
TEST(StoreFuzzTest, RandomAndTruncatedBlobsAreHandled) {
  // The seed is fixed, so a failing round comes up again on the next run.
  std::mt19937 rng(12345);
  const std::string good = BlobData({1, 2, 3}, R"({"role":"assistant","content":[{"type":"text",)"
                                               R"("text":"a \"quoted\" {brace}"}]})");
  // The three kinds of input take turns, which gives 1000 rounds of each.
  for (int round = 0; round < 3000; ++round) {
    std::string data;
    switch (round % 3) {
      case 0:  // a truncated good record
        // The length runs from 0 to the full size, so both the empty and the uncut record can
        // occur.
        data = good.substr(0, rng() % (good.size() + 1));
        break;
      case 1: {  // random bytes biased towards the interesting ones
        const char alphabet[] = {'\x0a', '\x12', '\x20', '{', '"', '}', '\\', '[', ']', ':', ','};
        data.resize(rng() % 200);
        for (char& ch : data) {
          ch = (rng() % 2) ? alphabet[rng() % sizeof alphabet] : static_cast<char>(rng());
        }
        break;
      }
      default:  // a good record with bytes flipped
        data = good;
        // The four positions are drawn independently and may coincide. The record is not empty, so
        // the modulo never divides by zero.
        for (int i = 0; i < 4; ++i) data[rng() % data.size()] = static_cast<char>(rng());
    }
    (void)parseReferences(data, "fuzz", round);
    (void)extractJSONFromBinary(data);
  }
  // Deep nesting is refused, not recursed into.
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  (void)extractJSONFromBinary(deep);
  // This text is well-formed JSON, 100000 objects deep, so a syntax error cannot explain the empty
  // result.
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(100000, '}');
  EXPECT_FALSE(extractJSONFromBinary(deep_objects));
}

// --- conversation order ---------------------------------------------------------

std::map<std::string, CursorBlob> Blobs(
    std::initializer_list<std::pair<int, std::vector<int>>> blobs) {
  std::map<std::string, CursorBlob> out;
  int64_t rowid = 0;
  for (const auto& [n, refs] : blobs) {
    CursorBlob blob;
    // Rowids count up from 1 in list order, but the map iterates by id. Id 5 starts with byte 0x9c
    // and comes before id 1, which starts with 0x9f, so a sort that leaned on map order would show
    // up in the cases below.
    blob.RowID = ++rowid;
    blob.ID = IDHex(n);
    // A number that is not in the list, such as 99, gives a reference to a blob that does not
    // exist.
    for (int ref : refs) blob.References.push_back(IDHex(ref));
    out[blob.ID] = blob;
  }
  return out;
}

// The same reduction for the pointers topologicalSort returns, which point into the map passed to
// it.
std::vector<int64_t> RowIDs(const std::vector<const CursorBlob*>& blobs) {
  std::vector<int64_t> ids;
  for (const CursorBlob* b : blobs) ids.push_back(b->RowID);
  return ids;
}

// The end is the blob with the most references, or the higher rowid on a tie. Outside a cycle, a
// blob comes after those it references. Blobs that cannot be reached from the end are orphans,
// listed by rowid.
TEST(TopologicalSortTest, OrdersByReferencesWithOrphansApart) {
  struct Case {
    const char* name;
    std::map<std::string, CursorBlob> blobs;
    std::vector<int64_t> sorted;
    std::vector<int64_t> orphans;
  };
  // In the cycle case blob 4 has two references and the others one, so it is the end. Going back
  // from it leads to 3, 2 and 1, and from 1 to 3 again, which is already visited. That leaves 1,
  // 2, 3 and then 4, with no blob placed twice.
  const Case cases[] = {
      {"empty", Blobs({}), {}, {}},
      {"no references: highest rowid ends, the rest are orphans",
       Blobs({{1, {}}, {2, {}}, {3, {}}}),
       {3},
       {1, 2}},
      // Blob 4 (rowid 4) references 1..3; blob 3 references 1 and 2; 2 references 1.
      {"chain", Blobs({{1, {}}, {2, {1}}, {3, {1, 2}}, {4, {1, 2, 3}}}), {1, 2, 3, 4}, {}},
      {"stored order of references decides among independents",
       Blobs({{1, {}}, {2, {}}, {3, {2, 1}}}),
       {2, 1, 3},
       {}},
      {"tie in reference count: higher rowid ends",
       Blobs({{1, {}}, {2, {}}, {3, {}}, {4, {1, 2, 3}}, {5, {1, 2, 3}}}),
       {1, 2, 3, 5},
       {4}},
      {"dangling references are ignored", Blobs({{1, {}}, {2, {99, 1, 98}}}), {1, 2}, {}},
      {"diamond is placed once",
       Blobs({{1, {}}, {2, {1}}, {3, {1}}, {4, {2, 3}}}),
       {1, 2, 3, 4},
       {}},
      {"cycle terminates", Blobs({{1, {3}}, {2, {1}}, {3, {2}}, {4, {3, 2}}}), {1, 2, 3, 4}, {}},
  };
  for (const Case& c : cases) {
    const SortedBlobs sorted = topologicalSort(c.blobs);
    EXPECT_EQ(RowIDs(sorted.Sorted), c.sorted) << c.name;
    EXPECT_EQ(RowIDs(sorted.Orphans), c.orphans) << c.name;
  }
}

TEST(TopologicalSortTest, LongChainsDoNotExhaustTheStack) {
  std::map<std::string, CursorBlob> blobs;
  // A walk that called itself once per link would go 100000 calls deep here and could run out of
  // stack.
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    CursorBlob blob;
    blob.RowID = i + 1;
    // The numbers are not padded, so "id10" sorts before "id2" and the order of the map differs
    // from that of the chain.
    blob.ID = "id" + std::to_string(i);
    if (i > 0) blob.References = {"id" + std::to_string(i - 1)};
    blobs[blob.ID] = blob;
  }
  // The last blob carries the most references so it is the end.
  blobs["id" + std::to_string(n - 1)].References.push_back("missing");
  const SortedBlobs sorted = topologicalSort(blobs);
  ASSERT_EQ(sorted.Sorted.size(), static_cast<size_t>(n));
  EXPECT_EQ(sorted.Sorted.front()->RowID, 1);
  EXPECT_EQ(sorted.Sorted.back()->RowID, n);
}

// --- whole read ---------------------------------------------------------------

TEST_F(TempDirTest, ReadSessionDataOrdersRecordsAndSetsOrphansApart) {
  // Covers ordering, orphans, skipped rows, the slug, the untouched file and the log lines with
  // one store of seven rows, at rowids 10 to 16.
  const std::string session = SessionDir();
  {
    StoreFixture store(StorePath(session));
    store.SetCreatedAt(1714557600000);
    // Stored out of order on purpose: rowids do not give the conversation.
    store.AddBlob(3, {1, 2}, AssistantJSON("second reply"), 10);
    store.AddBlob(1, {}, UserJSON("<user_query>\nFix the build please\n</user_query>"), 11);
    store.AddBlob(2, {1}, AssistantJSON("first reply"), 12);
    store.AddBlob(7, {}, AssistantJSON("orphan"), 13);
    // A binary-only blob: skipped, and its references are not followed.
    store.AddBlob(IDHex(8).c_str(), BlobData({7}, ""), 14);
    // A NULL id does not scan.
    store.AddBlob(nullptr, BlobData({}, UserJSON("lost")), 15);
    // The end blob, referencing the binary one as well.
    store.AddBlob(4, {1, 2, 3, 8}, AssistantJSON("last"), 16);
  }
  // Taken once the fixture has closed the store, so any later difference would come from the read
  // itself.
  const std::string before = *quirn::base::ReadFile(StorePath(session));
  tarnwick::testing::LogCapture logs;
  auto read = ReadSessionData(session);
  ASSERT_TRUE(read) << read.error().message();
  // Blob 4 has the most references and is the end. Its list 1, 2, 3 places rowids 11, 12 and 10
  // before its own 16, and blob 8 adds nothing because it holds no JSON.
  EXPECT_EQ(RowIDs(read->Records), (std::vector<int64_t>{11, 12, 10, 16}));
  // Only the skipped binary blob references blob 7, so the walk never reaches it.
  EXPECT_EQ(RowIDs(read->Orphans), (std::vector<int64_t>{13}));
  EXPECT_EQ(read->Slug, "fix-the-build-please");
  EXPECT_EQ(read->Records[0].ID, IDHex(1));
  EXPECT_EQ(read->Records[0].Data["role"], "user");
  // The store is only read.
  EXPECT_EQ(*quirn::base::ReadFile(StorePath(session)), before);
  EXPECT_FALSE(fs::exists(StorePath(session) + "-wal"));

  auto summary = logs.WithMessage("Blob processing summary");
  ASSERT_EQ(summary.size(), 1u);
  // The total of 7 includes every row: five with JSON, the binary one counted as skipped, and the
  // one with the NULL id, which appears in neither of the other counts but has its own log line.
  EXPECT_EQ(summary[0].Attr("totalBlobs"), "7");
  EXPECT_EQ(summary[0].Attr("jsonBlobs"), "5");
  EXPECT_EQ(summary[0].Attr("skippedBlobs"), "1");
  EXPECT_EQ(logs.WithMessage("Failed to scan row").size(), 1u);
  // Ids in log lines are cut.
  auto processing = logs.WithMessage("Processing blob");
  ASSERT_FALSE(processing.empty());
  // Rows are processed by rowid, so the first line is about blob 3 at rowid 10. Its 64-digit id is
  // cut to 16 digits and three dots.
  EXPECT_EQ(processing[0].Attr("id"), IDHex(3).substr(0, 16) + "...");
  EXPECT_TRUE(logs.WithMessage("Enabled WAL mode for non-blocking reads").empty());
}

TEST_F(TempDirTest, ALaterRowWithTheSameIDReplacesTheEarlier) {
  const std::string session = SessionDir();
  {
    // The schema leaves out the primary key of the default one, which would reject the second row
    // with the same id.
    StoreFixture store(StorePath(session),
                       "CREATE TABLE blobs (id TEXT, data BLOB); CREATE TABLE meta (key, value);");
    store.AddBlob(1, {}, AssistantJSON("old"));
    store.AddBlob(1, {}, AssistantJSON("new"));
  }
  auto read = ReadSessionData(session);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Records.size(), 1u);
  EXPECT_EQ(read->Records[0].RowID, 2);
  EXPECT_EQ(read->Records[0].Data["content"][0]["text"], "new");
}

// The meta table is empty too, so this also covers a read that has neither blobs nor a creation
// time.
TEST_F(TempDirTest, EmptyStoreYieldsNoRecordsAndNoError) {
  const std::string session = SessionDir();
  { StoreFixture store(StorePath(session)); }
  tarnwick::testing::LogCapture logs;
  auto read = ReadSessionData(session);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Records.empty());
  EXPECT_TRUE(read->Orphans.empty());
  EXPECT_EQ(read->Slug, "");
  auto rowids = logs.WithMessage("All rowids from database query");
  ASSERT_EQ(rowids.size(), 1u);
  EXPECT_EQ(rowids[0].Attr("count"), "0");
  // With no rows there is no lowest rowid, and the attribute is an empty text rather than 0.
  EXPECT_EQ(rowids[0].Attr("min"), "");
}

TEST_F(TempDirTest, RandomBlobsInAStoreNeverFailTheRead) {
  const std::string session = SessionDir();
  std::mt19937 rng(7);
  {
    StoreFixture store(StorePath(session));
    const std::string good = BlobData({1}, AssistantJSON("x"));
    // One transaction round all the inserts saves a separate commit for each of the 300 rows.
    store.Exec("BEGIN");
    for (int i = 0; i < 300; ++i) {
      std::string data = good.substr(0, rng() % (good.size() + 1));
      for (int k = 0; k < 3; ++k) {
        if (!data.empty()) data[rng() % data.size()] = static_cast<char>(rng());
      }
      store.AddBlob(std::to_string(i).c_str(), data);
    }
    store.Exec("COMMIT");
  }
  auto read = ReadSessionData(session);
  // Only success is checked, since which records survive depends on the random bytes.
  EXPECT_TRUE(read) << read.error().message();
}

// --- folders ----------------------------------------------------------------------

class HomeTest : public TempDirTest {
 protected:
  // The base class runs first because HOME is pointed at the folder it creates.
  void SetUp() override {
    TempDirTest::SetUp();
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // HOME is put back before the base class removes the folder it points to.
    setenv("HOME", old_home_.c_str(), 1);
    TempDirTest::TearDown();
  }
  std::string old_home_;
};

TEST_F(HomeTest, HashFolderIsMD5OfTheCanonicalProjectPath) {
  const std::string project = quirn::base::path::Join(dir_, "Project");
  ASSERT_TRUE(quirn::base::MakeDirs(project, 0755));
  auto chats = GetCursorChatsDir();
  ASSERT_TRUE(chats);
  EXPECT_EQ(*chats, dir_ + "/.cursor/chats");
  auto canonical = spi::GetCanonicalPath(project);
  ASSERT_TRUE(canonical);
  const std::string expected = *chats + "/" + quirn::base::Md5Hex(*canonical);
  // The expected hash is taken over the canonical path, not the spelling passed in. The second
  // spelling goes through "sub", a folder that is never created, and must still lead to the same
  // hash.
  EXPECT_EQ(*GetProjectHashDir(project), expected);
  // The same folder through an unclean spelling.
  EXPECT_EQ(*GetProjectHashDir(project + "/./sub/.."), expected);
}

TEST_F(HomeTest, SessionFoldersAreTheSortedSubfolders) {
  const std::string hash = quirn::base::path::Join(dir_, "hash");
  // Created out of order, so the sorted result does not simply repeat the order of creation. The
  // plain file added next must not be listed.
  for (const char* name : {"b", "a", "c"}) {
    ASSERT_TRUE(quirn::base::MakeDirs(hash + "/" + name, 0755));
  }
  ASSERT_TRUE(quirn::base::WriteFileAtomic(hash + "/file", "x", 0644));
  ASSERT_TRUE(quirn::base::WriteFileAtomic(hash + "/b/store.db", "", 0644));
  auto dirs = GetCursorSessionDirs(hash);
  ASSERT_TRUE(dirs);
  EXPECT_THAT(*dirs, ElementsAre("a", "b", "c"));
  // The store.db in "b" is an empty file; its presence alone is enough.
  EXPECT_TRUE(HasStoreDB(hash, "b"));
  EXPECT_FALSE(HasStoreDB(hash, "a"));
  // This path does lead to the folder that holds a store, so the refusal comes from the form of
  // the name and not from a missing file.
  EXPECT_FALSE(HasStoreDB(hash, "../hash/b"));
  // A missing hash folder is an error, not an empty list.
  EXPECT_FALSE(GetCursorSessionDirs(hash + "/missing"));
}

// --- first user message -------------------------------------------------------------

TEST(StripUserQueryTagsTest, RemovesOnlyACompleteWrapping) {
  // A complete wrapping loses the space around it and one newline inside each tag; further
  // newlines belong to the prompt and stay. Without both tags nothing is trimmed, not even outer
  // spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"<user_query>\nhello\n</user_query>", "hello"},
      {"  <user_query>hello</user_query>\n", "hello"},
      {"<user_query>\n\nhello\n\n</user_query>", "\nhello\n"},
      {"  plain text  ", "  plain text  "},
      {"<user_query>open only", "<user_query>open only"},
      {"close only</user_query>", "close only</user_query>"},
      {"<user_query></user_query>", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripUserQueryTags(in), out) << in;
}

// Parsing throws on malformed text, so the JSON given here must be valid.
BlobRecord Record(int64_t rowid, std::string_view json) {
  return BlobRecord{rowid, "id" + std::to_string(rowid), OrderedJson::parse(json)};
}

// Record 1 is not from the user, 2 is a context block, 3 is blank once its tags are gone, 4 is not
// of type text and 5 holds a number as its text. That leaves 6, and 7 comes too late.
TEST(FirstUserMessageTest, PassesOverContextAndEmptyPrompts) {
  const std::vector<BlobRecord> records = {
      Record(1, AssistantJSON("assistant first")),
      Record(2, UserJSON("<user_info>\nOS: linux\n</user_info>")),
      Record(3, UserJSON("<user_query>   </user_query>")),
      Record(4, R"({"role":"user","content":[{"type":"image","text":"x"}]})"),
      Record(5, R"({"role":"user","content":[{"type":"text","text":1}]})"),
      Record(6, UserJSON("<user_query>\nAdd user-auth to API_v2 now\n</user_query>")),
      Record(7, UserJSON("later")),
  };
  EXPECT_EQ(extractFirstUserMessage(records), "Add user-auth to API_v2 now");
  // The slug stops after four words, and the hyphen in "user-auth" separates two of them: add,
  // user, auth, to.
  EXPECT_EQ(extractSlugFromBlobs(records), "add-user-auth-to");
  EXPECT_EQ(extractSlugFromBlobs({records[0], records[1]}), "");
}

TEST(FirstUserMessageTest, LeadingSpaceBeforeUserInfoStillCounts) {
  // Only a text that begins with the tag is context here.
  EXPECT_EQ(extractFirstUserMessage({Record(1, UserJSON(" <user_info>x</user_info>"))}),
            " <user_info>x</user_info>");
}

// The message is embedded as a JSON value, not as an escaped string. "role" stays ahead of "b",
// which shows that the stored member order survives the encoding.
TEST(BlobRecordTest, RawDataEmbedsTheJSONValue) {
  const std::vector<BlobRecord> records = {Record(3, R"({"role":"user","b":[1]})")};
  EXPECT_EQ(EncodeBlobRecords(records),
            R"([{"rowid":3,"id":"id3","data":{"role":"user","b":[1]}}])");
}

}  // namespace
}  // namespace tarnwick::cursorcli

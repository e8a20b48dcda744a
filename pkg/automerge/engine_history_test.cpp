/*
 * Exercises reading a document's past through the engine: listing versions, reading one version,
 * diffing two, naming the exchanges behind inserted text, and giving a saved version a new
 * attribution. Tests save small files through the fixture, then call operations by name with a
 * ValueMap of parameters and inspect the ValueMap or error that comes back. Versions count from 0,
 * oldest first, so a position in the hash list doubles as a version index. Diffs are judged mainly
 * by replaying their patches on the old text and comparing the result, not by pinning the exact
 * patches. Two tests go below the operations and commit straight to the document, to get versions
 * that a save would not produce.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/base/files.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Returns a pointer into the map, so it is valid only while the map lives and the entry stays.
// Null means the key is absent, which lets tests tell a left-out key from one holding an empty
// text.
const Value* Get(const ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}
// A missing key and a value of another type both give the shared empty list, so an IsEmpty check
// passes for either. The result refers into the map, so callers keep the operation's answer in a
// local variable while they use it.
const ValueList& List(const ValueMap& m, std::string_view key) {
  static const ValueList kEmpty;
  const Value* v = Get(m, key);
  return v != nullptr && v->get_if<ValueList>() ? *v->get_if<ValueList>() : kEmpty;
}
// Precondition: the value holds a map. There is no fallback as in List, and another type would
// dereference null.
const ValueMap& Map(const Value& v) { return *v.get_if<ValueMap>(); }
// Copies the strings out, so the result outlives the list. Every element must be a string.
std::vector<std::string> Texts(const ValueList& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(*v.get_if<std::string>());
  return out;
}

// Code-point offset to byte offset in UTF-8 text.
size_t ByteOffset(const std::string& s, int64_t cp) {
  // Each pass steps over one lead byte and then its continuation bytes, those of the form
  // 10xxxxxx. For "éa" (bytes C3 A9 61) and cp 1, i goes to 1, then past A9 to 2, the start of
  // "a". A cp beyond the text stops at its size, and zero or less gives 0.
  size_t i = 0;
  for (int64_t n = 0; i < s.size() && n < cp; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Replays text patches on `text`, in order, as a caller would.
std::string Apply(std::string text, const ValueList& patches) {
  // Order matters: an index counts code points in the text as the earlier patches left it, so
  // offsets are worked out afresh for each patch. Actions other than the two handled here, such as
  // "mark", leave the text alone.
  for (const auto& v : patches) {
    const auto& p = Map(v);
    std::string action = GetText(p, "action");
    int64_t index = *GetInteger(p, "index");
    if (action == "splice_text") {
      text.insert(ByteOffset(text, index), GetText(p, "value"));
    } else if (action == "delete_seq") {
      size_t from = ByteOffset(text, index);
      // The end is converted from code points separately, because the length also counts code
      // points. Adding it to the byte offset would cut too little wherever a deleted character
      // takes more than one byte.
      size_t to = ByteOffset(text, index + *GetInteger(p, "length"));
      text.erase(from, to - from);
    }
  }
  return text;
}

// Adds shorthand for saving with fixed metadata, for calling an operation and for collecting
// version hashes. The three-version document from SaveThree is the common starting point, and many
// expected indexes, times and ranges below follow from its contents.
class EngineHistoryTest : public testing::EngineTestFixture {
 protected:
  EngineHistoryTest() : EngineTestFixture("automerge-history-") {}

  // Returns the document id, which tests pass back as "documentId". The fixed metadata values are
  // compared literally in the history test, so changing one here means changing it there. An empty
  // session stands for a save without one.
  std::string Save(std::string path, std::string content, std::string exchange,
                   std::string session = "s1", int64_t time = 1700000000) {
    return SaveFile(path, content, exchange,
                    {{"agentType", "claude"},
                     {"agentModel", "m1"},
                     {"sessionId", std::move(session)},
                     {"actorHost", "host"},
                     {"actorUsername", "ann"},
                     {"userPrompt", "please"},
                     {"messageId", "msg"},
                     {"timestamp", time}});
  }

  // Three versions of a.txt: "abc" (ex1), "abcdef" (ex2), "xbcdef" (ex3).
  std::string SaveThree() {
    // The saves are 60 seconds apart: 1700000000 is 2023-11-14T22:13:20Z, so the later two read
    // 22:14:20 and 22:15:20. The second save only appends and the third only replaces the first
    // letter, so text from all three exchanges survives in "xbcdef".
    std::string id = Save("a.txt", "abc", "ex1", "s1", 1700000000);
    Save("a.txt", "abcdef", "ex2", "s2", 1700000060);
    Save("a.txt", "xbcdef", "ex3", "", 1700000120);
    return id;
  }

  // Hands back the Result unopened, so a test can look at either the value or the error.
  Result<ValueMap> Call(std::string_view op, const ValueMap& params) {
    return engine_->Call(op, params);
  }

  // Asks for the history without a limit, so that element i is the hash of version i. With a limit
  // the positions would no longer match version indexes. A failed call ends in value() here, so
  // use it only where the history is expected to be readable.
  std::vector<std::string> Hashes(const std::string& path) {
    auto r = Call("get_document_history", {{"episodeName", "main"}, {"filePath", path}}).value();
    std::vector<std::string> out;
    for (const auto& e : List(r, "history")) out.push_back(GetText(Map(e), "hash"));
    return out;
  }
};

TEST_F(EngineHistoryTest, HistoryListsVersionsOldestFirstWithTheirMetadata) {
  std::string id = SaveThree();
  auto r = Call("get_document_history", {{"episodeName", "main"}, {"filePath", "a.txt"}}).value();
  // Counts are compared as floating-point values, whereas the versionIndex of a version read is
  // compared as an integer.
  EXPECT_EQ(*Get(r, "totalCount"), Value(3.0));
  EXPECT_EQ(*Get(r, "displayableCount"), Value(3.0));
  const auto& history = List(r, "history");
  ASSERT_EQ(history.size(), 3u);
  const auto& first = Map(history[0]);
  // Pins the exact number of keys, so adding or dropping a field of a history entry fails here.
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(GetText(first, "timestamp"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(GetText(first, "exchangeId"), "ex1");
  EXPECT_EQ(GetText(first, "changeType"), "modify");
  EXPECT_EQ(GetText(first, "sessionId"), "s1");
  EXPECT_EQ(GetText(first, "agentType"), "claude");
  EXPECT_EQ(GetText(first, "agentModel"), "m1");
  EXPECT_EQ(GetText(first, "actorHost"), "host");
  EXPECT_EQ(GetText(first, "actorUsername"), "ann");
  EXPECT_EQ(GetText(first, "userPrompt"), "please");
  EXPECT_EQ(GetText(first, "agentReply"), "");
  EXPECT_THAT(GetText(first, "message"), HasSubstr(R"("exchangeId":"ex1")"));
  EXPECT_EQ(GetText(first, "hash").size(), 64u);
  EXPECT_EQ(GetText(Map(history[1]), "exchangeId"), "ex2");
  EXPECT_EQ(GetText(Map(history[2]), "exchangeId"), "ex3");
  EXPECT_EQ(GetText(Map(history[2]), "timestamp"), "2023-11-14T22:15:20Z");

  // The same document by id.
  auto by_id = Call("get_document_history", {{"episodeName", "main"}, {"documentId", id}}).value();
  // Compares the whole lists, so naming the document by path or by id must give identical entries,
  // hashes included.
  EXPECT_EQ(List(by_id, "history"), history);
}

TEST_F(EngineHistoryTest, HistoryLimitKeepsTheNewestEntries) {
  SaveThree();
  // Only a number of at least 1 limits the list. 2.9 is cut down to 2, not rounded to 3; zero, a
  // negative number and the text "1" give the full history, as does a limit at or above the three
  // versions.
  struct Case {
    Value limit;
    std::vector<std::string> exchanges;
  };
  const Case cases[] = {
      {int64_t{1}, {"ex3"}},
      {int64_t{2}, {"ex2", "ex3"}},
      {2.9, {"ex2", "ex3"}},
      {int64_t{0}, {"ex1", "ex2", "ex3"}},
      {int64_t{-1}, {"ex1", "ex2", "ex3"}},
      {int64_t{3}, {"ex1", "ex2", "ex3"}},
      {int64_t{10}, {"ex1", "ex2", "ex3"}},
      {"1", {"ex1", "ex2", "ex3"}},
  };
  for (const auto& c : cases) {
    auto r = Call("get_document_history",
                  {{"episodeName", "main"}, {"filePath", "a.txt"}, {"limit", c.limit}})
                 .value();
    std::vector<std::string> got;
    for (const auto& e : List(r, "history")) got.push_back(GetText(Map(e), "exchangeId"));
    EXPECT_EQ(got, c.exchanges);
    // The total stays 3 whatever the limit, so a caller can tell that older versions were held
    // back.
    EXPECT_EQ(*Get(r, "totalCount"), Value(3.0));
  }
}

// Grows one document from 2 to 20 versions and reads it at every length, so a count that went
// wrong only at some particular length would show. The commit message is the version's number
// counted from 1, which makes each entry easy to identify.
TEST_F(EngineHistoryTest, PagedHistoryCountsEveryVersion) {
  std::string id = Save("a.txt", "abc", "ex1");
  for (int64_t n = 2; n <= 20; ++n) {
    {
      // The inner scope ends the life of `locked` before the reads below go back to the same
      // document through Call.
      auto locked = engine_->GetOrLoadDocLocked("main", id).value();
      ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "note", std::to_string(n)));
      ASSERT_TRUE(locked.doc->Commit(std::to_string(n), n * 1000));
    }
    // The two limits are the extremes of a partial page: only the newest version, and everything
    // but the oldest. With n = 5 they give messages "5" and "2" to "5". At n = 2 both are 1 and
    // the single entry is "2".
    for (int64_t limit : {int64_t{1}, n - 1}) {
      auto r = Call("get_document_history",
                    {{"episodeName", "main"}, {"documentId", id}, {"limit", limit}})
                   .value();
      EXPECT_EQ(*Get(r, "totalCount"), Value(static_cast<double>(n))) << n;
      const auto& history = List(r, "history");
      ASSERT_EQ(history.size(), static_cast<size_t>(limit)) << n;
      EXPECT_EQ(GetText(Map(history.back()), "message"), std::to_string(n));
      // The oldest kept: version 1 (message "2") when all but the first are.
      EXPECT_EQ(GetText(Map(history.front()), "message"), limit == 1 ? std::to_string(n) : "2");
    }
  }
}

// An unknown path is an empty history, not an error, while an absent or unknown document id is
// one. A caller that treats both alike would report new files as failures.
TEST_F(EngineHistoryTest, HistoryOfUnknownFilesAndMissingDocuments) {
  SaveThree();
  auto r = Call("get_document_history", {{"episodeName", "main"}, {"filePath", "nope.txt"}});
  ASSERT_TRUE(r);
  EXPECT_THAT(List(*r, "history"), IsEmpty());
  EXPECT_EQ(*Get(*r, "displayableCount"), Value(0.0));
  // The empty answer carries displayableCount but no totalCount, so callers can't count on the
  // latter being there.
  EXPECT_EQ(Get(*r, "totalCount"), nullptr);

  auto missing = Call("get_document_history", {{"episodeName", "main"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get_document_history: missing documentId");

  auto unknown = Call("get_document_history", {{"episodeName", "main"}, {"documentId", "zzzzzz"}});
  ASSERT_FALSE(unknown);
  // Only the operation's prefix is pinned; the rest of the message may change without breaking
  // this test.
  EXPECT_THAT(unknown.error().message(), ::testing::StartsWith("get_document_history: "));

  // Without an episode the active one is read.
  ASSERT_TRUE(Call("set_active_episode", {{"episodeName", "main"}}));
  auto active = Call("get_document_history", {{"filePath", "a.txt"}}).value();
  EXPECT_EQ(List(active, "history").size(), 3u);

  // Has to come last, since the engine answers with the shut-down error from here on.
  ASSERT_TRUE(engine_->Shutdown());
  auto shut = Call("get_document_history", {{"episodeName", "main"}, {"filePath", "a.txt"}});
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(ErrEngineShutDown));
}

// A change that no save described still takes up a version index. It has no time, message or
// exchange to report, and readers must cope with that.
TEST_F(EngineHistoryTest, UncommittedChangeIsAnUndatedVersion) {
  std::string id = Save("a.txt", "abc", "ex1");
  {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "note", "x"));
    locked.doc->GetHeads();  // closes the pending change without a message
  }
  auto r = Call("get_document_history", {{"episodeName", "main"}, {"documentId", id}}).value();
  const auto& history = List(r, "history");
  ASSERT_EQ(history.size(), 2u);
  const auto& undated = Map(history[1]);
  // The history fills in the zero time of year 1, while the version read further down leaves the
  // timestamp key out altogether.
  EXPECT_EQ(GetText(undated, "timestamp"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(GetText(undated, "message"), "");
  EXPECT_EQ(GetText(undated, "exchangeId"), "");

  auto v = Call("get_document_at_version",
                {{"episodeName", "main"}, {"documentId", id}, {"versionIndex", int64_t{1}}})
               .value();
  EXPECT_EQ(Get(v, "timestamp"), nullptr);
  EXPECT_EQ(GetText(v, "exchangeId"), "");
  // The extra change touched only a root key, so the text is still that of the save before it.
  EXPECT_EQ(GetText(v, "content"), "abc");
}

// Reads the middle version, so that values from the first or the newest one would be noticed: the
// content, last exchange and session must all be those of the second save.
TEST_F(EngineHistoryTest, VersionReadGivesRootKeysTextAndMarksAsTheyStood) {
  std::string id = SaveThree();
  auto hashes = Hashes("a.txt");
  auto v = Call("get_document_at_version",
                {{"episodeName", "main"}, {"filePath", "a.txt"}, {"versionIndex", int64_t{1}}})
               .value();
  EXPECT_EQ(GetText(v, "documentId"), id);
  EXPECT_EQ(GetText(v, "content"), "abcdef");
  EXPECT_EQ(GetText(v, "filePath"), "a.txt");
  EXPECT_EQ(GetText(v, "type"), "file");
  EXPECT_EQ(GetText(v, "lastExchangeId"), "ex2");
  EXPECT_EQ(GetText(v, "sessionId"), "s2");
  EXPECT_EQ(GetText(v, "episodeName"), "main");
  // Root keys without a text are left out.
  EXPECT_EQ(Get(v, "blobRef"), nullptr);
  EXPECT_EQ(Get(v, "docType"), nullptr);
  EXPECT_EQ(*Get(v, "versionIndex"), Value(int64_t{1}));
  EXPECT_EQ(GetText(v, "hash"), hashes[1]);
  EXPECT_EQ(GetText(v, "timestamp"), "2023-11-14T22:14:20Z");
  EXPECT_EQ(GetText(v, "exchangeId"), "ex2");
  EXPECT_EQ(GetText(v, "changeType"), "modify");
  const auto& marks = List(v, "marks");
  // One mark per surviving piece of text: "abc" from ex1 and "def" from ex2. The end is exclusive,
  // so the second runs from 3 to 6 in a text of six code points.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(GetText(Map(marks[0]), "name"), "ambrel:provenance");
  EXPECT_EQ(*Get(Map(marks[1]), "start"), Value(int64_t{3}));
  EXPECT_EQ(*Get(Map(marks[1]), "end"), Value(int64_t{6}));
  // Here a mark's value is JSON text, hence the substring match. The provenance diff returns it
  // decoded as a map instead.
  EXPECT_THAT(GetText(Map(marks[1]), "value"), HasSubstr(R"("exchangeId":"ex2")"));

  // -1 is the newest version.
  auto newest = Call("get_document_at_version",
                     {{"episodeName", "main"}, {"filePath", "a.txt"}, {"versionIndex", -1}})
                    .value();
  EXPECT_EQ(GetText(newest, "content"), "xbcdef");
  // The answer holds the resolved index, 2, not the -1 that was asked for.
  EXPECT_EQ(*Get(newest, "versionIndex"), Value(int64_t{2}));
  // Replacing "a" with "x" leaves three pieces with different origins: "x" from ex3, "bc" from ex1
  // and "def" from ex2.
  EXPECT_EQ(List(newest, "marks").size(), 3u);

  // A version text names a version by hash or by index.
  auto by_hash = Call("get_document_at_version",
                      {{"documentId", id}, {"episodeName", "main"}, {"version", hashes[0]}})
                     .value();
  EXPECT_EQ(GetText(by_hash, "content"), "abc");
  auto by_text = Call("get_document_at_version",
                      {{"documentId", id}, {"episodeName", "main"}, {"version", "1"}})
                     .value();
  EXPECT_EQ(GetText(by_text, "content"), "abcdef");
}

// With three versions the valid indexes are 0 to 2, plus -1 for the newest. Other negative numbers
// do not count back from the end, so -2 is refused. The messages are compared in full, prefix and
// range included.
TEST_F(EngineHistoryTest, VersionReadErrors) {
  SaveThree();
  struct Case {
    ValueMap params;
    std::string error;
  };
  const Case cases[] = {
      {{{"episodeName", "main"}, {"filePath", "a.txt"}, {"versionIndex", 3}},
       "get_document_at_version: version index 3 out of range (0-2)"},
      {{{"episodeName", "main"}, {"filePath", "a.txt"}, {"versionIndex", -2}},
       "get_document_at_version: version index -2 out of range (0-2)"},
      {{{"episodeName", "main"}, {"filePath", "nope.txt"}},
       "get_document_at_version: could not resolve document"},
      {{{"episodeName", "main"}}, "get_document_at_version: could not resolve document"},
      {{{"episodeName", "main"}, {"filePath", "a.txt"}, {"version", "v2"}},
       "get_document_at_version: unknown version \"v2\""},
  };
  for (const auto& c : cases) {
    auto r = Call("get_document_at_version", c.params);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(EngineHistoryTest, BlobVersionReportsItsReferenceAndTheTextAsItStood) {
  Save("b.bin", "text", "ex1");
  // Sends a blob reference and no content, so the document becomes a blob while its earlier text
  // stays in place.
  ASSERT_TRUE(Call("save_file_change", {{"episodeName", "main"},
                                        {"filePath", "b.bin"},
                                        {"changeType", "modify"},
                                        {"blobRef", "sha256-abc"},
                                        {"blobSize", int64_t{42}},
                                        {"timestamp", int64_t{1700000100}}}));
  auto v = Call("get_document_at_version",
                {{"episodeName", "main"}, {"filePath", "b.bin"}, {"versionIndex", -1}})
               .value();
  EXPECT_EQ(GetText(v, "docType"), "blob");
  EXPECT_EQ(GetText(v, "blobRef"), "sha256-abc");
  EXPECT_EQ(GetText(v, "content"), "text");
  auto first = Call("get_document_at_version",
                    {{"episodeName", "main"}, {"filePath", "b.bin"}, {"versionIndex", 0}})
                   .value();
  // The first version predates the blob save, so it must show neither key. Finding one would mean
  // that the read mixed in the document's present state.
  EXPECT_EQ(Get(first, "docType"), nullptr);
  EXPECT_EQ(Get(first, "blobRef"), nullptr);
  EXPECT_EQ(GetText(first, "content"), "text");
}

// A rename version names the path it came from; one that would lead out of
// the project (it can come from a peer) is left out.
TEST_F(EngineHistoryTest, RenameVersionReportsItsOldPathInsideTheProject) {
  struct Case {
    std::string old_path;
    const char* want;  // null: left out
  };
  // Covers a path inside the project, a relative one that climbs out of it and an absolute one.
  // The last two are expected to lose only the oldFilePath key; the version itself still reads as
  // a rename.
  for (const Case& c : {Case{"src/old.txt", "src/old.txt"}, Case{"../outside.txt", nullptr},
                        Case{"/etc/passwd", nullptr}}) {
    SCOPED_TRACE(c.old_path);
    // The length of the old path picks the file: 11 characters give r11.txt and 14 give r14.txt.
    // The first and last cases share r11.txt, and index -1 below asks for its newest version.
    const std::string path = "r" + std::to_string(c.old_path.size()) + ".txt";
    ASSERT_TRUE(Call("save_file_change", {{"episodeName", "main"},
                                          {"filePath", path},
                                          {"oldFilePath", c.old_path},
                                          {"content", "moved"},
                                          {"changeType", "rename"},
                                          {"timestamp", int64_t{1700000100}}}));
    auto v = Call("get_document_at_version",
                  {{"episodeName", "main"}, {"filePath", path}, {"versionIndex", -1}})
                 .value();
    EXPECT_EQ(GetText(v, "changeType"), "rename");
    if (c.want == nullptr) {
      EXPECT_EQ(Get(v, "oldFilePath"), nullptr);
    } else {
      EXPECT_EQ(GetText(v, "oldFilePath"), c.want);
    }
  }
}

TEST_F(EngineHistoryTest, DiffGivesOnlyTextPatchesThatTurnBeforeIntoAfter) {
  std::string id = SaveThree();
  auto hashes = Hashes("a.txt");
  auto r = Call("get_diff", {{"episodeName", "main"},
                             {"filePath", "a.txt"},
                             {"baseVersionIndex", 0},
                             {"targetVersionIndex", -1}})
               .value();
  EXPECT_EQ(GetText(r, "documentId"), id);
  EXPECT_EQ(GetText(r, "filePath"), "a.txt");
  const auto& before = Map(*Get(r, "before"));
  const auto& after = Map(*Get(r, "after"));
  EXPECT_EQ(GetText(before, "content"), "abc");
  EXPECT_EQ(GetText(after, "content"), "xbcdef");
  // A version's heads are the single hash that the history lists for it, so a caller can pass them
  // on to operations that take heads.
  EXPECT_THAT(Texts(List(before, "heads")), ElementsAre(hashes[0]));
  EXPECT_THAT(Texts(List(after, "heads")), ElementsAre(hashes[2]));
  EXPECT_EQ(GetText(before, "exchangeId"), "ex1");
  EXPECT_EQ(GetText(before, "sessionId"), "s1");
  EXPECT_EQ(GetText(after, "exchangeId"), "ex3");
  EXPECT_EQ(GetText(after, "changeType"), "modify");
  EXPECT_EQ(GetText(after, "agentType"), "claude");
  EXPECT_EQ(GetText(after, "timestamp"), "2023-11-14T22:15:20Z");
  // get_diff echoes the requested index and puts the resolved one in actualIndex, unlike
  // get_document_at_version, whose versionIndex is already resolved.
  EXPECT_EQ(*Get(after, "versionIndex"), Value(-1));
  EXPECT_EQ(*Get(after, "actualIndex"), Value(int64_t{2}));

  // The document's root values change at every save too; only the text's own
  // patches come back, each with a text value.
  const auto& patches = List(r, "patches");
  ASSERT_FALSE(patches.empty());
  for (const auto& p : patches) {
    const auto& m = Map(p);
    EXPECT_THAT(GetText(m, "action"), ::testing::AnyOf("splice_text", "delete_seq"));
    EXPECT_EQ(*Get(m, "path"), Value(ValueList{"content"}));
    EXPECT_NE(Get(m, "value")->get_if<std::string>(), nullptr);
  }
  // Replaying is the real check: the patches may be split up in different ways as long as "abc"
  // ends up as "xbcdef".
  EXPECT_EQ(Apply("abc", patches), "xbcdef");

  // Backwards works too.
  auto back = Call("get_diff", {{"episodeName", "main"},
                                {"filePath", "a.txt"},
                                {"baseVersionIndex", 2},
                                {"targetVersionIndex", 0}})
                  .value();
  EXPECT_EQ(Apply("xbcdef", List(back, "patches")), "abc");

  // Comparing a version with itself is valid and gives no patches, yet both sides still carry
  // their content.
  auto same = Call("get_diff", {{"episodeName", "main"},
                                {"filePath", "a.txt"},
                                {"baseVersionIndex", 1},
                                {"targetVersionIndex", 1}})
                  .value();
  EXPECT_THAT(List(same, "patches"), IsEmpty());
  EXPECT_EQ(GetText(Map(*Get(same, "before")), "content"), "abcdef");
  EXPECT_EQ(GetText(Map(*Get(same, "after")), "content"), "abcdef");
}

// Either index may be the bad one: the first case has a target past the end, the second a base of
// -2. Unlike the version read, the message does not say which index failed, but for an unknown
// file it names the path.
TEST_F(EngineHistoryTest, DiffErrors) {
  SaveThree();
  struct Case {
    std::string path;
    int64_t base, target;
    std::string error;
  };
  const Case cases[] = {
      {"a.txt", 0, 3, "get_diff: version index out of range"},
      {"a.txt", -2, 0, "get_diff: version index out of range"},
      {"nope.txt", 0, 0, "get_diff: no document found for nope.txt"},
  };
  for (const auto& c : cases) {
    auto r = Call("get_diff", {{"episodeName", "main"},
                               {"filePath", c.path},
                               {"baseVersionIndex", c.base},
                               {"targetVersionIndex", c.target}});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(EngineHistoryTest, DiffWithProvenanceNamesTheExchangesThatInsertedText) {
  std::string id = SaveThree();
  auto hashes = Hashes("a.txt");
  // Takes heads, not version indexes, and opens the Result at once, so it suits only calls that
  // should succeed.
  auto call = [&](ValueList base, ValueList target) {
    return Call("get_diff_with_provenance", {{"episodeName", "main"},
                                             {"documentId", id},
                                             {"baseHeads", std::move(base)},
                                             {"targetHeads", std::move(target)}})
        .value();
  };

  // From nothing: every exchange whose text is still there.
  auto all = call({}, {hashes[2]});
  EXPECT_EQ(GetText(all, "documentId"), id);
  EXPECT_EQ(GetText(all, "filePath"), "a.txt");
  const auto& prov = Map(*Get(all, "provenance"));
  EXPECT_THAT(Texts(List(prov, "exchangeIds")), UnorderedElementsAre("ex1", "ex2", "ex3"));
  // ex3 was saved without a session.
  EXPECT_THAT(Texts(List(prov, "sessionIds")), UnorderedElementsAre("s1", "s2"));

  // Between two versions: only what was inserted in between. Non-text heads
  // are skipped.
  auto later = call({hashes[0], int64_t{7}}, {hashes[2]});
  const auto& later_prov = Map(*Get(later, "provenance"));
  EXPECT_THAT(Texts(List(later_prov, "exchangeIds")), UnorderedElementsAre("ex2", "ex3"));
  EXPECT_THAT(Texts(List(later_prov, "sessionIds")), ElementsAre("s2"));

  // The patches are the text's own; the marks set on it come as one patch
  // per mark with its range and decoded value.
  std::string text = "abc";
  int mark_patches = 0;
  for (const auto& p : List(later, "patches")) {
    const auto& m = Map(p);
    EXPECT_EQ(*Get(m, "path"), Value(ValueList{"content"}));
    // Text patches have no mark to inspect. They are checked together by the replay after the
    // loop, which in turn ignores the marks.
    if (GetText(m, "action") != "mark") continue;
    ++mark_patches;
    const auto& marks = Map(*Get(m, "marks"));
    ASSERT_EQ(marks.size(), 1u);
    const auto& value = Map(marks.at("ambrel:provenance"));
    EXPECT_THAT(GetText(value, "exchangeId"), ::testing::AnyOf("ex2", "ex3"));
  }
  EXPECT_EQ(Apply(text, List(later, "patches")), "xbcdef");
  // Without this count, the checks inside the loop would pass unnoticed if no mark patch came back
  // at all.
  EXPECT_GT(mark_patches, 0);

  // Equal heads: no change, nobody behind it.
  auto none = call({hashes[2]}, {hashes[2]});
  EXPECT_THAT(List(none, "patches"), IsEmpty());
  EXPECT_THAT(List(Map(*Get(none, "provenance")), "exchangeIds"), IsEmpty());
}

// A late report of who made a change gives the version that change saved
// another attribution; the history shows that one version, the agent's.
TEST_F(EngineHistoryTest, RelabelledVersionShowsInItsPlaceInEveryRead) {
  std::string id = Save("a.txt", "abc", "ex1", "s1", 1700000000);
  Save("a.txt", "abcdef", "manual-change", "manual", 1700000060);
  // Taken before the relabelling, so that the check below can show that a hash handed out earlier
  // still finds the version.
  const auto manual_hash = Hashes("a.txt")[1];
  // Repeats the manual save's path, content, time and change type under a new exchange, and names
  // the exchange to be replaced. The test after this one changes these one at a time.
  const ValueMap relabel{{"episodeName", "main"},
                         {"filePath", "a.txt"},
                         {"content", "abcdef"},
                         {"exchangeId", "ex-agent"},
                         {"changeType", "modify"},
                         {"sessionId", "s9"},
                         {"agentType", "gemini"},
                         {"timestamp", int64_t{1700000060}},
                         {"relabelsExchangeId", "manual-change"}};
  auto done = Call("save_file_change", relabel).value();
  EXPECT_EQ(GetBoolean(done, "relabeled"), true);
  EXPECT_EQ(GetText(done, "documentId"), id);
  // Once relabelled, the version is no longer the manual one.
  EXPECT_EQ(GetBoolean(Call("save_file_change", relabel).value(), "relabeled"), false);

  // Runs twice, before and after the engine is replaced. It uses engine_ through Call at the time
  // it runs, so the second run reads through the new engine. Each kind of read must agree that
  // there are two versions and that the newer one is the agent's.
  auto check = [&] {
    auto r = Call("get_document_history", {{"episodeName", "main"}, {"filePath", "a.txt"}}).value();
    EXPECT_EQ(*Get(r, "totalCount"), Value(2.0));
    const auto& history = List(r, "history");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(GetText(Map(history[0]), "exchangeId"), "ex1");
    const auto& newest = Map(history[1]);
    EXPECT_EQ(GetText(newest, "exchangeId"), "ex-agent");
    EXPECT_EQ(GetText(newest, "agentType"), "gemini");
    EXPECT_EQ(GetText(newest, "sessionId"), "s9");
    EXPECT_EQ(GetText(newest, "timestamp"), "2023-11-14T22:14:20Z");
    // A page of one counts every version and shows the agent's.
    auto page = Call("get_document_history",
                     {{"episodeName", "main"}, {"filePath", "a.txt"}, {"limit", int64_t{1}}})
                    .value();
    EXPECT_EQ(*Get(page, "totalCount"), Value(2.0));
    ASSERT_EQ(List(page, "history").size(), 1u);
    EXPECT_EQ(GetText(Map(List(page, "history")[0]), "exchangeId"), "ex-agent");

    auto v = Call("get_document_at_version",
                  {{"episodeName", "main"}, {"filePath", "a.txt"}, {"versionIndex", -1}})
                 .value();
    EXPECT_EQ(*Get(v, "versionIndex"), Value(int64_t{1}));
    EXPECT_EQ(GetText(v, "content"), "abcdef");
    EXPECT_EQ(GetText(v, "exchangeId"), "ex-agent");
    EXPECT_EQ(GetText(v, "lastExchangeId"), "ex-agent");
    // The text the manual version inserted carries the agent's provenance.
    const auto& marks = List(v, "marks");
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_THAT(GetText(Map(marks[0]), "value"), HasSubstr(R"("exchangeId":"ex1")"));
    EXPECT_THAT(GetText(Map(marks[1]), "value"), HasSubstr(R"("exchangeId":"ex-agent")"));
    // The hash an earlier answer gave still names the version.
    auto by_hash = Call("get_document_at_version",
                        {{"documentId", id}, {"episodeName", "main"}, {"version", manual_hash}})
                       .value();
    EXPECT_EQ(*Get(by_hash, "versionIndex"), Value(int64_t{1}));
    // Relabelling must not add a version that can be addressed: with two versions, index 2 is out
    // of range.
    EXPECT_EQ(Call("get_document_at_version",
                   {{"episodeName", "main"}, {"filePath", "a.txt"}, {"versionIndex", 2}})
                  .error()
                  .message(),
              "get_document_at_version: version index 2 out of range (0-1)");

    auto diff = Call("get_diff", {{"episodeName", "main"},
                                  {"filePath", "a.txt"},
                                  {"baseVersionIndex", 0},
                                  {"targetVersionIndex", 1}})
                    .value();
    EXPECT_EQ(GetText(Map(*Get(diff, "after")), "exchangeId"), "ex-agent");
    EXPECT_EQ(Apply("abc", List(diff, "patches")), "abcdef");
    auto files = Call("get_exchange_files", {{"episodeName", "main"}, {"exchangeId", "ex-agent"}})
                     .value();
    // The exchange lookup must follow the new attribution too, and find the one file under the
    // agent's exchange.
    EXPECT_EQ(List(files, "files").size(), 1u);
  };
  check();
  // Kept in the stored document: a new engine reads it the same way.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  check();
}

// Starts from a request that fits the manual version and spoils one field per case. Each time the
// call succeeds with "relabeled" false and a.txt keeps its hashes, so a refused relabelling
// doesn't turn into an ordinary save; content "v3", for instance, is not stored.
TEST_F(EngineHistoryTest, RelabelTakesOnlyTheNewestVersionItNames) {
  struct Case {
    std::string name;
    ValueMap change;  // over a manual "v2" of 1700000060 on top of an agent's "v1"
  };
  const Case cases[] = {
      {"another exchange's version", {{"relabelsExchangeId", "ex-other"}}},
      {"other content", {{"content", "v3"}}},
      {"another time", {{"timestamp", int64_t{1700000061}}}},
      {"another kind of change", {{"changeType", "delete"}}},
      {"no document", {{"filePath", "none.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subdirectory, named by its position (0 to 4), so the saves of one
    // case add no versions to the next.
    engine_ = std::make_unique<AutomergeEngine>(dir_ + "/" + std::to_string(&c - cases));
    Save("a.txt", "v1", "ex1", "s1", 1700000000);
    Save("a.txt", "v2", "manual-change", "manual", 1700000060);
    const auto before = Hashes("a.txt");
    ValueMap params{{"episodeName", "main"},      {"filePath", "a.txt"},
                    {"content", "v2"},            {"exchangeId", "ex-agent"},
                    {"changeType", "modify"},     {"timestamp", int64_t{1700000060}},
                    {"relabelsExchangeId", "manual-change"}};
    // Overwrites the matching field and leaves the rest as they are, so only that one difference
    // can cause the refusal.
    for (const auto& [key, value] : c.change) params[key] = value;
    auto r = Call("save_file_change", params);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(GetBoolean(*r, "relabeled"), false);
    EXPECT_EQ(Hashes("a.txt"), before);
  }
}

TEST_F(EngineHistoryTest, HeadTextsMustBeHex) {
  std::string id = Save("a.txt", "abc", "ex1");
  std::string good = Hashes("a.txt")[0];
  std::string upper = good;
  // Uppercases only the letters a to f of the hash; digits stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string head;
    std::string error;  // empty: accepted
  };
  // A hash has 64 hex digits, so dropping one leaves 63. The "g" sits at position 5 but the error
  // says 4: digits are read in pairs, and the position is where the pair starts. Uppercase digits
  // are accepted.
  const Case cases[] = {
      {good.substr(1), "odd hex length: 63"},
      {"z" + good.substr(1), "invalid hex char at position 0"},
      {good.substr(0, 5) + "g" + good.substr(6), "invalid hex char at position 4"},
      {upper, ""},
  };
  for (const auto& c : cases) {
    // Spoils one side at a time while the other keeps the good hash, so the message must name the
    // right one, as in "parse base head: odd hex length: 63".
    for (const char* side : {"base", "target"}) {
      ValueMap params{{"episodeName", "main"},
                      {"documentId", id},
                      {"baseHeads", ValueList{good}},
                      {"targetHeads", ValueList{good}}};
      params[std::string(side) + "Heads"] = ValueList{c.head};
      auto r = Call("get_diff_with_provenance", params);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r) << c.head;
      EXPECT_EQ(r.error().message(),
                fmt::format("get_diff_with_provenance: parse {} head: {}", side, c.error));
    }
  }
}

}  // namespace
}  // namespace quirn::automerge

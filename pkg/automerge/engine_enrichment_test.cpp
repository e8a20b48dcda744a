/*
 * Drives the engine's session enrichment operations by name and checks what they answer and what
 * ends up in storage. Small builders make the parameter maps, and lenient accessors unwrap the
 * nested answers so that a missing part reads as empty. The fixture wraps the engine calls: saving
 * an exchange creates the session document, while the other writers need one that is there
 * already. Some tests swap in a new engine over the same folder, so that what they read comes from
 * disk and not from memory. Others damage the storage folder by hand to tell a failed read or
 * write from an absent session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/base/files.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

ValueMap File(std::string path, std::string change_type) {
  return {{"filePath", std::move(path)}, {"changeType", std::move(change_type)}};
}

// The angle brackets and ampersand in userPrompt check that such text survives the round trip, and
// agentModel is left empty for the check on empty fields. The timestamp is the same for any id, so
// a session's startedAt can be compared with a constant.
ValueMap Exchange(std::string id, ValueList files) {
  return {{"exchangeId", std::move(id)},
          {"timestamp", "2026-03-01T10:00:00Z"},
          {"userPrompt", "fix <the> bug & more"},
          {"agentReply", "done"},
          {"agentType", "claude"},
          {"agentModel", ""},
          {"actorHost", "host"},
          {"actorUsername", "ann"},
          {"files", std::move(files)}};
}

// Falls back to a static empty map when the value holds another type, so lookups can be chained
// without null checks. Otherwise the reference points into `v`, which must outlive it.
const ValueMap& AsMap(const Value& v) {
  static const ValueMap kEmpty;
  const auto* m = v.get_if<ValueMap>();
  return m == nullptr ? kEmpty : *m;
}

// Same fallback as AsMap. Indexing the result is only valid after its size was checked, since a
// wrong type gives an empty list.
const ValueList& AsList(const Value& v) {
  static const ValueList kEmpty;
  const auto* l = v.get_if<ValueList>();
  return l == nullptr ? kEmpty : *l;
}

// The paths of an exchange's "files" list.
std::vector<std::string> Paths(const ValueMap& exchange) {
  std::vector<std::string> out;
  auto it = exchange.find("files");
  if (it == exchange.end()) return out;
  for (const auto& f : AsList(it->second)) {
    // Joins both fields so that one string compares them: File("a.go", "modify") becomes
    // "a.go:modify".
    out.push_back(GetText(AsMap(f), "filePath") + ":" + GetText(AsMap(f), "changeType"));
  }
  return out;
}

class EnrichmentEngineTest : public testing::EngineTestFixture {
 protected:
  EnrichmentEngineTest() : EngineTestFixture("automerge-enrichment-") {}

  // For operations that should succeed. A failure is recorded without ending the test, and the
  // caller goes on with an empty map; tests that expect an error use Try instead.
  ValueMap Call(std::string_view op, ValueMap params) {
    auto r = Try(op, std::move(params));
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().message());
    // The read is exempt because its status tells whether the session exists; Session checks
    // "found" in its place.
    if (r && op != "get_session_enrichment") {
      EXPECT_EQ(GetText(*r, "status"), "ok") << op;
    }
    return r.value_or(ValueMap{});
  }
  void SaveExchange(const std::string& session, ValueMap exchange) {
    Call("save_session_enrichment_exchange", {{"sessionId", session}, {"exchange", exchange}});
  }
  int64_t AddFiles(const std::string& session, const std::string& exchange, ValueList files) {
    auto r = Call("add_files_to_session_enrichment_exchange",
                  {{"sessionId", session}, {"exchangeId", exchange}, {"files", std::move(files)}});
    // An answer without a count becomes -1, which can't be mistaken for the valid count 0.
    return GetInteger(r, "filesAdded").value_or(-1);
  }
  ValueMap Session(const std::string& session) {
    auto r = Call("get_session_enrichment", {{"sessionId", session}});
    EXPECT_EQ(GetBoolean(r, "found"), true);
    // Returned by value, because the map AsMap refers to belongs to the local `r`.
    return AsMap(r["session"]);
  }
};

TEST_F(EnrichmentEngineTest, SavedExchangesReadBackInOrderFromDisk) {
  SaveExchange("s1", Exchange("e1", {File("a.go", "modify")}));
  SaveExchange("s1", Exchange("e2", {}));
  SaveExchange("s1", Exchange("e1", {File("a.go", "modify")}));  // repeats are kept

  EXPECT_EQ(Root("session-s1", "type"), "session");
  EXPECT_EQ(Root("session-s1", "sessionId"), "s1");
  engine_ = std::make_unique<AutomergeEngine>(dir_);  // read what is on disk

  ValueMap s = Session("s1");
  EXPECT_EQ(GetText(s, "sessionId"), "s1");
  EXPECT_EQ(GetText(s, "episodeId"), "main");
  // Taken from the exchange's timestamp; a session without exchanges has none.
  EXPECT_EQ(GetText(s, "startedAt"), "2026-03-01T10:00:00Z");
  const ValueList& exchanges = AsList(s["exchanges"]);
  // Must stop the test on a mismatch, as the elements are indexed below.
  ASSERT_EQ(exchanges.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& e : exchanges) ids.push_back(GetText(AsMap(e), "exchangeId"));
  EXPECT_THAT(ids, ElementsAre("e1", "e2", "e1"));
  const ValueMap& first = AsMap(exchanges[0]);
  EXPECT_EQ(GetText(first, "userPrompt"), "fix <the> bug & more");
  EXPECT_EQ(GetText(first, "actorUsername"), "ann");
  // Empty fields are not written at all.
  EXPECT_FALSE(first.contains("agentModel"));
  EXPECT_THAT(Paths(first), ElementsAre("a.go:modify"));
  // Holds both for an empty "files" list and for one that was not stored.
  EXPECT_THAT(Paths(AsMap(exchanges[1])), IsEmpty());
}

TEST_F(EnrichmentEngineTest, SaveWithoutExchangeCreatesEmptySession) {
  Call("save_session_enrichment_exchange", {{"sessionId", "s1"}});
  ValueMap s = Session("s1");
  EXPECT_THAT(AsList(s["exchanges"]), IsEmpty());
  EXPECT_EQ(GetText(s, "startedAt"), "");
  EXPECT_FALSE(s.contains("enrichment"));
}

TEST_F(EnrichmentEngineTest, FilesAddedOnePerCallAllSurvive) {
  SaveExchange("s1", Exchange("e1", {File("saved.go", "create")}));
  EXPECT_EQ(AddFiles("s1", "e1", {File("a.go", "modify")}), 1);
  EXPECT_EQ(AddFiles("s1", "e1", {File("b.go", "create")}), 1);
  // The path alone identifies a file: the "delete" is ignored and the first change type stays, as
  // the final list shows with a.go:modify.
  EXPECT_EQ(AddFiles("s1", "e1", {File("a.go", "delete")}), 0);      // path known already
  EXPECT_EQ(AddFiles("s1", "e1", {File("saved.go", "modify")}), 0);  // listed by the save
  // Duplicates within one call are dropped too, so two entries for c.go count as 1.
  EXPECT_EQ(AddFiles("s1", "e1", {File("c.go", "modify"), File("c.go", "modify")}), 1);
  // An exchange that was never saved still keeps its files apart by path.
  EXPECT_EQ(AddFiles("s1", "unsaved", {File("x.go", "modify")}), 1);
  EXPECT_EQ(AddFiles("s1", "unsaved", {File("x.go", "modify")}), 0);

  engine_ = std::make_unique<AutomergeEngine>(dir_);
  ValueMap s = Session("s1");
  // Files added under "unsaved" do not create an exchange, so e1 stays alone.
  ASSERT_EQ(AsList(s["exchanges"]).size(), 1u);
  // Files from the save come first, then the added ones in the order of the calls.
  EXPECT_THAT(Paths(AsMap(AsList(s["exchanges"])[0])),
              ElementsAre("saved.go:create", "a.go:modify", "b.go:create", "c.go:modify"));
}

TEST_F(EnrichmentEngineTest, EnrichmentsAreReplacedWholeAndReadBack) {
  SaveExchange("s1", Exchange("e1", {}));
  Call("update_session_enrichment_metadata",
       {{"sessionId", "s1"}, {"enrichment", ValueMap{{"version", 1}, {"title", "old"}}}});
  Call("update_session_enrichment_metadata",
       {{"sessionId", "s1"},
        {"enrichment",
         ValueMap{{"version", 2}, {"title", "<a&b>"}, {"technologies", ValueList{"go"}}}}});
  ValueMap card{{"exchangeId", "e1"}, {"title", "card"}, {"tags", ValueList{"x", "y"}}};
  Call("update_exchange_enrichment_metadata", {{"sessionId", "s1"}, {"enrichment", card}});
  // A card without its own exchange id is not stored.
  Call("update_exchange_enrichment_metadata",
       {{"sessionId", "s1"}, {"exchangeId", "e2"}, {"enrichment", ValueMap{{"title", "lost"}}}});

  EXPECT_EQ(Root("session-s1", "enrichmentJSON"),
            R"({"technologies":["go"],"title":"\u003ca\u0026b\u003e","version":2})");
  ValueMap s = Session("s1");
  EXPECT_EQ(AsMap(s["enrichment"]),
            (ValueMap{{"version", 2}, {"title", "<a&b>"}, {"technologies", ValueList{"go"}}}));
  // Cards are keyed by the exchangeId inside them, not by the parameter beside them. Comparing the
  // whole map also proves that the "lost" card left no entry, though its call answered "ok".
  EXPECT_EQ(AsMap(s["exchangeEnrichments"]), (ValueMap{{"e1", card}}));
}

TEST_F(EnrichmentEngineTest, WritersNeedAnExistingReadableDocument) {
  for (std::string op :
       {"update_session_enrichment_metadata", "update_exchange_enrichment_metadata",
        "add_files_to_session_enrichment_exchange"}) {
    // One parameter map serves the three operations. The error must start with the operation's own
    // name, then the document id, which is "session-" plus the session id.
    auto r = Try(op, {{"sessionId", "nope"}, {"enrichment", ValueMap{}}, {"files", ValueList{}}});
    ASSERT_FALSE(r) << op;
    EXPECT_THAT(r.error().message(), StartsWith(op + ": load document session-nope"));
  }
  // Reading an absent session is a successful answer, unlike writing to one.
  auto r = Try("get_session_enrichment", {{"sessionId", "nope"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(GetText(*r, "status"), "not_found");
  EXPECT_EQ(GetBoolean(*r, "found"), false);
}

TEST_F(EnrichmentEngineTest, SaveRequiresEpisodeAndSession) {
  for (const auto& params : {ValueMap{{"episodeName", ""}, {"sessionId", "s"}},
                             ValueMap{{"episodeName", "main"}, {"sessionId", ""}}}) {
    // Goes straight to the engine because the cases set episodeName themselves, once to an empty
    // text.
    auto r = engine_->Call("save_session_enrichment_exchange", params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "save_session_enrichment_exchange: missing episodeName or sessionId");
  }
}

TEST_F(EnrichmentEngineTest, ListPagesOverSessionDocumentsOnly) {
  for (std::string s : {"s1", "s2", "s3"}) SaveExchange(s, Exchange("e-" + s, {}));
  // A file document and a document merely named like a session are left out.
  ASSERT_TRUE(engine_->Call("save_file_change", {{"episodeName", "main"},
                                                 {"filePath", "a.txt"},
                                                 {"content", "x"},
                                                 {"changeType", "create"},
                                                 {"timestamp", int64_t{1700000000}}}));
  Call("create_document", {{"type", "digest"}});
  {
    auto locked = engine_->GetOrCreateDocLocked("main", "session-fake").value();
    // The root "type" decides what is listed, so the "session-" prefix of the id is not enough.
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "type", "other"));
    ASSERT_TRUE(engine_->SaveDoc("main", "session-fake", *locked.doc));
  }

  // A limit of 0 means no limit, and an offset past the end gives an empty page. hasMore is true
  // only if sessions remain after the page: with three sessions, limit 2 at offset 0 leaves one,
  // while limit 3 fills the page exactly and leaves none.
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> sessions;
    bool has_more;
  } cases[] = {
      {0, 0, {"s1", "s2", "s3"}, false},
      {2, 0, {"s1", "s2"}, true},
      {2, 2, {"s3"}, false},
      {3, 0, {"s1", "s2", "s3"}, false},
      {2, 5, {}, false},
      // A limit near the largest integer must not wrap around.
      {std::numeric_limits<int64_t>::max(), 1, {"s2", "s3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto r = Call("list_session_enrichments", {{"limit", c.limit}, {"offset", c.offset}});
    std::vector<std::string> got;
    for (const auto& s : AsList(r["sessions"])) {
      got.push_back(GetText(AsMap(s), "sessionId"));
      // The list carries the exchanges along with the session; one was saved for each.
      EXPECT_EQ(AsList(AsMap(s).at("exchanges")).size(), 1u);
    }
    EXPECT_EQ(got, c.sessions);
    EXPECT_EQ(GetBoolean(r, "hasMore"), c.has_more);
  }
}

TEST_F(EnrichmentEngineTest, ListOfEmptyEpisodeIsEmpty) {
  auto r = Call("list_session_enrichments", {});
  EXPECT_THAT(AsList(r["sessions"]), IsEmpty());
  EXPECT_EQ(GetBoolean(r, "hasMore"), false);
}

TEST_F(EnrichmentEngineTest, WriteThatCannotBeStoredFails) {
  // Has to come first, so that the session exists and the writers below fail at storing, not at
  // finding it.
  SaveExchange("s1", Exchange("e1", {}));
  // The session's shard folder turns into a file, so no save can succeed.
  std::string shard = dir_ + "/episodes/main/crdt-storage/se";
  // The shard is named after the first two letters of the document id: "session-s1" is stored as
  // "se/ssion-s1". The folder must go before a file can take its name.
  ASSERT_TRUE(base::RemoveAll(shard));
  ASSERT_TRUE(base::WriteFileAtomic(shard, "not a folder", 0600));
  struct Case {
    std::string op;
    ValueMap params;
  } cases[] = {
      {"save_session_enrichment_exchange", {{"exchange", Exchange("e2", {})}}},
      {"update_session_enrichment_metadata", {{"enrichment", ValueMap{{"title", "t"}}}}},
      {"update_exchange_enrichment_metadata", {{"enrichment", ValueMap{{"exchangeId", "e1"}}}}},
      {"add_files_to_session_enrichment_exchange",
       {{"exchangeId", "e1"}, {"files", ValueList{File("a.go", "modify")}}}},
  };
  for (auto& c : cases) {
    c.params["sessionId"] = "s1";
    auto r = Try(c.op, c.params);
    EXPECT_FALSE(r) << c.op << " answered " << (r ? GetText(*r, "status") : "");
  }
}

// Only a session that was never stored is "not_found": an unreadable one is
// an error, so a caller never takes it for absent.
TEST_F(EnrichmentEngineTest, CorruptSessionFileFailsTheReadAndSaveStartsAnew) {
  SaveExchange("s1", Exchange("e1", {}));
  // An engine that has not loaded the session has to parse the stored file, so the garbage written
  // next is what it meets.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ + "/episodes/main/crdt-storage/se/ssion-s1", "garbage", 0600));
  auto r = Try("get_session_enrichment", {{"sessionId", "s1"}});
  // The status is read only when the assertion fails, which is when `r` holds a value.
  ASSERT_FALSE(r) << GetText(*r, "status");
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("get_session_enrichment: parse document session-s1: "));
  auto missing = Try("get_session_enrichment", {{"sessionId", "never-saved"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(GetText(*missing, "status"), "not_found");

  // Unlike the read, a save replaces the unreadable document with a new one, so e1 is gone and e2
  // is the single exchange.
  SaveExchange("s1", Exchange("e2", {}));
  ValueMap s = Session("s1");
  ASSERT_EQ(AsList(s["exchanges"]).size(), 1u);
  EXPECT_EQ(GetText(AsMap(AsList(s["exchanges"])[0]), "exchangeId"), "e2");
}

}  // namespace
}  // namespace quirn::automerge

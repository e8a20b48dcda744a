/*
 * Runs the document manager's history, version and diff calls against a live engine in a temporary
 * project, then checks the JSON forms of the records. The manager tests save whole texts through
 * SaveFileChange and read them back by path, document id, version index or change hash, so one way
 * of reading can be checked against another. Document order is the order of the saves and gives
 * each version its index; time order comes from the Timestamp of each save, and several tests set
 * the two at odds. The JSON tests need no manager and work on hand-built records and literal
 * texts.
 */
#include "pkg/crdt/history.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/manager_test_fixture.h"

namespace quirn::crdt {
namespace {

using base::json::OrderedJson;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Builds a save of src/a.txt in which the text, exchange, time and session vary. Content is the
// file's whole new text, not an edit. A test that needs another path overwrites FilePath before it
// saves.
FileChange Change(std::string content, std::string exchange, int64_t seconds,
                  std::string session = "s1") {
  FileChange c;
  c.FilePath = "src/a.txt";
  c.Content = std::move(content);
  c.ExchangeID = std::move(exchange);
  c.ChangeType = "modify";
  c.Timestamp = base::FromUnixSeconds(seconds);
  c.SessionID = std::move(session);
  c.AgentType = "claude";
  c.AgentModel = "m1";
  c.ActorHost = "host";
  c.ActorUsername = "ann";
  c.UserPrompt = "add it";
  c.AgentReply = "added";
  c.MessageID = "msg-1";
  return c;
}

// Keeps the order of the entries, so ElementsAre on the result checks the sorting as well as the
// membership.
std::vector<std::string> Exchanges(const std::vector<History>& history) {
  std::vector<std::string> out;
  for (const auto& h : history) out.push_back(h.ExchangeID);
  return out;
}

// Leaves the fixture's active episode at its default, "main", which is the episode name the tests
// pass.
class HistoryManagerTest : public testing::ManagerTestFixture {
 protected:
  HistoryManagerTest() : ManagerTestFixture("crdt-history-") {}

  // A failed ASSERT returns from this helper only: the test is marked failed but runs on with the
  // save absent.
  void Save(const FileChange& c) {
    auto st = manager_->SaveFileChange(c);
    ASSERT_TRUE(st) << st.error().message();
  }

  // "abc" (ex1, s1), "abcdef" (ex2, s2), "xbcdef" (ex3, s3), a minute apart.
  void SaveThree() {
    // The texts are chosen for their overlap: ex2 only appends "def" and ex3 only swaps the first
    // letter. In the final "xbcdef", x comes from ex3, bc from ex1 and def from ex2, which the
    // mark and provenance checks count on.
    Save(Change("abc", "ex1", 1700000000, "s1"));
    Save(Change("abcdef", "ex2", 1700000060, "s2"));
    Save(Change("xbcdef", "ex3", 1700000120, "s3"));
  }

  // Gets a version's change hash by reading the version at that index and taking its "hash"
  // member, so tests can pass real hashes without writing any down.
  std::string HashAt(int64_t index) {
    auto v = manager_->GetDocumentAtVersionIndex("main", "src/a.txt", index).value();
    return automerge::GetText(v, "hash");
  }
};

TEST_F(HistoryManagerTest, FileHistoryIsNewestFirstWithCountsAndLimit) {
  SaveThree();
  // A limit of 0 means no limit.
  auto page = manager_->GetFileHistoryPaginated("main", "src/a.txt", 0).value();
  EXPECT_EQ(page.TotalCount, 3);
  EXPECT_THAT(Exchanges(page.History), ElementsAre("ex3", "ex2", "ex1"));
  const History& newest = page.History[0];
  EXPECT_EQ(newest.Timestamp, base::FromUnixSeconds(1700000120));
  EXPECT_EQ(newest.ChangeType, "modify");
  EXPECT_EQ(newest.SessionID, "s3");
  EXPECT_EQ(newest.AgentType, "claude");
  EXPECT_EQ(newest.AgentModel, "m1");
  EXPECT_EQ(newest.ActorHost, "host");
  EXPECT_EQ(newest.ActorUsername, "ann");
  EXPECT_EQ(newest.UserPrompt, "add it");
  EXPECT_EQ(newest.AgentReply, "added");
  // Message is the commit message, a JSON text that also carries the exchange id. Matching a part
  // of it leaves its other keys free to change.
  EXPECT_THAT(newest.Message, HasSubstr(R"("exchangeId":"ex3")"));

  // The limit shortens the list but not TotalCount, which a caller needs to tell that older
  // versions exist.
  auto one = manager_->GetFileHistoryPaginated("main", "src/a.txt", 1).value();
  EXPECT_EQ(one.TotalCount, 3);
  EXPECT_THAT(Exchanges(one.History), ElementsAre("ex3"));
  // An empty episode name reads the same history as "main", the episode the fixture made active.
  EXPECT_THAT(Exchanges(manager_->GetFileHistory("", "src/a.txt", 2).value()),
              ElementsAre("ex3", "ex2"));

  // By document id: the engine's order, oldest first.
  std::string id = manager_->GetDocumentIDForFile("src/a.txt").value();
  // This call takes no limit and does not sort by time, so the order is the reverse of the one by
  // path.
  EXPECT_THAT(Exchanges(manager_->GetDocumentHistory(id).value()),
              ElementsAre("ex1", "ex2", "ex3"));
}

TEST_F(HistoryManagerTest, SameSecondVersionsKeepTheirOrderAndUndatedOnesGoLast) {
  // e1, e2 and e3 share one second, so time alone cannot order them. The expected e3, e2, e1 shows
  // that a tie is settled by document order, later versions first.
  for (auto [exchange, seconds] : {std::pair{"e1", 1}, {"e2", 1}, {"e3", 1}, {"e4", 2}}) {
    Save(Change(std::string("text ") + exchange, exchange, 1700000000 + seconds));
  }
  {
    // A change closed without a commit: no message, time 0.
    std::string id = manager_->GetDocumentIDForFile("src/a.txt").value();
    // The inner block drops this hold on the document before the manager reads the same document
    // below.
    auto locked = manager_->GetBridge()->GetOrLoadDocLocked("main", id).value();
    ASSERT_TRUE(locked.doc->PutString(automerge::ffi::kRoot, "note", "x"));
    // Asking for the heads closes the pending transaction, which turns the put into a change of
    // its own. The fifth version counted below depends on this call.
    locked.doc->GetHeads();
  }
  auto page = manager_->GetFileHistoryPaginated("main", "src/a.txt", 0).value();
  EXPECT_EQ(page.TotalCount, 5);
  // The undated change is the newest in the document, index 4, yet it sorts last because its time
  // is zero. Its exchange id is empty because there was no commit message to read one from.
  EXPECT_THAT(Exchanges(page.History), ElementsAre("e4", "e3", "e2", "e1", ""));
  EXPECT_EQ(page.History.back().Timestamp, base::kZeroTime);
  EXPECT_EQ(page.History.back().VersionIndex, 4);
}

// Copied files keep old times, so the time order is not the document order:
// each entry still names its own version.
TEST_F(HistoryManagerTest, EntriesKeepTheirDocumentIndexWhenTimesGoBackwards) {
  // Document order is e0, e1, e2, while by time the newest is e0 (3000), then e2 (2000), then e1
  // (1000).
  for (auto [exchange, seconds] : {std::pair{"e0", 3000}, {"e1", 1000}, {"e2", 2000}}) {
    Save(Change(std::string("text ") + exchange, exchange, 1700000000 + seconds));
  }
  struct Case {
    int64_t limit;
    std::vector<std::pair<std::string, int64_t>> want;  // exchange, index; newest first
  };
  // The limit picks versions by document order before the sort by time. Limit 2 keeps indexes 1
  // and 2 and then puts e2 ahead of e1; e0 is left out although its time is the latest. Sorting
  // first would give e0 and e2 instead.
  for (const Case& c : {Case{0, {{"e0", 0}, {"e2", 2}, {"e1", 1}}}, Case{2, {{"e2", 2}, {"e1", 1}}},
                        Case{1, {{"e2", 2}}}}) {
    SCOPED_TRACE(c.limit);
    auto page = manager_->GetFileHistoryPaginated("main", "src/a.txt", c.limit).value();
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& h : page.History) {
      got.emplace_back(h.ExchangeID, h.VersionIndex);
      // Reading each entry back through its own index proves that VersionIndex names that version
      // and is not its place in the sorted list.
      auto v = manager_->GetDocumentAtVersionIndex("main", "src/a.txt", h.VersionIndex).value();
      EXPECT_EQ(automerge::GetText(v, "exchangeId"), h.ExchangeID);
    }
    EXPECT_EQ(got, c.want);
  }
  std::string id = manager_->GetDocumentIDForFile("src/a.txt").value();
  auto by_id = manager_->GetDocumentHistory(id).value();
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[1].ExchangeID, "e1");
  EXPECT_EQ(by_id[1].VersionIndex, 1);
}

TEST_F(HistoryManagerTest, UnmappedAndEmptyPaths) {
  SaveThree();
  // A path with no document is not an error: the result is an empty history with a count of 0.
  auto none = manager_->GetFileHistoryPaginated("main", "src/other.txt", 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(none->History, IsEmpty());
  EXPECT_EQ(none->TotalCount, 0);

  // An empty path, by contrast, fails, and the message shows the manager's prefix set before the
  // engine's own text.
  auto empty = manager_->GetFileHistoryPaginated("main", "", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "failed to get file history: get_document_history: missing documentId");
}

TEST_F(HistoryManagerTest, VersionReads) {
  SaveThree();
  auto newest = manager_->GetDocumentAtVersionIndex("main", "src/a.txt", -1).value();
  EXPECT_EQ(automerge::GetText(newest, "content"), "xbcdef");
  EXPECT_EQ(automerge::GetText(newest, "lastExchangeId"), "ex3");
  EXPECT_EQ(automerge::GetText(newest, "filePath"), "src/a.txt");
  // Asked for -1, the answer carries the index that was resolved: 2, the last of three versions.
  EXPECT_EQ(newest.at("versionIndex"), Value(int64_t{2}));
  ASSERT_NE(newest.at("marks").get_if<ValueList>(), nullptr);
  // Each of the three saves still has text in "xbcdef", so three marks remain.
  EXPECT_EQ(newest.at("marks").get_if<ValueList>()->size(), 3u);

  auto first = manager_->GetDocumentAtVersionIndex("main", "src/a.txt", 0).value();
  EXPECT_EQ(automerge::GetText(first, "content"), "abc");
  EXPECT_EQ(automerge::GetText(first, "exchangeId"), "ex1");
  EXPECT_EQ(automerge::GetText(first, "sessionId"), "s1");

  std::string id = manager_->GetDocumentIDForFile("src/a.txt").value();
  // An empty hash asks for the document as it stands now.
  auto current = manager_->GetDocumentAtVersion(id, "").value();
  EXPECT_EQ(automerge::GetText(current, "content"), "xbcdef");
  auto by_hash = manager_->GetDocumentAtVersion(id, HashAt(1)).value();
  EXPECT_EQ(automerge::GetText(by_hash, "content"), "abcdef");

  // Only -1 is shown to stand for the newest; an index past the end is refused rather than brought
  // back into range, and the error gives the valid range, 0-2 for three versions.
  auto out = manager_->GetDocumentAtVersionIndex("main", "src/a.txt", 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "failed to get document at version index: get_document_at_version: version index 5 "
            "out of range (0-2)");
  auto unknown = manager_->GetDocumentAtVersion(id, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(),
              ::testing::StartsWith("failed to get document at version: "));
}

TEST_F(HistoryManagerTest, DiffOfRealVersions) {
  SaveThree();
  // Both sides are version indexes in document order, 0 being the oldest, not places in the
  // newest-first list.
  auto diff = manager_->GetDiff("main", "src/a.txt", 0, 2);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->FilePath, "src/a.txt");
  EXPECT_EQ(diff->DocumentID, manager_->GetDocumentIDForFile("src/a.txt").value());
  ASSERT_TRUE(diff->Before && diff->After);
  EXPECT_EQ(diff->Before->Content, "abc");
  EXPECT_EQ(diff->After->Content, "xbcdef");
  // The heads of a version are its single change hash, the same value that GetDocumentAtVersion
  // accepts.
  EXPECT_THAT(diff->Before->Heads, ElementsAre(HashAt(0)));
  EXPECT_EQ(diff->After->ExchangeID, "ex3");
  EXPECT_EQ(diff->After->SessionID, "s3");
  EXPECT_EQ(diff->After->ActualIndex, 2);
  // The third save is 120 seconds after the first, so 22:13:20 becomes 22:15:20, written in UTC.
  EXPECT_EQ(diff->After->Timestamp, "2023-11-14T22:15:20Z");
  ASSERT_FALSE(diff->Patches.empty());
  // This diff holds text edits only. The saves also set provenance marks, but those must not show
  // up here; GetDiffWithProvenance is the call that returns them.
  for (const auto& p : diff->Patches) {
    EXPECT_THAT(p.Action, ::testing::AnyOf("splice_text", "delete_seq"));
    EXPECT_THAT(p.Path, ElementsAre(OrderedJson("content")));
    EXPECT_THAT(p.Marks, IsEmpty());
  }

  auto newest = manager_->GetDiff("main", "src/a.txt", 1, -1).value();
  EXPECT_EQ(newest.After->Content, "xbcdef");
  EXPECT_EQ(newest.After->VersionIndex, -1);

  // Unlike the history call, a diff of a path with no document is an error.
  auto missing = manager_->GetDiff("main", "src/b.txt", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to get diff: get_diff: no document found for src/b.txt");
}

TEST_F(HistoryManagerTest, DiffWithProvenanceFromMarks) {
  SaveThree();
  std::string id = manager_->GetDocumentIDForFile("src/a.txt").value();
  // Empty base heads compare against an empty document, so the whole text counts as added and
  // every save that still has text in it is named.
  auto added = manager_->GetDiffWithProvenance("main", id, {}, {HashAt(2)});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->DocumentID, id);
  EXPECT_EQ(added->FilePath, "src/a.txt");
  EXPECT_THAT(added->Provenance.ExchangeIDs, UnorderedElementsAre("ex1", "ex2", "ex3"));
  EXPECT_THAT(added->Provenance.SessionIDs, UnorderedElementsAre("s1", "s2", "s3"));

  // Between versions 1 and 2 only the first letter changes, so ex3 is the sole source even though
  // the older text is still in the file.
  auto modified = manager_->GetDiffWithProvenance("main", id, {HashAt(1)}, {HashAt(2)}).value();
  EXPECT_THAT(modified.Provenance.ExchangeIDs, ElementsAre("ex3"));
  EXPECT_THAT(modified.Provenance.SessionIDs, ElementsAre("s3"));
  // The mark patch carries its provenance as an object, as the diff view
  // reads it.
  bool found = false;
  for (const auto& p : modified.Patches) {
    // Patches without this mark are text edits and are skipped; the flag checked after the loop
    // keeps the test from passing when no patch has it.
    auto it = p.Marks.find("ambrel:provenance");
    if (it == p.Marks.end()) continue;
    found = true;
    EXPECT_EQ(p.Action, "mark");
    // The mark covers just the new x: one character at the start of "xbcdef".
    EXPECT_EQ(p.Index, 0);
    EXPECT_EQ(p.Length, 1);
    ASSERT_TRUE(it->second.is_object());
    EXPECT_EQ(it->second["exchangeId"], "ex3");
  }
  EXPECT_TRUE(found);

  // Heads are parsed as hex, two digits to a byte, so three digits fail, and the message says that
  // the base side was at fault.
  auto bad = manager_->GetDiffWithProvenance("main", id, {"abc"}, {HashAt(2)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to get diff with provenance: get_diff_with_provenance: parse base head: odd "
            "hex length: 3");
}

TEST(HistoryJsonTest, RecordsEncodeInFieldOrderAndLeaveOutEmptyMembers) {
  History h;
  h.ExchangeID = "ex1";
  h.Timestamp = base::FromUnixSeconds(1700000000);
  h.ChangeType = "modify";
  h.AgentType = "claude";
  h.VersionIndex = 7;  // a record member only: the JSON form has no key for it
  // Empty members are not all treated alike: "message" is written even when empty, while the unset
  // session, model, actor, prompt and reply keys are left out.
  EXPECT_EQ(base::json::Encode(ToJson(h)),
            R"({"exchangeId":"ex1","timestamp":"2023-11-14T22:13:20Z","changeType":"modify",)"
            R"("message":"","agentType":"claude"})");

  TextPatch p;
  p.Action = "splice_text";
  p.Index = 2;
  p.Value = "hi";
  p.Path = {"content"};
  // A zero Length, the empty Marks and, in the mark below, the empty Value are left out, but
  // "index" is written even at 0.
  EXPECT_EQ(base::json::Encode(ToJson(p)),
            R"({"action":"splice_text","index":2,"value":"hi","path":["content"]})");
  TextPatch m;
  m.Action = "mark";
  m.Length = 3;
  m.Marks = {{"bold", true}};
  m.Path = {"content"};
  EXPECT_EQ(base::json::Encode(ToJson(m)),
            R"({"action":"mark","index":0,"length":3,"marks":{"bold":true},"path":["content"]})");

  DiffResponse r;
  r.DocumentID = "d";
  r.After = DiffVersion();
  r.After->Heads = {"aa"};
  r.Patches.push_back(p);
  auto encoded = ToJson(r);
  // An unset side is written as null rather than dropped, and a set side writes all its members,
  // even empty ones. Decoding turns the null back into an unset optional.
  EXPECT_TRUE(encoded["before"].is_null());
  EXPECT_EQ(base::json::Encode(encoded["after"]),
            R"({"versionIndex":0,"actualIndex":0,"heads":["aa"],"exchangeId":"",)"
            R"("changeType":"","sessionId":"","agentType":"","agentModel":"","actorHost":"",)"
            R"("actorUsername":"","timestamp":"","content":""})");
  auto back = DecodeDiffResponse(encoded).value();
  EXPECT_FALSE(back.Before);
  ASSERT_TRUE(back.After);
  EXPECT_THAT(back.After->Heads, ElementsAre("aa"));
  ASSERT_EQ(back.Patches.size(), 1u);
  EXPECT_EQ(back.Patches[0].Value, "hi");

  DiffWithProvenanceResponse w;
  w.Provenance = {{"ex1"}, {"s1"}};
  auto wj = ToJson(w);
  EXPECT_EQ(base::json::Encode(wj["provenance"]), R"({"exchangeIds":["ex1"],"sessionIds":["s1"]})");
  EXPECT_THAT(DecodeDiffWithProvenanceResponse(wj).value().Provenance.SessionIDs,
              ElementsAre("s1"));
}

TEST(HistoryJsonTest, DecodingRefusesMembersOfTheWrongKind) {
  // Each text has one fault of kind: a number for a text, a list for the marks map, an object for
  // a list, a text for a list, a text for a number, and a list as the whole record.
  const char* cases[] = {
      R"({"patches":[{"action":"put_map","value":5}]})",
      R"({"patches":[{"action":"mark","marks":[{"name":"x"}]}]})",
      R"({"patches":{}})",
      R"({"before":{"heads":"aa"}})",
      R"({"after":{"versionIndex":"1"}})",
      R"([])",
  };
  for (const char* text : cases) {
    auto j = base::json::ParseOrdered(text).value();
    EXPECT_FALSE(DecodeDiffResponse(j)) << text;
  }
  // The lenient side of the same decoder: an unknown key is ignored, and null is accepted for a
  // side and for the patch list.
  auto ok = DecodeDiffResponse(
      base::json::ParseOrdered(R"({"documentId":"d","unknown":1,"before":null,"patches":null})")
          .value());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->DocumentID, "d");
  // List elements are checked too, not just the list: a number among the exchange ids is refused.
  EXPECT_FALSE(DecodeDiffWithProvenanceResponse(
      base::json::ParseOrdered(R"({"provenance":{"exchangeIds":[1]}})").value()));
}

// The engine behind the bridge interface only, so the manager asks path by
// path.
class ForwardingBridge final : public BridgeClient {
 public:
  explicit ForwardingBridge(std::shared_ptr<automerge::AutomergeEngine> engine)
      : engine_(std::move(engine)) {}
  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    return engine_->Call(method, params);
  }
  Result<ValueMap> CallContext(const base::Context& ctx, std::string_view method,
                               const ValueMap& params) override {
    return engine_->CallContext(ctx, method, params);
  }
  Status FlushEpisodeDocuments(const std::string& episode) override {
    return engine_->FlushEpisodeDocuments(episode);
  }
  // Does nothing because the engine is shared with the fixture's manager, which still uses it and
  // shuts it down in TearDown.
  Status Shutdown() override { return Ok(); }

 private:
  std::shared_ptr<automerge::AutomergeEngine> engine_;
};

TEST_F(HistoryManagerTest, LatestFileVersionsAreEachListedPathsNewestVersion) {
  SaveThree();
  FileChange b = Change("bee", "ex-b", 1700000090);
  b.FilePath = "src/b.txt";
  Save(b);
  FileChange c = Change("sea", "ex-c", 1700000030);
  c.FilePath = "src/c.txt";
  Save(c);
  // Writes the pending documents out, so that the later reads from the store find all the saves.
  ASSERT_TRUE(manager_->FlushEpisodeDocuments("main"));

  // Flattens each entry to path, count, exchange, index and seconds, so results from different
  // calls can be compared as plain texts and a mismatch is readable.
  auto describe = [](const std::vector<LatestFileVersion>& latest) {
    std::vector<std::string> out;
    for (const auto& l : latest) {
      out.push_back(fmt::format("{} {} {} {} {}", l.FilePath, l.TotalCount, l.Newest->ExchangeID,
                                l.Newest->VersionIndex, base::UnixSeconds(l.Newest->Timestamp)));
    }
    return out;
  };
  // The expected list is built one path at a time with a limit of 1, in the order
  // ListDocumentPaths gives. The EXPECT_EQ checks below therefore hold the bulk call to that order
  // too.
  std::vector<std::string> by_path;
  const std::vector<std::string> paths = manager_->ListDocumentPaths("main").value();
  for (const std::string& path : paths) {
    auto page = manager_->GetFileHistoryPaginated("main", path, 1).value();
    by_path.push_back(fmt::format(
        "{} {} {} {} {}", path, page.TotalCount, page.History.front().ExchangeID,
        page.History.front().VersionIndex, base::UnixSeconds(page.History.front().Timestamp)));
  }
  EXPECT_THAT(by_path,
              UnorderedElementsAre("src/a.txt 3 ex3 2 1700000120", "src/b.txt 1 ex-b 0 1700000090",
                                   "src/c.txt 1 ex-c 0 1700000030"));
  EXPECT_EQ(describe(manager_->GetLatestFileVersions("main").value()), by_path);
  Manager path_by_path(std::make_unique<ForwardingBridge>(manager_->GetBridge()), nullptr, root_);
  EXPECT_EQ(describe(path_by_path.GetLatestFileVersions("main").value()), by_path);

  // Read from the store, then taken again; then b changes.
  manager_->GetBridge()->SetMaxCleanDocumentsForTesting(0);
  // The same call is made twice because the first has to read the documents and the second may
  // reuse what it found; both must match the path-by-path list.
  EXPECT_EQ(describe(manager_->GetLatestFileVersions("main").value()), by_path);
  EXPECT_EQ(describe(manager_->GetLatestFileVersions("main").value()), by_path);
  FileChange b2 = Change("bee 2", "ex-b2", 1700000200);
  b2.FilePath = "src/b.txt";
  Save(b2);
  ASSERT_TRUE(manager_->FlushEpisodeDocuments("main"));
  // Only b moves on, to two versions with index 1 as the newest. The entries of a and c must come
  // back unchanged, and b must not be answered from its earlier result.
  EXPECT_THAT(describe(manager_->GetLatestFileVersions("main").value()),
              UnorderedElementsAre("src/a.txt 3 ex3 2 1700000120", "src/b.txt 2 ex-b2 1 1700000200",
                                   "src/c.txt 1 ex-c 0 1700000030"));
}

}  // namespace
}  // namespace quirn::crdt

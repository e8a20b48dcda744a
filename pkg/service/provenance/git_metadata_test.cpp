/*
 * Checks how committed journal entries, file histories and document marks are combined into a
 * metadata bundle, and how the entries of its note are ordered. Tests fill an in-memory document
 * reader and, where cards or hints matter, a real SQLite journal in a temporary directory, then
 * build a bundle and look into it by exchange id. The reader and the journal are shared by the
 * syncs a test makes, so data added between two builds is seen by the second. No git repository is
 * created here, so the write calls tested are those with nothing to write or with arguments that
 * are refused.
 */
#include "pkg/service/provenance/git_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/git/git.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::service {
namespace {

using automerge::Value;
using automerge::ValueList;
using automerge::ValueMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

// Documents given by the test; records which documents were read.
class FakeReader final : public GitDocumentReader {
 public:
  // A path without a stored history succeeds with an empty list, because operator[] creates the
  // entry; a failure has to be asked for through history_errors.
  Result<crdt::FileHistoryResult> GetFileHistoryPaginated(const std::string& episode,
                                                          const std::string& path,
                                                          int64_t) override {
    EXPECT_EQ(episode, "main");
    if (history_errors.contains(path)) return Fail(Error("history broke"));
    crdt::FileHistoryResult r;
    r.History = histories[path];
    r.TotalCount = static_cast<int64_t>(r.History.size());
    return r;
  }
  Result<ValueMap> GetDocumentAtVersionIndex(const std::string&, const std::string& path,
                                             int64_t index) override {
    EXPECT_EQ(index, -1);
    // Noted before the lookup, so a read that ends in "no document" counts as a read too.
    documents_read.insert(path);
    if (!docs.contains(path)) return Fail(Error("no document"));
    return docs[path];
  }

  std::map<std::string, std::vector<crdt::History>> histories;
  std::map<std::string, ValueMap> docs;
  std::set<std::string> history_errors;
  std::set<std::string> documents_read;
};

// An empty `time` gives a version without a time, instead of passing "" to At, which needs text
// that parses.
crdt::History Version(const char* exchange, const char* time, const char* change_type) {
  crdt::History h;
  h.ExchangeID = exchange;
  h.Timestamp = time[0] ? At(time) : base::kZeroTime;
  h.ChangeType = change_type;
  return h;
}

// The bounds and the value are plain Values, so a test can pass whole numbers, floats, text or an
// object and see which forms are accepted.
Value Mark(Value start, Value end, Value value, const char* name = "ambrel:provenance") {
  return ValueMap{{"name", name}, {"start", start}, {"end", end}, {"value", value}};
}

// Each entry gets the same time, 10:00. A note entry that ends up with a zero time therefore shows
// that the journal entry's time is not used as a fallback.
journal::Entry FileEntry(const char* id, const char* path, const char* exchange,
                         const char* change_type = "modify") {
  journal::Entry e;
  e.ID = id;
  e.Type = "file_change";
  e.Source = "filesystem";
  e.FilePath = path;
  e.ExchangeID = exchange;
  e.ChangeType = change_type;
  e.Timestamp = At("2024-05-01T10:00:00Z");
  return e;
}

class GitMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("", "quirn-gitmeta-").value();
    journal_ = journal::NewSQLiteJournal(dir_ + "/journal.db").value();
    reader_ = std::make_shared<FakeReader>();
  }
  // The journal's database lies inside dir_, so the journal is closed before the directory is
  // removed.
  void TearDown() override {
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(dir_);
  }
  GitMetadataSync Sync() { return GitMetadataSync(dir_, journal_, reader_, "main"); }
  // ASSERT_TRUE returns from this helper only: a failed append marks the test as failed, but the
  // test body goes on.
  void Append(journal::Entry e) { ASSERT_TRUE(journal_->Append(base::Context::Background(), e)); }
  // The result points into `b`, so it is valid while that bundle lives and its list is unchanged.
  // Null means that the exchange has no note entry.
  static const git::ExchangeNoteEntry* Find(const MetadataBundle& b, const std::string& id) {
    for (const auto& e : b.Note.Exchanges) {
      if (e.ID == id) return &e;
    }
    return nullptr;
  }

  std::string dir_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<FakeReader> reader_;
};

// Keeps the order of the ranges, so a test can see that they follow the order of the marks and are
// not sorted by line.
std::vector<std::pair<int64_t, int64_t>> Spans(const git::ExchangeFile& f) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& l : f.Lines) out.emplace_back(l.Start, l.End);
  return out;
}

TEST_F(GitMetadataTest, MarksBecomeLineRangesOfCodePoints) {
  // a, line feed, b, line feed, c: five code points on three lines.
  reader_->histories["f.txt"] = {Version("ex1", "2024-05-01T10:00:00Z", "modify")};
  // Both values name ex1 and differ in their message id.
  ValueMap value{{"exchangeId", "ex1"}, {"messageId", "m1"}, {"timestamp", int64_t{5}}};
  ValueMap other{{"exchangeId", "ex1"}, {"messageId", "m2"}};
  reader_->docs["f.txt"] = ValueMap{
      {"content", "a\nb\nc"},
      {"marks", ValueList{Mark(int64_t{2}, int64_t{3}, value), Mark(int64_t{0}, int64_t{4}, value),
                          Mark(int64_t{4}, int64_t{100}, value),
                          Mark(int64_t{2}, int64_t{3}, other), Mark(int64_t{1}, int64_t{1}, value),
                          Mark("0", "2", value), Mark(int64_t{0}, int64_t{4}, value, "comment"),
                          Mark(int64_t{0}, int64_t{4}, ValueMap{{"exchangeId", "elsewhere"}}),
                          Mark(int64_t{0}, int64_t{4}, ValueMap{})}}};
  // Float bounds are cut toward zero; a text value holding an object counts,
  // one holding an array or a number does not.
  reader_->histories["g.txt"] = {Version("ex1", "2024-05-01T10:00:00Z", "modify")};
  reader_->docs["g.txt"] =
      ValueMap{{"content", "é\nb\nc"},
               {"marks", ValueList{Mark(1.9, 3.7, R"({"exchangeId":"ex1"})"),
                                   Mark(int64_t{4}, int64_t{5}, R"([{"exchangeId":"ex1"}])"),
                                   Mark(int64_t{4}, int64_t{5}, int64_t{7})}}};

  MetadataBundle b =
      Sync().BuildMetadata(base::Context::Background(),
                           {FileEntry("1", "f.txt", "ex1"), FileEntry("2", "g.txt", "ex1")});
  const git::ExchangeNoteEntry* e = Find(b, "ex1");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Files.size(), 2u);
  EXPECT_THAT(Spans(e->Files[0]), ElementsAre(std::pair{2, 2}, std::pair{1, 2}, std::pair{3, 3}));
  // Two marks cover the span 2 to 3; the message id of the first one is kept.
  EXPECT_EQ(e->Files[0].Lines[0].MessageID, "m1");
  EXPECT_EQ(e->Files[0].ContentHash, base::Sha256Hex("a\nb\nc"));
  EXPECT_THAT(Spans(e->Files[1]), ElementsAre(std::pair{1, 2}));
  // The version gave the time; a numeric mark timestamp never does.
  EXPECT_EQ(e->Timestamp, At("2024-05-01T10:00:00Z"));
}

TEST_F(GitMetadataTest, MarkTimeAndFieldsFillOnlyWhatIsEmpty) {
  // Neither version has a time, so a time in the note has to come from a mark.
  reader_->histories["f.txt"] = {Version("ex1", "", "create")};
  crdt::History h = Version("ex2", "", "modify");
  h.AgentType = "from-history";
  reader_->histories["f.txt"].push_back(h);
  // For ex2 the agent type is set in both places and the history wins, while the model, the prompt
  // and the time are absent from the history and come from the mark. The mark's actorUsername is
  // not used, although that field is empty as well.
  reader_->docs["f.txt"] = ValueMap{
      {"content", "x\n"},
      {"marks", ValueList{Mark(int64_t{0}, int64_t{2},
                               ValueMap{{"exchangeId", "ex2"},
                                        {"agentType", "from-mark"},
                                        {"agentModel", "model"},
                                        {"userPrompt", "prompt from mark"},
                                        {"actorUsername", "not taken"},
                                        {"timestamp", "2024-05-01T09:00:00Z"}}),
                          Mark(int64_t{0}, int64_t{1},
                               ValueMap{{"exchangeId", "ex1"}, {"timestamp", "not a time"}})}}};
  MetadataBundle b = Sync().BuildMetadata(
      base::Context::Background(),
      {FileEntry("1", "f.txt", "ex1", "create"), FileEntry("2", "f.txt", "ex2")});
  const git::ExchangeNoteEntry* ex2 = Find(b, "ex2");
  ASSERT_NE(ex2, nullptr);
  EXPECT_EQ(ex2->AgentType, "from-history");
  EXPECT_EQ(ex2->AgentModel, "model");
  EXPECT_EQ(ex2->ActorUsername, "");
  EXPECT_EQ(ex2->Timestamp, At("2024-05-01T09:00:00Z"));
  EXPECT_EQ(b.ExchangeMetadata.at("ex2").UserPrompt, "prompt from mark");
  EXPECT_EQ(b.ExchangeMetadata.at("ex2").AgentType, "from-history");
  const git::ExchangeNoteEntry* ex1 = Find(b, "ex1");
  ASSERT_NE(ex1, nullptr);
  // A mark time that does not parse is passed over: the exchange stays in the note, without a
  // time.
  EXPECT_TRUE(base::IsZero(ex1->Timestamp));
  // Set times first: ex2 has one, ex1 none.
  EXPECT_EQ(b.Note.Exchanges[0].ID, "ex2");
}

TEST_F(GitMetadataTest, ManualChangesGetNoCardNoRecordAndDeletionsNoDocumentRead) {
  crdt::History manual = Version("manual-change", "2024-05-01T10:00:00Z", "modify");
  manual.SessionID = "manual";
  manual.UserPrompt = "Manual change";
  reader_->histories["m.txt"] = {manual};
  reader_->docs["m.txt"] = ValueMap{{"content", "m\n"}};
  // Deleted in this commit only: the document is not read.
  reader_->histories["d.txt"] = {Version("ex1", "2024-05-01T10:00:05Z", "delete"),
                                 Version("ex0", "2024-05-01T09:00:00Z", "create")};
  // With a document stored, a read would succeed and put the hash of its text on d.txt, so the
  // empty hash expected below is not just the result of a failed read.
  reader_->docs["d.txt"] = ValueMap{{"content", "old\n"}};
  // A file whose history cannot be read is skipped; one without a document
  // keeps its versions.
  reader_->history_errors.insert("broken.txt");
  reader_->histories["nodoc.txt"] = {Version("ex1", "2024-05-01T10:00:06Z", "modify")};

  // A well-formed card is stored for the manual change, so its absence from the bundle comes from
  // the exchange being manual, not from an empty journal.
  journal::Entry card;
  card.ID = "card";
  card.Type = "decision_enrichment";
  card.ExchangeID = "manual-change";
  card.Payload = R"({"exchangeId":"manual-change","enrichment":{"title":"no"}})";
  Append(card);

  // The entry for m.txt carries no exchange id, yet it brings in the file's manual-change version.
  // The other three name ex1, and the files of theirs that can be read gather under one note
  // entry.
  MetadataBundle b = Sync().BuildMetadata(
      base::Context::Background(),
      {FileEntry("1", "m.txt", ""), FileEntry("2", "d.txt", "ex1", "delete"),
       FileEntry("3", "broken.txt", "ex1"), FileEntry("4", "nodoc.txt", "ex1")});
  const git::ExchangeNoteEntry* m = Find(b, "manual-change");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->SessionID, "manual");
  EXPECT_FALSE(m->Enrichment);
  EXPECT_EQ(m->Files[0].ContentHash, base::Sha256Hex("m\n"));
  EXPECT_FALSE(b.ExchangeMetadata.contains("manual-change"));
  EXPECT_FALSE(b.Enrichments.contains("manual-change"));

  EXPECT_FALSE(reader_->documents_read.contains("d.txt"));
  const git::ExchangeNoteEntry* ex1 = Find(b, "ex1");
  ASSERT_NE(ex1, nullptr);
  // Two files and not three: the failed history read drops broken.txt but leaves the exchange and
  // its other files in place.
  ASSERT_EQ(ex1->Files.size(), 2u);
  EXPECT_EQ(ex1->Files[0].Path, "d.txt");
  EXPECT_EQ(ex1->Files[0].ChangeType, "delete");
  EXPECT_EQ(ex1->Files[0].ContentHash, "");
  EXPECT_THAT(ex1->Files[0].Lines, IsEmpty());
  EXPECT_EQ(ex1->Files[1].Path, "nodoc.txt");
  EXPECT_EQ(ex1->Files[1].ContentHash, "");
  EXPECT_EQ(Find(b, "ex0"), nullptr);  // not among the committed entries
}

TEST_F(GitMetadataTest, CardsAndHintsComeFromTheJournal) {
  reader_->histories["a.txt"] = {Version("ex1", "2024-05-01T10:00:00Z", "modify"),
                                 Version("ex2", "2024-05-01T10:00:01Z", "modify")};
  journal::Entry card;
  card.ID = "c1";
  card.Type = "decision_enrichment";
  card.ExchangeID = "ex1";
  // The inner enrichment object has no exchange id of its own, so the ExchangeID expected below
  // has to be filled in from outside it.
  card.Payload = R"({"exchangeId":"ex1","enrichment":{"title":"T","intent":"I","tags":["x"],)"
                 R"("complexity":"low","generatedAt":"2024-05-01T11:00:00Z"}})";
  Append(card);
  journal::Entry hint;
  hint.ID = "h1";
  hint.Type = "provenance_hint";
  hint.ExchangeID = "ex1";
  hint.Payload = R"({"userPrompt":"full prompt","agentReply":"full reply","fileOps":[]})";
  Append(hint);

  MetadataBundle b =
      Sync().BuildMetadata(base::Context::Background(),
                           {FileEntry("1", "a.txt", "ex1"), FileEntry("2", "a.txt", "ex2")});
  const git::ExchangeNoteEntry* ex1 = Find(b, "ex1");
  // The pointer is tested first, so a missing note entry fails the test here instead of being
  // dereferenced.
  ASSERT_TRUE(ex1 && ex1->Enrichment);
  EXPECT_EQ(ex1->Enrichment->Title, "T");
  EXPECT_EQ(ex1->Enrichment->ExchangeID, "ex1");
  EXPECT_EQ(ex1->Enrichment->GeneratedAt, At("2024-05-01T11:00:00Z"));
  EXPECT_EQ(b.Enrichments.at("ex1").Intent, "I");
  // The versions made above carry no prompt, so the prompt in the note and the reply in the record
  // both come from the hint.
  EXPECT_EQ(ex1->UserPrompt, "full prompt");
  EXPECT_EQ(b.ExchangeMetadata.at("ex1").AgentReply, "full reply");
  // No hint: the record exists all the same, empty.
  ASSERT_TRUE(b.ExchangeMetadata.contains("ex2"));
  EXPECT_EQ(b.ExchangeMetadata.at("ex2").UserPrompt, "");

  // A payload that does not decode leaves the entry without a card.
  journal::Entry bad;
  bad.ID = "c2";
  bad.Type = "decision_enrichment";
  bad.ExchangeID = "ex2";
  // The title is a number where text is expected, which makes the decoding fail. The exchange must
  // still appear in the note.
  bad.Payload = R"({"exchangeId":"ex2","enrichment":{"title":7}})";
  Append(bad);
  MetadataBundle again =
      Sync().BuildMetadata(base::Context::Background(), {FileEntry("2", "a.txt", "ex2")});
  EXPECT_FALSE(Find(again, "ex2")->Enrichment);
}

TEST_F(GitMetadataTest, EmptyInputsAndCommitChecks) {
  MetadataBundle empty = Sync().BuildMetadata(base::Context::Background(), {});
  EXPECT_EQ(empty.Note.Version, "1");
  EXPECT_THAT(empty.Note.Exchanges, IsEmpty());
  GitMetadataSync no_docs(dir_, journal_, nullptr, "main");
  EXPECT_THAT(
      no_docs.BuildMetadata(base::Context::Background(), {FileEntry("1", "a", "x")}).Note.Exchanges,
      IsEmpty());
  // Nothing to write is a success (the folder is no repository at all), but
  // a missing commit id is refused first.
  EXPECT_TRUE(Sync().WriteCommitMetadata(base::Context::Background(), "abc", &empty));
  // A null bundle is accepted before the commit id is looked at, while an empty bundle with the
  // same empty id is refused. The id check thus lies between the null check and the test for
  // exchanges.
  EXPECT_TRUE(Sync().WriteCommitMetadata(base::Context::Background(), "", nullptr));
  EXPECT_EQ(Sync().WriteCommitMetadata(base::Context::Background(), "", &empty).error().message(),
            "commit SHA is required");
}

TEST(SortNoteEntriesTest, SetTimesFirstThenTimeThenId) {
  // Entries b and a share 10:00, so their ids decide between them, and c at 09:00 precedes both.
  // The entry "0" has the lowest id but no time; it would come first if an unset time were
  // compared like any other.
  std::vector<git::ExchangeNoteEntry> entries(4);
  entries[0].ID = "b";
  entries[0].Timestamp = At("2024-05-01T10:00:00Z");
  entries[1].ID = "a";
  entries[1].Timestamp = At("2024-05-01T10:00:00Z");
  entries[2].ID = "c";
  entries[2].Timestamp = At("2024-05-01T09:00:00Z");
  entries[3].ID = "0";
  SortNoteEntries(entries);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.ID);
  EXPECT_THAT(ids, ElementsAre("c", "a", "b", "0"));
}

}  // namespace
}  // namespace quirn::service

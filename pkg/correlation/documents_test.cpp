/*
 * Drives the engine with journal entries and checks what it hands to the CRDT client, what the
 * document manager then holds and what the journal row keeps. A typical test puts files in the
 * project tree, appends entries to the journal and then decides them through EnginePeer as a match
 * or a manual change. The files have to be in place before the decision, because content may be
 * read from the tree at that moment. Saved changes are flattened into maps and compared whole, so
 * a wrong value in a field that a test does not mention fails as well. Log captures are opened
 * just before the call whose warnings they check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pkg/blob/blob.h"
#include "pkg/correlation/engine_test_fixture.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EnginePeer;
using testing::T0;
using Fields = std::map<std::string, std::string>;

// Every field of a saved change but the time, as text.
Fields FieldsOf(const crdt::FileChange& c) {
  // BlobSize is turned into text so that one map type holds every field. The timestamp is left
  // out, and the match test compares it separately.
  return {{"FilePath", c.FilePath},     {"OldFilePath", c.OldFilePath},
          {"ExchangeID", c.ExchangeID}, {"ChangeType", c.ChangeType},
          {"Content", c.Content},       {"SessionID", c.SessionID},
          {"AgentType", c.AgentType},   {"AgentModel", c.AgentModel},
          {"ActorHost", c.ActorHost},   {"ActorUsername", c.ActorUsername},
          {"UserPrompt", c.UserPrompt}, {"AgentReply", c.AgentReply},
          {"Source", c.Source},         {"MessageID", c.MessageID},
          {"BlobRef", c.BlobRef},       {"BlobSize", std::to_string(c.BlobSize)}};
}

// `base` with some fields replaced.
Fields With(Fields base, const Fields& changes) {
  // `base` is a copy, so shared baselines stay as they are. A misspelt key would be added as an
  // extra entry, and the comparison would then fail instead of passing unnoticed.
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

// The baseline for expected changes: everything empty except the source, which the engine sets on
// each change it builds. The keys must be the same as in FieldsOf, so a field added there needs an
// entry here too.
const Fields kNone = {
    {"FilePath", ""},         {"OldFilePath", ""},   {"ExchangeID", ""}, {"ChangeType", ""},
    {"Content", ""},          {"SessionID", ""},     {"AgentType", ""},  {"AgentModel", ""},
    {"ActorHost", ""},        {"ActorUsername", ""}, {"UserPrompt", ""}, {"AgentReply", ""},
    {"Source", "filesystem"}, {"MessageID", ""},     {"BlobRef", ""},    {"BlobSize", "0"}};

// Adds shortcuts to the engine fixture for looking at the last saved change and at the document
// behind a path.
class DocumentsTest : public testing::EngineTest {
 protected:
  crdt::FileChange LastSave() {
    auto saves = client_->Saves();
    // EXPECT is used because ASSERT cannot leave a function that returns a value. The empty change
    // below then avoids calling back() on an empty list, and the test goes on to report its own
    // mismatches.
    EXPECT_FALSE(saves.empty());
    return saves.empty() ? crdt::FileChange{} : saves.back();
  }
  std::string DocumentOf(const std::string& path) {
    return manager_->GetDocumentIDForFile(path).value();
  }
  // A manual change of `path` saved first, so the path has a document.
  std::string SavedDocument(const std::string& path, const std::string& content) {
    // Dated one minute before T0, so the seed is older than the changes the tests make. The path
    // in the ID keeps seeds of different files apart.
    journal::Entry fc = FileChange("seed-" + path, path, content, T0() - 1min, "create");
    Append(fc);
    // value_or(false) turns a failed result into a plain test failure.
    EXPECT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value_or(false));
    return DocumentOf(path);
  }
};

// Checks the precedence in matchChange: model and host come from the payload, then the hint, then
// the file change, while the other labels have one fixed source.
TEST_F(DocumentsTest, MatchTakesMetadataThenHintThenChange) {
  struct Case {
    std::string name;
    std::string payload;
    std::string hint_model;
    std::string hint_host;
    Fields want;
  };
  // These fields are the same in every case. Session and agent type stay the hint's own even when
  // the payload says "meta-sess" and "meta-agent", and the username stays "ann" from the file
  // change despite "meta-user".
  const Fields base = With(kNone, {{"ExchangeID", "ex-1"},
                                   {"ChangeType", "modify"},
                                   {"Content", "v1"},
                                   {"SessionID", "sess-1"},
                                   {"AgentType", "claude-code"},
                                   {"ActorUsername", "ann"},
                                   {"MessageID", "msg-1"}});
  // The first payload also carries members the engine does not ask for, which must be ignored. In
  // the last case "agentModel" is valid, but the number in "userPrompt" voids the whole payload,
  // so the expected model is "hint-model" and not "meta-model".
  const std::vector<Case> cases = {
      {"metadata",
       R"({"sessionId":"meta-sess","agentType":"meta-agent","agentModel":"meta-model",)"
       R"("actorHost":"meta-host","actorUsername":"meta-user","userPrompt":"Fix it",)"
       R"("agentReply":"Done","fileOps":[{"op":"edit"}],"confidence":0.9})",
       "hint-model", "hint-host",
       With(base, {{"AgentModel", "meta-model"},
                   {"ActorHost", "meta-host"},
                   {"UserPrompt", "Fix it"},
                   {"AgentReply", "Done"}})},
      {"keys in other letter case", R"({"AGENTMODEL":"meta-model","UserPrompt":"Fix it"})",
       "hint-model", "hint-host",
       With(base,
            {{"AgentModel", "meta-model"}, {"ActorHost", "hint-host"}, {"UserPrompt", "Fix it"}})},
      {"empty payload", "", "hint-model", "hint-host",
       With(base, {{"AgentModel", "hint-model"}, {"ActorHost", "hint-host"}})},
      {"empty payload, bare hint", "", "", "",
       With(base, {{"AgentModel", "fs-model"}, {"ActorHost", "fs-host"}})},
      {"payload that does not decode", "{not json", "hint-model", "hint-host",
       With(base, {{"AgentModel", "hint-model"}, {"ActorHost", "hint-host"}})},
      {"member of another type", R"({"userPrompt":7,"agentModel":"meta-model"})", "hint-model",
       "hint-host", With(base, {{"AgentModel", "hint-model"}, {"ActorHost", "hint-host"}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path and entry IDs, so no case sees the document or journal rows of
    // another.
    const std::string path = "src/m" + std::to_string(n) + ".txt";
    journal::Entry fc = FileChange("fs-m" + std::to_string(n), path, "v1", T0());
    // The last fallback, reached only in the case where payload and hint are both bare.
    fc.AgentModel = "fs-model";
    journal::Entry hint = Hint("h-m" + std::to_string(n), path, T0() + 1s);
    ++n;
    hint.Payload = c.payload;
    hint.AgentModel = c.hint_model;
    hint.ActorHost = c.hint_host;
    Append(fc);
    Append(hint);
    // Opened anew for each case, so a warning from an earlier one is not counted.
    testing::LogCapture logs;
    ASSERT_TRUE(EnginePeer::ApplyMatch(*engine_, 150, fc, hint).value());
    EXPECT_EQ(FieldsOf(LastSave()), With(c.want, {{"FilePath", path}}));
    EXPECT_EQ(LastSave().Timestamp, fc.Timestamp);
    // Checks both directions: the warning must appear for the two payloads that fail and must be
    // absent for the others, the empty payload included.
    EXPECT_EQ(logs.Find("Failed to decode hint payload").has_value(),
              c.name == "payload that does not decode" || c.name == "member of another type");
  }
}

// The entry says "edit" and the saved change says "modify", which shows the type being normalised.
// The entry's session "fs-sess" must give way to "manual", while its host and username are kept.
TEST_F(DocumentsTest, ManualChange) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "by hand", T0(), "edit");
  fc.SessionID = "fs-sess";
  Append(fc);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  EXPECT_EQ(FieldsOf(LastSave()), With(kNone, {{"FilePath", "src/a.txt"},
                                               {"ExchangeID", "manual-change"},
                                               {"ChangeType", "modify"},
                                               {"Content", "by hand"},
                                               {"SessionID", "manual"},
                                               {"AgentType", "manual"},
                                               {"AgentModel", "manual"},
                                               {"ActorHost", "fs-host"},
                                               {"ActorUsername", "ann"},
                                               {"UserPrompt", "Manual change"}}));
  // The same labels must also reach the stored history, as a single version.
  auto history = manager_->GetFileHistory("main", "src/a.txt", 0).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].SessionID, "manual");
  EXPECT_EQ(history[0].UserPrompt, "Manual change");
}

// Follows a rename through all its effects: the saved change, the document mapping, the journal
// row and the published match.
TEST_F(DocumentsTest, ManualRenameMovesTheMappingAndSavesTheNewFile) {
  const std::string doc = SavedDocument("a.txt", "content");
  WriteFile("b.txt", "content");
  journal::Entry rename = FileChange("fs-r", "b.txt", "", T0(), "rename");
  rename.Operation = "a.txt";
  rename.Payload = R"({"oldPath":"a.txt","newPath":"b.txt"})";
  // The hash is that of the file's content, not of the JSON in Payload, so it can't vouch for the
  // payload.
  rename.ContentHash = base::Sha256Hex("content");
  // With no username in the manual metadata or in the entry, the saved one must stay empty.
  rename.ActorUsername = "";
  Append(rename);

  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, rename).value());
  EXPECT_EQ(FieldsOf(LastSave()), With(kNone, {{"FilePath", "b.txt"},
                                               {"OldFilePath", "a.txt"},
                                               {"ExchangeID", "manual-change"},
                                               {"ChangeType", "rename"},
                                               {"Content", "content"},
                                               {"SessionID", "manual"},
                                               {"AgentType", "manual"},
                                               {"AgentModel", "manual"},
                                               {"ActorHost", "fs-host"},
                                               {"UserPrompt", "Manual rename"}}));
  // The same document ID under the new name shows that the mapping was moved and no second
  // document was started.
  EXPECT_EQ(DocumentOf("b.txt"), doc);
  // The row now ends with the saved text in place of the JSON that named the paths.
  EXPECT_EQ(Row("fs-r"), "0|NULL|1|content");
  auto sent = base::json::Parse(Matches("manual").back()).value();
  EXPECT_EQ(sent["changeType"], "rename");
  EXPECT_EQ(sent["filePath"], "b.txt");
}

// The rename branch of updateCRDT uses the hint's metadata more widely than an ordinary match
// does: the username is "hint-user" here, where matchChange would have kept the file change's.
TEST_F(DocumentsTest, MatchedRenameTakesTheHintsMetadata) {
  const std::string doc = SavedDocument("a.txt", "content");
  WriteFile("b.txt", "content");
  journal::Entry rename = FileChange("fs-r", "b.txt", "", T0(), "rename");
  rename.Operation = "a.txt";  // no payload: the old path comes from the operation
  // Must not show up in the saved change, because the metadata's session comes first.
  rename.SessionID = "fs-sess";
  journal::Entry hint = Hint("h-1", "b.txt", T0() + 1s, "ex-9", "rename");
  Append(rename);
  Append(hint);

  ASSERT_TRUE(EnginePeer::ApplyMatch(*engine_, 150, rename, hint).value());
  EXPECT_EQ(FieldsOf(LastSave()), With(kNone, {{"FilePath", "b.txt"},
                                               {"OldFilePath", "a.txt"},
                                               {"ExchangeID", "ex-9"},
                                               {"ChangeType", "rename"},
                                               {"Content", "content"},
                                               {"SessionID", "sess-1"},
                                               {"AgentType", "claude-code"},
                                               {"AgentModel", "hint-model"},
                                               {"ActorHost", "hint-host"},
                                               {"ActorUsername", "hint-user"},
                                               {"UserPrompt", "Fix the bug"},
                                               {"AgentReply", "Fixed it"}}));
  EXPECT_EQ(DocumentOf("b.txt"), doc);
}

// Both renames are already done on disk when the first is decided, so b.txt can no longer be read.
TEST_F(DocumentsTest, RenameDecidedAfterAnotherRenameSavesTheLastName) {
  const std::string doc = SavedDocument("a.txt", "first");
  WriteFile("c.txt", "final");  // a.txt → b.txt → c.txt, all on disk before deciding
  journal::Entry first = FileChange("fs-r1", "b.txt", "", T0(), "rename");
  first.Operation = "a.txt";
  first.Payload = R"({"oldPath":"a.txt","newPath":"b.txt"})";
  journal::Entry second = FileChange("fs-r2", "c.txt", "", T0() + 1s, "rename");
  second.Operation = "b.txt";
  second.Payload = R"({"oldPath":"b.txt","newPath":"c.txt"})";
  Append(first);
  Append(second);

  testing::LogCapture logs;
  // Reading b.txt fails, the journal query finds fs-r2 by its Operation "b.txt", and the content
  // comes from that entry's new path, c.txt.
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, first).value());
  EXPECT_EQ(LastSave().Content, "final");
  auto chain = logs.Find("Following rename chain for content");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->attrs["fromPath"], "b.txt");
  EXPECT_EQ(chain->attrs["toPath"], "c.txt");

  // The first decision moved the document from a.txt to b.txt and this one moves it on to c.txt,
  // so the ID is still the one from the start. Deciding them the other way round would find no
  // document under b.txt.
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, second).value());
  EXPECT_EQ(DocumentOf("c.txt"), doc);
  EXPECT_EQ(Content("c.txt"), "final");
}

// Without a payload or an Operation there is no old path. The failure has to come before anything
// is sent or counted: no save attempt, unchanged statistics and a row that is not marked as done.
TEST_F(DocumentsTest, RenameWithoutOldPathFailsAndStaysOpen) {
  journal::Entry rename = FileChange("fs-r", "b.txt", "", T0(), "rename");
  Append(rename);
  auto failed = EnginePeer::ApplyManual(*engine_, rename);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rename event fs-r missing old path");
  EXPECT_EQ(Row("fs-r"), "0|NULL|0|");
  EXPECT_EQ(client_->Attempts(), 0u);
  EXPECT_EQ(engine_->Stats(), StatsSnapshot{});

  // A payload that does not decode counts as empty: the operation still names
  // the old path.
  rename.ID = "fs-r2";
  // A number where a text is expected makes the decoding fail, which leaves Operation as the only
  // source of the old path.
  rename.Payload = "{\"oldPath\": 5}";
  rename.Operation = "gone.txt";
  Append(rename);
  testing::LogCapture logs;
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, rename).value());
  EXPECT_TRUE(logs.Find("Failed to decode rename payload"));
  // gone.txt never had a document, so there is no mapping to move, yet the rename is still saved
  // with its old path.
  EXPECT_TRUE(logs.Find("Document ID not found during rename"));
  EXPECT_EQ(LastSave().OldFilePath, "gone.txt");
}

// A payload that is a blob pointer and agrees with the entry's hash is saved as reference and
// size, with no text.
TEST_F(DocumentsTest, BlobPointerSavesTheReference) {
  // The explicit length is needed because the data starts with a zero byte, at which a plain C
  // string would end. It is 3 control bytes plus the 7 characters of " binary".
  const std::string bytes("\x00\x01\x02 binary", 10);
  const std::string ref = blob::ComputeBlobRef(bytes);
  WriteFile("img.png", bytes);
  journal::Entry fc = FileChange("fs-1", "img.png", "", T0(), "create");
  fc.Payload = blob::EncodeBlobMeta({ref, 10});
  // Without this equality saveCRDTChange would not accept the payload as a pointer.
  fc.ContentHash = ref;
  Append(fc);

  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  crdt::FileChange saved = LastSave();
  EXPECT_EQ(saved.BlobRef, ref);
  EXPECT_EQ(saved.BlobSize, 10);
  EXPECT_EQ(saved.Content, "");
  // The pointer is gone from the journal once the change is decided; later steps find an empty
  // payload there.
  EXPECT_EQ(Get("fs-1").Payload, "");
  auto doc = manager_->GetDocumentAtVersionIndex("main", "img.png", -1).value();
  EXPECT_EQ(automerge::GetText(doc, "blobRef"), ref);
}

// Takes one binary file through a manual save, an upgrade by a late hint and a rename, and expects
// the same reference throughout.
TEST_F(DocumentsTest, BinaryContentReadFromTheTreeIsSavedByReference) {
  // Length 7 counts the zero byte in the middle: one byte, "PNG", then three more.
  const std::string bytes("\x89PNG\x00\xff\xfe", 7);
  const std::string ref = blob::ComputeBlobRef(bytes);
  WriteFile("img.png", bytes);
  journal::Entry fc = FileChange("fs-1", "img.png", "", T0(), "create");
  fc.Payload = blob::EncodeBlobMeta({ref, 7});
  fc.ContentHash = ref;
  Append(fc);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  ASSERT_EQ(Get("fs-1").Payload, "");  // the processed payload of a blob is empty

  journal::Entry hint = Hint("h-1", "img.png", T0() + 5s, "ex-1", "write");
  Append(hint);
  // The hint comes after the manual decision, so the engine has to relabel the saved version. The
  // single entry "ex-1" in the version list shows that none was added beside it.
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));
  // The upgrade relabels the blob version in place: its reference stays.
  ASSERT_EQ(client_->Relabels().size(), 1u);
  EXPECT_EQ(client_->Relabels().back().ExchangeID, "ex-1");
  EXPECT_THAT(Versions("img.png"), ::testing::ElementsAre("ex-1"));
  auto relabeled = manager_->GetDocumentAtVersionIndex("main", "img.png", -1).value();
  EXPECT_EQ(automerge::GetText(relabeled, "blobRef"), ref);
  EXPECT_EQ(automerge::GetText(relabeled, "docType"), "blob");

  // A renamed binary file is read from the tree; it too goes in by reference.
  std::filesystem::rename(root_ + "/img.png", root_ + "/logo.png");
  journal::Entry rename = FileChange("fs-2", "logo.png", "", T0() + 1min, "rename");
  rename.Operation = "img.png";
  // The payload names only paths, so loadLatestContent has to read the bytes from logo.png, and
  // saveContent then recognises them as binary.
  rename.Payload = R"({"oldPath":"img.png","newPath":"logo.png"})";
  rename.ContentHash = ref;
  Append(rename);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, rename).value());
  // The reference is computed from the bytes alone, so the new name does not change it.
  EXPECT_EQ(LastSave().BlobRef, ref);
  EXPECT_EQ(LastSave().Content, "");
  EXPECT_EQ(Get("fs-2").Payload, "");
}

// A text file that looks like a blob pointer is text.
TEST_F(DocumentsTest, JSONFileHoldingABlobRefIsSavedAsText) {
  // The text has the shape of a pointer, but the reference in it is not the hash of this file. If
  // saveCRDTChange went by shape alone, the file's text would be replaced by a reference to
  // content that was never stored.
  const std::string text =
      R"({"blobRef": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", )"
      R"("blobSize": 5})";
  WriteFile("fixture.json", text);
  journal::Entry fc = FileChange("fs-1", "fixture.json", text, T0(), "create");
  Append(fc);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  EXPECT_EQ(LastSave().BlobRef, "");
  EXPECT_EQ(LastSave().Content, text);
  EXPECT_EQ(Get("fs-1").Payload, text);
  EXPECT_EQ(Content("fixture.json"), text);
}

// Only "rename" takes the rename path. A "move" keeps its type, its Operation is not used as an
// old path, old.txt keeps its document and new.txt gets one of its own.
TEST_F(DocumentsTest, MoveIsAnOrdinaryChange) {
  const std::string doc = SavedDocument("old.txt", "x");
  WriteFile("new.txt", "x");
  journal::Entry move = FileChange("fs-1", "new.txt", "x", T0(), "move");
  move.Operation = "old.txt";
  Append(move);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, move).value());
  EXPECT_EQ(LastSave().ChangeType, "move");
  EXPECT_EQ(LastSave().FilePath, "new.txt");
  EXPECT_EQ(LastSave().OldFilePath, "");
  EXPECT_EQ(DocumentOf("old.txt"), doc);
  EXPECT_NE(DocumentOf("new.txt"), doc);
}

// Runs loadLatestContent through its sources, one row for each combination of change type,
// payload, hash and file on disk.
TEST_F(DocumentsTest, ContentSources) {
  const std::string outside = base::MakeTempDir("", "quirn-outside-").value();
  std::ofstream(outside + "/secret.txt") << "secret";
  // The link lies inside the project but its target does not, so reading it has to fail.
  std::filesystem::create_symlink(outside + "/secret.txt", root_ + "/leak.txt");
  WriteFile("tree.txt", "v2");
  const std::string v1_hash = base::Sha256Hex("v1");
  // The same hash in capitals, to show that the comparison ignores letter case.
  std::string v1_upper = v1_hash;
  for (char& ch : v1_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string name;
    std::string path;
    std::string change_type;
    std::string payload;
    std::string hash;
    std::string want;  // "error: <text>" for a failure
  };
  // tree.txt holds "v2" and gone.txt does not exist. Payload "v1" therefore wins only with its own
  // hash or when the file is gone; without a hash, or with the hash of "v9", the tree's "v2" is
  // returned. For renames the payload is never the result, even when there is nothing else to
  // return.
  const std::vector<Case> cases = {
      {"own content, file changed since", "tree.txt", "modify", "v1", v1_hash, "v1"},
      {"hash in upper case", "tree.txt", "modify", "v1", v1_upper, "v1"},
      {"no hash: the working tree", "tree.txt", "modify", "v1", "", "v2"},
      {"another hash: the working tree", "tree.txt", "modify", "v1", base::Sha256Hex("v9"), "v2"},
      {"own content, file gone", "gone.txt", "modify", "v1", v1_hash, "v1"},
      {"no hash, file gone", "gone.txt", "modify", "v1", "", "v1"},
      {"nothing at all", "gone.txt", "modify", "", "",
       "error: open " + root_ + "/gone.txt: no such file or directory"},
      {"delete reads nothing", "tree.txt", "delete", "", "", ""},
      {"delete with captured content", "tree.txt", "delete", "old", "", "old"},
      {"rename payload is not content", "tree.txt", "rename", R"({"oldPath":"x"})", v1_hash, "v2"},
      {"rename, file gone", "gone.txt", "rename", R"({"oldPath":"x"})", "",
       "error: open " + root_ + "/gone.txt: no such file or directory"},
      {"link out of the project", "leak.txt", "modify", "", "",
       "error: open " + root_ + "/leak.txt: leads outside the project root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created with empty content, after which payload and hash are set from the table, so each row
    // controls both.
    journal::Entry e = FileChange("e", c.path, "", T0(), c.change_type);
    e.Payload = c.payload;
    e.ContentHash = c.hash;
    auto got = EnginePeer::LoadLatestContent(*engine_, e);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_EQ("error: " + got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }

  // Without a project root only the payload is left.
  auto rootless = NewEngine(journal_, std::static_pointer_cast<crdtClient>(client_), "main");
  journal::Entry e = FileChange("e", "tree.txt", "", T0());
  auto got = EnginePeer::LoadLatestContent(*rootless, e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no payload captured and project root unknown");
  (void)base::RemoveAll(outside);
}

// With no file and no payload the decision still goes through. It saves empty text and leaves a
// warning that names the path, where an error would have kept the change open.
TEST_F(DocumentsTest, MissingContentIsSavedEmpty) {
  journal::Entry fc = FileChange("fs-1", "gone.txt", "", T0());
  Append(fc);
  testing::LogCapture logs;
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  EXPECT_EQ(LastSave().Content, "");
  auto warn = logs.Find("Using captured payload due to failure");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->attrs["filePath"], "gone.txt");
}

// Later content under an earlier change: each change keeps its own text.
TEST_F(DocumentsTest, ChangeDecidedAfterTheFileChangedAgainKeepsItsOwnText) {
  // Both entries are in the journal before either is decided, and the tree holds the second text
  // by then. The first change can get its own text only from its payload, which its hash confirms.
  journal::Entry first = FileChange("fs-1", "src/a.txt", "agent wrote this\n", T0());
  journal::Entry second =
      FileChange("fs-2", "src/a.txt", "agent wrote this\nand I added this\n", T0() + 5s);
  WriteFile("src/a.txt", second.Payload);  // the tree already holds the later text
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  for (const auto& e : {first, second, hint}) Append(e);

  // Decided in the order in which they were written: the first goes to the hint, the second stays
  // manual.
  ASSERT_TRUE(EnginePeer::ApplyMatch(*engine_, 150, first, hint).value());
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, second).value());

  auto v0 = manager_->GetDocumentAtVersionIndex("main", "src/a.txt", 0).value();
  // If the tree were read first, this version would already contain the line the user added,
  // credited to the agent's exchange.
  EXPECT_EQ(automerge::GetText(v0, "content"), "agent wrote this\n");
  EXPECT_EQ(automerge::GetText(v0, "exchangeId"), "ex-1");
  EXPECT_EQ(Content("src/a.txt"), "agent wrote this\nand I added this\n");
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1", "manual-change"));
  // The journal row, too, keeps the text of its own change and not the later one.
  EXPECT_EQ(Get("fs-1").Payload, "agent wrote this\n");
}

}  // namespace
}  // namespace quirn::correlation

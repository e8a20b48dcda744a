/*
 * Drives create_document, set_document_text and get_document_property by name through the engine
 * and checks both the answers and what reaches the disk. Stored text is read back by a second
 * engine opened on the same folder, so those checks pass on what was saved and not on what the
 * first engine still holds in memory. The remaining tests cover refusals: a missing document, a
 * text with a NUL byte and an engine already shut down.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"

namespace quirn::automerge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TranscriptEngineTest : public testing::EngineTestFixture {
 protected:
  TranscriptEngineTest() : EngineTestFixture("automerge-transcript-") {}

  // Goes through Call, so a failed creation is recorded there and again by the status check, and
  // the test carries on with whatever id text is left.
  std::string Create(ValueMap params) {
    auto r = Call("create_document", std::move(params));
    EXPECT_EQ(GetText(r, "status"), "ok");
    return GetText(r, "documentId");
  }

  ValueMap Property(const std::string& id, std::string_view name) {
    return Call("get_document_property", {{"documentId", id}, {"propertyName", std::string(name)}});
  }

  // Reads a document as a fresh engine finds it on disk.
  static std::string StoredText(const std::string& dir, const std::string& id,
                                std::string_view key) {
    AutomergeEngine fresh(dir);
    auto locked = fresh.GetOrLoadDocLocked("main", id);
    // Failures and absent values come back as text in angle brackets, so a comparison in the test
    // prints the cause instead of stopping in an unchecked value().
    if (!locked) return "<" + locked.error().message() + ">";
    if (key == "content") {
      auto [obj, ok] = locked->doc->GetObjID(ffi::kRoot, key);
      return ok ? locked->doc->Text(obj).value_or("<unreadable>") : "<none>";
    }
    auto [s, ok] = locked->doc->GetString(ffi::kRoot, key);
    return ok ? s : "<none>";
  }
};

TEST_F(TranscriptEngineTest, CreateDocumentStoresSchemaAndIsReadableFromDisk) {
  std::string id = Create({{"initialSchema", ValueMap{{"type", "agent_session"},
                                                      {"sessionId", "s-1"},
                                                      {"title", "from schema"},
                                                      {"content", "# Session\nhello ☃\n"}}},
                           {"title", "explicit"},
                           {"skipProvenance", true}});
  ASSERT_TRUE(Base58CheckValidate(id)) << id;
  EXPECT_EQ(StoredText(dir_, id, "type"), "agent_session");
  EXPECT_EQ(StoredText(dir_, id, "sessionId"), "s-1");
  // A parameter given explicitly wins over the schema.
  EXPECT_EQ(StoredText(dir_, id, "title"), "explicit");
  // Neither the parameters nor the schema gave a description, and creation writes no key for an
  // empty text.
  EXPECT_EQ(StoredText(dir_, id, "description"), "<none>");
  EXPECT_EQ(StoredText(dir_, id, "content"), "# Session\nhello ☃\n");
}

TEST_F(TranscriptEngineTest, ExplicitEmptyParameterKeepsSchemaValueOut) {
  // The empty sessionId is present in the parameters, so the schema's "s-1" is passed over, and
  // the empty text is then not written at all.
  std::string id = Create({{"initialSchema", ValueMap{{"sessionId", "s-1"}}}, {"sessionId", ""}});
  EXPECT_EQ(StoredText(dir_, id, "sessionId"), "<none>");
  EXPECT_EQ(StoredText(dir_, id, "content"), "<none>");
}

TEST_F(TranscriptEngineTest, SetDocumentTextChangesOnlyTheDifference) {
  std::string id = Create({{"initialSchema", ValueMap{{"type", "agent_session"}}}});
  const std::string first = "# Session\n\nUser: hi\n";
  const std::string second = first + "Agent: hello ☃\n";

  // A document without a content text gets one.
  Call("set_document_text", {{"documentId", id}, {"text", first}});
  // This is the document object the engine itself edits, so its heads move with the second
  // set_document_text call and both sets can be read through one pointer.
  auto doc = engine_->GetOrLoadDoc("main", id).value();
  ffi::Heads before = doc->GetHeads();
  Call("set_document_text", {{"documentId", id}, {"text", second}});
  ffi::Heads after = doc->GetHeads();

  auto patches = doc->Diff(before, after);
  ASSERT_TRUE(patches) << patches.error().message();
  ASSERT_EQ(patches->size(), 1u);
  EXPECT_EQ((*patches)[0].Action, "splice_text");
  EXPECT_EQ((*patches)[0].Index, 20);  // code points of the first text
  EXPECT_EQ((*patches)[0].Value, "Agent: hello ☃\n");
  EXPECT_EQ(StoredText(dir_, id, "content"), second);
}

TEST_F(TranscriptEngineTest, SetDocumentTextShrinksText) {
  std::string id = Create({{"initialSchema", ValueMap{{"content", "abc\ndef\n"}}}});
  Call("set_document_text", {{"documentId", id}, {"text", "abc\n"}});
  EXPECT_EQ(StoredText(dir_, id, "content"), "abc\n");
}

TEST_F(TranscriptEngineTest, GetDocumentPropertyReadsTextsIntegersAndContent) {
  std::string bare = Create({{"type", "agent_session"}, {"sessionId", "s-9"}});
  std::string full = Create({{"initialSchema", ValueMap{{"content", "body"}}}});
  {
    // create_document writes only texts, so the integer is put in directly. The block ends the
    // hold on the document before Property locks it again.
    auto locked = engine_->GetOrLoadDocLocked("main", bare).value();
    ASSERT_TRUE(locked.doc->PutInt(ffi::kRoot, "count", 42));
  }
  // A property that is not there still answers with a "value" entry, an empty one, which {} stands
  // for in the table.
  struct Case {
    std::string id;
    std::string name;
    bool exists;
    Value value;
  } cases[] = {
      {bare, "sessionId", true, "s-9"}, {bare, "count", true, int64_t{42}},
      {bare, "content", false, {}},     {bare, "missing", false, {}},
      {full, "content", true, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Property(c.id, c.name);
    EXPECT_EQ(GetText(r, "status"), "ok");
    EXPECT_EQ(GetBoolean(r, "exists"), c.exists);
    // Checked with ASSERT because at() on the next line throws when the key is absent.
    ASSERT_TRUE(r.contains("value"));
    EXPECT_EQ(r.at("value"), c.value);
  }
}

TEST_F(TranscriptEngineTest, OperationsOnMissingDocumentFailWithTheirName) {
  // The id is generated but no document is created under it, so loading fails before the omitted
  // text or property name matters.
  std::string missing = GenerateDocumentID();
  for (std::string op : {"set_document_text", "get_document_property"}) {
    auto r = engine_->Call(op, {{"episodeName", "main"}, {"documentId", missing}});
    ASSERT_FALSE(r) << op;
    EXPECT_THAT(r.error().message(), StartsWith(op + ": load document " + missing));
  }
}

// The native side takes C strings: a NUL would cut the text short while the
// call still answered "ok".
TEST_F(TranscriptEngineTest, TextWithNulIsRefusedAndStoredTextKept) {
  // The length is 4 + 1 + 4 = 9; without it the string would be built from "head" alone and hold
  // no NUL.
  const std::string with_nul("head\0tail", 9);
  auto created = Try("create_document", {{"initialSchema", ValueMap{{"content", with_nul}}}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "create_document: content holds a NUL byte");

  std::string id = Create({{"initialSchema", ValueMap{{"content", "kept"}}}});
  // The refusal comes before the document is loaded or edited, so the earlier text must still be
  // on disk.
  auto set = Try("set_document_text", {{"documentId", id}, {"text", with_nul}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "set_document_text: text holds a NUL byte");
  EXPECT_EQ(StoredText(dir_, id, "content"), "kept");
}

TEST_F(TranscriptEngineTest, CreateDocumentAfterShutdownFails) {
  ASSERT_TRUE(engine_->Shutdown());
  auto r = engine_->Call("create_document", {{"episodeName", "main"}, {"type", "agent_session"}});
  ASSERT_FALSE(r);
  // Matches a part of the message, so the test does not depend on which step of the call reports
  // the shutdown.
  EXPECT_THAT(r.error().message(), HasSubstr("engine is shut down"));
}

}  // namespace
}  // namespace quirn::automerge

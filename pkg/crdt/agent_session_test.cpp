/*
 * Exercises the manager's agent session methods on a temporary project directory: storing a
 * transcript, finding its document, reading it back and keeping the session-to-document mappings
 * on disk. The fixture gives each test a manager with "main" as the active episode and records
 * every session change notice; Close followed by Open acts as a restart on the same directory.
 * Each append passes the whole transcript, so a later text replaces the earlier one instead of
 * being added to it. The last test puts a hooked bridge in front of the engine so that one append
 * can run in the middle of another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"

namespace quirn::crdt {
namespace {

using base::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

struct Notice {
  std::string episode;
  std::string document;
  bool operator==(const Notice&) const = default;
};

class AgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "crdt-agent-session-").value();
    Open();
  }
  void TearDown() override {
    Close();
    (void)base::RemoveAll(root_);
  }

  // Also used in mid-test after Close. It leaves notices_ alone, so notices from before and after
  // a reopen add up in one list.
  void Open() {
    manager_ = NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(manager_->SetActiveEpisode("main"));
    manager_->SetOnSessionChangeSync([this](const std::string& ep, const std::string& doc) {
      // Called without the manager's lock held: reading the callback's own
      // manager state from here must not deadlock.
      manager_->SetOnFileChangeSync(nullptr);
      notices_.push_back({ep, doc});
    });
  }
  void Close() {
    // The null check lets TearDown call this even when no manager is open. Shutdown comes before
    // the reset so that the manager is stopped before the fixture drops its reference.
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
  }

  // Returns void because ASSERT_TRUE needs it; a failed assertion ends only this helper, and the
  // calling test carries on.
  void Append(const std::string& episode, const std::string& session, const std::string& md) {
    auto st = manager_->AppendAgentSessionMarkdown(Context::Background(), episode, session, md);
    ASSERT_TRUE(st) << st.error().message();
  }
  // An absent session and a failed read both come back as nullopt, but a failed read also fails
  // the test. Comparing with nullopt therefore checks for a successful answer without text.
  std::optional<std::string> Markdown(const std::string& episode, const std::string& session) {
    auto r = manager_->GetAgentSessionMarkdown(Context::Background(), episode, session);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::nullopt);
  }
  // The placeholder turns an unreadable file into a plain mismatch in the caller's comparison.
  std::string MappingFile(const std::string& episode) {
    return base::ReadFile(root_ + "/.quirn/episodes/" + episode +
                          "/crdt-storage/agent-session-mappings.json")
        .value_or("<missing>");
  }

  std::string root_;
  std::shared_ptr<Manager> manager_;
  std::vector<Notice> notices_;
};

TEST_F(AgentSessionTest, SecondAppendChangesOnlyTheTailAndReadsBackWhole) {
  const std::string first = "# Session s1\n\n**User:** fix the bug\n";
  const std::string second = first + "\n**Agent:** done ✓\n";
  Append("main", "s1", first);
  std::string id = manager_->GetAgentSessionDocumentID("main", "s1");
  ASSERT_TRUE(automerge::Base58CheckValidate(id)) << id;
  EXPECT_EQ(MappingFile("main"), "{\n  \"s1\": \"" + id + "\"\n}");

  auto engine = manager_->GetBridge();
  auto doc = engine->GetOrLoadDoc("main", id).value();
  // The heads must be taken before the second append: the diff between them and the later heads
  // then holds only what that append changed.
  automerge::ffi::Heads before = doc->GetHeads();
  Append("main", "s1", second);
  EXPECT_EQ(manager_->GetAgentSessionDocumentID("main", "s1"), id);

  auto patches = doc->Diff(before, doc->GetHeads());
  ASSERT_TRUE(patches) << patches.error().message();
  ASSERT_EQ(patches->size(), 1u);
  EXPECT_EQ((*patches)[0].Action, "splice_text");
  // The first text has 12 characters in its heading, 2 newlines, 21 in the user line and a final
  // newline, 36 in all, so the splice starts right at its end.
  EXPECT_EQ((*patches)[0].Index, 36);  // code points of the first text
  EXPECT_EQ((*patches)[0].Value, "\n**Agent:** done ✓\n");

  EXPECT_EQ(Markdown("main", "s1"), second);
  // Both appends report the same document, the first one that creates it and the second one that
  // only extends it.
  EXPECT_THAT(notices_, ElementsAre(Notice{"main", id}, Notice{"main", id}));
  for (auto [property, value] :
       {std::pair{"type", "agent_session"}, std::pair{"sessionId", "s1"}}) {
    auto r = manager_->GetDocumentProperty(Context::Background(), "main", id, property);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::optional<Value>(Value(value))) << property;
  }
}

TEST_F(AgentSessionTest, MappingsPersistAndReload) {
  Append("main", "s1", "one");
  Append("main", "s2", "two");
  std::string s1 = manager_->GetAgentSessionDocumentID("main", "s1");
  std::string s2 = manager_->GetAgentSessionDocumentID("main", "s2");
  ASSERT_NE(s1, s2);
  Close();
  Open();

  EXPECT_THAT(manager_->ListAgentSessions("main"),
              UnorderedElementsAre(AgentSessionInfo{"s1", s1}, AgentSessionInfo{"s2", s2}));
  EXPECT_EQ(Markdown("main", "s2"), "two");
  // A later append reuses the stored document instead of making a new one.
  Append("main", "s1", "one more");
  EXPECT_EQ(manager_->GetAgentSessionDocumentID("main", "s1"), s1);
  EXPECT_EQ(Markdown("main", "s1"), "one more");
}

// An append to an episode not yet loaded must read the stored mappings before it saves. Otherwise
// the file would be rewritten with s2 alone and s1 would lose its document.
TEST_F(AgentSessionTest, EpisodeThatWasNeverActiveKeepsItsStoredMappings) {
  Append("other", "s1", "first");
  std::string id = manager_->GetAgentSessionDocumentID("other", "s1");
  Close();
  Open();  // active episode "main"; "other" was never loaded by this manager

  Append("other", "s2", "second");
  EXPECT_EQ(manager_->GetAgentSessionDocumentID("other", "s1"), id);
  auto stored = base::json::Parse(MappingFile("other")).value();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.value("s1", ""), id);
  EXPECT_EQ(Markdown("other", "s1"), "first");
}

// Maps a second session to the document of s1, so reading "remote" gives the text of s1, while the
// mapping file stays the same byte for byte.
TEST_F(AgentSessionTest, InMemoryMappingIsVisibleWithoutWritingTheFile) {
  Append("main", "s1", "text");
  std::string id = manager_->GetAgentSessionDocumentID("main", "s1");
  std::string file = MappingFile("main");
  manager_->UpdateAgentSessionMappingInMemory("main", "remote", id);
  EXPECT_EQ(manager_->GetAgentSessionDocumentID("main", "remote"), id);
  EXPECT_EQ(MappingFile("main"), file);
  EXPECT_EQ(Markdown("main", "remote"), "text");
}

// Covers two cases that both read as a success without text: a session with no mapping, and one
// mapped to a fresh id for which no document was made.
TEST_F(AgentSessionTest, UnmappedOrUnreadableSessionIsNotFound) {
  EXPECT_EQ(Markdown("main", "nobody"), std::nullopt);
  EXPECT_EQ(manager_->GetAgentSessionDocumentID("main", "nobody"), "");
  manager_->UpdateAgentSessionMappingInMemory("main", "lost", automerge::GenerateDocumentID());
  EXPECT_EQ(Markdown("main", "lost"), std::nullopt);
}

// Unlike a read, an append to a mapped document that cannot be loaded is an error. The mapping
// must survive it, so the session keeps pointing at the same id.
TEST_F(AgentSessionTest, AppendToUnloadableDocumentFailsWithoutNotice) {
  std::string missing = automerge::GenerateDocumentID();
  manager_->UpdateAgentSessionMappingInMemory("main", "lost", missing);
  auto st = manager_->AppendAgentSessionMarkdown(Context::Background(), "main", "lost", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("failed to set agent session content: set_document_text: load document " +
                         missing));
  EXPECT_THAT(notices_, IsEmpty());
  // No second document was made for the session.
  EXPECT_EQ(manager_->GetAgentSessionDocumentID("main", "lost"), missing);
}

// A document that exists but lacks the property gives a success holding nullopt, while an id
// without a document gives an error. Callers can tell the two apart.
TEST_F(AgentSessionTest, DocumentPropertyOfDocumentWithoutContentIsAbsent) {
  auto created = manager_->GetBridge()->Call("create_document",
                                             {{"episodeName", "main"}, {"type", "agent_session"}});
  ASSERT_TRUE(created);
  std::string id = automerge::GetText(*created, "documentId");
  auto r = manager_->GetDocumentProperty(Context::Background(), "main", id, "content");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::nullopt);

  auto missing = manager_->GetDocumentProperty(Context::Background(), "main",
                                               automerge::GenerateDocumentID(), "content");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              StartsWith("failed to get document property: get_document_property: "));
}

// The engine, with a hook that runs after each of its answers.
class HookedEngineBridge final : public BridgeClient {
 public:
  explicit HookedEngineBridge(std::shared_ptr<automerge::AutomergeEngine> engine)
      : engine_(std::move(engine)) {}
  // Goes through CallContext so that the hook runs for calls made without a context too.
  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    return CallContext(Context::Background(), method, params);
  }
  Result<ValueMap> CallContext(const Context& ctx, std::string_view method,
                               const ValueMap& params) override {
    auto r = engine_->CallContext(ctx, method, params);
    // Runs when the engine has finished the call but before the caller sees the answer, which is
    // the gap the race test needs.
    if (after_call) after_call(method);
    return r;
  }
  Status FlushEpisodeDocuments(const std::string& episode) override {
    return engine_->FlushEpisodeDocuments(episode);
  }
  Status Shutdown() override { return engine_->Shutdown(); }

  std::function<void(std::string_view)> after_call;

 private:
  std::shared_ptr<automerge::AutomergeEngine> engine_;
};

TEST_F(AgentSessionTest, ConcurrentFirstAppendsShareTheFirstMappedDocument) {
  auto engine = manager_->GetBridge();
  auto owned = std::make_unique<HookedEngineBridge>(engine);
  // Ownership moves into the manager on the next line; this plain pointer stays usable for setting
  // the hook while m lives.
  HookedEngineBridge* bridge = owned.get();
  Manager m(std::move(owned), engine, root_);
  // The other first append runs while this one's document is being made,
  // and maps the session first.
  std::string other_document;
  bool raced = false;
  bridge->after_call = [&](std::string_view method) {
    if (method != "create_document" || raced) return;
    // Set before the nested append, because that append makes a document of its own and enters
    // this hook again; without the flag it would recurse.
    raced = true;
    EXPECT_TRUE(m.AppendAgentSessionMarkdown(Context::Background(), "main", "s", "other\n"));
    other_document = m.GetAgentSessionDocumentID("main", "s");
  };
  ASSERT_TRUE(m.AppendAgentSessionMarkdown(Context::Background(), "main", "s", "mine\n"));
  ASSERT_TRUE(raced);
  ASSERT_FALSE(other_document.empty());
  EXPECT_EQ(m.GetAgentSessionDocumentID("main", "s"), other_document);
  EXPECT_THAT(MappingFile("main"), HasSubstr(other_document));
  auto text = m.GetAgentSessionMarkdown(Context::Background(), "main", "s");
  ASSERT_TRUE(text) << text.error().message();
  // The outer append resumes after "other\n" is stored, finds the session already mapped and
  // writes its own whole text to that document, so "mine\n" is what remains.
  EXPECT_EQ(*text, std::optional<std::string>("mine\n"));
  (void)m.Shutdown();
}

}  // namespace
}  // namespace quirn::crdt

/*
 * Runs the two lookups against a document manager opened on a temporary project, and the prompt
 * cutting on plain strings. The fixture makes "main" the active episode, and Save writes one
 * version of a file with its provenance, which the tests then read back through the functions
 * under test. The title test also writes the session enrichment that its titles come from.
 */
#include "pkg/service/timeline/document_readers.h"

#include <gtest/gtest.h>

#include "pkg/base/files.h"

namespace quirn::service {
namespace {

using base::Context;

class DocumentReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-doc-readers-").value();
    crdt_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
  }
  // The manager is shut down before its directory is removed, so that it does not lose its files
  // while still open.
  void TearDown() override {
    (void)crdt_->Shutdown();
    (void)base::RemoveAll(root_);
  }
  void Save(const std::string& path, const std::string& exchange, const std::string& session,
            const std::string& agent, const std::string& prompt = "") {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = "content of " + path + " by " + exchange + "\n";
    change.ChangeType = "modify";
    change.ExchangeID = exchange;
    change.SessionID = session;
    change.AgentType = agent;
    change.UserPrompt = prompt;
    change.Timestamp = base::RealClock().Now();
    ASSERT_TRUE(crdt_->SaveFileChangeToEpisode(Context::Background(), "main", change));
  }

  std::string root_;
  std::shared_ptr<crdt::Manager> crdt_;
};

TEST_F(DocumentReadersTest, ExchangeSessionComesFromTheFirstListedFile) {
  Save("a.txt", "ex-1", "sess-a", "claude-code");
  Save("b.txt", "ex-1", "sess-b", "codex");
  Save("b.txt", "ex-2", "sess-b", "codex");
  auto paths = crdt_->ListDocumentPaths("main").value();
  ASSERT_EQ(paths.size(), 2u);
  auto found = FindExchangeSession(*crdt_, "main", "ex-1");
  ASSERT_TRUE(found) << found.error().message();
  // No listing order is assumed: the expected session is that of whichever file the manager lists
  // first.
  EXPECT_EQ(found->SessionID, paths[0] == "a.txt" ? "sess-a" : "sess-b");
  EXPECT_EQ(FindExchangeSession(*crdt_, "main", "ex-2")->AgentType, "codex");

  auto missing = FindExchangeSession(*crdt_, "main", "ex-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange ex-none not found in CRDT");
}

TEST_F(DocumentReadersTest, ExchangeTitlePrefersTheSessionsTitleThenThePrompt) {
  const std::string prompt =
      "Please refactor the authentication module so that tokens are refreshed in the background";
  Save("auth.go", "ex-1", "sess-1", "claude-code", prompt);
  const auto ctx = Context::Background();
  crdt::SessionExchange exchange;
  exchange.ExchangeID = "ex-1";
  ASSERT_TRUE(crdt_->SaveSessionEnrichmentExchange(ctx, "main", "sess-1", exchange));

  // An empty title falls back to the prompt, cut at its last space.
  crdt::ExchangeEnrichment untitled;
  untitled.ExchangeID = "ex-1";
  ASSERT_TRUE(crdt_->UpdateExchangeEnrichmentMetadata(ctx, "main", "sess-1", "ex-1", untitled));
  // The first 60 bytes end in "tokens are"; their last space is at index 56, past the middle at
  // 30, so 56 bytes stay and the dots follow.
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-1", "sess-1"),
            "Please refactor the authentication module so that tokens...");

  crdt::ExchangeEnrichment titled = untitled;
  titled.Title = "Background token refresh";
  ASSERT_TRUE(crdt_->UpdateExchangeEnrichmentMetadata(ctx, "main", "sess-1", "ex-1", titled));
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-1", "sess-1"), "Background token refresh");
  // Without a session id the enrichment is not consulted, so the stored title is passed over.
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-1", ""),
            "Please refactor the authentication module so that tokens...");
  // The session has no entry for this id and no change was saved under it, so both sources come up
  // empty.
  EXPECT_EQ(ExchangeTitle(ctx, *crdt_, "main", "ex-unknown", "sess-1"), "");
}

TEST(TruncatePromptTest, CutsAtALateSpaceElseAtTheLimitOnACharacter) {
  auto with_space_at = [](size_t pos) {
    std::string s(100, 'a');
    s[pos] = ' ';
    return s;
  };
  // Exactly at the limit once the blanks around it are trimmed, so it comes back whole and without
  // dots.
  std::string exact(60, 'b');
  // "é" takes the bytes 59 and 60.
  std::string accented = std::string(59, 'c') + "\xc3\xa9" + std::string(20, 'c');
  struct Case {
    std::string in;
    std::string want;
  };
  // With a limit of 60 a space is used only past index 30: 31 and 45 cut there, while 20 and 30
  // leave the cut at byte 60. In the accented case byte 60 is the second half of a character, so
  // only 59 bytes stay.
  const Case cases[] = {
      {with_space_at(45), std::string(45, 'a') + "..."},
      {with_space_at(20), std::string(20, 'a') + " " + std::string(39, 'a') + "..."},
      {with_space_at(30), std::string(30, 'a') + " " + std::string(29, 'a') + "..."},
      {with_space_at(31), std::string(31, 'a') + "..."},
      {"  " + exact + "\n", exact},
      {accented, std::string(59, 'c') + "..."},
      {"short", "short"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncatePrompt(c.in, 60), c.want) << c.in;
}

}  // namespace
}  // namespace quirn::service

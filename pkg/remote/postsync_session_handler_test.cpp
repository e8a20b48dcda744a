/*
 * Runs the handler against a temporary folder, with FakeBridge in the engine's place. Each test
 * puts documents into the fake, passes their ids to HandleSessionDocument and then checks three
 * traces: the mapping file, the recorded callbacks and the captured log. The last test adds the
 * real AgentSessionMappings as a second writer on another thread.
 */
#include "pkg/remote/postsync_session_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "pkg/automerge/agent_session_mappings.h"
#include "pkg/base/files.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/remote/postsync_test_fakes_for_test.h"

namespace quirn::remote {
namespace {

namespace fs = std::filesystem;
using automerge::ValueMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Callbacks are kept as "episode session document" texts, so a test can compare them in order. mu_
// guards them, because the callback runs on whichever thread calls the handler.
class PostSyncSessionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = base::MakeTempDir("", "postsync-session-").value();
    // Only named here, not created: the handler makes the folders at its first write, which lets a
    // test prove that a refused call left nothing behind.
    dir_ = tmp_ + "/.quirn";
    handler_ = NewPostSyncSessionHandler(dir_, bridge_, "main");
    handler_->SetOnMappingUpdate([this](const std::string& ep, const std::string& s,
                                        const std::string& d) {
      std::lock_guard lock(mu_);
      callbacks_.push_back(ep + " " + s + " " + d);
    });
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  std::string File(const std::string& episode = "main") const {
    return dir_ + "/episodes/" + episode + "/crdt-storage/agent-session-mappings.json";
  }
  // An unreadable file gives nullopt, so comparing it with the expected text fails the check
  // instead of ending the test.
  std::optional<std::string> Read(const std::string& path) const {
    auto r = base::ReadFile(path);
    if (!r) return std::nullopt;
    return *r;
  }
  std::vector<std::string> Callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_;
  }

  log::testing::LogCapture logs_;
  std::string tmp_, dir_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::shared_ptr<PostSyncSessionHandler> handler_;
  std::mutex mu_;
  std::vector<std::string> callbacks_;
};

TEST_F(PostSyncSessionHandlerTest, DocumentsWithoutASessionIdRecordNothing) {
  // The three ways to have no usable sessionId: absent, empty and not a text. The names serve as
  // document ids too.
  const std::vector<std::pair<std::string, ValueMap>> cases = {
      {"none", {{"type", "session"}}},
      {"empty", {{"sessionId", ""}}},
      {"number", {{"sessionId", int64_t{7}}}},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    bridge_->PutDocument("main", name, doc);
    EXPECT_TRUE(handler_->HandleSessionDocument(name, "main"));
  }
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(Callbacks().empty());
  EXPECT_EQ(logs_.Count("No sessionId in document"), 3u);
}

TEST_F(PostSyncSessionHandlerTest, RecordsRemapsAndWritesTheExactFileShape) {
  // s-b is recorded before s-a, so the order expected in the file can only come from sorting the
  // keys.
  bridge_->PutDocument("main", "doc-b", {{"sessionId", "s-b"}});
  bridge_->PutDocument("main", "doc-a", {{"sessionId", "s-a"}});
  ASSERT_TRUE(handler_->HandleSessionDocument("doc-b", "main"));
  ASSERT_TRUE(handler_->HandleSessionDocument("doc-a", "main"));
  EXPECT_EQ(Read(File()), "{\n  \"s-a\": \"doc-a\",\n  \"s-b\": \"doc-b\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same pair: no write, but the callback and the log record.
  const auto before = fs::last_write_time(File());
  // An atomic write puts a new file in place of the old one, so the same inode together with the
  // same time shows that nothing was written.
  const ino_t inode = st.st_ino;
  ASSERT_TRUE(handler_->HandleSessionDocument("doc-a", "main"));
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(fs::last_write_time(File()), before);
  // Two first records and the repeated one: the log line appears even when the file was left
  // alone.
  EXPECT_EQ(logs_.Count("Updated session mapping"), 3u);

  // A session that moved to another document.
  bridge_->PutDocument("main", "doc-c", {{"sessionId", "s-a"}});
  ASSERT_TRUE(handler_->HandleSessionDocument("doc-c", "main"));
  EXPECT_EQ(Read(File()), "{\n  \"s-a\": \"doc-c\",\n  \"s-b\": \"doc-b\"\n}");
  // Four calls give four callbacks, the repeated pair included, in the order of the calls.
  EXPECT_THAT(Callbacks(), ElementsAre("main s-b doc-b", "main s-a doc-a", "main s-a doc-a",
                                       "main s-a doc-c"));
  EXPECT_EQ(EncodeSessionMappings({}), "{}");
}

TEST_F(PostSyncSessionHandlerTest, CorruptFilesAreReplacedAndEachEpisodeHasItsOwn) {
  ASSERT_TRUE(base::MakeDirs(fs::path(File()).parent_path().string(), 0755));
  // Valid JSON, but the value is a number, so the file counts as corrupt and its old key must not
  // survive.
  ASSERT_TRUE(base::WriteFileAtomic(File(), R"({"old": 1})", 0644));
  bridge_->PutDocument("main", "d1", {{"sessionId", "s1"}});
  ASSERT_TRUE(handler_->HandleSessionDocument("d1", "main"));
  EXPECT_EQ(Read(File()), "{\n  \"s1\": \"d1\"\n}");
  EXPECT_EQ(logs_.Count("Corrupt mappings file, starting fresh"), 1u);

  // Another episode, whose folder does not exist yet.
  bridge_->PutDocument("feature", "d2", {{"sessionId", "s2"}});
  ASSERT_TRUE(handler_->HandleSessionDocument("d2", "feature"));
  EXPECT_EQ(Read(File("feature")), "{\n  \"s2\": \"d2\"\n}");
  // Recording in the feature episode has left main's file as it was.
  EXPECT_EQ(Read(File()), "{\n  \"s1\": \"d1\"\n}");
}

TEST_F(PostSyncSessionHandlerTest, UnsafeEpisodeNamesAndMissingDocumentsAreErrors) {
  for (const std::string episode : {"../x", "..", "a/b", ".hidden"}) {
    SCOPED_TRACE(episode);
    // The document exists under each of these names, so the fetch succeeds and the error must come
    // from the mapping step, as the checked text shows.
    bridge_->PutDocument(episode, "d", {{"sessionId", "s"}});
    Status st = handler_->HandleSessionDocument("d", episode);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("update session mapping"));
  }
  // The name is checked before any folder is made, so not even .quirn may appear.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(tmp_ + "/x"));
  EXPECT_TRUE(Callbacks().empty());
  // The fake answers without a "document" key here, which the handler reports as not found.
  EXPECT_EQ(handler_->HandleSessionDocument("nowhere", "main").error().message(),
            "document nowhere not found");
  EXPECT_EQ(logs_.Count("Document not in result"), 1u);
}

TEST_F(PostSyncSessionHandlerTest, LockedMergeWithTheDocumentManagerLosesNoEntry) {
  auto mappings = std::make_shared<automerge::AgentSessionMappings>(dir_);
  // The lambda shares the mappings object with the thread below, so both writers go through the
  // same lock. Path stays empty, and the handler then logs its own path.
  handler_->SetMappingWriter([mappings](const std::string& ep, const std::string& s,
                                        const std::string& d) -> Result<SessionMappingWrite> {
    QUIRN_ASSIGN_OR_RETURN(auto merged, mappings->MergeIntoFile(ep, s, d));
    return SessionMappingWrite{.Written = merged.Written, .Path = "", .Corrupt = merged.Corrupt};
  });
  constexpr int kEach = 60;
  // The keys local-0 to local-59 and remote-0 to remote-59 never overlap, so an entry lost between
  // the two writers shows up as a smaller count.
  std::thread manager([&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(mappings->Set("main", "local-" + std::to_string(i), "ldoc"));
    }
  });
  for (int i = 0; i < kEach; ++i) {
    const std::string id = "rdoc-" + std::to_string(i);
    bridge_->PutDocument("main", id, {{"sessionId", "remote-" + std::to_string(i)}});
    ASSERT_TRUE(handler_->HandleSessionDocument(id, "main"));
  }
  // The file is read only after both writers are done.
  manager.join();
  auto parsed = base::json::Parse(Read(File()).value());
  ASSERT_TRUE(parsed);
  // 60 local and 60 remote entries make 120, in the file and in the copy in memory alike.
  EXPECT_EQ(parsed->size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(mappings->List("main").size(), static_cast<size_t>(2 * kEach));
  // Only the handler's 60 records reach the callback; entries made through Set do not.
  EXPECT_EQ(Callbacks().size(), static_cast<size_t>(kEach));
}

}  // namespace
}  // namespace quirn::remote

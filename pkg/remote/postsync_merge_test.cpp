// Two machines' engines and a real working tree: a peer's change that comes
// in while this machine's edit of the same file is not recorded yet. Both
// edits must end in the file and in both documents, whatever order the
// handler's write and the watcher's record come in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/automerge/engine.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/remote/postsync_file_handler.h"
#include "pkg/remote/postsync_test_fakes_for_test.h"

namespace quirn::remote {
namespace {

namespace fs = std::filesystem;
using automerge::AutomergeEngine;
using automerge::ValueMap;

// The engine as the daemon hands it to the handler.
class EngineBridge final : public bridgeClient, public diskVersionTracker {
 public:
  explicit EngineBridge(std::shared_ptr<AutomergeEngine> engine) : engine_(std::move(engine)) {}
  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    return engine_->Call(method, params);
  }
  Result<std::optional<Merge>> MergeLocalEdit(const std::string& episode,
                                              const std::string& document_id,
                                              const std::string& disk) override {
    QUIRN_ASSIGN_OR_RETURN(auto merged, engine_->MergeLocalEdit(episode, document_id, disk));
    if (!merged) return std::nullopt;
    return Merge{merged->Text, merged->Conflicts};
  }
  void MarkDiskVersion(const std::string& episode, const std::string& document_id) override {
    engine_->MarkDiskVersion(episode, document_id);
  }

 private:
  std::shared_ptr<AutomergeEngine> engine_;
};

struct Machine {
  std::string root;
  std::shared_ptr<AutomergeEngine> engine;
  std::shared_ptr<RecordingSkipList> skip = std::make_shared<RecordingSkipList>();
  std::shared_ptr<PostSyncFileHandler> handler;

  explicit Machine(const std::string& dir) : root(dir) {
    EXPECT_TRUE(base::MakeDirs(root + "/.quirn", 0755));
    engine = std::make_shared<AutomergeEngine>(root + "/.quirn");
    handler =
        NewPostSyncFileHandler(root, skip, std::make_shared<EngineBridge>(engine), "main", false);
  }
  ~Machine() { (void)engine->Shutdown(); }

  // What the watcher's record of a file change does.
  void Record(const std::string& path, const std::string& content) {
    auto saved = engine->Call("save_file_change", ValueMap{{"episodeName", "main"},
                                                           {"filePath", path},
                                                           {"content", content},
                                                           {"changeType", "modify"}});
    ASSERT_TRUE(saved) << saved.error().message();
  }
  std::string DocID(const std::string& path) {
    auto r = engine->Call("get_document_id_for_file",
                          ValueMap{{"episodeName", "main"}, {"filePath", path}});
    return r ? automerge::GetText(*r, "documentId") : "";
  }
  std::string Content(const std::string& id) {
    auto doc =
        engine->Call("get_document_by_id", ValueMap{{"episodeName", "main"}, {"documentId", id}});
    if (!doc) return "";
    const auto* fields = automerge::FindAs<ValueMap>(*doc, "document");
    return fields == nullptr ? "" : automerge::GetText(*fields, "content");
  }
  void WriteFile(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::WriteFileAtomic(root + "/" + path, content, 0644));
  }
  std::string ReadFile(const std::string& path) {
    return base::ReadFile(root + "/" + path).value_or("<missing>");
  }
};

// Runs the sync protocol between the two engines until neither has anything
// to send; true when `to` changed.
bool Sync(Machine& from, Machine& to, const std::string& id) {
  bool changed = false;
  auto message = from.engine->GenerateSyncMessage("main", id).value().Message;
  for (int i = 0; i < 20 && !message.empty(); ++i) {
    auto got = to.engine->ReceiveSyncMessage("main", id, message).value();
    changed = changed || got.Changed;
    if (got.Message.empty()) break;
    auto back = from.engine->ReceiveSyncMessage("main", id, got.Message).value();
    message = back.Message;
  }
  return changed;
}

class PostSyncMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::canonical(base::MakeTempDir("", "postsync-merge-").value()).string();
    a_ = std::make_unique<Machine>(tmp_ + "/a");
    b_ = std::make_unique<Machine>(tmp_ + "/b");
    // Both machines hold f.txt at its first version, on disk and recorded.
    a_->WriteFile("f.txt", kBase);
    a_->Record("f.txt", kBase);
    id_ = a_->DocID("f.txt");
    ASSERT_FALSE(id_.empty());
    ASSERT_TRUE(Sync(*a_, *b_, id_));
    ASSERT_TRUE(b_->handler->HandleFileDocument(id_, "main", true));
    ASSERT_EQ(b_->ReadFile("f.txt"), kBase);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    (void)base::RemoveAll(tmp_);
  }

  static constexpr const char* kBase = "line 1\nline 2\nline 3\n";
  std::string tmp_;
  std::unique_ptr<Machine> a_, b_;
  std::string id_;
  log::testing::LogCapture logs_;
};

TEST_F(PostSyncMergeTest, ARemoteEditAndAnUnrecordedLocalEditBothEndOnBothMachines) {
  const std::string a_text = "line 1 by A\nline 2\nline 3\n";
  const std::string b_disk = "line 1\nline 2\nline 3 by B\n";
  const std::string both = "line 1 by A\nline 2\nline 3 by B\n";
  a_->WriteFile("f.txt", a_text);
  a_->Record("f.txt", a_text);
  // B's edit is on disk; its record is still on its way when A's arrives.
  b_->WriteFile("f.txt", b_disk);
  ASSERT_TRUE(Sync(*a_, *b_, id_));
  ASSERT_TRUE(b_->handler->HandleFileDocument(id_, "main", true));
  EXPECT_EQ(b_->ReadFile("f.txt"), both);
  EXPECT_EQ(b_->Content(id_), both);
  EXPECT_TRUE(b_->skip->Has(b_->root + "/f.txt"));

  // The late record of what B's watcher read undoes nothing.
  b_->Record("f.txt", b_disk);
  EXPECT_EQ(b_->Content(id_), both);
  // B's next edit is made on the merged file and recorded as it stands.
  const std::string b_next = "line 0\n" + both;
  b_->WriteFile("f.txt", b_next);
  b_->Record("f.txt", b_next);
  EXPECT_EQ(b_->Content(id_), b_next);

  ASSERT_TRUE(Sync(*b_, *a_, id_));
  ASSERT_TRUE(a_->handler->HandleFileDocument(id_, "main", true));
  EXPECT_EQ(a_->Content(id_), b_next);
  EXPECT_EQ(a_->ReadFile("f.txt"), b_next);
  EXPECT_FALSE(fs::exists(b_->root + "/.quirn/backups"));
}

TEST_F(PostSyncMergeTest, SameLineEditsKeepBothVersionsAndWarn) {
  a_->WriteFile("f.txt", "line 1\nversion = 10\nline 3\n");
  a_->Record("f.txt", "line 1\nversion = 10\nline 3\n");
  b_->WriteFile("f.txt", "line 1\nversion = 2\nline 3\n");
  ASSERT_TRUE(Sync(*a_, *b_, id_));
  ASSERT_TRUE(b_->handler->HandleFileDocument(id_, "main", true));
  EXPECT_EQ(b_->ReadFile("f.txt"), "line 1\nversion = 2\nversion = 10\nline 3\n");
  auto warned = logs_.WithMessage("Concurrent edits to the same lines merged; both versions kept");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs.at("path"), "f.txt");

  // Listed for the user to look at, and still after the watcher's late
  // record of what it read before the merge; B's next edit settles it.
  auto listed_paths = [&] {
    std::vector<std::string> paths;
    auto listed = b_->engine->ListSameLineConflicts("main");
    if (!listed) return paths;
    for (const auto& c : *listed) {
      paths.push_back(c.FilePath);
    }
    return paths;
  };
  EXPECT_THAT(listed_paths(), ::testing::ElementsAre("f.txt"));
  b_->Record("f.txt", "line 1\nversion = 2\nline 3\n");
  EXPECT_EQ(b_->Content(id_), "line 1\nversion = 2\nversion = 10\nline 3\n");
  EXPECT_THAT(listed_paths(), ::testing::ElementsAre("f.txt"));
  b_->Record("f.txt", "line 1\nversion = 11\nline 3\n");
  EXPECT_THAT(listed_paths(), ::testing::IsEmpty());
}

TEST_F(PostSyncMergeTest, ARemoteEditOverARecordedFileIsWrittenAndTheNextLocalEditRecordedAsIs) {
  const std::string a_text = "line 1 by A\nline 2\nline 3\n";
  a_->WriteFile("f.txt", a_text);
  a_->Record("f.txt", a_text);
  ASSERT_TRUE(Sync(*a_, *b_, id_));
  ASSERT_TRUE(b_->handler->HandleFileDocument(id_, "main", true));
  EXPECT_EQ(b_->ReadFile("f.txt"), a_text);
  // An edit right next to A's, made on the file as written: no merge, no
  // doubled lines.
  const std::string b_text = "line 1 by A\nline 2 by B\nline 3\n";
  b_->WriteFile("f.txt", b_text);
  b_->Record("f.txt", b_text);
  EXPECT_EQ(b_->Content(id_), b_text);
  EXPECT_EQ(logs_.Count("Merged local edit with synced change"), 0u);
}

}  // namespace
}  // namespace quirn::remote

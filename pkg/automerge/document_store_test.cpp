// The stored form of documents as the engine keeps it: saves that append
// what they add and fold it in from time to time, torn tails, crashes during
// saves, old stored forms, the bound on cached documents and stale
// temporary files.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"

namespace quirn::automerge {
namespace {

class DocumentStoreTest : public testing::EngineTestFixture {
 protected:
  DocumentStoreTest() : EngineTestFixture("automerge-store-") {}

  std::string FileOf(const std::string& id) { return DocumentPath(dir_, "main", id).value(); }
  std::string Bytes(const std::string& id) { return base::ReadFile(FileOf(id)).value(); }
  ffi::StoredDoc Stored(const std::string& id) {
    std::string b = Bytes(id);
    return ffi::LoadStoredDoc(reinterpret_cast<const uint8_t*>(b.data()), b.size()).value();
  }
  // Versions of the document as a fresh engine reads it from the store.
  size_t VersionsOnDisk(const std::string& id) {
    AutomergeEngine fresh(dir_);
    auto locked = fresh.GetOrLoadDocLocked("main", id);
    EXPECT_TRUE(locked) << (locked ? "" : locked.error().message());
    return locked ? locked->doc->ChangeCount() : 0;
  }
  static std::string Lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + " of the file\n";
    return out;
  }
};

TEST_F(DocumentStoreTest, SavesAppendWhatTheyAddAndFoldItInFromTimeToTime) {
  engine_->SetFoldLimitsForTesting(8 * 1024);
  std::string id = SaveFile("a.txt", Lines(1), "ex-1");
  auto first = Stored(id);
  EXPECT_EQ(first.whole, first.used);
  size_t appends = 0, folds = 0;
  size_t whole = first.whole, size = first.used;
  for (int i = 2; i <= 40; ++i) {
    SaveFile("a.txt", Lines(i), "ex-" + std::to_string(i));
    auto s = Stored(id);
    ASSERT_EQ(s.used, Bytes(id).size());
    if (s.whole == whole) {
      EXPECT_GT(s.used, size);  // appended
      ++appends;
    } else {
      EXPECT_EQ(s.whole, s.used);  // folded into one saved document
      ++folds;
    }
    whole = s.whole;
    size = s.used;
    EXPECT_EQ(s.doc->ChangeCount(), static_cast<size_t>(i));
  }
  EXPECT_GT(appends, folds);
  EXPECT_GE(folds, 2u);
  EXPECT_EQ(VersionsOnDisk(id), 40u);
  // An unchanged document writes nothing on a flush.
  std::string before = Bytes(id);
  ASSERT_TRUE(engine_->FlushEpisodeDocuments("main"));
  EXPECT_EQ(Bytes(id), before);
}

// A document stored by the first form of the library loads, and later saves
// go on after it.
TEST_F(DocumentStoreTest, DocumentOfTheFirstFormLoadsAndTakesSaves) {
  std::string id = GenerateDocumentID();
  auto old = base::ReadFile(std::string(QUIRN_SOURCE_DIR) + "/crdt-native/testdata/v1-file.qcrd");
  ASSERT_TRUE(old);
  ASSERT_TRUE(SaveDocument(dir_, "main", id, *old));
  {
    auto locked = engine_->GetOrLoadDocLocked("main", id).value();
    EXPECT_EQ(locked.doc->ChangeCount(), 40u);
    ASSERT_TRUE(locked.doc->PutString(ffi::kRoot, "lastExchangeId", "ex-new"));
    ASSERT_TRUE(locked.doc->Commit("{}", 1));
    ASSERT_TRUE(engine_->SaveDoc("main", id, *locked.doc));
  }
  std::string bytes = Bytes(id);
  EXPECT_EQ(bytes.compare(0, old->size(), *old), 0);  // appended after the old bytes
  EXPECT_EQ(VersionsOnDisk(id), 41u);
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex-new");
}

// A save cut short leaves a torn tail: loading leaves it out, cuts the file
// back, and the next save follows what loads.
TEST_F(DocumentStoreTest, TornTailIsCutBackAndTheNextSaveFollowsWhatLoads) {
  std::string id = SaveFile("a.txt", Lines(1), "ex-1");
  SaveFile("a.txt", Lines(2), "ex-2");
  size_t good = Bytes(id).size();
  SaveFile("a.txt", Lines(3), "ex-3");
  std::string full = Bytes(id);
  ASSERT_GT(full.size(), good);
  engine_.reset();
  for (size_t cut : {good + 1, good + 16, (good + full.size()) / 2, full.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(base::WriteFileAtomic(FileOf(id), std::string_view(full).substr(0, cut), 0600));
    engine_ = std::make_unique<AutomergeEngine>(dir_);
    EXPECT_EQ(Root(id, "lastExchangeId"), "ex-2");
    EXPECT_EQ(Bytes(id).size(), good);
    SaveFile("a.txt", Lines(4), "ex-4");
    engine_.reset();
    // Every byte loads now.
    std::string b = Bytes(id);
    auto strict = ffi::LoadDoc(ffi::Bytes(b.begin(), b.end()));
    ASSERT_TRUE(strict) << strict.error().message();
    EXPECT_EQ((*strict)->ChangeCount(), 3u);
    ASSERT_TRUE(base::WriteFileAtomic(FileOf(id), full, 0600));
  }
}

TEST_F(DocumentStoreTest, CleanDocumentsBeyondTheBoundLeaveTheCache) {
  engine_->SetMaxCleanDocumentsForTesting(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(SaveFile("f" + std::to_string(i) + ".txt", Lines(i + 1), "ex"));
  }
  // Saves create documents without a load; loading each keeps the bound.
  for (const auto& id : ids) ASSERT_TRUE(engine_->GetOrLoadDoc("main", id));
  EXPECT_LE(engine_->CachedDocumentCount(), 3u);
  for (int i = 0; i < 10; ++i) {
    auto locked = engine_->GetOrLoadDocLocked("main", ids[i]).value();
    EXPECT_EQ(locked.doc->GetString(ffi::kRoot, "filePath").first,
              "f" + std::to_string(i) + ".txt");
  }
  EXPECT_LE(engine_->CachedDocumentCount(), 4u);
  // A document held by a caller stays, and so does one not yet saved.
  auto held = engine_->GetOrLoadDocLocked("main", ids[0]).value();
  ASSERT_TRUE(held.doc->PutString(ffi::kRoot, "note", "unsaved"));
  held.lock.unlock();
  std::shared_ptr<ffi::Doc> unsaved = held.doc;
  held.doc.reset();
  unsaved.reset();
  for (int i = 1; i < 10; ++i) (void)engine_->GetOrLoadDoc("main", ids[i]);
  auto again = engine_->GetOrLoadDocLocked("main", ids[0]).value();
  EXPECT_EQ(again.doc->GetString(ffi::kRoot, "note").first, "unsaved");
}

TEST_F(DocumentStoreTest, NewFilesAloneKeepTheCacheWithinItsBounds) {
  engine_->SetMaxCleanDocumentsForTesting(3);
  for (int i = 0; i < 20; ++i) SaveFile("n" + std::to_string(i) + ".txt", Lines(2), "ex");
  EXPECT_LE(engine_->CachedDocumentCount(), 4u);
}

TEST_F(DocumentStoreTest, TheCacheIsBoundedByStoredBytesKeepingTheDocumentAskedFor) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(SaveFile("b" + std::to_string(i) + ".txt", Lines(200 + i), "ex"));
  }
  uint64_t one = Bytes(ids[0]).size();
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  // Room for two documents' stored bytes, far below the count bound.
  engine_->SetMaxCleanDocumentBytesForTesting(2 * one + one / 2);
  for (const auto& id : ids) ASSERT_TRUE(engine_->GetOrLoadDoc("main", id));
  EXPECT_LE(engine_->CachedDocumentCount(), 3u);
  // A bound below one document still keeps the one asked for.
  engine_->SetMaxCleanDocumentBytesForTesting(1);
  for (const auto& id : ids) ASSERT_TRUE(engine_->GetOrLoadDoc("main", id));
  EXPECT_EQ(engine_->CachedDocumentCount(), 1u);
  auto last = engine_->GetOrLoadDocLocked("main", ids.back()).value();
  EXPECT_EQ(last.doc->GetString(ffi::kRoot, "filePath").first, "b5.txt");
}

TEST_F(DocumentStoreTest, StaleTemporaryFilesGoWhenTheStoreIsFirstOpened) {
  std::string id = SaveFile("a.txt", Lines(1), "ex-1");
  engine_.reset();
  std::string store = StoreDir(dir_, "main");
  std::string shard = store + "/" + id.substr(0, 2);
  auto touch = [](const std::string& path, int64_t age_seconds) {
    ASSERT_TRUE(base::WriteFileAtomic(path, "partial", 0600));
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age_seconds;
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  const std::string old_doc = shard + "/." + id.substr(2) + ".tmp-Ab12Cd";
  const std::string new_doc = shard + "/." + id.substr(2) + ".tmp-Zz99Yy";
  const std::string old_map = store + "/.file-mapping.json.tmp-Qq11Ww";
  const std::string other = shard + "/notes.tmp-keep";
  touch(old_doc, 2 * 3600);
  touch(new_doc, 60);
  touch(old_map, 2 * 3600);
  touch(other, 2 * 3600);
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  ASSERT_NE(engine_->GetFileMapping("main"), nullptr);
  auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  EXPECT_FALSE(exists(old_doc));
  EXPECT_FALSE(exists(old_map));
  EXPECT_TRUE(exists(new_doc));
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(Root(id, "lastExchangeId"), "ex-1");
}

// The child of the crash test: saves one change after another and tells
// its parent through a pipe which ones were acknowledged.
TEST(DocumentStoreCrash, Child) {
  const char* dir = std::getenv("QUIRN_STORE_CRASH_DIR");
  const char* fd = std::getenv("QUIRN_STORE_CRASH_FD");
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "run by the crash test only";
  AutomergeEngine engine(dir);
  engine.SetFoldLimitsForTesting(1);  // folds often, so kills land in them too
  const int out = std::atoi(fd);
  int first = std::atoi(std::getenv("QUIRN_STORE_CRASH_FIRST"));
  for (int i = first;; ++i) {
    std::string content;
    for (int k = 0; k < 40 + i % 50; ++k) content += "row " + std::to_string(k * i) + "\n";
    ValueMap params{{"episodeName", "main"},  {"filePath", "f" + std::to_string(i % 3) + ".txt"},
                    {"content", content},     {"exchangeId", "ex-" + std::to_string(i)},
                    {"changeType", "modify"}, {"timestamp", int64_t{1700000000} + i}};
    if (!engine.Call("save_file_change", params)) _exit(3);
    std::string ack = std::to_string(i) + "\n";
    if (::write(out, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) _exit(4);
  }
}

// A child killed with -9 at any point of its saves loses no acknowledged save
// and leaves no document unreadable.
TEST_F(DocumentStoreTest, KillDuringSavesLosesNoAcknowledgedSave) {
  engine_.reset();
  std::mt19937 rng(12345);
  std::set<int> acked;
  int next = 1;
  for (int round = 0; round < 12; ++round) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      ::setenv("QUIRN_STORE_CRASH_DIR", dir_.c_str(), 1);
      ::setenv("QUIRN_STORE_CRASH_FD", std::to_string(pipefd[1]).c_str(), 1);
      ::setenv("QUIRN_STORE_CRASH_FIRST", std::to_string(next).c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=DocumentStoreCrash.Child", nullptr);
      _exit(5);
    }
    ::close(pipefd[1]);
    // Wait for some acknowledgements, then kill at a random moment.
    const int want = 3 + static_cast<int>(rng() % 20);
    int got = 0;
    std::string pending;
    char buf[256];
    while (got < want) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        acked.insert(std::stoi(pending.substr(0, nl)));
        pending.erase(0, nl + 1);
        ++got;
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % 4000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acknowledgements that were under way when it died.
    while (true) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      acked.insert(std::stoi(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
    }
    ::close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    ASSERT_GE(got, want) << "child stopped acknowledging";

    // Every acknowledged save is in the history of its file's document.
    AutomergeEngine fresh(dir_);
    std::set<int> found;
    for (int f = 0; f < 3; ++f) {
      std::string path = "f" + std::to_string(f) + ".txt";
      auto id = fresh.GetFileMapping("main")->GetDocID(path);
      if (id.empty()) continue;
      auto locked = fresh.GetOrLoadDocLocked("main", id);
      ASSERT_TRUE(locked) << locked.error().message();
      auto hist = locked->doc->History(0, 0).value();
      for (const auto& h : hist) {
        auto meta = ParseChangeMetadataJSON(h.Message);
        if (meta.contains("exchangeId")) found.insert(std::stoi(meta["exchangeId"].substr(3)));
      }
    }
    for (int a : acked) EXPECT_TRUE(found.contains(a)) << "lost acknowledged save " << a;
    next = *acked.rbegin() + 2;
  }
}

}  // namespace
}  // namespace quirn::automerge

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/episode/manager.h"
#include "pkg/episode/metadata.h"
#include "pkg/episode/metadata_store.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::episode {
namespace {

namespace fs = std::filesystem;
using base::Context;

// Status and times are left unset, so that the store test can see them filled in by Create.
Metadata Record(std::string id, std::string name, std::string parent = "") {
  Metadata m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.ParentEpisode = std::move(parent);
  return m;
}

// SetUp only names dir_ and does not create it, so the code under test has to make the folder
// itself.
class EpisodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "episode-test-").value();
    dir_ = root_ + "/.quirn";
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Reads through a pool of its own and so sees what has reached the database file, not what some
  // open store remembers. A NULL parent is shown as the word NULL to tell it from an empty string.
  // The query has no ordering, so it suits tests that expect a single row.
  std::string Rows() {
    auto pool = sqlite::Pool::Create(dir_ + "/episodes.db", {});
    std::string rows = sqlite::testing::QueryText(
        *pool, "SELECT name, description, ifnull(parent_episode, 'NULL'), status FROM episodes");
    (void)pool->Close();
    return rows;
  }
  std::string ActiveFile() { return base::ReadFile(dir_ + "/active-episode").value_or("<none>"); }
  // Makes the folder first, so that it works before the project is laid out. A failing ASSERT in
  // here leaves only this helper, not the test that called it.
  void WriteActive(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(dir_, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/active-episode", text, 0644));
  }

  std::string root_;
  std::string dir_;
};

TEST_F(EpisodeTest, EnsureMainEpisodeLaysOutAFreshProjectOnce) {
  ASSERT_TRUE(EnsureMainEpisode(dir_));

  EXPECT_TRUE(fs::is_directory(dir_ + "/episodes/main/db"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/episodes/main/crdt-storage"));
  // The records lie beside the episodes' folders, not inside them.
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/episodes.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/episodes/episodes.db"));
  EXPECT_EQ(Rows(), "main|Main episode|NULL|active");
  EXPECT_EQ(ActiveFile(), "main");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/active-episode").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The episodes' names and descriptions are the owner's.
  ASSERT_EQ(::stat((dir_ + "/episodes.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second run finds "main" with blanks around it. It must recognise the name, add no second
  // row and leave the file in its plain form.
  WriteActive(" main \n");
  ASSERT_TRUE(EnsureMainEpisode(dir_));
  EXPECT_EQ(Rows(), "main|Main episode|NULL|active");
  EXPECT_EQ(ActiveFile(), "main");
}

TEST_F(EpisodeTest, EnsureMainEpisodeKeepsAnotherActiveEpisode) {
  // An active episode other than main is left exactly as it stands, trailing blanks included, and
  // although no record of that name exists.
  WriteActive("feature\n  ");
  ASSERT_TRUE(EnsureMainEpisode(dir_));
  EXPECT_EQ(ActiveFile(), "feature\n  ");

  // An empty file names no episode, so it is treated like a missing one and main is written.
  WriteActive("");
  ASSERT_TRUE(EnsureMainEpisode(dir_));
  EXPECT_EQ(ActiveFile(), "main");
}

// The six threads share nothing but the folder's path: each call opens what it needs by itself, as
// separate processes would.
TEST_F(EpisodeTest, EnsureMainEpisodeFromSeveralProcessesAtOnceRecordsOneMain) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never moves its elements, and each thread writes
  // only its own slot; no lock is needed. The results are looked at after the joins.
  std::vector<Status> results(6);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = EnsureMainEpisode(dir_); });
  }
  for (auto& t : threads) t.join();
  for (const Status& st : results) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows(), "main|Main episode|NULL|active");
}

TEST_F(EpisodeTest, EnsureMainEpisodeFailures) {
  EXPECT_EQ(EnsureMainEpisode("").error().message(), "ambrel directory cannot be empty");

  // Something that is not a folder where the main episode's documents go.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/episodes/main", 0755));
  // A plain file under this name makes the creation of the folder fail. The message gives the
  // path, and the system's own reason follows it, which is why only the beginning is compared.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/episodes/main/crdt-storage", "x", 0644));
  auto err = EnsureMainEpisode(dir_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("create directory " + dir_ +
                                                "/episodes/main/crdt-storage: "))
      << err.error().message();

  // A folder where the active-episode file goes.
  ASSERT_TRUE(base::RemoveAll(dir_));
  // A folder in the file's place is a read error and must not pass for "no file yet", which would
  // quietly make main active.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/active-episode", 0755));
  err = EnsureMainEpisode(dir_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("get active episode: read active episode file: "))
      << err.error().message();
}

TEST_F(EpisodeTest, ManagerReadsTheActiveEpisodeAndJoinsPaths) {
  auto manager = NewManagerWithCRDT(dir_, nullptr).value();
  // The project root is the parent of the data folder.
  EXPECT_EQ(manager->ProjectRoot(), root_);
  EXPECT_EQ(manager->GetActive().value(), "main");  // no file yet
  // Blanks are trimmed at both ends and kept inside the name.
  WriteActive("  my feature \n");
  EXPECT_EQ(manager->GetActive().value(), "my feature");

  // These calls only join paths: no episode "x" exists, and none is needed.
  EXPECT_EQ(manager->GetEpisodePath("x"), dir_ + "/episodes/x");
  EXPECT_EQ(manager->GetJournalPath("x"), dir_ + "/episodes/x/db/journal.db");
  EXPECT_EQ(manager->GetCRDTStoragePath("x"), dir_ + "/episodes/x/crdt-storage");
  EXPECT_TRUE(manager->Close());

  EXPECT_EQ(NewManagerWithCRDT("", nullptr).error().message(), "ambrel directory cannot be empty");
  ASSERT_TRUE(base::MakeDirs(root_ + "/other", 0755));
  // A folder where the database file belongs keeps the store from opening. The message shows both
  // layers, the manager's words first and then the store's.
  ASSERT_TRUE(base::MakeDirs(root_ + "/other/episodes.db", 0755));
  auto err = NewManagerWithCRDT(root_ + "/other", nullptr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("create metadata store: open episodes database: "))
      << err.error().message();
}

TEST_F(EpisodeTest, StoreCreatesAndGetsRecords) {
  // The data folder does not exist at this point, so opening the store has to create it.
  auto store = NewMetadataStore(dir_ + "/episodes.db").value();
  const Context ctx = Context::Background();

  EXPECT_EQ(store->Create(ctx, Record("", "a")).error().message(), "episode metadata missing ID");
  EXPECT_EQ(store->Create(ctx, Record("1", "")).error().message(), "episode metadata missing name");

  // No episode "main" is recorded in this store. The store takes the parent's name as given; that
  // the parent exists is checked by the manager's Create.
  ASSERT_TRUE(store->Create(ctx, Record("1", "a", "main")));
  Metadata a = store->Get(ctx, "a").value();
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.ParentEpisode, "main");
  EXPECT_EQ(a.Status, "active");
  // A new record has one time for both fields, and it comes from the store, because the record was
  // passed in without any.
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  EXPECT_FALSE(base::IsZero(a.CreatedAt));

  // The ID is new and only the name repeats, so it is the name that must be unique.
  auto twice = store->Create(ctx, Record("2", "a"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("create episode metadata: "));

  auto missing = store->Get(ctx, "b");
  ASSERT_FALSE(missing);
  // The error can be told apart by its kind as well as by its text, so callers need not compare
  // messages.
  EXPECT_TRUE(missing.error().Is(ErrEpisodeNotFound));
  EXPECT_EQ(missing.error().message(), "episode not found: b");
  EXPECT_TRUE(store->Close());

  EXPECT_EQ(NewMetadataStore("").error().message(), "metadata path cannot be empty");
}

// Records the calls of the document manager the episode manager flushes.
class RecordingFlusher final : public CRDTManager {
 public:
  // The call is noted and the hook run before the failure is returned, so a test can count a flush
  // that fails.
  Status FlushEpisodeDocuments(const std::string& episode) override {
    flushed.push_back(episode);
    if (on_flush) on_flush(episode);
    if (fail) return Fail("engine closed");
    return Ok();
  }
  std::vector<std::string> flushed;
  bool fail = false;
  // Stands for the documents the flush writes to disk.
  std::function<void(const std::string&)> on_flush;
};

// The flusher is shared with the manager, so a test can change its behaviour while the manager is
// in use.
class EpisodeOpsTest : public EpisodeTest {
 protected:
  void SetUp() override {
    EpisodeTest::SetUp();
    // Has to come before the manager is opened, since the tests expect main to be recorded and to
    // serve as a parent.
    ASSERT_TRUE(EnsureMainEpisode(dir_));
    flusher_ = std::make_shared<RecordingFlusher>();
    manager_ = NewManagerWithCRDT(dir_, flusher_).value();
  }
  void TearDown() override {
    (void)manager_->Close();
    // The temporary folder goes last, after the manager has closed its database in it.
    EpisodeTest::TearDown();
  }
  std::shared_ptr<RecordingFlusher> flusher_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(EpisodeOpsTest, CreateWithAParentCopiesItsDocumentsButNotItsJournal) {
  const std::string parent = dir_ + "/episodes/main";
  // A document that only the flush puts on disk must reach the copy.
  flusher_->on_flush = [&](const std::string&) {
    // Written only from within the flush, so it can be in the child only if Create flushes the
    // parent before it starts to copy.
    ASSERT_TRUE(base::WriteFileAtomic(parent + "/crdt-storage/ab/flushed", "late", 0644));
  };
  ASSERT_TRUE(base::MakeDirs(parent + "/crdt-storage/ab", 0755));
  // The mode differs from that of the other files to show that the copy carries permissions over.
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/crdt-storage/ab/doc1", "doc", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/crdt-storage/file-mapping.json", "{}", 0644));
  ASSERT_TRUE(base::MakeDirs(parent + "/crdt-debug", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/crdt-debug/trace", "t", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(parent + "/db/journal.db", "journal", 0644));

  // The blanks around both names must be trimmed before they are used: the folder checked below is
  // "feature", the recorded parent "main".
  ASSERT_TRUE(manager_->Create(Context::Background(), " feature ", " main ", "try it"));
  const std::string child = dir_ + "/episodes/feature";
  EXPECT_EQ(*base::ReadFile(child + "/crdt-storage/ab/doc1"), "doc");
  EXPECT_EQ(fs::status(child + "/crdt-storage/ab/doc1").permissions(), fs::perms(0600));
  EXPECT_EQ(*base::ReadFile(child + "/crdt-storage/file-mapping.json"), "{}");
  EXPECT_EQ(base::ReadFile(child + "/crdt-storage/ab/flushed").value_or("<missing>"), "late");
  EXPECT_EQ(*base::ReadFile(child + "/crdt-debug/trace"), "t");
  EXPECT_TRUE(fs::is_directory(child + "/db"));
  // The child gets a db folder, but the parent's journal does not come along.
  EXPECT_FALSE(fs::exists(child + "/db/journal.db"));
  // Just one flush, and of the parent: the new episode has no open documents to write.
  EXPECT_EQ(flusher_->flushed, std::vector<std::string>{"main"});
  auto record = manager_->Store().Get(Context::Background(), "feature");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ParentEpisode, "main");
  EXPECT_EQ(record->Description, "try it");
  EXPECT_EQ(record->Status, "active");

  // A failed flush only warns; a parent without documents gives an empty child.
  flusher_->on_flush = nullptr;
  flusher_->fail = true;
  // The record of "feature" stays active, so it is still allowed as a parent; only its documents
  // are gone.
  ASSERT_TRUE(base::RemoveAll(dir_ + "/episodes/feature/crdt-storage"));
  ASSERT_TRUE(manager_->Create(Context::Background(), "grandchild", "feature", ""));
  EXPECT_TRUE(fs::is_empty(dir_ + "/episodes/grandchild/crdt-storage"));
}

TEST_F(EpisodeOpsTest, CreateRefusals) {
  const Context& ctx = Context::Background();
  ASSERT_TRUE(manager_->Create(ctx, "old", "", ""));
  // Archived so that "old" can serve twice in the table, as a name already taken and as a parent
  // that is no longer active.
  ASSERT_TRUE(manager_->Store().UpdateStatus(ctx, "old", "archived"));
  struct Case {
    std::string name, parent, error;
  };
  // The row " a " with parent "a" shows that the names are trimmed before they are compared. An
  // archived episode still holds its name, so "old" cannot be created anew.
  const std::vector<Case> cases = {
      {"", "", "episode name cannot be empty"},
      {"  ", "", "episode name cannot be empty"},
      {"a/b", "", "episode name cannot contain path separators"},
      {"a\\b", "", "episode name cannot contain path separators"},
      {".hidden", "", "episode name cannot start with '.'"},
      {" a ", "a", "episode \"a\" cannot be its own parent"},
      {"main", "old", "cannot create \"main\" episode with parent"},
      {"old", "", "episode already exists: old"},
      {"x", "nowhere", "parent episode \"nowhere\" not found"},
      {"x", "old", "parent episode \"old\" is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.parent);
    Status st = manager_->Create(ctx, c.name, c.parent, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(manager_->Create(ctx, "old", "", "").error().Is(ErrEpisodeAlreadyExists));
  // No refused name left a folder behind.
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(dir_ + "/episodes")) {
    folders.push_back(e.path().filename().string());
  }
  // A directory iterator gives no particular order, so the names are sorted before the comparison.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"main", "old"}));

  // Blanks inside a name are kept, in the record and in the folder.
  ASSERT_TRUE(manager_->Create(ctx, " my feature ", "", ""));
  EXPECT_TRUE(fs::is_directory(dir_ + "/episodes/my feature/crdt-storage"));
  EXPECT_TRUE(manager_->Store().Get(ctx, "my feature"));
}

TEST_F(EpisodeOpsTest, EnsureEpisodeRecordsAnExistingFolderOnce) {
  const Context& ctx = Context::Background();
  // EnsureEpisode records a folder that is already there; it does not create one, so an unknown
  // name is an error.
  EXPECT_EQ(manager_->EnsureEpisode(ctx, "remote").error().message(),
            "episode \"remote\" does not exist (no filesystem directories found)");
  EXPECT_EQ(manager_->EnsureEpisode(ctx, "a/b").error().message(),
            "episode name cannot contain path separators");

  ASSERT_TRUE(base::MakeDirs(dir_ + "/episodes/remote/crdt-storage", 0755));
  // Trimmed like the names given to Create. The record made from a bare folder has no parent and
  // no description, as the folder tells nothing of either.
  ASSERT_TRUE(manager_->EnsureEpisode(ctx, " remote "));
  Metadata first = manager_->Store().Get(ctx, "remote").value();
  EXPECT_EQ(first.ParentEpisode, "");
  EXPECT_EQ(first.Description, "");
  EXPECT_EQ(first.Status, "active");
  // Recorded already: nothing changes.
  ASSERT_TRUE(manager_->EnsureEpisode(ctx, "remote"));
  // An unchanged ID shows that the second call kept the record and did not write a new one in its
  // place.
  EXPECT_EQ(manager_->Store().Get(ctx, "remote")->ID, first.ID);
}

TEST_F(EpisodeOpsTest, ListIsNewestFirstAndFiltersByStatus) {
  const Context& ctx = Context::Background();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(manager_->Create(ctx, name, "", ""));
  // Archiving is what sets b apart from the others in the filtered lists; the unfiltered one must
  // still contain it.
  ASSERT_TRUE(manager_->Archive(ctx, "b"));
  {
    // Creation times a second apart would make the test wait; set them.
    auto pool = sqlite::Pool::Create(dir_ + "/episodes.db", {});
    // Gives main 100, c 200 by the ELSE branch, a 300 and b 400, so newest first reads b, a, c,
    // main. That differs from both the order of creation and the alphabet.
    ASSERT_TRUE(pool->Exec(ctx,
                           "UPDATE episodes SET created_at = CASE name WHEN 'main' THEN 100 "
                           "WHEN 'a' THEN 300 WHEN 'b' THEN 400 ELSE 200 END"));
    (void)pool->Close();
  }
  auto names = [](const std::vector<Metadata>& list) {
    std::vector<std::string> out;
    for (const Metadata& m : list) out.push_back(m.Name);
    return out;
  };
  EXPECT_EQ(names(manager_->List(ctx, std::nullopt).value()),
            (std::vector<std::string>{"b", "a", "c", "main"}));
  EXPECT_EQ(names(manager_->List(ctx, std::string(kStatusActive)).value()),
            (std::vector<std::string>{"a", "c", "main"}));
  EXPECT_EQ(names(manager_->List(ctx, std::string(kStatusArchived)).value()),
            (std::vector<std::string>{"b"}));
  Metadata b = manager_->List(ctx, std::string(kStatusArchived)).value().front();
  // The column holds whole Unix seconds, and the store must read them back as such.
  EXPECT_EQ(b.CreatedAt, base::FromUnixSeconds(400));
}

// The daemon lists and reads records while other requests create and
// archive episodes through the same store.
TEST_F(EpisodeOpsTest, ReadsAndWritesOfOneStoreAtOnceAllSucceed) {
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  // Guards `failures`, which the three readers and the writing thread all append to.
  std::mutex mu;
  auto note = [&](const Error& e) {
    std::lock_guard lock(mu);
    failures.push_back(e.message());
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Each reader keeps listing and fetching until the writer is done, so reads overlap with the
      // creates and archives. Errors are collected with their text and judged once, at the end.
      while (!done) {
        if (auto list = manager_->List(Context::Background(), std::nullopt); !list) {
          note(list.error());
        }
        if (auto got = manager_->Store().Get(Context::Background(), "main"); !got) {
          note(got.error());
        }
      }
    });
  }
  // Writes 40 episodes and archives each straight away, which makes two writes a turn for the
  // readers to collide with.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "e" + std::to_string(i);
    if (Status st = manager_->Create(Context::Background(), name, "", ""); !st) note(st.error());
    if (Status st = manager_->Archive(Context::Background(), name); !st) note(st.error());
  }
  done = true;
  for (auto& t : readers) t.join();
  // Read without the lock, which is allowed because every reader has been joined by now.
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(manager_->List(Context::Background(), std::string(kStatusArchived))->size(), 40u);
}

// Several processes create one name from a parent with documents at once:
// exactly one wins and its folder holds the whole copy afterwards.
TEST_F(EpisodeOpsTest, ConcurrentCreatesOfOneNameFromSeveralProcessesKeepTheWinnersFolder) {
  const std::string parent = dir_ + "/episodes/main/crdt-storage";
  // Spreads 40 documents of 4096 bytes over 8 folders, so that the copy takes some time and the
  // creates can overlap. Number 10, for example, is d2/doc10 and consists of the letter k.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(base::MakeDirs(parent + "/d" + std::to_string(i % 8), 0755));
    ASSERT_TRUE(
        base::WriteFileAtomic(parent + "/d" + std::to_string(i % 8) + "/doc" + std::to_string(i),
                              std::string(4096, static_cast<char>('a' + i % 26)), 0644));
  }
  constexpr int kProcesses = 4;
  // Each round uses a new name, because a name once won would refuse all later creates.
  for (int round = 0; round < 3; ++round) {
    const std::string name = "race" + std::to_string(round);
    // The pipe is a starting gate: nothing is ever written to it, and a read returns only when no
    // write end is open any longer.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      // A child must leave by _exit. A plain return would run the rest of the test and the
      // fixture's TearDown in the child too, and so delete the folder the others work in.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // all start together
        // Each child opens its own manager, as an SQLite connection must not be used across a
        // fork.
        auto m = NewManagerWithCRDT(dir_, nullptr);
        if (!m) ::_exit(3);
        // The exit code carries the outcome to the parent: 0 for the winner, 1 for a loser that
        // found the name taken, either by the check or when inserting the record, 2 for any other
        // failure and 3 when the manager did not open.
        Status st = (*m)->Create(Context::Background(), name, "main", "");
        (void)(*m)->Close();
        ::_exit(st ? 0
                   : (st.error().Is(ErrEpisodeAlreadyExists) ||
                              st.error().message().starts_with("create episode metadata: ")
                          ? 1
                          : 2));
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // end of file releases every child
    int winners = 0;
    // All children have ended before the folder is looked at, so whatever a loser does to clean up
    // has already happened by then.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // False if a signal ended the child, in which case there is no exit code to read.
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2) << "a create failed for another reason";
      ASSERT_NE(WEXITSTATUS(status), 3);
      if (WEXITSTATUS(status) == 0) ++winners;
    }
    EXPECT_EQ(winners, 1) << name;
    const std::string child = dir_ + "/episodes/" + name;
    EXPECT_TRUE(fs::is_directory(child + "/db")) << name;
    // Goes through every document with its full content: a loser that removed or overwrote part of
    // the winner's folder would show here.
    for (int i = 0; i < 40; ++i) {
      const std::string rel = "/d" + std::to_string(i % 8) + "/doc" + std::to_string(i);
      EXPECT_EQ(base::ReadFile(child + "/crdt-storage" + rel).value_or("<missing>"),
                std::string(4096, static_cast<char>('a' + i % 26)))
          << name << rel;
    }
    // The fixture's manager was opened before the fork and must still see the record another
    // process has written.
    EXPECT_TRUE(manager_->Store().Get(Context::Background(), name)) << name;
  }
}

TEST_F(EpisodeOpsTest, SetActiveAndArchive) {
  const Context& ctx = Context::Background();
  ASSERT_TRUE(manager_->Create(ctx, "b", "", ""));
  ASSERT_TRUE(manager_->Create(ctx, "c", "", ""));

  // SetActive trims the name it is given and writes the trimmed form to the file.
  ASSERT_TRUE(manager_->SetActive(ctx, "  b\n"));
  EXPECT_EQ(ActiveFile(), "b");
  EXPECT_EQ(manager_->SetActive(ctx, "nope").error().message(),
            "cannot activate unknown episode \"nope\"");

  EXPECT_EQ(manager_->Archive(ctx, "main").error().message(), "cannot archive \"main\" episode");
  // b became active above, so archiving it would leave the project on an archived episode.
  EXPECT_EQ(manager_->Archive(ctx, "b").error().message(),
            "cannot archive currently active episode \"b\"");
  Status unknown = manager_->Archive(ctx, " c");  // not trimmed
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrEpisodeNotFound));
  // Two blanks after the colon: the second belongs to the name, which Archive looks up as it was
  // given.
  EXPECT_EQ(unknown.error().message(), "episode not found:  c");

  ASSERT_TRUE(manager_->Archive(ctx, "c"));
  EXPECT_EQ(manager_->Store().Get(ctx, "c")->Status, "archived");
  // Archiving changes the status alone; the episode's folder stays where it is.
  EXPECT_TRUE(fs::is_directory(dir_ + "/episodes/c"));
  // An archived episode can still be made active.
  ASSERT_TRUE(manager_->SetActive(ctx, "c"));
  EXPECT_EQ(ActiveFile(), "c");
}

TEST(EpisodeNameTest, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The accepted names include letters beyond ASCII. The refused ones go from plain control
  // characters to U+009B, a control character written in two bytes, to the line separator U+2028
  // and to bytes that are not valid UTF-8, such as an overlong slash. The literal with \x9b is
  // split because the digits after it would otherwise be read as part of the escape.
  const Case cases[] = {
      {"", "episode name cannot be empty"},
      {"a/b", "episode name cannot contain path separators"},
      {"a\\b", "episode name cannot contain path separators"},
      {".hidden", "episode name cannot start with '.'"},
      {"my feature", ""},
      {"main", ""},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", ""},
      // Anything that would act on a terminal showing the name.
      {"a\nb", "episode name must hold only printable characters"},
      {"x\x1b]0;pwned\x07", "episode name must hold only printable characters"},
      {"tab\there", "episode name must hold only printable characters"},
      {"del\x7f", "episode name must hold only printable characters"},
      {"c1\xc2\x9b" "31m", "episode name must hold only printable characters"},
      {"line\xe2\x80\xa8sep", "episode name must hold only printable characters"},
      {"bad\xff", "episode name must hold only printable characters"},
      {"overlong\xc0\xaf", "episode name must hold only printable characters"},
  };
  for (const Case& c : cases) {
    Status st = ValidateEpisodeName(c.name);
    // An empty `error` marks a name that must be accepted; otherwise the whole message has to
    // match.
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quirn::episode

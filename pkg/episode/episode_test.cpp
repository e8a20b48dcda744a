#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

Metadata Record(std::string id, std::string name, std::string parent = "") {
  Metadata m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.ParentEpisode = std::move(parent);
  return m;
}

class EpisodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "episode-test-").value();
    dir_ = root_ + "/.quirn";
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  std::string Rows() {
    auto pool = sqlite::Pool::Create(dir_ + "/episodes.db", {});
    std::string rows = sqlite::testing::QueryText(
        *pool, "SELECT name, description, ifnull(parent_episode, 'NULL'), status FROM episodes");
    (void)pool->Close();
    return rows;
  }
  std::string ActiveFile() { return base::ReadFile(dir_ + "/active-episode").value_or("<none>"); }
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
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  WriteActive(" main \n");
  ASSERT_TRUE(EnsureMainEpisode(dir_));
  EXPECT_EQ(Rows(), "main|Main episode|NULL|active");
  EXPECT_EQ(ActiveFile(), "main");
}

TEST_F(EpisodeTest, EnsureMainEpisodeKeepsAnotherActiveEpisode) {
  WriteActive("feature\n  ");
  ASSERT_TRUE(EnsureMainEpisode(dir_));
  EXPECT_EQ(ActiveFile(), "feature\n  ");

  WriteActive("");
  ASSERT_TRUE(EnsureMainEpisode(dir_));
  EXPECT_EQ(ActiveFile(), "main");
}

TEST_F(EpisodeTest, EnsureMainEpisodeFromSeveralProcessesAtOnceRecordsOneMain) {
  std::vector<std::thread> threads;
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
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/episodes/main/crdt-storage", "x", 0644));
  auto err = EnsureMainEpisode(dir_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("create directory " + dir_ +
                                                "/episodes/main/crdt-storage: "))
      << err.error().message();

  // A folder where the active-episode file goes.
  ASSERT_TRUE(base::RemoveAll(dir_));
  ASSERT_TRUE(base::MakeDirs(dir_ + "/active-episode", 0755));
  err = EnsureMainEpisode(dir_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("get active episode: read active episode file: "))
      << err.error().message();
}

TEST_F(EpisodeTest, ManagerReadsTheActiveEpisodeAndJoinsPaths) {
  auto manager = NewManagerWithCRDT(dir_, nullptr).value();
  EXPECT_EQ(manager->ProjectRoot(), root_);
  EXPECT_EQ(manager->GetActive().value(), "main");  // no file yet
  WriteActive("  my feature \n");
  EXPECT_EQ(manager->GetActive().value(), "my feature");

  EXPECT_EQ(manager->GetEpisodePath("x"), dir_ + "/episodes/x");
  EXPECT_EQ(manager->GetJournalPath("x"), dir_ + "/episodes/x/db/journal.db");
  EXPECT_EQ(manager->GetCRDTStoragePath("x"), dir_ + "/episodes/x/crdt-storage");
  EXPECT_TRUE(manager->Close());

  EXPECT_EQ(NewManagerWithCRDT("", nullptr).error().message(), "ambrel directory cannot be empty");
  ASSERT_TRUE(base::MakeDirs(root_ + "/other", 0755));
  ASSERT_TRUE(base::MakeDirs(root_ + "/other/episodes.db", 0755));
  auto err = NewManagerWithCRDT(root_ + "/other", nullptr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("create metadata store: open episodes database: "))
      << err.error().message();
}

TEST_F(EpisodeTest, StoreCreatesAndGetsRecords) {
  auto store = NewMetadataStore(dir_ + "/episodes.db").value();
  const Context ctx = Context::Background();

  EXPECT_EQ(store->Create(ctx, Record("", "a")).error().message(), "episode metadata missing ID");
  EXPECT_EQ(store->Create(ctx, Record("1", "")).error().message(), "episode metadata missing name");

  ASSERT_TRUE(store->Create(ctx, Record("1", "a", "main")));
  Metadata a = store->Get(ctx, "a").value();
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.ParentEpisode, "main");
  EXPECT_EQ(a.Status, "active");
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  EXPECT_FALSE(base::IsZero(a.CreatedAt));

  auto twice = store->Create(ctx, Record("2", "a"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("create episode metadata: "));

  auto missing = store->Get(ctx, "b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrEpisodeNotFound));
  EXPECT_EQ(missing.error().message(), "episode not found: b");
  EXPECT_TRUE(store->Close());

  EXPECT_EQ(NewMetadataStore("").error().message(), "metadata path cannot be empty");
}

TEST(EpisodeNameTest, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "episode name cannot be empty"},
      {"a/b", "episode name cannot contain path separators"},
      {"a\\b", "episode name cannot contain path separators"},
      {".hidden", "episode name cannot start with '.'"},
      {"my feature", ""},
      {"main", ""},
  };
  for (const Case& c : cases) {
    Status st = ValidateEpisodeName(c.name);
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

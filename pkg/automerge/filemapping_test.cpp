#include "pkg/automerge/filemapping.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/automerge/agent_session_mappings.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string Golden(const std::string& name) {
  return base::ReadFile(std::string(QUIRN_SOURCE_DIR) + "/pkg/automerge/testdata/" + name).value();
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTempDir("", "automerge-mapping-").value(); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string path() const { return dir_ + "/episodes/ep/crdt-storage/file-mapping.json"; }
  std::string dir_;
};

TEST_F(MappingTest, RenameKeepsPreviousPathsAndAlias) {
  FileMapping m("");
  m.Set("a.txt", "D");
  m.Set("b.txt", "D");
  EXPECT_EQ(m.GetDocID("a.txt"), "");
  EXPECT_EQ(m.GetFilePath("D"), "b.txt");
  EXPECT_THAT(m.GetPreviousPaths("D"), ElementsAre("a.txt"));
  EXPECT_EQ(m.GetDocIDByAlias("a.txt"), "D");
  m.Set("b.txt", "E");
  EXPECT_EQ(m.GetFilePath("D"), "");
  EXPECT_THAT(m.GetPreviousPaths("D"), ElementsAre("a.txt"));
  EXPECT_THAT(m.GetPreviousPaths("E"), IsEmpty());
  m.Remove("b.txt");
  m.Remove("not-mapped.txt");
  EXPECT_EQ(m.GetFilePath("E"), "");
  EXPECT_THAT(m.AllMappings(), IsEmpty());
  EXPECT_THAT(m.GetPreviousPaths("D"), ElementsAre("a.txt"));
}

TEST_F(MappingTest, PreviousPathsKeepTheTenMostRecent) {
  FileMapping m("");
  for (int i = 0; i <= 11; ++i) m.Set("p" + std::to_string(i), "D");
  auto prev = m.GetPreviousPaths("D");
  ASSERT_EQ(prev.size(), kMaxPreviousPaths);
  EXPECT_EQ(prev.front(), "p1");
  EXPECT_EQ(prev.back(), "p10");
  EXPECT_EQ(m.GetFilePath("D"), "p11");
  m.Set("p5", "D");  // moving back keeps the old path among the previous ones
  EXPECT_EQ(m.GetPreviousPaths("D").size(), kMaxPreviousPaths);
  EXPECT_EQ(m.GetPreviousPaths("D").back(), "p11");
}

TEST_F(MappingTest, PathsAreCleaned) {
  FileMapping m("");
  m.Set("dir//x/./y.txt", "D");
  EXPECT_EQ(m.GetDocID("dir/x/y.txt"), "D");
  EXPECT_EQ(m.GetDocID("dir/z/../x/y.txt/"), "D");
}

TEST_F(MappingTest, SaveMatchesGoldenAndReloads) {
  FileMapping m(path());
  m.Set("old/main.go", "DocA");
  m.Set("a<b&c.go", "DocA");
  m.Set("src/main.go", "DocA");
  m.Set("dir/x/y.txt", "DocB");
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(base::ReadFile(path()).value(), Golden("file-mapping.golden.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/episodes/ep/crdt-storage")) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ElementsAre("file-mapping.json"));

  auto loaded = LoadFileMapping(path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->AllMappings(), m.AllMappings());
  EXPECT_THAT((*loaded)->GetPreviousPaths("DocA"), ElementsAre("old/main.go", "a<b&c.go"));
  EXPECT_EQ((*loaded)->GetDocIDByAlias("old/main.go"), "DocA");
}

TEST_F(MappingTest, SavedBytesAreTheSharedJSONEncodingOfTheTables) {
  FileMapping m(path());
  const std::vector<std::string> paths = {"b.txt",
                                          "a.txt",
                                          "Z.txt",
                                          "dir/\u00e9t\u00e9.md",
                                          "quote\"back\\slash",
                                          "tab\tnl",
                                          "\x7f del",
                                          "\xe2\x80\xa8 line sep",
                                          "a</script>&b"};
  for (size_t i = 0; i < paths.size(); ++i) m.Set(paths[i], "Doc" + std::to_string(i % 3));
  m.Set("moved/later.txt", "Doc1");
  ASSERT_TRUE(m.Save());
  std::string bytes = base::ReadFile(path()).value();
  auto parsed = base::json::Parse(bytes);
  ASSERT_TRUE(parsed) << bytes;
  EXPECT_EQ(bytes, base::json::EncodeIndent(*parsed, "  "));
  EXPECT_EQ(parsed->at("fileMappings").size(), m.AllMappings().size());
  EXPECT_FALSE(parsed->at("previousPaths").empty());
}

TEST_F(MappingTest, EmptyAndNoPreviousPathsForms) {
  FileMapping empty(path());
  ASSERT_TRUE(empty.Save());
  EXPECT_EQ(base::ReadFile(path()).value(), "{\n  \"fileMappings\": {}\n}");
  FileMapping m(path());
  m.Set("a", "D");
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(base::ReadFile(path()).value(), "{\n  \"fileMappings\": {\n    \"a\": \"D\"\n  }\n}");
  EXPECT_TRUE(FileMapping("").Save());
}

TEST_F(MappingTest, LoadMissingFlatEmptyAndBroken) {
  auto missing = LoadFileMapping(path());
  ASSERT_TRUE(missing);
  EXPECT_THAT((*missing)->AllMappings(), IsEmpty());

  ASSERT_TRUE(base::MakeDirs(dir_ + "/episodes/ep/crdt-storage", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path(), R"({"a//b.txt": "D1", "c.txt": "D2"})", 0600));
  auto flat = LoadFileMapping(path());
  ASSERT_TRUE(flat);
  EXPECT_EQ((*flat)->GetDocID("a/b.txt"), "D1");
  EXPECT_EQ((*flat)->GetFilePath("D2"), "c.txt");
  EXPECT_THAT((*flat)->GetPreviousPaths("D1"), IsEmpty());

  for (std::string bad : {"", "[1]", R"({"a": 3})"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path(), bad, 0600));
    auto err = LoadFileMapping(path());
    ASSERT_FALSE(err) << bad;
    EXPECT_THAT(err.error().message(), StartsWith("load file mapping: parse: ")) << bad;
  }
}

// A save writes only what the file does not hold yet: the marker text shows
// whether a save touched the file.
TEST_F(MappingTest, SaveRewritesOnlyAfterAChange) {
  const std::string marker = "{\"fileMappings\": {\"marker\": \"M\"}}";
  FileMapping m(path());
  m.Set("a", "D");
  ASSERT_TRUE(m.Save());
  ASSERT_TRUE(base::WriteFileAtomic(path(), marker, 0600));
  m.Set("a", "D");  // same entry: no change
  m.Remove("zzz");  // not mapped: no change
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(base::ReadFile(path()).value(), marker);
  m.Set("b", "E");
  ASSERT_TRUE(m.Save());
  EXPECT_THAT(m.AllMappings(), ::testing::SizeIs(2));
  EXPECT_EQ(LoadFileMapping(path()).value()->AllMappings(), m.AllMappings());
  m.Remove("b");
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(LoadFileMapping(path()).value()->GetDocID("b"), "");
}

TEST_F(MappingTest, LoadedFileIsRewrittenOnlyWhenNotInTheCurrentForm) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/episodes/ep/crdt-storage", 0700));
  const std::string current = "{\n  \"fileMappings\": {\n    \"a\": \"D\"\n  }\n}";
  struct Case {
    std::string stored;
    bool rewritten;
  };
  for (const Case& c : {Case{current, false}, Case{R"({"a": "D"})", true},
                        Case{R"({"fileMappings": {"./a": "D"}})", true}}) {
    ASSERT_TRUE(base::WriteFileAtomic(path(), c.stored, 0600));
    const ino_t before = Inode(path());
    auto m = LoadFileMapping(path()).value();
    ASSERT_TRUE(m->Save());
    // A rewrite replaces the file, so even the same bytes show a new inode.
    EXPECT_EQ(Inode(path()) != before, c.rewritten) << c.stored;
    EXPECT_EQ(base::ReadFile(path()).value(), current) << c.stored;
  }
  // A missing file is created by the first save even with nothing mapped.
  ASSERT_TRUE(base::RemoveAll(path()));
  ASSERT_TRUE(LoadFileMapping(path()).value()->Save());
  EXPECT_EQ(base::ReadFile(path()).value(), "{\n  \"fileMappings\": {}\n}");
}

// Each save after the first fills a spare file beside the mapping and swaps
// it in, so saves reuse two files instead of making one per save. Whatever
// is found at the spare's name, the mapping file is written right, and only
// the mapping file: a link there is not followed.
TEST_F(MappingTest, SavesSwapInASpareFile) {
  const std::string store = dir_ + "/episodes/ep/crdt-storage";
  auto others = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store)) {
      if (e.path().filename() != "file-mapping.json") names.push_back(e.path().string());
    }
    return names;
  };
  FileMapping m(path());
  std::vector<ino_t> inodes;
  const std::vector<std::function<void()>> changes = {
      [&] { m.Set("a", "D1"); }, [&] { m.Set("b", "D2"); },   [&] { m.Set("c", "D1"); },
      [&] { m.Remove("b"); },    [&] { m.Set("d/e", "D3"); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    ASSERT_TRUE(m.Save());
    auto loaded = LoadFileMapping(path()).value();
    EXPECT_EQ(loaded->AllMappings(), m.AllMappings());
    EXPECT_EQ(loaded->GetPreviousPaths("D1"), m.GetPreviousPaths("D1"));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    inodes.push_back(st.st_ino);
    auto spare = others();
    ASSERT_EQ(spare.size(), i == 0 ? 0u : 1u);
    if (i > 0) {
      EXPECT_THAT(std::filesystem::path(spare[0]).filename().string(),
                  StartsWith(".file-mapping.json.tmp-"));
    }
  }
  EXPECT_EQ(inodes[2], inodes[4]);
  EXPECT_EQ(inodes[1], inodes[3]);

  const std::string spare = others().at(0);
  const std::string outside = dir_ + "/outside.txt";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "keep", 0644));
  ASSERT_TRUE(base::RemoveAll(spare));
  std::filesystem::create_symlink(outside, spare);
  m.Set("f", "D4");
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(LoadFileMapping(path()).value()->AllMappings(), m.AllMappings());
  EXPECT_EQ(base::ReadFile(outside).value(), "keep");

  // A folder in the mapping's place fails the save, as it does a first one.
  ASSERT_TRUE(base::RemoveAll(path()));
  std::filesystem::create_directories(path() + "/x");
  m.Set("g", "D5");
  EXPECT_FALSE(m.Save());
  EXPECT_TRUE(std::filesystem::is_directory(path() + "/x"));
}

// Saves of several new documents at once share writes: a save that finds
// its change written by another returns at once. Whichever save writes, each
// caller finds its own change in the file as soon as its save returns.
TEST_F(MappingTest, ConcurrentSavesFindTheirChangesOnDisk) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  FileMapping m(path());
  m.Set("renamed/before", "R");
  ASSERT_TRUE(m.Save());
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string file = fmt::format("t{}/f{}", t, i);
        const std::string id = fmt::format("D{}-{}", t, i);
        // One thread moves a path as well, a change that is no addition.
        if (t == 0 && i == kPerThread / 2) m.Set("renamed/after", "R");
        m.Set(file, id);
        if (!m.Save()) {
          ++missing;
          continue;
        }
        // Another save may be refilling the file read: only a whole file counts.
        std::string found;
        for (int tries = 0; tries < 1000; ++tries) {
          if (auto loaded = LoadFileMapping(path()); loaded) {
            found = (*loaded)->GetDocID(file);
            break;
          }
        }
        if (found != id) ++missing;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missing.load(), 0);
  auto loaded = LoadFileMapping(path()).value();
  EXPECT_EQ(loaded->AllMappings(), m.AllMappings());
  EXPECT_EQ(loaded->GetDocID("renamed/after"), "R");
  EXPECT_THAT(loaded->GetPreviousPaths("R"), ElementsAre("renamed/before"));
}

TEST_F(MappingTest, FailedSaveIsRetried) {
  std::string blocker = dir_ + "/episodes";
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "not a directory", 0600));
  FileMapping m(path());
  m.Set("a", "D");
  EXPECT_FALSE(m.Save());
  ASSERT_TRUE(base::RemoveAll(blocker));
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(LoadFileMapping(path()).value()->GetDocID("a"), "D");
}

// Everything a reload can see of the tables.
void ExpectSameTables(const FileMapping& got, const FileMapping& want,
                      const std::vector<std::string>& doc_ids) {
  EXPECT_EQ(got.AllMappings(), want.AllMappings());
  for (const auto& id : doc_ids) {
    EXPECT_EQ(got.GetPreviousPaths(id), want.GetPreviousPaths(id)) << id;
    EXPECT_EQ(got.GetFilePath(id), want.GetFilePath(id)) << id;
  }
}

uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

// A commit appends its changes to the log and leaves the file alone; a
// reload applies the log on top of the file, also after a later process
// appended to the log it found.
TEST_F(MappingTest, CommitsAppendToTheLogAndReloadAppliesIt) {
  FileMapping m(path());
  const std::vector<std::string> docs = {"D1", "D2", "D3"};
  const std::vector<std::function<void()>> changes = {
      [&] { m.Set("a", "D1"); },       [&] { m.Set("b", "D2"); },
      [&] { m.Set("dir/c", "D1"); },   // a rename: "a" becomes a previous path
      [&] { m.Remove("b"); },          [&] { m.Set("b", "D3"); },
      [&] { m.Set("a\n\"q\"", "D2"); },  // needs escaping in a record
  };
  std::string first_bytes;
  ino_t first_inode = 0;
  uint64_t log_size = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    ASSERT_TRUE(m.Commit());
    if (i == 0) {
      first_bytes = base::ReadFile(path()).value();
      first_inode = Inode(path());
    } else {
      EXPECT_EQ(base::ReadFile(path()).value(), first_bytes);
      EXPECT_EQ(Inode(path()), first_inode);
      EXPECT_GT(FileSize(m.LogPath()), log_size);
    }
    log_size = FileSize(m.LogPath());
    ExpectSameTables(*LoadFileMapping(path()).value(), m, docs);
  }
  EXPECT_EQ(std::filesystem::path(m.LogPath()).filename(), "file-mapping.log");
  ASSERT_TRUE(m.Commit());  // nothing new: nothing written
  EXPECT_EQ(FileSize(m.LogPath()), log_size);

  // A later process goes on with the log it loaded.
  auto next = LoadFileMapping(path()).value();
  next->Set("e", "D1");
  ASSERT_TRUE(next->Commit());
  EXPECT_EQ(base::ReadFile(path()).value(), first_bytes);
  m.Set("e", "D1");
  ExpectSameTables(*LoadFileMapping(path()).value(), m, docs);

  // A process that only read the mapping writes nothing when it saves.
  const uint64_t log_before = FileSize(m.LogPath());
  ASSERT_TRUE(LoadFileMapping(path()).value()->Save());
  EXPECT_EQ(FileSize(m.LogPath()), log_before);
  EXPECT_EQ(Inode(path()), first_inode);

  // A whole save of a change writes every change into the file and starts
  // the log afresh.
  next->Set("f", "D2");
  m.Set("f", "D2");
  ASSERT_TRUE(next->Save());
  EXPECT_LT(FileSize(m.LogPath()), log_size);
  auto saved = LoadFileMapping(path()).value();
  ExpectSameTables(*saved, m, docs);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/copy.json", base::ReadFile(path()).value(), 0600));
  ExpectSameTables(*LoadFileMapping(dir_ + "/copy.json").value(), m, docs);
}

// The log is started afresh once it outgrows the file, so that neither the
// log nor the cost of a commit grows with the history of the mapping.
TEST_F(MappingTest, LogIsFoldedIntoTheFileOnceItOutgrowsIt) {
  FileMapping m(path());
  FileMapping want("");
  uint64_t largest_log = 0;
  int rewrites = 0;
  ino_t inode = 0;
  for (int i = 0; i < 3000; ++i) {
    // The same few paths again and again: the file stays small.
    for (int j = 0; j < 5; ++j) {
      const std::string p = "src/file" + std::to_string((i + j) % 5) + ".txt";
      const std::string id = "Doc" + std::to_string((i * 5 + j) % 7);
      m.Set(p, id);
      want.Set(p, id);
    }
    ASSERT_TRUE(m.Commit());
    if (Inode(path()) != inode) ++rewrites;
    inode = Inode(path());
    largest_log = std::max<uint64_t>(largest_log, FileSize(m.LogPath()));
  }
  EXPECT_GE(rewrites, 2);
  EXPECT_LE(largest_log, 256u * 1024u);
  ExpectSameTables(*LoadFileMapping(path()).value(), want,
                   {"Doc0", "Doc1", "Doc2", "Doc3", "Doc4", "Doc5", "Doc6"});
}

// A crash mid-append leaves a torn or damaged last record: a reload applies
// the records before it, and the next commit writes over it, so the records
// after it are not lost behind it.
TEST_F(MappingTest, DamagedLogTailIsDroppedAndOverwritten) {
  const std::vector<std::pair<std::string, std::string>> tails = {
      {"torn record", "1234abcd [\"set\",\"x\""},
      {"wrong digest", "00000000 [\"set\",\"x\",\"X\"]\n"},
      {"not a record", "garbage\n"},
      {"unknown kind", "deadbeef [\"move\",\"x\",\"X\"]\n"},
  };
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(base::RemoveAll(dir_ + "/episodes"));
    FileMapping m(path());
    m.Set("a", "A");
    ASSERT_TRUE(m.Commit());
    m.Set("b", "B");
    ASSERT_TRUE(m.Commit());
    std::string log = base::ReadFile(m.LogPath()).value();
    ASSERT_TRUE(base::WriteFileAtomic(m.LogPath(), log + tail, 0600));

    auto loaded = LoadFileMapping(path()).value();
    EXPECT_EQ(loaded->AllMappings(), m.AllMappings());
    loaded->Set("c", "C");
    ASSERT_TRUE(loaded->Commit());
    auto again = LoadFileMapping(path()).value();
    EXPECT_EQ(again->AllMappings(),
              (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}, {"c", "C"}}));
  }
}

// A log holds the changes on top of the file it was started with. Once the
// file was replaced another way (an older program's whole write), the log no
// longer applies, and the next save starts it afresh.
TEST_F(MappingTest, LogOnTopOfOtherBytesIsIgnored) {
  FileMapping m(path());
  m.Set("a", "A");
  ASSERT_TRUE(m.Commit());
  m.Set("b", "B");
  ASSERT_TRUE(m.Commit());
  ASSERT_TRUE(base::WriteFileAtomic(path(), "{\"fileMappings\": {\"z\": \"Z\"}}", 0600));
  auto loaded = LoadFileMapping(path()).value();
  EXPECT_EQ(loaded->AllMappings(), (std::map<std::string, std::string>{{"z", "Z"}}));
  loaded->Set("y", "Y");
  ASSERT_TRUE(loaded->Save());
  EXPECT_EQ(LoadFileMapping(path()).value()->AllMappings(),
            (std::map<std::string, std::string>{{"y", "Y"}, {"z", "Z"}}));
}

// Two writers of one mapping: a commit after the other one's rewrite of the
// log does not append to the log that rewrite replaced, where no reload
// would find it.
TEST_F(MappingTest, CommitAfterAnotherWritersRewriteIsKept) {
  FileMapping seed(path());
  seed.Set("a", "A");
  ASSERT_TRUE(seed.Commit());
  auto first = LoadFileMapping(path()).value();
  auto second = LoadFileMapping(path()).value();
  first->Set("b", "B");
  ASSERT_TRUE(first->Commit());
  second->Set("c", "C");
  ASSERT_TRUE(second->Save());  // a new file and a new log
  first->Set("d", "D");
  ASSERT_TRUE(first->Commit());
  const auto loaded = LoadFileMapping(path()).value()->AllMappings();
  EXPECT_EQ(loaded.count("b"), 1u);
  EXPECT_EQ(loaded.count("d"), 1u);
}

// A writer killed with -9 at any point of its commits (appends, the file's
// rewrite, the log's restart) leaves a mapping that holds every change a
// commit returned for, and is the result of some prefix of the changes.
TEST_F(MappingTest, WriterKilledMidCommitLeavesACommittedPrefix) {
  // Change i: "f<i>" to doc "D<i % 50>" (a rename of that doc after the
  // first fifty), and every fifth change removes the path before it.
  auto apply = [](FileMapping& m, int i) {
    if (i % 5 == 4) {
      m.Remove("f" + std::to_string(i - 1));
    } else {
      m.Set("f" + std::to_string(i), "D" + std::to_string(i % 50));
    }
  };
  constexpr int kBatch = 40;
  constexpr int kAcksBeforeKill = 120;  // past a rewrite of the file
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(base::RemoveAll(dir_ + "/episodes"));
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ack[0]);
      FileMapping m(path());
      for (int i = 0;; ++i) {
        apply(m, i);
        if (i % kBatch == kBatch - 1) {
          if (!m.Commit()) ::_exit(2);
          const int done = i + 1;
          if (::write(ack[1], &done, sizeof done) != sizeof done) ::_exit(3);
        }
      }
    }
    ::close(ack[1]);
    int acked = 0;
    for (int n = 0; n < kAcksBeforeKill + round * 7; ++n) {
      ASSERT_EQ(::read(ack[0], &acked, sizeof acked), static_cast<ssize_t>(sizeof acked));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ack[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto loaded = LoadFileMapping(path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto got = (*loaded)->AllMappings();
    FileMapping want("");
    int i = 0;
    for (; i < acked; ++i) apply(want, i);
    // The child may have got further than its last acknowledgement.
    while (want.AllMappings() != got && i < acked + 4 * kBatch) apply(want, i++);
    ASSERT_EQ(got, want.AllMappings()) << "acknowledged " << acked;
    for (int d = 0; d < 50; ++d) {
      const std::string id = "D" + std::to_string(d);
      EXPECT_EQ((*loaded)->GetPreviousPaths(id), want.GetPreviousPaths(id)) << id;
    }
  }
}

class SessionMappingsTest : public MappingTest {};

TEST_F(SessionMappingsTest, SetWritesSortedFileAndLoadReplacesMemory) {
  AgentSessionMappings m(dir_);
  ASSERT_TRUE(m.Load("ep"));
  EXPECT_THAT(m.List("ep"), IsEmpty());
  ASSERT_TRUE(m.Set("ep", "sess-2", "DocTwo"));
  ASSERT_TRUE(m.Set("ep", "sess-1", "DocOne"));
  std::string file = m.GetMappingsPath("ep");
  EXPECT_EQ(file, dir_ + "/episodes/ep/crdt-storage/agent-session-mappings.json");
  EXPECT_EQ(base::ReadFile(file).value(), Golden("agent-session-mappings.golden.json"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  m.SetInMemory("ep", "sess-3", "DocThree");
  EXPECT_EQ(m.Get("ep", "sess-3"), std::make_pair(std::string("DocThree"), true));
  ASSERT_TRUE(m.Load("ep"));
  EXPECT_FALSE(m.Get("ep", "sess-3").second);
  EXPECT_EQ(m.Get("ep", "sess-1").first, "DocOne");
}

TEST_F(SessionMappingsTest, NullAndBrokenFiles) {
  AgentSessionMappings m(dir_);
  ASSERT_TRUE(base::MakeDirs(dir_ + "/episodes/ep/crdt-storage", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(m.GetMappingsPath("ep"), "null", 0600));
  m.SetInMemory("ep", "s", "d");
  ASSERT_TRUE(m.Load("ep"));
  EXPECT_THAT(m.List("ep"), IsEmpty());
  m.SetInMemory("ep", "s", "d");
  ASSERT_TRUE(base::WriteFileAtomic(m.GetMappingsPath("ep"), "{broken", 0600));
  EXPECT_FALSE(m.Load("ep"));
  EXPECT_EQ(m.Get("ep", "s").first, "d");
}

TEST_F(SessionMappingsTest, RefusesUnsafeEpisodeNames) {
  AgentSessionMappings m(dir_);
  EXPECT_FALSE(m.Set("../x", "s", "d"));
  EXPECT_FALSE(m.Load("a/b"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
}

}  // namespace
}  // namespace quirn::automerge

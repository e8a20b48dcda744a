// The file watcher against the world: real inotify on a temporary project,
// real file operations, a real SQLite journal with its outbox; only the
// windows run on a fake clock.
#include "pkg/service/watcher/file_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/hash.h"
#include "pkg/base/process.h"
#include "pkg/base/uuid.h"
#include "pkg/service/testing/file_watcher_fixture_for_test.h"

namespace quirn::service::testing {
namespace {

using Lines = std::vector<std::string>;

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Journal times are whole microseconds.
base::Time Micros(base::Time t) { return base::FromUnixMicros(base::UnixMicros(t)); }

class WatcherTest : public WatcherFixture {
 public:
  void StartWatcher() {
    MakeWatcher();
    ASSERT_TRUE(watcher->Start());
  }
  // A file created after the start and journalled, so its hash is recorded.
  void Recorded(const std::string& rel, const std::string& content) {
    Put(rel, content);
    Barrier();
    CloseWindows();
    ASSERT_NE(peer->RecordedHash(rel), "") << rel;
  }
  void Symlink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Abs(rel).c_str()), 0) << rel;
  }
  void Mkdir(const std::string& rel) { ASSERT_TRUE(base::MakeDirs(Abs(rel), 0755)); }
};

// The typical sequences of renames, copies and atomic saves, each done as
// real file operations.
struct Sequence {
  std::string name;
  std::function<void(WatcherTest&)> before_start;
  std::function<void(WatcherTest&)> run;
  Lines entries;
  std::string log;  // a record the sequence must leave, if any
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class SequenceTest : public WatcherTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(SequenceTest, GivesExactlyTheListedEntries) {
  const Sequence& s = GetParam();
  if (s.before_start) s.before_start(*this);
  StartWatcher();
  s.run(*this);
  Barrier();
  CloseWindows();
  CloseWindows();  // nothing more comes out of a later window
  EXPECT_EQ(Summary(), s.entries);
  if (!s.log.empty()) {
    EXPECT_GE(logs.Count(s.log), 1u) << s.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealFileOperations, SequenceTest,
    ::testing::Values(Sequence{"MoveAfterRecordedChange",
                               nullptr,
                               [](WatcherTest& t) {
                                 t.Recorded("a.txt", "alpha\n");
                                 t.Move("a.txt", "b.txt");
                               },
                               {"create a.txt", "rename b.txt"},
                               "Recorded rename"},
                      Sequence{"MoveWhileCreateWithSameContentIsPending",
                               nullptr,
                               [](WatcherTest& t) {
                                 t.Recorded("a.txt", "alpha\n");
                                 t.Put("b.txt", "alpha\n");
                                 ASSERT_TRUE(
                                     WaitUntil([&] { return t.peer->HasPendingCreate("b.txt"); }));
                                 t.Move("a.txt", "a.txt~");
                               },
                               {"create a.txt", "rename b.txt"},
                               "Recorded rename"},
                      Sequence{"MoveOfFileOnlySeenAtStart",
                               [](WatcherTest& t) { t.Write("a.txt", "from before\n"); },
                               [](WatcherTest& t) { t.Move("a.txt", "b.txt"); },
                               {"create b.txt", "delete a.txt"},
                               "Emitted delete for stale path"},
                      Sequence{"EditorSaveThroughBackupName",
                               nullptr,
                               [](WatcherTest& t) {
                                 t.Recorded("a.txt", "draft\n");
                                 t.Move("a.txt", "a.txt~");
                                 t.Write("a.txt", "final\n");
                                 t.Remove("a.txt~");
                               },
                               {"create a.txt", "modify a.txt"},
                               "Atomic save detected after pending window"},
                      Sequence{"RemoveAndCreateWithinTheWindow",
                               nullptr,
                               [](WatcherTest& t) {
                                 t.Recorded("a.txt", "old\n");
                                 t.Remove("a.txt");
                                 t.Put("a.txt", "new\n");
                               },
                               {"create a.txt", "modify a.txt"},
                               ""},
                      Sequence{"NewFileWithAnotherFilesContent",
                               nullptr,
                               [](WatcherTest& t) {
                                 t.Recorded("a.txt", "shared\n");
                                 t.Write("b.txt", "shared\n");
                               },
                               {"create a.txt", "create b.txt"},
                               "Detected copy"},
                      Sequence{"CreateThenRemove",
                               nullptr,
                               [](WatcherTest& t) {
                                 t.Put("c.txt", "brief\n");
                                 ASSERT_TRUE(
                                     WaitUntil([&] { return t.peer->HasPendingCreate("c.txt"); }));
                                 t.Remove("c.txt");
                               },
                               // Never journalled, so nothing is left of it.
                               {},
                               ""}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST_F(WatcherTest, EntriesCarryTheFileAndTheRenameItsExactMetadata) {
  StartWatcher();
  Put("a<&>.txt", "hello\n");
  Barrier();
  CloseWindows();
  const base::Time mtime = Micros(ModTime("a<&>.txt"));

  std::vector<journal::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);  // the barrier's too
  journal::Entry want;
  want.ID = entries[0].ID;
  want.Timestamp = mtime;
  want.Source = "filesystem";
  want.Type = "file_change";
  want.FilePath = "a<&>.txt";
  want.ContentHash = base::Sha256Hex("hello\n");
  want.ChangeType = "create";
  want.ActorHost = "lab-host";
  want.ActorUsername = "ada";
  want.Payload = "hello\n";
  EXPECT_EQ(entries[0], want);
  auto id = base::ParseUuid(entries[0].ID);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Version(), 4);

  Move("a<&>.txt", "b>.txt");
  Barrier();
  CloseWindows();
  entries = Entries();
  ASSERT_EQ(entries.size(), 4u);
  const journal::Entry& rename = entries[2];
  EXPECT_TRUE(base::IsValidUuid(rename.ID));
  EXPECT_NE(rename.ID, entries[0].ID);
  want.ID = rename.ID;
  want.FilePath = "b>.txt";
  want.ChangeType = "rename";
  want.Operation = "a<&>.txt";
  // The commit came at the new name's notification, 1 s after the start;
  // the move is dated then, not by the file's own time.
  want.Timestamp = *base::ParseRFC3339("2024-05-01T10:00:01.25Z");
  want.Payload =
      R"({"oldPath":"a\u003c\u0026\u003e.txt","newPath":"b\u003e.txt","reason":"rename-late",)"
      R"("detectedAt":"2024-05-01T10:00:01.25Z"})";
  EXPECT_EQ(rename, want);

  // The snapshot learnt each change after its entry was journalled.
  const std::string hash = base::Sha256Hex("hello\n");
  Lines calls = catchup->Calls();
  std::erase_if(calls,
                [](const std::string& c) { return c.find("barrier-") != std::string::npos; });
  EXPECT_EQ(calls, (Lines{"upsert a<&>.txt " + hash + " 6", "remove a<&>.txt",
                          "upsert b>.txt " + hash + " 6"}));
  EXPECT_EQ(catchup->Rows().front().MTime, ModTime("b>.txt"));
  EXPECT_EQ(catchup->Rows().front().Mode, 0644u);
}

TEST_F(WatcherTest, FiltersLeaveOutWhatIsNotTheProjectsOwnChange) {
  Write("kept.txt", "kept\n");
  StartWatcher();
  EXPECT_EQ(watcher->Start().error().message(), "file watcher already running");

  Put(".gitignore", "ignored.txt\n");
  Put(".quirnignore", "also-ignored.txt\n");
  Barrier();  // both reloads are done
  Put("ignored.txt", "x\n");
  Put("also-ignored.txt", "x\n");
  Mkdir("sub");
  ASSERT_TRUE(WaitUntil([&] {
    Lines w = peer->WatchList();
    return std::find(w.begin(), w.end(), Abs("sub")) != w.end();
  }));
  Put("sub/.quirnignore", "");
  Put("sub/.gitignore", "below-the-root\n");
  for (const char* name :
       {"4913", "a.swp", "a.swx", "a~", "a~.txt", "#a#", "#", "x.quirn-tmp", "y.ambrel-tmp.json"}) {
    Put(name, std::string("artefact ") + name);
  }
  Put("a#", "hash at the end\n");
  Put("#a", "hash at the start\n");
  ASSERT_EQ(::chmod(Abs("kept.txt").c_str(), 0600), 0);  // attributes only
  Write("new.txt", "created and written\n");

  // Larger than the limit: skipped before anything is read.
  const std::string sparse = staging + "/sparse.bin";
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, FileWatcher::kMaxFileSize + 1), 0);
  ::close(fd);
  ASSERT_EQ(::rename(sparse.c_str(), Abs("sparse.bin").c_str()), 0);

  Barrier();
  CloseWindows();
  EXPECT_EQ(Sorted(Summary()),
            Sorted({"create sub/.gitignore", "create a#", "create #a", "create new.txt"}));
  EXPECT_EQ(logs.Count("Detected project ignore file change, reloading ignore rules"), 2u);
  EXPECT_EQ(logs.Count("Detected .quirnignore change, reloading ignore rules"), 1u);
  EXPECT_GE(logs.Count("Skipping chmod-only event"), 1u);
  auto too_big = logs.WithMessage("Skipping file exceeding maximum blob size");
  ASSERT_EQ(too_big.size(), 1u);
  EXPECT_EQ(too_big[0].attrs["path"], "sparse.bin");
  EXPECT_EQ(too_big[0].attrs["sizeBytes"], "1073741825");
  EXPECT_EQ(too_big[0].attrs["limitBytes"], "1073741824");
  EXPECT_EQ(too_big[0].attrs["component"], "watcher");
}

TEST_F(WatcherTest, CopiedTreeIsWatchedPerFolderAndJournalledPerFile) {
  Write(".gitignore", "node_modules/\n*.log\n");
  StartWatcher();
  Recorded("orig.txt", "shared content\n");

  const std::string tree = staging + "/tree";
  for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "shared content\n"},
           {"b.txt", "bee\n"},
           {"sub/c.txt", "sea\n"},
           {"sub/deeper/d.txt", "dee\n"},
           {"sub/trace.log", "ignored file\n"},
           {"node_modules/x.js", "ignored folder\n"},
           // Never recorded, whether a notification or the scan meets them.
           {"sub/.quirnignore", ""},
           {"sub/a.swp", "editor artefact\n"},
           {"sub/deeper/d.txt.quirn-tmp", "half of a write\n"}}) {
    ASSERT_TRUE(base::MakeDirs(base::path::Join(tree, rel + "/.."), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(tree, rel), content, 0644));
  }
  const int64_t watched_before = watcher->GetStats().FilesWatched;
  {
    // The copy lands while the pipeline waits, so that the scan of the new
    // folder meets the whole tree and no notification from inside it races
    // the scan.
    auto hold = peer->HoldPipeline();
    auto cp = base::Run(base::Context::Background(), {"cp", "-r", tree, Abs("copy")}, {});
    ASSERT_TRUE(cp && cp->Success());
  }
  Barrier();
  CloseWindows();

  EXPECT_EQ(Sorted(Summary()), Sorted({"create orig.txt", "create copy/a.txt", "create copy/b.txt",
                                       "create copy/sub/c.txt", "create copy/sub/deeper/d.txt"}));
  for (const journal::Entry& e : Entries()) {
    if (e.FilePath == "copy/a.txt") {
      EXPECT_EQ(e.Operation, "copy");
      EXPECT_EQ(e.ParentID, "orig.txt");
    }
  }
  Lines watches = peer->WatchList();
  for (const char* dir : {"copy", "copy/sub", "copy/sub/deeper"}) {
    EXPECT_NE(std::find(watches.begin(), watches.end(), Abs(dir)), watches.end()) << dir;
  }
  EXPECT_EQ(std::find(watches.begin(), watches.end(), Abs("copy/node_modules")), watches.end());
  EXPECT_EQ(watcher->GetStats().FilesWatched, watched_before + 3);
  EXPECT_EQ(logs.Count("Tracked existing file in new directory"), 4u);
  EXPECT_TRUE(peer->Known("copy/sub/deeper/d.txt"));
}

TEST_F(WatcherTest, FileGoneWithoutNotificationIsSyntheticDeleteOnlyAfterInitialSync) {
  Write("dir/f.txt", "will vanish\n");
  skip_list->Stop();  // its sweep would be a second wait on the clock
  StartWatcher();
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the flush and reconcile task waits
  ASSERT_TRUE(peer->DropWatch(Abs("dir")));
  Remove("dir/f.txt");  // nothing tells the watcher

  clock->Advance(std::chrono::seconds(2));  // a reconcile tick, 2 s after the start
  ASSERT_TRUE(clock->WaitForWaiters(1));    // the tick is done
  EXPECT_EQ(Summary(), Lines{});
  EXPECT_TRUE(peer->Known("dir/f.txt"));

  watcher->MarkInitialSyncDone();
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return !Summary().empty(); }));
  std::vector<journal::Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ChangeType, "delete");
  EXPECT_EQ(entries[0].FilePath, "dir/f.txt");
  EXPECT_EQ(entries[0].Source, "filesystem");
  EXPECT_EQ(entries[0].ContentHash, "");
  EXPECT_EQ(entries[0].Timestamp, Micros(clock->Now()));
  EXPECT_FALSE(peer->Known("dir/f.txt"));
  EXPECT_EQ(catchup->Calls(), Lines{});  // a synthetic delete leaves the snapshot alone
  EXPECT_EQ(logs.Count("Initial sync complete, reconciler unblocked"), 1u);
}

TEST_F(WatcherTest, ReconciliationWaitsForTheGraceAndSparesSkippedPaths) {
  MakeWatcher();  // not started: the passes are run by hand
  peer->MarkKnown("gone.txt");
  peer->MarkKnown("skipped.txt");
  peer->MarkKnown("linked.txt");
  Symlink("/nonexistent-target", "linked.txt");  // dangling, but there
  skip_list->AddWithDuration(Abs("skipped.txt"), std::nullopt, std::chrono::hours(1));
  watcher->MarkInitialSyncDone();

  clock->Advance(std::chrono::milliseconds(1499));
  peer->Reconcile();
  EXPECT_EQ(Summary(), Lines{});
  clock->Advance(std::chrono::milliseconds(1));
  peer->Reconcile();
  EXPECT_EQ(Summary(), (Lines{"delete gone.txt"}));
  EXPECT_FALSE(peer->Known("skipped.txt"));  // forgotten, without an entry
  EXPECT_TRUE(peer->Known("linked.txt"));
  EXPECT_EQ(logs.Count("Skipped synthetic delete (skiplist)"), 1u);
}

TEST_F(WatcherTest, LinksLeadingOutOfTheProjectBringNoContentIn) {
  const std::string home = staging + "/home";
  ASSERT_TRUE(base::MakeDirs(home + "/secretdir", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/secret.txt", "TOP SECRET\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/secretdir/s.txt", "TOP SECRET\n", 0600));
  StartWatcher();
  Recorded("a.txt", "mine\n");

  Symlink(home + "/secret.txt", "evil.txt");  // a new link to a file outside
  Symlink(home + "/secretdir", "evildir");    // and to a folder outside
  Remove("a.txt");                            // a known file replaced by one
  Symlink(home + "/secret.txt", "a.txt");
  const std::string tree = staging + "/tree";  // a folder moved in that holds one
  ASSERT_TRUE(base::MakeDirs(tree, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tree + "/ok.txt", "fine\n", 0644));
  ASSERT_EQ(::symlink((home + "/secret.txt").c_str(), (tree + "/link.txt").c_str()), 0);
  ASSERT_EQ(::rename(tree.c_str(), Abs("tree").c_str()), 0);
  Barrier();
  CloseWindows();

  EXPECT_EQ(Summary(), (Lines{"create a.txt", "create tree/ok.txt", "delete a.txt"}));
  for (const journal::Entry& e : Entries()) {
    EXPECT_EQ(e.Payload.find("TOP SECRET"), std::string::npos) << e.FilePath;
  }
  Lines watches = peer->WatchList();
  EXPECT_EQ(std::find(watches.begin(), watches.end(), Abs("evildir")), watches.end());
  EXPECT_FALSE(peer->Known("evil.txt"));
  EXPECT_FALSE(peer->Known("tree/link.txt"));
  EXPECT_GE(logs.Count("Skipping file that leads outside the project"), 3u);
}

// The daemon arms the watcher before its start-up scan: what changes
// between that and the start waits in order and is handled once it starts.
TEST_F(WatcherTest, ChangesMadeWhileArmedAreHandledAtStart) {
  Put("old.txt", "before\n");
  MakeWatcher();
  ASSERT_TRUE(watcher->Arm());
  ASSERT_TRUE(watcher->Arm());  // once armed, nothing more
  Put("during.txt", "made while the start-up ran\n");
  Write("old.txt", "changed while armed\n");
  Put("gone.txt", "created and removed while armed\n");
  Remove("gone.txt");
  EXPECT_TRUE(peer->Known("old.txt"));
  EXPECT_EQ(Summary(), Lines{});
  ASSERT_TRUE(watcher->Start());
  Barrier();
  CloseWindows();
  EXPECT_EQ(Sorted(Summary()), (Lines{"create during.txt", "modify old.txt"}));
  EXPECT_EQ(logs.Count("Watcher started"), 1u);
}

TEST_F(WatcherTest, ArmedWatcherStopsWithoutStarting) {
  MakeWatcher();
  ASSERT_TRUE(watcher->Arm());
  Put("late.txt", "never handled\n");
  EXPECT_TRUE(watcher->Stop());
  EXPECT_TRUE(watcher->Stop());
  EXPECT_EQ(Summary(), Lines{});
  EXPECT_EQ(logs.Count("Watcher started"), 0u);
}

// Only regular files and links to them are recorded: a FIFO, a socket or a
// link to one has no content to keep, and opening one would wait for a
// writer and stop the watcher.
TEST_F(WatcherTest, FIFOsSocketsAndLinksToThemAreNotRecorded) {
  StartWatcher();
  ASSERT_EQ(::mkfifo(Abs("pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Abs("sock");
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.data(), sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  Put("file.txt", "plain\n");
  Symlink("file.txt", "to-file.txt");
  Symlink("pipe", "to-pipe");
  // A folder moved in, found by its scan.
  const std::string tree = staging + "/tree";
  ASSERT_TRUE(base::MakeDirs(tree, 0755));
  ASSERT_EQ(::mkfifo((tree + "/inner-pipe").c_str(), 0644), 0);
  ASSERT_TRUE(base::WriteFileAtomic(tree + "/inner.txt", "inner\n", 0644));
  ASSERT_EQ(::rename(tree.c_str(), Abs("tree").c_str()), 0);
  // A writer on the FIFO after all that must not become a version.
  Barrier();
  const int pipe_fd = ::open(Abs("pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_fd, 0);
  ASSERT_EQ(::write(pipe_fd, "bytes\n", 6), 6);
  Barrier();
  CloseWindows();
  ::close(pipe_fd);
  ::close(sock);

  EXPECT_EQ(Sorted(Summary()),
            Sorted({"create file.txt", "create to-file.txt", "create tree/inner.txt"}));
  EXPECT_FALSE(peer->Known("tree/inner-pipe"));
  EXPECT_GE(logs.Count("Skipping entry that is not a regular file"), 3u);
}

// A name that is not valid UTF-8 cannot be held by the record: the file is
// passed over with one WARN for its path, however often it changes, and
// counted for the status report; its neighbours are recorded as ever.
TEST_F(WatcherTest, NamesThatAreNotUTF8AreCountedNotRecorded) {
  auto ignore = NewIgnoreManagerWithGitIgnore(root, {}, false, true).value();
  MakeWatcher(ignore);
  ASSERT_TRUE(watcher->Start());
  const std::string bad = "bad\xffname.txt";
  Put(bad, "one\n");
  Write(bad, "two\n");
  Write(bad, "three\n");
  Put("good.txt", "fine\n");
  const std::string bad_dir = "dir\xfe";
  const std::string tree = staging + "/tree";
  ASSERT_TRUE(base::MakeDirs(tree, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tree + "/inside.txt", "x\n", 0644));
  ASSERT_EQ(::rename(tree.c_str(), Abs(bad_dir).c_str()), 0);
  Barrier();
  CloseWindows();

  EXPECT_EQ(Summary(), (Lines{"create good.txt"}));
  EXPECT_EQ(logs.Count("Not recording path whose name is not valid UTF-8"), 2u);
  EXPECT_EQ(ignore->UnrecordablePaths(), 2u);
  EXPECT_FALSE(peer->Known(bad));
}

// A pattern that backtracks without bound in a plain wildcard matcher holds
// up nothing: a deep folder moved in is scanned and a later edit at the root
// is recorded.
TEST_F(WatcherTest, ABacktrackingIgnorePatternStallsNothing) {
  Write(".quirnignore", "**/**/**/**/**/a*a*a*a*a*a*a*b\n");
  StartWatcher();
  const std::string tree = staging + "/deep";
  std::string dir = tree;
  for (int i = 0; i < 10; ++i) {
    dir += "/" + std::string(12, 'a');
    ASSERT_TRUE(base::MakeDirs(dir, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + std::string(30, 'a'), "x\n", 0644));
  }
  ASSERT_EQ(::rename(tree.c_str(), Abs("deep").c_str()), 0);
  Put("root.txt", "edited\n");
  Barrier();
  CloseWindows();
  const Lines summary = Summary();
  EXPECT_NE(std::find(summary.begin(), summary.end(), "create root.txt"), summary.end());
  EXPECT_EQ(summary.size(), 11u);
}

TEST_F(WatcherTest, StopOfStoppedWatcherIsNoError) {
  StartWatcher();
  EXPECT_TRUE(watcher->Stop());
  EXPECT_TRUE(watcher->Stop());
  EXPECT_EQ(logs.Count("Watcher started"), 1u);
}

}  // namespace
}  // namespace quirn::service::testing

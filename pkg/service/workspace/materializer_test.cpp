// The materializer against the real document manager, skip list, file
// watcher and outbox table of a temporary project, on a fake clock.
#include "pkg/service/workspace/materializer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/notifier.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/service/testing/file_watcher_fixture_for_test.h"
#include "pkg/service/workspace/workspace.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::service {
namespace {

using testing::WaitUntil;

// Takes file changes through the route from recorded version to disk. A test saves versions to the
// document manager, offers an event for the path, waits until the event has left the queue, moves
// the fake clock by a batch interval and then compares the file and the outbox rows. Because time
// moves only on request, a write that is pending stays pending until the test ticks, while
// deletions are reported without a tick. Some tests leave the queue out and call the workspace
// pass, the integration writer or the path checks directly on the same project, skip list and blob
// cache.
struct Message {
  std::string type;
  base::json::Json payload;
  // The payload as stored, kept beside the parsed form because one test compares it byte for byte,
  // key order included.
  std::string raw;
};

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. If lstat fails the test is marked
// failed and 0 comes back.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class MaterializerTest : public testing::WatcherFixture {
 protected:
  void SetUp() override {
    // Runs first because the root, clock, skip list and store used below belong to the base
    // fixture.
    WatcherFixture::SetUp();
    ::umask(022);
    auto made = crdt::NewManagerWithProjectRoot(root, root + "/.quirn");
    ASSERT_TRUE(made) << made.error().message();
    crdt = *made;
    ASSERT_TRUE(crdt->SetActiveEpisode("main"));
    cache = *blob::NewCache(root + "/.quirn");
    materializer = NewMaterializer(MaterializerParams{.CRDT = crdt,
                                                      .SkipList = skip_list,
                                                      .ProjectRoot = root,
                                                      .BlobCache = cache,
                                                      .Clock = clock,
                                                      .Rules = {}});
    // Set before a test can call Start, so the outcome of the first event already has a place to
    // go; Messages() reads those rows back.
    materializer->SetOutboxStore(store);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT ended SetUp early, so both pointers may still be
    // null here. The materializer stops before the document manager it works with shuts down.
    if (materializer) materializer->Stop();
    if (crdt) (void)crdt->Shutdown();
    WatcherFixture::TearDown();
  }

  // A change recorded as it arrives from another episode; its document id.
  std::string Save(const std::string& path, const std::string& content,
                   const std::string& change_type = "modify") {
    // Only the document gains a version; a test that needs the file in the tree calls Write as
    // well. Repeated calls for one path build up its history, oldest first, and the later checks
    // against the disk depend on that history.
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = content;
    change.ChangeType = change_type;
    change.ExchangeID = "ex-1";
    change.Timestamp = clock->Now();
    change.Source = "integration";
    EXPECT_TRUE(crdt->SaveFileChange(change));
    auto id = crdt->GetDocumentIDForFile(path);
    EXPECT_TRUE(id) << path;
    return id.value_or("");
  }

  // ChangedAt is the zero time by default; a test that checks the reported change time sets it on
  // the returned event.
  MaterializerEvent Event(const std::string& path, const std::string& id,
                          const std::string& change_type = "modify") {
    return MaterializerEvent{.Episode = "main",
                             .DocumentID = id,
                             .FilePath = path,
                             .ChangeType = change_type,
                             .ExchangeID = "ex-1",
                             .ChangedAt = base::kZeroTime};
  }

  std::vector<Message> Messages() {
    std::vector<Message> out;
    // Type and payload are joined by a tab and rows are split at newlines. That works because JSON
    // escapes both characters inside strings, so a compact payload stays on one line and the first
    // tab is the separator.
    const std::string rows =
        sqlite::testing::QueryText(*journal->DB(),
                                   "SELECT type || char(9) || payload FROM outbox_messages "
                                   "WHERE topic = 'materialization.write' ORDER BY id");
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      size_t tab = line.find('\t');
      std::string raw = line.substr(tab + 1);
      out.push_back({line.substr(0, tab), *base::json::Parse(raw), raw});
    }
    return out;
  }
  // Returns as soon as at least n rows exist, so it does not prove that there are no more. Tests
  // that care about extra messages compare the exact count afterwards.
  bool WaitMessages(size_t n) {
    return WaitUntil([&] { return Messages().size() >= n; });
  }
  // One batch tick on the clock.
  void Tick() { clock->Advance(Materializer::kBatchInterval); }

  std::shared_ptr<crdt::Manager> crdt;
  std::shared_ptr<blob::Cache> cache;
  std::shared_ptr<Materializer> materializer;
};

TEST_F(MaterializerTest, AnIntegratedChangeIsWrittenThroughItsTemporaryFileAndNotJournalled) {
  // The real watcher runs while the file is written, so the end of the test can show that it did
  // not record the write as the user's.
  MakeWatcher();
  ASSERT_TRUE(watcher->Start());
  const std::string id = Save("src/f.txt", "from the other episode\n");
  // Watching the folder the write lands in shows the temporary name.
  ASSERT_TRUE(base::MakeDirs(Abs("src"), 0755));
  // The watch is in place before the event is offered, so the first name it reports is the first
  // one the write creates. The folder is made by hand because a watch needs one that exists.
  auto watch = *base::NewNotifier();
  ASSERT_TRUE(watch->Add(Abs("src")));
  materializer->Start();

  MaterializerEvent event = Event("src/f.txt", id);
  // A change time of its own lets the payload check tell changedAt from materializedAt. The
  // fraction is printed without trailing zeros: .500 comes back as .5.
  event.ChangedAt = *base::ParseRFC3339("2024-05-01T09:59:59.500Z");
  ASSERT_TRUE(materializer->HandleEvent(event));
  // The tick has to wait for this. If the clock moved before the event left the queue, the batch
  // could find nothing to write, and no later tick would come.
  ASSERT_TRUE(WaitUntil([&] { return materializer->PendingWrites() == 1; }));
  Tick();
  ASSERT_TRUE(WaitMessages(1));

  EXPECT_EQ(*base::ReadFile(Abs("src/f.txt")), "from the other episode\n");
  // 0644 follows from the umask of 022 fixed in SetUp, whatever the environment of the test run
  // has.
  EXPECT_EQ(ModeOf(Abs("src/f.txt")), 0644);
  EXPECT_FALSE(base::FileExists(Abs("src/f.txt.quirn-tmp")));
  // The notifier's reader thread may still be delivering: read up to the
  // event of the target itself.
  std::vector<std::string> seen;
  {
    // Real time, not the fake clock: the limit turns an event that never arrives into a failed
    // expectation instead of a hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    while (auto e = watch->Events().Receive(ctx)) {
      seen.push_back(e->String());
      if (e->name == Abs("src/f.txt")) break;
    }
    cancel();
  }
  ASSERT_FALSE(seen.empty());
  // The temporary name coming first shows that the bytes were not written straight into the
  // target, where a reader could meet half a file.
  EXPECT_EQ(seen.front().find("f.txt.quirn-tmp") != std::string::npos, true) << seen.front();

  std::vector<Message> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "completed");
  // Compared as text, so key order counts too: keys are in byte order, which puts changeType
  // before changedAt because 'T' sorts before 'd'. The 23 bytes are the 22 visible characters and
  // the newline.
  EXPECT_EQ(messages[0].raw,
            "{\"bytes\":23,\"changeType\":\"modify\",\"changedAt\":\"2024-05-01T09:59:59.5Z\","
            "\"documentId\":\"" +
                id +
                "\",\"episode\":\"main\",\"exchangeId\":\"ex-1\",\"filePath\":\"src/f.txt\","
                "\"materializedAt\":\"2024-05-01T10:00:00.75Z\",\"status\":\"completed\"}");

  // An empty summary only means something once the watcher has dealt with what it saw, so it is
  // read after these two calls.
  Barrier();
  CloseWindows();
  EXPECT_TRUE(Summary().empty()) << ::testing::PrintToString(Summary());
  watch->Close();
}

TEST_F(MaterializerTest, ChangesOfOnePathInQuickSuccessionAreWrittenOnceWithTheLast) {
  materializer->Start();
  const std::string id = Save("a.txt", "first");
  ASSERT_TRUE(materializer->HandleEvent(Event("a.txt", id)));
  // The first change must be pending before the second is offered, so the second really meets a
  // waiting write of the same path.
  ASSERT_TRUE(WaitUntil([&] { return materializer->PendingWrites() == 1; }));
  // Has to stay below the batch interval; otherwise "first" would be written on its own and a.txt
  // would be reported twice.
  clock->Advance(std::chrono::milliseconds(100));
  Save("a.txt", "second");
  // Offered without a change type; the message is still expected to say "modify".
  ASSERT_TRUE(materializer->HandleEvent(Event("a.txt", id, "")));
  // A change of another path behind it tells when the second was taken in.
  const std::string probe = Save("probe.txt", "p");
  ASSERT_TRUE(materializer->HandleEvent(Event("probe.txt", probe)));
  // Pending writes are counted by path: the two events of a.txt count once and the probe once,
  // which gives 2. Without the probe the count would be 1 both before and after the second event.
  ASSERT_TRUE(WaitUntil([&] { return materializer->PendingWrites() == 2; }));

  Tick();
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(*base::ReadFile(Abs("a.txt")), "second");
  int writes_of_a = 0;
  for (const Message& m : Messages()) {
    if (base::json::GetString(m.payload, "filePath") != "a.txt") continue;
    ++writes_of_a;
    EXPECT_EQ(m.type, "completed");
    // 6 is the length of "second"; "first" would have given 5.
    EXPECT_EQ(base::json::GetInt(m.payload, "bytes"), 6);
    EXPECT_EQ(base::json::GetString(m.payload, "changeType"), "modify");
  }
  EXPECT_EQ(writes_of_a, 1);
}

TEST_F(MaterializerTest, ADeletionRemovesTheFileAndEveryEmptiedFolderButNotTheRoot) {
  materializer->Start();
  Write("a/b/c.txt", "c");
  Write("keep.txt", "k");
  // The content on disk is recorded as a version before the deletion. Without it the file would
  // look like a hand edit and the deletion would leave it alone.
  Save("a/b/c.txt", "c");
  const std::string c = Save("a/b/c.txt", "", "delete");
  Save("keep.txt", "k");
  const std::string k = Save("keep.txt", "", "delete");
  // Spaces and capitals in the change type must not matter; the message checked at the end carries
  // the plain "delete".
  ASSERT_TRUE(materializer->HandleEvent(Event("a/b/c.txt", c, " Delete ")));
  ASSERT_TRUE(WaitMessages(1));
  // Only c.txt was deleted: that empties b, and removing b empties a, so the whole chain goes.
  EXPECT_FALSE(base::FileExists(Abs("a")));
  // Its deletion is already recorded in the document, but no event was offered for it, so the file
  // is still there.
  EXPECT_TRUE(base::FileExists(Abs("keep.txt")));

  // Deleting what is already gone, at the top level: the root stays.
  ::unlink(Abs("keep.txt").c_str());
  // "remove" is accepted as another word for a deletion, and a file that is already missing counts
  // as completed with 0 bytes.
  ASSERT_TRUE(materializer->HandleEvent(Event("keep.txt", k, "remove")));
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_TRUE(base::FileExists(root));
  for (const Message& m : Messages()) {
    EXPECT_EQ(m.type, "completed");
    EXPECT_EQ(base::json::GetInt(m.payload, "bytes"), 0);
  }
  EXPECT_EQ(base::json::GetString(Messages()[0].payload, "changeType"), "delete");
}

TEST_F(MaterializerTest, ADeletionDropsAWriteOfThePathStillPending) {
  materializer->Start();
  const std::string id = Save("x.txt", "x");
  ASSERT_TRUE(materializer->HandleEvent(Event("x.txt", id)));
  // Offered straight after the write with no wait between them; the queue keeps their order, so
  // the deletion finds the write still pending. No tick is needed for its message.
  ASSERT_TRUE(materializer->HandleEvent(Event("x.txt", id, "delete")));
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(materializer->PendingWrites(), 0u);
  // Two further batches give a write that was not dropped the chance to show up, as a file or as a
  // second message.
  Tick();
  Tick();
  materializer->Stop();
  EXPECT_FALSE(base::FileExists(Abs("x.txt")));
  ASSERT_EQ(Messages().size(), 1u);
}

TEST_F(MaterializerTest, AFolderAtTheTargetIsReportedOnceAndNotTriedAgain) {
  materializer->Start();
  const std::string id = Save("d.txt", "content");
  ASSERT_TRUE(base::MakeDirs(Abs("d.txt"), 0755));
  ASSERT_TRUE(materializer->HandleEvent(Event("d.txt", id)));
  ASSERT_TRUE(WaitUntil([&] { return materializer->PendingWrites() == 1; }));
  Tick();
  ASSERT_TRUE(WaitMessages(1));
  // The entry leaves the pending set although the write failed. If it stayed, each of the ticks
  // below would try again and add another message.
  EXPECT_EQ(materializer->PendingWrites(), 0u);
  Tick();
  Tick();
  materializer->Stop();
  std::vector<Message> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "failed");
  // The size of the content that was to be written ("content" is 7 bytes), not of anything on
  // disk.
  EXPECT_EQ(base::json::GetInt(messages[0].payload, "bytes"), 7);
  EXPECT_EQ(base::json::GetString(messages[0].payload, "error"), "not written: a folder");
  EXPECT_FALSE(base::FileExists(Abs("d.txt.quirn-tmp")));
}

// The tree is the user's: a change is written or removed only while the disk
// holds one of the document's earlier versions (or nothing, for a new file).
TEST_F(MaterializerTest, AFileEditedSinceItsEarlierVersionIsLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;  // the document's, oldest first
    std::optional<std::string> disk;    // nullopt: no file
    std::string change_type = "modify";
    std::optional<std::string> after;  // nullopt: no file
    // Rows name a status only when they expect "failed".
    std::string status = "completed";
  };
  // "typed" matches no version of its document, so it counts as the user's work and stays. The
  // match may be with any earlier version: with v1, v2 and v3 recorded, a disk still at v1 goes
  // straight to v3.
  const Case cases[] = {
      {"the earlier version is replaced", {"v1", "v2"}, "v1", "modify", "v2"},
      {"an older version is replaced too", {"v1", "v2", "v3"}, "v1", "modify", "v3"},
      {"a new document's file is made", {"new"}, std::nullopt, "create", "new"},
      {"the disk holds it already", {"v1", "v2"}, "v2", "modify", "v2"},
      {"a hand edit stays", {"v1", "v2"}, "typed", "modify", "typed", "failed"},
      {"a file where the document had none stays", {"new"}, "mine", "create", "mine", "failed"},
      {"a deletion removes the earlier version", {"v1", ""}, "v1", "delete", std::nullopt},
      {"a deletion leaves a hand edit", {"v1", ""}, "typed", "delete", "typed", "failed"},
  };
  materializer->Start();
  size_t messages = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a path of its own, so no document inherits versions from another row.
    const std::string path = "case" + std::to_string(n++) + ".txt";
    std::string id;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      // Only the newest version carries the row's change type. For {"v1", ""} with "delete" this
      // saves v1 as a modification and then the deletion.
      const bool last = i + 1 == c.versions.size();
      id = Save(path, c.versions[i], last ? c.change_type : "modify");
    }
    if (c.disk) Write(path, *c.disk);
    ASSERT_TRUE(materializer->HandleEvent(Event(path, id, c.change_type)));
    // The table mixes writes, which wait for a batch, with deletions, which do not. Ticking on
    // each poll serves both, and the count from the earlier rows tells when this row's message has
    // arrived.
    ASSERT_TRUE(WaitUntil([&] {
      Tick();
      return Messages().size() > messages;
    }));
    ++messages;
    EXPECT_EQ(Messages().back().type, c.status) << Messages().back().raw;
    EXPECT_EQ(base::ReadFile(Abs(path)).value_or("<none>"), c.after.value_or("<none>"));
  }
  materializer->Stop();
  // Checked after the stop: no row was reported a second time by the ticks of later rows.
  EXPECT_EQ(Messages().size(), messages);
}

// The pass at a start over files that were only ever written here from
// their documents (a clone's): the catch-up snapshot is then the one record
// of what the tree held.
TEST_F(MaterializerTest, AStartsPassReadsTheSnapshotOfFilesNothingJournalled) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;  // the document's, oldest first
    // This tells two missing files apart: without a row the tree never held the file, so it is
    // made; with a row the user removed it, so it stays away.
    std::optional<std::string> row;     // the snapshot's content; nullopt: no row
    std::optional<std::string> disk;    // nullopt: no file
    std::optional<std::string> after;   // nullopt: no file
  };
  const Case cases[] = {
      {"a fresh clone's missing file is made", {"v1"}, std::nullopt, std::nullopt, "v1"},
      {"a file deleted while stopped stays deleted", {"v1"}, "v1", std::nullopt, std::nullopt},
      {"a file deleted while stopped stays deleted after a newer version", {"v1", "v2"}, "v1",
       std::nullopt, std::nullopt},
      {"a version received meanwhile replaces the unchanged file", {"v1", "v2"}, "v1", "v1", "v2"},
      {"a file edited while stopped stays", {"v1", "v2"}, "v1", "typed", "typed"},
  };
  std::vector<journal::CatchupSnapshotFile> rows;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "case" + std::to_string(n++) + ".txt";
    for (const std::string& v : c.versions) Save(path, v);
    if (c.row) {
      // The file exists here only to give the row a real modification time and mode; it is
      // unlinked again below, and the disk state of the case is set up separately. In the case
      // that has v1 in both places the file is therefore written twice, and its time can be later
      // than the row's.
      Write(path, *c.row);
      struct stat st {};
      ASSERT_EQ(::stat(Abs(path).c_str(), &st), 0);
      rows.push_back({.Path = path,
                      .ContentHash = base::Sha256Hex(*c.row),
                      .Size = static_cast<int64_t>(c.row->size()),
                      .MTime = ModTime(path),
                      .Mode = st.st_mode,
                      .LastJournalID = "",
                      .UpdatedAt = clock->Now()});
      ASSERT_EQ(::unlink(Abs(path).c_str()), 0);
    }
    if (c.disk) Write(path, *c.disk);
  }
  // Four of the five cases add a row; the fresh clone's has none.
  ASSERT_TRUE(journal->UpsertCatchupSnapshotFiles(base::Context::Background(), rows));

  // No event, queue or tick is involved: the result is on disk when the call returns.
  auto pass = MaterializeWorkspace(
      WorkspaceSources{.ProjectRoot = root, .CRDT = crdt, .Journal = journal, .BlobCache = cache,
                       .SkipList = skip_list, .Rules = {}},
      "main", WorkspacePass{.Leaving = "", .KeepOfflineEdits = true});
  ASSERT_TRUE(pass) << pass.error().message();
  // Counting restarts so that the same names come up in the same order as in the first loop.
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "case" + std::to_string(n++) + ".txt";
    EXPECT_EQ(base::ReadFile(Abs(path)).value_or("<none>"), c.after.value_or("<none>"));
  }
}

// The question before an integration names what its writes then lose on
// disk, and where each is kept: a file that holds the running episode's
// content from before is in its history; any other content goes to the
// backup folder. A file that gains its content, or holds it already, or is
// not the daemon's to write, is not named.
TEST_F(MaterializerTest, AnIntegrationPreviewNamesWhatItsWritesLoseAndWhereItIsKept) {
  Write("as-recorded.txt", "before");
  Write("hand-edited.txt", "typed by hand");
  Write("gone-as-recorded.txt", "before");
  Write("gone-hand-edited.txt", "typed by hand");
  Write("already.txt", "after");
  Write("ignored.log", "before");
  // Each entry is a path, its content before and its content after; nullopt on either side means
  // no file there.
  const std::vector<AppliedTreeChange> changes = {
      {"already.txt", "before", "after"},
      {"as-recorded.txt", "before", "after"},
      {"created.txt", std::nullopt, "new"},
      {"gone-as-recorded.txt", "before", std::nullopt},
      {"gone-hand-edited.txt", "before", std::nullopt},
      {"hand-edited.txt", "before", "after"},
      {"ignored.log", "before", "after"},
  };
  WorkspaceSources sources{.ProjectRoot = root,
                           .CRDT = crdt,
                           .Journal = nullptr,
                           .BlobCache = cache,
                           .SkipList = skip_list,
                           .Rules = {}};
  // Makes ignored.log a file that is not to be written, although its content matches the "before"
  // of its change.
  sources.Rules.Ignored = [](const std::string& path) { return path.ends_with(".log"); };
  auto listed = [](const std::vector<TreeLoss>& files) {
    std::vector<std::string> out;
    for (const TreeLoss& f : files) out.push_back(f.FilePath + " in " + f.KeptIn);
    return out;
  };
  // Must run before the writes, on the same sources and changes, because it compares the changes
  // with what the disk holds now.
  const TreePreview preview = PreviewApplied(sources, changes, "main");
  EXPECT_EQ(
      listed(preview.Overwritten),
      (std::vector<std::string>{"as-recorded.txt in main", "hand-edited.txt in .quirn/backups"}));
  EXPECT_EQ(listed(preview.Removed),
            (std::vector<std::string>{"gone-as-recorded.txt in main",
                                      "gone-hand-edited.txt in .quirn/backups"}));
  // The key names are part of the output, and an empty list is encoded as [] and not left out.
  EXPECT_EQ(base::json::Encode(ToJson(TreePreview{{{"a.txt", "main"}}, {}})),
            R"({"Overwritten":[{"FilePath":"a.txt","KeptIn":"main"}],"Removed":[]})");

  // The writes do what was named, and back up exactly the files named so.
  std::vector<std::string> backed_up;
  // Unlike the event path, which leaves a hand edit in place and reports a failure, an applied
  // integration replaces or removes it once its content is in a backup.
  for (const AppliedTreeWrite& w : MaterializeApplied(sources, changes)) {
    if (!w.BackupPath.empty()) {
      backed_up.push_back(w.FilePath);
      EXPECT_EQ(base::ReadFile(w.BackupPath).value_or(""), "typed by hand") << w.FilePath;
    }
  }
  EXPECT_EQ(backed_up, (std::vector<std::string>{"gone-hand-edited.txt", "hand-edited.txt"}));
  for (const char* path : {"as-recorded.txt", "hand-edited.txt", "already.txt"}) {
    EXPECT_EQ(base::ReadFile(Abs(path)).value_or("<none>"), "after") << path;
  }
  EXPECT_FALSE(base::FileExists(Abs("gone-as-recorded.txt")));
  EXPECT_FALSE(base::FileExists(Abs("gone-hand-edited.txt")));
  EXPECT_EQ(base::ReadFile(Abs("ignored.log")).value_or("<none>"), "before");
  EXPECT_EQ(base::ReadFile(Abs("created.txt")).value_or("<none>"), "new");
}

TEST_F(MaterializerTest, AFullQueueRefusesTheEventSoItCanBeOfferedAgain) {
  // Not started: nothing takes events off the queue.
  for (size_t i = 0; i < Materializer::kQueueSize; ++i) {
    ASSERT_TRUE(materializer->HandleEvent(Event("f" + std::to_string(i), "id")));
  }
  // The loop above filled all kQueueSize places, so this is the first event without one. The false
  // result tells the caller that the change was not taken.
  EXPECT_FALSE(materializer->HandleEvent(Event("one-more.txt", "id")));
  EXPECT_EQ(logs.WithMessage("Materializer event queue full, update will be offered again").size(),
            1u);
  // An event without a path is dropped, not refused.
  EXPECT_TRUE(materializer->HandleEvent(Event("  ", "id")));
  // A stopped materializer refuses too, so the next one gets the change.
  materializer->Stop();
  EXPECT_FALSE(materializer->HandleEvent(Event("late.txt", "id")));
}

TEST_F(MaterializerTest, AReplacedFileKeepsItsPermissionBits) {
  materializer->Start();
  Write("run.sh", "#!/bin/sh\necho old\n");
  // 0755 differs from the 0644 a newly made file gets, so a lost mode would show.
  ASSERT_EQ(::chmod(Abs("run.sh").c_str(), 0755), 0);
  // Records what is on disk as the earlier version, so that the replacement is allowed.
  Save("run.sh", "#!/bin/sh\necho old\n");
  const std::string id = Save("run.sh", "#!/bin/sh\necho new\n");
  ASSERT_TRUE(materializer->HandleEvent(Event("run.sh", id)));
  ASSERT_TRUE(WaitUntil([&] { return materializer->PendingWrites() == 1; }));
  Tick();
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(*base::ReadFile(Abs("run.sh")), "#!/bin/sh\necho new\n");
  // The new content arrives in a temporary file that takes the old one's place, so the mode
  // survives only if it is carried over.
  EXPECT_EQ(ModeOf(Abs("run.sh")), 0755);
}

TEST_F(MaterializerTest, BlobContentsComeFromTheCacheOrTheDownloader) {
  materializer->Start();
  // The length is given because the literal contains a NUL; without it the string would end after
  // "PNG". Four bytes and "cached" make 10.
  const std::string cached(std::string("PNG\0cached", 10));
  const std::string remote(std::string("PNG\0remote", 10));
  const std::string cached_id = Save("img/a.png", cached);
  const std::string remote_id = Save("img/b.png", remote);
  // Only the first image is put into the cache, so the second has to come from the downloader.
  ASSERT_TRUE(cache->Store(blob::ComputeBlobRef(cached), cached));
  std::vector<std::string> asked;
  materializer->SetBlobDownloader([&](const base::Context&, const std::string& ref) {
    asked.push_back(ref);
    return Result<std::string>(remote);
  });
  ASSERT_TRUE(materializer->HandleEvent(Event("img/a.png", cached_id)));
  ASSERT_TRUE(materializer->HandleEvent(Event("img/b.png", remote_id)));
  ASSERT_TRUE(WaitUntil([&] { return materializer->PendingWrites() == 2; }));
  Tick();
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(*base::ReadFile(Abs("img/a.png")), cached);
  EXPECT_EQ(*base::ReadFile(Abs("img/b.png")), remote);
  // One request, for the second image only: a cached blob is not asked for again.
  EXPECT_EQ(asked, std::vector<std::string>{blob::ComputeBlobRef(remote)});

  // A miss with no downloader is reported.
  materializer->SetBlobDownloader(nullptr);
  const std::string missing(std::string("PNG\0missing", 11));
  // No tick follows: content that cannot be found is reported when the event is handled, not when
  // the batch is written.
  ASSERT_TRUE(materializer->HandleEvent(Event("img/c.png", Save("img/c.png", missing))));
  ASSERT_TRUE(WaitMessages(3));
  EXPECT_EQ(Messages()[2].type, "failed");
  EXPECT_FALSE(base::FileExists(Abs("img/c.png")));
}

// ---- the paths both writers refuse

class UnsafePathTest : public MaterializerTest {
 protected:
  void SetUp() override {
    MaterializerTest::SetUp();
    // Resolved because the system's temporary folder can itself lie behind a link.
    outside = testing::RealPath(*base::MakeTempDir("", "quirn-outside-"));
    ASSERT_TRUE(base::MakeDirs(Abs(".git/hooks"), 0755));
    Write(".quirn/config.json", "{\"version\":\"1\"}");
    Write("a/keep.txt", "keep");
    ASSERT_TRUE(base::WriteFileAtomic(outside + "/f", "outside", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(outside + "/secret", "secret", 0644));
    // link/f looks like a path inside the project but lands in the outside folder.
    ASSERT_EQ(::symlink(outside.c_str(), Abs("link").c_str()), 0);
    // Occupies the temporary name for victim.txt. A writer that followed it would overwrite the
    // outside secret, which the comparison of both trees would show.
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), Abs("victim.txt.quirn-tmp").c_str()), 0);
  }
  void TearDown() override {
    (void)base::RemoveAll(outside);
    MaterializerTest::TearDown();
  }

  // Every entry below both folders with its content or link target.
  std::map<std::string, std::string> Trees() {
    std::map<std::string, std::string> out;
    for (const std::string& top : {root, outside}) {
      // The iterator does not enter linked folders by default, so "link" is listed as an entry and
      // the outside tree is read only from its own top.
      for (auto it = std::filesystem::recursive_directory_iterator(top);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        // Saving a document can change the manager's own storage in the middle of the test, so
        // these folders are left out of the comparison.
        if (path.find("/.quirn/blobs") != std::string::npos ||
            path.find("/.quirn/episodes") != std::string::npos) {
          continue;
        }
        // Tested before the regular file check, which follows links: otherwise a link and a file
        // with the same content would look alike.
        if (it->is_symlink()) {
          out[path] = "-> " + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
          out[path] = *base::ReadFile(path);
        } else {
          out[path] = "dir";
        }
      }
    }
    return out;
  }

  std::string outside;
};

TEST_F(UnsafePathTest, NothingIsWrittenOrRemovedForARefusedPath) {
  // The last one is refused only as a write: its temporary name is a link.
  const std::vector<std::string> paths = {".git/hooks/post-checkout",
                                          ".quirn/config.json",
                                          "a/..",
                                          "x/../../y",
                                          "",
                                          ".",
                                          outside + "/f",
                                          "link/f",
                                          "victim.txt"};
  // A removal uses no temporary name, so the link beside victim.txt does not stand in its way.
  auto refused_as_delete = [](const std::string& path) { return path != "victim.txt"; };
  const std::map<std::string, std::string> before = Trees();
  // All events below carry the id of this real document with content, so a failure comes from the
  // path and not from a missing version.
  const std::string id = Save("payload.txt", "#!/bin/sh\nexit 1\n");

  // The workspace pass's writer and remover.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(treefs::WriteWorkspaceFileBeneath(root, path, "x", skip_list.get(), "replace"));
    if (refused_as_delete(path)) {
      EXPECT_FALSE(treefs::RemoveWorkspaceFileBeneath(root, path, skip_list.get()));
    }
  }
  // A folder is never removed as a stale file.
  auto folder = treefs::RemoveWorkspaceFileBeneath(root, "a", skip_list.get());
  ASSERT_FALSE(folder);
  // A folder has an error of its own, so callers can tell it from a refused path.
  EXPECT_TRUE(folder.error().Is(treefs::ErrIsAFolder));
  EXPECT_EQ(Trees(), before);

  // The materializer: one failed message per write and per deletion (the
  // deletions after the writes are done, as a deletion drops a pending write).
  materializer->Start();
  size_t offered = 0;
  for (bool deletions : {false, true}) {
    for (const std::string& path : paths) {
      // An event without a path is dropped without a message, so counting it would make the wait
      // below run out. That leaves 8 writes and 7 deletions, 15 messages in all.
      if (path.empty() || (deletions && !refused_as_delete(path))) continue;
      ASSERT_TRUE(materializer->HandleEvent(Event(path, id, deletions ? "delete" : "modify")));
      ++offered;
    }
    ASSERT_TRUE(WaitUntil([&] {
      Tick();
      return Messages().size() >= offered;
    }));
  }
  materializer->Stop();
  for (const Message& m : Messages()) {
    EXPECT_EQ(m.type, "failed") << m.raw;
  }
  EXPECT_EQ(Trees(), before);
}

TEST(WorkspacePathTest, TheOneRefusalTextNamesThePath) {
  auto refused = treefs::CheckWorkspacePath("a/../..");
  ASSERT_FALSE(refused);
  // The message quotes the path as it was given, not its cleaned form.
  EXPECT_EQ(refused.error().message(), "refusing unsafe path \"a/../..\"");
  EXPECT_TRUE(refused.error().Is(treefs::ErrUnsafeWorkspacePath));
  EXPECT_EQ(*treefs::CheckWorkspacePath("./src//a.txt"), "src/a.txt");
  // The folder name is compared as a whole, so a name that merely starts with .git is allowed.
  EXPECT_EQ(*treefs::CheckWorkspacePath(".github/ci.yml"), ".github/ci.yml");
  // Only a .git at the top of the project is refused; a deeper one passes this check.
  EXPECT_EQ(*treefs::CheckWorkspacePath("docs/.git"), "docs/.git");
}

}  // namespace
}  // namespace quirn::service

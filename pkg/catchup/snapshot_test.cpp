/*
 * Tests the catchup snapshot end to end: a test lays out a small tree below root_, calls the
 * manager, then compares the result with the rows and meta record in the journal and with the
 * state files under .quirn/state. The refresh tests bootstrap first, since a refresh works on rows
 * already stored. The ready file, the lock and the dirty flag carry state from one call to the
 * next, so several tests plant or read them in between. The journal_ switches fail_replace and
 * fail_upsert force a failed write, which shows what stays behind after an error.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <map>
#include <set>

#include "pkg/base/hash.h"
#include "pkg/base/time.h"
#include "pkg/catchup/catchup_test_fixture.h"

namespace quirn::catchup::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SHA-256 of zero bytes: the content hash of an empty file, and also the manifest hash of a
// project that has no rows.
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Uses lstat, so for a link this is the time of the link itself, which is what a link's row
// stores. Nanoseconds are cut, not rounded: 5 s and 1234567 ns give 5001234. A failed lstat is
// reported, yet the function still returns a value.
int64_t MTimeMicros(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// The lower bound has a microsecond of slack, because a written time that lost its finer digits
// may read as slightly earlier than `before`. An offset such as +00:00 is refused, although it
// also means UTC.
bool IsRFC3339UTC(const std::string& text, base::Time before, base::Time after) {
  if (text.empty() || text.back() != 'Z' || text.find('\n') != std::string::npos) return false;
  auto t = base::ParseRFC3339(text);
  return t && *t >= before - std::chrono::microseconds(1) && *t <= after;
}

using SnapshotTest = ProjectTest;

// The manifest hash is the SHA-256 over one line per row, path:hash:size:mtime:mode, with the time
// in microseconds and the mode in decimal. Mode 0644 is 6*64 + 4*8 + 4 = 420 and 0600 is 6*64 =
// 384.
TEST_F(SnapshotTest, ManifestHashFollowsTheLineFormatInPathOrder) {
  Write("b.txt", "bee\n");
  Write("a/z.txt", "zed", 0600);
  Write("a-b", "");  // sorts before "a/z.txt" in byte order, after it in the walk
  Write(".quirn/config.json", "{}");
  auto m = Mgr();
  auto result = m->Bootstrap(Context::Background());
  ASSERT_TRUE(result) << result.error().message();

  // Built by hand in the order the manifest must have: '-' is byte 0x2D and '/' is 0x2F, so a-b
  // precedes a/z.txt. Another order of the same lines would give another hash.
  std::string lines;
  lines += fmt::format("a-b:{}:0:{}:420\n", kEmptySha, MTimeMicros(Abs("a-b")));
  lines +=
      fmt::format("a/z.txt:{}:3:{}:384\n", base::Sha256Hex("zed"), MTimeMicros(Abs("a/z.txt")));
  lines += fmt::format("b.txt:{}:4:{}:420\n", base::Sha256Hex("bee\n"), MTimeMicros(Abs("b.txt")));
  const std::string expected = base::Sha256Hex(lines);

  EXPECT_FALSE(result->AlreadyReady);
  EXPECT_FALSE(result->Rebuilt);
  EXPECT_EQ(result->FileCount, 3);
  EXPECT_EQ(result->ManifestHash, expected);
  EXPECT_EQ(Meta().ManifestHash, expected);
  EXPECT_EQ(Meta().Version, 1);
  EXPECT_FALSE(base::IsZero(Meta().InitializedAt));
  // Nothing under .quirn, the journal itself included.
  EXPECT_THAT(RowPaths(), ElementsAre("a-b", "a/z.txt", "b.txt"));
  for (const auto& row : Rows()) {
    EXPECT_EQ(row.Mode, row.Path == "a/z.txt" ? 0600u : 0644u) << row.Path;
    EXPECT_EQ(base::UnixMicros(row.MTime), MTimeMicros(Abs(row.Path)));
    EXPECT_TRUE(row.LastJournalID.empty());
  }
  // The ready file holds the hash alone; the lock and the flag are gone.
  EXPECT_EQ(base::ReadFile(StateFile(kBootstrapReadyName)).value(), expected);
  EXPECT_FALSE(Exists(kBootstrapLockName));
  EXPECT_FALSE(Exists(kDirtyFlagName));

  // Ready now: a second bootstrap writes nothing.
  auto again = m->Bootstrap(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->AlreadyReady);
  // The count is 0 although three rows are stored, because this call recorded nothing; the hash is
  // still reported.
  EXPECT_EQ(again->FileCount, 0);
  EXPECT_EQ(again->ManifestHash, expected);
  EXPECT_TRUE(m->IsReady(Context::Background()).value());
}

TEST_F(SnapshotTest, AnEmptyProjectHasTheHashOfEmptyInput) {
  Write(".quirn/only-here", "x");
  auto result = Mgr()->Bootstrap(Context::Background());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->FileCount, 0);
  EXPECT_EQ(result->ManifestHash, kEmptySha);
  EXPECT_EQ(ManifestHash({}), kEmptySha);
}

// A mode word keeps the permission bits in place and puts type and special bits at its high end; a
// regular file adds no type bit. A link is bit 27 plus 0777: 134217728 + 511 = 134218239. A
// character device sets bits 26 and 21, where a block device sets 26 alone.
TEST(ModeWordTest, PermissionsAndTypeFlags) {
  struct Case {
    uint32_t st_mode;
    uint32_t word;
  } cases[] = {
      {S_IFREG | 0644, 420},
      {S_IFREG | 0755, 493},
      {S_IFLNK | 0777, 134218239},
      {S_IFDIR | 0755, (1u << 31) | 0755},
      {S_IFIFO | 0644, (1u << 25) | 0644},
      {S_IFSOCK | 0755, (1u << 24) | 0755},
      {S_IFBLK | 0660, (1u << 26) | 0660},
      {S_IFCHR | 0620, (1u << 26) | (1u << 21) | 0620},
      {S_IFREG | S_ISUID | 0755, (1u << 23) | 0755},
      {S_IFREG | S_ISGID | 0755, (1u << 22) | 0755},
      {S_IFDIR | S_ISVTX | 0777, (1u << 31) | (1u << 20) | 0777},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeWord(c.st_mode), c.word) << std::oct << c.st_mode;
}

// A link's row is a mix: path, mode and time describe the link, while the hash is of the content
// it leads to. A change in the target's content therefore changes the link's row as well.
TEST_F(SnapshotTest, ALinkToAFileInsideHasTheLinksModeAndTheTargetsHash) {
  Write("target.txt", "real content");
  Symlink("target.txt", "link.txt");
  auto scan = Mgr()->ScanFilesystem(Context::Background());
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->Rows.size(), 2u);
  const auto& link = scan->Rows[0];
  EXPECT_EQ(link.Path, "link.txt");
  EXPECT_EQ(link.Mode, 134218239u);
  EXPECT_EQ(link.ContentHash, base::Sha256Hex("real content"));
  EXPECT_EQ(base::UnixMicros(link.MTime), MTimeMicros(Abs("link.txt")));
  EXPECT_EQ(scan->Rows[1].Mode, 420u);
}

// ignore_dir says whether a folder is ignored, and traverse whether an ignored folder must be
// entered all the same. build is ignored and not entered, so its files are not even asked about;
// vendor is ignored but entered, so its files are judged one by one with `ignore`.
TEST_F(SnapshotTest, IgnoredFoldersAreSkippedUnlessANegatedRuleReachesInside) {
  Write("src/main.cpp", "int main() {}\n");
  Write("build/out.o", "obj");
  Write("build/deep/x.o", "obj");
  Write("vendor/drop.txt", "dropped");
  Write("vendor/keep.txt", "kept");
  Write("debug.log", "noise");
  std::set<std::string> asked;
  auto rel = [this](const std::string& p) { return p.substr(root_.size()); };
  auto ignore = [&](const std::string& p) {
    asked.insert(rel(p));
    std::string r = rel(p);
    return r.ends_with(".log") || r.starts_with("/build/") || r == "/vendor/drop.txt";
  };
  auto ignore_dir = [&](const std::string& p) {
    // The added slash tells folder questions from file questions in `asked`; the root, whose
    // relative path is empty, becomes "/".
    asked.insert(rel(p) + "/");
    return rel(p) == "/build" || rel(p) == "/vendor";
  };
  // "vendor/*" with "!vendor/keep.txt": only vendor may hold re-included files.
  auto traverse = [&](const std::string& p) { return rel(p) == "/vendor"; };
  auto result = Mgr(ignore, ignore_dir, traverse)->Bootstrap(Context::Background());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(RowPaths(), ElementsAre("src/main.cpp", "vendor/keep.txt"));
  for (const std::string& p : asked) EXPECT_FALSE(p.starts_with("/build/") && p != "/build/") << p;
  EXPECT_TRUE(asked.contains("/"));  // the root is asked too
  EXPECT_FALSE(asked.contains("/.quirn/"));
}

// Enough files that several threads read them: each file is in the
// snapshot once, with its own hash, and what the rules leave out is not.
TEST_F(SnapshotTest, ManyFilesAreEachRecordedOnceWithTheirOwnHash) {
  std::vector<std::string> kept;
  // Makes 4 * 150 = 600 files. Every tenth ends in .log, 15 per folder and 60 in all, so 540 are
  // kept.
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 150; ++f) {
      const std::string rel = fmt::format("d{}/f{:03}.{}", d, f, f % 10 == 0 ? "log" : "txt");
      // The content holds the path, so a hash that ends up in another file's row does not match.
      Write(rel, "content of " + rel);
      if (!rel.ends_with(".log")) kept.push_back(rel);
    }
  }
  std::sort(kept.begin(), kept.end());
  auto result = Mgr([](const std::string& p) { return p.ends_with(".log"); })
                    ->Bootstrap(Context::Background());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->FileCount, static_cast<int64_t>(kept.size()));
  EXPECT_EQ(RowPaths(), kept);
  for (const auto& row : Rows()) {
    EXPECT_EQ(row.ContentHash, base::Sha256Hex("content of " + row.Path)) << row.Path;
  }
}

TEST_F(SnapshotTest, EntriesThatAreNotRegularFilesAreLeftOutWithAWarning) {
  log::testing::LogCapture logs;
  Write("keep.txt", "kept");
  Write("dir/inner.txt", "inner");
  ASSERT_EQ(::mkfifo(Abs("pipe").c_str(), 0644), 0);
  Symlink("/nonexistent-target", "dangling");
  // The target is inside the project, but a link to a folder is not followed: inner.txt has a row
  // under dir/ and none under dirlink/.
  Symlink("dir", "dirlink");
  Write("../outside.txt", "secret");
  Symlink(tmp_ + "/outside.txt", "escape.txt");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = Abs("sock");
  // The strict comparison leaves room for the closing NUL that strcpy writes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // bind creates the socket's entry in the folder, and closing the descriptor later does not
  // remove it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto result = Mgr()->Bootstrap(Context::Background());
  ::close(sock);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(RowPaths(), ElementsAre("dir/inner.txt", "keep.txt"));
  EXPECT_FALSE(Exists(kBootstrapLockName));

  std::map<std::string, int> warned;
  for (const auto& c : logs.AtLevel(log::Level::kWarn)) warned[c.attrs.at("path")]++;
  for (const char* left_out : {"pipe", "dangling", "dirlink", "escape.txt", "sock"}) {
    EXPECT_EQ(warned[Abs(left_out)], 1) << left_out;
  }
  EXPECT_EQ(warned.size(), 5u);
  EXPECT_EQ(logs.Count("Skipping file that leads outside the project"), 1u);
}

TEST_F(SnapshotTest, AnEntryThatVanishesDuringTheWalkIsLeftOut) {
  log::testing::LogCapture logs;
  Write("a.txt", "a");
  Write("b.txt", "b");
  Write("gone/c.txt", "c");
  // The ignore test runs between the walk's listing and the read: the file
  // and the folder go away right there.
  auto ignore = [this](const std::string& p) {
    if (p == Abs("b.txt")) std::filesystem::remove(p);
    return false;
  };
  auto ignore_dir = [this](const std::string& p) {
    if (p == Abs("gone")) std::filesystem::remove_all(p);
    return false;
  };
  auto result = Mgr(ignore, ignore_dir)->Bootstrap(Context::Background());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(RowPaths(), ElementsAre("a.txt"));
  // One message is for b.txt and one for the folder. c.txt gets none of its own, since its folder
  // vanished before it was listed.
  EXPECT_EQ(logs.Count("Leaving entry out of the catchup snapshot"), 2u);
}

TEST_F(SnapshotTest, ALockLeftBehindRebuildsEvenWithAStoredManifest) {
  Write("a.txt", "a");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  Write("b.txt", "b");
  ASSERT_TRUE(WriteStateFileAtomic(StateFile(kBootstrapLockName), "2024-05-01T10:00:00Z"));
  EXPECT_FALSE(m->IsReady(Context::Background()).value());

  auto result = m->Bootstrap(Context::Background());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Rebuilt);
  EXPECT_FALSE(result->AlreadyReady);
  EXPECT_EQ(result->FileCount, 2);
  EXPECT_FALSE(Exists(kBootstrapLockName));
  EXPECT_TRUE(m->IsReady(Context::Background()).value());
}

// Bootstrap returns early on the ready file alone, so a.txt gets no row and the reported hash is
// empty, as none is stored. IsReady also needs the stored hash and therefore says no.
TEST_F(SnapshotTest, AReadyFileWithoutAStoredHashCountsAsBootstrappedButNotReady) {
  Write("a.txt", "a");
  ASSERT_TRUE(WriteStateFileAtomic(StateFile(kBootstrapReadyName), std::string(64, 'a')));
  auto m = Mgr();
  auto result = m->Bootstrap(Context::Background());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->AlreadyReady);
  EXPECT_EQ(result->ManifestHash, "");
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(m->IsReady(Context::Background()).value());
}

// The lock and the dirty flag are on disk before the table is replaced and go away after success.
// When the table step fails they stay, so the next call sees the unfinished work and reports a
// rebuild.
TEST_F(SnapshotTest, StateFilesHoldTheirTimesAndStayWhenTheStepAfterThemFails) {
  Write("a.txt", "a");
  auto m = Mgr();
  EXPECT_FALSE(m->IsDirty().value());  // no flag, no error

  const base::Time before = base::Now();
  journal_->fail_replace = true;
  auto failed = m->Bootstrap(Context::Background());
  const base::Time after = base::Now();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("clear snapshot table"));
  EXPECT_TRUE(IsRFC3339UTC(base::ReadFile(StateFile(kBootstrapLockName)).value(), before, after));
  EXPECT_TRUE(IsRFC3339UTC(base::ReadFile(StateFile(kDirtyFlagName)).value(), before, after));
  EXPECT_FALSE(Exists(kBootstrapReadyName));
  EXPECT_TRUE(m->IsDirty().value());

  journal_->fail_replace = false;
  auto result = m->Bootstrap(Context::Background());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Rebuilt);
  EXPECT_FALSE(m->IsDirty().value());
  std::string ready = base::ReadFile(StateFile(kBootstrapReadyName)).value();
  EXPECT_EQ(ready, result->ManifestHash);
  EXPECT_EQ(ready.size(), 64u);
  EXPECT_EQ(ready.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No temporary file is left beside the state files.
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/.quirn/state")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << e.path();
  }
}

// A refresh replaces the table as a whole, so a.txt loses its row and c.txt gains one.
// InitializedAt belongs to the first bootstrap and must survive. UpdatedAt may be equal, as both
// writes can fall on one clock reading.
TEST_F(SnapshotTest, ARefreshReplacesTheRowsAndKeepsInitializedAt) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  const journal::CatchupSnapshotMeta first = Meta();
  Remove("a.txt");
  Write("c.txt", "c");
  auto manifest = m->RefreshSnapshot(Context::Background());
  ASSERT_TRUE(manifest);
  EXPECT_THAT(RowPaths(), ElementsAre("b.txt", "c.txt"));
  const journal::CatchupSnapshotMeta second = Meta();
  EXPECT_EQ(second.ManifestHash, *manifest);
  EXPECT_NE(second.ManifestHash, first.ManifestHash);
  EXPECT_EQ(second.InitializedAt, first.InitializedAt);
  EXPECT_EQ(second.Version, 1);
  EXPECT_GE(second.UpdatedAt, first.UpdatedAt);
  EXPECT_FALSE(Exists(kDirtyFlagName));
}

// What a stop stores: the tree as far as the record holds it. Every change
// the record lacks is still found by the next run, and only those.
TEST_F(SnapshotTest, ARefreshFromTheRecordKeepsWhatTheRecordLacksForTheNextRun) {
  // The file names say whether `record` knows of the change. The refresh may bring a row to the
  // tree's state just where the record agrees; elsewhere the row from the bootstrap stays, so the
  // next run still sees a difference.
  Write("same.txt", "same");
  Write("recorded.txt", "r1");
  Write("unrecorded.txt", "u1");
  Write("gone-recorded.txt", "g");
  Write("gone-unrecorded.txt", "h");
  auto m = Mgr();
  ASSERT_TRUE(m->Bootstrap(Context::Background()));
  Write("recorded.txt", "r2");
  Write("unrecorded.txt", "u2");
  Write("new-recorded.txt", "n");
  Write("new-unrecorded.txt", "o");
  Remove("gone-recorded.txt");
  Remove("gone-unrecorded.txt");
  // The record: the newest version's hash by path; absent paths have none.
  const std::map<std::string, std::string> record = {
      {"same.txt", base::Sha256Hex("same")},         {"recorded.txt", base::Sha256Hex("r2")},
      {"unrecorded.txt", base::Sha256Hex("u1")},     {"new-recorded.txt", base::Sha256Hex("n")},
      {"gone-unrecorded.txt", base::Sha256Hex("h")},
  };
  // An empty hash asks whether the record has the path as absent. For gone-recorded.txt that is
  // true and the row goes; gone-unrecorded.txt still has a hash in the record, so its row stays.
  // For unrecorded.txt the tree has u2 and the record u1, so the answer is no and the old row is
  // kept.
  auto holds = [&](const std::string& path, const std::string& hash) {
    auto it = record.find(path);
    return hash.empty() ? it == record.end() : it != record.end() && it->second == hash;
  };
  auto manifest = m->RefreshSnapshotFromRecord(Context::Background(), holds);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(Meta().ManifestHash, *manifest);
  EXPECT_FALSE(Exists(kDirtyFlagName));
  EXPECT_THAT(RowPaths(), ElementsAre("gone-unrecorded.txt", "new-recorded.txt", "recorded.txt",
                                      "same.txt", "unrecorded.txt"));

  RunOptions options;
  options.Reason = "daemon_startup";
  auto run = m->Run(Context::Background(), options);
  ASSERT_TRUE(run) << run.error().message();
  std::vector<std::string> ops;
  for (const Operation& op : run->Ops) ops.push_back(op.Type + " " + op.Path);
  EXPECT_THAT(ops,
              ::testing::UnorderedElementsAre("modify unrecorded.txt", "create new-unrecorded.txt",
                                              "delete gone-unrecorded.txt"));
}

TEST_F(SnapshotTest, PerFileUpdatesWriteOneRowAndKeepTheFlagOnlyOnFailure) {
  auto m = Mgr();
  journal::CatchupSnapshotFile row;
  row.Path = "a.txt";
  row.ContentHash = base::Sha256Hex("a");
  row.Size = 1;
  row.MTime = base::FromUnixMicros(1700000000000000);
  row.Mode = 420;
  const base::Time before = base::Now();
  ASSERT_TRUE(m->UpsertSnapshotEntry(Context::Background(), row));
  const base::Time after = base::Now();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The row passed in sets no UpdatedAt, so a value within these bounds was stamped during the
  // call.
  EXPECT_GE(rows[0].UpdatedAt, before - std::chrono::microseconds(1));
  EXPECT_LE(rows[0].UpdatedAt, after);
  EXPECT_EQ(rows[0].MTime, row.MTime);
  EXPECT_FALSE(Exists(kDirtyFlagName));

  journal_->fail_upsert = true;
  auto failed = m->UpsertSnapshotEntry(Context::Background(), row);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("upsert snapshot row"));
  EXPECT_TRUE(m->IsDirty().value());

  // fail_upsert is still set but does not affect a removal. This success also clears the flag left
  // by the failed call.
  ASSERT_TRUE(m->RemoveSnapshotEntry(Context::Background(), "a.txt"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(m->IsDirty().value());
}

// A change is a path with a row to store, or with nullopt to remove it. The last entry for a path
// decides: two.txt ends with "2", gone.txt without a row, and kept.txt, removed and then written
// again, with "k2".
TEST_F(SnapshotTest, SeveralChangesAtOnceEndAsTheyWouldOneByOne) {
  auto m = Mgr();
  auto row = [](const std::string& path, const std::string& content) {
    journal::CatchupSnapshotFile r;
    r.Path = path;
    r.ContentHash = base::Sha256Hex(content);
    r.Size = static_cast<int64_t>(content.size());
    r.MTime = base::FromUnixMicros(1700000000000000);
    r.Mode = 420;
    return r;
  };
  ASSERT_TRUE(m->UpsertSnapshotEntry(Context::Background(), row("kept.txt", "k")));
  ASSERT_TRUE(m->UpsertSnapshotEntry(Context::Background(), row("old.txt", "o")));
  // A create removed again, a rename (old path out, new one in), a change
  // written twice and a removal undone by a later write.
  ASSERT_TRUE(
      m->ApplySnapshotChanges(Context::Background(), {{"gone.txt", row("gone.txt", "g")},
                                                      {"gone.txt", std::nullopt},
                                                      {"old.txt", std::nullopt},
                                                      {"new.txt", row("new.txt", "o")},
                                                      {"two.txt", row("two.txt", "1")},
                                                      {"two.txt", row("two.txt", "2")},
                                                      {"kept.txt", std::nullopt},
                                                      {"kept.txt", row("kept.txt", "k2")}}));
  std::vector<std::string> got;
  for (const auto& r : Rows()) got.push_back(r.Path + "=" + r.ContentHash.substr(0, 8));
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("kept.txt=" + base::Sha256Hex("k2").substr(0, 8),
                                                   "new.txt=" + base::Sha256Hex("o").substr(0, 8),
                                                   "two.txt=" + base::Sha256Hex("2").substr(0, 8)));
  EXPECT_FALSE(m->IsDirty().value());
  // A failed write leaves the mark, as one by one.
  journal_->fail_upsert = true;
  ASSERT_FALSE(m->ApplySnapshotChanges(Context::Background(), {{"x.txt", row("x.txt", "x")}}));
  EXPECT_TRUE(m->IsDirty().value());
}

TEST_F(SnapshotTest, NewManagerNeedsARootAndAJournal) {
  auto no_root = NewManager("", journal_, nullptr, {}, {}, {});
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(), "project root required");
  auto no_journal = NewManager(root_, nullptr, nullptr, {}, {}, {});
  ASSERT_FALSE(no_journal);
  EXPECT_EQ(no_journal.error().message(), "journal store required");
  // The state folder must exist as soon as a manager is made, because the state files are written
  // into it.
  auto m = Mgr();
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/.quirn/state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace quirn::catchup::testing

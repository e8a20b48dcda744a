/*
 * Exercises the on-disk blob cache through its public calls and then looks at the files
 * underneath, so that layout, modes and leftovers are checked as well as return values. The
 * fixture opens a cache in a fresh temporary directory, and the helpers damage, age or list files
 * without going through the cache. Both ways of storing are covered, in one call and streamed
 * through a pending blob, along with the sweep that runs when a cache is opened. Error texts are
 * compared literally in many places, so rewording a message in the cache breaks tests here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/blob/blob.h"

namespace quirn::blob {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Takes unsigned char because toupper is undefined for negative values other than EOF, which a
// plain char can hold.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The mask 07777 drops the file-type bits, so a regular file and a directory can both be compared
// with plain octal modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An atomic write renames a new file into place and so changes the inode; an unchanged inode shows
// that the file was left alone.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Overwrites in place, bypassing the cache's checks and temporary files. A failed ASSERT returns
// only from this helper; the calling test carries on.
void WriteRaw(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Sets access and modification time alike, in whole seconds. Call it after the last write to the
// file, since writing moves the modification time back to now.
void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timeval times[2];
  const time_t when = ::time(nullptr) - static_cast<time_t>(age.count());
  times[0] = {when, 0};
  times[1] = {when, 0};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Names of everything below `dir`, relative to it, in order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  // Directories are listed as well as files, so an empty shard folder shows up too. The iteration
  // order is unspecified, hence the sort below.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CacheTest : public ::testing::Test {
 protected:
  // Only the temporary directory exists beforehand; NewCache has to make both the configuration
  // directory and the blobs folder in it. Each ASSERT stops the set-up before a failed result is
  // dereferenced.
  void SetUp() override {
    auto dir = base::MakeTempDir("", "blob-test-");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    config_dir_ = dir_ + "/.quirn";
    auto cache = NewCache(config_dir_);
    ASSERT_TRUE(cache) << cache.error().message();
    cache_ = *cache;
    root_ = config_dir_ + "/blobs";
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Spells out the layout a second time on purpose of comparison: a reference starting "ba7816"
  // lives at "ba/7816...". The reference must already be lower case, because nothing is folded
  // here.
  std::string BlobPath(const std::string& ref) const {
    return root_ + "/" + ref.substr(0, 2) + "/" + ref.substr(2);
  }

  std::string dir_;
  std::string config_dir_;
  std::string root_;
  std::shared_ptr<Cache> cache_;
};

TEST_F(CacheTest, RoundTrip) {
  std::string large(3 * 65536 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536: byte 0 is 0 but byte 65536
  // is 12. Blocks that were swapped or read twice would therefore show.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::vector<std::string> contents = {"", "plain text\n", "\0\x01\xff\xfe"s, large};
  for (const std::string& content : contents) {
    const std::string ref = ComputeBlobRef(content);
    ASSERT_TRUE(cache_->Store(ref, content)) << content.size();
    EXPECT_TRUE(cache_->Has(ref));
    auto got = cache_->Get(ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content);
    // The file holds exactly the bytes, under <2 hex>/<62 hex>.
    auto raw = base::ReadFile(BlobPath(ref));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, content);
  }
}

TEST_F(CacheTest, UpperCaseReferenceStoredUnderLowerCaseName) {
  const std::string content = "\x89PNG\r\n\x1a\n"s;
  const std::string ref = ComputeBlobRef(content);
  const std::string upper = Upper(ref);
  // A digest made of digits alone would look the same in upper case, and the test would then prove
  // nothing.
  ASSERT_NE(upper, ref);

  ASSERT_TRUE(cache_->Store(upper, content));
  // Exactly one folder and one file: the upper-case spelling must not create a second entry.
  EXPECT_EQ(Listing(root_),
            (std::vector<std::string>{ref.substr(0, 2), ref.substr(0, 2) + "/" + ref.substr(2)}));
  EXPECT_TRUE(cache_->Has(upper));
  EXPECT_TRUE(cache_->Has(ref));
  auto got = cache_->Get(upper);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);
}

TEST_F(CacheTest, InvalidReferences) {
  const std::string valid = ComputeBlobRef("x");
  struct Case {
    std::string ref;
    std::string want;
  };
  // The length is checked before the characters, so the rows with bad characters are built to be
  // exactly 64 long, for example 62 valid digits plus a blank and a 0.
  const std::vector<Case> cases = {
      {valid.substr(0, 63), "invalid blobRef hex length: got 63, want 64"},
      {valid + "0", "invalid blobRef hex length: got 65, want 64"},
      {"", "invalid blobRef hex length: got 0, want 64"},
      {"g" + valid.substr(1), "invalid blobRef hex characters: \"g" + valid.substr(1) + "\""},
      // Quoted as given, not lower-cased.
      {Upper(valid.substr(0, 63)) + "G",
       "invalid blobRef hex characters: \"" + Upper(valid.substr(0, 63)) + "G\""},
      {valid.substr(0, 62) + " 0",
       "invalid blobRef hex characters: \"" + valid.substr(0, 62) + " 0\""},
  };
  for (const Case& c : cases) {
    auto stored = cache_->Store(c.ref, "x");
    ASSERT_FALSE(stored) << c.ref;
    EXPECT_EQ(stored.error().message(), c.want);
    auto got = cache_->Get(c.ref);
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().message(), c.want);
    // A malformed reference must stay distinct from a blob that is merely absent, because callers
    // can test for the sentinel.
    EXPECT_FALSE(got.error().Is(ErrBlobNotFound));
    EXPECT_FALSE(cache_->Has(c.ref));
  }
  // References are parsed before any shard folder is made, so the refused calls leave nothing
  // behind.
  EXPECT_TRUE(Listing(root_).empty());
}

TEST_F(CacheTest, GetOfMissingBlobIsTheSentinel) {
  auto got = cache_->Get(ComputeBlobRef("never stored"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrBlobNotFound));
  EXPECT_EQ(got.error().message(), "blob not found in cache");
  // The sentinel is returned bare: Get drops the underlying open error instead of wrapping it.
  EXPECT_EQ(got.error().cause(), nullptr);
  EXPECT_FALSE(cache_->Has(ComputeBlobRef("never stored")));
}

TEST_F(CacheTest, StoreRefusesContentThatDoesNotMatchTheReference) {
  const std::string ref = ComputeBlobRef("original");
  auto stored = cache_->Store(ref, "something else");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "blob content does not match blobRef: expected " + ref +
                                          ", got " + ComputeBlobRef("something else"));
  EXPECT_FALSE(cache_->Has(ref));
  // The digest is compared before the shard folder is created, so not even an empty folder
  // appears.
  EXPECT_TRUE(Listing(root_).empty());

  // Nor does a mismatch disturb a blob already there.
  ASSERT_TRUE(cache_->Store(Upper(ref), "original"));
  EXPECT_FALSE(cache_->Store(ref, "something else"));
  auto got = cache_->Get(ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "original");
}

TEST_F(CacheTest, IntactBlobIsNotRewritten) {
  const std::string content = "kept once";
  const std::string ref = ComputeBlobRef(content);
  ASSERT_TRUE(cache_->Store(ref, content));
  // The second Store finds the file, compares its bytes and returns before writing. A rewrite
  // would go through a rename and give a different inode.
  const ino_t first = InodeOf(BlobPath(ref));
  ASSERT_TRUE(cache_->Store(ref, content));
  EXPECT_EQ(InodeOf(BlobPath(ref)), first);
}

TEST_F(CacheTest, TamperedBlobFailsIntegrityAndIsHealedByStore) {
  const std::string content = "the original content of a binary file";
  const std::string ref = ComputeBlobRef(content);
  struct Case {
    std::string name;
    std::string tampered;
  };
  // The first row keeps all 37 bytes, so only the byte comparison in Store can notice it; the
  // other rows already differ in size.
  const std::vector<Case> cases = {
      {"same length", "THE original content of a binary file"},
      {"truncated", content.substr(0, 10)},
      {"longer", content + "!"},
      {"emptied", ""},
  };
  for (const Case& c : cases) {
    // Puts an intact blob in place for the row; from the second row on, it is already there from
    // the previous repair.
    ASSERT_TRUE(cache_->Store(ref, content)) << c.name;
    WriteRaw(BlobPath(ref), c.tampered);

    auto got = cache_->Get(ref);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "blob integrity check failed: expected " + ref + ", got " +
                                         ComputeBlobRef(c.tampered))
        << c.name;
    // Get reports, it does not repair.
    EXPECT_EQ(*base::ReadFile(BlobPath(ref)), c.tampered) << c.name;
    // Has looks only for the file and does not hash it, so true is no promise that Get will
    // succeed.
    EXPECT_TRUE(cache_->Has(ref)) << c.name;

    ASSERT_TRUE(cache_->Store(ref, content)) << c.name;
    auto healed = cache_->Get(ref);
    ASSERT_TRUE(healed) << c.name << ": " << healed.error().message();
    EXPECT_EQ(*healed, content) << c.name;
    EXPECT_EQ(ModeOf(BlobPath(ref)), 0600u) << c.name;
  }
  // Healing went through temporary files, none of which is left.
  EXPECT_EQ(Listing(root_),
            (std::vector<std::string>{ref.substr(0, 2), ref.substr(0, 2) + "/" + ref.substr(2)}));
}

TEST_F(CacheTest, FailedStoreLeavesNoTemporaryFile) {
  const std::string content = "blocked";
  const std::string ref = ComputeBlobRef(content);
  // A non-empty folder where the blob file belongs makes the rename fail.
  ASSERT_TRUE(base::MakeDirs(BlobPath(ref) + "/inner", 0700));

  // Store cannot take the folder for an intact blob, because its content check accepts only
  // regular files; it goes on to write a temporary file and fails at the rename.
  auto stored = cache_->Store(ref, content);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("rename temp to blob: rename "))
      << stored.error().message();
  const std::string shard = ref.substr(0, 2);
  EXPECT_EQ(Listing(root_), (std::vector<std::string>{shard, shard + "/" + ref.substr(2),
                                                      shard + "/" + ref.substr(2) + "/inner"}));
}

TEST_F(CacheTest, StreamedStoreFilesOnlyContentThatMatches) {
  std::string large(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::string good_ref = ComputeBlobRef(large);
  struct Case {
    std::string name;
    std::string ref;
    std::vector<std::string> pieces;
    bool commit;
    std::string want_error;  // empty: committed
  };
  // The pieces of the first row are 1, 0, 70000 and 126624 bytes, together the 196625 of the
  // whole. The invalid reference is reported by Commit, since BeginStore returns an object even
  // then. The dropped row has matching content but no Commit, so nothing may be filed.
  const std::vector<Case> cases = {
      {"in pieces",
       Upper(good_ref),
       {large.substr(0, 1), "", large.substr(1, 70000), large.substr(70001)},
       true,
       ""},
      {"nothing written", ComputeBlobRef(""), {}, true, ""},
      {"wrong content",
       ComputeBlobRef("expected"),
       {"some", "thing else"},
       true,
       "blob content does not match blobRef: expected " + ComputeBlobRef("expected") + ", got " +
           ComputeBlobRef("something else")},
      {"invalid reference", "abc", {"x"}, true, "invalid blobRef hex length: got 3, want 64"},
      {"dropped", ComputeBlobRef("never committed"), {"never ", "committed"}, false, ""},
  };
  for (const Case& c : cases) {
    std::string content;
    {
      // The enclosing block ends the pending blob's life before the checks below; its destructor
      // is what removes the temporary file of a blob that was not committed.
      auto pending = cache_->BeginStore(c.ref);
      for (const std::string& piece : c.pieces) {
        // Success is demanded only of rows that expect no error. With the invalid reference Write
        // fails, while wrong content is written without complaint and refused at Commit.
        ASSERT_TRUE(pending->Write(piece) || !c.want_error.empty()) << c.name;
        content += piece;
      }
      // Write hashes the data even after an error, so the digest is right for the invalid
      // reference too. Digest finishes the hash and keeps the result, so it must come after the
      // last piece; Commit then reuses it.
      EXPECT_EQ(pending->Digest(), ComputeBlobRef(content)) << c.name;
      if (c.commit) {
        Status committed = pending->Commit();
        EXPECT_EQ(committed ? "" : committed.error().message(), c.want_error) << c.name;
      }
    }
    const bool filed = c.commit && c.want_error.empty();
    EXPECT_EQ(cache_->Has(c.ref), filed) << c.name;
    if (filed) {
      auto got = cache_->Get(c.ref);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, content) << c.name;
      EXPECT_EQ(ModeOf(BlobPath(ComputeBlobRef(content))), 0600u) << c.name;
    }
  }
  // Only the two committed blobs remain: no temporary file of any case.
  std::vector<std::string> want;
  for (const std::string& ref : {good_ref, ComputeBlobRef("")}) {
    want.push_back(ref.substr(0, 2) + "/" + ref.substr(2));
  }
  std::vector<std::string> files;
  // Folders are skipped because BeginStore makes the shard folder before it has seen content, so
  // refused and dropped blobs can leave an empty one.
  for (const std::string& name : Listing(root_)) {
    if (fs::is_regular_file(root_ + "/" + name)) files.push_back(name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);

  // A failed rename reports its step and leaves no temporary file either.
  const std::string other_root = dir_ + "/other/blobs";
  auto other = NewCache(dir_ + "/other").value();
  const std::string blocked = ComputeBlobRef("blocked");
  const std::string shard = blocked.substr(0, 2);
  ASSERT_TRUE(base::MakeDirs(other_root + "/" + shard + "/" + blocked.substr(2) + "/inner", 0700));
  auto pending = other->BeginStore(blocked);
  ASSERT_TRUE(pending->Write("blocked"));
  Status committed = pending->Commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().message().starts_with("rename temp to blob: rename "))
      << committed.error().message();
  // The failed Commit has already discarded the temporary file and cleared its name, so the
  // destructor's second Discard has nothing to do.
  pending.reset();
  EXPECT_EQ(Listing(other_root),
            (std::vector<std::string>{shard, shard + "/" + blocked.substr(2),
                                      shard + "/" + blocked.substr(2) + "/inner"}));
}

TEST_F(CacheTest, ModesAreOwnerOnly) {
  // With a zero mask nothing is taken off the requested modes, so 0700 and 0600 have to come from
  // the cache itself and not from the environment.
  const mode_t old_mask = ::umask(0);
  const std::string config_dir = dir_ + "/project/.quirn";
  auto cache = NewCache(config_dir);
  ASSERT_TRUE(cache) << cache.error().message();
  const std::string ref = ComputeBlobRef("private");
  auto stored = (*cache)->Store(ref, "private");
  ::umask(old_mask);
  ASSERT_TRUE(stored) << stored.error().message();

  const std::string root = config_dir + "/blobs";
  // Parents made on the way get the same mode as the blobs folder, not a wider default.
  EXPECT_EQ(ModeOf(dir_ + "/project"), 0700u);
  EXPECT_EQ(ModeOf(config_dir), 0700u);
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root + "/" + ref.substr(0, 2)), 0700u);
  EXPECT_EQ(ModeOf(root + "/" + ref.substr(0, 2) + "/" + ref.substr(2)), 0600u);
}

TEST_F(CacheTest, OpeningRemovesStaleTemporaryFilesOnly) {
  const std::string blob_ref = ComputeBlobRef("old blob");
  ASSERT_TRUE(cache_->Store(blob_ref, "old blob"));
  const std::string shard = root_ + "/" + blob_ref.substr(0, 2);
  // Two characters long like a shard, but z is not a hex digit, so the sweep must pass it by.
  ASSERT_TRUE(base::MakeDirs(root_ + "/zz", 0700));
  struct Entry {
    std::string path;  // relative to the root
    std::chrono::seconds age;
    bool kept;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::string s = blob_ref.substr(0, 2) + "/";
  // The sweep removes files more than one hour old, so 2 hours goes and 50 minutes stays. Age
  // alone is not enough: the name must carry the prefix and the file must lie directly in a shard
  // folder.
  const std::vector<Entry> entries = {
      {s + ".blob-tmp-abc123", hours(2), false},  {s + ".blob-tmp-", hours(30), false},
      {s + ".blob-tmp-fresh", minutes(50), true}, {s + ".other-tmp-abc123", hours(2), true},
      {s + blob_ref.substr(2), hours(5), true},  // a real blob, however old
      {".blob-tmp-in-root", hours(2), true},     // not where temporary files are made
      {"zz/.blob-tmp-abc123", hours(2), true},   // not a shard folder
  };
  for (const Entry& e : entries) {
    // The real blob is only aged, not overwritten, so that its content can still be read at the
    // end.
    if (e.path != s + blob_ref.substr(2)) WriteRaw(root_ + "/" + e.path, "partial");
    SetAge(root_ + "/" + e.path, e.age);
  }

  // The sweep runs only while a cache is being opened, and the fixture's cache was opened before
  // these files existed.
  auto reopened = NewCache(config_dir_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  for (const Entry& e : entries) {
    EXPECT_EQ(base::FileExists(root_ + "/" + e.path), e.kept) << e.path;
  }
  auto got = (*reopened)->Get(blob_ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "old blob");
}

TEST(NewCacheTest, FailsWhenTheFolderCannotBeMade) {
  auto dir = base::MakeTempDir("", "blob-test-");
  ASSERT_TRUE(dir);
  WriteRaw(*dir + "/file", "not a folder");
  // The blobs folder would have to lie beneath a regular file, which no file mode or privilege
  // makes possible.
  auto cache = NewCache(*dir + "/file");
  ASSERT_FALSE(cache);
  EXPECT_TRUE(cache.error().message().starts_with("create blob cache directory: "))
      << cache.error().message();
  (void)base::RemoveAll(*dir);
}

TEST_F(CacheTest, ConcurrentStoresOfOneBlobAllSucceed) {
  const std::string content(200000, 'q');
  const std::string ref = ComputeBlobRef(content);
  std::vector<std::thread> threads;
  // One int per thread, not vector<bool>, whose packed elements share memory and would race when
  // written from different threads.
  std::vector<int> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    // The index is captured by value, because the loop goes on changing its own i while the
    // threads run.
    threads.emplace_back([&, i] {
      // Several threads may find no file and each write their own temporary one. Others may find
      // it and compare instead, which for 200000 bytes means three full 65536-byte buffers and a
      // tail of 3392.
      ok[i] = cache_->Store(ref, content).has_value();
      // Whatever rename lands last, a reader sees a complete blob.
      auto got = cache_->Get(ref);
      ok[i] += got.has_value() && *got == content;
    });
  }
  for (auto& t : threads) t.join();
  // One point for Store and one for a complete read; 1 means that just one of the two succeeded.
  for (int v : ok) EXPECT_EQ(v, 2);
  auto got = cache_->Get(ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, content);
}

}  // namespace
}  // namespace quirn::blob

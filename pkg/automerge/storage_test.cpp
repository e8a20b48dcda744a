/*
 * These tests pin down how documents are kept on disk, from the checksummed Base58 ids that name
 * them to the folders that hold them. An id's first two characters name a shard folder and the
 * rest names the file inside it, so most cases save through the public calls and then look at the
 * real tree. Each fixture test works in its own temporary directory, removed afterwards. The
 * listing tests use a plain scan of the folders as the reference for the lister that keeps its
 * answer between calls. Shard names that differ only in case get tests of their own, because they
 * become one folder on a case-insensitive filesystem.
 */
#include "pkg/automerge/storage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "pkg/automerge/log_capture_for_test.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTempDir("", "automerge-store-").value(); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  // Spells out the layout by hand for episode "ep" instead of asking DocumentPath, so a change to
  // the on-disk layout fails here.
  std::string store() const { return dir_ + "/episodes/ep/crdt-storage"; }
  std::string dir_;
};

// Each leading zero byte becomes one '1', and the rest is read as one big number. The largest
// single digit is 'z' for 57 (0x39), and 58 (0x3a) carries over into "21".
TEST(Base58Test, EncodeTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "1"},
      {std::string(3, '\0'), "111"},
      {"\x00\x01", "12"},
      {"\x39", "z"},
      {"\x3a", "21"},
      {"hello world", "StV1DL6CwTryKyV"},
  };
  // The literal in the table ends at its first zero byte when it becomes a std::string, which
  // leaves that entry empty. The explicit length of 2 puts both bytes back.
  cases[3].in = std::string("\x00\x01", 2);
  for (const auto& c : cases) EXPECT_EQ(Base58Encode(c.in), c.want) << c.want;
}

TEST(Base58Test, CheckRoundTripAndLeadingZero) {
  for (int i = 0; i < 50; ++i) {
    std::string id = GenerateDocumentID();
    EXPECT_TRUE(Base58CheckValidate(id)) << id;
    // 20 bytes with a non-zero first byte never encode in fewer than 26
    // digits; a zero first byte (a leading '1') may give fewer.
    if (id[0] != '1') {
      EXPECT_GE(id.size(), 26u) << id;
    }
    // Twenty bytes stay below 2^160, and 58^27 is about 2^158.2, so 28 digits are the most they
    // can need.
    EXPECT_LE(id.size(), 28u);
  }
  // 16 payload bytes with a zero first byte: 20 encoded bytes starting with 0.
  std::string payload(16, '\x07');
  payload[0] = '\0';
  std::string id = Base58CheckEncode(payload);
  EXPECT_EQ(id[0], '1');
  EXPECT_TRUE(Base58CheckValidate(id));
}

TEST(Base58Test, ValidateRefusesChangedAndForeignCharacters) {
  std::string id = Base58CheckEncode(std::string(16, '\x42'));
  ASSERT_TRUE(Base58CheckValidate(id));
  std::string changed = id;
  // Both 'a' and 'b' are Base58 digits, and the choice between them makes sure the character
  // really changes. The refusal therefore comes from the checksum and not from the alphabet.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(Base58CheckValidate(changed));
  for (char bad : {'0', 'O', 'I', 'l', '-', '/'}) {
    std::string s = id;
    s[3] = bad;
    EXPECT_FALSE(Base58CheckValidate(s)) << bad;
  }
  EXPECT_FALSE(Base58CheckValidate(""));
  EXPECT_FALSE(Base58CheckValidate("11"));  // fewer than four bytes
}

// Flipping the case of the first character mimics a shard folder whose name was folded by the
// filesystem. The original id must come back, and an id that is already right must stay as it is.
// A name such as "session-abc" passes through unchanged, while "x" and the run of z's give an
// empty string.
TEST(Base58Test, CanonicalizeFlipsFoldedShard) {
  std::string id;
  // An id whose first character is a letter, so folding changes it.
  do id = GenerateDocumentID();
  while (!std::isalpha(static_cast<unsigned char>(id[0])));
  std::string folded = id;
  folded[0] =
      std::isupper(static_cast<unsigned char>(id[0])) ? std::tolower(id[0]) : std::toupper(id[0]);
  EXPECT_EQ(CanonicalizeFSDocumentID(folded), id);
  EXPECT_EQ(CanonicalizeFSDocumentID(id), id);
  EXPECT_EQ(CanonicalizeFSDocumentID("session-abc"), "session-abc");
  EXPECT_EQ(CanonicalizeFSDocumentID("x"), "");
  EXPECT_EQ(CanonicalizeFSDocumentID("zzzzzzzzzz"), "");
}

TEST_F(StoreTest, PathsAndShortOrEscapingIds) {
  // The split comes after two characters: "2Fqabc" becomes folder "2F" and file "qabc". Three
  // characters are the least that leave a file name, as "abc" does with "c".
  EXPECT_EQ(DocumentPath(dir_, "ep", "2Fqabc").value(), store() + "/2F/qabc");
  EXPECT_EQ(DocumentPath(dir_, "ep", "abc").value(), store() + "/ab/c");
  auto short_id = LoadDocument(dir_, "ep", "ab");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(),
            "load document: document ID \"ab\" is too short (need at least 3 characters)");
  EXPECT_THAT(SaveDocument(dir_, "ep", "ab", "x").error().message(), HasSubstr("too short"));
  EXPECT_THAT(DeleteDocument(dir_, "ep", "ab").error().message(), HasSubstr("too short"));
  // Splitting these would give parts that are no plain names: "..x" has the folder "..", "ab." and
  // "ab.." have the files "." and "..", and "ab/c" brings its own separator. The length 4 keeps
  // the zero byte inside the last one.
  for (std::string bad :
       std::vector<std::string>{"ab/c", "..x", "ab.", "ab..", std::string("ab\0c", 4)}) {
    EXPECT_FALSE(DocumentPath(dir_, "ep", bad)) << bad;
  }
}

TEST_F(StoreTest, SaveLoadDeleteWithPrivateModesAndNoTempLeft) {
  ASSERT_TRUE(SaveDocument(dir_, "ep", "abc", "one"));
  ASSERT_TRUE(SaveDocument(dir_, "ep", "abc", "two"));
  EXPECT_EQ(LoadDocument(dir_, "ep", "abc").value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat((store() + "/ab/c").c_str(), &st), 0);
  // The file's mode must be exactly 0600. For the shard folder below, only the group and other
  // bits are checked, and these must be clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((store() + "/ab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // After two saves of the same id, the shard may hold nothing but the document, so a temporary
  // file left by either save would show up here.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store() + "/ab")) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ElementsAre("c"));

  ASSERT_TRUE(DeleteDocument(dir_, "ep", "abc"));
  auto gone = LoadDocument(dir_, "ep", "abc");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrNotExist));
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("load document abc: "));
  // Deleting is idempotent: an id that was never saved counts as deleted. Deleting also leaves the
  // emptied shard folder in place, as the next check shows.
  EXPECT_TRUE(DeleteDocument(dir_, "ep", "never-saved"));
  EXPECT_TRUE(std::filesystem::is_directory(store() + "/ab"));
}

TEST_F(StoreTest, EmptyFileLoadsAsEmptyBytes) {
  ASSERT_TRUE(SaveDocument(dir_, "ep", "xyz", ""));
  EXPECT_EQ(LoadDocument(dir_, "ep", "xyz").value(), "");
}

TEST_F(StoreTest, ScanSkipsTemporaryMovedAsideAndMappingFiles) {
  EXPECT_TRUE(ScanDocumentIDs(dir_, "ep").value().empty());
  ASSERT_TRUE(SaveDocument(dir_, "ep", "abc", "1"));
  ASSERT_TRUE(SaveDocument(dir_, "ep", "Abd", "2"));
  ASSERT_TRUE(SaveDocument(dir_, "ep", "session-1", "3"));
  // From here on, the test plants entries that a scan must not take for documents. By the shard
  // rule "ab/x.tmp" would read as the id "abx.tmp", and "st/orage-adapter-id" as
  // "storage-adapter-id". The two JSON files lie directly in the store, outside any shard, and
  // "nested" is a folder where a document file would be.
  ASSERT_TRUE(base::WriteFileAtomic(store() + "/ab/x.tmp", "t", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(store() + "/ab/.q.tmp-Xy12ab", "t", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(store() + "/ab/c.corrupt-1700000000", "t", 0600));
  ASSERT_TRUE(base::MakeDirs(store() + "/st", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(store() + "/st/orage-adapter-id", "t", 0600));
  ASSERT_TRUE(base::MakeDirs(store() + "/ab/nested", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(store() + "/file-mapping.json", "{}", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(store() + "/agent-session-mappings.json", "{}", 0600));
  // The order matters to ElementsAre: ids come sorted by byte value, so "Abd" precedes "abc".
  EXPECT_THAT(ScanDocumentIDs(dir_, "ep").value(), ElementsAre("Abd", "abc", "session-1"));
}

// The kept listing answers what a fresh scan answers after every kind of
// change, whether its folders were changed just now or long ago (their times
// set back an hour, so a kept listing of them is trusted).
TEST_F(StoreTest, KeptListingFollowsEveryChange) {
  StoredIDLister lister(store());
  EXPECT_TRUE(lister.List().value().empty());  // no store yet
  // Sets back the modification time of every folder and leaves access times alone through
  // UTIME_OMIT. The recursive walk does not yield its own root, so the store folder is handled
  // after the loop.
  auto age = [&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(store())) {
      if (!e.is_directory()) continue;
      struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 123}};
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store().c_str(), times, 0), 0);
  };
  // The steps depend on their order, as each starts from the store the one before it left. For
  // example, "abc" and "xyz" must have been saved before they are deleted.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"first documents", [&] { ASSERT_TRUE(SaveDocument(dir_, "ep", "abc", "1")); }},
      {"same shard", [&] { ASSERT_TRUE(SaveDocument(dir_, "ep", "abd", "2")); }},
      {"new shard", [&] { ASSERT_TRUE(SaveDocument(dir_, "ep", "xyz", "3")); }},
      {"temporary file",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(store() + "/ab/x.tmp", "t", 0600)); }},
      {"removed", [&] { ASSERT_TRUE(DeleteDocument(dir_, "ep", "abc")); }},
      {"shard emptied and removed",
       [&] {
         ASSERT_TRUE(DeleteDocument(dir_, "ep", "xyz"));
         // DeleteDocument keeps the empty shard folder, so the test removes it itself. This works
         // because "xyz" was the only document in "xy".
         ASSERT_EQ(::rmdir((store() + "/xy").c_str()), 0);
       }},
      {"store removed", [&] { ASSERT_TRUE(base::RemoveAll(store())); }},
      {"store made again", [&] { ASSERT_TRUE(SaveDocument(dir_, "ep", "qrs", "4")); }},
  };
  for (bool aged : {false, true}) {
    for (const auto& [name, change] : steps) {
      SCOPED_TRACE(std::string(name) + (aged ? ", folders aged" : ""));
      // Read before the change, so that the next listing must move it. This holds even for the
      // temporary file, which alters a folder but not the ids listed.
      const uint64_t before = lister.Generation();
      change();
      auto want = ScanDocumentIDs(dir_, "ep").value();
      EXPECT_EQ(lister.List().value(), want);
      // What was derived from the listing before the change is not kept.
      EXPECT_NE(lister.Generation(), before);
      if (aged && base::FileExists(store())) {
        age();
        EXPECT_EQ(lister.List().value(), want);
        // Setting the times back is itself a change to the folders, so the generation is read only
        // after one more listing. From then on, a repeated listing must leave it alone.
        const uint64_t settled = lister.Generation();
        EXPECT_EQ(lister.List().value(), want);
        EXPECT_EQ(lister.Generation(), settled);
      } else {
        EXPECT_EQ(lister.List().value(), want);
      }
    }
    // The second round runs the same steps from an absent store, but with the same lister, which
    // still carries its state from the first round.
    ASSERT_TRUE(base::RemoveAll(store()));
  }
}

// A recent listing is the kept answer while the last look is young enough,
// and a look at the folders once it is older or there is no answer yet.
TEST_F(StoreTest, RecentListingLooksAgainOnlyOnceTooOld) {
  using std::chrono::hours;
  StoredIDLister lister(store());
  ASSERT_TRUE(SaveDocument(dir_, "ep", "abc", "1"));
  EXPECT_THAT(*lister.ListRecent(hours(1)).value(), ElementsAre("abc"));  // first look
  ASSERT_TRUE(SaveDocument(dir_, "ep", "xyz", "2"));
  ASSERT_TRUE(SaveDocument(dir_, "ep", "abd", "3"));
  // Two more documents are on disk by now, but the last look is less than an hour old and its
  // answer is returned as it was. An allowed age of zero then forces a new look.
  EXPECT_THAT(*lister.ListRecent(hours(1)).value(), ElementsAre("abc"));
  EXPECT_THAT(*lister.ListRecent(hours(0)).value(), ElementsAre("abc", "abd", "xyz"));
  ASSERT_TRUE(DeleteDocument(dir_, "ep", "abc"));
  // A full listing is a look too.
  EXPECT_THAT(lister.List().value(), ElementsAre("abd", "xyz"));
  ASSERT_TRUE(DeleteDocument(dir_, "ep", "abd"));
  // The full listing above renewed the kept answer, so "abd" is still in it although its file is
  // gone.
  EXPECT_THAT(*lister.ListRecent(hours(1)).value(), ElementsAre("abd", "xyz"));
  // A look that failed leaves nothing to keep.
  ASSERT_TRUE(base::RemoveAll(store()));
  // A plain file in the store's place makes the listing fail, unlike a missing store, which lists
  // as empty.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/episodes/ep/crdt-storage", "not a folder", 0600));
  EXPECT_FALSE(lister.List());
  ASSERT_TRUE(base::RemoveAll(store()));
  ASSERT_TRUE(SaveDocument(dir_, "ep", "qrs", "4"));
  EXPECT_THAT(*lister.ListRecent(hours(1)).value(), ElementsAre("qrs"));
}

TEST_F(StoreTest, NonCollidingIdRetriesCaseDifferentShards) {
  testing::LogCapture logs;
  ASSERT_TRUE(SaveDocument(dir_, "ep", "ABx", "1"));
  // With shard "AB" on disk, "ab" and "aB" differ from it only in case and are passed over. "AB"
  // itself matches exactly, so sharing that folder is fine and the third candidate wins.
  std::vector<std::string> candidates = {"abFirst", "aBSecond", "ABThird"};
  size_t next = 0;
  auto id = GenerateNonCollidingDocumentID(dir_, "ep", [&] { return candidates[next++]; });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "ABThird");
  EXPECT_TRUE(logs.Has(log::Level::kWarn,
                       "generateNonCollidingDocumentID: rejecting id whose shard would "
                       "case-collide with existing dir"));
  // A shard nobody uses yet is taken at once.
  EXPECT_EQ(GenerateNonCollidingDocumentID(dir_, "ep", [] { return std::string("zzNew"); }).value(),
            "zzNew");
  auto never = GenerateNonCollidingDocumentID(dir_, "ep", [] { return std::string("abAgain"); });
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(),
            "could not generate non-colliding document ID after 16 attempts (every candidate "
            "shard matched an existing case-different shard)");
  EXPECT_TRUE(GenerateNonCollidingDocumentID(dir_, "no-store").has_value());
}

TEST_F(StoreTest, SaveWarnsOnShardCaseCollision) {
  testing::LogCapture logs;
  ASSERT_TRUE(SaveDocument(dir_, "ep", "ABx", "1"));
  ASSERT_TRUE(SaveDocument(dir_, "ep", "ABy", "1"));
  EXPECT_TRUE(logs.entries().empty());
  // The shard "ab" is new beside "AB", so this save logs a warning but still succeeds. The two
  // saves before it share one shard and log nothing.
  ASSERT_TRUE(SaveDocument(dir_, "ep", "abz", "1"));
  EXPECT_TRUE(logs.Has(log::Level::kWarn,
                       "SaveDocument: shard prefix would case-collide with existing sibling on "
                       "case-insensitive filesystem"));
}

TEST(EpisodeNameTest, RefusesNamesThatReachOtherPaths) {
  // Separators of both kinds, a zero byte, an empty name and a leading dot are refused. A dot
  // further in is allowed, as "feature-x.2" shows.
  for (std::string bad :
       std::vector<std::string>{"", "a/b", "a\\b", std::string("a\0b", 3), ".hidden", ".."}) {
    EXPECT_FALSE(ValidateEpisodeName(bad)) << bad;
  }
  EXPECT_TRUE(ValidateEpisodeName("main"));
  EXPECT_TRUE(ValidateEpisodeName("feature-x.2"));
}

}  // namespace
}  // namespace quirn::automerge

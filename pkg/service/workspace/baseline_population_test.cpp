/*
 * Runs PopulateBaseline against a real SQLite journal and blob cache in a temporary directory and
 * checks what reaches the journal, what is counted as skipped and which blobs are offered for
 * upload. Tests lay out the tree and the stored snapshot with Row, start the run with Populate or
 * by a direct call, and read the journal back through Entries. Snapshot rows and files on disk are
 * set up separately, so a row can name a file that is missing, oversized or not a regular file.
 */
#include "pkg/service/workspace/baseline_population.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::service {
namespace {

class BaselinePopulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-baseline-").value();
    // The journal and the blob cache both live below this directory, so it has to exist before
    // either is opened.
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/journal.db").value();
    blobs_ = blob::NewCache(root_ + "/.quirn").value();
  }
  // The journal is closed before its directory goes. Its result is ignored because one test has
  // closed it already.
  void TearDown() override {
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
  }

  // A snapshot row for `path`, with the file written unless `content` is null.
  void Row(const std::string& path, const char* content, size_t size = 0,
           const std::string& hash = "snapshot-hash") {
    // Null content stores the row alone: the file is then missing, unless the test made something
    // at that path itself.
    if (content != nullptr) {
      // A size of 0 means a C string. Content with NUL bytes needs its size, since strlen would
      // cut "a\0b" down to "a".
      ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(root_, path),
                                        std::string(content, size ? size : strlen(content)), 0644));
    }
    journal::CatchupSnapshotFile f;
    f.Path = path;
    // The default is no real hash of the content, so a test can tell whether an entry took its
    // hash from the snapshot or from the file.
    f.ContentHash = hash;
    ASSERT_TRUE(journal_->UpsertCatchupSnapshotFiles(base::Context::Background(), {f}));
  }

  // HasVersions stays null here, so a repeated run journals the same files again.
  Result<BaselineResult> Populate(bool with_cache = true) {
    return PopulateBaseline(
        base::Context::Background(),
        BaselineDeps{.ProjectRoot = root_,
                     .Journal = journal_,
                     .Writer = nullptr,
                     .BlobCache = with_cache ? blobs_ : nullptr,
                     .UploadBlob = [this](const std::string& path, const std::string& ref) {
                       uploads_.push_back(path + " " + ref);
                     }});
  }

  std::map<std::string, journal::Entry> Entries() {
    journal::Filter f;
    f.Source = "baseline-population";
    std::map<std::string, journal::Entry> out;
    auto entries = journal_->Query(base::Context::Background(), f).value();
    for (auto& e : entries) {
      // Keyed by path, so several entries for one file collapse into one; a test that needs the
      // true number asks Count instead.
      out[e.FilePath] = std::move(e);
    }
    return out;
  }

  std::string root_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<blob::Cache> blobs_;
  std::vector<std::string> uploads_;
};

TEST_F(BaselinePopulationTest, EmptySnapshotPopulatesNothing) {
  auto r = Populate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FilesPopulated, 0);
  EXPECT_EQ(r->Skipped, 0);
}

TEST_F(BaselinePopulationTest, TextAndBinaryFilesAreJournalledAndTheRestSkipped) {
  // The length is given because the text holds NULs: 8 bytes of signature, 4 of chunk length and 4
  // of chunk name make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  Row("text.txt", "changed since the snapshot");
  Row("empty.txt", "");
  Row("image.png", png.data(), png.size());
  Row("gone.txt", nullptr);
  // A sparse file one byte over the limit: skipped by its size alone.
  {
    const std::string big = root_ + "/big.bin";
    base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::ftruncate(fd.get(), kMaxBaselineFileSize + 1), 0);
    // Null content keeps Row from replacing the large file just made.
    Row("big.bin", nullptr);
  }
  log::testing::LogCapture logs;
  auto r = Populate();
  ASSERT_TRUE(r) << r.error().message();
  // Text, empty and image files are taken; the missing one and the oversized one make up the two
  // skipped.
  EXPECT_EQ(r->FilesPopulated, 3);
  EXPECT_EQ(r->Skipped, 2);
  EXPECT_EQ(logs.Count("Baseline population skipping file exceeding maximum blob size"), 1u);
  EXPECT_EQ(logs.Count("Baseline population skipping file (read failed)"), 1u);

  auto entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  const journal::Entry& text = entries["text.txt"];
  EXPECT_EQ(text.Type, "file_change");
  EXPECT_EQ(text.ChangeType, "create");
  EXPECT_EQ(text.Payload, "changed since the snapshot");
  EXPECT_EQ(text.ContentHash, "snapshot-hash");  // the snapshot's, not the new content's
  EXPECT_FALSE(text.ID.empty());
  EXPECT_EQ(entries["empty.txt"].Payload, "");
  const journal::Entry& image = entries["image.png"];
  const std::string ref = blob::ComputeBlobRef(png);
  // A binary file is recorded by its blob reference, not by the snapshot's hash, and its payload
  // holds the reference and size instead of the bytes.
  EXPECT_EQ(image.ContentHash, ref);
  EXPECT_EQ(image.Payload, blob::EncodeBlobMeta({ref, 16}));
  EXPECT_EQ(blobs_->Get(ref).value_or(""), png);
  // The recorded blob is handed on for upload; text files are not.
  EXPECT_EQ(uploads_, std::vector<std::string>{"image.png " + ref});

  // Once more: every file again, with new ids.
  auto again = Populate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FilesPopulated, 3);
  journal::Filter f;
  f.Source = "baseline-population";
  // The first run's three entries stay, and the second run adds three more.
  EXPECT_EQ(journal_->Count(base::Context::Background(), f).value(), 6);
}

// A baseline is a file's first version only: files that already have one
// are left out, and a FIFO in the tree is skipped without waiting for a
// writer.
TEST_F(BaselinePopulationTest, FilesWithVersionsAndNonRegularFilesAreLeftOut) {
  Row("new.txt", "first seen");
  Row("recorded.txt", "has history");
  // Opening a FIFO for reading normally blocks until a writer appears, so code that did so would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  Row("pipe", nullptr);
  std::vector<std::string> asked;
  auto r = PopulateBaseline(
      base::Context::Background(),
      BaselineDeps{.ProjectRoot = root_,
                   .Journal = journal_,
                   .Writer = nullptr,
                   .BlobCache = blobs_,
                   .HasVersions = [&](const std::string& path) {
                     asked.push_back(path);
                     return path == "recorded.txt";
                   }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FilesPopulated, 1);
  EXPECT_EQ(r->Skipped, 2);
  auto entries = Entries();
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("new.txt"), 1u);
  // Three rows lead to three questions, so a path that turns out not to be journalled is asked
  // about too.
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(BaselinePopulationTest, BinaryFilesAreSkippedWithoutABlobCache) {
  const std::string bin("a\0b", 3);
  Row("text.txt", "hello");
  Row("data.bin", bin.data(), bin.size());
  auto r = Populate(/*with_cache=*/false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FilesPopulated, 1);
  EXPECT_EQ(r->Skipped, 1);
  EXPECT_EQ(Entries().count("data.bin"), 0u);
}

TEST_F(BaselinePopulationTest, ASnapshotThatCannotBeListedFails) {
  (void)journal_->Close(base::Context::Background());
  auto r = Populate();
  ASSERT_FALSE(r);
  // Without a journal at all the call must also return an error.
  auto none = PopulateBaseline(base::Context::Background(), BaselineDeps{});
  ASSERT_FALSE(none);
}

}  // namespace
}  // namespace quirn::service

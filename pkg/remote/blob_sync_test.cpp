/*
 * Drives the blob client end to end against an in-process HTTP server, with a real blob cache and
 * project tree in a temporary directory and a fake bridge, skip list and clock. The base fixture
 * builds the client and covers URL parsing, uploads, downloads and the persistent queue; the
 * derived one stores blob documents in the bridge and checks what handling them does to the
 * working tree. Retry waits run on the fake clock, so a test that expects waits has to advance it
 * while the call is blocked. Server overrides inject failures, and returning no reply lets the
 * server answer normally.
 */
#include "pkg/remote/blob_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/remote/postsync_test_fakes_for_test.h"
#include "tests/support/fake_sync_server.h"
#include "tests/support/test_ca.h"

namespace quirn::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using automerge::ValueMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeHTTPReply;
using testsupport::FakeHTTPRequest;
using testsupport::FakeSyncServer;

TEST(ParseHTTPBaseURLTest, BaseURLAndProjectID) {
  struct Case {
    std::string url;
    std::optional<int64_t> port;
    std::string base, project, error;
  };
  // An empty `error` marks a case that must parse. An override replaces the port in the URL (9000
  // becomes 8000), and a URL without a port gets 7477. The last rows cover a missing project ID
  // with and without the slash, port 0, and a scheme the parser does not take.
  const Case cases[] = {
      {"quirn://sync.example.com:9000/team/proj", std::nullopt, "https://sync.example.com:9000",
       "team/proj", ""},
      {"quirn://sync.example.com:9000/team/proj", 8000, "https://sync.example.com:8000",
       "team/proj", ""},
      {"ambrel://localhost/p", std::nullopt, "http://localhost:7477", "p", ""},
      {"quirn://[::1]/p", std::nullopt, "http://[::1]:7477", "p", ""},
      {"quirn://host", std::nullopt, "", "", "URL must include a project ID in the path"},
      {"quirn://host/", std::nullopt, "", "", "URL must include a project ID in the path"},
      {"quirn://host:0/p", std::nullopt, "", "", "port must be between 1 and 65535 (got: 0)"},
      {"http://host/p", std::nullopt, "", "",
       "invalid URL scheme: must start with 'quirn://' (got: http://host/p)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseHTTPBaseURL(c.url, c.port);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, c.base);
    EXPECT_EQ(got->second, c.project);
  }
}

// Holds everything a client is built from, so a test can make several clients over the same cache,
// queue file and bridge, one after another.
class BlobSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical path has no symbolic links in it, so paths built from root_ can be compared as
    // strings with the ones the client reports.
    tmp_ = fs::canonical(base::MakeTempDir("", "blob-sync-").value()).string();
    root_ = tmp_ + "/project";
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    cache_ = blob::NewCache(root_ + "/.quirn").value();
  }
  void TearDown() override {
    // The client goes before its directory is removed. In the derived fixture this also ends it
    // before server_ is destroyed, because TearDown runs ahead of the destructors.
    blobs_.reset();
    (void)base::RemoveAll(tmp_);
  }

  // Each call builds a new client, which loads the queue file as it stands at that moment, and
  // drops the fixture's hold on the previous one. The connection check reads connected_ when it is
  // called, so a test can go offline after the client exists.
  std::shared_ptr<BlobSync> Make(FakeSyncServer& server) {
    BlobSyncOptions options;
    options.Clock = clock_;
    auto made = NewBlobSync(server.RemoteURL("p1"), std::nullopt, cache_, root_ + "/.quirn",
                            [this] { return connected_.load(); }, bridge_, false, root_, skip_,
                            "main", options);
    EXPECT_TRUE(made) << made.error().message();
    blobs_ = *made;
    blobs_->SetAuthTokenProvider(
        [](const base::Context&) -> Result<std::string> { return std::string("blob-token"); });
    return blobs_;
  }

  // A blob in the cache; its reference.
  std::string Cached(const std::string& bytes) {
    const std::string ref = blob::ComputeBlobRef(bytes);
    EXPECT_TRUE(cache_->Store(ref, bytes));
    return ref;
  }
  // A missing or unreadable file gives "", which differs from an empty list, written as "[]".
  std::string QueueFile() const {
    auto r = base::ReadFile(root_ + "/.quirn/blob-upload-queue.json");
    return r ? *r : "";
  }
  // Matches any part of the target, and keeps the order in which the server lists its requests.
  std::vector<FakeHTTPRequest> Requests(FakeSyncServer& server, const std::string& method,
                                        const std::string& path_part) {
    std::vector<FakeHTTPRequest> out;
    for (auto& r : server.HTTPRequests()) {
      if (r.Method == method && r.Target.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Runs `fn` on a thread and advances the fake clock through the retry
  // waits until it returns.
  template <class F>
  auto WithRetries(F fn, std::vector<std::chrono::seconds> waits) {
    using R = decltype(fn());
    // Optional because the result type need not have a default value. The thread fills it and it
    // is read only after the join.
    std::optional<R> result;
    std::thread t([&] { result.emplace(fn()); });
    for (auto w : waits) {
      // The call must already be waiting on the clock before time moves. Advancing earlier would
      // leave its wait starting from the later time, and nobody would end it.
      EXPECT_TRUE(clock_->WaitForWaiters(1));
      clock_->Advance(w);
    }
    t.join();
    return std::move(*result);
  }

  log::testing::LogCapture logs_;
  std::string tmp_, root_;
  std::shared_ptr<blob::Cache> cache_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::shared_ptr<RecordingSkipList> skip_ = std::make_shared<RecordingSkipList>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Atomic because the client may ask for it on another thread than the one that sets it.
  std::atomic<bool> connected_{true};
  std::shared_ptr<BlobSync> blobs_;
};

TEST_F(BlobSyncTest, UploadWhileDisconnectedQueuesOnceAndTheDrainSendsIt) {
  FakeSyncServer server;
  auto blobs = Make(server);
  // The length is given because the leading zero byte would end a C string at once. It counts two
  // control bytes, nine characters and the literal's own terminating zero: 2 + 9 + 1 = 12, the
  // size expected in the request below.
  const std::string png("\x00\x01png bytes", 12);
  const std::string ref = Cached(png);
  connected_ = false;
  ASSERT_TRUE(blobs->Upload(base::Context::Background(), ref));
  // The second upload of the same reference succeeds too but must not add a second entry.
  ASSERT_TRUE(blobs->Upload(base::Context::Background(), ref));
  EXPECT_EQ(QueueFile(), "[\"" + ref + "\"]");
  EXPECT_TRUE(server.HTTPRequests().empty());

  connected_ = true;
  blobs->DrainQueue(base::Context::Background());
  EXPECT_EQ(server.Blob(ref), png);
  EXPECT_TRUE(blobs->QueuedForTest().empty());
  // The file keeps the drained list until the queue changes again.
  EXPECT_EQ(QueueFile(), "[\"" + ref + "\"]");
  EXPECT_EQ(logs_.Count("Uploaded blob to S3"), 1u);

  auto posts = Requests(server, "POST", "/api/p1/blobs/upload-url");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Body, R"({"hash":")" + ref + R"(","size":12})");
  // Keeps only the headers the client is expected to set, since the HTTP library may add others.
  // The outer loop runs over the request, so the check also covers their order.
  std::vector<std::string> ours;
  for (const auto& [k, v] : posts[0].Headers) {
    for (const char* name : {"Content-Type", "Accept", "User-Agent", "X-Ambrel-Client",
                             "X-Client-Version", "Authorization"}) {
      if (k == name) ours.push_back(k + "=" + v);
    }
  }
  EXPECT_THAT(ours, ElementsAre("Content-Type=application/json", "Accept=application/json",
                                "User-Agent=" + buildinfo::UserAgent(), "X-Ambrel-Client=cli",
                                "X-Client-Version=" + std::string(buildinfo::Version()),
                                "Authorization=Bearer blob-token"));
  auto puts = Requests(server, "PUT", "/signed/");
  ASSERT_EQ(puts.size(), 1u);
  // The bearer token is for the sync server's API. A signed URL gets the upload without it, so the
  // token is not handed to the object store.
  EXPECT_TRUE(puts[0].Header("Authorization").empty());
  EXPECT_EQ(puts[0].Header("Content-Length"), "12");
}

TEST_F(BlobSyncTest, ServerThatHasTheBlobGetsNoTransfer) {
  FakeSyncServer server;
  auto blobs = Make(server);
  const std::string ref = Cached("already there");
  // With the blob already stored, the server's answer to the upload-url request says so, and the
  // client must stop before the PUT.
  server.PutBlob(ref, "already there");
  ASSERT_TRUE(blobs->Upload(base::Context::Background(), ref));
  EXPECT_TRUE(Requests(server, "PUT", "/signed/").empty());
  EXPECT_EQ(logs_.Count("Blob already exists on server (dedup)"), 1u);
}

TEST_F(BlobSyncTest, APIFailuresAreRetriedOrFinalAndTheReferenceQueued) {
  FakeSyncServer server;
  auto blobs = Make(server);
  const std::string ref = Cached("retry me");
  std::atomic<int> status{503};
  // Fails only the upload-url request. The status is read at each request, so changing it later
  // switches the same override from a retryable error to a final one.
  server.SetHTTPOverride([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (r.Target.ends_with("/upload-url")) {
      // The body carries a terminal escape sequence and the token itself. The error text must show
      // the escape byte as the visible characters \x1b and the token as [redacted].
      return FakeHTTPReply{.Status = status, .Body = "busy\x1b[2J blob-token"};
    }
    return std::nullopt;
  });
  // A 5xx answer gets three attempts in all, with waits of 1 s and 2 s between them, hence the
  // three POSTs below.
  Status st = WithRetries([&] { return blobs->Upload(base::Context::Background(), ref); },
                          {1s, 2s});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "get upload URL: all retries exhausted: server error: 503 busy\\x1b[2J [redacted]");
  EXPECT_EQ(Requests(server, "POST", "/upload-url").size(), 3u);
  EXPECT_THAT(blobs->QueuedForTest(), ElementsAre(ref));

  status = 403;
  // A 4xx answer is final, so one more request makes 3 + 1 = 4. The call runs without WithRetries:
  // a retry here would wait on a clock that nobody advances.
  st = blobs->Upload(base::Context::Background(), ref);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get upload URL: client error: 403 busy\\x1b[2J [redacted]");
  EXPECT_EQ(Requests(server, "POST", "/upload-url").size(), 4u);
  // This failure queues the reference again, and it is still listed once.
  EXPECT_THAT(blobs->QueuedForTest(), ElementsAre(ref));
  for (auto level : {log::Level::kInfo, log::Level::kWarn, log::Level::kError}) {
    for (const auto& r : logs_.AtLevel(level)) {
      for (const auto& [k, v] : r.attrs) EXPECT_THAT(v, ::testing::Not(HasSubstr("blob-token")));
    }
  }
}

TEST_F(BlobSyncTest, SignedTransfersRetryServerErrorsOnly) {
  FakeSyncServer server;
  auto blobs = Make(server);
  const std::string ref = Cached("put me");
  server.SetHTTPOverride([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    // The POST that asks for the signed URL is left to the server, so the failure comes from the
    // transfer itself and carries the "upload blob" prefix.
    if (r.Method == "PUT") return FakeHTTPReply{.Status = 500};
    if (r.Method == "GET") return FakeHTTPReply{.Status = 404};
    return std::nullopt;
  });
  Status put = WithRetries([&] { return blobs->Upload(base::Context::Background(), ref); },
                           {1s, 2s});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "upload blob: all retries exhausted: S3 PUT failed: 500");
  EXPECT_EQ(Requests(server, "PUT", "/signed/").size(), 3u);

  // The server must know the blob to hand out a download URL; the 404 then comes from the signed
  // GET, which is not retried.
  server.PutBlob(ref, "put me");
  auto got = blobs->Download(base::Context::Background(), ref);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download blob: S3 GET failed: 404");
  EXPECT_EQ(Requests(server, "GET", "/signed/").size(), 1u);
}

TEST_F(BlobSyncTest, DownloadsAreVerifiedBoundedAndRefusedOutsideTheWeb) {
  FakeSyncServer server;
  auto blobs = Make(server);
  const std::string bytes = "genuine content";
  const std::string ref = blob::ComputeBlobRef(bytes);
  server.PutBlob(ref, bytes);
  // Selects the fault the override injects; the empty string used later turns it off.
  std::string mode = "tampered";
  server.SetHTTPOverride([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    if (mode == "tampered" && r.Method == "GET") return FakeHTTPReply{.Body = "evil content"};
    if (mode == "huge" && r.Target.ends_with("/download-url")) {
      // 2147483648 is 2 GiB, twice the default limit of 1 GiB, so the announced size alone is
      // enough to refuse the blob.
      return FakeHTTPReply{.Body = R"({"downloadUrl":"http://x/","size":2147483648})"};
    }
    if (mode == "file" && r.Target.ends_with("-url")) {
      // Gives both directions a file URL in one answer. The upload half points at a path in the
      // temporary directory, so a write through it would show up there.
      return FakeHTTPReply{.Body = R"({"exists":false,"uploadUrl":"file://)" + tmp_ +
                                   R"(/stolen","downloadUrl":"file:///etc/passwd"})"};
    }
    return std::nullopt;
  });
  auto tampered = blobs->Download(base::Context::Background(), ref);
  ASSERT_FALSE(tampered);
  // The message names the digest that was asked for and the one of the bytes that came.
  EXPECT_EQ(tampered.error().message(), "blob hash mismatch: expected " + ref + ", got " +
                                            base::Sha256Hex("evil content"));
  EXPECT_FALSE(cache_->Has(ref));
  // Nor is any part of it left under another name.
  auto cache_files = [&] {
    std::vector<std::string> files;
    // Walks the subdirectories as well, so a leftover pending file anywhere below the cache
    // directory would be found.
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/.quirn/blobs")) {
      if (!e.is_directory()) files.push_back(e.path().filename().string());
    }
    return files;
  };
  EXPECT_THAT(cache_files(), ::testing::IsEmpty());

  mode = "huge";
  auto huge = blobs->Download(base::Context::Background(), ref);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "blob " + ref + " too large (2147483648 bytes)");

  mode = "file";
  const std::string cached = Cached("upload me");
  Status up = blobs->Upload(base::Context::Background(), cached);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "upload blob: refused blob URL scheme \"file\"");
  EXPECT_FALSE(fs::exists(tmp_ + "/stolen"));
  auto down = blobs->Download(base::Context::Background(), ref);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "download blob: refused blob URL scheme \"file\"");

  mode = "";
  auto good = blobs->Download(base::Context::Background(), ref);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, bytes);
  EXPECT_TRUE(cache_->Has(ref));

  // A body larger than the limit is cut off as it arrives.
  BlobSyncOptions small;
  small.Clock = clock_;
  // The content is 15 bytes long, well over this limit of 4. The client is built directly because
  // Make keeps the default limit.
  small.MaxBlobBytes = 4;
  auto limited = NewBlobSync(server.RemoteURL("p1"), std::nullopt, cache_, root_ + "/.quirn",
                             nullptr, bridge_, false, root_, skip_, "main", small)
                     .value();
  // The blob is in the cache by now and the call still fails, so Download goes to the server
  // instead of answering from the cache.
  auto cut = limited->Download(base::Context::Background(), ref);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), HasSubstr("too large"));
  // The earlier good copy and the cached upload are still there, and nothing of the refused
  // transfer is. File names lack the first two characters of the reference.
  EXPECT_THAT(cache_files(), ::testing::UnorderedElementsAre(ref.substr(2), cached.substr(2)));
}

TEST_F(BlobSyncTest, BlobTransfersTrustTheSameCertificatesAsTheWebSocket) {
  testsupport::TestCA ca(tmp_);
  const auto cert = ca.Issue({"IP:127.0.0.2"});
  // This address does not count as a local host in the base URL rule, so the client uses https, as
  // checked below. The certificate is issued for the same address.
  FakeSyncServer server(FakeSyncServer::Options{
      .Address = "127.0.0.2", .CertPEM = cert.CertPEM, .KeyPEM = cert.KeyPEM});
  const std::string bytes = "over tls";
  const std::string ref = blob::ComputeBlobRef(bytes);
  server.PutBlob(ref, bytes);
  auto blobs = Make(server);
  ASSERT_EQ(blobs->HTTPBaseURL().rfind("https://", 0), 0u);
  // Without the test's authority the certificate is refused (and retried).
  EXPECT_FALSE(
      WithRetries([&] { return blobs->Download(base::Context::Background(), ref); }, {1s, 2s}));
  ::setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
  // The client was built before the variable was set and succeeds now, so it does not fix its
  // trusted certificates at construction. The variable is removed again to keep it from later
  // tests.
  auto got = blobs->Download(base::Context::Background(), ref);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);
}

TEST_F(BlobSyncTest, QueueFileLoadsAndDrainsSurviveCancellation) {
  const std::string queue = root_ + "/.quirn/blob-upload-queue.json";
  FakeSyncServer server;
  // Both an empty list and a JSON null load as an empty queue without a warning.
  for (const std::string text : {"[]", "null"}) {
    ASSERT_TRUE(base::WriteFileAtomic(queue, text, 0644));
    EXPECT_TRUE(Make(server)->QueuedForTest().empty());
  }
  EXPECT_EQ(logs_.Count("Corrupt blob upload queue file, starting fresh"), 0u);
  // Valid JSON that is not a list counts as corrupt: the client warns and starts empty, but leaves
  // the file alone until the queue next changes.
  ASSERT_TRUE(base::WriteFileAtomic(queue, R"({"a":1})", 0644));
  EXPECT_TRUE(Make(server)->QueuedForTest().empty());
  EXPECT_EQ(logs_.Count("Corrupt blob upload queue file, starting fresh"), 1u);
  EXPECT_EQ(QueueFile(), R"({"a":1})");

  ASSERT_TRUE(base::WriteFileAtomic(queue, R"(["a1","b2"])", 0644));
  auto blobs = Make(server);
  EXPECT_THAT(blobs->QueuedForTest(), ElementsAre("a1", "b2"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the drain begins, so the drain has to keep each entry.
  cancel();
  connected_ = false;
  // Disconnected, Upload only queues the reference; it accepts one that is neither a digest nor in
  // the cache.
  ASSERT_TRUE(blobs->Upload(base::Context::Background(), "c3"));
  blobs->DrainQueue(ctx);
  // The entries keep their order, the two loaded ones ahead of the new one.
  EXPECT_THAT(blobs->QueuedForTest(), ElementsAre("a1", "b2", "c3"));
  EXPECT_EQ(QueueFile(), R"(["a1","b2","c3"])");
  EXPECT_TRUE(server.HTTPRequests().empty());
}

TEST_F(BlobSyncTest, LocalBlobDocumentsOfTheEpisodeAreQueued) {
  FakeSyncServer server;
  auto blobs = Make(server);
  // Of the four documents below only b1 qualifies: b2 is a delete without a reference, b3 names a
  // well-formed digest the cache lacks, and t1 is not a blob document.
  const std::string cached = Cached("cached bytes");
  bridge_->PutType("main", "b1", "blob");
  bridge_->PutDocument("main", "b1", {{"filePath", "a.png"}, {"blobRef", cached}});
  bridge_->PutType("main", "b2", "blob");
  bridge_->PutDocument("main", "b2", {{"filePath", "gone.png"}, {"lastChangeType", "delete"}});
  bridge_->PutType("main", "b3", "blob");
  bridge_->PutDocument("main", "b3", {{"filePath", "x.png"}, {"blobRef", std::string(64, 'e')}});
  bridge_->PutType("main", "t1", "file");
  bridge_->PutDocument("main", "t1", {{"filePath", "a.txt"}});
  auto count = blobs->EnqueueLocalBlobUploads("");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  EXPECT_THAT(blobs->QueuedForTest(), ElementsAre(cached));
  EXPECT_EQ(logs_.Count("Skipping local blob upload because blob cache is missing content"), 1u);
  // The empty episode above stood for the active one, "main". Naming it now finds the same blob,
  // which is already queued and so not counted.
  EXPECT_EQ(*blobs->EnqueueLocalBlobUploads("main"), 0);
}

class HandleBlobDocumentTest : public BlobSyncTest {
 protected:
  // The base part must run first, because Make needs the directories, the cache and root_.
  void SetUp() override {
    BlobSyncTest::SetUp();
    blobs_ = Make(server_);
  }
  // The document is stored under "main" in any case; `episode` only sets its episodeName field. An
  // empty `change` or `episode` leaves that field out altogether.
  void BlobDoc(const std::string& id, const std::string& path, const std::string& ref,
               const std::string& change = "", const std::string& episode = "") {
    ValueMap doc{{"filePath", path}, {"blobRef", ref}};
    if (!change.empty()) doc["lastChangeType"] = change;
    if (!episode.empty()) doc["episodeName"] = episode;
    bridge_->PutDocument("main", id, doc);
  }
  Status Handle(const std::string& id, bool changed = true) {
    return blobs_->HandleBlobDocument(base::Context::Background(), id, "main", changed);
  }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Tells a file left alone from one replaced by a rename, even when the bytes are equal. A link
  // is not followed, and a missing file gives 0.
  ino_t Inode(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::optional<std::string> Read(const std::string& path) const {
    auto r = base::ReadFile(path);
    if (!r) return std::nullopt;
    return *r;
  }

  FakeSyncServer server_;
};

TEST_F(HandleBlobDocumentTest, WritesReceivedBlobsThroughATemporaryFile) {
  const std::string ref = Cached("\x89PNG image");
  BlobDoc("img", "img/logo.png", ref);
  ASSERT_TRUE(Handle("img"));
  EXPECT_EQ(Read(Path("img/logo.png")), "\x89PNG image");
  struct stat st {};
  ASSERT_EQ(::stat(Path("img/logo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto entries = skip_->Entries();
  // Both names go on the skip list, the temporary one first, and the target's entry holds the
  // bytes written.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, Path("img/logo.png.quirn-tmp"));
  EXPECT_EQ(entries[1].first, Path("img/logo.png"));
  EXPECT_EQ(entries[1].second, std::string("\x89PNG image"));
  EXPECT_EQ(logs_.Count("Applied blob change during sync"), 1u);
  ASSERT_EQ(bridge_->Updates().size(), 1u);

  // The echo of our own change: a file that already hashes to the
  // reference (in either case) is left as it is, unless the document changed.
  const ino_t inode = Inode(Path("img/logo.png"));
  // The same digest in upper case must still match the file, or the unchanged document would cause
  // a rewrite.
  std::string upper = ref;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  BlobDoc("img", "img/logo.png", upper);
  ASSERT_TRUE(Handle("img", false));
  EXPECT_EQ(Inode(Path("img/logo.png")), inode);
  // An unusual mode shows that the replacement takes over the permissions of the file it replaces
  // instead of going back to 0644.
  ASSERT_TRUE(::chmod(Path("img/logo.png").c_str(), 0600) == 0);
  ASSERT_TRUE(Handle("img", true));
  // The temporary file exists beside the old one until the rename, so the two cannot share an
  // inode number.
  EXPECT_NE(Inode(Path("img/logo.png")), inode);
  ASSERT_EQ(::stat(Path("img/logo.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HandleBlobDocumentTest, MissingBlobsAreDownloadedUnderTheCallersContext) {
  const std::string bytes = "remote only";
  const std::string ref = blob::ComputeBlobRef(bytes);
  server_.PutBlob(ref, bytes);
  BlobDoc("r", "r.bin", ref);
  ASSERT_TRUE(Handle("r"));
  EXPECT_EQ(Read(Path("r.bin")), bytes);
  EXPECT_TRUE(cache_->Has(ref));

  const std::string slow = blob::ComputeBlobRef("slow");
  server_.PutBlob(slow, "slow");
  server_.SetHTTPOverride([&](const FakeHTTPRequest& r) -> std::optional<FakeHTTPReply> {
    // The long delay keeps the transfer open, so that the cancellation is what ends it.
    if (r.Method == "GET") return FakeHTTPReply{.Body = "slow", .Delay = 120s};
    return std::nullopt;
  });
  BlobDoc("s", "s.bin", slow);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // Cancels only once the GET has reached the server, which puts the cancellation in the middle
    // of the transfer and not before it.
    server_.WaitFor([&] { return !Requests(server_, "GET", "/signed/").empty(); });
    cancel();
  });
  Status st = blobs_->HandleBlobDocument(ctx, "s", "main", true);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(Path("s.bin")));
}

TEST_F(HandleBlobDocumentTest, ABlobWhoseBytesComeAfterItsDocumentIsFetchedByTheRetries) {
  auto eventually = [](const std::function<bool()>& done) {
    // Retries run on another thread, so their effects are polled in real time, for up to 6000 × 10
    // ms = 60 s.
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  const std::string bytes = "late bytes";
  const std::string ref = blob::ComputeBlobRef(bytes);
  BlobDoc("late", "late.bin", ref);
  // The first failure logs the retry message once and starts the 2 s wait; the retry below logs it
  // a second time.
  EXPECT_FALSE(Handle("late"));
  EXPECT_FALSE(fs::exists(Path("late.bin")));
  // Still missing at the first retry, 2 s later; the next wait is 4 s.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(2s);
  ASSERT_TRUE(eventually([&] { return logs_.Count("Blob download will be retried") == 2; }));
  server_.PutBlob(ref, bytes);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  // Three of the four seconds pass and nothing may happen yet, although the bytes are now on the
  // server. The next second completes the wait: 3 + 1 = 4.
  clock_->Advance(3s);
  EXPECT_FALSE(fs::exists(Path("late.bin")));
  clock_->Advance(1s);
  ASSERT_TRUE(eventually([&] { return Read(Path("late.bin")) == bytes; }));
  // One request each for the first handling, the retry after 2 s and the one after 4 s.
  EXPECT_EQ(Requests(server_, "POST", "/blobs/download-url").size(), 3u);

  // A new arrival of the document is handled at once.
  const std::string other = "other late bytes";
  const std::string other_ref = blob::ComputeBlobRef(other);
  BlobDoc("other", "other.bin", other_ref);
  EXPECT_FALSE(Handle("other"));
  server_.PutBlob(other_ref, other);
  // The clock is not advanced here, so the success cannot come from the pending retry.
  EXPECT_TRUE(Handle("other"));
  EXPECT_EQ(Read(Path("other.bin")), other);
}

TEST_F(HandleBlobDocumentTest, ABlobReferenceThatIsNotADigestIsNeverAskedFor) {
  // A path, one digit too few, a character outside hexadecimal, and one digit too many. Both the
  // document handler and Download itself must refuse them.
  for (const std::string& ref : {std::string("../../etc/passwd"), std::string(63, 'a'),
                                 std::string(64, 'g'), std::string(65, 'a')}) {
    BlobDoc("bad", "bad.bin", ref);
    auto st = Handle("bad");
    ASSERT_FALSE(st) << ref;
    EXPECT_THAT(st.error().message(), HasSubstr("invalid blobRef")) << ref;
    EXPECT_FALSE(blobs_->Download(base::Context::Background(), ref)) << ref;
  }
  EXPECT_TRUE(server_.HTTPRequests().empty());
  EXPECT_FALSE(fs::exists(Path("bad.bin")));
}

TEST_F(HandleBlobDocumentTest, MappingOnlyCasesAndDeletes) {
  const std::string ref = Cached("b");
  // The document's own episodeName decides, not the episode passed to the handler: "feature" is
  // not active, so the mapping is updated but no file is written.
  BlobDoc("other", "other.bin", ref, "", "feature");
  ASSERT_TRUE(Handle("other"));
  EXPECT_FALSE(fs::exists(Path("other.bin")));
  EXPECT_EQ(logs_.Count("Skipping blob materialization for non-active episode"), 1u);
  EXPECT_EQ(bridge_->Updates().size(), 1u);

  blobs_->SetDisableMaterializer(true);
  BlobDoc("git", "git.bin", ref);
  ASSERT_TRUE(Handle("git"));
  EXPECT_FALSE(fs::exists(Path("git.bin")));
  blobs_->SetDisableMaterializer(false);

  ASSERT_TRUE(base::WriteFileAtomic(Path("kept.bin"), "b", 0644));
  // The path now belongs to another document, so a delete from the old one must not remove the
  // file.
  bridge_->PutMapping("main", "kept.bin", "someone-else");
  BlobDoc("stale", "kept.bin", "", "delete");
  ASSERT_TRUE(Handle("stale"));
  EXPECT_EQ(Read(Path("kept.bin")), "b");
  EXPECT_EQ(logs_.Count("Skipping stale blob delete"), 1u);

  bridge_->PutMapping("main", "kept.bin", "mine");
  BlobDoc("mine", "kept.bin", "", "delete");
  ASSERT_TRUE(Handle("mine"));
  EXPECT_FALSE(fs::exists(Path("kept.bin")));
  // Deleting a file that is already gone succeeds and is logged again, hence the count of 2.
  ASSERT_TRUE(Handle("mine"));
  EXPECT_EQ(logs_.Count("Deleted blob file during sync"), 2u);
  EXPECT_TRUE(skip_->Has(Path("kept.bin")));

  BlobDoc("noref", "n.bin", "");
  EXPECT_EQ(Handle("noref").error().message(),
            "blob document noref missing blobRef for non-delete change");
  // Written to the bridge directly because BlobDoc always sets a filePath.
  bridge_->PutDocument("main", "nopath", {{"blobRef", ref}});
  EXPECT_EQ(Handle("nopath").error().message(), "blob document nopath missing filePath");
}

TEST_F(HandleBlobDocumentTest, UnsafeTargetsAreRefusedAndLocalBinariesKept) {
  const std::string ref = Cached("payload");
  const std::string outside = tmp_ + "/outside";
  ASSERT_TRUE(base::MakeDirs(outside, 0755));
  ASSERT_EQ(::symlink(outside.c_str(), Path("out").c_str()), 0);
  // In order: a path out of the project, the project root itself, the .git directory, a .quirn
  // directory below the root, and a path through the link made above.
  for (const std::string path : {"../x", ".", ".git/x", "sub/.quirn/y", "out/z"}) {
    SCOPED_TRACE(path);
    BlobDoc("u", path, ref);
    Status st = Handle("u");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUnsafePath)) << st.error().message();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The place "../x" would have reached from the project root.
  EXPECT_FALSE(fs::exists(tmp_ + "/x"));
  EXPECT_FALSE(fs::exists(Path(".git")));
  EXPECT_EQ(logs_.Count("Blocked unsafe path in PostSync"), 5u);

  // A leftover link under the temporary name is removed, not written through.
  ASSERT_EQ(::symlink((outside + "/via-temp").c_str(), Path("t.bin.quirn-tmp").c_str()), 0);
  BlobDoc("t", "t.bin", ref);
  ASSERT_TRUE(Handle("t"));
  EXPECT_EQ(Read(Path("t.bin")), "payload");
  EXPECT_FALSE(fs::exists(outside + "/via-temp"));

  // A binary the daemon never recorded is copied before it is replaced; one
  // it cached is simply replaced.
  ASSERT_TRUE(base::WriteFileAtomic(Path("photo.jpg"), "local shot", 0640));
  BlobDoc("p", "photo.jpg", ref);
  ASSERT_TRUE(Handle("p"));
  EXPECT_EQ(Read(Path("photo.jpg")), "payload");
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(root_ + "/.quirn/backups")) {
    backups.push_back(e.path().string());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Read(backups[0]), "local shot");
  const std::string known = Cached("known version");
  ASSERT_TRUE(base::WriteFileAtomic(Path("photo.jpg"), "known version", 0640));
  // The file's current bytes are in the cache, so they can be recovered from there and no second
  // backup is made.
  ASSERT_TRUE(Handle("p"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/.quirn/backups"),
                          fs::directory_iterator()),
            1);
  (void)known;
}

}  // namespace
}  // namespace quirn::remote

// Restores and baseline population over the socket of a real daemon: the
// built program started with `service run-daemon` on a temporary project
// whose history the daemon itself recorded from edits on disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using testing::RawPeer;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Written in place, as an editor saving over the file does: a write through a
// temporary name would be journalled as a rename from that name.
void WriteInPlace(const std::string& path, const std::string& content, mode_t mode = 0644) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_GE(fd.get(), 0) << path;
  ASSERT_EQ(::fchmod(fd.get(), mode), 0);
  ASSERT_TRUE(base::WriteFull(fd.get(), content));
}

class RestoreDaemonChildTest : public testing::ProjectTest {
 protected:
  Json Call(RawPeer& peer, const std::string& method, const std::string& params) {
    return peer.Call(method, params, 9);
  }
  // The file's versions, newest first, once `done` holds of them (polled).
  Json HistoryWhen(RawPeer& peer, const std::string& path,
                   const std::function<bool(const Json&)>& done) {
    Json versions;
    for (int i = 0; i < 600; ++i) {
      versions = Call(peer, "getHistory", R"({"filePath":")" + path + "\"}")["result"]["history"];
      if (versions.is_array() && done(versions)) return versions;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "history of " << path << " never got there: " << versions.dump();
    return versions;
  }
  Json HistoryOfSize(RawPeer& peer, const std::string& path, size_t n) {
    return HistoryWhen(peer, path, [n](const Json& v) { return v.size() >= n; });
  }
  // A hand edit, waited for until the daemon made a version of it.
  void Edit(RawPeer& peer, const std::string& path, const std::string& content, size_t versions) {
    WriteInPlace(root_ + "/" + path, content);
    HistoryOfSize(peer, path, versions);
  }
  int64_t FilesystemEntriesWithHash(RawPeer& peer, const std::string& path,
                                    const std::string& content) {
    Json list = Call(peer, "journal.list",
                     R"({"source":"filesystem","filePath":")" + path + R"(","limit":1000})");
    int64_t n = 0;
    for (const Json& e : list["result"]["entries"]) {
      if (e.value("contentHash", "") == base::Sha256Hex(content)) ++n;
    }
    return n;
  }
};

TEST_F(RestoreDaemonChildTest, RestoresAndBaselineOverTheDaemonsSocket) {
  // Files that were there before the daemon: the baseline's.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/base.txt", "baseline\n", 0644));
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/logo.png", png, 0644));
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto child = testsupport::DaemonChild::Start(root_, options);
  ASSERT_TRUE(child) << child.error().message();
  RawPeer peer(root_ + "/.quirn/daemon.sock");
  ASSERT_TRUE(peer.ok());

  Json baseline = Call(peer, "populateBaseline", R"({"ignored":true})");
  ASSERT_TRUE(baseline.contains("result")) << baseline.dump();
  EXPECT_EQ(baseline["result"]["filesPopulated"], 2) << baseline.dump();
  EXPECT_EQ(baseline["result"]["skipped"], 0);
  for (const char* path : {"base.txt", "logo.png"}) {
    Json first = HistoryOfSize(peer, path, 1);
    ASSERT_EQ(first.size(), 1u) << path;
    EXPECT_EQ(first[0].value("agentType", ""), "baseline-population") << path;
  }
  // Once a file has its first version, a second population leaves it be:
  // no "Created" stacked on its history.
  Json again = Call(peer, "populateBaseline", "");
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["filesPopulated"], 0) << again.dump();
  EXPECT_EQ(again["result"]["skipped"], 2);
  for (const char* path : {"base.txt", "logo.png"}) {
    EXPECT_EQ(HistoryOfSize(peer, path, 1).size(), 1u) << path;
  }

  // A file edited by hand three times, then once more with another mode.
  Edit(peer, "notes.txt", "v1\n", 1);
  Edit(peer, "notes.txt", "v2\n", 2);
  Edit(peer, "notes.txt", "v3\n", 3);
  WriteInPlace(root_ + "/notes.txt", "by hand\n", 0640);
  HistoryOfSize(peer, "notes.txt", 4);
  const int64_t v2_entries = FilesystemEntriesWithHash(peer, "notes.txt", "v2\n");

  Json restored = Call(peer, "restoreFile", R"({"filePath":"notes.txt","version":1,"force":true})");
  ASSERT_TRUE(restored.contains("result")) << restored.dump();
  const Json& r = restored["result"];
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["filePath"], "notes.txt");
  EXPECT_EQ(r["targetPath"], "notes.txt");
  EXPECT_EQ(r["restoredSize"], 3);
  EXPECT_EQ(r["restoreVersion"], 2);
  EXPECT_EQ(r["operation"], "restore-file");
  EXPECT_EQ(base::ReadFile(root_ + "/notes.txt").value_or(""), "v2\n");
  const std::string backup = r["backupPath"];
  EXPECT_THAT(backup, StartsWith(root_ + "/.quirn/backups/notes.txt."));
  EXPECT_EQ(base::ReadFile(backup).value_or(""), "by hand\n");
  EXPECT_EQ(ModeOf(backup), 0600u);  // the owner's bits of the copied file

  Json entry = Call(peer, "journal.get",
                    R"({"id":")" + r["journalEntryId"].get<std::string>() + "\"}")["result"];
  EXPECT_EQ(entry["source"], "restore");
  EXPECT_EQ(entry["restoreVersion"], 2);
  EXPECT_EQ(entry["restoreId"], r["restoreId"]);
  EXPECT_TRUE(entry.contains("processedAt")) << entry.dump();
  const std::string parent = entry["parentId"];
  EXPECT_TRUE(parent.ends_with("@v2") && parent.size() > 3) << parent;

  Json after = HistoryOfSize(peer, "notes.txt", 5);
  EXPECT_EQ(after[0]["changeType"], "restore");
  EXPECT_EQ(after[0]["agentType"], "restore-helper");
  EXPECT_EQ(after[0]["agentReply"], "restore version v2");

  // The watcher leaves the restore's own write alone: an edit of another file
  // made after it is journalled, the restored content is not again. Past the
  // skip window a hand edit of the file is journalled as usual.
  Edit(peer, "other.txt", "other\n", 1);
  EXPECT_EQ(FilesystemEntriesWithHash(peer, "notes.txt", "v2\n"), v2_entries);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  Edit(peer, "notes.txt", "after\n", 6);
  EXPECT_GE(FilesystemEntriesWithHash(peer, "notes.txt", "after\n"), 1);
  EXPECT_EQ(FilesystemEntriesWithHash(peer, "notes.txt", "v2\n"), v2_entries);

  // A missing target gets no backup; a binary baseline version its bytes.
  ASSERT_TRUE(base::RemoveAll(root_ + "/logo.png"));
  Json logo = Call(peer, "restoreFile", R"({"filePath":"logo.png","version":0})");
  ASSERT_TRUE(logo.contains("result")) << logo.dump();
  EXPECT_EQ(logo["result"]["backupPath"], "");
  EXPECT_EQ(base::ReadFile(root_ + "/logo.png").value_or(""), png);

  struct Case {
    std::string method;
    std::string params;  // empty: no params member
    int code;
    std::string message;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"restoreFile", "", -32602, "Invalid params"},
      {"restoreFile", "[1]", -32602, "Invalid params"},
      {"restoreFile", "null", -32603, "file path is required"},
      {"restoreFile", R"({"filePath":"notes.txt","version":"1"})", -32602, "Invalid params"},
      {"restoreFile", R"({"filePath":"notes.txt","version":99})", -32603,
       "load document version: "},
      {"restoreFile", R"({"filePath":"notes.txt","version":0,"targetPath":"../outside.txt"})",
       -32603, "path ../outside.txt escapes project root"},
      {"restoreFile", R"({"filePath":"notes.txt","version":0,"targetPath":".quirn/x"})", -32603,
       "restore target .quirn/x is inside .quirn"},
      {"restore.exchange", "", -32602, "Invalid params"},
      {"restore.exchange", R"({"exchangeId":""})", -32603, "exchange ID is required"},
      {"restore.exchange", R"({"exchangeId":"manual-change","files":["none.txt"]})", -32603,
       "no files found for exchange manual-change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    Json reply = Call(peer, c.method, c.params);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], c.code);
    const std::string message = reply["error"]["message"];
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(message, StartsWith(c.message));
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/outside.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/x"));

  // The hand edits belong to the manual exchange: restoring it brings back
  // each file's newest manual version.
  WriteInPlace(root_ + "/notes.txt", "scratch\n");
  HistoryOfSize(peer, "notes.txt", 7);
  Json back = Call(peer, "restoreFile", R"({"filePath":"notes.txt","version":0})");
  ASSERT_TRUE(back.contains("result")) << back.dump();
  EXPECT_EQ(base::ReadFile(root_ + "/notes.txt").value_or(""), "v1\n");
  Json exchange =
      Call(peer, "restore.exchange",
           R"({"exchangeId":"manual-change","files":["notes.txt"],"targetOverrides":{}})");
  ASSERT_TRUE(exchange.contains("result")) << exchange.dump();
  ASSERT_EQ(exchange["result"]["files"].size(), 1u) << exchange.dump();
  const Json& file = exchange["result"]["files"][0];
  EXPECT_EQ(file["operation"], "restore-exchange");
  EXPECT_EQ(file["restoreId"], exchange["result"]["restoreId"]);
  EXPECT_FALSE(file.contains("error")) << file.dump();
  EXPECT_EQ(base::ReadFile(root_ + "/notes.txt").value_or(""), "scratch\n");

  auto stopped = child->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
}

}  // namespace
}  // namespace quirn::service

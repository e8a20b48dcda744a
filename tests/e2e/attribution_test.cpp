// Change attribution end to end: a started manager in a temporary project
// with HOME in a temporary folder, so the capture providers read the sessions
// written here; the correlation engine runs on a fake clock so that windows
// and fallback timers are driven by the test, everything else is real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/history.h"
#include "pkg/journal/entry.h"
#include "pkg/service/manager.h"
#include "pkg/service/manager_test_fixture.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"

namespace quirn::service {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::json::Json;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A Claude session file: one user prompt per exchange, each followed by the
// assistant's tool calls and their results.
class ClaudeSession {
 public:
  ClaudeSession(std::string dir, std::string cwd, std::string id)
      : path_(dir + "/" + id + ".jsonl"), cwd_(std::move(cwd)), id_(std::move(id)) {}

  void Prompt(const std::string& text) {
    Json m = Base("user");
    m["message"] = Json::object();
    m["message"]["role"] = "user";
    m["message"]["content"] = text;
    Append(m);
  }
  void Write(const std::string& rel, const std::string& content) {
    const std::string tool = "toolu_" + std::to_string(++seq_);
    const std::string abs = cwd_ + "/" + rel;
    Json use = Base("assistant");
    use["message"] = Json::object();
    use["message"]["model"] = "claude-sonnet-4-5-20250929";
    use["message"]["id"] = "msg_" + std::to_string(seq_);
    use["message"]["type"] = "message";
    use["message"]["role"] = "assistant";
    Json call = Json::object();
    call["type"] = "tool_use";
    call["id"] = tool;
    call["name"] = "Write";
    call["input"] = Json::object();
    call["input"]["file_path"] = abs;
    call["input"]["content"] = content;
    use["message"]["content"] = Json::array();
    use["message"]["content"].push_back(call);
    Append(use);

    Json result = Base("user");
    result["message"] = Json::object();
    result["message"]["role"] = "user";
    Json item = Json::object();
    item["tool_use_id"] = tool;
    item["type"] = "tool_result";
    item["content"] = "File created successfully at: " + abs;
    result["message"]["content"] = Json::array();
    result["message"]["content"].push_back(item);
    result["toolUseResult"] = Json::object();
    result["toolUseResult"]["type"] = "create";
    result["toolUseResult"]["filePath"] = abs;
    result["toolUseResult"]["content"] = content;
    Append(result);
  }

 private:
  Json Base(const std::string& type) {
    Json m = Json::object();
    m["parentUuid"] = last_.empty() ? Json() : Json(last_);
    m["isSidechain"] = false;
    m["userType"] = "external";
    m["cwd"] = cwd_;
    m["sessionId"] = id_;
    m["version"] = "2.0.14";
    m["gitBranch"] = "main";
    m["type"] = type;
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "1a2b%04d-3c4d-4000-8000-5e6f7%07d", ++uuid_seq_, uuid_seq_);
    last_ = uuid;
    m["uuid"] = last_;
    m["timestamp"] = base::FormatRFC3339Nano(base::Now());
    return m;
  }
  void Append(const Json& m) {
    auto old = base::ReadFile(path_);
    std::string text = old ? *old : std::string();
    text += base::json::Encode(m) + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(path_, text, 0644));
  }

  std::string path_, cwd_, id_, last_;
  int seq_ = 0;
  int uuid_seq_ = 0;
};

class AttributionTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    if (const char* old = std::getenv(kPollVar)) saved_poll_ = old;
    ::setenv(kPollVar, "5", 1);
    clock_ = std::make_shared<base::FakeClock>(base::Now());
    session_dir_ = home_ + "/.claude/projects/" + tarnwick::claudecode::ProjectFolderName(root_);
    ASSERT_TRUE(base::MakeDirs(session_dir_, 0755));
    manager_ = NewTestManager(DefaultFactories(), clock_);
    ASSERT_TRUE(manager_);
    ASSERT_TRUE(manager_->StartServices(Context::Background()));
  }
  void TearDown() override {
    if (manager_) manager_->StopServices();
    manager_.reset();
    if (saved_poll_) {
      ::setenv(kPollVar, saved_poll_->c_str(), 1);
    } else {
      ::unsetenv(kPollVar);
    }
    ProjectTest::TearDown();
  }

  std::vector<journal::Entry> Entries(const std::string& type, const std::string& path) {
    journal::Filter filter;
    filter.Type = type;
    filter.FilePath = path;
    auto entries = manager_->Journal()->Query(Context::Background(), filter);
    EXPECT_TRUE(entries) << entries.error().message();
    return entries.value_or(std::vector<journal::Entry>{});
  }
  std::optional<journal::Entry> Change(const std::string& path) {
    auto all = Entries("file_change", path);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::optional<journal::Entry> Hint(const std::string& path) {
    auto all = Entries("provenance_hint", path);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  void WriteProjectFile(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/" + rel, text, 0644));
  }
  // The file gets its modification time outside the project, so the watcher
  // only ever sees it with that time.
  void WriteProjectFileAt(const std::string& rel, const std::string& text, base::Time mtime) {
    const std::string staged = tmp_ + "/staged";
    ASSERT_TRUE(base::WriteFileAtomic(staged, text, 0644));
    const int64_t micros = base::UnixMicros(mtime);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = micros / 1000000;
    times[0].tv_nsec = times[1].tv_nsec = (micros % 1000000) * 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(staged.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  // Oldest first.
  std::vector<crdt::History> Versions(const std::string& path) {
    auto history = manager_->CRDTManager()->GetFileHistory("main", path, 0);
    if (!history) return {};
    std::vector<crdt::History> versions(history->rbegin(), history->rend());
    return versions;
  }
  std::vector<std::string> VersionExchanges(const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& v : Versions(path)) ids.push_back(v.ExchangeID);
    return ids;
  }
  // Once the change is journalled, its fallback timer is armed on the clock.
  void AwaitJournalled(const std::string& path, size_t waiters_before) {
    ASSERT_TRUE(Eventually([&] { return Change(path).has_value(); })) << path;
    ASSERT_TRUE(clock_->WaitForWaiters(waiters_before + 1)) << "no timer for " << path;
  }

  static constexpr const char* kPollVar = "AMBREL_OUTBOX_POLL_INTERVAL_MS";
  std::optional<std::string> saved_poll_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<Manager> manager_;
  std::string session_dir_;
};

// Rows run in order in one project, each on its own files.
TEST_F(AttributionTest, Rows) {
  ClaudeSession session(session_dir_, root_, "5d0c8a2e-7b1f-4c3a-9e6d-2f4b8a1c0e93");

  {
    SCOPED_TRACE("an agent's write, then the file");
    clock_->Set(base::Now());
    session.Prompt("Create a.c");
    session.Write("a.c", "int a;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("a.c").has_value(); }));
    WriteProjectFile("a.c", "int a;\n");
    ASSERT_TRUE(Eventually([&] {
      auto c = Change("a.c");
      return c && c->Matched;
    }));
    auto hint = Hint("a.c");
    EXPECT_EQ(Change("a.c")->ExchangeID, hint->ExchangeID);
    EXPECT_EQ(hint->AgentType, "claude");
  }

  {
    SCOPED_TRACE("the file first, the naming session a second later");
    clock_->Set(base::Now());
    const size_t before = clock_->Waiters();
    WriteProjectFile("b.c", "int b;\n");
    AwaitJournalled("b.c", before);
    clock_->Advance(1s);
    session.Prompt("Create b.c");
    session.Write("b.c", "int b;\n");
    ASSERT_TRUE(Eventually([&] {
      auto c = Change("b.c");
      return c && c->Matched;
    }));
    ASSERT_TRUE(Eventually([&] { return Versions("b.c").size() == 1; }));
    EXPECT_EQ(VersionExchanges("b.c"), std::vector<std::string>{Hint("b.c")->ExchangeID});
  }

  {
    SCOPED_TRACE("a file nothing names becomes manual after three seconds");
    clock_->Set(base::Now());
    const size_t before = clock_->Waiters();
    WriteProjectFile("c.c", "int c;\n");
    AwaitJournalled("c.c", before);
    clock_->Advance(2s);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Change("c.c")->ProcessedAt.has_value());
    clock_->Advance(2s);
    ASSERT_TRUE(Eventually([&] { return Change("c.c")->ProcessedAt.has_value(); }));
    EXPECT_FALSE(Change("c.c")->Matched);
    EXPECT_TRUE(Change("c.c")->ExchangeID.empty());
    ASSERT_TRUE(Eventually([&] { return Versions("c.c").size() == 1; }));
    EXPECT_EQ(Versions("c.c")[0].Message, "Manual change");
  }

  {
    SCOPED_TRACE("an old file is manual at once and upgraded by a later session");
    clock_->Set(base::Now());
    WriteProjectFileAt("d.c", "int d;\n", base::Now() - 10s);
    ASSERT_TRUE(Eventually([&] { return Versions("d.c").size() == 1; }));
    session.Prompt("Create d.c");
    session.Write("d.c", "int d;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("d.c").size() == 2; }));
    auto versions = Versions("d.c");
    EXPECT_EQ(versions[0].Message, "Manual change");
    EXPECT_EQ(versions[1].ExchangeID, Hint("d.c")->ExchangeID);
  }

  {
    SCOPED_TRACE("past the upgrade window a session leaves the manual version alone");
    clock_->Set(base::Now());
    WriteProjectFileAt("d5.c", "int d5;\n", base::Now() - 31s);
    ASSERT_TRUE(Eventually([&] { return Versions("d5.c").size() == 1; }));
    session.Prompt("Create d5.c");
    session.Write("d5.c", "int d5;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("d5.c").has_value(); }));
    // The hint is decided once it is processed; give it a moment either way.
    (void)Eventually([&] { return Hint("d5.c")->ProcessedAt.has_value(); }, 5s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Versions("d5.c").size(), 1u);
  }
}

}  // namespace
}  // namespace quirn::service

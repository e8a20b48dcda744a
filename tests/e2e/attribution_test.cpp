// Change attribution end to end: a started manager in a temporary project
// with HOME in a temporary folder, so the capture providers read the sessions
// written here; the correlation engine runs on a fake clock so that windows
// and fallback timers are driven by the test, everything else is real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/exchange.h"
#include "pkg/crdt/history.h"
#include "pkg/journal/entry.h"
#include "pkg/outbox/registry.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/sqlite/test_util.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_fixture_for_test.h"

namespace quirn::service {

// Reaches the manager's outbox registry and its engine start-up.
class ManagerTestPeer {
 public:
  // The peer keeps a bare reference, so the manager has to outlive it. The tests build one as a
  // temporary for a single call and drop it again.
  explicit ManagerTestPeer(Manager& m) : m_(m) {}
  std::shared_ptr<outbox::Registry> Registry() { return m_.outbox_registry_.Get(); }
  // Called on a manager whose services already run, this starts the engine a second time, which is
  // what the replaced-engine test needs.
  void StartCorrelation() { m_.startCorrelationEngine(); }

 private:
  Manager& m_;
};

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::json::Json;

// Polls the condition every 10 ms against the real steady clock, so moving the fake clock neither
// shortens nor extends a wait. The condition runs on the calling thread and may run many times, so
// anything it changes is repeated; WarmUp makes use of that.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts. It also means that the condition runs at least once, even with a limit of zero.
  return done();
}

// A Claude session file: one user prompt per exchange, each followed by the
// assistant's tool calls and their results.
class ClaudeSession {
 public:
  ClaudeSession(std::string dir, std::string cwd, std::string id)
      : path_(dir + "/" + id + ".jsonl"), cwd_(std::move(cwd)), id_(std::move(id)) {}

  // A prompt carries its text as a plain string, while a tool result, which is also a "user"
  // record, carries an array of items. That is the difference between the two kinds in the file.
  void Prompt(const std::string& text) {
    Json m = Base("user");
    m["message"] = Json::object();
    m["message"]["role"] = "user";
    m["message"]["content"] = text;
    Append(m);
  }
  // Only adds the two records that report a write; the file in the project is not touched. The
  // tests create it separately and can therefore choose whether the session or the file comes
  // first.
  void Write(const std::string& rel, const std::string& content) {
    // Write and Shell draw on the same counter, so tool ids do not repeat within a session. The
    // first call gives toolu_1 with msg_1, the next toolu_2 with msg_2.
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

    // The result is tied to its call by the tool id, and by parentUuid too, because Base runs here
    // only after the call's record was built and appended.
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
  // A shell command run through the Bash tool.
  void Shell(const std::string& command) {
    // The command is recorded, not run. A test that needs its effect, such as the rename row, has
    // to produce it itself.
    const std::string tool = "toolu_" + std::to_string(++seq_);
    Json use = Base("assistant");
    use["message"] = Json::object();
    use["message"]["model"] = "claude-sonnet-4-5-20250929";
    use["message"]["id"] = "msg_" + std::to_string(seq_);
    use["message"]["type"] = "message";
    use["message"]["role"] = "assistant";
    Json call = Json::object();
    call["type"] = "tool_use";
    call["id"] = tool;
    call["name"] = "Bash";
    call["input"] = Json::object();
    call["input"]["command"] = command;
    call["input"]["description"] = "Run " + command;
    use["message"]["content"] = Json::array();
    use["message"]["content"].push_back(call);
    Append(use);

    Json result = Base("user");
    result["message"] = Json::object();
    result["message"]["role"] = "user";
    Json item = Json::object();
    item["tool_use_id"] = tool;
    item["type"] = "tool_result";
    // The command is reported as finished without output or error, so nothing but the command text
    // tells what it did to the files.
    item["content"] = "";
    item["is_error"] = false;
    result["message"]["content"] = Json::array();
    result["message"]["content"].push_back(item);
    result["toolUseResult"] = Json::object();
    result["toolUseResult"]["stdout"] = "";
    result["toolUseResult"]["stderr"] = "";
    result["toolUseResult"]["interrupted"] = false;
    result["toolUseResult"]["isImage"] = false;
    Append(result);
  }

 private:
  // Starts a record and moves the chain on: last_ becomes this record's uuid and the next call
  // uses it as parent. Every call therefore needs its Append before the next Base, or a record
  // would name a parent that is not yet in the file.
  Json Base(const std::string& type) {
    Json m = Json::object();
    // The first record of a session has no predecessor and gets a JSON null as its parent, not an
    // empty string.
    m["parentUuid"] = last_.empty() ? Json() : Json(last_);
    m["isSidechain"] = false;
    m["userType"] = "external";
    m["cwd"] = cwd_;
    m["sessionId"] = id_;
    m["version"] = "2.0.14";
    m["gitBranch"] = "main";
    m["type"] = type;
    char uuid[64];
    ++uuid_seq_;
    // Number 1 gives 1a2b0001-3c4d-4000-8000-5e6f70000001, the usual 8-4-4-4-12 form. The
    // four-digit field keeps that form up to 9999 records, and the 36 characters fit the buffer
    // with room to spare.
    std::snprintf(uuid, sizeof uuid, "1a2b%04d-3c4d-4000-8000-5e6f7%07d", uuid_seq_, uuid_seq_);
    last_ = uuid;
    m["uuid"] = last_;
    // Records carry real time, not the fake clock's. The rows set the fake clock to the real time
    // before they start, which keeps the two comparable.
    m["timestamp"] = base::FormatRFC3339Nano(base::Now());
    return m;
  }
  // Claude appends to its session file; so do we.
  void Append(const Json& m) {
    // The line feed is joined to the record before writing, and the file is opened and closed for
    // each record, so a complete line has been handed to the system by the time this returns. The
    // folder must exist, as append mode creates only the file.
    const std::string line = base::json::Encode(m) + "\n";
    FILE* f = ::fopen(path_.c_str(), "a");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::fwrite(line.data(), 1, line.size(), f), line.size());
    ASSERT_EQ(::fclose(f), 0);
  }

  // path_ has to stay ahead of id_: members are initialised in the order of declaration, and the
  // constructor builds the path from the id parameter before moving that parameter into id_.
  std::string path_, cwd_, id_, last_;
  int seq_ = 0;
  int uuid_seq_ = 0;
};

// Appends one JSON record and a line feed, as the agents append to their
// session files.
void AppendLine(const std::string& path, const Json& record) {
  // Shared by the Codex, Droid and Gemini writers. A failed assertion leaves just this function;
  // the caller goes on, and the test shows the failure at its end or at its next wait.
  const std::string text = base::json::Encode(record) + "\n";
  FILE* f = ::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(::fclose(f), 0);
}

// A Codex rollout file under ~/.codex/sessions/YYYY/MM/DD, written a line at
// a time as the CLI does.
class CodexRollout {
 public:
  // Creating the object already writes the two opening lines, so the file exists before the first
  // prompt. The cwd parameter has been moved from by then, which is why the body reads cwd_.
  CodexRollout(const std::string& home, std::string cwd, std::string id) : cwd_(std::move(cwd)) {
    const std::string now = base::FormatRFC3339Nano(base::Now());
    // The folders are cut out of the timestamp text by position: 2025-11-04T09:15:30 gives
    // 2025/11/04.
    const std::string dir = home + "/.codex/sessions/" + now.substr(0, 4) + "/" + now.substr(5, 2) +
                            "/" + now.substr(8, 2);
    // EXPECT and not ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    // The first 19 characters reach as far as the seconds, and the colons become dashes:
    // 2025-11-04T09:15:30 turns into 2025-11-04T09-15-30.
    std::string stamp = now.substr(0, 19);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    path_ = dir + "/rollout-" + stamp + "-" + id + ".jsonl";
    Json meta = Json::object();
    meta["id"] = id;
    meta["timestamp"] = now;
    meta["cwd"] = cwd_;
    meta["originator"] = "codex_cli_rs";
    meta["cli_version"] = "0.46.0";
    Line("session_meta", meta);
    Json context = Json::object();
    context["cwd"] = cwd_;
    context["model"] = "gpt-5-codex";
    context["approval_policy"] = "on-request";
    Line("turn_context", context);
  }
  // One prompt makes two lines with the same text, a response item and an event. Both must be kept
  // in step if the text is ever built differently.
  void Prompt(const std::string& text) {
    Json message = Json::object();
    message["type"] = "message";
    message["role"] = "user";
    message["content"] = Json::array({Json{{"type", "input_text"}, {"text", text}}});
    Line("response_item", message);
    Line("event_msg", Json{{"type", "user_message"}, {"message", text}, {"images", Json::array()}});
  }
  // An apply_patch call that adds one file.
  void AddFile(const std::string& rel, const std::string& line) {
    // The call id joins the patch to its output line; the counter makes it call_1 for the first
    // file of a rollout.
    const std::string call = "call_" + std::to_string(++seq_);
    // The text must be a single line without its line feed, because only one plus sign is put
    // before it. AddFile("i.c", "int i;") yields the patch line "+int i;", which stands for a file
    // holding "int i;" and a line feed, exactly what the row writes to disk.
    Line("response_item", Json{{"type", "custom_tool_call"},
                               {"status", "completed"},
                               {"call_id", call},
                               {"name", "apply_patch"},
                               {"input", "*** Begin Patch\n*** Add File: " + rel + "\n+" + line +
                                             "\n*** End Patch\n"}});
    Line("response_item",
         Json{{"type", "custom_tool_call_output"},
              {"call_id", call},
              {"output", "Success. Updated the following files:\nA " + rel + "\n"}});
  }

 private:
  // Wraps a payload in the envelope that all rollout lines share and stamps it with the real time
  // of writing.
  void Line(const std::string& type, const Json& payload) {
    Json m = Json::object();
    m["timestamp"] = base::FormatRFC3339Nano(base::Now());
    m["type"] = type;
    m["payload"] = payload;
    AppendLine(path_, m);
  }

  std::string path_, cwd_;
  int seq_ = 0;
};

// A Factory Droid session under ~/.factory/sessions/<cwd with "/" as "-">,
// a session_start line then one message record per line.
class DroidSession {
 public:
  // The session folder is the project path with each slash replaced, so /tmp/x becomes -tmp-x,
  // with a leading dash. The start line is written here, ahead of any message.
  DroidSession(const std::string& home, const std::string& cwd, const std::string& id) {
    std::string folder = cwd;
    std::replace(folder.begin(), folder.end(), '/', '-');
    const std::string dir = home + "/.factory/sessions/" + folder;
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    path_ = dir + "/" + id + ".jsonl";
    cwd_ = cwd;
    Line(Json{{"type", "session_start"}, {"id", id}, {"title", "t"}, {"cwd", cwd}});
  }
  void Prompt(const std::string& text) {
    // The prompt comes second, behind a reminder block in the same message, so a reader that takes
    // the first text block would not get the prompt.
    Message("user",
            Json::array({Json{{"type", "text"}, {"text", "<system-reminder>x</system-reminder>"}},
                         Json{{"type", "text"}, {"text", text}}}));
  }
  // A Create call and its result.
  void Create(const std::string& rel, const std::string& content) {
    // This counter also numbers the messages. After one Prompt (m1), Create takes 2 for the tool
    // id and its two messages become m3 and m4. The id is kept in a variable because both messages
    // must name the same call.
    const std::string id = "toolu_" + std::to_string(++seq_);
    Message("assistant",
            Json::array(
                {Json{{"type", "tool_use"},
                      {"id", id},
                      {"name", "Create"},
                      {"input", Json{{"file_path", cwd_ + "/" + rel}, {"content", content}}}}}));
    Message("user", Json::array({Json{{"type", "tool_result"},
                                      {"tool_use_id", id},
                                      {"content", "File created successfully"}}}));
  }

 private:
  void Message(const std::string& role, const Json& content) {
    Line(Json{{"type", "message"},
              {"id", "m" + std::to_string(++seq_)},
              {"timestamp", base::FormatRFC3339Nano(base::Now())},
              {"message", Json{{"role", role}, {"content", content}}}});
  }
  void Line(const Json& record) { AppendLine(path_, record); }

  std::string path_, cwd_;
  int seq_ = 0;
};

// A Gemini CLI chat in today's JSON Lines form, in the project's named
// folder under ~/.gemini/tmp (its .project_root names the project).
class GeminiChat {
 public:
  // The folder has a fixed name that says nothing of the project; the link is the root file
  // written into it. That file is in place before the chat's first line, so the chat does not
  // appear in a folder without a known project.
  GeminiChat(const std::string& home, const std::string& cwd, const std::string& id) : cwd_(cwd) {
    const std::string folder = home + "/.gemini/tmp/attribution-e2e";
    EXPECT_TRUE(base::MakeDirs(folder + "/chats", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(folder + "/.project_root", cwd + "\n", 0644));
    // The date in the file name is fixed while the records inside carry the current time. Only the
    // first eight characters of the id are used: e8f9a0b1 for the chat in the Gemini row.
    path_ = folder + "/chats/session-2025-11-04T09-15-" + id.substr(0, 8) + ".jsonl";
    const std::string now = base::FormatRFC3339Nano(base::Now());
    Line(Json{{"sessionId", id},
              {"projectHash", "h"},
              {"startTime", now},
              {"lastUpdated", now},
              {"kind", "main"}});
  }
  void Prompt(const std::string& text) {
    Line(Json{{"id", "u" + std::to_string(++seq_)},
              {"timestamp", base::FormatRFC3339Nano(base::Now())},
              {"type", "user"},
              {"content", Json::array({Json{{"text", text}}})}});
  }
  void WriteFile(const std::string& rel, const std::string& content) {
    // Unlike the other agents' writers, this one puts the call and its result into a single
    // record. After one Prompt (u1) the call is write_file-2 and the record g2, both from the same
    // increment.
    const std::string id = "write_file-" + std::to_string(++seq_);
    const std::string now = base::FormatRFC3339Nano(base::Now());
    Json call = {
        {"id", id},
        {"name", "write_file"},
        {"args", Json{{"file_path", cwd_ + "/" + rel}, {"content", content}}},
        {"result",
         Json::array({Json{
             {"functionResponse",
              Json{{"id", id}, {"name", "write_file"}, {"response", Json{{"output", "ok"}}}}}}})},
        {"status", "success"},
        {"timestamp", now}};
    Line(Json{{"id", "g" + std::to_string(seq_)},
              {"timestamp", now},
              {"type", "gemini"},
              {"content", "Wrote " + rel},
              {"model", "gemini-2.5-pro"},
              {"toolCalls", Json::array({call})}});
  }

 private:
  void Line(const Json& record) { AppendLine(path_, record); }

  std::string path_, cwd_;
  int seq_ = 0;
};

// Every correlation.match message as the outbox delivers it, once per message
// id (a failed dispatch offers a message again).
class MatchRecorder {
 public:
  // A copy of what the handler was given, with the payload already parsed, so tests can look at it
  // without holding the recorder's lock.
  struct Message {
    int64_t ID = 0;
    std::string Type;
    Json Payload;
  };

  // The handler captures this recorder, so the recorder has to outlive the manager that delivers
  // to it. The outbox may call it from several workers at once, hence the mutex.
  outbox::Handler Handler() {
    return [this](const Context&, const outbox::Message& m) -> Status {
      // Messages of other topics are acknowledged too; returning an error would count as a failed
      // dispatch and have them offered again.
      if (m.Topic != "correlation.match") return Ok();
      // A payload that does not parse is stored as null instead of being refused. Count still
      // includes such a message, while Of passes over it because it is not an object.
      Json payload = base::json::Parse(m.Payload).value_or(Json());
      std::lock_guard lock(mu_);
      // Assigning by id makes a repeated delivery replace its earlier copy, so the counts stay at
      // one per message. The ordered map also gives Of its order, by ascending id.
      messages_[m.ID] = Message{m.ID, m.Type, std::move(payload)};
      return Ok();
    };
  }
  // The messages of one file, in the order they were written.
  std::vector<Message> Of(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Message> out;
    for (const auto& [id, m] : messages_) {
      if (m.Payload.is_object() && m.Payload.value("filePath", "") == path) out.push_back(m);
    }
    return out;
  }
  // Counts over all files, which is what makes the result comparable with the engine's own
  // counters.
  int Count(const std::string& type) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [id, m] : messages_) n += m.Type == type ? 1 : 0;
    return n;
  }
  std::vector<Message> OfType(const std::string& path, const std::string& type) const {
    // Goes through Of without taking the lock first: the mutex is not recursive, and locking here
    // as well would hang.
    std::vector<Message> out;
    for (auto& m : Of(path)) {
      if (m.Type == type) out.push_back(std::move(m));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, Message> messages_;
};

// Starts a real manager for each test and gives the test two handles on it: a fake clock for the
// engine and a recorder for its verdicts. Real files and session records go in; the helpers read
// back the journal, the document history and the messages. The waits use real time, so a test
// first lets the engine catch up and only then moves the fake clock.
class AttributionTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because root_ and home_ are used below.
    ProjectTest::SetUp();
    // The old value is held as an optional, so a variable that was unset can be told from one that
    // was empty when it is restored. Both variables are set before the manager is created.
    if (const char* old = std::getenv(kPollVar)) saved_poll_ = old;
    ::setenv(kPollVar, "5", 1);
    if (const char* old = std::getenv(kWorkersVar)) saved_workers_ = old;
    ::setenv(kWorkersVar, std::to_string(Workers()).c_str(), 1);
    // The fake clock begins at real time because the files' modification times, against which it
    // is measured, are real.
    clock_ = std::make_shared<base::FakeClock>(base::Now());
    session_dir_ = home_ + "/.claude/projects/" + tarnwick::claudecode::ProjectFolderName(root_);
    ASSERT_TRUE(base::MakeDirs(session_dir_, 0755));
    // The Codex provider watches its sessions folder once it exists.
    ASSERT_TRUE(base::MakeDirs(home_ + "/.codex/sessions", 0755));
    auto manager = NewManagerWithOptions(
        root_, ManagerOptions{.Factories = DefaultFactories(), .CorrelationClock = clock_});
    ASSERT_TRUE(manager) << manager.error().message();
    manager_ = *manager;
    ASSERT_TRUE(manager_->StartServices(Context::Background()));
    auto registry = ManagerTestPeer(*manager_).Registry();
    ASSERT_NE(registry, nullptr);
    // The recorder is in place before a test body writes its first file, so no verdict on a test's
    // files goes out unrecorded.
    registry->RegisterEphemeral("attribution-recorder", recorder_.Handler());
  }
  // SetUp calls this, not the constructor, so a derived fixture's override takes effect.
  virtual int Workers() const { return 1; }

  // The providers arm their inotify watches after the start returns; a
  // session line written before that is only read with the next one.
  void WarmUp() {
    // A session id of its own keeps the warm-up prompt and writes out of the test's session file,
    // and so out of its exchanges.
    ClaudeSession warmup(session_dir_, root_, "0f0e0d0c-0b0a-4909-8807-060504030201");
    warmup.Prompt("Warm up");
    // Each round appends another write and gives its hint one second to show up. A line that was
    // missed is picked up along with a later one, so the repeats do no harm. The file warmup.txt
    // is never created in the project, so there is no change for these hints to match.
    ASSERT_TRUE(Eventually([&] {
      warmup.Write("warmup.txt", "warm\n");
      return Eventually([&] { return Hint("warmup.txt").has_value(); }, 1s);
    }));
  }
  void TearDown() override {
    // GoogleTest runs this even when SetUp failed, so there may be no manager yet. Services stop
    // before the environment and the base fixture's folders are put back, so nothing is still
    // watching them.
    if (manager_) manager_->StopServices();
    manager_.reset();
    if (saved_poll_) {
      ::setenv(kPollVar, saved_poll_->c_str(), 1);
    } else {
      ::unsetenv(kPollVar);
    }
    if (saved_workers_) {
      ::setenv(kWorkersVar, saved_workers_->c_str(), 1);
    } else {
      ::unsetenv(kWorkersVar);
    }
    ProjectTest::TearDown();
  }

  // An empty type asks for entries of every type, as Describe does. A failed query is reported as
  // a test failure and yields an empty list, so a caller that polls simply tries again.
  std::vector<journal::Entry> Entries(const std::string& type, const std::string& path) {
    journal::Filter filter;
    if (!type.empty()) filter.Type = type;
    filter.FilePath = path;
    auto entries = manager_->Journal()->Query(Context::Background(), filter);
    EXPECT_TRUE(entries) << entries.error().message();
    return entries.value_or(std::vector<journal::Entry>{});
  }
  // The newest change of the path.
  std::optional<journal::Entry> Change(const std::string& path) {
    // Taking the last element as the newest relies on the journal returning entries oldest first.
    auto all = Entries("file_change", path);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  std::optional<journal::Entry> Hint(const std::string& path) {
    // This is the oldest hint of the path, not the newest. Where a file is named by more than one
    // exchange, as k.c is, HintExchanges has to be used instead.
    auto all = Entries("provenance_hint", path);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  void WriteProjectFile(const std::string& rel, const std::string& text) {
    // In place, as an editor or an agent's tool writes.
    FILE* f = ::fopen((root_ + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(::fclose(f), 0);
  }
  // The file gets its modification time outside the project, so the watcher
  // only ever sees it with that time.
  void WriteProjectFileAt(const std::string& rel, const std::string& text, base::Time mtime) {
    // The rename needs the temporary folder and the project on the same filesystem. It also
    // replaces an existing file in one step, so the watcher cannot see a half-written one.
    const std::string staged = tmp_ + "/staged";
    ASSERT_TRUE(base::WriteFileAtomic(staged, text, 0644));
    // The time is split into whole seconds and nanoseconds: 1,500,000 microseconds become 1 s and
    // 500,000,000 ns. Keeping the fraction matters to the row that tells 30 s from 30 s and 1 ms.
    const int64_t micros = base::UnixMicros(mtime);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = micros / 1000000;
    times[0].tv_nsec = times[1].tv_nsec = (micros % 1000000) * 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(staged.c_str(), (root_ + "/" + rel).c_str()), 0);
  }
  // Oldest first.
  std::vector<crdt::History> Versions(const std::string& path) {
    // The history arrives newest first and is turned round. An error, such as for a file that has
    // no document yet, gives an empty list, so waiting for a number of versions also covers the
    // time before the first.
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
  // The engine reads the journal's stream; once an entry is journalled it
  // arms the entry's timer promptly, and the fake clock only moves when told.
  void AwaitJournalled(const std::string& path) {
    // Useful for a path's first change only; if the journal already holds one, this returns after
    // the pause without waiting for another. The pause keeps a following Advance from overtaking
    // the arming of the timer.
    ASSERT_TRUE(Eventually([&] { return Change(path).has_value(); })) << path;
    std::this_thread::sleep_for(300ms);
  }
  std::string VersionContent(const std::string& path, const std::string& exchange) {
    auto contents = manager_->CRDTManager()->GetMultipleFileContents(
        "main", {crdt::FileContentRequest{.FilePath = path, .ExchangeID = exchange}});
    if (!contents || contents->empty() || !(*contents)[0].Found) return "<none>";
    return (*contents)[0].Content;
  }

  std::string DocType(const std::string& path) {
    auto id = manager_->CRDTManager()->GetDocumentIDForFileInEpisode("main", path);
    if (!id) return "<none>";
    auto doc = manager_->CRDTManager()->GetDocumentByID("main", *id);
    if (!doc) return "<none>";
    const std::string* type = automerge::FindAs<std::string>(*doc, "docType");
    return type ? *type : std::string();
  }
  // The suppression reason a superseded entry's payload carries.
  static std::string SuppressionReason(const journal::Entry& entry) {
    // A payload that cannot be parsed gives the same empty answer as one without a reason, so
    // callers read an empty string as "not superseded".
    auto payload = base::json::Parse(entry.Payload);
    if (!payload || !payload->is_object()) return "";
    return payload->value("reason", "");
  }
  // One id for each hint, in journal order and with repeats, so its length is also the number of
  // hints.
  std::vector<std::string> HintExchanges(const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& h : Entries("provenance_hint", path)) ids.push_back(h.ExchangeID);
    return ids;
  }
  // Filesystem entries that are neither matched nor processed.
  int64_t Backlog() {
    journal::Filter filter;
    filter.Source = std::string(journal::kSourceFilesystem);
    filter.Matched = false;
    filter.Processed = false;
    auto entries = manager_->Journal()->Query(Context::Background(), filter);
    EXPECT_TRUE(entries) << entries.error().message();
    // A failed query gives -1, not 0, so that a caller waiting for an empty backlog does not take
    // the failure for success.
    return entries ? static_cast<int64_t>(entries->size()) : -1;
  }
  CorrelationStats Stats() { return manager_->Correlation()->Stats(); }

  // What the journal and the document hold of a path, for failure messages.
  std::string Describe(const std::string& path) {
    // The text is usually streamed into an assertion, where GoogleTest evaluates it only on
    // failure, so it shows the state at the moment of the failure.
    std::string out;
    for (const auto& e : Entries("", path)) {
      out += "\n  entry " + e.Type + " src=" + e.Source + " change=" + e.ChangeType +
             " matched=" + (e.Matched ? "1" : "0") + " ex=" + e.ExchangeID +
             " processed=" + (e.ProcessedAt ? "1" : "0") + " hash=" + e.ContentHash;
    }
    for (const auto& v : Versions(path)) {
      out += "\n  version ex=" + v.ExchangeID + " type=" + v.ChangeType + " msg=" + v.Message;
    }
    // This part covers the whole outbox, not just the path: each waiting message's topic with its
    // number of attempts, which shows a dispatch that keeps failing.
    out += "\n  outbox: " +
           sqlite::testing::QueryText(
               *manager_->Journal()->DB(),
               "SELECT group_concat(topic || ':' || attempts, ',') FROM outbox_messages");
    return out;
  }

  static constexpr const char* kPollVar = "AMBREL_OUTBOX_POLL_INTERVAL_MS";
  static constexpr const char* kWorkersVar = "AMBREL_OUTBOX_WORKER_COUNT";
  std::optional<std::string> saved_poll_;
  std::optional<std::string> saved_workers_;
  // Declared ahead of the manager, so the recorder is destroyed after it, since members go in
  // reverse order.
  MatchRecorder recorder_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<Manager> manager_;
  std::string session_dir_;
};

// Rows run in order in one project, each on its own files.
TEST_F(AttributionTest, Rows) {
  ClaudeSession session(session_dir_, root_, "5d0c8a2e-7b1f-4c3a-9e6d-2f4b8a1c0e93");

  WarmUp();

  {
    SCOPED_TRACE("an agent's write, then the file");
    // Rows take real time, and some push the fake clock seconds ahead. Setting it back to real
    // time at the start of a row gives a freshly written file an age close to zero; without this
    // it could already be past the manual window.
    clock_->Set(base::Now());
    session.Prompt("Create a.c");
    session.Write("a.c", "int a;\n");
    // Waiting for the hint before creating the file fixes the order this row is about: the change
    // finds its explanation already in the journal.
    ASSERT_TRUE(Eventually([&] { return Hint("a.c").has_value(); }));
    WriteProjectFile("a.c", "int a;\n");
    ASSERT_TRUE(Eventually([&] {
      auto c = Change("a.c");
      return c && c->Matched;
    })) << Describe("a.c");
    auto hint = Hint("a.c");
    EXPECT_EQ(Change("a.c")->ExchangeID, hint->ExchangeID);
    EXPECT_EQ(hint->AgentType, "claude");
    ASSERT_TRUE(Eventually([&] { return recorder_.Of("a.c").size() == 1; })) << Describe("a.c");
    auto message = recorder_.Of("a.c")[0];
    EXPECT_EQ(message.Type, "completed");
    // Same path 100, within 5 s 30, a create explained by a write 15.
    EXPECT_EQ(message.Payload.value("score", -1), 145);
    EXPECT_EQ(message.Payload.value("exchangeId", ""), hint->ExchangeID);
    EXPECT_EQ(message.Payload.value("filesystemId", ""), Change("a.c")->ID);
    // The flag belongs to a change that was manual first; a direct match carries no such key at
    // all.
    EXPECT_FALSE(message.Payload.contains("upgraded"));
  }

  {
    SCOPED_TRACE("the file first, the naming session a second later");
    clock_->Set(base::Now());
    WriteProjectFile("b.c", "int b;\n");
    AwaitJournalled("b.c");
    // One second stays inside the three-second manual window, so the change is still open when its
    // hint arrives.
    clock_->Advance(1s);
    session.Prompt("Create b.c");
    session.Write("b.c", "int b;\n");
    ASSERT_TRUE(Eventually([&] {
      auto c = Change("b.c");
      return c && c->Matched;
    }));
    ASSERT_TRUE(Eventually([&] { return Versions("b.c").size() == 1; }));
    EXPECT_EQ(VersionExchanges("b.c"), std::vector<std::string>{Hint("b.c")->ExchangeID});
    ASSERT_TRUE(Eventually([&] { return !recorder_.Of("b.c").empty(); }));
    // The pause gives a second message for the same change the time to turn up; without it the
    // count of one would prove little.
    std::this_thread::sleep_for(300ms);
    auto messages = recorder_.Of("b.c");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Type, "completed");
  }

  {
    SCOPED_TRACE("a file nothing names becomes manual after three seconds");
    clock_->Set(base::Now());
    WriteProjectFile("c.c", "int c;\n");
    AwaitJournalled("c.c");
    // The two steps sit on either side of the window: at 2 s the change must still be open, at 4 s
    // it is past the limit of 3 s.
    clock_->Advance(2s);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Change("c.c")->ProcessedAt.has_value());
    clock_->Advance(2s);
    ASSERT_TRUE(Eventually([&] { return Change("c.c")->ProcessedAt.has_value(); }));
    EXPECT_FALSE(Change("c.c")->Matched);
    // The journal entry of a manual change keeps an empty exchange id, while its version in the
    // document carries "manual-change". The two places have to be checked differently.
    EXPECT_TRUE(Change("c.c")->ExchangeID.empty());
    ASSERT_TRUE(Eventually([&] { return Versions("c.c").size() == 1; }));
    EXPECT_EQ(Versions("c.c")[0].ExchangeID, "manual-change");
    auto meta = base::json::Parse(Versions("c.c")[0].Message);
    ASSERT_TRUE(meta && meta->is_object()) << Versions("c.c")[0].Message;
    EXPECT_EQ(meta->value("userPromptPreview", ""), "Manual change");
    ASSERT_TRUE(Eventually([&] { return recorder_.Of("c.c").size() == 1; }));
    auto message = recorder_.Of("c.c")[0];
    EXPECT_EQ(message.Type, "manual");
    EXPECT_FALSE(message.Payload.contains("exchangeId"));
    EXPECT_FALSE(message.Payload.contains("score"));
  }

  {
    SCOPED_TRACE("an old file is manual at once and upgraded by a later session");
    clock_->Set(base::Now());
    // An age of 10 s is past the manual window from the start, so this row needs no Advance.
    WriteProjectFileAt("d.c", "int d;\n", base::Now() - 10s);
    ASSERT_TRUE(Eventually([&] { return Versions("d.c").size() == 1; }));
    // The manual attribution is counted before its message is written.
    ASSERT_TRUE(Eventually([&] { return recorder_.OfType("d.c", "manual").size() == 1; }));
    // The upgrade is measured against this baseline, which has to be taken after the manual
    // verdict; otherwise the later difference would include that verdict as well.
    const CorrelationStats before = Stats();
    session.Prompt("Create d.c");
    session.Write("d.c", "int d;\n");
    // One change, one version: the manual one now names the exchange.
    ASSERT_TRUE(Eventually([&] {
      // The versions are read once into a local, so the test for emptiness and the look at the
      // last one concern the same list.
      auto v = Versions("d.c");
      return Hint("d.c") && !v.empty() && v.back().ExchangeID == Hint("d.c")->ExchangeID;
    })) << Describe("d.c");
    EXPECT_EQ(Versions("d.c").size(), 1u);
    ASSERT_TRUE(Eventually([&] { return recorder_.OfType("d.c", "completed").size() == 1; }));
    auto upgrade = recorder_.OfType("d.c", "completed")[0];
    EXPECT_EQ(upgrade.Payload.value("upgraded", false), true);
    EXPECT_EQ(upgrade.Payload.value("exchangeId", ""), Hint("d.c")->ExchangeID);
    const CorrelationStats after = Stats();
    // An upgrade moves one change from one counter to the other, so the sum of the two stays the
    // same.
    EXPECT_EQ(after.Matched, before.Matched + 1);
    EXPECT_EQ(after.Unmatched, before.Unmatched - 1);
  }

  {
    SCOPED_TRACE("a session reporting the write 31 s late relabels the manual version");
    clock_->Set(base::Now());
    // At 31 s the change lies outside the 30 s within which a hint matches directly, but well
    // inside the five minutes in which a manual version can still be relabelled.
    WriteProjectFileAt("d4.c", "int d4;\n", base::Now() - 31s);
    ASSERT_TRUE(Eventually([&] { return Versions("d4.c").size() == 1; }));
    session.Prompt("Create d4.c");
    session.Write("d4.c", "int d4;\n");
    ASSERT_TRUE(Eventually([&] { return recorder_.OfType("d4.c", "completed").size() == 1; }))
        << Describe("d4.c");
    EXPECT_EQ(VersionExchanges("d4.c"), std::vector<std::string>{Hint("d4.c")->ExchangeID});
  }

  {
    SCOPED_TRACE("past the relabel window a session leaves the manual version alone");
    clock_->Set(base::Now());
    // That is 301 s of age, one second more than the relabel window of 300 s.
    WriteProjectFileAt("d5.c", "int d5;\n", base::Now() - 5min - 1s);
    ASSERT_TRUE(Eventually([&] { return Versions("d5.c").size() == 1; }));
    session.Prompt("Create d5.c");
    session.Write("d5.c", "int d5;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("d5.c").has_value(); }));
    // The hint is decided once it is processed; give it a moment either way.
    (void)Eventually([&] { return Hint("d5.c")->ProcessedAt.has_value(); }, 5s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Versions("d5.c").size(), 1u);
    EXPECT_TRUE(recorder_.OfType("d5.c", "completed").empty());
  }
  {
    SCOPED_TRACE("a hint exactly 30 s after the change matches, a millisecond more does not");
    clock_->Set(base::Now());
    session.Prompt("Create e.c and f.c");
    session.Write("e.c", "int e;\n");
    session.Write("f.c", "int f;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("e.c") && Hint("f.c"); }));
    // Each file's time is measured from its own hint's journalled time.
    WriteProjectFileAt("e.c", "int e;\n", Hint("e.c")->Timestamp - 30s);
    WriteProjectFileAt("f.c", "int f;\n", Hint("f.c")->Timestamp - 30s - 1ms);
    ASSERT_TRUE(Eventually([&] { return !recorder_.Of("e.c").empty(); })) << Describe("e.c");
    ASSERT_TRUE(Eventually([&] { return !recorder_.Of("f.c").empty(); })) << Describe("f.c");
    auto e = recorder_.Of("e.c")[0];
    EXPECT_EQ(e.Type, "completed");
    // Path 100, no timing points at 30 s, a create explained by a write 15.
    EXPECT_EQ(e.Payload.value("score", -1), 115);
    // The version must carry the same exchange as the message, so that the document and the
    // verdict agree at the very edge of the window.
    EXPECT_EQ(VersionExchanges("e.c"), std::vector<std::string>{Hint("e.c")->ExchangeID});
    EXPECT_EQ(recorder_.Of("f.c")[0].Type, "manual");
    // The age of 30.001 s is inside the relabel window, yet the file stays manual: its hint was
    // there before the change. In the d4.c row the hint came after the manual version, and that
    // led to the relabelling.
    EXPECT_EQ(VersionExchanges("f.c"), std::vector<std::string>{"manual-change"});
  }
  {
    SCOPED_TRACE("names differing by folder or case do not match");
    clock_->Set(base::Now());
    session.Prompt("Create src/g.c and G.c");
    ASSERT_TRUE(base::MakeDirs(root_ + "/src", 0755));
    session.Write("src/g.c", "int g;\n");
    session.Write("G.c", "int G;\n");
    // Both writes go into one session file in this order, so the hint for the second name is the
    // one to wait for.
    ASSERT_TRUE(Eventually([&] { return Hint("G.c").has_value(); }));
    // The hints name src/g.c and G.c, neither of which is created. The file src/h.c shares the
    // folder and the text of the first, and g.c differs from one by its folder and from the other
    // by case. A match on text, folder or base name alone would show up here.
    WriteProjectFile("src/h.c", "int g;\n");
    WriteProjectFile("g.c", "int g;\n");
    AwaitJournalled("src/h.c");
    AwaitJournalled("g.c");
    clock_->Advance(4s);
    for (const std::string path : {"src/h.c", "g.c"}) {
      ASSERT_TRUE(Eventually([&] { return Versions(path).size() == 1; })) << path;
      EXPECT_EQ(Versions(path)[0].ExchangeID, "manual-change") << path;
      EXPECT_FALSE(Change(path)->Matched) << path;
    }
  }

  {
    SCOPED_TRACE("a Codex rollout's write");
    clock_->Set(base::Now());
    CodexRollout rollout(home_, root_, "0199f1a2-b3c4-7d5e-8f60-718293a4b5c6");
    rollout.Prompt("Create i.c");
    rollout.AddFile("i.c", "int i;");
    ASSERT_TRUE(Eventually([&] { return Hint("i.c").has_value(); }));
    EXPECT_EQ(Hint("i.c")->AgentType, "codex");
    WriteProjectFile("i.c", "int i;\n");
    // No Advance is needed in the rows where a hint is waiting: the match settles the change, not
    // the timer.
    ASSERT_TRUE(Eventually([&] { return Versions("i.c").size() == 1; })) << Describe("i.c");
    EXPECT_EQ(VersionExchanges("i.c"), std::vector<std::string>{Hint("i.c")->ExchangeID});
    // The document is written before the journal marks.
    EXPECT_TRUE(Eventually([&] { return Change("i.c")->Matched; })) << Describe("i.c");
  }

  {
    SCOPED_TRACE("a Cursor store's write");
    clock_->Set(base::Now());
    auto hash_dir = tarnwick::cursorcli::GetProjectHashDir(root_);
    ASSERT_TRUE(hash_dir) << hash_dir.error().message();
    ASSERT_TRUE(base::MakeDirs(*hash_dir, 0755));
    // The store is built aside and moved in whole, as the watcher may look
    // at any moment.
    const std::string staged = tmp_ + "/cursor-session";
    ASSERT_TRUE(base::MakeDirs(staged, 0755));
    {
      using tarnwick::cursorcli::testing::StoreFixture;
      // The inner block ends the store's life before its folder is moved below, so the fixture no
      // longer has the file in use at that point.
      StoreFixture store(staged + "/store.db");
      // The creation time is given in milliseconds, hence the division of the microseconds by
      // 1000.
      store.SetCreatedAt(base::UnixMicros(base::Now()) / 1000);
      Json user = {
          {"role", "user"},
          {"content",
           Json::array({{{"type", "text"}, {"text", "<user_query>\nCreate j.c\n</user_query>"}}})}};
      Json call = {
          {"role", "assistant"},
          {"content",
           Json::array({{{"type", "tool-call"},
                         {"toolCallId", "c1"},
                         {"toolName", "Write"},
                         {"args", {{"path", root_ + "/j.c"}, {"contents", "int j;\n"}}}}})}};
      Json result = {{"role", "tool"},
                     {"content", Json::array({{{"type", "tool-result"},
                                               {"toolCallId", "c1"},
                                               {"toolName", "Write"},
                                               {"result", "Wrote contents to j.c"}}})}};
      store.AddBlob(1, {}, base::json::Encode(user));
      store.AddBlob(2, {1}, base::json::Encode(call));
      store.AddBlob(3, {1, 2}, base::json::Encode(result));
    }
    // Moving the folder needs its parent, created above, and a source on the same filesystem. The
    // watcher then meets a store that already holds all three records.
    ASSERT_EQ(::rename(staged.c_str(), (*hash_dir + "/7c1d2e3f-cursor-session").c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return Hint("j.c").has_value(); }));
    EXPECT_EQ(Hint("j.c")->AgentType, "cursor");
    WriteProjectFile("j.c", "int j;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("j.c").size() == 1; })) << Describe("j.c");
    EXPECT_EQ(VersionExchanges("j.c"), std::vector<std::string>{Hint("j.c")->ExchangeID});
    // Two agents' writes must not end up under one exchange, even though both happen in the same
    // project.
    EXPECT_NE(Hint("j.c")->ExchangeID, Hint("i.c")->ExchangeID);
    // The document is written before the journal marks.
    EXPECT_TRUE(Eventually([&] { return Change("j.c")->Matched; }));
  }

  {
    SCOPED_TRACE("a Factory Droid session's write");
    clock_->Set(base::Now());
    DroidSession droid(home_, root_, "d7e8f9a0-1b2c-4d3e-8f4a-5b6c7d8e9f01");
    droid.Prompt("Create dl.c");
    droid.Create("dl.c", "int dl;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("dl.c").has_value(); }));
    EXPECT_EQ(Hint("dl.c")->AgentType, "droid");
    WriteProjectFile("dl.c", "int dl;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("dl.c").size() == 1; })) << Describe("dl.c");
    EXPECT_EQ(VersionExchanges("dl.c"), std::vector<std::string>{Hint("dl.c")->ExchangeID});
    EXPECT_TRUE(Eventually([&] { return Change("dl.c")->Matched; })) << Describe("dl.c");
  }

  {
    SCOPED_TRACE("a Gemini CLI chat's write");
    clock_->Set(base::Now());
    GeminiChat gemini(home_, root_, "e8f9a0b1-2c3d-4e5f-8a6b-7c8d9e0f1a2b");
    gemini.Prompt("Create gm.c");
    gemini.WriteFile("gm.c", "int gm;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("gm.c").has_value(); }));
    EXPECT_EQ(Hint("gm.c")->AgentType, "gemini");
    WriteProjectFile("gm.c", "int gm;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("gm.c").size() == 1; })) << Describe("gm.c");
    EXPECT_EQ(VersionExchanges("gm.c"), std::vector<std::string>{Hint("gm.c")->ExchangeID});
    EXPECT_TRUE(Eventually([&] { return Change("gm.c")->Matched; })) << Describe("gm.c");
  }

  {
    SCOPED_TRACE("a second exchange's write of the same file");
    clock_->Set(base::Now());
    session.Prompt("Create k.c");
    session.Write("k.c", "int k;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("k.c").has_value(); }));
    WriteProjectFile("k.c", "int k;\n");
    // The first change has to be settled before the second write; an open one could be superseded
    // by it, as the m.c row shows, and there would be one version instead of two.
    ASSERT_TRUE(Eventually([&] { return Versions("k.c").size() == 1; })) << Describe("k.c");
    session.Prompt("Change k.c");
    session.Write("k.c", "int k = 2;\n");
    ASSERT_TRUE(Eventually([&] { return HintExchanges("k.c").size() == 2; }));
    const auto exchanges = HintExchanges("k.c");
    // Each prompt opens an exchange of its own, so the two hints must differ; if they did not, the
    // comparison of versions below could not tell them apart.
    ASSERT_NE(exchanges[0], exchanges[1]);
    WriteProjectFile("k.c", "int k = 2;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("k.c").size() == 2; })) << Describe("k.c");
    // Compares whole lists, both oldest first, so swapped or doubled versions fail as well as
    // wrong ones.
    EXPECT_EQ(VersionExchanges("k.c"), exchanges);
    EXPECT_EQ(VersionContent("k.c", exchanges[1]), "int k = 2;\n");
  }

  {
    SCOPED_TRACE("a newer change of the file supersedes the open one");
    clock_->Set(base::Now());
    WriteProjectFile("m.c", "int m;\n");
    AwaitJournalled("m.c");
    // The time one second ahead makes the second change clearly the newer one, however close
    // together the two writes fall.
    WriteProjectFileAt("m.c", "int m = 2;\n", base::Now() + 1s);
    ASSERT_TRUE(Eventually([&] { return Entries("file_change", "m.c").size() == 2; }))
        << Describe("m.c");
    // The session speaks up only once the first change is closed, so its hint finds a single open
    // change to explain.
    ASSERT_TRUE(Eventually([&] {
      return Entries("file_change", "m.c")[0].ProcessedAt.has_value();
    })) << Describe("m.c");
    session.Prompt("Change m.c");
    session.Write("m.c", "int m = 2;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("m.c").size() == 1; })) << Describe("m.c");
    ASSERT_TRUE(Eventually([&] { return Change("m.c")->Matched; })) << Describe("m.c");
    const auto changes = Entries("file_change", "m.c");
    ASSERT_EQ(changes.size(), 2u) << Describe("m.c");
    EXPECT_EQ(SuppressionReason(changes[0]), "superseded-by-stream");
    EXPECT_FALSE(changes[0].Matched);
    EXPECT_EQ(Versions("m.c")[0].ExchangeID, Hint("m.c")->ExchangeID);
    EXPECT_EQ(VersionContent("m.c", Hint("m.c")->ExchangeID), "int m = 2;\n");
    // Nothing may call the superseded one manual later.
    clock_->Advance(4s);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Versions("m.c").size(), 1u) << Describe("m.c");
    EXPECT_TRUE(recorder_.OfType("m.c", "manual").empty());
  }

  {
    SCOPED_TRACE("an agent's shell rename of a tracked file");
    clock_->Set(base::Now());
    // A rename keeps the file's time, so n.txt is written now: the rename is
    // then young enough to wait for the command's hint. The hint of the old
    // name finds n.txt's manual create to upgrade, before or after the move.
    WriteProjectFile("n.txt", "notes\n");
    AwaitJournalled("n.txt");
    clock_->Advance(4s);
    ASSERT_TRUE(Eventually([&] { return Versions("n.txt").size() == 1; }));
    auto document = manager_->CRDTManager()->GetDocumentIDForFileInEpisode("main", "n.txt");
    ASSERT_TRUE(document);
    // The Advance above left the fake clock about 4 s ahead of real time. Without setting it back,
    // the renamed file would look older than the manual window and be decided before the hint
    // arrived.
    clock_->Set(base::Now());
    session.Prompt("Rename n.txt");
    // The file moves before the session mentions it, so the change reaches the journal without an
    // explanation and has to wait for one.
    ASSERT_EQ(::rename((root_ + "/n.txt").c_str(), (root_ + "/o.txt").c_str()), 0);
    session.Shell("mv n.txt o.txt");
    ASSERT_TRUE(Eventually([&] {
      auto c = Change("o.txt");
      return c && c->Matched;
    })) << Describe("o.txt");
    auto change = *Change("o.txt");
    EXPECT_EQ(change.ChangeType, "rename");
    // For a rename the entry's path is the new name and Operation holds the old one.
    EXPECT_EQ(change.Operation, "n.txt");
    EXPECT_EQ(change.ExchangeID, Hint("o.txt")->ExchangeID);
    ASSERT_TRUE(Eventually([&] { return !Versions("o.txt").empty(); }));
    auto moved = manager_->CRDTManager()->GetDocumentIDForFileInEpisode("main", "o.txt");
    ASSERT_TRUE(moved);
    // The document id is unchanged, so the file's history goes with it to the new name and no
    // second document is started.
    EXPECT_EQ(*moved, *document);
    auto old_name = manager_->CRDTManager()->GetDocumentIDForFileInEpisode("main", "n.txt");
    // The old name must lead to nothing; both an error and an empty id count as that.
    EXPECT_TRUE(!old_name || old_name->empty()) << old_name.value_or("");
    auto last = Versions("o.txt").back();
    EXPECT_EQ(last.ChangeType, "rename");
    EXPECT_EQ(last.ExchangeID, Hint("o.txt")->ExchangeID);
  }

  {
    SCOPED_TRACE("an agent's binary file");
    clock_->Set(base::Now());
    session.Prompt("Draw q.png");
    // The session reports some text while the file on disk gets binary data, so this match cannot
    // rest on equal contents.
    session.Write("q.png", "(image)");
    ASSERT_TRUE(Eventually([&] { return Hint("q.png").has_value(); }));
    static constexpr char kHeader[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06";
    // The length is passed explicitly because the data contains zero bytes: built from the pointer
    // alone, the string would end after the 8-byte signature. The minus one drops the literal's
    // closing zero.
    const std::string png(kHeader, sizeof kHeader - 1);
    WriteProjectFile("q.png", png);
    ASSERT_TRUE(Eventually([&] { return Versions("q.png").size() == 1; })) << Describe("q.png");
    EXPECT_EQ(Versions("q.png")[0].ExchangeID, Hint("q.png")->ExchangeID);
    EXPECT_EQ(DocType("q.png"), "blob");
    // The document is written before the journal marks.
    EXPECT_TRUE(Eventually([&] { return Change("q.png")->Matched; }));
  }

  {
    SCOPED_TRACE("a tracked file deleted by hand");
    clock_->Set(base::Now());
    // The file starts out 10 s old, so its creation is called manual at once and only the deletion
    // is left to wait for the clock.
    WriteProjectFileAt("p.c", "int p;\n", base::Now() - 10s);
    ASSERT_TRUE(Eventually([&] { return Versions("p.c").size() == 1; }));
    ASSERT_EQ(::unlink((root_ + "/p.c").c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return Entries("file_change", "p.c").size() == 2; }));
    // The deletion needs its timer before the clock moves. AwaitJournalled would not wait for it,
    // since the path already has a change.
    std::this_thread::sleep_for(300ms);
    clock_->Advance(4s);
    ASSERT_TRUE(Eventually([&] { return Versions("p.c").size() == 2; }));
    auto last = Versions("p.c")[1];
    EXPECT_EQ(last.ChangeType, "delete");
    EXPECT_EQ(last.ExchangeID, "manual-change");
    // Both versions carry the id "manual-change", so the lookup has to give the later one: empty
    // text, not the created file's content.
    EXPECT_EQ(VersionContent("p.c", last.ExchangeID), "");
  }

  {
    SCOPED_TRACE("text that looks like a blob reference stays text");
    clock_->Set(base::Now());
    // Builds {"blobRef":"aaa...","blobSize":3} with 64 letters a, the length of a SHA-256 in hex.
    // The file must come back letter for letter and not be resolved as a reference.
    const std::string text = "{\"blobRef\":\"" + std::string(64, 'a') + "\",\"blobSize\":3}";
    WriteProjectFile("r.json", text);
    AwaitJournalled("r.json");
    clock_->Advance(4s);
    ASSERT_TRUE(Eventually([&] { return Versions("r.json").size() == 1; }));
    auto version = Versions("r.json")[0];
    EXPECT_EQ(version.ExchangeID, "manual-change");
    EXPECT_EQ(VersionContent("r.json", version.ExchangeID), text);
  }
}

TEST_F(AttributionTest, HandEditAfterAMatchedWriteIsManual) {
  ClaudeSession session(session_dir_, root_, "7e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b");
  WarmUp();
  {
    clock_->Set(base::Now());
    session.Prompt("Create l.c");
    session.Write("l.c", "int l;\n");
    ASSERT_TRUE(Eventually([&] { return Hint("l.c").has_value(); }));
    WriteProjectFile("l.c", "int l;\n");
    ASSERT_TRUE(Eventually([&] { return Versions("l.c").size() == 1; }));
    // The agent's hint for this path is only moments old, so path and time would both fit. The
    // edit must still not be credited to the agent's exchange.
    WriteProjectFile("l.c", "int l = 2;\n");
    // An in-place write may reach the watcher as a truncation and then the
    // text, so the edit is the entry with the new text, not a count.
    const std::string edited = base::Sha256Hex("int l = 2;\n");
    ASSERT_TRUE(Eventually([&] {
      auto c = Change("l.c");
      return c && c->ContentHash == edited;
    })) << Describe("l.c");
    std::this_thread::sleep_for(300ms);
    clock_->Advance(4s);
    // Two entries of one write with equal times may both stay open (the
    // older is superseded only when its id sorts first); the one refused
    // while the other is saved gets its retry.
    auto settled = [&] {
      for (const auto& e : Entries("file_change", "l.c"))
        if (!e.ProcessedAt) return false;
      return true;
    };
    // Up to six rounds: each waits 2 s of real time for the entries to close, then moves the fake
    // clock by 8 s to bring on a retry.
    for (int i = 0; i < 6 && !Eventually(settled, 2s); ++i) clock_->Advance(8s);
    ASSERT_TRUE(settled()) << Describe("l.c");
    int manual = 0;
    for (const auto& e : Entries("file_change", "l.c")) {
      // Counts the changes that were decided by hand: neither matched nor superseded by a newer
      // one.
      if (!e.Matched && SuppressionReason(e).empty()) ++manual;
    }
    auto versions = Versions("l.c");
    ASSERT_GE(versions.size(), 2u) << Describe("l.c");
    // One version belongs to the agent and each manual entry adds one. If the truncation and the
    // new text both stay open, manual is 2 and there are 3 versions; if one supersedes the other,
    // there are 2.
    EXPECT_EQ(static_cast<int>(versions.size()), 1 + manual) << Describe("l.c");
    EXPECT_EQ(versions[0].ExchangeID, Hint("l.c")->ExchangeID);
    for (size_t i = 1; i < versions.size(); ++i) {
      EXPECT_EQ(versions[i].ExchangeID, "manual-change") << Describe("l.c");
    }
    // All manual versions share one id, so this also checks that the last of them holds the edited
    // text and not the empty file of a truncation.
    EXPECT_EQ(VersionContent("l.c", "manual-change"), "int l = 2;\n");
    EXPECT_FALSE(Change("l.c")->Matched) << Describe("l.c");
  }
}

TEST_F(AttributionTest, ReplacedEngineLeavesNoTimerAndTheNewPollDecides) {
  clock_->Set(base::Now());
  WriteProjectFile("u.c", "int u;\n");
  AwaitJournalled("u.c");
  // The stream gave u.c to the first engine, which armed its timer for the
  // end of the manual window: 3 s after the change's own time.
  ASSERT_TRUE(Eventually([&] {
    return sqlite::testing::QueryText(*manager_->Journal()->DB(),
                                      "SELECT count(*) FROM outbox_messages") == "0";
  }));
  // The file may be stamped slightly after the fake clock was set. If it lies 40 ms ahead, the
  // clock moves by 2540 ms and stands 2.5 s after the change, half a second before the first timer
  // is due.
  const auto stamped = Change("u.c")->Timestamp - clock_->Now();
  clock_->Advance(std::chrono::duration_cast<base::Clock::Duration>(stamped) + 2500ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Versions("u.c").empty()) << Describe("u.c");
  // The core then starts its engine again, as every episode start does. The
  // new engine polls at once: u.c is too young to be called manual, so the
  // poll gives it a timer of its own, 1 s from now.
  ManagerTestPeer(*manager_).StartCorrelation();
  // The new engine has to poll and arm its timer before the clock moves on, or the 1 s would be
  // counted from a later time.
  std::this_thread::sleep_for(300ms);
  // Past the first engine's timer: it was stopped with its engine.
  clock_->Advance(700ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Versions("u.c").empty()) << Describe("u.c");
  EXPECT_FALSE(Change("u.c")->ProcessedAt.has_value());
  // Past the new poll's timer.
  clock_->Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return Versions("u.c").size() == 1; })) << Describe("u.c");
  EXPECT_EQ(Versions("u.c")[0].ExchangeID, "manual-change");
  ASSERT_TRUE(Eventually([&] { return !recorder_.Of("u.c").empty(); }));
  std::this_thread::sleep_for(300ms);
  // A single message shows that just one of the two engines decided the change.
  ASSERT_EQ(recorder_.Of("u.c").size(), 1u);
  EXPECT_EQ(recorder_.Of("u.c")[0].Type, "manual");
  EXPECT_EQ(Versions("u.c").size(), 1u);
}

// Several outbox workers deliver the entries of one path at once.
class ConcurrentAttributionTest : public AttributionTest {
 protected:
  int Workers() const override { return 4; }
};

TEST_F(ConcurrentAttributionTest, EveryChangeEndsInOneStateWithOneMessage) {
  ClaudeSession session(session_dir_, root_, "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f");
  WarmUp();
  clock_->Set(base::Now());
  session.Prompt("Write s.c ten times");
  // There is one prompt, so the ten writes share an exchange, and each still gives a hint of its
  // own.
  for (int i = 0; i < 10; ++i) session.Write("s.c", "int s = " + std::to_string(i) + ";\n");
  ASSERT_TRUE(Eventually([&] { return Entries("provenance_hint", "s.c").size() == 10; }));
  auto outbox_empty = [&] {
    return sqlite::testing::QueryText(*manager_->Journal()->DB(),
                                      "SELECT count(*) FROM outbox_messages") == "0";
  };
  // The hints are through the outbox before the first file is written, so the changes to s.c can
  // match and no manual version is waiting to be upgraded.
  ASSERT_TRUE(Eventually(outbox_empty));

  for (int i = 0; i < 10; ++i) {
    // Two files are written in turn: s.c is named by the session and t.c is not, so both outcomes
    // occur under the same load.
    WriteProjectFile("s.c", "int s = " + std::to_string(i) + ";\n");
    WriteProjectFile("t.c", "int t = " + std::to_string(i) + ";\n");
  }
  // Asks for just one change of each file. How many entries the watcher makes of ten quick writes
  // is not fixed, and the checks below hold for whatever number there is.
  ASSERT_TRUE(Eventually([&] { return Change("s.c") && Change("t.c"); }));
  // Let the watcher's and the outbox's work settle before the timers fire.
  ASSERT_TRUE(Eventually(outbox_empty));
  std::this_thread::sleep_for(500ms);
  clock_->Advance(4s);
  // Timers of one path that fire together take turns: the ones refused while
  // another attribution of the path is under way wait 2 s, 4 s, ... more.
  auto settled = [&] { return Backlog() == 0 && outbox_empty(); };
  for (int i = 0; i < 6 && !Eventually(settled, 2s); ++i) clock_->Advance(8s);
  ASSERT_TRUE(settled()) << Describe("s.c") << Describe("t.c");
  std::this_thread::sleep_for(300ms);

  for (const std::string path : {"s.c", "t.c"}) {
    const auto messages = recorder_.Of(path);
    // Counts the changes that must have produced a version. With four entries, of which one is
    // matched, one manual and two superseded, it ends at 2.
    int decided = 0;
    for (const auto& change : Entries("file_change", path)) {
      SCOPED_TRACE(path + " " + change.ID + Describe(path));
      ASSERT_TRUE(change.ProcessedAt.has_value());
      const bool superseded = !SuppressionReason(change).empty();
      int completed = 0, manual = 0;
      for (const auto& m : messages) {
        // Messages are assigned by the entry's id and not by path, so a doubled verdict for one
        // change cannot hide a missing one for another.
        if (m.Payload.value("filesystemId", "") != change.ID) continue;
        (m.Type == "completed" ? completed : manual) += 1;
      }
      if (change.Matched) {
        EXPECT_FALSE(superseded);
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(manual, 0);
        ++decided;
      } else if (superseded) {
        // A superseded change is closed silently; the newer change speaks for it.
        EXPECT_EQ(completed + manual, 0);
      } else {
        EXPECT_EQ(completed, 0);
        EXPECT_EQ(manual, 1);
        ++decided;
      }
    }
    // Ties the document to the journal: one version for each decided change, so neither a lost
    // save nor a double one goes unnoticed.
    EXPECT_EQ(static_cast<int>(Versions(path).size()), decided) << Describe(path);
  }
  // The engine's counters tell the same story as its messages.
  const CorrelationStats stats = Stats();
  // This equality holds because nothing is upgraded here. An upgrade would lower Unmatched while
  // its manual message stayed recorded.
  EXPECT_EQ(stats.Matched, recorder_.Count("completed"));
  EXPECT_EQ(stats.Unmatched, recorder_.Count("manual"));
  // Nothing of t.c names an agent.
  for (const auto& change : Entries("file_change", "t.c")) EXPECT_FALSE(change.Matched);
}

}  // namespace
}  // namespace quirn::service

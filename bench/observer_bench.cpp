// Time of one agent-observer update for a long session that the agent sends
// again whole on every turn: 500 exchanges with 2,000 file operations, all
// already journalled, so the update is 2,000 existence counts, one Markdown
// rendering and document replacement, and one session event. The parts are
// timed on their own too, to show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/actor/actor.h"
#include "pkg/agentobserver/observer.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"
#include "tarnwick-cli/pkg/session/markdown.h"

namespace {

namespace base = quirn::base;
using quirn::agentobserver::Observer;
using tarnwick::schema::Exchange;
using tarnwick::schema::Message;
using tarnwick::schema::SessionData;
using tarnwick::schema::ToolInfo;

constexpr int kExchanges = 500;

// Repeats the seed and a space until there are enough bytes, then cuts to the exact size. "package
// pkg" with its space is 12 bytes, so 300 bytes take 25 copies and lose nothing.
std::string Words(const std::string& seed, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += seed + " ";
  out.resize(bytes);
  return out;
}

ToolInfo Tool(std::string name, std::string type, std::string use_id) {
  ToolInfo tool;
  tool.Name = std::move(name);
  tool.Type = std::move(type);
  tool.UseID = std::move(use_id);
  return tool;
}

// Every agent message made here carries the same time, five seconds after the exchange's start;
// the ids, not the times, tell them apart.
Message Agent(const std::string& id, ToolInfo tool, std::vector<std::string> hints) {
  Message m;
  m.ID = id;
  m.Role = "agent";
  m.Timestamp = "2025-03-01T09:00:05Z";
  m.Model = "claude-sonnet-4";
  m.Tool = std::move(tool);
  m.PathHints = std::move(hints);
  return m;
}

// Each exchange: a prompt, three write tools with a path hint each, a shell
// command writing one file, and a reply: four operations.
std::shared_ptr<SessionData> MakeSession() {
  auto data = std::make_shared<SessionData>();
  data->SessionID = "bench-session";
  data->Provider = {"claude-code", "Claude Code", "unknown"};
  for (int i = 0; i < kExchanges; ++i) {
    const std::string n = std::to_string(i);
    Exchange ex;
    ex.ExchangeID = "bench-session:" + n;
    ex.StartTime = "2025-03-01T09:00:00Z";
    Message prompt;
    prompt.ID = "u" + n;
    prompt.Role = "user";
    prompt.Timestamp = ex.StartTime;
    prompt.Content = {{"text", Words("please change module " + n, 200)}};
    ex.Messages.push_back(prompt);
    for (int k = 0; k < 3; ++k) {
      // Exchange and tool number are both in the path, as in src/pkg7/file2.go, so no two writes
      // share a file and the 500 exchanges name 1,500 different ones.
      const std::string path = "src/pkg" + n + "/file" + std::to_string(k) + ".go";
      // The use id follows the same scheme, toolu_7_2, and the shell call ends in _s, so ids are
      // unique within the session.
      ToolInfo write = Tool("Write", "write", "toolu_" + n + "_" + std::to_string(k));
      write.Input = {{"file_path", path}, {"content", Words("package pkg", 300)}};
      write.Output = {{"content", "File written"}};
      ex.Messages.push_back(Agent("a" + n + "_" + std::to_string(k), write, {path}));
    }
    ToolInfo shell = Tool("Bash", "shell", "toolu_" + n + "_s");
    // The message gets no path hint, so the written file is named only by the redirection in this
    // command, and extraction has to find it there.
    shell.Input = {{"command", "gofmt -l src > build/out" + n + ".txt"}};
    shell.Output = {{"content", "ok"}};
    ex.Messages.push_back(Agent("a" + n + "_s", shell, {}));
    Message reply;
    reply.ID = "r" + n;
    reply.Role = "agent";
    reply.Model = "claude-sonnet-4";
    reply.Content = {{"text", Words("changed the module and rebuilt it", 500)}};
    ex.Messages.push_back(reply);
    data->Exchanges.push_back(std::move(ex));
  }
  return data;
}

// A complete observer set-up in a temporary directory. Each part is built from those before it:
// the store works on the journal's database, the writer joins journal and store, and the observer
// takes the writer, the resolver and the adapted manager. A new part has to come after what it
// uses.
struct Project {
  Project() {
    root = base::MakeTempDir("", "observer-bench-").value();
    journal = quirn::journal::NewSQLiteJournal(root + "/.quirn/db/journal.db").value();
    // No registry is passed, so no subscriber is set up to receive the messages.
    store = quirn::outbox::NewStore(journal->DB(), nullptr, {}).value();
    writer = quirn::journal::NewOutboxWriter(journal, store);
    manager = quirn::crdt::NewManagerWithProjectRoot(root, root + "/.quirn").value();
    // A constructor has no benchmark state to mark as skipped, so a failure stops the process.
    if (!manager->SetActiveEpisode("main")) std::abort();
    resolver = std::make_shared<quirn::actor::Resolver>(quirn::actor::Info{"ada", "bench-host"});
    observer = quirn::agentobserver::NewObserver(
        journal, writer, resolver, quirn::agentobserver::AdaptCrdtManager(manager), root);
    observer->SetOutboxStore(store);
    session.SessionID = "bench-session";
    // Held through a shared pointer and built once, so each update gets the same 500 exchanges.
    session.SessionData = MakeSession();
  }
  // Manager and journal are shut down before the directory is removed, since both were opened on
  // paths beneath it.
  ~Project() {
    (void)manager->Shutdown();
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(root);
  }

  // Members are destroyed in reverse order, so the observer goes before the manager, writer, store
  // and journal it was built from.
  std::string root;
  std::shared_ptr<quirn::journal::SQLiteJournal> journal;
  std::shared_ptr<quirn::outbox::Store> store;
  std::shared_ptr<quirn::journal::OutboxWriter> writer;
  std::shared_ptr<quirn::crdt::Manager> manager;
  std::shared_ptr<quirn::actor::Resolver> resolver;
  std::shared_ptr<Observer> observer;
  tarnwick::spi::AgentChatSession session;
};

// The first update runs outside the timing and does the one-off work of journalling the hints; the
// loop then measures only repeats.
void BM_HandleSessionUpdateAllJournalled(benchmark::State& state) {
  Project project;
  project.observer->HandleSessionUpdate("claude", project.session);  // journals every hint
  quirn::journal::Filter hints;
  hints.Type = "provenance_hint";
  // Four operations in each of 500 exchanges must give 2,000 hints. A failed count is taken as 0
  // and so also fails the check.
  if (project.journal->Count(base::Context::Background(), hints).value_or(0) != 4 * kExchanges) {
    // No return is needed: after this call the loop below runs zero times.
    state.SkipWithError("the first update did not journal every hint");
  }
  for (auto _ : state) project.observer->HandleSessionUpdate("claude", project.session);
  state.SetLabel("500 exchanges, 2000 operations");
}
// Wall time, because CPU time would leave out waits for the disk and for other threads.
BENCHMARK(BM_HandleSessionUpdateAllJournalled)->Unit(benchmark::kMillisecond)->UseRealTime();

// Needs no Project: extraction works on the exchanges in memory and a root path, so this is the
// share of an update spent without journal or document.
void BM_ExtractFileOperations(benchmark::State& state) {
  auto data = MakeSession();
  for (auto _ : state) {
    size_t ops = 0;
    for (const Exchange& ex : data->Exchanges) {
      ops += quirn::agentobserver::ExtractFileOperations(ex, "/proj").size();
    }
    benchmark::DoNotOptimize(ops);
  }
}
BENCHMARK(BM_ExtractFileOperations)->Unit(benchmark::kMillisecond);

void BM_HintExistenceCounts(benchmark::State& state) {
  Project project;
  // Fills the journal first, so the counts run against a table of realistic size, not an empty
  // one.
  project.observer->HandleSessionUpdate("claude", project.session);
  for (auto _ : state) {
    // One lookup per file operation, each with a different id, from "00000000" to "00000001999",
    // so no id is asked for twice within an iteration.
    for (int i = 0; i < 4 * kExchanges; ++i) {
      auto count =
          project.observer->hintExists(base::Context::Background(), "0000000" + std::to_string(i));
      benchmark::DoNotOptimize(count);
    }
  }
  state.SetLabel("2000 counts");
}
BENCHMARK(BM_HintExistenceCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarkdownRenderAndStore(benchmark::State& state) {
  Project project;
  // The document exists after this update, so the timed calls replace it and don't create it.
  project.observer->HandleSessionUpdate("claude", project.session);
  for (auto _ : state) project.observer->appendSessionMarkdown(project.session);
}
BENCHMARK(BM_MarkdownRenderAndStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Renders the same session without storing it; subtracting this from BM_MarkdownRenderAndStore
// leaves roughly the cost of the document update.
void BM_MarkdownRenderOnly(benchmark::State& state) {
  auto data = MakeSession();
  size_t bytes = 0;
  for (auto _ : state) {
    auto markdown = tarnwick::session::GenerateMarkdownFromAgentSession(data.get(), true, false);
    // Holds the size of the latest rendering only, and a failed one sets it to 0, which then shows
    // up as 0 KB in the label.
    bytes = markdown ? markdown->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  // The division drops the remainder: 2,047 bytes are shown as 1 KB.
  state.SetLabel(std::to_string(bytes / 1024) + " KB");
}
BENCHMARK(BM_MarkdownRenderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

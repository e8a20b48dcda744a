// Gemini CLI figures: parse, merge and conversion of a generated 2,000-message
// session (about 20 MB) in each file form against a plain nlohmann parse of
// the same bytes; the start-up delivery over a chats folder of 200 sessions
// (100 KB to 5 MB) against cat of the same files; the time from an append to
// the callback for a 5 MB session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/geminicli/convert.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/providers/geminicli/watch.h"

namespace {

namespace base = quirn::base;
using nlohmann::json;

// Makes the scratch directory on the first call and gives the same path to every later caller, so
// all the benchmarks share one tree that main removes at the end.
std::string Tmp() {
  static const std::string dir = *base::MakeTempDir("", "gemini-bench-");
  return dir;
}

// Builds one message whose kind depends on the parity of i: even gives a user prompt, odd a gemini
// reply with a thought, token counts and one finished tool call. Callers that need a certain kind
// rely on this.
json Message(int i, size_t filler_bytes) {
  const std::string filler(filler_bytes, static_cast<char>('a' + i % 26));
  // Starting at 10 and 100 keeps the minutes two digits wide and the milliseconds three without
  // padding: i = 1999 gives minute 10 + 1 = 11 and 100 + 199 = 299, so "2025-11-04T09:11:00.299Z".
  const std::string ts = "2025-11-04T09:" + std::to_string(10 + i / 1000 % 50) + ":00." +
                         std::to_string(100 + i % 900) + "Z";
  if (i % 2 == 0) {
    return {{"id", "m" + std::to_string(i)},
            {"timestamp", ts},
            {"type", "user"},
            {"content",
             json::array({{{"text", "Change module " + std::to_string(i) + " " + filler}}})}};
  }
  return {
      {"id", "m" + std::to_string(i)},
      {"timestamp", ts},
      {"type", "gemini"},
      {"content", filler},
      {"model", "gemini-2.5-pro"},
      {"thoughts",
       json::array({{{"subject", "Plan"}, {"description", "edit"}, {"timestamp", ts}}})},
      {"tokens",
       {{"input", 100},
        {"output", 20},
        {"cached", 0},
        {"thoughts", 5},
        {"tool", 0},
        {"total", 125}}},
      {"toolCalls",
       json::array(
           {{{"id", "c" + std::to_string(i)},
             {"name", "replace"},
             {"args", {{"file_path", "/w/p/src/a.go"}, {"old_string", "x"}, {"new_string", "y"}}},
             {"result",
              json::array(
                  {{{"functionResponse",
                     {{"id", "c"}, {"name", "replace"}, {"response", {{"output", "ok"}}}}}}})},
             {"status", "success"},
             {"timestamp", ts}}})}};
}

json Header(const std::string& id) {
  return {{"sessionId", id},
          {"projectHash", "h"},
          {"startTime", "2025-11-04T09:00:00Z"},
          {"lastUpdated", "2025-11-04T10:00:00Z"}};
}

std::string Document(const std::string& id, int messages, size_t filler) {
  json doc = Header(id);
  doc["messages"] = json::array();
  for (int i = 0; i < messages; ++i) doc["messages"].push_back(Message(i, filler));
  return doc.dump();
}

std::string Lines(const std::string& id, int messages, size_t filler) {
  std::string out = Header(id).dump() + "\n";
  for (int i = 0; i < messages; ++i) out += Message(i, filler).dump() + "\n";
  return out;
}

// Both forms are written on the first call, whichever is asked for, since both statics are
// initialised before the return. The benchmarks call this ahead of their timed loops, so
// generation stays out of the figures.
const std::string& File(bool jsonl) {
  static const std::string doc = [] {
    // The eight characters at the end of the file name are also the start of the session id
    // inside, and BM_GeminiConvert passes just those eight as the id.
    const std::string p = Tmp() + "/doc/session-2025-11-04T09-00-aaaa0000.json";
    (void)base::MakeDirs(Tmp() + "/doc", 0755);
    (void)base::WriteFileAtomic(p, Document("aaaa0000-doc", 2000, 10 * 1024), 0644);
    return p;
  }();
  static const std::string lines = [] {
    const std::string p = Tmp() + "/lines/session-2025-11-04T09-00-bbbb0000.jsonl";
    (void)base::MakeDirs(Tmp() + "/lines", 0755);
    (void)base::WriteFileAtomic(p, Lines("bbbb0000-lines", 2000, 10 * 1024), 0644);
    return p;
  }();
  return jsonl ? lines : doc;
}

void BM_GeminiConvert(benchmark::State& state) {
  const bool jsonl = state.range(0) == 1;
  const std::string& file = File(jsonl);
  const std::string id = jsonl ? "bbbb0000" : "aaaa0000";
  size_t messages = 0, exchanges = 0;
  for (auto _ : state) {
    auto merged = tarnwick::geminicli::parseAndMergeSessionFiles(id, {file});
    // A failure ends the benchmark with its message, before the counters and the label are set.
    if (!merged) return state.SkipWithError(merged.error().message().c_str());
    auto data = tarnwick::geminicli::GenerateAgentSession(*merged, "/w/p");
    if (!data) return state.SkipWithError(data.error().message().c_str());
    messages = merged->Messages.size();
    exchanges = data->Exchanges.size();
    benchmark::DoNotOptimize(data);
  }
  // A figure over a session read short would flatter: show what was read.
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.SetLabel(jsonl ? "jsonl" : "document");
}

// The file is read inside the timed loop, so the figure covers reading as well as parsing,
// starting from the path as BM_GeminiConvert does.
void BM_NlohmannParse(benchmark::State& state) {
  const bool jsonl = state.range(0) == 1;
  const std::string& file = File(jsonl);
  for (auto _ : state) {
    const std::string text = *base::ReadFile(file);
    size_t n = 0;
    if (!jsonl) {
      n = json::parse(text).size();
    } else {
      for (size_t start = 0; start < text.size();) {
        // Lines ends each record with a newline, so this search finds one every time. A last line
        // without it would give npos, and end + 1 would wrap to 0 and start the text again.
        const size_t end = text.find('\n', start);
        n += json::parse(std::string_view(text).substr(start, end - start)).size();
        start = end + 1;
      }
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(jsonl ? "jsonl" : "document");
}

// 200 sessions from 100 KB to 5 MB, both forms, in the project's chats folder.
const std::string& StartupHome() {
  static const std::string home = [] {
    const std::string h = Tmp() + "/home";
    ::setenv("HOME", h.c_str(), 1);
    (void)base::MakeDirs(h + "/proj", 0755);
    // Asked for only after HOME points into the scratch directory, so a folder worked out from
    // HOME lies there and not in the user's own home.
    const std::string chats = *tarnwick::geminicli::GetGeminiProjectDir(h + "/proj") + "/chats";
    (void)base::MakeDirs(chats, 0755);
    for (int i = 0; i < 200; ++i) {
      char id[16];
      // The offset 0x10000000 makes each id exactly eight hex digits, so i = 10 gives "1000000a".
      std::snprintf(id, sizeof id, "%08x", 0x10000000 + i);
      // 100 KB to 5 MB: 10 to 500 messages of 10 KB.
      const int messages = 10 + (i * 490) / 199;
      const std::string name =
          chats + "/session-2025-11-04T09-00-" + id + (i % 2 ? ".jsonl" : ".json");
      (void)base::WriteFileAtomic(name,
                                  i % 2 ? Lines(std::string(id) + "-s", messages, 10 * 1024)
                                        : Document(std::string(id) + "-s", messages, 10 * 1024),
                                  0644);
    }
    return h;
  }();
  return home;
}

void BM_StartupDelivery(benchmark::State& state) {
  // StartupHome sets HOME only while it builds the folder on its first call, and
  // BM_AppendToCallback5MB points HOME elsewhere, so it is set again for this run.
  const std::string home = StartupHome();
  ::setenv("HOME", home.c_str(), 1);
  for (auto _ : state) {
    // The callback holds these by reference, so they are declared before the watch and the watch
    // is stopped before they leave scope.
    std::mutex mu;
    std::condition_variable cv;
    int delivered = 0;
    auto watch = tarnwick::geminicli::WatchGeminiProject(
        home + "/proj",
        [&](const tarnwick::spi::AgentChatSession&) {
          std::lock_guard lock(mu);
          ++delivered;
          cv.notify_all();
        },
        false);
    {
      std::unique_lock lock(mu);
      // Counts callbacks, not distinct sessions, and has no time limit: the loop goes on once 200
      // have come, one for each file in the folder.
      cv.wait(lock, [&] { return delivered >= 200; });
    }
    // Stopping is inside the timed loop, so its cost is part of the start-up figure.
    tarnwick::geminicli::StopWatcher(*watch);
  }
}

void BM_CatBaseline(benchmark::State& state) {
  const std::string chats =
      *tarnwick::geminicli::GetGeminiProjectDir(StartupHome() + "/proj") + "/chats";
  // The quote closes before "/session-*", so the folder is taken literally while the shell still
  // expands the pattern. The cost of starting the shell counts in the baseline.
  const std::string command = "cat '" + chats + "'/session-* > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_AppendToCallback5MB(benchmark::State& state) {
  const std::string home = Tmp() + "/append-home";
  ::setenv("HOME", home.c_str(), 1);
  (void)base::MakeDirs(home + "/proj", 0755);
  const std::string chats = *tarnwick::geminicli::GetGeminiProjectDir(home + "/proj") + "/chats";
  (void)base::MakeDirs(chats, 0755);
  const std::string file = chats + "/session-2025-11-04T09-00-cccc0000.jsonl";
  (void)base::WriteFileAtomic(file, Lines("cccc0000-append", 500, 10 * 1024), 0644);
  std::mutex mu;
  std::condition_variable cv;
  size_t total = 0;
  auto watch = tarnwick::geminicli::WatchGeminiProject(
      home + "/proj",
      [&](const tarnwick::spi::AgentChatSession& s) {
        std::lock_guard lock(mu);
        // Each delivery replaces the total rather than adding to it, so it holds the count of the
        // session as last delivered.
        total = tarnwick::schema::MessageTotal(*s.SessionData);
        cv.notify_all();
      },
      false);
  {
    std::unique_lock lock(mu);
    // Waits for the first delivery outside the timed loop, so start-up is not measured and the
    // first append has a total to compare with.
    cv.wait(lock, [&] { return total > 0; });
  }
  // Going up by two from 500 keeps the index even, so each append is a user message with a new id
  // (m502, m504 and so on) and not a repeat of the 500 already written.
  int i = 500;
  for (auto _ : state) {
    size_t before;
    {
      // The total must be read before the append; read afterwards, it might already include the
      // new message and the wait below would not end.
      std::lock_guard lock(mu);
      before = total;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string line = Message(i += 2, 100).dump() + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
    // The lock is taken after the write. If the callback has already run, the condition holds at
    // once, so a notification sent before the wait is not missed.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return total > before; });
    // Reported through UseManualTime, so the locking and reading of the old total before the clock
    // starts are left out; building the line, opening, writing and closing are included.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  tarnwick::geminicli::StopWatcher(*watch);
}

}  // namespace

// Arg(0) is the single document and Arg(1) the line form. The fixed count stops the library from
// choosing its own number of passes.
BENCHMARK(BM_GeminiConvert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartupDelivery)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CatBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AppendToCallback5MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

int main(int argc, char** argv) {
  quirn::log::SetDefault(nullptr);  // keep the figures readable
  benchmark::Initialize(&argc, argv);
  // The directory is removed only after the last benchmark, because the generated files are shared
  // between them through function-local statics.
  benchmark::RunSpecifiedBenchmarks();
  (void)base::RemoveAll(Tmp());
  return 0;
}

// Parse and convert throughput of a generated 50 MB Claude Code transcript,
// and the cost of the full re-read that one appended line triggers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/conversion.h"
#include "tarnwick-cli/pkg/providers/claudecode/jsonl_parser.h"

namespace {

using nlohmann::json;
using tarnwick::claudecode::JSONLParser;
using tarnwick::claudecode::JSONLRecord;

constexpr const char* kSession = "55555555-5555-4555-8555-555555555555";
// 50 MiB, or 52,428,800 bytes. Generation stops after the first record that reaches it, so the
// file can be slightly larger.
constexpr size_t kTargetBytes = 50 * 1024 * 1024;

// Takes i as milliseconds since the start of January 2025, so neighbouring records lie one
// millisecond apart. For example, i = 3'661'001 gives "2025-01-01T01:01:01.001Z". The remainder by
// 28 keeps the day valid.
std::string Timestamp(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "2025-01-%02dT%02d:%02d:%02d.%03dZ", 1 + i / 86'400'000 % 28,
                i / 3'600'000 % 24, i / 60'000 % 60, i / 1000 % 60, i % 1000);
  return text;
}

// Builds record i of a single chain in which each record names the one before as its parent and
// record 0 has a null parent. The kind cycles with i % 3: a user prompt, an assistant turn with
// text and a tool call, then the result of that call. The outcome depends on i alone, so the
// transcript has the same content on each run and can be continued from any index.
json MakeRecord(int i) {
  const std::string uuid = "r" + std::to_string(i);
  json record = {{"uuid", uuid},
                 {"parentUuid", i == 0 ? json(nullptr) : json("r" + std::to_string(i - 1))},
                 {"sessionId", kSession},
                 {"timestamp", Timestamp(i)},
                 {"cwd", "/work/app"},
                 {"version", "1.0.0"}};
  // 600 equal letters that change from record to record; i = 27 gives a run of 'b'.
  const std::string filler(600, static_cast<char>('a' + i % 26));
  switch (i % 3) {
    case 0:
      record["type"] = "user";
      record["message"] = {{"role", "user"}, {"content", "Please change module " + filler}};
      break;
    case 1:
      record["type"] = "assistant";
      record["message"] = {
          {"role", "assistant"},
          {"model", "claude-sonnet-4"},
          {"content", json::array({{{"type", "text"}, {"text", filler}},
                                   {{"type", "tool_use"},
                                    {"id", "toolu_" + std::to_string(i)},
                                    {"name", "Bash"},
                                    {"input", {{"command", "echo hi > out/" + uuid + ".txt"}}}}})},
          {"usage", {{"input_tokens", 1200}, {"output_tokens", 80}}}};
      break;
    // The result must carry the id of the call one record earlier: record 5 answers "toolu_4",
    // which record 4 issued.
    default:
      record["type"] = "user";
      record["message"] = {
          {"role", "user"},
          {"content", json::array({{{"type", "tool_result"},
                                    {"tool_use_id", "toolu_" + std::to_string(i - 1)},
                                    {"content", filler}}})}};
      break;
  }
  return record;
}

struct Transcript {
  std::string dir;
  std::string file;
  size_t bytes = 0;
  int records = 0;
};

// Writes the transcript on the first call and returns the same one afterwards, so the benchmarks
// share one file. They call it before their timing loops, which keeps generation out of the
// figures. The stream closes when the lambda returns, so the file is complete before anyone reads
// it.
const Transcript& Generated() {
  static const Transcript* const transcript = [] {
    auto* t = new Transcript;
    t->dir = *quirn::base::MakeTempDir("", "claudecode-bench-");
    t->file = t->dir + "/session.jsonl";
    std::ofstream out(t->file, std::ios::binary);
    while (t->bytes < kTargetBytes) {
      const std::string line = MakeRecord(t->records++).dump() + "\n";
      out << line;
      t->bytes += line.size();
    }
    return t;
  }();
  return *transcript;
}

// A new parser for each call means no state is carried from one round to the next. A failed parse
// aborts the run, since its timing would say nothing; a parse that yields no session gives an
// empty vector.
std::vector<JSONLRecord> ParseOnce(const Transcript& t) {
  JSONLParser parser;
  if (!parser.parseProjectSessionsInternal(t.dir, kSession, nullptr)) std::abort();
  auto sessions = parser.TakeSessions();
  return sessions.empty() ? std::vector<JSONLRecord>{} : std::move(sessions[0].Records);
}

void BM_Parse(benchmark::State& state) {
  const Transcript& t = Generated();
  for (auto _ : state) benchmark::DoNotOptimize(ParseOnce(t));
  // The size is that of the generated transcript, so the rate is bytes of JSONL per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
  state.counters["records"] = t.records;
}

void BM_Convert(benchmark::State& state) {
  const Transcript& t = Generated();
  const std::vector<JSONLRecord> records = ParseOnce(t);
  for (auto _ : state) {
    state.PauseTiming();
    // The conversion consumes its records, so each round needs a fresh copy, made while the clock
    // is stopped to keep the copying out of the figure.
    std::vector<JSONLRecord> copy = records;
    state.ResumeTiming();
    auto chat =
        tarnwick::claudecode::convertToAgentChatSession(kSession, std::move(copy), "", false);
    benchmark::DoNotOptimize(chat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}

// What the watch does for one appended line: the whole session read again.
void BM_RereadAfterAppend(benchmark::State& state) {
  const Transcript& t = Generated();
  // Continues the numbering after the last generated record, so the first appended line has that
  // record as its parent.
  int next = t.records;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string line = MakeRecord(next++).dump() + "\n";
    int fd = ::open(t.file.c_str(), O_WRONLY | O_APPEND);
    // A short write counts as a failure, because half a line would leave the transcript with
    // broken JSON.
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
    ::close(fd);
    state.ResumeTiming();
    auto chat = tarnwick::claudecode::convertToAgentChatSession(kSession, ParseOnce(t), "", false);
    benchmark::DoNotOptimize(chat);
  }
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->Iterations(3);
// Has to stay last: it makes the shared file grow, while the two above compute their throughput
// from the generated size.
BENCHMARK(BM_RereadAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the benchmarks run, as they do the parsing that logs.
  quirn::log::SetDefault(nullptr);  // the parse logs every file; keep the figures readable
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)quirn::base::RemoveAll(Generated().dir);
  return 0;
}

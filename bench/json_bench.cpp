// JSON encode throughput of a typical journal entry, and parse throughput of
// its text for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace {

using quirn::base::json::OrderedJson;

// About 2 KB of source text with newlines, quotes, tabs and a few characters
// that need escaping, as a file-change payload carries it.
std::string SampleContent() {
  // The size is tested before each append, so the loop ends on a whole piece and may pass 2048. A
  // piece is 91 bytes plus the digits of line: ten of 92 and twelve of 93 give 2,036, so a 23rd
  // brings the content to 2,129 bytes.
  std::string content;
  int line = 0;
  while (content.size() < 2048) {
    content += "    if (value < limit && ready) { log(\"line " + std::to_string(line++) +
               " said \\\"hi\\\"\"); }\n\treturn <none>; // café ✓\n";
  }
  return content;
}

OrderedJson TypicalEntry() {
  // A fixed instant rather than the clock, so the entry and its encoded size stay the same from
  // run to run.
  const auto now = quirn::base::FromUnixMicros(1'714'557'600'123'456);
  OrderedJson payload;
  payload["content"] = SampleContent();
  payload["language"] = "cpp";
  payload["lineCount"] = 48;
  payload["size"] = 2113;

  OrderedJson e;
  e["id"] = "3f2b8c1e-9d4a-4e7b-8a61-2c5d9e0f1a7b";
  e["timestamp"] = quirn::base::json::EncodeTime(now);
  e["source"] = "file_watcher";
  e["type"] = "file_change";
  e["filePath"] = "pkg/journal/sqlite_journal.cpp";
  e["contentHash"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  e["changeType"] = "modify";
  e["exchangeId"] = "b7e4a1c2-5f3d-4c8e-9b2a-1d6f0e3c7a95:12";
  e["sessionId"] = "b7e4a1c2-5f3d-4c8e-9b2a-1d6f0e3c7a95";
  e["agentType"] = "claude-code";
  e["agentModel"] = "claude-sonnet-4-5-20250929";
  e["actorHost"] = "workstation.example.org";
  e["actorUsername"] = "developer";
  e["operation"] = "";
  e["parentId"] = "";
  e["restoreId"] = "";
  e["restoreVersion"] = 0;
  // Nested as an object, not as encoded text, so the content string is escaped once, when the
  // whole entry is encoded.
  e["payload"] = payload;
  e["correlationId"] = "";
  e["matched"] = true;
  // 250 ms after the timestamp: 123,456 microseconds into the second becomes 373,456.
  e["processedAt"] = quirn::base::json::EncodeTime(now + std::chrono::milliseconds(250));
  e["sourceEpisode"] = "";
  e["sourceExchangeId"] = "";
  e["messageId"] = "msg_01XFDUDYJgAACzvnptvVoYEL";
  return e;
}

void BM_EncodeJournalEntry(benchmark::State& state) {
  // Built before the loop so that only Encode and the small bookkeeping around it are timed.
  const OrderedJson entry = TypicalEntry();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = quirn::base::json::Encode(entry);
    bytes += text.size();
    // Makes the compiler treat the text as used, so the encoding can't be dropped as dead work.
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeJournalEntry);

void BM_ParseJournalEntry(benchmark::State& state) {
  // The input is exactly what Encode writes for the same entry, so the byte rates of the two
  // benchmarks can be compared directly.
  const std::string text = quirn::base::json::Encode(TypicalEntry());
  for (auto _ : state) {
    auto value = quirn::base::json::ParseOrdered(text);
    benchmark::DoNotOptimize(value);
  }
  // The text never changes, so its size times the iterations is the total; the encode benchmark
  // adds up the sizes instead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJournalEntry);

}  // namespace

BENCHMARK_MAIN();

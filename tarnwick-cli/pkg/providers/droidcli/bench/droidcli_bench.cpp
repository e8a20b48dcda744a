// Factory Droid figures: parseFactorySession of a generated 100 MB session
// (10,000 records) against decoding its lines with nlohmann alone, with the
// parse's peak memory as a multiple of the file size; the start-up scan over
// a HOME of 2,000 other projects' sessions (1 MB each) and 10 of the project
// against find | head of the same files; the time from an append to the
// callback for a 20 MB session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/droidcli/parser.h"
#include "tarnwick-cli/pkg/providers/droidcli/watch.h"

namespace {

namespace base = quirn::base;
using nlohmann::json;

// The folder is made on the first call and shared by the whole run; main removes it.
std::string Tmp() {
  static const std::string dir = *base::MakeTempDir("", "droid-bench-");
  return dir;
}

// Record 0 opens the session, odd records are assistant messages with a tool call, and even ones
// carry the result of the call just before: record 4 answers t3, made in record 3. The pairs match
// only when records are written in order.
std::string Record(int i, size_t filler_bytes, const std::string& cwd,
                   const std::string& id = "bench") {
  const std::string filler(filler_bytes, static_cast<char>('a' + i % 26));
  const std::string ts = "2025-11-03T10:00:00." + std::to_string(i % 1000) + "Z";
  json r;
  if (i == 0) {
    r = {{"type", "session_start"}, {"id", id}, {"title", "t"}, {"cwd", cwd}};
  } else if (i % 2 == 1) {
    r = {{"type", "message"},
         {"id", "m" + std::to_string(i)},
         {"timestamp", ts},
         {"message",
          {{"role", "assistant"},
           {"model", "m"},
           {"content", json::array({{{"type", "text"}, {"text", filler}},
                                    {{"type", "tool_use"},
                                     {"id", "t" + std::to_string(i)},
                                     {"name", "Execute"},
                                     {"input", {{"command", "echo > out.txt"}}}}})}}}};
  } else {
    r = {{"type", "message"},
         {"id", "m" + std::to_string(i)},
         {"timestamp", ts},
         {"message",
          {{"role", "user"},
           {"content", json::array({{{"type", "tool_result"},
                                     {"tool_use_id", "t" + std::to_string(i - 1)},
                                     {"content", filler}}})}}}};
  }
  return r.dump() + "\n";
}

// Each file its own session: deliveries of one session id may be merged.
void WriteSession(const std::string& path, int records, size_t filler, const std::string& cwd) {
  // The id is the file name with its extension, so a path ending in /s7.jsonl gives s7.jsonl.
  const std::string id = path.substr(path.rfind('/') + 1);
  (void)base::MakeDirs(path.substr(0, path.rfind('/')), 0755);
  FILE* f = std::fopen(path.c_str(), "w");
  for (int i = 0; i < records; ++i) {
    const std::string line = Record(i, filler, cwd, id);
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

// Written once, on first use, and shared by the two parse benchmarks, which fetch the path before
// their timed loops. 9,999 records with 10,240 bytes of filler each come to 102,389,760 bytes,
// plus the JSON around them.
const std::string& BigSession() {
  static const std::string path = [] {
    const std::string p = Tmp() + "/big/session.jsonl";
    WriteSession(p, 10000, 10 * 1024, "/w/p");
    return p;
  }();
  return path;
}

int64_t FileSize(const std::string& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0 ? info.st_size : 0;
}

void BM_ParseFactorySession(benchmark::State& state) {
  const std::string& file = BigSession();
  for (auto _ : state) {
    auto session = tarnwick::droidcli::parseFactorySession(file);
    benchmark::DoNotOptimize(session);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux and is the highest value since the process began, not that of the
  // loop alone. Being registered first keeps the whole-file string of BM_NlohmannLines out of this
  // figure.
  state.counters["peak_rss_x_file"] =
      static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(FileSize(file));
  state.SetBytesProcessed(state.iterations() * FileSize(file));
}

void BM_NlohmannLines(benchmark::State& state) {
  const std::string& file = BigSession();
  for (auto _ : state) {
    std::string text = *base::ReadFile(file);
    size_t count = 0;
    for (size_t start = 0; start < text.size();) {
      // Every line must end in a newline, as Record sees to. Without one, find would give npos,
      // and npos + 1 would wrap start back to 0.
      const size_t end = text.find('\n', start);
      json value = json::parse(std::string_view(text).substr(start, end - start));
      count += value.size();
      start = end + 1;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * FileSize(file));
}

// A HOME holding 2,000 sessions of other projects (1 MB each, newest) and 10
// of the project (oldest, so the scan reaches them last).
const std::string& ScanHome() {
  static const std::string home = [] {
    const std::string h = Tmp() + "/home";
    const std::string sessions = h + "/.factory/sessions";
    // i % 50 spreads the files over 50 folders of 40 each: i = 57 gives -other-7/s57.jsonl with
    // cwd /other/7.
    for (int i = 0; i < 2000; ++i) {
      WriteSession(
          sessions + "/-other-" + std::to_string(i % 50) + "/s" + std::to_string(i) + ".jsonl", 100,
          10 * 1024, "/other/" + std::to_string(i % 50));
    }
    for (int i = 0; i < 10; ++i) {
      const std::string p = sessions + "/-w-proj/mine" + std::to_string(i) + ".jsonl";
      WriteSession(p, 20, 1024, "/w/proj");
      // Access time comes first, modification time second. Both are set after the file is written,
      // as writing would renew them.
      const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), old, 0);
    }
    return h;
  }();
  return home;
}

void BM_InitialScan(benchmark::State& state) {
  ::setenv("HOME", ScanHome().c_str(), 1);
  for (auto _ : state) {
    // The state is new for each pass, and so is the watch, so every pass scans from the start. The
    // time covers starting the thread, ten callbacks, cancelling and joining.
    std::mutex mu;
    std::condition_variable cv;
    int delivered = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread watch([&, ctx = ctx] {
      (void)tarnwick::droidcli::watchSessions(ctx, "/w/proj", false,
                                              [&](const tarnwick::spi::AgentChatSession&) {
                                                std::lock_guard lock(mu);
                                                ++delivered;
                                                cv.notify_all();
                                              });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return delivered >= 10; });
    }
    // The lock is already released here, so a late callback can finish. The join must come before
    // the pass ends, because the callback refers to mu, cv and delivered.
    cancel();
    watch.join();
  }
}

void BM_FindHeadBaseline(benchmark::State& state) {
  // With + at its end, -exec hands many paths to each head, so the figure is not ruled by one
  // process start per file.
  const std::string command =
      "find '" + ScanHome() + "/.factory/sessions' -name '*.jsonl' -exec head -n1 {} + > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_AppendToCallback20MB(benchmark::State& state) {
  const std::string home = Tmp() + "/append-home";
  ::setenv("HOME", home.c_str(), 1);
  const std::string file = home + "/.factory/sessions/-w-proj/big.jsonl";
  WriteSession(file, 2000, 10 * 1024, "/w/proj");
  std::mutex mu;
  std::condition_variable cv;
  size_t total = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watch([&, ctx = ctx] {
    (void)tarnwick::droidcli::watchSessions(
        ctx, "/w/proj", false, [&](const tarnwick::spi::AgentChatSession& s) {
          std::lock_guard lock(mu);
          total = tarnwick::schema::MessageTotal(*s.SessionData);
          cv.notify_all();
        });
  });
  {
    std::unique_lock lock(mu);
    // The first full delivery is awaited here, so that the loop below times appends and not the
    // opening scan.
    cv.wait(lock, [&] { return total > 0; });
  }
  int i = 2000;
  for (auto _ : state) {
    size_t before;
    {
      std::lock_guard lock(mu);
      // The wait below ends only when the message total passes this value, so a delivery without
      // new messages does not stop the clock.
      before = total;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string line = Record(i += 2, 100, "/w/proj") + Record(i + 1, 100, "/w/proj");
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return total > before; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  cancel();
  watch.join();
}

}  // namespace

BENCHMARK(BM_ParseFactorySession)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NlohmannLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InitialScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindHeadBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
// Manual time takes the figure from SetIterationTime, which leaves out the reading of the old
// total. Each pass adds only some hundred bytes to a 20 MB file, so all ten run at nearly the same
// size.
BENCHMARK(BM_AppendToCallback20MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Written out in place of BENCHMARK_MAIN because the log is silenced before the runs and the
// generated files are removed after them.
int main(int argc, char** argv) {
  quirn::log::SetDefault(nullptr);  // keep the figures readable
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  (void)base::RemoveAll(Tmp());
  return 0;
}

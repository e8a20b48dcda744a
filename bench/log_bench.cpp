// Log records per second: into a rotating file, into a handler whose output
// is discarded (formatting alone), and a call at a level that is off.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/log/rotating_file_writer.h"
#include "pkg/log/setup.h"
#include "pkg/log/text_handler.h"

namespace {

using namespace quirn;

// Reports every byte as written, so the handler sees success, while DoNotOptimize keeps the
// formatted text from being optimized away.
class NullWriter : public log::Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return data.size();
  }
};

// A typical record of a component: a message and four attributes.
void LogTypical(const log::Logger& logger, int64_t i) {
  logger.Info("Saved file change", {{"path", "src/service/manager.cpp"},
                                    {"exchangeID", "5f0c2a9e-77d1-4b1e-9a35-0c9e1d2f3a4b"},
                                    {"bytes", i},
                                    {"manual", false}});
}

void BM_LogToFile(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; each
  // call logs into a fresh directory, closes the writer and then removes it.
  auto dir = base::MakeTempDir("", "quirn-log-bench");
  if (!dir) {
    state.SkipWithError(dir.error().message().c_str());
    return;
  }
  // The package's own limits apply, so a long run includes the cost of rotation.
  auto writer = log::NewRotatingFileWriter(*dir + "/service.log", log::kLogFileMaxSize,
                                           log::kLogFileMaxBackups);
  if (!writer) {
    state.SkipWithError(writer.error().message().c_str());
    return;
  }
  log::Logger logger = log::Logger(std::make_shared<log::TextHandler>(*writer, log::Level::kInfo))
                           .With("component", "journal");
  int64_t i = 0;
  for (auto _ : state) LogTypical(logger, ++i);
  state.SetItemsProcessed(state.iterations());
  (void)(*writer)->Close();
  (void)base::RemoveAll(*dir);
}
BENCHMARK(BM_LogToFile);

void BM_LogToDiscardedOutput(benchmark::State& state) {
  // Handler, level and attributes match BM_LogToFile; only the writer differs, so the gap between
  // the two results is the cost of the file.
  log::Logger logger = log::Logger(std::make_shared<log::TextHandler>(
                                       std::make_shared<NullWriter>(), log::Level::kInfo))
                           .With("component", "journal");
  int64_t i = 0;
  for (auto _ : state) LogTypical(logger, ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToDiscardedOutput);

void BM_DisabledLevel(benchmark::State& state) {
  // Replaces the process-wide default. The other benchmarks build their own loggers and don't
  // depend on it.
  log::SetDefault(
      std::make_shared<log::TextHandler>(std::make_shared<NullWriter>(), log::Level::kInfo));
  // Taken after SetDefault so that it derives from the new handler.
  const log::Logger logger = log::Default().With("component", "journal");
  int64_t i = 0;
  for (auto _ : state) {
    // The attribute list is written out at the call even though the level is off, so its cost
    // belongs to the result.
    log::Debug("Disabled record", {{"component", "journal"}, {"n", ++i}});
    logger.Debug("Disabled record", {{"n", i}});
  }
  // Twice the iterations, because each one makes two calls.
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_DisabledLevel);

}  // namespace

BENCHMARK_MAIN();

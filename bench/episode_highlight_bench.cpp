// highlightContent on a C++ file of 2,000 and of 20,000 lines, and the first
// preview of the 2,000-line file (a cold cache: the escaped text and line
// numbers, the highlighting left to its command). With
// EPISODE_HIGHLIGHT_DUMP set to a folder the two files are written there,
// for bench/episode_highlight.sh to give the same files to
// `source-highlight -f esc256`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/tui/episodes.h"
#include "pkg/tui/episodes_view.h"
#include "pkg/tui/highlight.h"

namespace {

// A C++ source of about `lines` lines: functions with comments, strings,
// numbers, templates and preprocessor lines.
std::string Source(int lines) {
  std::string out = "#include <string>\n#include <vector>\n\nnamespace sample {\n";
  int n = 4;
  for (int f = 0; n < lines; ++f) {
    out += "// Adds the numbers of one row; returns the total as text.\n";
    out += "template <typename T>\nstd::string row" + std::to_string(f) +
           "(const std::vector<T>& values, int scale) {\n";
    out += "  T total = 0;  /* running sum */\n";
    out += "  for (const T& v : values) total += v * scale + 0x1f;\n";
    out += "  if (total > 1024.5) return \"big: \" + std::to_string(total);\n";
    out += "  return std::string(\"small\\n\") + std::to_string(total);\n}\n\n";
    n += 9;
  }
  out += "}  // namespace sample\n";
  return out;
}

const std::string& File(int lines) {
  static const std::string small = Source(2000);
  static const std::string large = Source(20000);
  return lines == 2000 ? small : large;
}

void BM_HighlightContent(benchmark::State& state) {
  const std::string& text = File(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = quirn::tui::highlightContent(text, "sample.cpp");
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HighlightContent)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// What the user waits for when moving onto the file for the first time:
// the plain preview; its highlighting follows as a command.
void BM_FirstPreview(benchmark::State& state) {
  const std::string& text = File(2000);
  for (auto _ : state) {
    quirn::tui::Model m;
    quirn::tui::EpisodeWorkspace& ws = quirn::tui::episodeWorkspace(m);
    ws.showLineNumbers = true;
    ws.episodeFilePath = "src/sample.cpp";
    ws.episodeFileContent = text;
    quirn::tui::refreshEpisodePreviewContent(m);
    benchmark::DoNotOptimize(ws.episodeFileViewport.View());
  }
}
BENCHMARK(BM_FirstPreview)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("EPISODE_HIGHLIGHT_DUMP")) {
    for (int lines : {2000, 20000}) {
      std::ofstream(std::string(dir) + "/sample" + std::to_string(lines) + ".cpp") << File(lines);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

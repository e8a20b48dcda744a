// The terminal UI runtime: decoding 1 MiB of mixed key, mouse and UTF-8
// input, and drawing a 200 x 60 styled frame, with one changed line and in
// full. Baselines in the same run: one scan of the input for ESC bytes (the
// least any decoder does), and the frame's own size in bytes (counters).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/term/input.h"
#include "pkg/term/renderer.h"

namespace {

using quirn::term::InputDecoder;
using quirn::term::Msg;
using quirn::term::Renderer;

// Typing, arrows, ctrl keys, mouse motion and wheel, accented and CJK text.
std::string MixedInput() {
  const std::string pieces[] = {
      "hello world ",      "\x1b[A",          "\x1b[B",       "\x1bOC",       "\x03",
      "\x1b[1;2D",         "\x1b[<32;40;12M", "\x1b[<0;3;4M", "\x1b[<0;3;4m", "\x1b[<64;10;10M",
      "héllo wörld 你好 ", "\x1b[5~",         "\x1b[53;5u",   "\x7f",         "\x1bx",
  };
  std::string out;
  for (size_t i = 0; out.size() < (1u << 20); ++i) out += pieces[i % std::size(pieces)];
  return out;
}

void BM_DecodeInput(benchmark::State& state) {
  const std::string input = MixedInput();
  size_t messages = 0;
  for (auto _ : state) {
    InputDecoder decoder;
    std::vector<Msg> out;
    messages = 0;
    // In reads of 4 KiB, as the loop's reader takes them and hands them on.
    for (size_t pos = 0; pos < input.size(); pos += 4096) {
      decoder.Feed(std::string_view(input).substr(pos, 4096), out);
      messages += out.size();
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_DecodeInput)->Unit(benchmark::kMillisecond);

void BM_DecodeBaselineScan(benchmark::State& state) {
  const std::string input = MixedInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(input.begin(), input.end(), '\x1b'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_DecodeBaselineScan)->Unit(benchmark::kMillisecond);

// A list screen's line: a marker, coloured cells and a background.
std::string StyledLine(int row, int version) {
  std::string line = fmt::format("\x1b[1;38;5;42;48;5;236m→ \x1b[0m\x1b[38;5;252m{:<14}\x1b[0m  ",
                                 fmt::format("{} minutes ago", row));
  line +=
      fmt::format("\x1b[38;5;214mv{:<4}\x1b[0m  \x1b[38;5;42m{:<8}\x1b[0m  ", version, "modify");
  line += fmt::format("\x1b[38;5;244m{:<16}\x1b[0m  ", "claude-code");
  std::string path = fmt::format("src/module_{}/file_{}.cpp", row % 7, row);
  line += path;
  // Fill to 200 cells.
  const int used = 2 + 14 + 2 + 5 + 2 + 8 + 2 + 16 + 2 + static_cast<int>(path.size());
  line.append(static_cast<size_t>(200 - used), ' ');
  return line;
}

std::string StyledFrame(int changed_version) {
  std::string frame;
  for (int row = 0; row < 60; ++row) {
    if (row) frame += '\n';
    frame += StyledLine(row, row == 30 ? changed_version : 1);
  }
  return frame;
}

void BM_RenderOneChangedLine(benchmark::State& state) {
  const std::string frames[2] = {StyledFrame(1), StyledFrame(2)};
  Renderer renderer(true, {200, 60});
  (void)renderer.Frame(frames[0]);
  size_t bytes = 0;
  int k = 1;
  for (auto _ : state) {
    std::string out = renderer.Frame(frames[k]);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
    k ^= 1;
  }
  state.counters["bytes_written"] = static_cast<double>(bytes);
  state.counters["changed_line_bytes"] = static_cast<double>(StyledLine(30, 2).size());
}
BENCHMARK(BM_RenderOneChangedLine)->Unit(benchmark::kMicrosecond);

void BM_RenderFullRedraw(benchmark::State& state) {
  const std::string frame = StyledFrame(1);
  Renderer renderer(true, {200, 60});
  size_t bytes = 0;
  for (auto _ : state) {
    renderer.Resize({200, 60});
    std::string out = renderer.Frame(frame);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_written"] = static_cast<double>(bytes);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_RenderFullRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

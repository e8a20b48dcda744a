// Terminal styling: a table of 1,000 rows of six styled cells joined side
// by side inside a bordered block 160 wide, and measuring then truncating
// 100,000 lines of mixed ASCII, CJK and emoji. Baselines in the same run:
// the same table as plain concatenated text, and one byte scan of the lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"

namespace {

using quirn::term::Style;

// Cells are matched to the styles in BM_StyledTable by index, so a cell added here needs a style
// there as well.
struct Row {
  std::string cells[6];
};

// Values repeat with different periods, so neighbouring rows differ. Row 61 holds "1 minutes ago",
// "v21", "claude-code" (61 % 3 is 1) and src/module_10/file_61.cpp.
std::vector<Row> TableRows() {
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back({{fmt::format("{} minutes ago", i % 60), fmt::format("v{}", i % 40), "modify",
                     i % 3 ? "claude-code" : "manual", "dev@host",
                     fmt::format("src/module_{}/file_{}.cpp", i % 17, i)}});
  }
  return rows;
}

void BM_StyledTable(benchmark::State& state) {
  // Set before the first Render, as the colours below, such as 252, are numbers in the 256-colour
  // palette.
  quirn::term::SetColorProfile(quirn::term::ColorProfile::kANSI256);
  const std::vector<Row> rows = TableRows();
  // The widths add up to 123, and five gaps of 2 make a row 133 wide, which fits in the block of
  // 160. The longest first cell, "59 minutes ago", fills its 14 exactly.
  const Style cells[6] = {
      Style().Foreground("252").Width(14), Style().Foreground("250").Width(5),
      Style().Foreground("214").Width(8),  Style().Foreground("42").Bold().Width(16),
      Style().Foreground("150").Width(20), Style().Foreground("252").Width(60),
  };
  const Style gap = Style().Width(2);
  const Style block = Style().Border(quirn::term::kRoundedBorder).BorderForeground("62").Width(160);
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const Row& row : rows) {
      std::vector<std::string> parts;
      // Six cells and the five gaps between them.
      parts.reserve(11);
      for (int c = 0; c < 6; ++c) {
        // A gap goes before each cell but the first. It is rendered anew every time, so its cost
        // is part of the figure.
        if (c > 0) parts.push_back(gap.Render(""));
        parts.push_back(cells[c].Render(row.cells[c]));
      }
      lines.push_back(quirn::term::JoinHorizontal(quirn::term::VAlign::kTop, parts));
    }
    std::string table = block.Render(quirn::term::JoinVertical(quirn::term::Align::kLeft, lines));
    bytes = table.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["table_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StyledTable)->Unit(benchmark::kMillisecond);

void BM_TableBaselineConcat(benchmark::State& state) {
  const std::vector<Row> rows = TableRows();
  for (auto _ : state) {
    std::string table;
    for (const Row& row : rows) {
      // Unlike the styled table, two spaces follow the last cell too, and nothing is padded to a
      // width.
      for (const std::string& cell : row.cells) table += cell + "  ";
      table += '\n';
    }
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_TableBaselineConcat)->Unit(benchmark::kMillisecond);

std::vector<std::string> MixedLines() {
  std::vector<std::string> lines;
  const char* kinds[] = {
      "    const auto value = compute(first_argument, second_argument); // plain code",
      "注释：这里计算结果并返回给调用者，然后更新缓存中的条目",
      "\u26a0\ufe0f warning \U0001F468\u200D\U0001F469\u200D\U0001F467 family \u270f\ufe0f edit "
      "\U0001F44D",
      "\x1b[38;5;42m✓ Running\x1b[0m \x1b[1mService Status\x1b[0m with styled pieces and text",
  };
  // The four kinds take turns, which gives 25,000 lines of each.
  for (int i = 0; i < 100000; ++i) lines.emplace_back(kinds[i % 4]);
  return lines;
}

void BM_MeasureThenTruncateMixed(benchmark::State& state) {
  const std::vector<std::string> lines = MixedLines();
  size_t bytes = 0;
  // Summed over all lines before timing starts, so the byte rate also covers lines that are
  // measured but not cut.
  for (const std::string& line : lines) bytes += line.size();
  for (auto _ : state) {
    size_t cut = 0;
    for (const std::string& line : lines) {
      // The code, CJK and styled lines are 78, 54 and 52 cells wide and get cut. The emoji line,
      // at about 31, is only measured.
      if (quirn::term::StringWidth(line) > 40) {
        cut += quirn::term::Truncate(line, 40, "…").size();
      }
    }
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_MeasureThenTruncateMixed)->Unit(benchmark::kMillisecond);

void BM_MeasureAscii(benchmark::State& state) {
  const std::string line(1 << 16, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(quirn::term::StringWidth(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  // The rate flag multiplies the 65,536 bytes by the iterations and divides by the time; the
  // invert flag turns that into seconds per byte. A pass of 65.536 µs thus shows as 1n, one
  // nanosecond.
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(line.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MeasureAscii);

void BM_MeasureBaselineScan(benchmark::State& state) {
  const std::string line(1 << 16, 'x');
  for (auto _ : state) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass the test as well.
    benchmark::DoNotOptimize(std::count_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_MeasureBaselineScan);

}  // namespace

BENCHMARK_MAIN();

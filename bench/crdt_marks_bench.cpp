// Reading the marks of a text marked by 10,000 commits, each a one-line
// change of a different line of a 100 KB file with a provenance mark over it,
// as a file document records changes spread over the whole file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crdt-native/include/crdt_native.h"

namespace {

constexpr size_t kLines = 1400;
constexpr size_t kLineBytes = 72;
constexpr int kCommits = 10'000;

std::string Line(size_t i, int version) {
  char line[kLineBytes + 1];
  std::snprintf(line, sizeof line, "    int field_%06zu = helper(%06d) + %06zu;%*s\n", i, version,
                i, 24, "");
  return std::string(line, kLineBytes);
}

struct Marked {
  AutomergeDoc* doc = automerge_doc_new();
  AutomergeBuffer text{};

  Marked() {
    text = automerge_doc_put_object_text(doc, nullptr, 0, "content", nullptr);
    std::string all;
    for (size_t i = 0; i < kLines; ++i) all += Line(i, 0);
    if (!automerge_doc_splice_text(doc, text.ptr, text.len, 0, 0, all.c_str(), nullptr)) {
      std::abort();
    }
    for (int c = 1; c <= kCommits; ++c) {
      size_t line = (static_cast<size_t>(c) * 37) % kLines;
      long at = static_cast<long>(line * kLineBytes);
      if (!automerge_doc_splice_text(doc, text.ptr, text.len, at, kLineBytes, Line(line, c).c_str(),
                                     nullptr) ||
          !automerge_doc_mark(doc, text.ptr, text.len, "ambrel:provenance", static_cast<size_t>(at),
                              static_cast<size_t>(at) + kLineBytes, 0,
                              ("{\"exchangeId\":\"ex-" + std::to_string(c) + "\"}").c_str(),
                              nullptr) ||
          !automerge_doc_commit(doc, "{\"changeType\":\"modify\"}", 1700000000000 + c, nullptr)) {
        std::abort();
      }
    }
  }
};

void BM_MarksSpreadOverFile(benchmark::State& state) {
  static Marked marked;
  for (auto _ : state) {
    AutomergeBuffer marks = automerge_doc_marks(marked.doc, marked.text.ptr, marked.text.len);
    benchmark::DoNotOptimize(marks.len);
    automerge_buf_free(marks);
  }
}
BENCHMARK(BM_MarksSpreadOverFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

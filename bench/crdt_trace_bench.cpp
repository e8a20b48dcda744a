// Replays an editing trace through the CRDT C interface in two ways and
// prints the figures: (a) every patch as one splice and one commit at the
// end; (b) after every 1,000 transactions the whole text through update_text,
// one mark over what changed and one commit; (c) as (b), storing the
// document after every commit as the document store does. Then a one-line
// change to a 10 MB text. Run through bench/crdt_trace_bench.sh, which unpacks a trace.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crdt_native.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bytes malloc currently has handed out from its arenas; blocks it maps directly from the system
// are counted in another field. Callers subtract an earlier reading, so only the difference means
// anything.
size_t HeapInUse() { return mallinfo2().uordblks; }

// One edit of the trace: at pos, del code points are removed and ins, which is UTF-8, is inserted.
// Both numbers count code points, not bytes, because Saves applies them to a UTF-32 string.
struct Patch {
  long pos;
  long del;
  std::string ins;
};

// Turns UTF-8 into one element per code point, so that patch positions can index the text
// directly. The first byte gives the width w and the top bits; each further byte adds six bits.
// For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9. The input must be well-formed,
// which the JSON parser has already enforced for strings from the trace.
std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t w;
    if (c < 0x80) {
      cp = c, w = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, w = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, w = 3;
    } else {
      cp = c & 0x07, w = 4;
    }
    for (size_t k = 1; k < w; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += w;
  }
  return out;
}

// Inverse of Decode, needed because the C interface takes UTF-8. The value picks the width: 0x20AC
// is below 0x10000, so it becomes the three bytes E2 82 AC. The reserve is exact for ASCII text;
// other text makes the string grow.
std::string Encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Copies the text out so that the C string can be released here. A null result reads as an empty
// string.
std::string Text(AutomergeDoc* doc, const AutomergeBuffer& t) {
  char* s = automerge_doc_text(doc, t.ptr, t.len);
  std::string out = s ? s : "";
  automerge_str_free(s);
  return out;
}

// Times one whole save and the load of its bytes, then prints a JSON line. apply_ms and heap_doc
// are measured by the caller, before the save buffer exists.
void SaveAndLoad(const char* mode, AutomergeDoc* doc, const AutomergeBuffer& text,
                 const std::string& end_content, double apply_ms, size_t heap_doc) {
  auto t0 = Clock::now();
  AutomergeBuffer saved = automerge_doc_save(doc);
  auto t1 = Clock::now();
  // Read after the save, so the saved bytes are not counted as part of the loaded document.
  size_t before = HeapInUse();
  char* err = nullptr;
  AutomergeDoc* loaded = automerge_doc_load(saved.ptr, saved.len, &err);
  auto t2 = Clock::now();
  // Must be read before the repeated loads below, while this document is the only one loaded.
  size_t heap_loaded = HeapInUse() - before;
  // Further loads for a steadier figure: the best of them is reported.
  int repeat = std::getenv("CRDT_BENCH_LOADS") ? std::atoi(std::getenv("CRDT_BENCH_LOADS")) : 5;
  for (int i = 0; i < repeat; ++i) {
    auto r0 = Clock::now();
    AutomergeDoc* again = automerge_doc_load(saved.ptr, saved.len, nullptr);
    auto r1 = Clock::now();
    automerge_doc_free(again);
    // Moves t2 so that t2 - t1 is the shortest load so far: a first load of 12 ms and a repeat of
    // 9 ms leave t2 at t1 + 9 ms. With CRDT_BENCH_LOADS=0 the first load's time stands.
    if (r1 - r0 < t2 - t1) t2 = t1 + (r1 - r0);
  }
  // Both the reloaded and the live document must match the trace's final text. The null test comes
  // first, so a failed load reports false without reading its text.
  bool ok =
      loaded != nullptr && Text(loaded, text) == end_content && Text(doc, text) == end_content;
  std::printf(
      "{\"mode\":\"%s\",\"apply_ms\":%.1f,\"save_ms\":%.1f,\"saved_bytes\":%zu,\"load_ms\":%.1f,"
      "\"doc_heap_bytes\":%zu,\"loaded_heap_bytes\":%zu,\"text_ok\":%s}\n",
      mode, apply_ms, Ms(t1 - t0), saved.len, Ms(t2 - t1), heap_doc, heap_loaded,
      ok ? "true" : "false");
  if (err) std::printf("load error: %s\n", err);
  automerge_str_free(err);
  automerge_doc_free(loaded);
  automerge_buf_free(saved);
}

void Keystrokes(const std::vector<std::vector<Patch>>& txns, const std::string& end_content) {
  size_t before = HeapInUse();
  auto t0 = Clock::now();
  AutomergeDoc* doc = automerge_doc_new();
  AutomergeBuffer text = automerge_doc_put_object_text(doc, nullptr, 0, "content", nullptr);
  for (const auto& txn : txns) {
    for (const Patch& p : txn) {
      if (!automerge_doc_splice_text(doc, text.ptr, text.len, p.pos, p.del, p.ins.c_str(),
                                     nullptr)) {
        std::printf("splice failed\n");
        return;
      }
    }
  }
  // The only commit, so the whole trace becomes a single change.
  automerge_doc_commit(doc, "keystrokes", 0, nullptr);
  auto t1 = Clock::now();
  SaveAndLoad("keystrokes", doc, text, end_content, Ms(t1 - t0), HeapInUse() - before);
  automerge_buf_free(text);
  automerge_doc_free(doc);
}

// `persist`: after every commit the document is stored as the document
// store stores it: the chunk of an incremental save appended, and the whole
// document saved again (a fold) once the appended bytes pass both 64 KiB and
// four times the last whole save.
void Saves(const std::vector<std::vector<Patch>>& txns, const std::string& end_content,
           bool persist) {
  // The replay of the trace into plain text is not timed; the CRDT calls are.
  std::u32string current;
  size_t before = HeapInUse();
  Clock::duration spent{};
  auto t0 = Clock::now();
  AutomergeDoc* doc = automerge_doc_new();
  AutomergeBuffer text = automerge_doc_put_object_text(doc, nullptr, 0, "content", nullptr);
  spent += Clock::now() - t0;
  int saves = 0;
  size_t persisted = 0, whole_bytes = 0, tail = 0, folds = 0;
  for (size_t i = 0; i < txns.size(); ++i) {
    for (const Patch& p : txns[i]) {
      current.replace(static_cast<size_t>(p.pos), static_cast<size_t>(p.del), Decode(p.ins));
    }
    // Saves after each full 1,000 transactions and once after the last: 2,500 transactions give
    // three commits, 2,000 give two.
    if ((i + 1) % 1000 != 0 && i + 1 != txns.size()) continue;
    std::string whole = Encode(current);
    auto s0 = Clock::now();
    AutomergeBuffer ranges =
        automerge_doc_update_text_ranges(doc, text.ptr, text.len, whole.c_str(), nullptr);
    // One mark over what changed: from the first inserted code point to the last.
    std::string json(reinterpret_cast<const char*>(ranges.ptr), ranges.len);
    automerge_buf_free(ranges);
    auto arr = nlohmann::json::parse(json);
    if (!arr.empty()) {
      // Ranges [[10,14],[90,95]] give one mark from 10 to 95, covering the unchanged text between
      // them too. An empty list gets no mark, but the commit below still happens.
      size_t start = arr.front()[0], end = arr.back()[1];
      automerge_doc_mark(doc, text.ptr, text.len, "ambrel:provenance", start, end, 0,
                         "{\"exchangeId\":\"x\",\"timestamp\":1}", nullptr);
    }
    automerge_doc_commit(doc, "{\"changeType\":\"modify\"}", 1700000000000 + saves, nullptr);
    if (persist) {
      AutomergeBuffer chunk = automerge_doc_save_incremental(doc);
      // The first commit is always a whole save, as there is nothing to append to. After a 10 KiB
      // whole save the limit is 64 KiB; after a 100 KiB one it is 400 KiB. On a fold the chunk is
      // dropped, since the whole save already contains its change.
      if (whole_bytes == 0 || tail + chunk.len > std::max<size_t>(64 * 1024, 4 * whole_bytes)) {
        AutomergeBuffer all = automerge_doc_save(doc);
        // Adds up everything written, including whole saves that later folds replace, so it is not
        // the final stored size.
        persisted += all.len;
        whole_bytes = all.len;
        tail = 0;
        ++folds;
        automerge_buf_free(all);
      } else {
        persisted += chunk.len;
        tail += chunk.len;
      }
      automerge_buf_free(chunk);
    }
    spent += Clock::now() - s0;
    ++saves;
  }
  const char* mode = persist ? "persist" : "saves";
  SaveAndLoad(mode, doc, text, end_content, Ms(spent), HeapInUse() - before);
  std::printf("{\"mode\":\"%s\",\"commits\":%d,\"persisted_bytes\":%zu,\"folds\":%zu}\n", mode,
              saves, persisted, folds);
  automerge_buf_free(text);
  automerge_doc_free(doc);
}

// Times filling an empty document with at least 10 MiB of text, then an update that differs in one
// line. The first figure includes its commit; the second update and its commit are timed apart.
void BigText() {
  std::string big;
  int line = 0;
  while (big.size() < 10 * 1024 * 1024) {
    big += "line " + std::to_string(line++) + ": the quick brown fox jumps over the lazy dog\n";
  }
  AutomergeDoc* doc = automerge_doc_new();
  AutomergeBuffer text = automerge_doc_put_object_text(doc, nullptr, 0, "content", nullptr);
  auto t0 = Clock::now();
  automerge_doc_update_text(doc, text.ptr, text.len, big.c_str(), nullptr);
  automerge_doc_commit(doc, "first", 1, nullptr);
  auto t1 = Clock::now();
  std::string changed = big;
  size_t at = changed.find("line " + std::to_string(line / 2) + ":");
  changed.replace(at, 4, "LINE");
  auto t2 = Clock::now();
  automerge_doc_update_text(doc, text.ptr, text.len, changed.c_str(), nullptr);
  auto t3 = Clock::now();
  automerge_doc_commit(doc, "second", 2, nullptr);
  auto t4 = Clock::now();
  bool ok = Text(doc, text) == changed;
  std::printf(
      "{\"mode\":\"10MB\",\"bytes\":%zu,\"initial_update_ms\":%.1f,\"one_line_update_ms\":%.2f,"
      "\"commit_ms\":%.2f,\"text_ok\":%s}\n",
      big.size(), Ms(t1 - t0), Ms(t3 - t2), Ms(t4 - t3), ok ? "true" : "false");
  automerge_buf_free(text);
  automerge_doc_free(doc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crdt_trace_bench <trace.json> [keystrokes|saves|big]... | big\n");
    return 2;
  }
  // Handled before the file is opened, because this mode needs no trace.
  if (std::string(argv[1]) == "big") {
    BigText();
    return 0;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "crdt_trace_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value, which the next line tests first.
  auto trace = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (trace.is_discarded() || !trace.contains("txns") || !trace.contains("endContent")) {
    std::fprintf(stderr, "crdt_trace_bench: %s is not an editing trace\n", argv[1]);
    return 2;
  }
  std::vector<std::vector<Patch>> txns;
  for (const auto& t : trace["txns"]) {
    std::vector<Patch> patches;
    for (const auto& p : t["patches"]) {
      patches.push_back({p[0].get<long>(), p[1].get<long>(), p[2].get<std::string>()});
    }
    txns.push_back(std::move(patches));
  }
  std::string end_content = trace["endContent"];
  // txns and end_content hold their own copies, so the parsed tree can be freed before the
  // replays.
  trace = nullptr;
  std::vector<std::string> modes;
  for (int i = 2; i < argc; ++i) modes.push_back(argv[i]);
  // The persist mode is not among the defaults and runs only when named.
  if (modes.empty()) modes = {"keystrokes", "saves", "big"};
  for (const auto& m : modes) {
    if (m == "keystrokes") Keystrokes(txns, end_content);
    if (m == "saves") Saves(txns, end_content, false);
    if (m == "persist") Saves(txns, end_content, true);
    if (m == "big") BigText();
  }
  return 0;
}

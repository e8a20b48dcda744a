// Writes a few valid saved documents and sync messages as starting points
// for the fuzzers, and the bodies of saved documents (decompressed, behind
// the body fuzzer's mode byte):
//   seed_corpus <load dir> <sync dir> <body dir> [stored document ...]
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crdt_native.h"

namespace {

// The body of a saved document with the mode byte that makes the body
// fuzzer frame it in the same version again.
void WriteBody(const std::string& path, const uint8_t* p, size_t n) {
  if (n < 5) return;
  unsigned long long size = ZSTD_getFrameContentSize(p + 5, n - 5);
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return;
  size_t frame = ZSTD_findFrameCompressedSize(p + 5, n - 5);
  if (ZSTD_isError(frame)) return;
  std::vector<uint8_t> body(1 + size);
  body[0] = p[4] == 2 ? 1 : 0;
  if (ZSTD_isError(ZSTD_decompress(body.data() + 1, size, p + 5, frame))) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

void Write(const std::string& path, const AutomergeBuffer& b) {
  if (b.ptr == nullptr) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(b.ptr, 1, b.len, f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  AutomergeDoc* a = automerge_doc_new();
  AutomergeDoc* b = automerge_doc_new();
  AutomergeBuffer t = automerge_doc_put_object_text(a, nullptr, 0, "content", nullptr);
  AutomergeBuffer l = automerge_doc_put_object_list(a, nullptr, 0, "items", nullptr);
  automerge_buf_free(automerge_doc_insert_object_map(a, l.ptr, l.len, 0, nullptr));
  for (int i = 0; i < 5; ++i) {
    automerge_doc_splice_text(a, t.ptr, t.len, 0, 0, "ab\xC3\xB1", nullptr);
    automerge_doc_put_int(a, nullptr, 0, "n", i, nullptr);
    automerge_doc_commit(a, "edit", i, nullptr);
  }
  automerge_doc_mark(a, t.ptr, t.len, "bold", 1, 4, 3, "true", nullptr);
  AutomergeBuffer saved = automerge_doc_save(a);
  Write(std::string(argv[1]) + "/doc", saved);
  WriteBody(std::string(argv[3]) + "/doc", saved.ptr, saved.len);
  automerge_buf_free(saved);
  // A recorded file document: root keys, a text, a mark, several changes.
  AutomergeDoc* f = automerge_doc_new();
  AutomergeBuffer ft = automerge_doc_put_object_text(f, nullptr, 0, "content", nullptr);
  for (int i = 0; i < 6; ++i) {
    automerge_doc_put_string(f, nullptr, 0, "filePath", "src/a.txt", nullptr);
    automerge_doc_put_string(f, nullptr, 0, "lastExchangeId", std::to_string(i).c_str(), nullptr);
    automerge_doc_update_text(f, ft.ptr, ft.len, std::string(i + 1, 'x').append("\n").c_str(),
                              nullptr);
    automerge_doc_mark(f, ft.ptr, ft.len, "p", 0, 1, 0, "{}", nullptr);
    automerge_doc_commit(f, "{\"v\":1}", 1000 * i, nullptr);
  }
  AutomergeBuffer fs = automerge_doc_save(f);
  WriteBody(std::string(argv[3]) + "/file", fs.ptr, fs.len);
  automerge_buf_free(fs);
  automerge_buf_free(ft);
  automerge_doc_free(f);
  // Stored documents named on the command line (the first form's fixtures).
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    WriteBody(std::string(argv[3]) + "/stored" + std::to_string(i), bytes.data(), bytes.size());
  }
  AutomergeSyncState* sa = automerge_sync_state_new();
  AutomergeSyncState* sb = automerge_sync_state_new();
  AutomergeBuffer msg = automerge_generate_sync_message(a, sa);
  for (int i = 0; msg.ptr != nullptr && i < 6; ++i) {
    Write(std::string(argv[2]) + "/msg" + std::to_string(i), msg);
    AutomergeReceiveResult r =
        automerge_receive_and_respond(i % 2 ? a : b, i % 2 ? sa : sb, msg.ptr, msg.len, nullptr);
    automerge_buf_free(msg);
    msg = r.response;
  }
  automerge_buf_free(msg);
  automerge_buf_free(t);
  automerge_buf_free(l);
  automerge_sync_state_free(sa);
  automerge_sync_state_free(sb);
  automerge_doc_free(a);
  automerge_doc_free(b);
  return 0;
}

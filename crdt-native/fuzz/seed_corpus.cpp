// Writes a few valid saved documents and sync messages as starting points
// for the fuzzers: seed_corpus <load dir> <sync dir>.
#include <cstdio>
#include <string>

#include "crdt_native.h"

namespace {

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
  if (argc != 3) return 2;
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
  automerge_buf_free(saved);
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

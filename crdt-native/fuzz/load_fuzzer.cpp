// Document load must refuse damaged bytes with an error and never crash; what
// it accepts must save and load again.
#include <cstdint>
#include <cstdlib>

#include "crdt_native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* err = nullptr;
  AutomergeDoc* doc = automerge_doc_load(data, size, &err);
  automerge_str_free(err);
  if (doc == nullptr) return 0;
  AutomergeBuffer saved = automerge_doc_save(doc);
  err = nullptr;
  AutomergeDoc* again = automerge_doc_load(saved.ptr, saved.len, &err);
  if (again == nullptr) std::abort();
  size_t n = 0;
  automerge_buf_free(automerge_doc_get_heads(again, &n));
  automerge_buf_free(automerge_doc_diff(again, nullptr, 0, nullptr, 0));
  automerge_doc_free(again);
  automerge_buf_free(saved);
  automerge_doc_free(doc);
  return 0;
}

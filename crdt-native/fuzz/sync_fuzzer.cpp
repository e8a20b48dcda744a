// A received sync message must decode or fail with a text, never crash, and
// whatever it brings must leave a document that still answers.
#include <cstdint>
#include <cstring>

#include "crdt_native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AutomergeDoc* doc = automerge_doc_new();
  AutomergeBuffer t = automerge_doc_put_object_text(doc, nullptr, 0, "content", nullptr);
  automerge_doc_splice_text(doc, t.ptr, t.len, 0, 0, "hello", nullptr);
  automerge_doc_commit(doc, "", 0, nullptr);
  AutomergeSyncState* state = automerge_sync_state_new();
  automerge_buf_free(automerge_generate_sync_message(doc, state));
  char* err = nullptr;
  AutomergeReceiveResult r = automerge_receive_and_respond(doc, state, data, size, &err);
  automerge_str_free(err);
  automerge_buf_free(r.response);
  // The same bytes a second time, as a peer that repeats itself would.
  err = nullptr;
  automerge_receive_sync_message(doc, state, data, size, &err);
  automerge_str_free(err);
  automerge_buf_free(automerge_generate_sync_message(doc, state));
  char* text = automerge_doc_text(doc, t.ptr, t.len);
  automerge_str_free(text);
  automerge_buf_free(automerge_doc_save(doc));
  automerge_buf_free(t);
  automerge_sync_state_free(state);
  automerge_doc_free(doc);
  return 0;
}

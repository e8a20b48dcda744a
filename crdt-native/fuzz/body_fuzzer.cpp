// Loading the body of a saved document. Raw bytes handed to load almost all
// fail the compression checksum, so this target compresses the fuzzed body
// into a valid frame itself and the fuzzer explores the body's decoding:
//   byte 0: bit 0 picks the body's version (0: first form, 1: columns),
//           bit 1 splits the rest in two: a body and the body of one chunk
//           of an incremental save, sealed with its checksum;
//   the rest: the body (and the chunk body).
// Whatever loads must save and load again with the same heads, and take a
// chunk of its own.
#include <openssl/sha.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crdt_native.h"

namespace {

std::vector<uint8_t> Frame(uint8_t version, const uint8_t* body, size_t n) {
  std::vector<uint8_t> out(5 + ZSTD_compressBound(n));
  std::memcpy(out.data(), "QCRD", 4);
  out[4] = version;
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  size_t z = ZSTD_compress2(ctx, out.data() + 5, out.size() - 5, body, n);
  ZSTD_freeCCtx(ctx);
  if (ZSTD_isError(z)) std::abort();
  out.resize(5 + z);
  return out;
}

void AppendChunk(std::vector<uint8_t>* out, const uint8_t* body, size_t n) {
  uint8_t header[16];
  std::memcpy(header, "QCRI", 4);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  uint8_t sum[32];
  SHA256(body, n, sum);
  std::memcpy(header + 8, sum, 8);
  out->insert(out->end(), header, header + 16);
  out->insert(out->end(), body, body + n);
}

std::vector<uint8_t> Heads(AutomergeDoc* doc) {
  size_t n = 0;
  AutomergeBuffer b = automerge_doc_get_heads(doc, &n);
  std::vector<uint8_t> out(b.ptr, b.ptr + b.len);
  automerge_buf_free(b);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* rest = data + 1;
  size_t n = size - 1;
  size_t body = (mode & 2) ? n / 2 : n;
  std::vector<uint8_t> stored = Frame((mode & 1) ? 2 : 1, rest, body);
  if (mode & 2) AppendChunk(&stored, rest + body, n - body);

  char* err = nullptr;
  size_t whole = 0, used = 0;
  AutomergeDoc* doc = automerge_doc_load_stored(stored.data(), stored.size(), &whole, &used, &err);
  automerge_str_free(err);
  if (doc == nullptr) return 0;
  if (used > stored.size() || whole > used) std::abort();
  // The strict load takes exactly what the lenient one used.
  AutomergeDoc* strict = automerge_doc_load(stored.data(), used, nullptr);
  if (strict == nullptr) std::abort();
  automerge_doc_free(strict);

  std::vector<uint8_t> heads = Heads(doc);
  AutomergeBuffer saved = automerge_doc_save(doc);
  AutomergeDoc* again = automerge_doc_load(saved.ptr, saved.len, nullptr);
  if (again == nullptr || Heads(again) != heads) std::abort();
  // A change of its own, stored as a chunk after the saved document.
  automerge_doc_put_int(again, nullptr, 0, "fuzz", 1, nullptr);
  AutomergeBuffer chunk = automerge_doc_save_incremental(again);
  std::vector<uint8_t> grown(saved.ptr, saved.ptr + saved.len);
  grown.insert(grown.end(), chunk.ptr, chunk.ptr + chunk.len);
  AutomergeDoc* grown_doc = automerge_doc_load(grown.data(), grown.size(), nullptr);
  if (grown_doc == nullptr || Heads(grown_doc) != Heads(again)) std::abort();
  automerge_buf_free(automerge_doc_diff(grown_doc, nullptr, 0, nullptr, 0));
  automerge_doc_free(grown_doc);
  automerge_buf_free(chunk);
  automerge_doc_free(again);
  automerge_buf_free(saved);
  automerge_doc_free(doc);
  return 0;
}

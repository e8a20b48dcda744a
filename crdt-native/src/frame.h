// The frame every export shares: the handle, error texts, the failure guard,
// argument decoding and the allocation of results.
#pragma once

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "crdt-native/core/document.h"
#include "crdt-native/core/utf8.h"
#include "crdt_native.h"

struct AutomergeDoc {
  std::unique_ptr<quirn::crdtcore::Document> doc;
};

namespace quirn::crdtnative {

using crdtcore::OpId;

// Writes a copy of `text` to *err, NUL bytes spelled as backslash and zero.
void SetError(char** err, std::string_view text);

// Runs the work of an export; whatever it throws becomes an error text (the
// exception's message, or "unknown panic") and the failure result. Exhausted
// memory ends the process.
template <typename R, typename F>
R Guarded(char** err, R failure, F&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (const std::exception& e) {
    SetError(err, e.what());
  } catch (...) {
    SetError(err, "unknown panic");
  }
  return failure;
}

inline AutomergeBuffer EmptyBuffer() { return AutomergeBuffer{nullptr, 0, 0}; }

// A result buffer grown in place and handed over as it is.
class OutBuffer {
 public:
  OutBuffer() = default;
  ~OutBuffer() { std::free(p_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  void Reserve(size_t n);
  void Append(const void* data, size_t n) {
    if (n == 0) return;
    if (len_ + n > cap_) Reserve(len_ + n);
    std::memcpy(p_ + len_, data, n);
    len_ += n;
  }
  void Push(char c) {
    if (len_ == cap_) Reserve(len_ + 1);
    p_[len_++] = static_cast<uint8_t>(c);
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  AutomergeBuffer Release() {
    AutomergeBuffer b{p_, len_, cap_};
    if (len_ == 0) {
      std::free(p_);
      b = EmptyBuffer();
    }
    p_ = nullptr;
    len_ = cap_ = 0;
    return b;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

AutomergeBuffer BytesBuffer(const void* data, size_t n);
// A new C string; null when `s` holds a NUL byte.
char* NewString(std::string_view s);

// The UTF-8 check of a text argument; the description of the first bad
// sequence when it is not UTF-8.
std::optional<std::string> CheckUtf8(const char* s);

// The object named by id bytes: null, length 0 and the one byte 0x10 are the
// root; the error is "invalid obj_id: " and the decoder's description.
crdtcore::Result<OpId> ResolveObj(const AutomergeDoc* doc, const uint8_t* obj, size_t obj_len);

// Heads bytes as hashes, in the order given.
std::vector<crdtcore::ChangeHash> ReadHeads(const uint8_t* heads, size_t count);

// JSON strings with the interface's escapes.
void JsonString(OutBuffer* out, std::string_view s);
void JsonUint(OutBuffer* out, uint64_t v);
void JsonInt(OutBuffer* out, int64_t v);
void HexBytes(OutBuffer* out, const uint8_t* p, size_t n);

// The marks JSON array.
void MarksJson(OutBuffer* out, const std::vector<crdtcore::MarkOut>& marks);

}  // namespace quirn::crdtnative

/*
 * Supplies the pieces the C exports are built from: malloc-backed result buffers and strings,
 * error texts, decoding of object ids and heads, and small JSON writers. Raw pointers and lengths
 * come in and become core types through ResolveObj and ReadHeads; results go out through an
 * OutBuffer that the writers append to piece by piece. A writer emits only its own value, so the
 * calling code places commas between values. A failed malloc or realloc here aborts the process
 * instead of returning an error.
 */
#include "crdt-native/src/frame.h"

#include <cstdio>

namespace quirn::crdtnative {

void SetError(char** err, std::string_view text) {
  if (err == nullptr) return;
  std::string s;
  s.reserve(text.size());
  // A C string ends at its first NUL, so a raw one would cut the message short; the three bytes a,
  // NUL, b become the four characters a\0b.
  for (char c : text) {
    if (c == '\0') {
      s += "\\0";
    } else {
      s.push_back(c);
    }
  }
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  *err = out;
}

void OutBuffer::Reserve(size_t n) {
  if (n <= cap_) return;
  // Doubling keeps a long run of small appends cheap: the first Push asks for 1 byte and gets 64,
  // and the next growth asks for 65 and gets 192.
  size_t cap = std::max(n, cap_ * 2 + 64);
  auto* p = static_cast<uint8_t*>(std::realloc(p_, cap));
  if (p == nullptr) std::abort();
  p_ = p;
  cap_ = cap;
}

AutomergeBuffer BytesBuffer(const void* data, size_t n) {
  // Handled apart because malloc(0) may return null, which the next check would take for exhausted
  // memory.
  if (n == 0) return EmptyBuffer();
  auto* p = static_cast<uint8_t*>(std::malloc(n));
  if (p == nullptr) std::abort();
  std::memcpy(p, data, n);
  return AutomergeBuffer{p, n, n};
}

char* NewString(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::optional<std::string> CheckUtf8(const char* s) {
  // The view finds its length by scanning for the terminator, so callers test `s` for null first.
  auto bad = crdtcore::ValidateUtf8(std::string_view(s));
  if (!bad) return std::nullopt;
  return bad->Describe();
}

crdtcore::Result<OpId> ResolveObj(const AutomergeDoc* doc, const uint8_t* obj, size_t obj_len) {
  if (obj == nullptr || obj_len == 0 || (obj_len == 1 && obj[0] == 0x10)) {
    return crdtcore::Document::kRoot;
  }
  auto id = doc->doc->DecodeObjId(obj, obj_len);
  if (!id) return std::unexpected("invalid obj_id: " + id.error());
  return *id;
}

std::vector<crdtcore::ChangeHash> ReadHeads(const uint8_t* heads, size_t count) {
  std::vector<crdtcore::ChangeHash> out;
  if (heads == nullptr || count == 0) return out;
  out.resize(count);
  // Hashes are packed without gaps, the third starting at byte 64, so `heads` must hold 32 * count
  // readable bytes.
  for (size_t i = 0; i < count; ++i) std::memcpy(out[i].data(), heads + 32 * i, 32);
  return out;
}

void JsonString(OutBuffer* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->Push('"');
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    // Ordinary bytes only extend the current run, and bytes from 0x80 up pass unchanged, which
    // keeps UTF-8 intact. For a"b the quote at index 1 flushes a, `run` becomes 2, and the final
    // Append copies b.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->Append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out->Append("\\\"");
        break;
      case '\\':
        out->Append("\\\\");
        break;
      case 0x08:
        out->Append("\\b");
        break;
      case 0x09:
        out->Append("\\t");
        break;
      case 0x0A:
        out->Append("\\n");
        break;
      case 0x0C:
        out->Append("\\f");
        break;
      case 0x0D:
        out->Append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->Append(esc, 6);
      }
    }
  }
  out->Append(s.data() + run, s.size() - run);
  out->Push('"');
}

void JsonUint(OutBuffer* out, uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out->Append(buf, static_cast<size_t>(n));
}

void JsonInt(OutBuffer* out, int64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out->Append(buf, static_cast<size_t>(n));
}

void HexBytes(OutBuffer* out, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out->Push(kHex[p[i] >> 4]);
    out->Push(kHex[p[i] & 15]);
  }
}

void MarksJson(OutBuffer* out, const std::vector<crdtcore::MarkOut>& marks) {
  out->Push('[');
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i > 0) out->Push(',');
    out->Append("{\"end\":");
    JsonUint(out, marks[i].end);
    out->Append(",\"name\":");
    JsonString(out, marks[i].name);
    out->Append(",\"start\":");
    JsonUint(out, marks[i].start);
    out->Append(",\"value\":");
    JsonString(out, marks[i].value);
    out->Push('}');
  }
  out->Push(']');
}

}  // namespace quirn::crdtnative

#include "pkg/blob/blob.h"

#include <algorithm>
#include <limits>

#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"

namespace quirn::blob {
namespace {

namespace json = base::json;

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Most contents that get this far are ASCII text: skip it byte by byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A literal U+FFFD decodes with size 3; only size 1 marks a bad byte.
    if (r.rune == base::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

std::string EncodeBlobMeta(const BlobMeta& meta) {
  json::OrderedJson object;
  object["blobRef"] = meta.BlobRef;
  object["blobSize"] = meta.BlobSize;
  return json::Encode(object);
}

std::string ComputeBlobRef(std::string_view content) { return base::Sha256Hex(content); }

std::optional<BlobMeta> ParseBlobPayload(std::string_view payload) {
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  auto parsed = json::Parse(payload);
  if (!parsed) return std::nullopt;

  // A member of the wrong type fails the whole decode; null leaves the default.
  BlobMeta meta;
  if (const json::Json* ref = json::Find(*parsed, "blobRef"); ref != nullptr && !ref->is_null()) {
    if (!ref->is_string()) return std::nullopt;
    meta.BlobRef = ref->get<std::string>();
  }
  if (const json::Json* size = json::Find(*parsed, "blobSize");
      size != nullptr && !size->is_null()) {
    if (size->is_number_unsigned()) {
      uint64_t value = size->get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      meta.BlobSize = static_cast<int64_t>(value);
    } else if (size->is_number_integer()) {
      meta.BlobSize = size->get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  if (meta.BlobRef.empty()) return std::nullopt;
  return meta;
}

bool IsBlobContent(std::string_view content) {
  if (content.empty()) return false;
  if (content.size() >= kMaxTextSize) return true;
  std::string_view head = content.substr(0, std::min(content.size(), kBinarySniffLength));
  if (head.find('\0') != std::string_view::npos) return true;
  return !IsValidUtf8(content);
}

}  // namespace quirn::blob

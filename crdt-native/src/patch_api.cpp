// Diff patches and the diff cursor.
#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include "crdt-native/src/patch_json.h"

using quirn::crdtcore::ChangeHash;
using quirn::crdtcore::Patch;
using quirn::crdtcore::PatchValue;

namespace quirn::crdtnative {

namespace {

// Writes the bytes as a quoted base64 string. It needs no JSON escaping, since the base64 alphabet
// has neither quotes nor backslashes; empty input gives just the two quotes.
void Base64(OutBuffer* out, const std::string& raw) {
  out->Push('"');
  if (!raw.empty()) {
    // Each started group of 3 bytes takes 4 characters, and the extra byte holds the NUL that
    // EVP_EncodeBlock appends. For 4 input bytes that is 4 * 2 + 1 = 9, and the returned `n` is 8,
    // so the NUL stays out of the JSON.
    std::string enc(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out->Append(enc.data(), static_cast<size_t>(n));
  }
  out->Push('"');
}

void Path(OutBuffer* out, const std::vector<crdtcore::PathStep>& path) {
  out->Push('[');
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out->Push(',');
    // Tests whether an index is present, not whether it is nonzero, so position 0 is written as
    // the number 0. A path mixes both kinds of step, for example ["items",0,"name"].
    if (path[i].index) {
      JsonUint(out, *path[i].index);
    } else {
      JsonString(out, path[i].key);
    }
  }
  out->Push(']');
}

const char* ActionName(Patch::Action a) {
  switch (a) {
    case Patch::Action::kPutMap:
      return "put_map";
    case Patch::Action::kPutSeq:
      return "put_seq";
    case Patch::Action::kInsert:
      return "insert";
    case Patch::Action::kSpliceText:
      return "splice_text";
    case Patch::Action::kIncrement:
      return "increment";
    case Patch::Action::kConflict:
      return "conflict";
    case Patch::Action::kDeleteMap:
      return "delete_map";
    case Patch::Action::kDeleteSeq:
      return "delete_seq";
    case Patch::Action::kMark:
      return "mark";
  }
  // Reached only for a value outside the cases above. As the switch has no default, a compiler
  // with switch warnings can point out an action that was added without a name.
  return "";
}

}  // namespace

// Writes one value as JSON, mostly without its kind: integers, counters and timestamps all become
// plain numbers, and bytes become a string like any other. A reader that needs the difference
// cannot recover it from this output.
void PatchValueJson(OutBuffer* out, const PatchValue& v) {
  switch (v.kind) {
    case PatchValue::Kind::kNull:
      out->Append("null");
      return;
    case PatchValue::Kind::kStr:
      JsonString(out, v.s);
      return;
    case PatchValue::Kind::kInt:
    case PatchValue::Kind::kCounter:
    case PatchValue::Kind::kTimestamp:
      JsonInt(out, v.i);
      return;
    case PatchValue::Kind::kUint:
      JsonUint(out, v.u);
      return;
    case PatchValue::Kind::kFloat: {
      // JSON has no spelling for NaN or the infinities, so they become null.
      if (!std::isfinite(v.f)) {
        out->Append("null");
        return;
      }
      char buf[32];
      // Gives the shortest text that reads back as the same number, whatever the locale. A whole
      // number has no decimal point, so 1.0 is written as 1. No NUL is added, hence the length
      // taken from `r.ptr`.
      auto r = std::to_chars(buf, buf + sizeof buf, v.f);
      out->Append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case PatchValue::Kind::kBool:
      out->Append(v.b ? "true" : "false");
      return;
    case PatchValue::Kind::kBytes:
      Base64(out, v.s);
      return;
    case PatchValue::Kind::kUnknown:
      // The type code goes out beside the bytes, as the bytes alone would not say what kind of
      // value they came from.
      out->Append("{\"bytes\":");
      Base64(out, v.s);
      out->Append(",\"type\":");
      JsonUint(out, v.type_code);
      out->Push('}');
      return;
    case PatchValue::Kind::kObject: {
      // Indexed by the numeric value of the object type, so these names must stay in step with the
      // order of that enum.
      static constexpr const char* kNames[] = {"Map", "Table", "List", "Text"};
      out->Append("{\"object\":\"");
      out->Append(kNames[static_cast<int>(v.obj)]);
      out->Append("\"}");
      return;
    }
  }
}

// Writes each patch as an object with "action" first and its other keys in alphabetical order;
// keep that order when adding a field. Each case writes only the fields its action uses and leaves
// the object open for the shared closing brace after the switch. An empty list gives [].
void PatchesJson(OutBuffer* out, const std::vector<Patch>& patches) {
  out->Push('[');
  for (size_t i = 0; i < patches.size(); ++i) {
    const Patch& p = patches[i];
    if (i > 0) out->Push(',');
    out->Append("{\"action\":\"");
    out->Append(ActionName(p.action));
    out->Push('"');
    switch (p.action) {
      case Patch::Action::kPutMap:
      case Patch::Action::kIncrement:
        out->Append(",\"key\":");
        // A numeric key is turned into a string, 3 becoming "3", so "key" has the same JSON type
        // in both branches.
        if (p.key_index) {
          JsonString(out, std::to_string(*p.key_index));
        } else {
          JsonString(out, p.key);
        }
        out->Append(",\"path\":");
        Path(out, p.path);
        out->Append(",\"value\":");
        // An increment reports the amount added, not the resulting total, and uses the signed
        // writer so that a negative amount keeps its sign.
        if (p.action == Patch::Action::kIncrement) {
          JsonInt(out, p.amount);
        } else {
          PatchValueJson(out, p.value);
        }
        break;
      case Patch::Action::kPutSeq:
      case Patch::Action::kInsert:
      case Patch::Action::kSpliceText:
        out->Append(",\"index\":");
        JsonUint(out, p.index);
        out->Append(",\"path\":");
        Path(out, p.path);
        // An insert carries a list under "values", even for a single element, while the other two
        // actions carry one item under "value".
        if (p.action == Patch::Action::kInsert) {
          out->Append(",\"values\":[");
          for (size_t k = 0; k < p.values.size(); ++k) {
            if (k > 0) out->Push(',');
            PatchValueJson(out, p.values[k]);
          }
          out->Push(']');
        } else if (p.action == Patch::Action::kSpliceText) {
          out->Append(",\"value\":");
          JsonString(out, p.text);
        } else {
          out->Append(",\"value\":");
          PatchValueJson(out, p.value);
        }
        break;
      case Patch::Action::kConflict:
        out->Append(",\"path\":");
        Path(out, p.path);
        break;
      case Patch::Action::kDeleteMap:
        out->Append(",\"key\":");
        JsonString(out, p.key);
        out->Append(",\"path\":");
        Path(out, p.path);
        break;
      case Patch::Action::kDeleteSeq:
        out->Append(",\"index\":");
        JsonUint(out, p.index);
        out->Append(",\"length\":");
        JsonUint(out, p.length);
        out->Append(",\"path\":");
        Path(out, p.path);
        break;
      case Patch::Action::kMark:
        out->Append(",\"marks\":");
        MarksJson(out, p.marks);
        out->Append(",\"path\":");
        Path(out, p.path);
        break;
    }
    out->Push('}');
  }
  out->Push(']');
}

}  // namespace quirn::crdtnative

using namespace quirn::crdtnative;

extern "C" {

// Decodes both sets of heads, lets the document compute the patches from the first set to the
// second, and returns them as JSON. A diff without patches gives [], while a null doc or an
// exception gives an empty buffer with no error text.
AutomergeBuffer automerge_doc_diff(AutomergeDoc* doc, const uint8_t* before, size_t before_count,
                                   const uint8_t* after, size_t after_count) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    std::vector<ChangeHash> a = ReadHeads(before, before_count);
    std::vector<ChangeHash> b = ReadHeads(after, after_count);
    std::vector<Patch> patches = doc->doc->Diff(a, b);
    OutBuffer out;
    PatchesJson(&out, patches);
    return out.Release();
  });
}

AutomergeBuffer automerge_doc_diff_unmarked(AutomergeDoc* doc, const uint8_t* before,
                                            size_t before_count, const uint8_t* after,
                                            size_t after_count) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    std::vector<ChangeHash> a = ReadHeads(before, before_count);
    std::vector<ChangeHash> b = ReadHeads(after, after_count);
    // The false passed here is the one difference from automerge_doc_diff, so a change to the
    // decoding or the output belongs in both functions.
    std::vector<Patch> patches = doc->doc->Diff(a, b, false);
    OutBuffer out;
    PatchesJson(&out, patches);
    return out.Release();
  });
}

// The library computes every diff from the two heads it is given and keeps
// no log of unreported patches, so resetting the cursor only closes the
// pending change.
void automerge_doc_reset_diff_cursor(AutomergeDoc* doc) {
  if (doc == nullptr) return;
  // Commits with no message and a time of 0; nothing is reported back to the caller.
  doc->doc->Commit(std::nullopt, 0);
}

}  // extern "C"

// Commits, heads, the history writer and reads at past heads.
#include "crdt-native/src/frame.h"

using quirn::crdtcore::ChangeHash;
using quirn::crdtcore::ObjType;
using quirn::crdtcore::Value;
using quirn::crdtcore::View;
using namespace quirn::crdtnative;

namespace {

// The string at `key` of `obj` in `view`; a text object there read in the
// same view.
char* StringAt(AutomergeDoc* doc, OpId obj, const char* key, const View& view) {
  // The result has two layers: the outer one is empty when the lookup failed, the inner one when
  // nothing is at the key. Both end as null for the caller.
  auto found = doc->doc->Get(obj, key, &view);
  if (!found || !found->has_value()) return nullptr;
  const auto& f = **found;
  // NewString refuses text with a NUL byte, so null can also mean that a string exists but cannot
  // be passed as a C string.
  if (f.kind == Value::Kind::kStr) return NewString(f.value->str());
  if (f.kind == Value::Kind::kObject && f.value->obj_type == ObjType::kText) {
    auto text = doc->doc->Text(f.id, &view);
    if (!text) return nullptr;
    return NewString(*text);
  }
  return nullptr;
}

}  // namespace

extern "C" {

bool automerge_doc_commit(AutomergeDoc* doc, const char* message, int64_t time_ms, char** err) {
  return Guarded(err, false, [&] {
    if (doc == nullptr) {
      SetError(err, "automerge_doc_commit: null doc");
      return false;
    }
    std::optional<std::string> msg;
    // CheckUtf8 returns a value when the text is bad, so the negation means valid. A message that
    // is not UTF-8 is left out without failing the call: the commit goes ahead with no message and
    // the result is still true.
    if (message != nullptr && !CheckUtf8(message)) msg = std::string(message);
    doc->doc->Commit(std::move(msg), time_ms);
    return true;
  });
}

AutomergeBuffer automerge_doc_get_heads(AutomergeDoc* doc, size_t* count) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    std::vector<ChangeHash> heads = doc->doc->Heads();
    // Counts hashes, not bytes: two heads give 2 here and a 64-byte buffer. It is set before the
    // empty check so that no heads reports 0; with a null doc it is left untouched.
    if (count != nullptr) *count = heads.size();
    if (heads.empty()) return EmptyBuffer();
    // The hashes lie back to back in the vector.
    return BytesBuffer(heads.data(), heads.size() * 32);
  });
}

// Writes a JSON array of changes, walking History() from its last entry backward. `offset` skips
// entries at that end and a `limit` of 0 means no limit. With 5 changes, offset 1 and limit 2, the
// entries at index 3 and then 2 are written. An offset at or past the end gives [], while a null
// doc gives an empty buffer.
AutomergeBuffer automerge_doc_history(AutomergeDoc* doc, size_t offset, size_t limit) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    const auto& changes = doc->doc->History();
    OutBuffer out;
    out.Push('[');
    size_t total = changes.size();
    size_t taken = 0;
    for (size_t walked = offset; walked < total; ++walked) {
      if (limit != 0 && taken == limit) break;
      const auto& c = changes[total - 1 - walked];
      // The comma depends on `taken`, not `walked`, because `walked` starts at `offset` and may be
      // nonzero for the first entry written.
      if (taken > 0) out.Push(',');
      out.Append("{\"actor\":\"");
      const auto& actor = doc->doc->ActorBytes(c.actor);
      HexBytes(&out, actor.data(), actor.size());
      out.Append("\",\"deps\":[");
      for (size_t i = 0; i < c.deps.size(); ++i) {
        if (i > 0) out.Push(',');
        out.Push('"');
        HexBytes(&out, c.deps[i].data(), 32);
        out.Push('"');
      }
      out.Append("],\"hash\":\"");
      HexBytes(&out, c.hash.data(), 32);
      out.Append("\",\"message\":");
      // A change without a message is written with an empty string, so the output does not tell it
      // from one whose message is empty.
      JsonString(&out, c.message ? std::string_view(*c.message) : std::string_view());
      out.Append(",\"timestamp\":");
      JsonInt(&out, c.time);
      out.Push('}');
      ++taken;
    }
    out.Push(']');
    return out.Release();
  });
}

size_t automerge_doc_change_count(AutomergeDoc* doc) {
  // The return type is spelled out because the literal 0 is an int and size() is not, and a lambda
  // cannot deduce one type from both.
  return Guarded(nullptr, static_cast<size_t>(0), [&]() -> size_t {
    if (doc == nullptr) return 0;
    return doc->doc->History().size();
  });
}

// Every failure gives the same null with no error text: bad arguments, an id that does not decode,
// a missing key or a value that is neither a string nor a text object. The key is checked before
// the view is built, so a bad one costs no work on the document.
char* automerge_doc_get_string_at(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                  const char* key, const uint8_t* heads, size_t heads_count) {
  return Guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    if (doc == nullptr || key == nullptr || CheckUtf8(key)) return nullptr;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return nullptr;
    View view = doc->doc->ViewAt(ReadHeads(heads, heads_count));
    return StringAt(doc, *o, key, view);
  });
}

bool automerge_doc_get_int_at(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                              const char* key, const uint8_t* heads, size_t heads_count,
                              int64_t* out) {
  return Guarded(nullptr, false, [&] {
    if (doc == nullptr || key == nullptr || out == nullptr || CheckUtf8(key)) return false;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return false;
    // One view is built from the heads and handed to the read, so the value is looked up as of
    // those heads.
    View view = doc->doc->ViewAt(ReadHeads(heads, heads_count));
    auto found = doc->doc->Get(*o, key, &view);
    // The kind must match exactly; a value of another kind is not converted. `*out` is written
    // only on success, so the caller's variable keeps its old content whenever the result is
    // false.
    if (!found || !found->has_value() || (*found)->kind != Value::Kind::kInt) return false;
    *out = (*found)->value->i;
    return true;
  });
}

// Here the id names the text object itself, with no key lookup as in automerge_doc_get_string_at.
// Text holding a NUL byte comes back as null, just as a failed read does.
char* automerge_doc_text_at(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                            const uint8_t* heads, size_t heads_count) {
  return Guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    if (doc == nullptr) return nullptr;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return nullptr;
    View view = doc->doc->ViewAt(ReadHeads(heads, heads_count));
    auto text = doc->doc->Text(*o, &view);
    if (!text) return nullptr;
    return NewString(*text);
  });
}

AutomergeBuffer automerge_doc_marks_at(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                       const uint8_t* heads, size_t heads_count) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return EmptyBuffer();
    View view = doc->doc->ViewAt(ReadHeads(heads, heads_count));
    auto marks = doc->doc->Marks(*o, &view);
    // Failure gives an empty buffer, whereas a successful read that finds no marks gives the two
    // bytes [], so the length tells them apart.
    if (!marks) return EmptyBuffer();
    OutBuffer out;
    MarksJson(&out, *marks);
    return out.Release();
  });
}

}  // extern "C"

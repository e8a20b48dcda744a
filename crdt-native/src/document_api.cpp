// Lifecycle, map, list and text exports.
#include "crdt-native/src/frame.h"

using quirn::crdtcore::Document;
using quirn::crdtcore::Expand;
using quirn::crdtcore::ObjType;
using quirn::crdtcore::Value;
using namespace quirn::crdtnative;

namespace {

// Fallback that the bool exports give to Guarded; it is what the caller sees when the body throws.
constexpr bool kFalse = false;

// The string at `key` of `obj`, a text object there read whole.
char* ReadString(AutomergeDoc* doc, OpId obj, const char* key) {
  // Passing null for the heads reads the current state. The result has two layers: an error, or an
  // optional that is empty when the key is absent. Both end as null, since the readers have no way
  // to report an error.
  auto found = doc->doc->Get(obj, key, nullptr);
  if (!found || !found->has_value()) return nullptr;
  const Document::Found& f = **found;
  // Only strings and text objects become a string. An integer, a map or a list at the key falls
  // through to null without conversion. The returned memory belongs to the caller, who releases it
  // with automerge_str_free.
  if (f.kind == Value::Kind::kStr) return NewString(f.value->str());
  if (f.kind == Value::Kind::kObject && f.value->obj_type == ObjType::kText) {
    auto text = doc->doc->Text(f.id, nullptr);
    if (!text) return nullptr;
    return NewString(*text);
  }
  return nullptr;
}

// The shared steps of the writers: null checks, key, object id.
bool WriterArgs(AutomergeDoc* doc, const char* key, const char* null_text, char** err,
                OpId* obj_out, const uint8_t* obj, size_t obj_len, const char* value = nullptr,
                bool check_value = false) {
  // The order of the checks decides which error a caller sees when several arguments are wrong:
  // null first, then the encoding of the key, then the value, then the object id. The value counts
  // only with check_value set, so exports without one can omit it.
  if (doc == nullptr || key == nullptr || (check_value && value == nullptr)) {
    SetError(err, null_text);
    return false;
  }
  if (auto bad = CheckUtf8(key)) {
    SetError(err, "invalid key: " + *bad);
    return false;
  }
  if (check_value) {
    if (auto bad = CheckUtf8(value)) {
      SetError(err, "invalid value: " + *bad);
      return false;
    }
  }
  // The error goes out as it is, without the name of the calling export. The output id is set only
  // once this has succeeded, so callers must not use it after a false return.
  auto id = ResolveObj(doc, obj, obj_len);
  if (!id) {
    SetError(err, id.error());
    return false;
  }
  *obj_out = *id;
  return true;
}

// Shared body of the three put_object exports, which differ in type and message texts alone.
// Success returns the encoded id of the new object; a null buffer means failure, with the reason
// in err.
AutomergeBuffer PutObject(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len, const char* key,
                          char** err, ObjType type, const char* null_text, const char* prefix) {
  return Guarded(err, EmptyBuffer(), [&] {
    OpId o;
    if (!WriterArgs(doc, key, null_text, err, &o, obj, obj_len)) return EmptyBuffer();
    auto made = doc->doc->PutObject(o, key, type);
    if (!made) {
      SetError(err, prefix + made.error());
      return EmptyBuffer();
    }
    // These bytes are what callers pass back as obj to address the new object, so the format has
    // to match what ResolveObj accepts.
    auto bytes = doc->doc->EncodeObjId(*made);
    return BytesBuffer(bytes.data(), bytes.size());
  });
}

AutomergeBuffer ObjIdBuffer(AutomergeDoc* doc, OpId id) {
  auto bytes = doc->doc->EncodeObjId(id);
  return BytesBuffer(bytes.data(), bytes.size());
}

}  // namespace

extern "C" {

// The caller owns the handle and gives it back through automerge_doc_free, which also destroys the
// Document held by its unique_ptr.
AutomergeDoc* automerge_doc_new(void) {
  auto* d = new AutomergeDoc;
  d->doc = std::make_unique<Document>();
  return d;
}

AutomergeDoc* automerge_doc_load(const uint8_t* data, size_t len, char** err) {
  return Guarded(err, static_cast<AutomergeDoc*>(nullptr), [&]() -> AutomergeDoc* {
    // Null and zero length share one message and are refused before decoding starts.
    if (data == nullptr || len == 0) {
      SetError(err, "automerge_doc_load: null or empty data");
      return nullptr;
    }
    auto loaded = Document::Load(data, len);
    if (!loaded) {
      SetError(err, "automerge_doc_load: " + loaded.error());
      return nullptr;
    }
    // The handle is made only after decoding has succeeded, so the error paths have nothing to
    // release.
    auto* d = new AutomergeDoc;
    d->doc = std::move(*loaded);
    return d;
  });
}

// Not a plain read: saving closes the pending change, so the heads may differ afterwards. A null
// document yields an empty buffer.
AutomergeBuffer automerge_doc_save(AutomergeDoc* doc) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    // Compressed straight into the buffer handed to the caller.
    std::unique_ptr<uint8_t, decltype(&std::free)> p(nullptr, &std::free);
    size_t cap = 0;
    // SaveTo asks for memory through the callback and returns the number of bytes it used, n,
    // while cap keeps the size requested. Until release() hands the block over, the unique_ptr
    // frees it if something throws.
    size_t n = doc->doc->SaveTo([&](size_t want) {
      p.reset(static_cast<uint8_t*>(std::malloc(want)));
      // Running out of memory ends the process here; it does not turn into an empty buffer.
      if (p == nullptr) std::abort();
      cap = want;
      return p.get();
    });
    // The block came from malloc, which matches the std::free in automerge_buf_free. Using new[]
    // above would break that pairing.
    return AutomergeBuffer{p.release(), n, cap};
  });
}

// Unlike a full save, the chunk is first built in a vector and then turned into a buffer for the
// caller. A null document gives an empty buffer.
AutomergeBuffer automerge_doc_save_incremental(AutomergeDoc* doc) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    std::vector<uint8_t> chunk = doc->doc->SaveIncremental();
    return BytesBuffer(chunk.data(), chunk.size());
  });
}

// Works like automerge_doc_load, and additionally passes on the two figures that LoadStored fills
// in.
AutomergeDoc* automerge_doc_load_stored(const uint8_t* data, size_t len, size_t* whole,
                                        size_t* used, char** err) {
  return Guarded(err, static_cast<AutomergeDoc*>(nullptr), [&]() -> AutomergeDoc* {
    if (data == nullptr || len == 0) {
      SetError(err, "automerge_doc_load_stored: null or empty data");
      return nullptr;
    }
    Document::LoadInfo info;
    auto loaded = Document::LoadStored(data, len, &info);
    if (!loaded) {
      SetError(err, "automerge_doc_load_stored: " + loaded.error());
      return nullptr;
    }
    // Both outputs are optional and are written only after a successful load; on failure the
    // caller's variables keep their values.
    if (whole != nullptr) *whole = info.whole;
    if (used != nullptr) *used = info.used;
    auto* d = new AutomergeDoc;
    d->doc = std::move(*loaded);
    return d;
  });
}

// Null is accepted, as delete ignores it.
void automerge_doc_free(AutomergeDoc* doc) { delete doc; }

void automerge_buf_free(AutomergeBuffer buf) {
  // An empty buffer has nothing to release, so results of failed calls can be passed in unchecked.
  // The block is freed by its pointer alone; len plays no part.
  if (buf.ptr == nullptr || buf.cap == 0) return;
  std::free(buf.ptr);
}

void automerge_str_free(char* s) { std::free(s); }

bool automerge_doc_put_string(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                              const char* key, const char* value, char** err) {
  return Guarded(err, kFalse, [&] {
    OpId o;
    // The final true makes a null value an error and has its encoding checked as well. An empty
    // string is a valid value and is stored as such.
    if (!WriterArgs(doc, key, "automerge_doc_put_string: null argument", err, &o, obj, obj_len,
                    value, true)) {
      return false;
    }
    auto st = doc->doc->PutString(o, key, value);
    // Reached with valid arguments only, so an error here comes from the document, for example
    // when obj names a text instead of a map. The prefix tells it from the argument errors above.
    if (!st) {
      SetError(err, "put_string: " + st.error());
      return false;
    }
    return true;
  });
}

bool automerge_doc_put_int(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len, const char* key,
                           int64_t value, char** err) {
  return Guarded(err, kFalse, [&] {
    OpId o;
    // An integer needs no check of its own, so the value parameters stay at their defaults.
    if (!WriterArgs(doc, key, "automerge_doc_put_int: null argument", err, &o, obj, obj_len)) {
      return false;
    }
    auto st = doc->doc->PutInt(o, key, value);
    if (!st) {
      SetError(err, "put_int: " + st.error());
      return false;
    }
    return true;
  });
}

// Returns the id of the new map. Putting an object at a key that is already in use makes a new
// object with a new id.
AutomergeBuffer automerge_doc_put_object_map(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                             const char* key, char** err) {
  return PutObject(doc, obj, obj_len, key, err, ObjType::kMap,
                   "automerge_doc_put_object_map: null argument", "put_object_map: ");
}

AutomergeBuffer automerge_doc_put_object_list(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                              const char* key, char** err) {
  return PutObject(doc, obj, obj_len, key, err, ObjType::kList,
                   "automerge_doc_put_object_list: null argument", "put_object_list: ");
}

AutomergeBuffer automerge_doc_put_object_text(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                              const char* key, char** err) {
  return PutObject(doc, obj, obj_len, key, err, ObjType::kText,
                   "automerge_doc_put_object_text: null argument", "put_object_text: ");
}

AutomergeBuffer automerge_doc_insert_object_map(AutomergeDoc* doc, const uint8_t* list,
                                                size_t obj_len, size_t index, char** err) {
  return Guarded(err, EmptyBuffer(), [&] {
    // There is no key to check, so WriterArgs is not used and only the document is tested for
    // null. A null list id means the root, which is a map, and fails below with
    // "insert_object_map: ".
    if (doc == nullptr) {
      SetError(err, "automerge_doc_insert_object_map: null doc");
      return EmptyBuffer();
    }
    auto o = ResolveObj(doc, list, obj_len);
    if (!o) {
      SetError(err, o.error());
      return EmptyBuffer();
    }
    // Elements from index on move back by one, and an index equal to the length appends. On an
    // empty list 0 works and 1 is an error.
    auto made = doc->doc->InsertMap(*o, index);
    if (!made) {
      SetError(err, "insert_object_map: " + made.error());
      return EmptyBuffer();
    }
    return ObjIdBuffer(doc, *made);
  });
}

bool automerge_doc_delete(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len, const char* key,
                          char** err) {
  return Guarded(err, kFalse, [&] {
    OpId o;
    if (!WriterArgs(doc, key, "automerge_doc_delete: null argument", err, &o, obj, obj_len)) {
      return false;
    }
    auto st = doc->doc->Delete(o, key);
    if (!st) {
      SetError(err, "delete: " + st.error());
      return false;
    }
    return true;
  });
}

// Has no error slot: a null document, bad UTF-8, an unknown id, an absent key and a value of
// another kind all come back as null. An existing empty string is returned as "", not as null.
char* automerge_doc_get_string(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                               const char* key) {
  return Guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    // CheckUtf8 returns a message when the text is bad and nothing when it is good, so a true
    // result means a refusal.
    if (doc == nullptr || key == nullptr || CheckUtf8(key)) return nullptr;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return nullptr;
    return ReadString(doc, *o, key);
  });
}

bool automerge_doc_get_int(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len, const char* key,
                           int64_t* out) {
  return Guarded(nullptr, kFalse, [&] {
    if (doc == nullptr || key == nullptr || out == nullptr || CheckUtf8(key)) return false;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return false;
    auto found = doc->doc->Get(*o, key, nullptr);
    // The kind must be an integer; a string such as "5" is not parsed. The output is written only
    // after this check, so it keeps its old value whenever the function returns false.
    if (!found || !found->has_value() || (*found)->kind != Value::Kind::kInt) return false;
    *out = (*found)->value->i;
    return true;
  });
}

AutomergeBuffer automerge_doc_get_obj_id(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                         const char* key) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr || key == nullptr || CheckUtf8(key)) return EmptyBuffer();
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return EmptyBuffer();
    auto found = doc->doc->Get(*o, key, nullptr);
    // Strings and integers have no id, so only maps, lists and texts get past this line. A null
    // buffer covers the other outcomes.
    if (!found || !found->has_value() || (*found)->kind != Value::Kind::kObject) {
      return EmptyBuffer();
    }
    return ObjIdBuffer(doc, (*found)->id);
  });
}

AutomergeBuffer automerge_doc_get_obj_id_at_index(AutomergeDoc* doc, const uint8_t* obj,
                                                  size_t obj_len, size_t index) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return EmptyBuffer();
    auto elem = doc->doc->ListObjectAt(*o, index);
    // An error and an empty optional are treated alike, so an index past the end gives a null
    // buffer.
    if (!elem || !elem->has_value()) return EmptyBuffer();
    return ObjIdBuffer(doc, **elem);
  });
}

// Counts code points for a text and elements for a list. Failures also return 0, so the result
// alone does not tell an empty object from an id that did not resolve.
size_t automerge_doc_length(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len) {
  return Guarded(nullptr, static_cast<size_t>(0), [&]() -> size_t {
    if (doc == nullptr) return 0;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return 0;
    auto n = doc->doc->Length(*o);
    return n ? static_cast<size_t>(*n) : 0;
  });
}

AutomergeBuffer automerge_doc_keys(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return EmptyBuffer();
    auto keys = doc->doc->Keys(*o);
    OutBuffer out;
    out.Push('[');
    // If the keys cannot be read, the brackets are still written and the answer is "[]". A null
    // buffer is left for a null document or an unresolved id.
    if (keys) {
      for (size_t i = 0; i < keys->size(); ++i) {
        // The comma goes before every key but the first, so two keys give ["a","b"] with none
        // trailing.
        if (i > 0) out.Push(',');
        JsonString(&out, (*keys)[i]);
      }
    }
    out.Push(']');
    return out.Release();
  });
}

char* automerge_doc_list_get_string(AutomergeDoc* doc, const uint8_t* list, size_t obj_len,
                                    size_t index, const char* key) {
  return Guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    if (doc == nullptr || key == nullptr || CheckUtf8(key)) return nullptr;
    auto o = ResolveObj(doc, list, obj_len);
    if (!o) return nullptr;
    auto elem = doc->doc->ListObjectAt(*o, index);
    if (!elem || !elem->has_value()) return nullptr;
    // The element may be an object of another type. Only maps are looked up by key; the others
    // give null.
    auto type = doc->doc->TypeOf(**elem);
    if (!type || *type != ObjType::kMap) return nullptr;
    return ReadString(doc, **elem, key);
  });
}

char* automerge_doc_text(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len) {
  return Guarded(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    if (doc == nullptr) return nullptr;
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return nullptr;
    // Works on the current text. An object that is not a text, and a text that contains a NUL
    // character, both end as null.
    auto text = doc->doc->CurrentText(*o);
    if (!text) return nullptr;
    return NewString(**text);
  });
}

bool automerge_doc_splice_text(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len, long pos,
                               long del, const char* text, char** err) {
  return Guarded(err, kFalse, [&] {
    if (doc == nullptr) {
      SetError(err, "automerge_doc_splice_text: null doc");
      return false;
    }
    // A null text stands for no insertion, so the call only deletes.
    if (text == nullptr) text = "";
    if (auto bad = CheckUtf8(text)) {
      SetError(err, "invalid text: " + *bad);
      return false;
    }
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) {
      SetError(err, o.error());
      return false;
    }
    // The position goes over as an unsigned number: a negative one lies
    // beyond any text.
    auto st = doc->doc->SpliceText(*o, static_cast<uint64_t>(pos), del, text);
    // A pos of -1 arrives as 18446744073709551615, so it fails like every position past the end,
    // with "splice_text: " in front of the message.
    if (!st) {
      SetError(err, "splice_text: " + st.error());
      return false;
    }
    return true;
  });
}

// Shared by the two update exports. The flag is cleared first and set only after the document has
// accepted the text, so it is valid on every return and callers need not initialise it.
static AutomergeBuffer UpdateText(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                                  const char* text, char** err, bool* ok) {
  *ok = false;
  if (doc == nullptr || text == nullptr) {
    SetError(err, "automerge_doc_update_text: null argument");
    return EmptyBuffer();
  }
  if (auto bad = CheckUtf8(text)) {
    SetError(err, "invalid text: " + *bad);
    return EmptyBuffer();
  }
  auto o = ResolveObj(doc, obj, obj_len);
  if (!o) {
    SetError(err, o.error());
    return EmptyBuffer();
  }
  // Compares the new text with the current one and edits only the difference, so marks on kept
  // characters stay. Identical text writes no change.
  auto ranges = doc->doc->UpdateText(*o, text);
  if (!ranges) {
    SetError(err, "update_text: " + ranges.error());
    return EmptyBuffer();
  }
  *ok = true;
  // Writes the ranges as pairs of start and exclusive end, counted in the new text: adding "ZZ" to
  // "abXcd" gives [[5,7]].
  OutBuffer out;
  out.Push('[');
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (i > 0) out.Push(',');
    out.Push('[');
    JsonUint(&out, (*ranges)[i].start);
    out.Push(',');
    JsonUint(&out, (*ranges)[i].end);
    out.Push(']');
  }
  out.Push(']');
  return out.Release();
}

bool automerge_doc_update_text(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len,
                               const char* text, char** err) {
  return Guarded(err, kFalse, [&] {
    bool ok;
    // This variant wants only success or failure, but the range buffer is built anyway and has to
    // be released here.
    automerge_buf_free(UpdateText(doc, obj, obj_len, text, err, &ok));
    return ok;
  });
}

AutomergeBuffer automerge_doc_update_text_ranges(AutomergeDoc* doc, const uint8_t* obj,
                                                 size_t obj_len, const char* text, char** err) {
  return Guarded(err, EmptyBuffer(), [&] {
    bool ok;
    // The flag is dropped, because a null buffer already tells the caller that the update failed.
    return UpdateText(doc, obj, obj_len, text, err, &ok);
  });
}

// Start and end count code points, and the end is exclusive. Arguments are checked in a fixed
// order: null, name, value, object id, expand, and last the range, which the document checks
// itself.
bool automerge_doc_mark(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len, const char* name,
                        size_t start, size_t end, uint8_t expand, const char* value, char** err) {
  return Guarded(err, kFalse, [&] {
    if (doc == nullptr || name == nullptr || value == nullptr) {
      SetError(err, "automerge_doc_mark: null argument");
      return false;
    }
    if (auto bad = CheckUtf8(name)) {
      SetError(err, "invalid name: " + *bad);
      return false;
    }
    if (auto bad = CheckUtf8(value)) {
      SetError(err, "invalid value: " + *bad);
      return false;
    }
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) {
      SetError(err, o.error());
      return false;
    }
    // Must come before the cast, so that only 0 to 3 reach the Expand type. It follows the object
    // id, so with both wrong the id error is the one reported.
    if (expand > 3) {
      SetError(err, "invalid expand value (0-3)");
      return false;
    }
    auto st = doc->doc->Mark(*o, name, start, end, static_cast<Expand>(expand), value);
    if (!st) {
      SetError(err, "mark: " + st.error());
      return false;
    }
    return true;
  });
}

AutomergeBuffer automerge_doc_marks(AutomergeDoc* doc, const uint8_t* obj, size_t obj_len) {
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr) return EmptyBuffer();
    auto o = ResolveObj(doc, obj, obj_len);
    if (!o) return EmptyBuffer();
    auto marks = doc->doc->Marks(*o, nullptr);
    // An object that is not a text, such as the root, ends here with a null buffer; for a text the
    // marks are written out as JSON.
    if (!marks) return EmptyBuffer();
    OutBuffer out;
    MarksJson(&out, *marks);
    return out.Release();
  });
}

}  // extern "C"

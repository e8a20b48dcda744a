/*
 * Wraps the C interface of crdt_native.h in Doc and SyncState, each holding one native handle. A
 * call turns its arguments into NUL-terminated copies or pointer and length pairs, and copies the
 * returned buffer or string into C++ memory before freeing the native one. Structured answers such
 * as marks, history and patches arrive as JSON and are decoded field by field, where one malformed
 * entry fails the whole answer. Native error texts become Result or Status errors, while simple
 * getters answer with an empty value instead. No lock is taken here, so sharing a document between
 * threads is left to the callers.
 */
#include "pkg/automerge/ffi/ffi.h"

#include <algorithm>
#include <optional>

#include "crdt_native.h"

namespace quirn::automerge::ffi {
namespace {

using base::json::Json;

// Returned by methods that can report an error; getters without a Result answer a closed document
// with an empty value, zero or false.
const char kClosed[] = "automerge ffi: doc is closed";

// A NUL-terminated copy that lives for the call; the C side sees the text up
// to its first NUL.
class CString {
 public:
  // The copy is needed because a string_view need not end in a NUL, which the C side relies on to
  // find the end.
  explicit CString(std::string_view s) : s_(s) {}
  const char* get() const { return s_.c_str(); }

 private:
  std::string s_;
};

// An empty id crosses as a null pointer with length 0, since data() of an empty vector gives no
// dependable pointer.
const uint8_t* ObjPtr(const ObjID& obj) { return obj.empty() ? nullptr : obj.data(); }

// Takes over the buffer: it is freed here even when empty, so a caller must not touch it
// afterwards. A null pointer and a zero length both give empty Bytes, and each caller decides
// whether that means nothing found, an empty list or a failure.
Bytes BufferToBytes(AutomergeBuffer buf) {
  Bytes out;
  if (buf.ptr != nullptr && buf.len != 0) out.assign(buf.ptr, buf.ptr + buf.len);
  automerge_buf_free(buf);
  return out;
}

// Takes over a native string and frees it after copying. Null gives nullopt while "" gives an
// empty string, so callers can tell an absent value from an empty one.
std::optional<std::string> TakeString(char* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  automerge_str_free(s);
  return out;
}

// Heads as one count × 32 byte buffer; a head of any other length is refused
// rather than letting the C side read past it.
Result<Bytes> FlattenHeads(const Heads& heads) {
  Bytes flat;
  // Two heads make 64 bytes, the second starting at byte 32. Callers pass the number of heads
  // beside the buffer, not its byte length, so each head must have exactly this size.
  flat.reserve(heads.size() * kHeadSize);
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].size() != kHeadSize) {
      return Failf("automerge ffi: head {} is {} bytes, want {}", i, heads[i].size(), kHeadSize);
    }
    flat.insert(flat.end(), heads[i].begin(), heads[i].end());
  }
  return flat;
}

// Points into flat, so the flattened heads must stay alive until the native call returns.
const uint8_t* HeadsPtr(const Bytes& flat) { return flat.empty() ? nullptr : flat.data(); }

// Parses by length, so the bytes need no closing NUL. Empty input is not valid JSON and would fail
// here, which is why callers deal with an empty buffer first; `what` names the call in the error.
Result<Json> ParseArray(const Bytes& bytes, std::string_view what) {
  auto parsed = base::json::Parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return Fail(Wrapf(parsed.error(), "automerge ffi: {} JSON", what));
  if (!parsed->is_array()) {
    return Fail(Wrapf(Error("not a JSON array"), "automerge ffi: {} JSON", what));
  }
  return std::move(*parsed);
}

// Fields of the wrong kind are refused like a malformed document.
Status FieldError(std::string_view what, std::string_view key) {
  return Fail(Wrapf(Errorf("field {} has the wrong type", base::json::EncodeString(key)),
                    "automerge ffi: {} JSON", what));
}

template <typename T>
Status ReadField(const Json& obj, std::string_view key, T* out, std::string_view what) {
  auto it = obj.find(key);
  // A missing or null field leaves *out untouched, so the default of the struct being filled stays
  // in place.
  if (it == obj.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return FieldError(what, key);
    *out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Whole numbers may arrive written as floats: 7.0 is read as 7, and a fraction is cut off, 7.9
    // also giving 7.
    if (!it->is_number()) return FieldError(what, key);
    *out = it->is_number_float() ? static_cast<int64_t>(it->template get<double>())
                                 : it->template get<int64_t>();
  } else if constexpr (std::is_same_v<T, Json>) {
    *out = *it;
    // Only a number at the top of the value is turned into a double; an array or object is copied
    // as it stands.
    if (out->is_number()) *out = out->template get<double>();
  }
  return Ok();
}

// Numbers in generic values are held as doubles.
Json Generic(const Json& v) {
  // A path such as ["content", 3] becomes ["content", 3.0]. Readers must therefore ask for a
  // double, and an integer beyond 2^53 may be rounded.
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Generic(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = Generic(e);
    return out;
  }
  // Strings, booleans and null have no number inside and pass through unchanged.
  return v;
}

// Shared by the mark lists and by the marks inside a patch. Absent fields keep the defaults of
// Mark, but a value that is not an object or a field of the wrong kind is an error.
Result<Mark> DecodeMark(const Json& v, std::string_view what) {
  Mark m;
  if (!v.is_object())
    return Fail(Wrapf(Error("mark is not an object"), "automerge ffi: {} JSON", what));
  QUIRN_RETURN_IF_ERROR(ReadField(v, "name", &m.Name, what));
  QUIRN_RETURN_IF_ERROR(ReadField(v, "start", &m.Start, what));
  QUIRN_RETURN_IF_ERROR(ReadField(v, "end", &m.End, what));
  QUIRN_RETURN_IF_ERROR(ReadField(v, "value", &m.Value, what));
  return m;
}

Result<std::vector<Mark>> DecodeMarks(const Bytes& bytes, std::string_view what) {
  std::vector<Mark> out;
  // An empty buffer counts as no marks, the same result as an empty JSON array.
  if (bytes.empty()) return out;
  QUIRN_ASSIGN_OR_RETURN(Json arr, ParseArray(bytes, what));
  for (const auto& v : arr) {
    QUIRN_ASSIGN_OR_RETURN(Mark m, DecodeMark(v, what));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Json>> GenericList(const Json& obj, std::string_view key,
                                      std::string_view what) {
  std::vector<Json> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  // FieldError gives a Status, so its error is taken out and wrapped again to fit this return
  // type.
  if (!it->is_array()) return Fail(FieldError(what, key).error());
  for (const auto& e : *it) out.push_back(Generic(e));
  return out;
}

}  // namespace

namespace internal {
// Takes over err and frees it through TakeString, so callers must not free it again. When the
// native side left no text, the call's name fills in: a null err with "mark" gives "automerge ffi:
// mark failed".
Error CError(char* err, std::string_view name) {
  if (auto text = TakeString(err)) return Errorf("automerge ffi: {}", *text);
  return Errorf("automerge ffi: {} failed", name);
}
}  // namespace internal

using internal::CError;

void SyncState::Close() {
  if (handle_ == nullptr) return;
  automerge_sync_state_free(handle_);
  // Clearing the handle makes a second Close do nothing instead of freeing the state twice.
  handle_ = nullptr;
}

std::shared_ptr<SyncState> NewSyncState() {
  return std::make_shared<SyncState>(automerge_sync_state_new());
}

// The new Doc takes over the native handle, which Close gives back.
std::shared_ptr<Doc> NewDoc() { return std::make_shared<Doc>(automerge_doc_new()); }

Result<std::shared_ptr<Doc>> LoadDoc(const Bytes& data) {
  if (data.empty()) return Fail("automerge ffi: cannot load empty data");
  char* err = nullptr;
  AutomergeDoc* handle = automerge_doc_load(data.data(), data.size(), &err);
  if (handle == nullptr) return Fail(CError(err, "doc_load"));
  // On success err still goes to the native free, so a text set beside a good result does not
  // leak. On failure CError has already freed it, so the two paths never free the same string. The
  // writing methods below follow the same split.
  automerge_str_free(err);
  return std::make_shared<Doc>(handle);
}

Result<StoredDoc> LoadStoredDoc(const uint8_t* data, size_t len) {
  if (len == 0) return Fail("automerge ffi: cannot load empty data");
  char* err = nullptr;
  StoredDoc out;
  // The native call fills whole and used directly in the result, which is returned only when a
  // document was loaded.
  AutomergeDoc* handle = automerge_doc_load_stored(data, len, &out.whole, &out.used, &err);
  if (handle == nullptr) return Fail(CError(err, "doc_load_stored"));
  automerge_str_free(err);
  out.doc = std::make_shared<Doc>(handle);
  return out;
}

void Doc::Close() {
  if (handle_ == nullptr) return;
  automerge_doc_free(handle_);
  // Must be cleared along with the free, so that a later Close finds nothing left to release.
  handle_ = nullptr;
}

Result<Bytes> Doc::Save() {
  if (closed()) return Fail(kClosed);
  return BufferToBytes(automerge_doc_save(handle_));
}

// Like Save, this native call has no error parameter: an empty buffer comes back as empty Bytes
// and success, so a caller that needs data must check the size.
Result<Bytes> Doc::SaveIncremental() {
  if (closed()) return Fail(kClosed);
  return BufferToBytes(automerge_doc_save_incremental(handle_));
}

// Zero also stands for a closed document, so it does not prove that an open one has no changes.
size_t Doc::ChangeCount() {
  if (closed()) return 0;
  return automerge_doc_change_count(handle_);
}

// The flag tells a stored empty string, {"", true}, from a key without a string, {"", false}.
// get_document_property relies on this to try GetInt next.
std::pair<std::string, bool> Doc::GetString(const ObjID& obj, std::string_view key) {
  if (closed()) return {"", false};
  CString k(key);
  auto s = TakeString(automerge_doc_get_string(handle_, ObjPtr(obj), obj.size(), k.get()));
  if (!s) return {"", false};
  return {std::move(*s), true};
}

std::pair<int64_t, bool> Doc::GetInt(const ObjID& obj, std::string_view key) {
  if (closed()) return {0, false};
  CString k(key);
  int64_t out = 0;
  // The native return value decides, not the number, so a stored 0 is still reported as found.
  if (!automerge_doc_get_int(handle_, ObjPtr(obj), obj.size(), k.get(), &out)) return {0, false};
  return {out, true};
}

std::pair<ObjID, bool> Doc::GetObjID(const ObjID& obj, std::string_view key) {
  if (closed()) return {{}, false};
  CString k(key);
  Bytes id = BufferToBytes(automerge_doc_get_obj_id(handle_, ObjPtr(obj), obj.size(), k.get()));
  // Read before id is moved away, since a moved-from vector no longer tells whether an id was
  // found.
  bool found = !id.empty();
  return {std::move(id), found};
}

// The index is cast to size_t without a check, so it must not be negative: -1 would reach the
// native side as the largest size_t.
std::pair<ObjID, bool> Doc::GetObjIDAtIndex(const ObjID& obj, int64_t index) {
  if (closed()) return {{}, false};
  Bytes id = BufferToBytes(automerge_doc_get_obj_id_at_index(handle_, ObjPtr(obj), obj.size(),
                                                             static_cast<size_t>(index)));
  bool found = !id.empty();
  return {std::move(id), found};
}

int64_t Doc::Length(const ObjID& obj) {
  if (closed()) return 0;
  return static_cast<int64_t>(automerge_doc_length(handle_, ObjPtr(obj), obj.size()));
}

// An empty buffer gives an empty list, while a single key that is not a string fails the whole
// call instead of being skipped.
Result<std::vector<std::string>> Doc::Keys(const ObjID& obj) {
  if (closed()) return Fail(kClosed);
  Bytes bytes = BufferToBytes(automerge_doc_keys(handle_, ObjPtr(obj), obj.size()));
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  QUIRN_ASSIGN_OR_RETURN(Json arr, ParseArray(bytes, "keys"));
  for (const auto& v : arr) {
    if (!v.is_string()) {
      return Fail(Wrap(Error("key is not a string"), "automerge ffi: keys JSON"));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Unlike GetString it has no flag: a closed document, a missing value and a stored empty string
// all give "".
std::string Doc::ListGetString(const ObjID& list, int64_t index, std::string_view key) {
  if (closed()) return "";
  CString k(key);
  return TakeString(automerge_doc_list_get_string(handle_, ObjPtr(list), list.size(),
                                                  static_cast<size_t>(index), k.get()))
      .value_or("");
}

// Both key and value cross as C strings, so whatever follows a NUL in either is not stored, and
// the call can still succeed.
Status Doc::PutString(const ObjID& obj, std::string_view key, std::string_view value) {
  if (closed()) return Fail(kClosed);
  CString k(key), v(value);
  char* err = nullptr;
  if (!automerge_doc_put_string(handle_, ObjPtr(obj), obj.size(), k.get(), v.get(), &err)) {
    return Fail(CError(err, "put_string"));
  }
  automerge_str_free(err);
  return Ok();
}

Status Doc::PutInt(const ObjID& obj, std::string_view key, int64_t value) {
  if (closed()) return Fail(kClosed);
  CString k(key);
  char* err = nullptr;
  if (!automerge_doc_put_int(handle_, ObjPtr(obj), obj.size(), k.get(), value, &err)) {
    return Fail(CError(err, "put_int"));
  }
  automerge_str_free(err);
  return Ok();
}

Status Doc::Delete(const ObjID& obj, std::string_view key) {
  if (closed()) return Fail(kClosed);
  CString k(key);
  char* err = nullptr;
  if (!automerge_doc_delete(handle_, ObjPtr(obj), obj.size(), k.get(), &err)) {
    return Fail(CError(err, "delete"));
  }
  automerge_str_free(err);
  return Ok();
}

namespace {
using PutObjectFn = AutomergeBuffer (*)(AutomergeDoc*, const uint8_t*, size_t, const char*, char**);
// Common part of the three object-creating methods, which differ only in the native function and
// the name used in errors. It works on the raw handle, so each caller checks closed() first.
Result<ObjID> PutObject(AutomergeDoc* doc, PutObjectFn fn, const ObjID& obj, std::string_view key,
                        std::string_view name) {
  CString k(key);
  char* err = nullptr;
  Bytes id = BufferToBytes(fn(doc, ObjPtr(obj), obj.size(), k.get(), &err));
  // There is no success flag here: an empty id is the sign of failure, and only then is err turned
  // into the error.
  if (id.empty()) return Fail(CError(err, name));
  automerge_str_free(err);
  return id;
}
}  // namespace

Result<ObjID> Doc::PutObjectText(const ObjID& obj, std::string_view key) {
  if (closed()) return Fail(kClosed);
  return PutObject(handle_, automerge_doc_put_object_text, obj, key, "put_object_text");
}

Result<ObjID> Doc::PutObjectList(const ObjID& obj, std::string_view key) {
  if (closed()) return Fail(kClosed);
  return PutObject(handle_, automerge_doc_put_object_list, obj, key, "put_object_list");
}

Result<ObjID> Doc::PutObjectMap(const ObjID& obj, std::string_view key) {
  if (closed()) return Fail(kClosed);
  return PutObject(handle_, automerge_doc_put_object_map, obj, key, "put_object_map");
}

// Does not go through PutObject because a list position takes the place of the key, but an empty
// id means failure here too.
Result<ObjID> Doc::InsertObjectMap(const ObjID& list, int64_t index) {
  if (closed()) return Fail(kClosed);
  char* err = nullptr;
  Bytes id = BufferToBytes(automerge_doc_insert_object_map(handle_, ObjPtr(list), list.size(),
                                                           static_cast<size_t>(index), &err));
  if (id.empty()) return Fail(CError(err, "insert_object_map"));
  automerge_str_free(err);
  return id;
}

Result<std::string> Doc::Text(const ObjID& obj) {
  if (closed()) return Fail(kClosed);
  auto s = TakeString(automerge_doc_text(handle_, ObjPtr(obj), obj.size()));
  // Only a null string is a failure; an empty text object gives "" and succeeds.
  if (!s) return Fail("automerge ffi: text failed or not a text object");
  return std::move(*s);
}

Status Doc::SpliceText(const ObjID& obj, int64_t pos, int64_t del, std::string_view text) {
  if (closed()) return Fail(kClosed);
  CString t(text);
  char* err = nullptr;
  if (!automerge_doc_splice_text(handle_, ObjPtr(obj), obj.size(), static_cast<long>(pos),
                                 static_cast<long>(del), t.get(), &err)) {
    return Fail(CError(err, "splice_text"));
  }
  automerge_str_free(err);
  return Ok();
}

// Takes the complete new text and leaves finding the difference to the native side. Text after a
// NUL would be lost in CString, which is why the create and set operations refuse such input
// before they get here.
Status Doc::UpdateText(const ObjID& obj, std::string_view text) {
  if (closed()) return Fail(kClosed);
  CString t(text);
  char* err = nullptr;
  if (!automerge_doc_update_text(handle_, ObjPtr(obj), obj.size(), t.get(), &err)) {
    return Fail(CError(err, "update_text"));
  }
  automerge_str_free(err);
  return Ok();
}

Result<std::vector<std::pair<int64_t, int64_t>>> Doc::UpdateTextRanges(const ObjID& obj,
                                                                       std::string_view text) {
  if (closed()) return Fail(kClosed);
  CString t(text);
  char* err = nullptr;
  Bytes bytes = BufferToBytes(
      automerge_doc_update_text_ranges(handle_, ObjPtr(obj), obj.size(), t.get(), &err));
  // Here an empty buffer means failure, unlike in the list readers. A successful call without
  // ranges must answer "[]", which parses to an empty vector.
  if (bytes.empty()) return Fail(CError(err, "update_text_ranges"));
  automerge_str_free(err);
  QUIRN_ASSIGN_OR_RETURN(Json arr, ParseArray(bytes, "update_text_ranges"));
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : arr) {
    // Stricter than ReadField: [0, 4] becomes the pair (0, 4), but [0, 4.0] is refused because the
    // second number is a float.
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer()) {
      return Fail(
          Wrap(Error("range is not a pair of integers"), "automerge ffi: update_text_ranges JSON"));
    }
    out.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
  }
  return out;
}

Status Doc::SetMark(const ObjID& obj, std::string_view name, int64_t start, int64_t end,
                    ExpandMark expand, std::string_view value) {
  if (closed()) return Fail(kClosed);
  CString n(name), v(value);
  char* err = nullptr;
  // The positions become size_t, so they must not be negative. The numeric values of ExpandMark
  // cross as they are and have to match what the native side expects.
  if (!automerge_doc_mark(handle_, ObjPtr(obj), obj.size(), n.get(), static_cast<size_t>(start),
                          static_cast<size_t>(end), static_cast<uint8_t>(expand), v.get(), &err)) {
    return Fail(CError(err, "mark"));
  }
  automerge_str_free(err);
  return Ok();
}

Result<std::vector<Mark>> Doc::Marks(const ObjID& obj) {
  if (closed()) return Fail(kClosed);
  return DecodeMarks(BufferToBytes(automerge_doc_marks(handle_, ObjPtr(obj), obj.size())), "marks");
}

Status Doc::Commit(std::string_view message, int64_t time_ms) {
  if (closed()) return Fail(kClosed);
  CString m(message);
  char* err = nullptr;
  if (!automerge_doc_commit(handle_, m.get(), time_ms, &err)) return Fail(CError(err, "commit"));
  automerge_str_free(err);
  return Ok();
}

// With no way to report an error, a closed document gives an empty list, the same as one without
// heads.
Heads Doc::GetHeads() {
  Heads out;
  if (closed()) return out;
  size_t count = 0;
  Bytes flat = BufferToBytes(automerge_doc_get_heads(handle_, &count));
  if (flat.empty()) return out;
  // Never read past what the C side handed over, whatever count says.
  size_t n = std::min(count, flat.size() / kHeadSize);
  // With count 3 but only 64 bytes, n is min(3, 2) = 2. Bytes left over after the last complete
  // head are dropped.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(flat.begin() + i * kHeadSize, flat.begin() + (i + 1) * kHeadSize);
  }
  return out;
}

// offset and limit are cast to size_t unchecked, so neither may be negative; the paging itself is
// done by the native call.
Result<std::vector<HistoryEntry>> Doc::History(int64_t offset, int64_t limit) {
  if (closed()) return Fail(kClosed);
  Bytes bytes = BufferToBytes(
      automerge_doc_history(handle_, static_cast<size_t>(offset), static_cast<size_t>(limit)));
  std::vector<HistoryEntry> out;
  if (bytes.empty()) return out;
  constexpr std::string_view kWhat = "history";
  QUIRN_ASSIGN_OR_RETURN(Json arr, ParseArray(bytes, kWhat));
  for (const auto& v : arr) {
    if (!v.is_object()) {
      return Fail(Wrap(Error("entry is not an object"), "automerge ffi: history JSON"));
    }
    // A fresh entry each round, so a field missing from one change shows its default and not the
    // value of the change before.
    HistoryEntry e;
    QUIRN_RETURN_IF_ERROR(ReadField(v, "hash", &e.Hash, kWhat));
    QUIRN_RETURN_IF_ERROR(ReadField(v, "message", &e.Message, kWhat));
    QUIRN_RETURN_IF_ERROR(ReadField(v, "timestamp", &e.Timestamp, kWhat));
    QUIRN_RETURN_IF_ERROR(ReadField(v, "actor", &e.Actor, kWhat));
    auto deps = v.find("deps");
    // Missing or null deps leave the list empty, but any other kind than an array of strings is
    // refused.
    if (deps != v.end() && !deps->is_null()) {
      if (!deps->is_array()) return Fail(FieldError(kWhat, "deps").error());
      for (const auto& d : *deps) {
        if (!d.is_string()) return Fail(FieldError(kWhat, "deps").error());
        e.Deps.push_back(d.get<std::string>());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> Doc::GetStringAt(const ObjID& obj, std::string_view key, const Heads& heads) {
  // A closed document answers "" as a success here, whereas TextAt reports it as an error. The
  // errors this method can return come from a head of the wrong length.
  if (closed()) return std::string();
  QUIRN_ASSIGN_OR_RETURN(Bytes flat, FlattenHeads(heads));
  CString k(key);
  return TakeString(automerge_doc_get_string_at(handle_, ObjPtr(obj), obj.size(), k.get(),
                                                HeadsPtr(flat), heads.size()))
      .value_or("");
}

Result<std::pair<int64_t, bool>> Doc::GetIntAt(const ObjID& obj, std::string_view key,
                                               const Heads& heads) {
  // Closed and missing both give {0, false} as a success; only badly sized heads make the Result
  // itself fail.
  if (closed()) return std::pair<int64_t, bool>{0, false};
  QUIRN_ASSIGN_OR_RETURN(Bytes flat, FlattenHeads(heads));
  CString k(key);
  int64_t out = 0;
  if (!automerge_doc_get_int_at(handle_, ObjPtr(obj), obj.size(), k.get(), HeadsPtr(flat),
                                heads.size(), &out)) {
    return std::pair<int64_t, bool>{0, false};
  }
  return std::pair<int64_t, bool>{out, true};
}

Result<std::string> Doc::TextAt(const ObjID& obj, const Heads& heads) {
  if (closed()) return Fail(kClosed);
  // Kept in a named variable because the native call reads the heads through a pointer into it.
  QUIRN_ASSIGN_OR_RETURN(Bytes flat, FlattenHeads(heads));
  auto s = TakeString(
      automerge_doc_text_at(handle_, ObjPtr(obj), obj.size(), HeadsPtr(flat), heads.size()));
  if (!s) return Fail("automerge ffi: text_at failed");
  return std::move(*s);
}

Result<std::vector<Mark>> Doc::MarksAt(const ObjID& obj, const Heads& heads) {
  if (closed()) return Fail(kClosed);
  QUIRN_ASSIGN_OR_RETURN(Bytes flat, FlattenHeads(heads));
  return DecodeMarks(BufferToBytes(automerge_doc_marks_at(handle_, ObjPtr(obj), obj.size(),
                                                          HeadsPtr(flat), heads.size())),
                     "marks_at");
}

// Has no error to return, so a closed document is passed over quietly. set_document_text calls it
// before editing the text.
void Doc::ResetDiffCursor() {
  if (closed()) return;
  automerge_doc_reset_diff_cursor(handle_);
}

Result<std::vector<Patch>> Doc::Diff(const Heads& before, const Heads& after, bool with_marks) {
  if (closed()) return Fail(kClosed);
  QUIRN_ASSIGN_OR_RETURN(Bytes b, FlattenHeads(before));
  QUIRN_ASSIGN_OR_RETURN(Bytes a, FlattenHeads(after));
  // Both native functions take the same arguments, so the choice is made once and the decoding
  // below serves either.
  auto diff = with_marks ? automerge_doc_diff : automerge_doc_diff_unmarked;
  // The counts are numbers of heads, not bytes: two heads travel as 64 bytes with a count of 2.
  Bytes bytes = BufferToBytes(diff(handle_, HeadsPtr(b), before.size(), HeadsPtr(a), after.size()));
  std::vector<Patch> out;
  // An empty buffer reads as no patches, not as a failure.
  if (bytes.empty()) return out;
  constexpr std::string_view kWhat = "diff";
  QUIRN_ASSIGN_OR_RETURN(Json arr, ParseArray(bytes, kWhat));
  for (const auto& v : arr) {
    if (!v.is_object()) {
      return Fail(Wrap(Error("patch is not an object"), "automerge ffi: diff JSON"));
    }
    Patch p;
    QUIRN_ASSIGN_OR_RETURN(p.Path, GenericList(v, "path", kWhat));
    QUIRN_RETURN_IF_ERROR(ReadField(v, "action", &p.Action, kWhat));
    QUIRN_RETURN_IF_ERROR(ReadField(v, "index", &p.Index, kWhat));
    // Assigned through Generic so numbers become doubles at every depth. Without a "value" key the
    // patch keeps its default.
    if (auto it = v.find("value"); it != v.end()) p.Value = Generic(*it);
    QUIRN_RETURN_IF_ERROR(ReadField(v, "length", &p.Length, kWhat));
    QUIRN_RETURN_IF_ERROR(ReadField(v, "key", &p.Key, kWhat));
    QUIRN_ASSIGN_OR_RETURN(p.Values, GenericList(v, "values", kWhat));
    // The marks key may be absent or null, which leaves the patch's list empty.
    if (auto it = v.find("marks"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(FieldError(kWhat, "marks").error());
      for (const auto& m : *it) {
        QUIRN_ASSIGN_OR_RETURN(Mark mark, DecodeMark(m, kWhat));
        p.Marks.push_back(std::move(mark));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
// One text for both handles, so the error does not say which of the two was closed.
const char kSyncClosed[] = "automerge ffi: doc or sync state is closed";
const char kEmptyMessage[] = "automerge ffi: empty sync message";
}  // namespace

Result<Bytes> Doc::GenerateSyncMessage(SyncState& state) {
  if (closed() || state.closed()) return Fail(kSyncClosed);
  // An empty message is returned as success. Callers must check for it before passing it on, since
  // the receiving methods refuse empty input.
  return BufferToBytes(automerge_generate_sync_message(handle_, state.handle()));
}

Result<bool> Doc::ReceiveSyncMessage(SyncState& state, const Bytes& msg) {
  if (closed() || state.closed()) return Fail(kSyncClosed);
  if (msg.empty()) return Fail(kEmptyMessage);
  char* err = nullptr;
  bool changed =
      automerge_receive_sync_message(handle_, state.handle(), msg.data(), msg.size(), &err);
  // The returned flag tells whether the document changed, so false is no failure; only a set err
  // is.
  if (err != nullptr) return Fail(CError(err, "receive_sync_message"));
  return changed;
}

Result<SyncResult> Doc::ReceiveAndRespond(SyncState& state, const Bytes& msg) {
  if (closed() || state.closed()) return Fail(kSyncClosed);
  if (msg.empty()) return Fail(kEmptyMessage);
  char* err = nullptr;
  AutomergeReceiveResult r =
      automerge_receive_and_respond(handle_, state.handle(), msg.data(), msg.size(), &err);
  if (err != nullptr) {
    // BufferToBytes is not reached on this path, so the response has to be freed here or it would
    // leak.
    automerge_buf_free(r.response);
    return Fail(CError(err, "receive_and_respond"));
  }
  // Copies and frees the response; an empty one becomes empty Bytes beside the changed flag.
  return SyncResult{r.changed, BufferToBytes(r.response)};
}

}  // namespace quirn::automerge::ffi

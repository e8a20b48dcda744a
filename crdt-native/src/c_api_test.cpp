/*
 * Drives the C interface of a CRDT document and compares the strings, JSON and error texts that
 * come back. A test builds a local Doc, which owns one document handle, then writes and reads
 * through it; returned strings and buffers pass through Take, TakeBuf or TakeBytes, which copy the
 * content and release the original. Error cases are mostly tables of closures run by ErrOf, which
 * supplies the error slot and returns what was written there. Tests share no state, but inside one
 * the order of writes, commits and reads matters, because asking for heads or saving closes the
 * pending change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crdt-native/src/frame.h"
#include "crdt_native.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes ownership of returned strings and buffers.
std::string Take(char* s) {
  // A null pointer becomes a visible marker, so an expectation can tell "no string" from an empty
  // string: a key holding "" reads as "", an absent key as "<null>".
  if (s == nullptr) return "<null>";
  std::string out(s);
  automerge_str_free(s);
  return out;
}

// For buffers that hold text. A null pointer becomes "<empty>", which keeps a refused call apart
// from a call that answered with the JSON "[]". The struct goes back whole, since
// automerge_buf_free looks at both ptr and cap.
std::string TakeBuf(AutomergeBuffer b) {
  std::string out(reinterpret_cast<const char*>(b.ptr), b.len);
  if (b.ptr == nullptr) out = "<empty>";
  automerge_buf_free(b);
  return out;
}

// For binary results such as object ids, heads and saved documents. A null buffer gives an empty
// vector, so a failed call shows up as an id or hash list of size zero.
std::vector<uint8_t> TakeBytes(AutomergeBuffer b) {
  std::vector<uint8_t> out(b.ptr, b.ptr + b.len);
  automerge_buf_free(b);
  return out;
}

// Owns one document handle and frees it at the end of the scope, also when an ASSERT leaves the
// test early. Use it as a local and pass it by reference: each instance frees its handle, so two
// must not hold the same one.
class Doc {
 public:
  Doc() : d_(automerge_doc_new()) {}
  // Adopts a handle made elsewhere, as automerge_doc_load returns it. It may be null after a
  // failed load; the destructor copes with that, but get() has to be checked before the other
  // helpers are used.
  explicit Doc(AutomergeDoc* d) : d_(d) {}
  ~Doc() { automerge_doc_free(d_); }
  AutomergeDoc* get() const { return d_; }
  // Creates a text object under the key in the root map, which a null id of length 0 stands for.
  // The returned id bytes are what Splice, Read and Marks expect as their first argument.
  std::vector<uint8_t> Text(const char* key) {
    char* err = nullptr;
    auto id = TakeBytes(automerge_doc_put_object_text(d_, nullptr, 0, key, &err));
    EXPECT_EQ(err, nullptr);
    return id;
  }
  // Counts pos and del in code points, not bytes; a null s deletes without inserting. The ASSERT
  // leaves only this helper, so a test goes on after a failed splice, though it is marked as
  // failed. Take(err) runs only on failure, when there is a message to print and release.
  void Splice(const std::vector<uint8_t>& t, long pos, long del, const char* s) {
    char* err = nullptr;
    ASSERT_TRUE(automerge_doc_splice_text(d_, t.data(), t.size(), pos, del, s, &err)) << Take(err);
  }
  std::string Read(const std::vector<uint8_t>& t) {
    return Take(automerge_doc_text(d_, t.data(), t.size()));
  }
  std::string Marks(const std::vector<uint8_t>& t) {
    return TakeBuf(automerge_doc_marks(d_, t.data(), t.size()));
  }
  // Returns the head hashes joined together, 32 bytes each. Calling it closes a pending change, so
  // it is not a neutral read: a later write lands in a new change.
  std::vector<uint8_t> Heads(size_t* count = nullptr) {
    size_t n = 0;
    auto h = TakeBytes(automerge_doc_get_heads(d_, &n));
    if (count) *count = n;
    return h;
  }
  // The newest change comes first. An offset skips that many changes from the newest, and a limit
  // of 0 means no limit, so the defaults return the whole history.
  std::string History(size_t offset = 0, size_t limit = 0) {
    return TakeBuf(automerge_doc_history(d_, offset, limit));
  }
  // Succeeds even when there is nothing to commit; in that case no change is added. A null msg is
  // allowed and is recorded as an empty message.
  void Commit(const char* msg, int64_t t = 0) {
    ASSERT_TRUE(automerge_doc_commit(d_, msg, t, nullptr));
  }

 private:
  AutomergeDoc* d_;
};

// Runs an export that writes `err` and answers the text it wrote.
std::string ErrOf(const std::function<void(char**)>& call) {
  // Starts as null, so a call that reports nothing yields "<null>" and fails the comparison
  // instead of leaving an undefined pointer to read.
  char* err = nullptr;
  call(&err);
  return Take(err);
}

// Pins the texts for null arguments, which carry the full export name. Functions that take a key
// or value say "null argument", those for which only the document is checked say "null doc". A
// null object id is not an error here, because it stands for the root.
TEST(CInterface, NullTexts) {
  Doc doc;
  const uint8_t bytes[1] = {1};
  struct Case {
    const char* want;
    std::function<void(char**)> call;
  };
  // Closures whose export returns a buffer or a document hand the result straight to TakeBuf or
  // automerge_doc_free, so a case that unexpectedly succeeds does not leak either. Loading is
  // refused both for a null pointer with length 3 and for a real pointer with length 0.
  std::vector<Case> cases = {
      {"automerge_doc_load: null or empty data",
       [](char** e) { automerge_doc_free(automerge_doc_load(nullptr, 3, e)); }},
      {"automerge_doc_load: null or empty data",
       [&](char** e) { automerge_doc_free(automerge_doc_load(bytes, 0, e)); }},
      {"automerge_doc_put_string: null argument",
       [](char** e) { automerge_doc_put_string(nullptr, nullptr, 0, "k", "v", e); }},
      {"automerge_doc_put_string: null argument",
       [&](char** e) { automerge_doc_put_string(doc.get(), nullptr, 0, "k", nullptr, e); }},
      {"automerge_doc_put_int: null argument",
       [&](char** e) { automerge_doc_put_int(doc.get(), nullptr, 0, nullptr, 1, e); }},
      {"automerge_doc_put_object_map: null argument",
       [&](char** e) { TakeBuf(automerge_doc_put_object_map(doc.get(), nullptr, 0, nullptr, e)); }},
      {"automerge_doc_put_object_list: null argument",
       [](char** e) { TakeBuf(automerge_doc_put_object_list(nullptr, nullptr, 0, "k", e)); }},
      {"automerge_doc_put_object_text: null argument",
       [](char** e) { TakeBuf(automerge_doc_put_object_text(nullptr, nullptr, 0, "k", e)); }},
      {"automerge_doc_insert_object_map: null doc",
       [](char** e) { TakeBuf(automerge_doc_insert_object_map(nullptr, nullptr, 0, 0, e)); }},
      {"automerge_doc_delete: null argument",
       [&](char** e) { automerge_doc_delete(doc.get(), nullptr, 0, nullptr, e); }},
      {"automerge_doc_splice_text: null doc",
       [](char** e) { automerge_doc_splice_text(nullptr, nullptr, 0, 0, 0, "x", e); }},
      {"automerge_doc_update_text: null argument",
       [&](char** e) { automerge_doc_update_text(doc.get(), nullptr, 0, nullptr, e); }},
      {"automerge_doc_mark: null argument",
       [&](char** e) { automerge_doc_mark(doc.get(), nullptr, 0, "n", 0, 1, 0, nullptr, e); }},
      {"automerge_doc_commit: null doc",
       [](char** e) { automerge_doc_commit(nullptr, "m", 0, e); }},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(c.call), c.want);
  // With err NULL nothing is written and nothing leaks.
  EXPECT_FALSE(automerge_doc_put_string(nullptr, nullptr, 0, "k", "v", nullptr));
}

// Pins which argument the message names and where decoding stopped. The index is the number of
// good bytes before the fault, the count is how many bytes the broken sequence spans.
TEST(CInterface, Utf8ErrorTexts) {
  Doc doc;
  auto t = doc.Text("t");
  // 'a' is good and 0xFF cannot start a character, which gives 1 byte from index 1. The same bytes
  // serve below as key, text, mark name and mark value.
  const char bad_key[] = {'a', static_cast<char>(0xFF), 0};
  // 0xE2 opens a three-byte character, but the terminator follows after two of them. The input
  // ends inside the character, so the message says "incomplete" and gives index 2, after "ab",
  // without a byte count.
  const char incomplete[] = {'a', 'b', static_cast<char>(0xE2), static_cast<char>(0x82), 0};
  // Here 0xE2 0x82 is a correct start but 'x' is no continuation byte, so the two bytes before it
  // are reported as the invalid sequence from index 0.
  const char bad_third[] = {static_cast<char>(0xE2), static_cast<char>(0x82), 'x', 0};
  const std::string invalid1 = "invalid utf-8 sequence of 1 bytes from index 1";
  struct Case {
    std::string want;
    std::function<void(char**)> call;
  };
  std::vector<Case> cases = {
      {"invalid key: " + invalid1,
       [&](char** e) { automerge_doc_put_string(doc.get(), nullptr, 0, bad_key, "v", e); }},
      {"invalid key: " + invalid1,
       [&](char** e) { automerge_doc_put_int(doc.get(), nullptr, 0, bad_key, 1, e); }},
      {"invalid key: " + invalid1,
       [&](char** e) { TakeBuf(automerge_doc_put_object_map(doc.get(), nullptr, 0, bad_key, e)); }},
      {"invalid key: " + invalid1,
       [&](char** e) {
         TakeBuf(automerge_doc_put_object_list(doc.get(), nullptr, 0, bad_key, e));
       }},
      {"invalid key: " + invalid1,
       [&](char** e) {
         TakeBuf(automerge_doc_put_object_text(doc.get(), nullptr, 0, bad_key, e));
       }},
      {"invalid key: " + invalid1,
       [&](char** e) { automerge_doc_delete(doc.get(), nullptr, 0, bad_key, e); }},
      {"invalid value: incomplete utf-8 byte sequence from index 2",
       [&](char** e) { automerge_doc_put_string(doc.get(), nullptr, 0, "k", incomplete, e); }},
      {"invalid text: invalid utf-8 sequence of 2 bytes from index 0",
       [&](char** e) {
         automerge_doc_splice_text(doc.get(), t.data(), t.size(), 0, 0, bad_third, e);
       }},
      {"invalid text: " + invalid1,
       [&](char** e) { automerge_doc_update_text(doc.get(), t.data(), t.size(), bad_key, e); }},
      {"invalid name: " + invalid1,
       [&](char** e) {
         automerge_doc_mark(doc.get(), t.data(), t.size(), bad_key, 0, 0, 0, "v", e);
       }},
      {"invalid value: " + invalid1,
       [&](char** e) {
         automerge_doc_mark(doc.get(), t.data(), t.size(), "n", 0, 0, 0, bad_key, e);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(c.call), c.want);
  // Surrogates and overlong forms are not UTF-8 either.
  const char surrogate[] = {static_cast<char>(0xED), static_cast<char>(0xA0),
                            static_cast<char>(0x80), 0};
  const char overlong[] = {static_cast<char>(0xC0), static_cast<char>(0xAF), 0};
  // After 0xED the second byte may be at most 0x9F, so 0xA0 breaks the sequence after one byte.
  // 0xC0 cannot begin a character at all. Both therefore report 1 byte from index 0.
  EXPECT_EQ(
      ErrOf([&](char** e) { automerge_doc_put_string(doc.get(), nullptr, 0, surrogate, "", e); }),
      "invalid key: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(
      ErrOf([&](char** e) { automerge_doc_put_string(doc.get(), nullptr, 0, overlong, "", e); }),
      "invalid key: invalid utf-8 sequence of 1 bytes from index 0");
}

// Errors raised by the document itself get a short prefix without "automerge_doc_". Only the
// prefix is compared; the remainder is worded by the document library.
TEST(CInterface, LibraryErrorPrefixes) {
  Doc doc;
  // The text and the list stay empty and are used as the wrong kind of object: neither takes a
  // string key, and a list cannot be updated as text. Being empty also puts index 1, position 1
  // and the mark range 0 to 1 out of bounds.
  auto t = doc.Text("t");
  auto l = TakeBytes(automerge_doc_put_object_list(doc.get(), nullptr, 0, "l", nullptr));
  struct Case {
    std::string prefix;
    std::function<void(char**)> call;
  };
  std::vector<Case> cases = {
      {"put_string: ",
       [&](char** e) { automerge_doc_put_string(doc.get(), t.data(), t.size(), "k", "v", e); }},
      {"put_int: ",
       [&](char** e) { automerge_doc_put_int(doc.get(), l.data(), l.size(), "k", 1, e); }},
      {"put_object_map: ",
       [&](char** e) {
         TakeBuf(automerge_doc_put_object_map(doc.get(), t.data(), t.size(), "k", e));
       }},
      {"put_object_list: ",
       [&](char** e) {
         TakeBuf(automerge_doc_put_object_list(doc.get(), l.data(), l.size(), "k", e));
       }},
      {"put_object_text: ",
       [&](char** e) {
         TakeBuf(automerge_doc_put_object_text(doc.get(), t.data(), t.size(), "k", e));
       }},
      {"insert_object_map: ",
       [&](char** e) { TakeBuf(automerge_doc_insert_object_map(doc.get(), nullptr, 0, 0, e)); }},
      {"insert_object_map: ",
       [&](char** e) {
         TakeBuf(automerge_doc_insert_object_map(doc.get(), l.data(), l.size(), 1, e));
       }},
      {"delete: ", [&](char** e) { automerge_doc_delete(doc.get(), t.data(), t.size(), "k", e); }},
      {"splice_text: ",
       [&](char** e) { automerge_doc_splice_text(doc.get(), t.data(), t.size(), 1, 0, "x", e); }},
      {"splice_text: ",
       [&](char** e) { automerge_doc_splice_text(doc.get(), t.data(), t.size(), -1, 0, "x", e); }},
      {"splice_text: ",
       [&](char** e) { automerge_doc_splice_text(doc.get(), nullptr, 0, 0, 0, "x", e); }},
      {"update_text: ",
       [&](char** e) { automerge_doc_update_text(doc.get(), l.data(), l.size(), "x", e); }},
      {"mark: ",
       [&](char** e) { automerge_doc_mark(doc.get(), t.data(), t.size(), "n", 0, 1, 0, "v", e); }},
      {"mark: ",
       [&](char** e) { automerge_doc_mark(doc.get(), nullptr, 0, "n", 0, 0, 0, "v", e); }},
      {"invalid obj_id: ",
       [&](char** e) {
         // A single 0x10 is the root id, but two of them do not decode. That failure comes from
         // resolving the id, before put_string does any work, so its message has no "put_string: "
         // prefix.
         const uint8_t two[2] = {0x10, 0x10};
         automerge_doc_put_string(doc.get(), two, 2, "k", "v", e);
       }},
  };
  for (const auto& c : cases) EXPECT_THAT(ErrOf(c.call), StartsWith(c.prefix));
}

// Fixes the order of two checks in automerge_doc_mark. With a good id an expand value of 4 is
// reported; with a bad id and the same 4, the id error wins. The text "abc" makes the range 0 to 1
// valid, so it cannot be the cause.
TEST(CInterface, ExpandByteIsCheckedAfterTheObjectId) {
  Doc doc;
  auto t = doc.Text("t");
  doc.Splice(t, 0, 0, "abc");
  EXPECT_EQ(ErrOf([&](char** e) {
              automerge_doc_mark(doc.get(), t.data(), t.size(), "n", 0, 1, 4, "v", e);
            }),
            "invalid expand value (0-3)");
  const uint8_t bad[2] = {0x10, 0x10};
  EXPECT_THAT(ErrOf([&](char** e) { automerge_doc_mark(doc.get(), bad, 2, "n", 0, 1, 4, "v", e); }),
              StartsWith("invalid obj_id: "));
}

// The root can be given as a null pointer with length 0, as the single byte 0x10, or as any
// pointer with length 0. Each value is written through one form and read through another, which
// shows that they reach the same map.
TEST(CInterface, RootObjectForms) {
  Doc doc;
  const uint8_t root = 0x10;
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), &root, 1, "a", "1", nullptr));
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), &root, 0, "b", "2", nullptr));
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "a")), "1");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), &root, 1, "b")), "2");
  EXPECT_EQ(TakeBuf(automerge_doc_keys(doc.get(), nullptr, 0)), "[\"a\",\"b\"]");
}

// Reads are strict about kind: an integer is not rendered as a string and the string "5" is not
// parsed as an integer. A text object is the exception, since get_string returns its content.
TEST(CInterface, MapValuesAndKinds) {
  Doc doc;
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "s", "", nullptr));
  ASSERT_TRUE(automerge_doc_put_int(doc.get(), nullptr, 0, "i", -7, nullptr));
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "five", "5", nullptr));
  auto t = doc.Text("t");
  doc.Splice(t, 0, 0, "hello");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "s")), "");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "i")), "<null>");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "t")), "hello");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "missing")), "<null>");
  // Preset to 42 so that the failed read of "five" can be seen to leave the output untouched.
  int64_t out = 42;
  EXPECT_FALSE(automerge_doc_get_int(doc.get(), nullptr, 0, "five", &out));
  EXPECT_EQ(out, 42);
  EXPECT_TRUE(automerge_doc_get_int(doc.get(), nullptr, 0, "i", &out));
  EXPECT_EQ(out, -7);
  EXPECT_EQ(TakeBytes(automerge_doc_get_obj_id(doc.get(), nullptr, 0, "t")), t);
  // "s" holds a plain string and so has no object id; the answer is a null buffer, not an error.
  EXPECT_EQ(TakeBuf(automerge_doc_get_obj_id(doc.get(), nullptr, 0, "s")), "<empty>");
  // A new text at the same key is a new, empty object.
  auto t2 = doc.Text("t");
  // Writing the key again replaces the object instead of clearing it. The id held in t still names
  // the old text, so code that keeps ids must fetch the new one.
  EXPECT_NE(t2, t);
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "t")), "");
  EXPECT_EQ(TakeBytes(automerge_doc_get_obj_id(doc.get(), nullptr, 0, "t")), t2);
  ASSERT_TRUE(automerge_doc_delete(doc.get(), nullptr, 0, "s", nullptr));
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "s")), "<null>");
  // Keys are escaped as the interface says.
  ASSERT_TRUE(automerge_doc_put_int(doc.get(), nullptr, 0, "q\"\\\n\x01<ñ", 1, nullptr));
  EXPECT_THAT(TakeBuf(automerge_doc_keys(doc.get(), nullptr, 0)),
              HasSubstr("\"q\\\"\\\\\\n\\u0001<ñ\""));
}

TEST(CInterface, ListsOfMaps) {
  Doc doc;
  auto l = TakeBytes(automerge_doc_put_object_list(doc.get(), nullptr, 0, "items", nullptr));
  EXPECT_EQ(automerge_doc_length(doc.get(), l.data(), l.size()), 0u);
  auto m0 = TakeBytes(automerge_doc_insert_object_map(doc.get(), l.data(), l.size(), 0, nullptr));
  auto m1 = TakeBytes(automerge_doc_insert_object_map(doc.get(), l.data(), l.size(), 1, nullptr));
  // Inserting at 0 pushes the earlier maps back, so the order is now mf, m0, m1. The ids keep
  // naming the same maps: writing through m1 is read at index 2, and index 1 returns the id of m0.
  auto mf = TakeBytes(automerge_doc_insert_object_map(doc.get(), l.data(), l.size(), 0, nullptr));
  ASSERT_FALSE(m0.empty());
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), m1.data(), m1.size(), "k", "second", nullptr));
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), mf.data(), mf.size(), "k", "first", nullptr));
  EXPECT_EQ(automerge_doc_length(doc.get(), l.data(), l.size()), 3u);
  EXPECT_EQ(Take(automerge_doc_list_get_string(doc.get(), l.data(), l.size(), 0, "k")), "first");
  EXPECT_EQ(Take(automerge_doc_list_get_string(doc.get(), l.data(), l.size(), 2, "k")), "second");
  // With three elements index 3 is one past the end; a read there gives null.
  EXPECT_EQ(Take(automerge_doc_list_get_string(doc.get(), l.data(), l.size(), 3, "k")), "<null>");
  EXPECT_EQ(TakeBytes(automerge_doc_get_obj_id_at_index(doc.get(), l.data(), l.size(), 1)), m0);
}

// Lengths, splice positions and mark ranges count code points. "añ😀" is 1 + 2 + 4 = 7 bytes and
// would be 4 units in UTF-16, but its length here is 3.
TEST(CInterface, CodePointsCount) {
  Doc doc;
  auto t = doc.Text("t");
  doc.Splice(t, 0, 0, "añ😀");
  EXPECT_EQ(automerge_doc_length(doc.get(), t.data(), t.size()), 3u);
  ASSERT_TRUE(automerge_doc_mark(doc.get(), t.data(), t.size(), "m", 0, 3, 0, "v", nullptr));
  EXPECT_EQ(doc.Marks(t), R"([{"end":3,"name":"m","start":0,"value":"v"}])");
  // The mark covers 0 to 3 with expand 0, so the "b" typed at its end stays outside. Deleting one
  // code point at 1 then removes the two bytes of 'ñ' and shrinks the mark to 0 to 2.
  doc.Splice(t, 3, 0, "b");
  doc.Splice(t, 1, 1, nullptr);
  EXPECT_EQ(doc.Read(t), "a😀b");
  // Position 2 lies right after the emoji, again at the end of the mark, so the range must still
  // be 0 to 2 afterwards.
  doc.Splice(t, 2, 0, "€");
  EXPECT_EQ(doc.Read(t), "a😀€b");
  EXPECT_EQ(doc.Marks(t), R"([{"end":2,"name":"m","start":0,"value":"v"}])");
}

// Expand 0 grows at neither end, 1 only at the start, 2 only at the end and 3 at both. Every case
// types one character at each end of a mark and checks the range after each step.
TEST(CInterface, ExpandModesAtBothEnds) {
  struct Case {
    uint8_t expand;
    const char* want_start;  // after typing X at the mark's start
    const char* want_end;    // after typing Y at the mark's end
  };
  const Case cases[] = {
      {0, R"([{"end":6,"name":"m","start":3,"value":"v"}])",
       R"([{"end":6,"name":"m","start":3,"value":"v"}])"},
      {1, R"([{"end":6,"name":"m","start":2,"value":"v"}])",
       R"([{"end":6,"name":"m","start":2,"value":"v"}])"},
      {2, R"([{"end":6,"name":"m","start":3,"value":"v"}])",
       R"([{"end":7,"name":"m","start":3,"value":"v"}])"},
      {3, R"([{"end":6,"name":"m","start":2,"value":"v"}])",
       R"([{"end":7,"name":"m","start":2,"value":"v"}])"},
  };
  for (const Case& c : cases) {
    // A new document per case, so marks and edits from one mode cannot shift the positions of the
    // next.
    Doc doc;
    auto t = doc.Text("t");
    doc.Splice(t, 0, 0, "abcdefg");
    ASSERT_TRUE(
        automerge_doc_mark(doc.get(), t.data(), t.size(), "m", 2, 5, c.expand, "v", nullptr));
    // The mark covers "cde", 2 to 5. X at 2 moves the letters by one: taken in, the mark is 2 to
    // 6, left out it is 3 to 6. The end is 6 in both cases, which is why Y can go in at 6 for
    // every mode.
    doc.Splice(t, 2, 0, "X");
    EXPECT_EQ(doc.Marks(t), c.want_start) << int(c.expand);
    doc.Splice(t, 6, 0, "Y");
    EXPECT_EQ(doc.Marks(t), c.want_end) << int(c.expand);
  }
  // At the very start and end of the text.
  Doc doc;
  auto t = doc.Text("t");
  doc.Splice(t, 0, 0, "ab");
  ASSERT_TRUE(automerge_doc_mark(doc.get(), t.data(), t.size(), "m", 0, 2, 3, "v", nullptr));
  // The mark covers the whole text, so there is no neighbouring character on either side. "<"
  // makes it 0 to 3 and ">" at 3 makes it 0 to 4.
  doc.Splice(t, 0, 0, "<");
  doc.Splice(t, 3, 0, ">");
  EXPECT_EQ(doc.Marks(t), R"([{"end":4,"name":"m","start":0,"value":"v"}])");
  // The root is a map, not a text, and answers with a null buffer instead of an empty JSON list.
  EXPECT_EQ(TakeBuf(automerge_doc_marks(doc.get(), nullptr, 0)), "<empty>");
}

// Updating to a new text must edit only what differs, so that marks on the kept characters
// survive. From "abcd" to "abXcd" just the X goes in at 2, where one mark ends and the other
// begins; with expand 0 neither takes it, giving 0 to 2 and 3 to 5.
TEST(CInterface, UpdateTextKeepsMarkedRuns) {
  Doc doc;
  auto t = doc.Text("t");
  doc.Splice(t, 0, 0, "abcd");
  ASSERT_TRUE(automerge_doc_mark(doc.get(), t.data(), t.size(), "m", 0, 2, 0, "left", nullptr));
  ASSERT_TRUE(automerge_doc_mark(doc.get(), t.data(), t.size(), "m", 2, 4, 0, "right", nullptr));
  doc.Commit("c1");
  ASSERT_TRUE(automerge_doc_update_text(doc.get(), t.data(), t.size(), "abXcd", nullptr));
  EXPECT_EQ(doc.Read(t), "abXcd");
  EXPECT_EQ(doc.Marks(t), R"([{"end":2,"name":"m","start":0,"value":"left"},)"
                          R"({"end":5,"name":"m","start":3,"value":"right"}])");
  // Taking the heads closes the first update. Updating to the identical text must then write
  // nothing, or the second call to Heads would return a different hash.
  auto heads = doc.Heads();
  ASSERT_TRUE(automerge_doc_update_text(doc.get(), t.data(), t.size(), "abXcd", nullptr));
  EXPECT_EQ(doc.Heads(), heads);
  // Ranges refer to the new text and exclude their end: "ZZ" is added behind five characters and
  // occupies 5 to 7.
  EXPECT_EQ(
      TakeBuf(automerge_doc_update_text_ranges(doc.get(), t.data(), t.size(), "abXcdZZ", nullptr)),
      "[[5,7]]");
}

TEST(CInterface, PendingChangeIsClosedBySaveAndHeads) {
  Doc doc;
  // Preset to 99 to show that the count is written as 0 even when there are no heads and the
  // buffer is null.
  size_t count = 99;
  EXPECT_EQ(TakeBuf(automerge_doc_get_heads(doc.get(), &count)), "<empty>");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(doc.History(), "[]");
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "k", "v", nullptr));
  // Asking for heads turns the pending write into a change, with an empty message and timestamp 0
  // as no commit supplied any. One head of 32 bytes is the result.
  auto h1 = doc.Heads(&count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(h1.size(), 32u);
  EXPECT_THAT(doc.History(), HasSubstr("\"message\":\"\",\"timestamp\":0}"));
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "k", "w", nullptr));
  auto saved = TakeBytes(automerge_doc_save(doc.get()));
  auto h2 = doc.Heads();
  EXPECT_NE(h2, h1);
  // Nothing is pending by now, so saving a second time must not add a change; the heads stay at
  // h2.
  auto saved_again = TakeBytes(automerge_doc_save(doc.get()));
  EXPECT_EQ(doc.Heads(), h2);
  Doc a(automerge_doc_load(saved.data(), saved.size(), nullptr));
  Doc b(automerge_doc_load(saved_again.data(), saved_again.size(), nullptr));
  // The first bytes were saved before Heads was called, so finding h2 in the loaded copy shows
  // that the save itself closed the second write.
  EXPECT_EQ(a.Heads(), h2);
  EXPECT_EQ(b.Heads(), h2);
}

// Four commits with awkward messages and times: a null message, invalid UTF-8, an empty one and
// one with a line break, at times that include a negative one. The first three messages are
// recorded as empty.
TEST(CInterface, CommitsAndHistoryPaging) {
  Doc doc;
  doc.Commit("nothing pending");
  EXPECT_EQ(doc.History(), "[]");
  const char bad_utf8[] = {'x', static_cast<char>(0xFF), 0};
  struct Step {
    const char* msg;
    int64_t time;
  } steps[] = {{nullptr, 0}, {bad_utf8, -5}, {"", 7}, {"line\nbreak", 1700000000000}};
  std::vector<std::string> hashes;
  for (const Step& s : steps) {
    // Each round needs a write of its own, since a commit without pending operations adds nothing
    // to the history.
    ASSERT_TRUE(automerge_doc_put_int(doc.get(), nullptr, 0, "n", s.time, nullptr));
    doc.Commit(s.msg, s.time);
    doc.Commit("again");  // nothing pending: no change
    auto h = doc.Heads();
    std::string hex;
    // Turns each byte into two lowercase hex digits, high half first: 0xAB gives index 10, 'a',
    // then index 11, 'b'. The history prints hashes in this form.
    for (uint8_t b : h) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    hashes.push_back(hex);
  }
  std::string all = doc.History();
  EXPECT_THAT(all, StartsWith("[{\"actor\":\""));
  // The newest change names the one before it as its only dependency, and the line break appears
  // escaped. The oldest change has no dependencies, and the "]" in its pattern shows that it
  // closes the list.
  EXPECT_THAT(all, HasSubstr("\"deps\":[\"" + hashes[2] + "\"],\"hash\":\"" + hashes[3] +
                             "\",\"message\":\"line\\nbreak\",\"timestamp\":1700000000000}"));
  EXPECT_THAT(all, HasSubstr("\"deps\":[],\"hash\":\"" + hashes[0] +
                             "\",\"message\":\"\",\"timestamp\":0}]"));
  EXPECT_THAT(all, HasSubstr("\"hash\":\"" + hashes[1] + "\",\"message\":\"\",\"timestamp\":-5}"));
  // Skips the newest change and takes one, which is the third commit. Its own entry must be there,
  // while the fourth may not appear as a "hash".
  std::string page = doc.History(1, 1);
  EXPECT_THAT(page, HasSubstr(hashes[2]));
  EXPECT_THAT(page, Not(HasSubstr("\"hash\":\"" + hashes[3])));
  EXPECT_EQ(page.front(), '[');
  // A change is printed as one flat object, so counting opening braces counts changes.
  EXPECT_EQ(std::count(page.begin(), page.end(), '{'), 1);
  EXPECT_EQ(doc.History(4, 0), "[]");
  EXPECT_EQ(doc.History(10, 2), "[]");
  EXPECT_EQ(std::count(all.begin(), all.end(), '{'), 4);
  // The oldest hash also occurs as a dependency of the second change, so the search includes the
  // "hash" label to find its own entry. Newest first means that hashes[3] comes earlier.
  EXPECT_EQ(all.find(hashes[3]) < all.find("\"hash\":\"" + hashes[0]), true);
}

// Builds two committed versions and one uncommitted write, then reads at the heads of each
// version. The values differ between the versions, so a read at the wrong heads is noticed.
TEST(CInterface, ReadsAtPastHeads) {
  Doc doc;
  auto t = doc.Text("t");
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "k", "one", nullptr));
  ASSERT_TRUE(automerge_doc_put_int(doc.get(), nullptr, 0, "i", 1, nullptr));
  doc.Splice(t, 0, 0, "first");
  ASSERT_TRUE(automerge_doc_mark(doc.get(), t.data(), t.size(), "m", 0, 5, 0, "v1", nullptr));
  doc.Commit("v1", 1);
  auto v1 = doc.Heads();
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "k", "two", nullptr));
  ASSERT_TRUE(automerge_doc_delete(doc.get(), nullptr, 0, "i", nullptr));
  // Deletes all five marked characters along with the text, which is why the mark is present at v1
  // and gone at v2.
  doc.Splice(t, 0, 5, "second");
  doc.Commit("v2", 2);
  auto v2 = doc.Heads();
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "k", "pending", nullptr));

  // The export wants a number of hashes, not bytes, hence the division by 32. An empty vector
  // passes zero heads, which reads as a document without content.
  auto str_at = [&](const char* key, const std::vector<uint8_t>& h) {
    return Take(automerge_doc_get_string_at(doc.get(), nullptr, 0, key, h.data(), h.size() / 32));
  };
  EXPECT_EQ(str_at("k", v1), "one");
  EXPECT_EQ(str_at("k", v2), "two");
  EXPECT_EQ(str_at("t", v1), "first");  // a text object, read as of the heads
  EXPECT_EQ(str_at("t", v2), "second");
  EXPECT_EQ(str_at("k", {}), "<null>");
  int64_t out = 9;
  EXPECT_TRUE(automerge_doc_get_int_at(doc.get(), nullptr, 0, "i", v1.data(), 1, &out));
  EXPECT_EQ(out, 1);
  // Reset, because the two reads that follow must fail without writing: "i" is deleted by v2, and
  // "k" is a string at v1.
  out = 9;
  EXPECT_FALSE(automerge_doc_get_int_at(doc.get(), nullptr, 0, "i", v2.data(), 1, &out));
  EXPECT_FALSE(automerge_doc_get_int_at(doc.get(), nullptr, 0, "k", v1.data(), 1, &out));
  EXPECT_EQ(out, 9);
  EXPECT_EQ(Take(automerge_doc_text_at(doc.get(), t.data(), t.size(), v1.data(), 1)), "first");
  EXPECT_EQ(Take(automerge_doc_text_at(doc.get(), t.data(), t.size(), nullptr, 0)), "");
  EXPECT_EQ(TakeBuf(automerge_doc_marks_at(doc.get(), t.data(), t.size(), v1.data(), 1)),
            R"([{"end":5,"name":"m","start":0,"value":"v1"}])");
  EXPECT_EQ(TakeBuf(automerge_doc_marks_at(doc.get(), t.data(), t.size(), v2.data(), 1)), "[]");
  EXPECT_EQ(TakeBuf(automerge_doc_marks_at(doc.get(), t.data(), t.size(), nullptr, 0)), "[]");
  // Unknown hashes are skipped: alone they read as no heads, mixed they are ignored.
  std::vector<uint8_t> unknown(32, 0xAB);
  EXPECT_EQ(str_at("k", unknown), "<null>");
  std::vector<uint8_t> mixed = unknown;
  // Two hashes, 64 bytes, the unknown one first. Only v1 counts, so the result is "one".
  mixed.insert(mixed.end(), v1.begin(), v1.end());
  EXPECT_EQ(str_at("k", mixed), "one");
  // Object ids resolve against the whole document: an object made later reads
  // as empty at earlier heads, one deleted since still reads where it existed.
  auto later = doc.Text("later");
  doc.Splice(later, 0, 0, "new");
  ASSERT_TRUE(automerge_doc_delete(doc.get(), nullptr, 0, "t", nullptr));
  doc.Commit("v3", 3);
  // The text was made after v1, so its id resolves but there is nothing to read at v1.
  EXPECT_EQ(Take(automerge_doc_text_at(doc.get(), later.data(), later.size(), v1.data(), 1)), "");
  EXPECT_EQ(TakeBuf(automerge_doc_marks_at(doc.get(), later.data(), later.size(), v1.data(), 1)),
            "[]");
  // Deleting the key "t" in v3 removes it from the current map, yet the old id still reads
  // "second" at v2.
  EXPECT_EQ(Take(automerge_doc_text_at(doc.get(), t.data(), t.size(), v2.data(), 1)), "second");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "t")), "<null>");
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "k", "pending", nullptr));
  // Reading at heads closes nothing: the pending write is still pending.
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "k")), "pending");
  std::string history = doc.History();
  // The four are v1, v2, v3 and the write made after v3. The write made after v2 became part of
  // v3; had a read at heads closed it, there would be a fifth.
  EXPECT_EQ(std::count(history.begin(), history.end(), '{'), 4);
}

// A saved document must come back with the same heads, history, text and marks. The id t was
// issued by the first document and is used on the loaded one, so ids have to survive the trip as
// well.
TEST(CInterface, SaveLoadRoundTrip) {
  Doc doc;
  auto t = doc.Text("content");
  doc.Splice(t, 0, 0, "héllo 😀 world");
  ASSERT_TRUE(
      automerge_doc_mark(doc.get(), t.data(), t.size(), "p", 1, 4, 2, "{\"a\":1}", nullptr));
  ASSERT_TRUE(automerge_doc_put_string(doc.get(), nullptr, 0, "type", "file", nullptr));
  doc.Commit("one", 10);
  // Positions count code points: 6 is the first emoji and 7 the space behind it. Both are
  // replaced, leaving "héllo 🙂world"; the mark at 1 to 4 lies before the edit and does not move.
  doc.Splice(t, 6, 2, "🙂");
  doc.Commit("two", 20);
  auto saved = TakeBytes(automerge_doc_save(doc.get()));
  char* err = nullptr;
  Doc loaded(automerge_doc_load(saved.data(), saved.size(), &err));
  ASSERT_NE(loaded.get(), nullptr) << Take(err);
  EXPECT_EQ(loaded.Heads(), doc.Heads());
  EXPECT_EQ(loaded.History(), doc.History());
  EXPECT_EQ(loaded.Read(t), doc.Read(t));
  EXPECT_EQ(loaded.Marks(t), doc.Marks(t));
  EXPECT_EQ(Take(automerge_doc_get_string(loaded.get(), nullptr, 0, "type")), "file");
  // The loaded copy writes under an actor of its own.
  loaded.Splice(t, 0, 0, "!");
  loaded.Commit("three");
  std::string h = loaded.History(0, 1);
  std::string first = doc.History(0, 1);
  // Compares the start of the newest entry on both sides. Its first 11 characters, up to the quote
  // that opens the actor, are identical, so a difference within 45 has to come from the actor
  // onwards.
  EXPECT_NE(h.substr(0, 45), first.substr(0, 45));
}

// Bytes that are no document, a document cut in half, one short by a byte and one with a byte too
// many must all be refused. The last case shows that trailing data is not ignored.
TEST(CInterface, LoadRejectsDamagedBytes) {
  Doc doc;
  auto t = doc.Text("t");
  doc.Splice(t, 0, 0, "text to keep");
  auto saved = TakeBytes(automerge_doc_save(doc.get()));
  std::vector<std::vector<uint8_t>> bad = {
      {'g', 'a', 'r', 'b', 'a', 'g', 'e'},
      std::vector<uint8_t>(saved.begin(), saved.begin() + saved.size() / 2),
      std::vector<uint8_t>(saved.begin(), saved.end() - 1),
  };
  auto extra = saved;
  extra.push_back(0);
  bad.push_back(extra);
  for (const auto& b : bad) {
    // Set to null for each input, so every refusal has to write its own message.
    char* err = nullptr;
    EXPECT_EQ(automerge_doc_load(b.data(), b.size(), &err), nullptr);
    EXPECT_THAT(Take(err), StartsWith("automerge_doc_load: "));
  }
}

// A C string cannot hold a NUL character, so a value that contains one reads as null instead of
// being cut off, "a\0b" to "a".
TEST(CInterface, NulCharactersReadAsNull) {
  Doc doc;
  auto t = doc.Text("t");
  // The test goes to the C++ document behind the handle, because the C exports take terminated
  // strings and could not write a NUL. The string_view lengths are explicit for the same reason.
  auto id = doc.get()->doc->DecodeObjId(t.data(), t.size());
  ASSERT_TRUE(doc.get()->doc->SpliceText(*id, 0, 0, std::string_view("a\0b", 3)).has_value());
  ASSERT_TRUE(
      doc.get()
          ->doc->PutString(quirn::crdtcore::Document::kRoot, "s", std::string_view("x\0", 2))
          .has_value());
  EXPECT_EQ(doc.Read(t), "<null>");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "t")), "<null>");
  EXPECT_EQ(Take(automerge_doc_get_string(doc.get(), nullptr, 0, "s")), "<null>");
}

// Guarded returns its fallback when the body throws and writes the text of a standard exception;
// anything else, such as a thrown int, reads "unknown panic". The lambdas name their return type
// because they only throw.
TEST(CInterface, GuardAndErrorWriter) {
  using quirn::crdtnative::Guarded;
  char* err = nullptr;
  EXPECT_FALSE(Guarded(&err, false, []() -> bool { throw std::out_of_range("index 9 of 3"); }));
  EXPECT_EQ(Take(err), "index 9 of 3");
  err = nullptr;
  EXPECT_FALSE(Guarded(&err, false, []() -> bool { throw 5; }));
  EXPECT_EQ(Take(err), "unknown panic");
  err = nullptr;
  // The NUL inside the message comes out as a backslash and a zero, so the text behind it is not
  // lost to the terminator.
  quirn::crdtnative::SetError(&err, std::string_view("a\0b", 3));
  EXPECT_EQ(Take(err), "a\\0b");
  // The three release functions accept null, which lets callers free the result of a failed call
  // without a check.
  automerge_buf_free(AutomergeBuffer{nullptr, 0, 0});
  automerge_str_free(nullptr);
  automerge_doc_free(nullptr);
}

}  // namespace

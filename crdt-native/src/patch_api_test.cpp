/*
 * Checks patches in their JSON form at two levels. One test fills patch structs by hand and runs
 * them straight through the JSON writer; the others edit a real document through the C interface,
 * take its heads at chosen moments and compare the diff between two sets of heads with the
 * expected text. The comparison is on the exact string, so member order, number format and patch
 * order are all part of what is fixed. Whatever the C interface returns is copied and released at
 * once by small helpers, so test bodies hold plain strings and byte vectors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "crdt-native/src/patch_json.h"
#include "crdt_native.h"

namespace {

using quirn::crdtcore::MarkOut;
using quirn::crdtcore::Patch;
using quirn::crdtcore::PatchValue;
using quirn::crdtcore::PathStep;

// Consumes the string: it is freed after the copy, so the caller must not use the pointer again.
// Null becomes a visible marker, which lets the result go straight into a failure message.
std::string Take(char* s) {
  if (s == nullptr) return "<null>";
  std::string out(s);
  automerge_str_free(s);
  return out;
}

// A buffer without a pointer gives a marker of its own, so a refused call can be told from a call
// that wrote an empty JSON array.
std::string TakeBuf(AutomergeBuffer b) {
  if (b.ptr == nullptr) return "<empty>";
  std::string out(reinterpret_cast<const char*>(b.ptr), b.len);
  automerge_buf_free(b);
  return out;
}

// An empty buffer (null pointer, length 0) is a valid empty range and gives an empty vector.
std::vector<uint8_t> TakeBytes(AutomergeBuffer b) {
  std::vector<uint8_t> out(b.ptr, b.ptr + b.len);
  automerge_buf_free(b);
  return out;
}

// Owns the document handle for the length of a test, also when an assertion returns early. It must
// not be copied, because both copies would free the same handle.
struct Doc {
  AutomergeDoc* d = automerge_doc_new();
  ~Doc() { automerge_doc_free(d); }
  // The hashes come back to back, 32 bytes each. The count written to n is dropped, since Diff
  // works it out from the size.
  std::vector<uint8_t> Heads() {
    size_t n = 0;
    return TakeBytes(automerge_doc_get_heads(d, &n));
  }
  // Passes the number of hashes, not of bytes: a 64-byte vector is two heads, an empty one none.
  std::string Diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return TakeBuf(automerge_doc_diff(d, a.data(), a.size() / 32, b.data(), b.size() / 32));
  }
  // The id must be returned, so the check is an EXPECT: an ASSERT works only in functions
  // returning void.
  std::vector<uint8_t> Text(const std::vector<uint8_t>& obj, const char* key) {
    char* err = nullptr;
    auto id = TakeBytes(automerge_doc_put_object_text(d, obj.data(), obj.size(), key, &err));
    EXPECT_EQ(err, nullptr);
    return id;
  }
  // A failed ASSERT leaves only this helper, and the test body goes on. The message is taken, and
  // so freed, only on failure.
  void Splice(const std::vector<uint8_t>& t, long pos, long del, const char* s) {
    char* err = nullptr;
    ASSERT_TRUE(automerge_doc_splice_text(d, t.data(), t.size(), pos, del, s, &err)) << Take(err);
  }
  void Commit() { ASSERT_TRUE(automerge_doc_commit(d, "c", 1, nullptr)); }
};

// An empty object id addresses the root map.
const std::vector<uint8_t> kRoot;

// Leaves the other fields at their defaults, and the expected texts rely on that: an index that is
// never set must come out as 0.
Patch At(Patch::Action a, std::vector<PathStep> path) {
  Patch p;
  p.action = a;
  p.path = std::move(path);
  return p;
}

PatchValue Val(PatchValue::Kind k) {
  PatchValue v;
  v.kind = k;
  return v;
}

// Release hands the buffer over to TakeBuf, which frees it.
std::string Json(const std::vector<Patch>& ps) {
  quirn::crdtnative::OutBuffer out;
  quirn::crdtnative::PatchesJson(&out, ps);
  return TakeBuf(out.Release());
}

// Every action and every kind of value in its written form.
TEST(PatchJson, WritesEveryActionAndValueKind) {
  // The expected text is one patch without the array's brackets; the loop at the end adds them.
  struct Case {
    const char* name;
    Patch patch;
    const char* want;
  };
  std::vector<Case> cases;
  {
    Patch p = At(Patch::Action::kPutMap, {});
    p.key = "content";
    p.value = Val(PatchValue::Kind::kObject);
    p.value.obj = PatchValue::ObjKind::kText;
    cases.push_back(
        {"put_map text object", p,
         R"({"action":"put_map","key":"content","path":[],"value":{"object":"Text"}})"});
  }
  {
    Patch p = At(Patch::Action::kPutSeq, {{std::nullopt, "l"}});
    p.index = 4;
    p.value = Val(PatchValue::Kind::kObject);
    p.value.obj = PatchValue::ObjKind::kTable;
    cases.push_back({"put_seq", p,
                     R"({"action":"put_seq","index":4,"path":["l"],"value":{"object":"Table"}})"});
  }
  {
    Patch p = At(Patch::Action::kInsert, {{std::nullopt, "items"}});
    // The object kind is left unset here: the default must be written as "Map".
    PatchValue m = Val(PatchValue::Kind::kObject);
    p.values = {m, m};
    cases.push_back(
        {"insert two maps", p,
         R"({"action":"insert","index":0,"path":["items"],"values":[{"object":"Map"},{"object":"Map"}]})"});
  }
  {
    // A step with an index is written as a number and its string is ignored; a step without one is
    // written as a key. The three steps here give ["items",2,"body"].
    Patch p =
        At(Patch::Action::kSpliceText, {{std::nullopt, "items"}, {2, ""}, {std::nullopt, "body"}});
    p.text = "hi\n\"";
    cases.push_back(
        {"splice_text with path through a list", p,
         R"({"action":"splice_text","index":0,"path":["items",2,"body"],"value":"hi\n\""})"});
  }
  {
    Patch p = At(Patch::Action::kIncrement, {{std::nullopt, "l"}});
    // A list position is written under "key" as a string, not under "index" as a number.
    p.key_index = 7;
    p.amount = -3;
    cases.push_back(
        {"increment in a list", p, R"({"action":"increment","key":"7","path":["l"],"value":-3})"});
  }
  {
    Patch p = At(Patch::Action::kIncrement, {});
    p.key = "n";
    p.amount = 5;
    cases.push_back(
        {"increment in a map", p, R"({"action":"increment","key":"n","path":[],"value":5})"});
  }
  cases.push_back({"conflict", At(Patch::Action::kConflict, {{std::nullopt, "k"}}),
                   R"({"action":"conflict","path":["k"]})"});
  {
    Patch p = At(Patch::Action::kDeleteMap, {});
    p.key = "gone";
    cases.push_back({"delete_map", p, R"({"action":"delete_map","key":"gone","path":[]})"});
  }
  {
    Patch p = At(Patch::Action::kDeleteSeq, {{std::nullopt, "content"}});
    p.index = 3;
    p.length = 2;
    cases.push_back(
        {"delete_seq", p, R"({"action":"delete_seq","index":3,"length":2,"path":["content"]})"});
  }
  {
    Patch p = At(Patch::Action::kMark, {{std::nullopt, "content"}});
    // The mark's value is text, so it stays the quoted "true" and does not become a JSON boolean.
    p.marks = {MarkOut{0, 3, "bold", "true"}};
    cases.push_back(
        {"mark", p,
         R"({"action":"mark","marks":[{"end":3,"name":"bold","start":0,"value":"true"}],"path":["content"]})"});
  }
  // Takes the value by copy, so v can be changed and used again for the next case.
  auto put = [](PatchValue v) {
    Patch p = At(Patch::Action::kPutMap, {});
    p.key = "k";
    p.value = std::move(v);
    return p;
  };
  PatchValue v = Val(PatchValue::Kind::kBytes);
  // The first three bytes encode to "AQID"; the fourth stands alone and gives "BA" with two
  // padding signs.
  v.s = std::string("\x01\x02\x03\x04", 4);
  cases.push_back({"bytes in Base64", put(v),
                   R"({"action":"put_map","key":"k","path":[],"value":"AQIDBA=="})"});
  // A new value, not a changed one: the four bytes of the case before would otherwise show up
  // under "bytes".
  v = Val(PatchValue::Kind::kUnknown);
  v.type_code = 20;
  cases.push_back({"unknown type without bytes", put(v),
                   R"({"action":"put_map","key":"k","path":[],"value":{"bytes":"","type":20}})"});
  v = Val(PatchValue::Kind::kFloat);
  // JSON has no notation for NaN or infinity, so both are expected as null.
  v.f = std::nan("");
  cases.push_back({"NaN", put(v), R"({"action":"put_map","key":"k","path":[],"value":null})"});
  v.f = 0.1;
  cases.push_back(
      {"shortest float", put(v), R"({"action":"put_map","key":"k","path":[],"value":0.1})"});
  v.f = INFINITY;
  cases.push_back({"infinity", put(v), R"({"action":"put_map","key":"k","path":[],"value":null})"});
  v = Val(PatchValue::Kind::kCounter);
  v.i = -12;
  cases.push_back({"counter", put(v), R"({"action":"put_map","key":"k","path":[],"value":-12})"});
  v = Val(PatchValue::Kind::kTimestamp);
  v.i = 1700000000000;
  cases.push_back(
      {"timestamp", put(v), R"({"action":"put_map","key":"k","path":[],"value":1700000000000})"});
  v = Val(PatchValue::Kind::kUint);
  // The largest 64-bit value, 2^64 - 1. A detour through a signed integer or a double would change
  // its digits.
  v.u = 18446744073709551615ull;
  cases.push_back(
      {"uint", put(v), R"({"action":"put_map","key":"k","path":[],"value":18446744073709551615})"});
  v = Val(PatchValue::Kind::kBool);
  v.b = true;
  cases.push_back({"bool", put(v), R"({"action":"put_map","key":"k","path":[],"value":true})"});
  cases.push_back({"null", put(Val(PatchValue::Kind::kNull)),
                   R"({"action":"put_map","key":"k","path":[],"value":null})"});
  for (const Case& c : cases) {
    EXPECT_EQ(Json({c.patch}), std::string("[") + c.want + "]") << c.name;
  }
  EXPECT_EQ(Json({}), "[]");
}

TEST(Diff, NewTextAndSplice) {
  Doc doc;
  auto h0 = doc.Heads();
  // The patch that creates the text must come before the splice, whose path already leads through
  // "content".
  auto t = doc.Text(kRoot, "content");
  doc.Splice(t, 0, 0, "hi");
  doc.Commit();
  EXPECT_EQ(doc.Diff(h0, doc.Heads()),
            R"([{"action":"put_map","key":"content","path":[],"value":{"object":"Text"}},)"
            R"({"action":"splice_text","index":0,"path":["content"],"value":"hi"}])");
}

TEST(Diff, PathsThroughListsAndInsertedMaps) {
  Doc doc;
  char* err = nullptr;
  auto items = TakeBytes(automerge_doc_put_object_list(doc.d, nullptr, 0, "items", &err));
  // Each map goes in at index 0 and pushes the earlier ones back.
  for (int i = 0; i < 3; ++i) {
    TakeBytes(automerge_doc_insert_object_map(doc.d, items.data(), items.size(), 0, &err));
  }
  doc.Commit();
  auto h1 = doc.Heads();
  // The id stays with the map when its index changes, so the edit and the two inserts after it do
  // not disturb each other.
  auto m2 = TakeBytes(automerge_doc_get_obj_id_at_index(doc.d, items.data(), items.size(), 2));
  auto body = doc.Text(m2, "body");
  doc.Splice(body, 0, 0, "x");
  TakeBytes(automerge_doc_insert_object_map(doc.d, items.data(), items.size(), 0, &err));
  TakeBytes(automerge_doc_insert_object_map(doc.d, items.data(), items.size(), 0, &err));
  doc.Commit();
  ASSERT_EQ(err, nullptr);
  // The two new maps move the edited one from index 2 to index 4.
  EXPECT_EQ(
      doc.Diff(h1, doc.Heads()),
      R"([{"action":"insert","index":0,"path":["items"],"values":[{"object":"Map"},{"object":"Map"}]},)"
      R"({"action":"put_map","key":"body","path":["items",4],"value":{"object":"Text"}},)"
      R"({"action":"splice_text","index":0,"path":["items",4,"body"],"value":"x"}])");
}

// Positions count code points, and each patch's index refers to the text its predecessors have
// left. Going back from "a!" to the emoji text, two characters are inserted at 1, so the "!" has
// moved to 3 when it is deleted.
TEST(Diff, DeletionsBackwardsAndCodePoints) {
  Doc doc;
  auto t = doc.Text(kRoot, "content");
  // The literal is split before "b" because b is a hex digit and would be read as part of the last
  // escape.
  doc.Splice(t, 0, 0,
             "a\xF0\x9F\x98\x80"
             "b");
  ASSERT_TRUE(automerge_doc_put_string(doc.d, nullptr, 0, "k", "v", nullptr));
  doc.Commit();
  auto h1 = doc.Heads();
  // The text is 6 bytes but 3 code points long, so 3 is its end.
  doc.Splice(t, 3, 0, "!");
  doc.Commit();
  auto h2 = doc.Heads();
  EXPECT_EQ(doc.Diff(h1, h2),
            R"([{"action":"splice_text","index":3,"path":["content"],"value":"!"}])");
  doc.Splice(t, 1, 2, "");
  ASSERT_TRUE(automerge_doc_delete(doc.d, nullptr, 0, "k", nullptr));
  doc.Commit();
  auto h3 = doc.Heads();
  EXPECT_EQ(doc.Diff(h2, h3),
            R"([{"action":"delete_map","key":"k","path":[]},)"
            R"({"action":"delete_seq","index":1,"length":2,"path":["content"]}])");
  // Going back restores what was deleted.
  EXPECT_EQ(
      doc.Diff(h3, h1),
      R"([{"action":"put_map","key":"k","path":[],"value":"v"},)"
      "{\"action\":\"splice_text\",\"index\":1,\"path\":[\"content\"],\"value\":\"\xF0\x9F\x98\x80"
      "b\"},"
      R"({"action":"delete_seq","index":3,"length":1,"path":["content"]}])");
}

TEST(Diff, EqualUnknownAndNull) {
  Doc doc;
  // Not committed: taking the heads below already covers this change, as the diff from no heads to
  // h shows.
  ASSERT_TRUE(automerge_doc_put_int(doc.d, nullptr, 0, "n", 1, nullptr));
  auto h = doc.Heads();
  EXPECT_EQ(doc.Diff(h, h), "[]");
  // One and two made-up hashes the document does not have; the diff is an empty array, not a
  // failure.
  std::vector<uint8_t> unknown1(32, 0xAB), unknown2(64, 0xCD);
  EXPECT_EQ(doc.Diff(unknown1, unknown2), "[]");
  EXPECT_EQ(doc.Diff({}, h), R"([{"action":"put_map","key":"n","path":[],"value":1}])");
  EXPECT_EQ(TakeBuf(automerge_doc_diff(nullptr, nullptr, 0, nullptr, 0)), "<empty>");
}

TEST(Diff, MarkPatchReadsLikeMarks) {
  Doc doc;
  auto t = doc.Text(kRoot, "content");
  doc.Splice(t, 0, 0, "hello world");
  doc.Commit();
  auto h1 = doc.Heads();
  ASSERT_TRUE(automerge_doc_mark(doc.d, t.data(), t.size(), "bold", 0, 5, 0, "true", nullptr));
  ASSERT_TRUE(automerge_doc_mark(doc.d, t.data(), t.size(), "em", 6, 11, 0, "x", nullptr));
  doc.Commit();
  // The expected patch is built from the marks listing itself, so the two written forms cannot
  // drift apart. Both marks belong in one patch.
  std::string marks = TakeBuf(automerge_doc_marks(doc.d, t.data(), t.size()));
  EXPECT_EQ(doc.Diff(h1, doc.Heads()),
            R"([{"action":"mark","marks":)" + marks + R"(,"path":["content"]}])");
}

TEST(Diff, ResetDiffCursorClosesThePendingChange) {
  Doc doc;
  ASSERT_TRUE(automerge_doc_put_int(doc.d, nullptr, 0, "n", 1, nullptr));
  doc.Commit();
  auto h1 = doc.Heads();
  ASSERT_TRUE(automerge_doc_put_int(doc.d, nullptr, 0, "n", 2, nullptr));
  // Closes the pending put as a change with an empty message and time 0, which the history shows.
  // A null document is accepted.
  automerge_doc_reset_diff_cursor(doc.d);
  automerge_doc_reset_diff_cursor(nullptr);
  std::string history = TakeBuf(automerge_doc_history(doc.d, 0, 1));
  EXPECT_THAT(history, ::testing::HasSubstr(R"("message":"","timestamp":0)"));
  auto h2 = doc.Heads();
  std::string before = doc.Diff(h1, h2);
  // With nothing pending, a reset must not alter the diff between two explicit sets of heads.
  automerge_doc_reset_diff_cursor(doc.d);
  EXPECT_EQ(doc.Diff(h1, h2), before);
  EXPECT_EQ(before, R"([{"action":"put_map","key":"n","path":[],"value":2}])");
}

}  // namespace

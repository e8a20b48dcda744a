/*
 * Exercises the document and sync-state handles against the real native library, with no mock in
 * between. Most tests build a fresh document in memory, write through the root map and read the
 * result back through the same handle, a reloaded copy or a synced peer. The rest pin the failure
 * contract: error texts carry one common prefix, a closed handle yields an error or a default
 * value, and malformed heads or messages come back as errors. Tests share no state, so they can
 * run in any order.
 */
#include "pkg/automerge/ffi/ffi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quirn::automerge::ffi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DocTest, PutGetAndSaveLoadRoundTrip) {
  auto doc = NewDoc();
  ASSERT_TRUE(doc->PutString(kRoot, "filePath", "a/b.txt"));
  ASSERT_TRUE(doc->PutInt(kRoot, "size", 42));
  auto text = doc->PutObjectText(kRoot, "content");
  ASSERT_TRUE(text) << text.error().message();
  // Positions count characters, not UTF-8 bytes: "héllo world" takes 12 bytes, yet the reloaded
  // text is expected to have length 11.
  ASSERT_TRUE(doc->SpliceText(*text, 0, 0, "héllo world"));
  ASSERT_TRUE(doc->SpliceText(*text, 0, 1, "H"));
  // The mark spans positions 0 to 5, the five characters of "Héllo", and must come back from the
  // loaded copy with the same bounds.
  ASSERT_TRUE(doc->SetMark(*text, "ambrel:provenance", 0, 5, ExpandMark::kNone, "{\"x\":1}"));
  ASSERT_TRUE(doc->Commit("first", 1000));
  // An assertion rather than an expectation, because the next line indexes the first head.
  ASSERT_EQ(doc->GetHeads().size(), 1u);
  EXPECT_EQ(doc->GetHeads()[0].size(), kHeadSize);

  auto saved = doc->Save();
  ASSERT_TRUE(saved);
  ASSERT_FALSE(saved->empty());
  auto loaded = LoadDoc(*saved);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Doc& d = **loaded;
  EXPECT_EQ(d.GetString(kRoot, "filePath"), std::make_pair(std::string("a/b.txt"), true));
  EXPECT_EQ(d.GetString(kRoot, "missing"), std::make_pair(std::string(), false));
  EXPECT_EQ(d.GetInt(kRoot, "size"), std::make_pair(int64_t{42}, true));
  EXPECT_EQ(d.GetInt(kRoot, "missing"), std::make_pair(int64_t{0}, false));
  auto [content, found] = d.GetObjID(kRoot, "content");
  ASSERT_TRUE(found);
  EXPECT_EQ(d.Text(content).value(), "Héllo world");
  EXPECT_EQ(d.Length(content), 11);
  auto marks = d.Marks(content);
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].Name, "ambrel:provenance");
  EXPECT_EQ((*marks)[0].Start, 0);
  EXPECT_EQ((*marks)[0].End, 5);
  EXPECT_EQ((*marks)[0].Value, "{\"x\":1}");
  auto keys = d.Keys(kRoot);
  ASSERT_TRUE(keys);
  // Keys come back sorted, not in the order they were put, which was filePath, size, content.
  EXPECT_THAT(*keys, ElementsAre("content", "filePath", "size"));
  auto history = d.History(0, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Message, "first");
  EXPECT_EQ((*history)[0].Timestamp, 1000);
  // History gives hashes as hex text, so the 32 bytes of a head become 64 characters.
  EXPECT_EQ((*history)[0].Hash.size(), 64u);
}

TEST(DocTest, ReadsAtPastHeadsAndDiff) {
  auto doc = NewDoc();
  auto text = doc->PutObjectText(kRoot, "content").value();
  ASSERT_TRUE(doc->SpliceText(text, 0, 0, "one"));
  ASSERT_TRUE(doc->PutString(kRoot, "k", "v1"));
  ASSERT_TRUE(doc->Commit("c1", 1));
  // Taken before the second round of edits, so these heads keep naming the state where the text is
  // "one" and k is "v1".
  Heads first = doc->GetHeads();
  ASSERT_TRUE(doc->UpdateText(text, "one two"));
  ASSERT_TRUE(doc->PutString(kRoot, "k", "v2"));
  ASSERT_TRUE(doc->Commit("c2", 2));
  Heads second = doc->GetHeads();

  EXPECT_EQ(doc->TextAt(text, first).value(), "one");
  EXPECT_EQ(doc->GetStringAt(kRoot, "k", first).value(), "v1");
  auto patches = doc->Diff(first, second);
  ASSERT_TRUE(patches) << patches.error().message();
  EXPECT_FALSE(patches->empty());
  // Equal heads on both sides must give a successful, empty list rather than an error.
  auto none = doc->Diff(second, second);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DocTest, WrongLengthHeadsAreRefused) {
  auto doc = NewDoc();
  auto text = doc->PutObjectText(kRoot, "content").value();
  ASSERT_TRUE(doc->Commit("c", 1));
  Heads bad = {Bytes(31, 0xab)};
  // Every call that takes heads is tried, with Diff checked on both its arguments. The key k was
  // never put, so the reads of it also show that the length error wins over a missing key.
  for (const auto& err : {doc->TextAt(text, bad).error(), doc->GetStringAt(kRoot, "k", bad).error(),
                          doc->GetIntAt(kRoot, "k", bad).error(), doc->MarksAt(text, bad).error(),
                          doc->Diff(bad, {}).error(), doc->Diff({}, {Bytes(33, 1)}).error()}) {
    // The prefix stops after the digit 3 so that it fits both wrong lengths, 31 and 33.
    EXPECT_THAT(err.message(), StartsWith("automerge ffi: head 0 is 3"));
  }
}

TEST(DocTest, EmptyResultsAreEmptyLists) {
  auto doc = NewDoc();
  EXPECT_TRUE(doc->GetHeads().empty());
  EXPECT_TRUE(doc->Keys(kRoot).value().empty());
  EXPECT_TRUE(doc->History(0, 10).value().empty());
  auto text = doc->PutObjectText(kRoot, "t").value();
  EXPECT_TRUE(doc->Marks(text).value().empty());
  EXPECT_TRUE(doc->Diff({}, {}).value().empty());
}

TEST(DocTest, CloseTwiceAndUseAfterClose) {
  auto doc = NewDoc();
  ASSERT_TRUE(doc->PutString(kRoot, "k", "v"));
  doc->Close();
  // The first call leaves the handle null, so a repeated close must not free the document again.
  doc->Close();
  EXPECT_TRUE(doc->closed());
  EXPECT_EQ(doc->Save().error().message(), "automerge ffi: doc is closed");
  EXPECT_EQ(doc->PutString(kRoot, "k", "v").error().message(), "automerge ffi: doc is closed");
  EXPECT_EQ(doc->Keys(kRoot).error().message(), "automerge ffi: doc is closed");
  EXPECT_EQ(doc->Commit("m", 0).error().message(), "automerge ffi: doc is closed");
  // Length, GetString and GetHeads have no way to return an error, so a closed document reads as
  // empty through them.
  EXPECT_EQ(doc->Length(kRoot), 0);
  EXPECT_EQ(doc->GetString(kRoot, "k"), std::make_pair(std::string(), false));
  EXPECT_TRUE(doc->GetHeads().empty());
  // Returns nothing to check: the test only needs the call to come back on a closed document.
  doc->ResetDiffCursor();
}

TEST(DocTest, LoadRefusesEmptyAndCorruptData) {
  EXPECT_EQ(LoadDoc({}).error().message(), "automerge ffi: cannot load empty data");
  auto corrupt = LoadDoc({1, 2, 3, 4, 5});
  ASSERT_FALSE(corrupt);
  EXPECT_THAT(corrupt.error().message(), StartsWith("automerge ffi: "));
  EXPECT_THAT(corrupt.error().message(), HasSubstr("automerge_doc_load"));
}

TEST(DocTest, CErrorForms) {
  EXPECT_EQ(internal::CError(nullptr, "put_object_text").message(),
            "automerge ffi: put_object_text failed");
  // CError frees the text it is given, hence malloc rather than a literal. The 12 bytes are the 11
  // characters of "put: broken" plus the terminating NUL.
  char* text = static_cast<char*>(std::malloc(12));
  std::memcpy(text, "put: broken", 12);
  EXPECT_EQ(internal::CError(text, "put_object_text").message(), "automerge ffi: put: broken");
}

TEST(DocTest, CSideErrorTextIsCarried) {
  auto doc = NewDoc();
  auto text = doc->PutObjectText(kRoot, "t").value();
  // A text object has no keys to put into.
  auto err = doc->PutString(text, "k", "v");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), StartsWith("automerge ffi: put_string: "));
  auto made = doc->PutObjectText(text, "k");
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), StartsWith("automerge ffi: "));
  // The root is a map, so reading it as text fails too, here with a fixed message.
  EXPECT_EQ(doc->Text(kRoot).error().message(), "automerge ffi: text failed or not a text object");
}

TEST(DocTest, KeyIsCutAtNul) {
  auto doc = NewDoc();
  // The explicit length 5 keeps the NUL and "cd" in the argument; a plain literal would already
  // end at "ab" and prove nothing.
  ASSERT_TRUE(doc->PutString(kRoot, std::string("ab\0cd", 5), "v"));
  EXPECT_EQ(doc->GetString(kRoot, "ab").first, "v");
}

TEST(SyncStateTest, TwoDocumentsConverge) {
  auto a = NewDoc();
  ASSERT_TRUE(a->PutString(kRoot, "k", "from a"));
  ASSERT_TRUE(a->Commit("a", 1));
  auto b = NewDoc();
  // One state per side: sa is what a knows about b, sb what b knows about a. They must not be
  // mixed up between the calls below.
  auto sa = NewSyncState(), sb = NewSyncState();
  bool b_changed = false;
  // The cap keeps a sync that never settles from hanging the test; the checks after the loop then
  // decide.
  for (int round = 0; round < 10; ++round) {
    auto to_b = a->GenerateSyncMessage(*sa);
    ASSERT_TRUE(to_b);
    if (!to_b->empty()) {
      auto r = b->ReceiveAndRespond(*sb, *to_b);
      ASSERT_TRUE(r) << r.error().message();
      // Accumulated over the rounds, since a later message may bring b nothing new.
      b_changed = b_changed || r->Changed;
      if (!r->Response.empty()) {
        ASSERT_TRUE(a->ReceiveSyncMessage(*sa, r->Response));
      }
    }
    auto to_a = b->GenerateSyncMessage(*sb);
    ASSERT_TRUE(to_a);
    if (!to_a->empty()) {
      ASSERT_TRUE(a->ReceiveSyncMessage(*sa, *to_a));
    }
    // Settled once neither side has anything left to send in the same round.
    if (to_b->empty() && to_a->empty()) break;
  }
  EXPECT_TRUE(b_changed);
  EXPECT_EQ(b->GetString(kRoot, "k").first, "from a");
  // Only a ever commits, and just once, so a single head is expected on both sides and list order
  // cannot matter.
  EXPECT_EQ(a->GetHeads(), b->GetHeads());
}

TEST(SyncStateTest, ClosedHandlesAndEmptyMessages) {
  auto doc = NewDoc();
  auto state = NewSyncState();
  EXPECT_EQ(doc->ReceiveSyncMessage(*state, {}).error().message(),
            "automerge ffi: empty sync message");
  EXPECT_EQ(doc->ReceiveAndRespond(*state, {}).error().message(),
            "automerge ffi: empty sync message");
  auto garbage = doc->ReceiveSyncMessage(*state, {1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("automerge ffi: "));
  state->Close();
  state->Close();
  EXPECT_EQ(doc->GenerateSyncMessage(*state).error().message(),
            "automerge ffi: doc or sync state is closed");
  // A fresh state and a non-empty message leave the closed document as the only closed handle, and
  // rule out the empty-message error.
  auto other = NewSyncState();
  doc->Close();
  EXPECT_EQ(doc->ReceiveSyncMessage(*other, {1}).error().message(),
            "automerge ffi: doc or sync state is closed");
}

}  // namespace
}  // namespace quirn::automerge::ffi

/*
 * Checks that a Document keeps the right text, marks and map values through local edits, commits,
 * save and load, and the exchange of changes between replicas. The random tests apply each edit
 * both to the document and to a plain model, then compare the two. Versions are recorded as heads
 * plus the expected content and read back later through ViewAt. An OpId belongs to one Document,
 * so a test that moves to another replica or a loaded copy carries the object across with
 * EncodeObjId and DecodeObjId. Random generators use fixed seeds, so a failing step number can be
 * reproduced.
 */
#include "crdt-native/core/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt-native/core/bytes.h"
#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {
namespace {

// The models are std::u32string because document positions count code points; this converts a
// model to the UTF-8 that SpliceText takes and Text returns.
std::string Utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) AppendCodePoint(&out, c);
  return out;
}

// The new object is a pending operation until the caller commits, so it shares a change with
// whatever is edited before that commit.
OpId MakeText(Document& doc, const char* key = "content") {
  auto id = doc.PutObject(Document::kRoot, key, ObjType::kText);
  EXPECT_TRUE(id.has_value());
  return *id;
}

// The number of operations a change's canonical bytes hold.
uint64_t OpCount(const Change& c) {
  // Walks the encoding instead of asking the Document, so the tests see what is really stored.
  // After the header come two counted lists, 32-byte dependency hashes and 16-byte ids of other
  // actors. Each count is read first and multiplied by the entry size to skip the list, which
  // leaves the reader at the operation count.
  ByteReader r(c.bytes.data(), c.bytes.size());
  SkipChangeHeaderToDeps(r);
  r.Raw(32 * r.Uleb());
  r.Raw(16 * r.Uleb());
  return r.Uleb();
}

// Typing a run of characters is one insert, and deleting a run of them one
// character at a time (backwards or forwards) one delete, however long the
// run; other replicas see the same text.
TEST(DocumentPending, RunsOfTypingAndDeletingStayOneOpEach) {
  Document doc;
  OpId text = MakeText(doc);
  // Committing the creation alone keeps it out of the next change; otherwise the typed change
  // would hold two operations instead of one.
  doc.Commit(std::nullopt, 0);
  std::string typed;
  for (int i = 0; i < 2000; ++i) {
    std::string ch(1, static_cast<char>('a' + i % 26));
    // Every hundredth character takes two bytes in UTF-8, so index i is the end of the text only
    // when positions count code points. Byte offsets would drift after i = 7.
    ASSERT_TRUE(doc.SpliceText(text, i, 0, i % 100 == 7 ? "ñ" : ch).has_value());
    typed += i % 100 == 7 ? "ñ" : ch;
  }
  doc.Commit("typed", 1);
  EXPECT_EQ(OpCount(doc.Changes().back()), 1u);
  // Deletes positions 1999 down to 1500, one call each, which leaves 1500 characters.
  for (uint64_t at = 2000; at > 1500; --at) {  // backspace
    ASSERT_TRUE(doc.SpliceText(text, at - 1, 1, "").has_value());
  }
  doc.Commit("backspaced", 2);
  EXPECT_EQ(OpCount(doc.Changes().back()), 1u);
  // The position stays at 100 because the text closes up after each deletion; together the calls
  // remove what stood at 100 to 399.
  for (int i = 0; i < 300; ++i) {  // forward delete at one place
    ASSERT_TRUE(doc.SpliceText(text, 100, 1, "").has_value());
  }
  doc.Commit("deleted", 3);
  EXPECT_EQ(OpCount(doc.Changes().back()), 1u);
  std::u32string want;
  {
    // The expected text is cut by code point, so the typed bytes are decoded first; erasing by
    // byte offset could split an "ñ".
    std::vector<uint32_t> cps;
    DecodeUtf8(typed, &cps);
    want.assign(cps.begin(), cps.end());
  }
  want.erase(1500);
  // Same order as the edits: the tail goes first, then 300 characters from 100, leaving 1200.
  want.erase(100, 300);
  EXPECT_EQ(*doc.Text(text, nullptr), Utf8(want));

  Document other;
  std::vector<std::vector<uint8_t>> changes;
  for (const Change& c : doc.Changes()) changes.push_back(c.bytes);
  ASSERT_TRUE(other.ApplyChanges(changes).has_value());
  // The object id crosses to the other replica as bytes, since the numbers inside an OpId have
  // meaning only in the document that issued it.
  auto id = doc.EncodeObjId(text);
  auto there = other.DecodeObjId(id.data(), id.size());
  ASSERT_TRUE(there.has_value());
  EXPECT_EQ(*other.Text(*there, nullptr), Utf8(want));
  // Each version reads back at its heads.
  View typed_view = other.ViewAt(std::vector<ChangeHash>{doc.Changes()[1].hash});
  // Changes()[0] created the object and Changes()[1] is the typing, so this view must show all
  // 2000 characters although both deletions are already applied.
  EXPECT_EQ(*other.Text(*there, &typed_view), typed);
}

// Random splices against a plain string, with commits whose versions are read
// back later through views, and save/load round trips along the way.
TEST(DocumentDifferential, RandomTextEditsMatchReferenceModel) {
  std::mt19937_64 rng(12345);
  // Mixes code points of one, two, three and four UTF-8 bytes, so a mix-up of byte and code point
  // offsets shows up soon.
  const std::u32string alphabet = U"abcdefgh \nñ€😀";
  auto doc = std::make_unique<Document>();
  OpId text = MakeText(*doc);
  // Kept outside the loop because the document is replaced on each reload, and the id must then be
  // resolved again.
  const std::vector<uint8_t> text_id = doc->EncodeObjId(text);
  std::u32string ref;
  struct Version {
    std::vector<ChangeHash> heads;
    std::string text;
  };
  std::vector<Version> versions;
  constexpr int kOps = 100000;
  for (int i = 0; i < kOps; ++i) {
    uint64_t len = ref.size();
    // The modulus is len + 1, so a position equal to the length, which appends, can occur too.
    uint64_t pos = len == 0 ? 0 : rng() % (len + 1);
    int kind = static_cast<int>(rng() % 10);
    uint64_t del = 0;
    std::u32string ins;
    if (kind < 6) {  // typing, mostly near the end of what was typed before
      // Seven times in eight this is a single character, otherwise a run of 1 to 20.
      size_t n = 1 + (rng() % 8 == 0 ? rng() % 20 : 0);
      for (size_t k = 0; k < n; ++k) ins.push_back(alphabet[rng() % alphabet.size()]);
    } else if (kind < 9) {
      // Removes 1 to 12 characters but never past the end. At the end of the text nothing is left
      // to delete and the splice is empty.
      del = len == pos ? 0 : 1 + rng() % std::min<uint64_t>(len - pos, 12);
    } else {
      // Here the count may be zero and stays below what remains: with 3 characters left it is 0 to
      // 2. The splice then inserts "xy" in the same call, so replacing is covered as well as plain
      // inserting.
      del = len == pos ? 0 : rng() % std::min<uint64_t>(len - pos, 5);
      ins = U"xy";
    }
    ASSERT_TRUE(doc->SpliceText(text, pos, static_cast<int64_t>(del), Utf8(ins)).has_value());
    ref.replace(pos, del, ins);
    // The length is compared after each edit, while the full text is compared only at intervals,
    // since building it 100000 times would be slow.
    ASSERT_EQ(*doc->Length(text), ref.size()) << "op " << i;
    // Also true for i = 0, so the first version holds a single edit; the loop records 101 versions
    // in all.
    if (i % 997 == 0) {
      ASSERT_EQ(*doc->Text(text, nullptr), Utf8(ref)) << "op " << i;
      doc->Commit("v" + std::to_string(i), i);
      versions.push_back({doc->Heads(), Utf8(ref)});
    }
    // Happens at i = 20010, 40021, 60032 and 80043. None is a multiple of 997, so each save finds
    // edits made since the last commit, and the loaded text must include them.
    if (i % 20011 == 20010) {
      auto bytes = doc->Save();
      auto loaded = Document::Load(bytes.data(), bytes.size());
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      doc = std::move(*loaded);
      // The previous Document was destroyed by the move above, so its OpId must not be used with
      // the new one.
      text = *doc->DecodeObjId(text_id.data(), text_id.size());
      ASSERT_EQ(*doc->Text(text, nullptr), Utf8(ref));
    }
  }
  EXPECT_EQ(*doc->Text(text, nullptr), Utf8(ref));
  // Heads are change hashes and not positions in memory, so versions recorded before a reload must
  // still resolve in the document loaded after it.
  for (const Version& v : versions) {
    View view = doc->ViewAt(v.heads);
    ASSERT_EQ(*doc->Text(text, &view), v.text);
  }
}

// Two replicas edit concurrently, exchange their changes in both orders and
// must end with the same text, which keeps each side's runs intact.
TEST(DocumentMerge, ConcurrentEditsConverge) {
  std::mt19937_64 rng(7);
  Document a;
  OpId text_a = MakeText(a);
  ASSERT_TRUE(a.SpliceText(text_a, 0, 0, "hello world").has_value());
  a.Commit("base", 1);
  auto base = a.Save();
  auto b = std::move(*Document::Load(base.data(), base.size()));
  OpId text_b = text_a;  // same object id: the actor bytes are the same
  auto enc = a.EncodeObjId(text_a);
  text_b = *b->DecodeObjId(enc.data(), enc.size());
  for (int round = 0; round < 200; ++round) {
    // The counts are taken before any edit of the round, so the slices sent below hold just what
    // each side made in this round.
    size_t before_a = a.Changes().size(), before_b = b->Changes().size();
    // Three commits a side form a chain in which each change depends on the one before it, which
    // gives the reversed delivery something to wait for.
    for (int k = 0; k < 3; ++k) {
      for (auto [doc, t] : {std::pair<Document*, OpId>{&a, text_a}, {b.get(), text_b}}) {
        uint64_t len = *doc->Length(t);
        uint64_t pos = rng() % (len + 1);
        // A deletion needs at least one character after pos; without the second test the modulus
        // below could be zero.
        if (rng() % 3 == 0 && pos < len) {
          ASSERT_TRUE(doc->SpliceText(t, pos, 1 + rng() % std::min<uint64_t>(3, len - pos), "")
                          .has_value());
        } else {
          ASSERT_TRUE(doc->SpliceText(t, pos, 0, doc == &a ? "AA" : "bb").has_value());
        }
        len = *doc->Length(t);
        // With a length of 1 the modulus len - 1 would be zero. For length 2, s is 0 and the end
        // is 1; in general the end is at most len - 1.
        if (rng() % 4 == 0 && len > 1) {
          uint64_t s = rng() % (len - 1);
          // Both sides use one mark name with different values, so overlapping marks conflict and
          // the replicas must settle on the same value.
          ASSERT_TRUE(doc->Mark(t, "m", s, s + 1 + rng() % (len - s - 1),
                                static_cast<Expand>(rng() % 4), doc == &a ? "a" : "b")
                          .has_value());
        }
      }
      a.Commit(std::nullopt, 0);
      b->Commit(std::nullopt, 0);
    }
    std::vector<std::vector<uint8_t>> from_a, from_b;
    // Both lists must be copied before either ApplyChanges call, because applying adds the other
    // side's changes to Changes().
    for (size_t i = before_a; i < a.Changes().size(); ++i) from_a.push_back(a.Changes()[i].bytes);
    for (size_t i = before_b; i < b->Changes().size(); ++i) from_b.push_back(b->Changes()[i].bytes);
    // Deliver b's changes newest first: they must wait for each other.
    std::reverse(from_b.begin(), from_b.end());
    ASSERT_TRUE(a.ApplyChanges(from_b).has_value());
    ASSERT_TRUE(b->ApplyChanges(from_a).has_value());
    // Nothing may stay queued: once the oldest change arrives, those delivered ahead of it must be
    // applied as well.
    ASSERT_EQ(a.QueuedCount(), 0u);
    ASSERT_EQ(*a.Text(text_a, nullptr), *b->Text(text_b, nullptr)) << "round " << round;
    auto ma = *a.Marks(text_a, nullptr), mb = *b->Marks(text_b, nullptr);
    ASSERT_EQ(ma.size(), mb.size()) << "round " << round;
    for (size_t k = 0; k < ma.size(); ++k) {
      ASSERT_EQ(ma[k].start, mb[k].start);
      ASSERT_EQ(ma[k].end, mb[k].end);
      ASSERT_EQ(ma[k].value, mb[k].value);
    }
    // Equal heads show that both replicas hold the same history, not merely content that happens
    // to agree.
    ASSERT_EQ(a.Heads(), b->Heads());
  }
}

// A read keeps the current text for the next update; every kind of change
// after a read must show in the next one. The text at the current heads is
// read through a view, which never uses the kept text.
TEST(DocumentText, ReadFollowsEveryKindOfChange) {
  Document a;
  OpId text = MakeText(a);
  ASSERT_TRUE(a.SpliceText(text, 0, 0, "hello world").has_value());
  a.Commit(std::nullopt, 1);
  // Edits made on a copy of `a`, then applied to it as changes from elsewhere.
  auto remote = [&](auto edit) {
    auto saved = a.Save();
    auto b = std::move(*Document::Load(saved.data(), saved.size()));
    size_t known = b->Changes().size();
    auto enc = a.EncodeObjId(text);
    OpId t = *b->DecodeObjId(enc.data(), enc.size());
    edit(*b, t);
    b->Commit(std::nullopt, 2);
    std::vector<std::vector<uint8_t>> news;
    for (size_t i = known; i < b->Changes().size(); ++i) news.push_back(b->Changes()[i].bytes);
    ASSERT_TRUE(a.ApplyChanges(news).has_value());
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // The steps run in order on one document, so each expected text builds on the one before it and
  // a new step must continue from the last.
  const std::vector<Step> steps = {
      {"local insert", [&] { ASSERT_TRUE(a.SpliceText(text, 5, 0, ",").has_value()); },
       "hello, world"},
      {"local delete", [&] { ASSERT_TRUE(a.SpliceText(text, 0, 1, "").has_value()); },
       "ello, world"},
      {"update", [&] { ASSERT_TRUE(a.UpdateText(text, "ello, thére").has_value()); },
       "ello, thére"},
      {"remote insert",
       [&] {
         remote([](Document& b, OpId t) { ASSERT_TRUE(b.SpliceText(t, 0, 0, "H").has_value()); });
       },
       "Hello, thére"},
      {"remote delete",
       [&] {
         // Position 5 of "Hello, thére" is the comma.
         remote([](Document& b, OpId t) { ASSERT_TRUE(b.SpliceText(t, 5, 1, "").has_value()); });
       },
       "Hello thére"},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(*a.Text(text, nullptr), *a.Text(text, nullptr));  // fills the kept text
    step.change();
    EXPECT_EQ(*a.Text(text, nullptr), step.want) << step.name;
    View now = a.ViewAt(a.Heads());
    EXPECT_EQ(*a.Text(text, &now), step.want) << step.name;
  }
  // A loaded document reads, then updates from what it read.
  auto saved = a.Save();
  auto loaded = std::move(*Document::Load(saved.data(), saved.size()));
  auto enc = a.EncodeObjId(text);
  OpId t = *loaded->DecodeObjId(enc.data(), enc.size());
  EXPECT_EQ(*loaded->Text(t, nullptr), "Hello thére");
  // Follows directly on a read, so the update starts from the text kept by that read in a document
  // that was just loaded.
  auto ranges = loaded->UpdateText(t, "Hello there!");
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*loaded->Text(t, nullptr), "Hello there!");
  View now = loaded->ViewAt(loaded->Heads());
  EXPECT_EQ(*loaded->Text(t, &now), "Hello there!");
}

// Both writes replace the same base value without knowing of each other. The test fixes only that
// the replicas agree, not which write wins.
TEST(DocumentMerge, ConcurrentMapWritesPickTheSameWinner) {
  Document a;
  ASSERT_TRUE(a.PutString(Document::kRoot, "k", "base").has_value());
  a.Commit(std::nullopt, 0);
  auto saved = a.Save();
  auto b = std::move(*Document::Load(saved.data(), saved.size()));
  ASSERT_TRUE(a.PutString(Document::kRoot, "k", "from a").has_value());
  ASSERT_TRUE(b->PutString(Document::kRoot, "k", "from b").has_value());
  a.Commit(std::nullopt, 0);
  b->Commit(std::nullopt, 0);
  // Copied before the exchange, since afterwards back() need not be the replica's own change.
  auto change_a = a.Changes().back().bytes;
  auto change_b = b->Changes().back().bytes;
  ASSERT_TRUE(a.ApplyChanges({change_b}).has_value());
  ASSERT_TRUE(b->ApplyChanges({change_a}).has_value());
  auto va = a.Get(Document::kRoot, "k", nullptr);
  auto vb = b->Get(Document::kRoot, "k", nullptr);
  // Two layers are checked: the outer one says whether the read succeeded, the inner one whether
  // the key has a value.
  ASSERT_TRUE(va && va->has_value() && vb && vb->has_value());
  EXPECT_EQ((*va)->value->str(), (*vb)->value->str());
}

// Past views of text and marks for a document with random edits and marks.
TEST(DocumentDifferential, MarksAndTextAtPastHeads) {
  std::mt19937_64 rng(99);
  Document doc;
  OpId text = MakeText(doc);
  struct Version {
    std::vector<ChangeHash> heads;
    std::string text;
    std::vector<MarkOut> marks;
  };
  std::vector<Version> versions;
  std::u32string ref;
  for (int i = 0; i < 3000; ++i) {
    uint64_t len = ref.size();
    uint64_t pos = rng() % (len + 1);
    if (rng() % 4 == 0 && pos < len) {
      uint64_t del = 1 + rng() % std::min<uint64_t>(len - pos, 4);
      ASSERT_TRUE(doc.SpliceText(text, pos, static_cast<int64_t>(del), "").has_value());
      ref.erase(pos, del);
    } else {
      ASSERT_TRUE(doc.SpliceText(text, pos, 0, "ab").has_value());
      ref.insert(pos, U"ab");
    }
    // At most 60 versions are recorded, each right after a new mark. An empty text is skipped
    // because a mark needs at least one character and the modulus would be zero.
    if (i % 50 == 49 && !ref.empty()) {
      uint64_t s = rng() % ref.size();
      // The end is exclusive and can equal the text length: with size 10 and s = 7 it is 8, 9 or
      // 10.
      uint64_t e = s + 1 + rng() % (ref.size() - s);
      ASSERT_TRUE(doc.Mark(text, rng() % 2 ? "p" : "q", s, e, static_cast<Expand>(rng() % 4),
                           "v" + std::to_string(i))
                      .has_value());
      doc.Commit(std::nullopt, i);
      // The marks are stored as read from the live document at this moment, so the later check
      // compares a past view with what was current then.
      versions.push_back({doc.Heads(), Utf8(ref), *doc.Marks(text, nullptr)});
    }
  }
  auto bytes = doc.Save();
  auto loaded = Document::Load(bytes.data(), bytes.size());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto enc = doc.EncodeObjId(text);
  OpId loaded_text = *(*loaded)->DecodeObjId(enc.data(), enc.size());
  for (const Version& v : versions) {
    View view = doc.ViewAt(v.heads);
    ASSERT_EQ(*doc.Text(text, &view), v.text);
    View loaded_view = (*loaded)->ViewAt(v.heads);
    ASSERT_EQ(*(*loaded)->Text(loaded_text, &loaded_view), v.text);
    auto loaded_marks = *(*loaded)->Marks(loaded_text, &loaded_view);
    ASSERT_EQ(loaded_marks.size(), v.marks.size());
    auto marks = *doc.Marks(text, &view);
    ASSERT_EQ(marks.size(), v.marks.size());
    for (size_t k = 0; k < marks.size(); ++k) {
      EXPECT_EQ(marks[k].start, v.marks[k].start);
      EXPECT_EQ(marks[k].end, v.marks[k].end);
      EXPECT_EQ(marks[k].name, v.marks[k].name);
      EXPECT_EQ(marks[k].value, v.marks[k].value);
    }
  }
}

// The marks cover 0 to 6 and 4 to 8. On the shared positions 4 and 5 the later value shows, so the
// first range is cut back to end at 4 and the two ranges meet without overlapping.
TEST(DocumentMarks, LaterMarkOfSameNameWinsWhereTheyOverlap) {
  Document doc;
  OpId text = MakeText(doc);
  ASSERT_TRUE(doc.SpliceText(text, 0, 0, "0123456789").has_value());
  ASSERT_TRUE(doc.Mark(text, "p", 0, 6, Expand::kNone, "old").has_value());
  ASSERT_TRUE(doc.Mark(text, "p", 4, 8, Expand::kNone, "new").has_value());
  auto marks = *doc.Marks(text, nullptr);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].start, 0u);
  EXPECT_EQ(marks[0].end, 4u);
  EXPECT_EQ(marks[0].value, "old");
  EXPECT_EQ(marks[1].start, 4u);
  EXPECT_EQ(marks[1].end, 8u);
  EXPECT_EQ(marks[1].value, "new");
}

// Many overlapping marks of two names: per name, each position shows the
// latest mark over it, and equal neighbours form one range.
TEST(DocumentMarks, ManyOverlappingMarksMatchReferenceModel) {
  std::mt19937_64 rng(7);
  Document doc;
  OpId text = MakeText(doc);
  constexpr uint64_t kLen = 300;
  ASSERT_TRUE(doc.SpliceText(text, 0, 0, std::string(kLen, 'x')).has_value());
  std::map<std::string, std::vector<std::string>> ref;
  for (const char* name : {"p", "q"}) ref[name].assign(kLen, "");
  for (int i = 0; i < 400; ++i) {
    const std::string name = rng() % 3 == 0 ? "q" : "p";
    uint64_t s = rng() % kLen;
    // At most 40 positions long and never past the text: s = 299 leaves a modulus of 1, so the end
    // is 300.
    uint64_t e = s + 1 + rng() % std::min<uint64_t>(kLen - s, 40);
    // Some values repeat, so neighbouring pieces of different marks join.
    std::string value = "v" + std::to_string(rng() % 50);
    ASSERT_TRUE(doc.Mark(text, name, s, e, Expand::kNone, value).has_value());
    // Overwriting position by position is the whole rule of the model: the last mark made on a
    // position is the one that shows.
    for (uint64_t k = s; k < e; ++k) ref[name][k] = value;
  }
  std::vector<MarkOut> want;
  for (const auto& [name, values] : ref) {
    // The loop header has no step because k jumps to the end of the run just found. A run holds at
    // least position k itself, so the loop moves on every time.
    for (uint64_t k = 0; k < kLen;) {
      uint64_t end = k;
      while (end < kLen && values[end] == values[k]) ++end;
      if (!values[k].empty()) want.push_back({k, end, name, values[k]});
      k = end;
    }
  }
  // Marks are expected by start, then by name. Runs of one name never share a start, so this order
  // leaves no ties.
  std::sort(want.begin(), want.end(), [](const MarkOut& a, const MarkOut& b) {
    return a.start != b.start ? a.start < b.start : a.name < b.name;
  });
  auto got = *doc.Marks(text, nullptr);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].start, want[k].start) << k;
    EXPECT_EQ(got[k].end, want[k].end) << k;
    EXPECT_EQ(got[k].name, want[k].name) << k;
    EXPECT_EQ(got[k].value, want[k].value) << k;
  }
}

TEST(DocumentUpdateText, ReportsInsertedRangesAndKeepsEqualRuns) {
  Document doc;
  OpId text = MakeText(doc);
  ASSERT_TRUE(doc.UpdateText(text, "line one\nline two\n").has_value());
  auto ranges = doc.UpdateText(text, "line one\nline 2\nline three\n");
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*doc.Text(text, nullptr), "line one\nline 2\nline three\n");
  uint64_t inserted = 0;
  for (const auto& r : *ranges) inserted += r.end - r.start;
  // Replacing "two" by "2" and adding "line three\n" needs 1 + 11 = 12 inserted characters, so the
  // bound leaves a little room, while rewriting the 27-character text would exceed it.
  EXPECT_LE(inserted, 14u);  // far less than the whole text
  // An update to the text already present must report no inserted range.
  auto none = doc.UpdateText(text, "line one\nline 2\nline three\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(DocumentUpdateText, ReplacesGraphemeClustersWhole) {
  Document doc;
  OpId text = MakeText(doc);
  // e + combining acute accent, then a family emoji made with joiners.
  ASSERT_TRUE(doc.UpdateText(text, "xe\u0301y\U0001F468\u200D\U0001F469z").has_value());
  doc.Commit(std::nullopt, 0);
  // Only the accent at position 2 and the last emoji at position 6 differ, yet the reported ranges
  // are 1 to 3 and 4 to 7. Each takes in the whole cluster, counted in code points with an
  // exclusive end.
  auto ranges = doc.UpdateText(text, "xe\u0300y\U0001F468\u200D\U0001F466z");
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*doc.Text(text, nullptr), "xe\u0300y\U0001F468\u200D\U0001F466z");
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].start, 1u);  // "è" replaced as one cluster
  EXPECT_EQ((*ranges)[0].end, 3u);
  EXPECT_EQ((*ranges)[1].start, 4u);
  EXPECT_EQ((*ranges)[1].end, 7u);
}

TEST(DocumentUpdateText, RandomUpdatesReachTheTarget) {
  std::mt19937_64 rng(3);
  Document doc;
  OpId text = MakeText(doc);
  std::u32string cur;
  // The combining accent can land after any character, so an edit may change the cluster made by
  // its unchanged neighbour.
  const std::u32string alphabet = U"ab \ncñ😀\u0301";
  for (int i = 0; i < 300; ++i) {
    std::u32string next = cur;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      uint64_t pos = rng() % (next.size() + 1);
      // Up to 5 characters are removed, and none at the very end, where the modulus would be zero.
      uint64_t del = pos == next.size() ? 0 : rng() % std::min<uint64_t>(next.size() - pos, 6);
      std::u32string ins;
      for (uint64_t n = rng() % 7; n > 0; --n) ins.push_back(alphabet[rng() % alphabet.size()]);
      next.replace(pos, del, ins);
    }
    ASSERT_TRUE(doc.UpdateText(text, Utf8(next)).has_value());
    ASSERT_EQ(*doc.Text(text, nullptr), Utf8(next));
    if (i % 7 == 0) {
      // Also read the text without the cache.
      ASSERT_TRUE(doc.SpliceText(text, 0, 0, "").has_value());
    }
    cur = next;
  }
}

// Hand-made change bytes: one change of a new actor with the given ops.
std::vector<uint8_t> CraftChange(const std::vector<uint8_t>& ops, uint64_t nops) {
  std::vector<uint8_t> b = {1};                        // version
  for (int i = 0; i < 16; ++i) b.push_back(0xA0 + i);  // actor
  b.insert(b.end(), {1, 1, 0, 0, 0, 0});  // seq 1, start 1, time 0, no message, no deps, no others
  // A count below 128 is its own single-byte ULEB128 form; a larger one would need more bytes than
  // are written here.
  b.push_back(static_cast<uint8_t>(nops));
  b.insert(b.end(), ops.begin(), ops.end());
  return b;
}

TEST(DocumentApply, RefusesChangesThatCannotApplyAndChangesNothing) {
  Document doc;
  OpId text = MakeText(doc);
  ASSERT_TRUE(doc.SpliceText(text, 0, 0, "abc").has_value());
  auto heads = doc.Heads();
  // put "k" := int 1 on the root, then an insert into object (actor 1, counter 99).
  const std::vector<uint8_t> put = {1, 0, 1, 'k', 0, 2, 2};
  const std::vector<uint8_t> bad_insert = {3, 1, 99, 0, 1, 'x'};
  std::vector<uint8_t> ops = put;
  ops.insert(ops.end(), bad_insert.begin(), bad_insert.end());
  // The first operation is valid by itself, so this checks that a change is applied whole or not
  // at all: the failure of the second must leave no trace of "k".
  auto st = doc.ApplyChanges({CraftChange(ops, 2)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "invalid change: operation on an unknown object");
  EXPECT_EQ(doc.Heads(), heads);
  EXPECT_FALSE((*doc.Get(Document::kRoot, "k", nullptr)).has_value());
  // The same put alone is fine.
  ASSERT_TRUE(doc.ApplyChanges({CraftChange(put, 1)}).has_value());
  // The accepted change has the same actor and sequence number as the refused one, so the refusal
  // must not have recorded either as seen.
  auto k = *doc.Get(Document::kRoot, "k", nullptr);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->value->i, 1);
  EXPECT_EQ(*doc.Text(text, nullptr), "abc");
}

// A change cut short anywhere is refused as malformed and leaves the
// document as it was; the whole change then applies.
TEST(DocumentApply, RefusesEveryPrefixOfAChange) {
  Document peer;
  OpId text = MakeText(peer);
  ASSERT_TRUE(peer.SpliceText(text, 0, 0, "héllo wörld").has_value());
  peer.Commit(std::nullopt, 0);
  // The second change mixes a string, a negative integer, a text replacement, a mark, a message
  // and a time, so the cuts below fall inside many kinds of field.
  ASSERT_TRUE(peer.PutString(Document::kRoot, "title", "a longer value of a key").has_value());
  ASSERT_TRUE(peer.PutInt(Document::kRoot, "n", -300).has_value());
  ASSERT_TRUE(peer.SpliceText(text, 2, 3, "y").has_value());
  ASSERT_TRUE(peer.Mark(text, "bold", 1, 4, Expand::kAfter, "true").has_value());
  peer.Commit(std::string_view("second"), 1700000000);
  const auto& changes = peer.Changes();
  ASSERT_EQ(changes.size(), 2u);
  const std::vector<uint8_t> first = changes[0].bytes;
  const std::vector<uint8_t> last = changes[1].bytes;

  Document doc;
  // The change that the second one depends on is applied first, so a refusal below comes from the
  // cut and not from a missing dependency.
  ASSERT_TRUE(doc.ApplyChanges({first}).has_value());
  const auto heads = doc.Heads();
  // Starts at 0, so empty input is covered, and stops one byte short of the whole change.
  for (size_t cut = 0; cut < last.size(); ++cut) {
    std::vector<uint8_t> prefix(last.begin(), last.begin() + static_cast<long>(cut));
    auto st = doc.ApplyChanges({prefix});
    ASSERT_FALSE(st.has_value()) << cut;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test; the rest of the message may vary with the cut.
    EXPECT_EQ(st.error().rfind("malformed change: ", 0), 0u) << cut << ": " << st.error();
    EXPECT_EQ(doc.Heads(), heads) << cut;
    // A cut change must be refused outright, not kept waiting as if a dependency had yet to
    // arrive.
    EXPECT_EQ(doc.QueuedCount(), 0u) << cut;
  }
  ASSERT_TRUE(doc.ApplyChanges({last}).has_value());
  EXPECT_EQ(doc.Heads(), peer.Heads());
  // The object's id in this document, whose actor numbers differ.
  auto found = *doc.Get(Document::kRoot, "content", nullptr);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*doc.Text(found->id, nullptr), *peer.Text(text, nullptr));
  EXPECT_EQ(*doc.Marks(found->id, nullptr), *peer.Marks(text, nullptr));
}

TEST(DocumentLoad, RejectsDamagedBytes) {
  Document doc;
  OpId text = MakeText(doc);
  ASSERT_TRUE(doc.SpliceText(text, 0, 0, "some content to save").has_value());
  auto bytes = doc.Save();
  for (size_t cut : {size_t{1}, size_t{4}, size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(Document::Load(bytes.data(), cut).has_value()) << cut;
  }
  for (size_t i = 5; i < bytes.size(); ++i) {
    auto bad = bytes;
    // XOR with a non-zero value alters the byte whatever it holds, so each pass damages exactly
    // one byte from offset 5 on, and Load must notice it.
    bad[i] ^= 0x5a;
    EXPECT_FALSE(Document::Load(bad.data(), bad.size()).has_value()) << i;
  }
}

}  // namespace
}  // namespace quirn::crdtcore

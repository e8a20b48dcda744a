// The stored forms of a document: saved documents of both versions, chunks
// of incremental saves, and what loading does with torn or damaged ones.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sstream>
#include <vector>

#include "crdt-native/core/bytes.h"
#include "crdt-native/core/document.h"
#include "crdt-native/core/sha256.h"

namespace quirn::crdtcore {
namespace {

std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(QUIRN_CRDT_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<ChangeHash> AllHashes(Document& doc) {
  std::vector<ChangeHash> out;
  for (const Change& c : doc.Changes()) out.push_back(c.hash);
  return out;
}

std::unique_ptr<Document> MustLoad(const std::vector<uint8_t>& bytes) {
  auto doc = Document::Load(bytes.data(), bytes.size());
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  return doc ? std::move(*doc) : nullptr;
}

std::string StringAt(Document& doc, const char* key, OpId obj = Document::kRoot) {
  auto found = doc.Get(obj, key, nullptr);
  if (!found || !found->has_value()) return "<none>";
  return std::string((*found)->value->str());
}

// Documents saved in the first form (written by the library before columns
// and chunks) load with their history, and keep it through the new form.
TEST(SaveFormat, DocumentsOfTheFirstFormLoadAndKeepTheirHistory) {
  auto file_bytes = Fixture("v1-file.qcrd");
  ASSERT_FALSE(file_bytes.empty());
  ASSERT_EQ(file_bytes[4], 1);
  auto file = MustLoad(file_bytes);
  ASSERT_NE(file, nullptr);
  auto want = Fixture("v1-file.txt");
  auto content = file->Get(Document::kRoot, "content", nullptr);
  ASSERT_TRUE(content && content->has_value());
  OpId text = (*content)->id;
  EXPECT_EQ(*file->Text(text, nullptr), std::string(want.begin(), want.end()));
  EXPECT_EQ(file->Changes().size(), 40u);
  EXPECT_EQ(StringAt(*file, "lastExchangeId"), "ex-39");
  auto marks = file->Marks(text, nullptr);
  ASSERT_TRUE(marks.has_value());
  EXPECT_FALSE(marks->empty());

  auto merged = MustLoad(Fixture("v1-merged.qcrd"));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(StringAt(*merged, "who"), "a");
  EXPECT_EQ(StringAt(*merged, "gone"), "<none>");
  EXPECT_EQ(merged->Changes().size(), 3u);

  for (Document* doc : {file.get(), merged.get()}) {
    auto again_bytes = doc->Save();
    EXPECT_EQ(again_bytes[4], 2);
    auto again = MustLoad(again_bytes);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(AllHashes(*again), AllHashes(*doc));
    EXPECT_EQ(again->Heads(), doc->Heads());
  }
  auto again = MustLoad(file->Save());
  EXPECT_EQ(*again->Text(text, nullptr), std::string(want.begin(), want.end()));
  EXPECT_EQ(*again->Marks(text, nullptr), *marks);
  // A read at a past head of the reloaded document.
  View past = again->ViewAt(std::vector<ChangeHash>{again->Changes()[9].hash});
  auto old = again->Get(Document::kRoot, "lastExchangeId", &past);
  ASSERT_TRUE(old && old->has_value());
  EXPECT_EQ((*old)->value->str(), "ex-9");
}

std::string Hex(const ChangeHash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The body of a saved document (what its zstd frame holds).
std::vector<uint8_t> Body(const uint8_t* p, size_t n) {
  unsigned long long size = ZSTD_getFrameContentSize(p + 5, n - 5);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  size_t got = ZSTD_decompress(out.data(), out.size(), p + 5, n - 5);
  EXPECT_FALSE(ZSTD_isError(got));
  out.resize(ZSTD_isError(got) ? 0 : got);
  return out;
}

// A stored document of the second form, as the library wrote it then: a
// version 2 saved document (with a change of another valid encoding kept
// whole, changes of two actors) and three chunks (one of them carrying a
// change that waits for its dependency). It loads with the same hashes, and
// saving its saved document again writes the same body byte for byte.
TEST(SaveFormat, DocumentsOfTheSecondFormLoadByteForByte) {
  auto bytes = Fixture("v2-stored.qcrd");
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes[4], 2);
  auto hex = Fixture("v2-stored.hashes");
  std::vector<std::string> want;
  std::istringstream lines(std::string(hex.begin(), hex.end()));
  for (std::string line; std::getline(lines, line);) want.push_back(line);
  ASSERT_EQ(want.size(), 11u);

  Document::LoadInfo info;
  auto loaded = Document::LoadStored(bytes.data(), bytes.size(), &info);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  Document& doc = **loaded;
  EXPECT_EQ(info.used, bytes.size());
  EXPECT_TRUE(info.dropped.empty());
  std::vector<std::string> got;
  for (const Change& c : doc.Changes()) got.push_back(Hex(c.hash));
  EXPECT_EQ(got, want);
  EXPECT_EQ(doc.QueuedCount(), 0u);
  EXPECT_EQ(doc.Heads().size(), 1u);

  auto content = doc.Get(Document::kRoot, "content", nullptr);
  ASSERT_TRUE(content && content->has_value());
  OpId text = (*content)->id;
  auto want_text = Fixture("v2-stored.txt");
  EXPECT_EQ(*doc.Text(text, nullptr), std::string(want_text.begin(), want_text.end()));
  EXPECT_EQ(*doc.Marks(text, nullptr), (std::vector<MarkOut>{
                                           {8, 19, "ambrel:provenance", "{\"exchangeId\":\"ex-1\"}"},
                                           {10, 12, "bold", "true"},
                                           {24, 34, "note", "b"},
                                           {29, 39, "note2", "a"},
                                       }));
  EXPECT_EQ(StringAt(doc, "filePath"), "src/b.cc");
  EXPECT_EQ(StringAt(doc, "gone"), "<none>");
  EXPECT_EQ(StringAt(doc, "c"), "v");
  EXPECT_EQ(StringAt(doc, "d"), "2");
  auto items = doc.Get(Document::kRoot, "items", nullptr);
  ASSERT_TRUE(items && items->has_value());
  ASSERT_EQ(*doc.Length((*items)->id), 2u);
  auto second = doc.ListObjectAt((*items)->id, 1);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(StringAt(doc, "name", **second), "second");
  View past = doc.ViewAt(std::vector<ChangeHash>{doc.Changes()[2].hash});
  auto version = doc.Get(Document::kRoot, "version", &past);
  ASSERT_TRUE(version && version->has_value());
  EXPECT_EQ((*version)->value->i, 2);
  EXPECT_EQ(doc.Changes()[1].time, -5);
  EXPECT_FALSE(doc.Changes()[1].message.has_value());
  EXPECT_EQ(doc.Changes()[10].message, "chunk 3");

  auto whole = Document::Load(bytes.data(), info.whole);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  auto again = (*whole)->Save();
  EXPECT_EQ(Body(again.data(), again.size()), Body(bytes.data(), info.whole));

  auto all = MustLoad(doc.Save());
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(AllHashes(*all), AllHashes(doc));
  EXPECT_EQ(all->Heads(), doc.Heads());
  // The bytes of the loaded changes, rebuilt when asked for, are theirs.
  for (const Change& c : all->Changes()) {
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(Sha256(c.bytes.data(), c.bytes.size()), c.hash);
  }
}

// A save goes on from the columns of the last whole save (or of the loaded
// one) and writes what splitting every change again would write.
TEST(SaveFormat, SavesGoOnFromTheColumnsBefore) {
  Document a;
  auto t = a.PutObject(Document::kRoot, "content", ObjType::kText);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(a.SpliceText(*t, 0, 0, "one\ntwo\n").has_value());
  ASSERT_TRUE(a.Mark(*t, "m", 0, 3, Expand::kNone, "v").has_value());
  a.Commit("first", 1);
  auto first = a.Save();
  auto b = MustLoad(first);
  ASSERT_NE(b, nullptr);
  for (Document* d : {&a, b.get()}) {
    auto id = a.EncodeObjId(*t);
    auto text = d->DecodeObjId(id.data(), id.size());
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(d->SpliceText(*text, 4, 3, "2").has_value());
    ASSERT_TRUE(d->PutInt(Document::kRoot, "n", 2).has_value());
    d->Commit("second", 2);
  }
  ASSERT_TRUE(a.ApplyChanges({b->Changes().back().bytes}).has_value());
  ASSERT_TRUE(b->ApplyChanges({a.Changes()[1].bytes}).has_value());
  auto again_a = a.Save();
  auto again_b = b->Save();
  // The same changes in a document that never saved: every change split anew.
  Document fresh;
  std::vector<std::vector<uint8_t>> all;
  for (const Change& c : a.Changes()) all.push_back(c.bytes);
  ASSERT_TRUE(fresh.ApplyChanges(all).has_value());
  auto scratch = fresh.Save();
  EXPECT_EQ(Body(again_a.data(), again_a.size()), Body(scratch.data(), scratch.size()));
  for (const auto& bytes : {again_a, again_b, scratch}) {
    auto loaded = MustLoad(bytes);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->Heads(), a.Heads());
    auto content = loaded->Get(Document::kRoot, "content", nullptr);
    ASSERT_TRUE(content && content->has_value());
    EXPECT_EQ(*loaded->Text((*content)->id, nullptr), *a.Text(*t, nullptr));
  }
}

// A change that is valid but not in the encoder's own form (here a sequence
// number in two LEB128 bytes) is kept byte for byte, so its hash survives.
TEST(SaveFormat, ChangesOfAnyValidEncodingKeepTheirHash) {
  Document a;
  ASSERT_TRUE(a.PutString(Document::kRoot, "k", "v").has_value());
  a.Commit("m", 5);
  std::vector<uint8_t> bytes = a.Changes()[0].bytes;
  // version (1), author (16), seq: 0x01 becomes 0x81 0x00.
  ASSERT_EQ(bytes[17], 0x01);
  bytes[17] = 0x81;
  bytes.insert(bytes.begin() + 18, 0x00);
  Document b;
  ASSERT_TRUE(b.ApplyChanges({bytes}).has_value());
  ASSERT_TRUE(b.PutString(Document::kRoot, "k2", "w").has_value());
  b.Commit(std::nullopt, 6);
  auto loaded = MustLoad(b.Save());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(AllHashes(*loaded), AllHashes(b));
  EXPECT_EQ(StringAt(*loaded, "k"), "v");
  EXPECT_EQ(StringAt(*loaded, "k2"), "w");
}

struct Stored {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // where the saved document and each chunk end
};

// A document saved once, then edited and saved incrementally three times.
Stored MakeStored(Document& doc) {
  Stored s;
  auto t = doc.PutObject(Document::kRoot, "content", ObjType::kText);
  EXPECT_TRUE(t.has_value());
  EXPECT_TRUE(doc.SpliceText(*t, 0, 0, "first line\n").has_value());
  doc.Commit("one", 1);
  s.bytes = doc.Save();
  s.ends.push_back(s.bytes.size());
  EXPECT_TRUE(doc.SaveIncremental().empty());  // nothing new
  for (int i = 2; i <= 4; ++i) {
    EXPECT_TRUE(doc.SpliceText(*t, 0, 0, "line " + std::to_string(i) + "\n").has_value());
    EXPECT_TRUE(doc.PutInt(Document::kRoot, "n", i).has_value());
    doc.Commit("save " + std::to_string(i), i);
    auto chunk = doc.SaveIncremental();
    EXPECT_FALSE(chunk.empty());
    s.bytes.insert(s.bytes.end(), chunk.begin(), chunk.end());
    s.ends.push_back(s.bytes.size());
  }
  return s;
}

TEST(SaveFormat, ChunksAppendWhatEachSaveAdded) {
  Document doc;
  Stored s = MakeStored(doc);
  auto loaded = MustLoad(s.bytes);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(AllHashes(*loaded), AllHashes(doc));
  Document::LoadInfo info;
  auto stored = Document::LoadStored(s.bytes.data(), s.bytes.size(), &info);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(info.whole, s.ends[0]);
  EXPECT_EQ(info.used, s.bytes.size());
  EXPECT_TRUE(info.dropped.empty());
  // A loaded document goes on with chunks of its own.
  ASSERT_TRUE((*stored)->PutInt(Document::kRoot, "n", 5).has_value());
  auto chunk = (*stored)->SaveIncremental();
  auto more = s.bytes;
  more.insert(more.end(), chunk.begin(), chunk.end());
  auto reloaded = MustLoad(more);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(AllHashes(*reloaded), AllHashes(**stored));
}

// Every cut inside the last chunk, and every damaged byte of it, leaves
// exactly the chunks before it; the strict load refuses such bytes.
TEST(SaveFormat, TornLastChunkIsLeftOutWhole) {
  Document doc;
  Stored s = MakeStored(doc);
  const size_t last_start = s.ends[s.ends.size() - 2];
  auto expect_three = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    Document::LoadInfo info;
    auto d = Document::LoadStored(bytes.data(), bytes.size(), &info);
    ASSERT_TRUE(d.has_value()) << what << ": " << d.error();
    EXPECT_EQ(info.used, last_start) << what;
    EXPECT_FALSE(info.dropped.empty()) << what;
    EXPECT_EQ((*d)->Changes().size(), 3u) << what;
    auto n = (*d)->Get(Document::kRoot, "n", nullptr);
    ASSERT_TRUE(n && n->has_value()) << what;
    EXPECT_EQ((*n)->value->i, 3) << what;
    EXPECT_FALSE(Document::Load(bytes.data(), bytes.size()).has_value()) << what;
  };
  for (size_t cut = last_start + 1; cut < s.bytes.size(); ++cut) {
    expect_three(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + cut),
                 "cut at " + std::to_string(cut));
  }
  for (size_t i = last_start; i < s.bytes.size(); ++i) {
    auto bad = s.bytes;
    bad[i] ^= 0x21;
    expect_three(bad, "damaged byte " + std::to_string(i));
  }
  // Zeros where the file grew but the data never arrived.
  auto zeros = std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + last_start);
  zeros.resize(zeros.size() + 300, 0);
  expect_three(zeros, "zeros");
}

TEST(SaveFormat, DamagedSavedDocumentFailsAlsoWithChunks) {
  Document doc;
  Stored s = MakeStored(doc);
  for (size_t i : {size_t{5}, s.ends[0] / 2, s.ends[0] - 1}) {
    auto bad = s.bytes;
    bad[i] ^= 0x5a;
    Document::LoadInfo info;
    EXPECT_FALSE(Document::LoadStored(bad.data(), bad.size(), &info).has_value()) << i;
  }
}

// Changes waiting for their dependencies are stored in chunks too, and a
// later chunk records that they applied.
TEST(SaveFormat, WaitingChangesTravelInChunks) {
  Document a;
  ASSERT_TRUE(a.PutString(Document::kRoot, "x", "1").has_value());
  a.Commit(std::nullopt, 1);
  ASSERT_TRUE(a.PutString(Document::kRoot, "x", "2").has_value());
  a.Commit(std::nullopt, 2);
  Document b;
  auto stored = b.Save();
  ASSERT_TRUE(b.ApplyChanges({a.Changes()[1].bytes}).has_value());
  EXPECT_EQ(b.QueuedCount(), 1u);
  auto c1 = b.SaveIncremental();
  ASSERT_FALSE(c1.empty());
  stored.insert(stored.end(), c1.begin(), c1.end());
  auto mid = MustLoad(stored);
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(mid->QueuedCount(), 1u);
  ASSERT_TRUE(b.ApplyChanges({a.Changes()[0].bytes}).has_value());
  EXPECT_EQ(b.QueuedCount(), 0u);
  auto c2 = b.SaveIncremental();
  stored.insert(stored.end(), c2.begin(), c2.end());
  auto end = MustLoad(stored);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->QueuedCount(), 0u);
  EXPECT_EQ(AllHashes(*end), AllHashes(b));
  EXPECT_EQ(StringAt(*end, "x"), "2");
}

// Loading the same saved document again takes its change hashes from the
// first load instead of hashing every change anew; each load must still
// give the hashes, heads, bytes and content the document has, also with a
// change kept whole and a chunk whose dependencies name the saved changes.
TEST(SaveFormat, SavedDocumentsLoadTheSameEveryTime) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> hashes;  // of every change, in order
  };
  std::vector<Case> cases;
  {
    auto hex = Fixture("v2-stored.hashes");
    std::istringstream lines(std::string(hex.begin(), hex.end()));
    Case c{"second form fixture", Fixture("v2-stored.qcrd"), {}};
    for (std::string line; std::getline(lines, line);) c.hashes.push_back(line);
    cases.push_back(std::move(c));
  }
  {
    // Under new random actors, so no load saw these bytes before.
    Document a;
    auto t = a.PutObject(Document::kRoot, "content", ObjType::kText);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(a.SpliceText(*t, 0, 0, "alpha\nbeta\n").has_value());
    a.Commit("one", 1);
    Document other;
    ASSERT_TRUE(other.PutString(Document::kRoot, "k", "v").has_value());
    other.Commit(std::nullopt, 2);
    std::vector<uint8_t> odd = other.Changes()[0].bytes;
    ASSERT_EQ(odd[17], 0x01);  // its sequence number in two LEB128 bytes: kept whole
    odd[17] = 0x81;
    odd.insert(odd.begin() + 18, 0x00);
    ASSERT_TRUE(a.ApplyChanges({odd}).has_value());
    ASSERT_TRUE(a.SpliceText(*t, 6, 4, "gamma").has_value());
    ASSERT_TRUE(a.Mark(*t, "bold", 0, 5, Expand::kAfter, "true").has_value());
    a.Commit("two", 3);
    Case c{"fresh document with a chunk", a.Save(), {}};
    ASSERT_TRUE(a.PutInt(Document::kRoot, "n", 4).has_value());
    a.Commit("three", 4);
    auto chunk = a.SaveIncremental();
    c.bytes.insert(c.bytes.end(), chunk.begin(), chunk.end());
    for (const Change& ch : a.History()) c.hashes.push_back(Hex(ch.hash));
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document::ForgetLoadedHashes();  // the first load hashes every change
    std::vector<ChangeHash> heads;
    std::string text;
    for (int load = 0; load < 3; ++load) {
      SCOPED_TRACE(load);
      auto doc = MustLoad(c.bytes);
      ASSERT_NE(doc, nullptr);
      std::vector<std::string> got;
      for (const Change& ch : doc->Changes()) {
        got.push_back(Hex(ch.hash));
        EXPECT_EQ(Sha256(ch.bytes.data(), ch.bytes.size()), ch.hash);
      }
      EXPECT_EQ(got, c.hashes);
      auto content = doc->Get(Document::kRoot, "content", nullptr);
      ASSERT_TRUE(content && content->has_value());
      if (load == 0) {
        heads = doc->Heads();
        text = *doc->Text((*content)->id, nullptr);
      }
      EXPECT_EQ(doc->Heads(), heads);
      EXPECT_EQ(*doc->Text((*content)->id, nullptr), text);
    }
  }
}

}  // namespace
}  // namespace quirn::crdtcore

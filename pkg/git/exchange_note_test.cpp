/*
 * Checks the JSON form of exchange notes byte for byte, then that decoding restores what encoding
 * wrote. Further tests cover what the decoder tolerates or refuses, and how a blank exchange id
 * maps to the manual key.
 */
#include "pkg/git/exchange_note.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/json.h"

namespace quirn::git {
namespace {

// Entry b fills enough members to show key order and escaping, while a is nearly empty and shows
// which keys are left out.
TEST(ExchangeNoteTest, EncodesCompactInOrderWithEscapesAndOmissions) {
  ExchangeNote note;
  ExchangeNoteEntry b;
  b.ID = "b";
  // The trailing zero of the fraction is dropped on output: .250 becomes .25.
  b.Timestamp = base::ParseRFC3339("2024-05-01T10:00:00.250Z").value();
  b.UserPrompt = "a<b> & \u2028";
  // The empty content hash and the first range's empty message id must not appear in the output.
  b.Files.push_back(ExchangeFile{"x.c", "modify", "", {{1, 2, ""}, {4, 4, "m1"}}});
  DecisionEnrichment card;
  card.ExchangeID = "b";
  card.Title = "T";
  card.GeneratedAt = base::ParseRFC3339("2024-05-01T11:00:00Z").value();
  b.Enrichment = card;
  ExchangeNoteEntry a;
  a.ID = "a";
  a.SessionID = "s";
  // b comes before a on purpose: the note keeps this order, while the metadata note must sort a
  // first.
  note.Exchanges = {b, a};

  EXPECT_EQ(base::json::Encode(NoteToJson(note)),
            R"({"version":"1","exchanges":[)"
            R"({"id":"b","timestamp":"2024-05-01T10:00:00.25Z",)"
            R"("userPrompt":"a\u003cb\u003e \u0026 \u2028",)"
            R"("files":[{"path":"x.c","changeType":"modify","lines":[{"start":1,"end":2},)"
            R"({"start":4,"end":4,"messageId":"m1"}]}],)"
            R"("enrichment":{"exchangeId":"b","title":"T","intent":"","approach":"",)"
            R"("impact":"","tags":null,"phase":"","complexity":"",)"
            R"("generatedAt":"2024-05-01T11:00:00Z","generatedBy":""}},)"
            R"({"id":"a","sessionId":"s","timestamp":"0001-01-01T00:00:00Z"}]})");
  std::string metadata = base::json::Encode(MetadataNoteToJson(note));
  EXPECT_LT(metadata.find(R"("a":{"id":"a")"), metadata.find(R"("b":{"id":"b")"));

  // Read back whole.
  auto back = ParseExchangeNote(base::json::Encode(NoteToJson(note)));
  ASSERT_TRUE(back) << back.error().message();
  // Compares encodings, which covers every encoded member without needing equality on the structs.
  EXPECT_EQ(base::json::Encode(NoteToJson(*back)), base::json::Encode(NoteToJson(note)));
}

// "Version" and "ID" differ in case from the written keys, and "extra" and "other" are unknown at
// two depths; all are accepted. The refusals are a number as id, an object in place of a list, and
// text that is not JSON.
TEST(ExchangeNoteTest, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto note = ParseExchangeNote(
      R"({"Version":"1","extra":1,"exchanges":[{"ID":"x","files":[{"path":"p","lines":[{"start":3,"end":5,"other":true}]}]}]})");
  ASSERT_TRUE(note) << note.error().message();
  ASSERT_EQ(note->Exchanges.size(), 1u);
  EXPECT_EQ(note->Exchanges[0].ID, "x");
  EXPECT_EQ(note->Exchanges[0].Files[0].Lines[0].End, 5);
  EXPECT_FALSE(ParseExchangeNote(R"({"exchanges":[{"id":7}]})"));
  EXPECT_FALSE(ParseExchangeNote(R"({"exchanges":{}})"));
  EXPECT_FALSE(ParseExchangeNote("not json"));
}

TEST(ExchangeKeyTest, BlankIsManual) {
  EXPECT_EQ(ExchangeKey(""), "manual-change");
  EXPECT_EQ(ExchangeKey("  \t"), "manual-change");
  // Surrounding blanks survive when the id is not blank.
  EXPECT_EQ(ExchangeKey(" ex "), " ex ");
}

}  // namespace
}  // namespace quirn::git

/*
 * Checks the JSON form of a journal entry in both directions, without a database. Entries are
 * built in memory, encoded and compared as exact text or decoded again and compared as a whole.
 * The remaining cases feed in hand-written JSON or a broken payload to fix what is tolerated and
 * what is refused.
 */
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/journal/entry.h"

namespace quirn::journal {
namespace {

TEST(EntryJsonTest, EveryKeyWrittenInOrderEvenWhenEmpty) {
  Entry e;
  e.ID = "id1";
  // The nanosecond count ends in 123456000, and the expected time shows .123456: trailing zeros
  // are dropped.
  e.Timestamp = base::FromUnixNanos(1714557600123456000);
  e.Source = "agent";
  e.Type = "provenance_hint";
  auto j = EntryToJson(e);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(base::json::Encode(*j),
            R"({"id":"id1","timestamp":"2024-05-01T10:00:00.123456Z","source":"agent",)"
            R"("type":"provenance_hint","filePath":"","contentHash":"","changeType":"",)"
            R"("exchangeId":"","sessionId":"","agentType":"","agentModel":"","actorHost":"",)"
            R"("actorUsername":"","operation":"","parentId":"","restoreId":"",)"
            R"("restoreVersion":0,"payload":null,"correlationId":"","matched":false,)"
            R"("processedAt":null,"sourceEpisode":"","sourceExchangeId":"","messageId":""})");
}

TEST(EntryJsonTest, PayloadIsEmbeddedAndEntryRoundTrips) {
  Entry e;
  e.ID = "id2";
  // One microsecond past the second, so a loss of precision on the way through text would break
  // the final comparison.
  e.Timestamp = base::FromUnixMicros(1714557600000001);
  e.Source = "filesystem";
  e.Type = "file_change";
  e.FilePath = "a<b>.txt";
  e.RestoreVersion = 4;
  // "z" stands before "a" so that sorting the payload's keys would be noticed.
  e.Payload = R"({"z":1,"a":[true,"x"]})";
  e.Matched = true;
  e.ProcessedAt = base::FromUnixMicros(1714557601000000);
  e.SourceExchange = "sx";
  auto j = EntryToJson(e);
  ASSERT_TRUE(j);
  std::string text = base::json::Encode(*j);
  EXPECT_NE(text.find(R"("payload":{"z":1,"a":[true,"x"]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("filePath":"a\u003cb\u003e.txt")"), std::string::npos) << text;
  auto back = ParseEntryJson(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
}

TEST(EntryJsonTest, DecodingIgnoresUnknownKeysAndCase) {
  auto e = ParseEntryJson(R"({"ID":"x","FILEPATH":"p","extra":1,"Matched":true})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->ID, "x");
  EXPECT_EQ(e->FilePath, "p");
  EXPECT_TRUE(e->Matched);
  // A key that is known but holds the wrong type is an error, unlike an unknown key.
  EXPECT_FALSE(ParseEntryJson(R"({"matched":"yes"})"));
}

// The payload is parsed while encoding, so bad JSON text is reported there and never reaches the
// output.
TEST(EntryJsonTest, InvalidPayloadCannotBeEncoded) {
  Entry e;
  e.ID = "x";
  e.Payload = "{not json";
  EXPECT_FALSE(EntryToJson(e));
}

}  // namespace
}  // namespace quirn::journal

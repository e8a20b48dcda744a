// Decoding the records the daemon answers: how a member's type decides what a
// missing, null, empty or mistyped value does.
#include "pkg/client/records.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::client {
namespace {

// A side with no history is null, apart from a side with an empty one.
TEST(RecordsTest, ListsThatMayBeNullKeepNullApartFromEmpty) {
  struct Case {
    std::string changes;  // the value of SourceChanges, or "" for none
    bool set;
    size_t size;
    std::string exchange;
  } cases[] = {
      {"", false, 0, ""},
      {"null", false, 0, ""},
      {"[]", true, 0, ""},
      {R"([{"ExchangeID":"x1","Timestamp":5},null])", true, 2, "x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    std::string member = c.changes.empty() ? "" : R"("SourceChanges":)" + c.changes + ",";
    auto decoded = DecodeResult<episode::IntegrationResult>(
        R"({"Conflicts":[{)" + member + R"("FilePath":"a.go"}]})");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const episode::FileConflict& conflict = *decoded->Conflicts->at(0);
    EXPECT_EQ(conflict.FilePath, "a.go");
    EXPECT_FALSE(conflict.TargetChanges.has_value());
    ASSERT_EQ(conflict.SourceChanges.has_value(), c.set);
    if (!c.set) continue;
    ASSERT_EQ(conflict.SourceChanges->size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(conflict.SourceChanges->at(0).ExchangeID, c.exchange);
      EXPECT_EQ(conflict.SourceChanges->at(0).Timestamp, 5);
    }
  }
}

TEST(RecordsTest, TheFirstMistypedMemberNamesItself) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"Conflicts":[{"SourceChanges":"x"}]})", "member SourceChanges: want a JSON array"},
      {R"({"Conflicts":[{"SourceChanges":[7]}]})",
       "member SourceChanges: want a JSON array of objects"},
      {R"({"Conflicts":[{"LLMAnalysis":[]}]})", "member LLMAnalysis: want a JSON object"},
      {R"({"TotalFiles":"3","Success":1})", "member TotalFiles: want a JSON integer"},
      {R"({"Mode":1,"Success":1})", "member Mode: want a JSON string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeResult<episode::IntegrationResult>(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

// A detail record reads its summary's members and its own.
TEST(RecordsTest, DerivedRecordsReadTheirBaseMembers) {
  auto decoded = DecodeResult<JournalEntryDetail>(
      R"({"ID":"e1","matched":true,"restoreVersion":2.0,"payloadSize":3,"payloadText":"abc"})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->ID, "e1");
  EXPECT_TRUE(decoded->Matched);
  EXPECT_EQ(decoded->RestoreVersion, 2);
  EXPECT_EQ(decoded->PayloadSize, 3);
  EXPECT_EQ(decoded->PayloadText, "abc");
  EXPECT_FALSE(decoded->ProcessedAt.has_value());
}

}  // namespace
}  // namespace quirn::client

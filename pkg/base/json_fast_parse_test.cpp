/*
 * Checks the quick reader against nlohmann itself. ExpectAgrees runs both over one text and holds
 * the reader to its bargain: it may refuse anything, but what it accepts must come out the same,
 * as Same compares it. Because refusing would satisfy that rule, fixed lists state which texts
 * must be accepted and which refused, and the random test demands a minimum of accepted texts. The
 * last test covers SkipStringBody alone.
 */
#include "pkg/base/json_fast_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quirn::base::json::internal {
namespace {

// Equal values of equal types all the way down (nlohmann's == takes 1 and
// 1.0 and 1u for one another).
template <typename J>
bool Same(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Members are compared pairwise in iteration order, so for OrderedJson a different order of
    // equal members counts as a difference. The sizes match by now, so y cannot run past its end.
    auto x = a.items().begin();
    auto y = b.items().begin();
    for (; x != a.items().end(); ++x, ++y) {
      if (x.key() != y.key() || !Same(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    // -0.0 == 0.0 holds, so the sign is compared on its own.
    return std::signbit(a.template get<double>()) == std::signbit(b.template get<double>()) &&
           a == b;
  }
  return a == b;
}

// What nlohmann alone makes of `text`: the value, or nothing when it refuses.
template <typename J>
std::optional<J> Reference(std::string_view text) {
  // The null callback and the false for exceptions make nlohmann return a discarded value on bad
  // input instead of throwing.
  J value = J::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The quick reader may give up on anything, but what it accepts nlohmann
// accepts too, with the same value.
template <typename J>
void ExpectAgrees(std::string_view text) {
  J quick;
  const bool accepted = FastParse(text, quick);
  const std::optional<J> reference = Reference<J>(text);
  if (!accepted) return;
  ASSERT_TRUE(reference.has_value())
      << "accepted what nlohmann refuses: " << testing::PrintToString(std::string(text));
  EXPECT_TRUE(Same(quick, *reference)) << testing::PrintToString(std::string(text)) << "\n"
                                       << quick.dump() << "\n"
                                       << reference->dump();
}

TEST(JsonFastParseTest, TakesWellFormedTextAsNlohmannReadsIt) {
  const char* const cases[] = {
      "0",
      "-0",
      "7",
      "-7",
      "1.5",
      "-0.0",
      "1e3",
      "1E-3",
      "2.5e+10",
      "1.7976931348623157e308",
      "5e-324",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      R"("")",
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t")",
      R"("\u00e9\u20AC\ud83d\ude00")",
      R"("\u0000 nul")",
      "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\"",
      " \t\r\n{ \"a\" : [ 1 , 2 ,{}, [] ] , \"b\":{\"c\":null} } \n",
      R"({"k": 1, "k": 2, "K": 3})",
      R"([[[[["deep"]]]]])",
      R"({"a":{"b":{"c":[1,{"d":"e"}]}}})",
      R"(["a long string with many plain bytes in a row, then a quote: \" and on"])",
  };
  for (const char* text : cases) {
    Json quick;
    // ExpectAgrees alone would pass if the reader gave up, so acceptance is demanded first.
    EXPECT_TRUE(FastParse(text, quick)) << text;
    ExpectAgrees<Json>(text);
    ExpectAgrees<OrderedJson>(text);
  }
  // Duplicate keys: the last value wins, as nlohmann keeps it.
  Json dup;
  ASSERT_TRUE(FastParse(R"({"k": 1, "k": 2})", dup));
  EXPECT_EQ(dup["k"], 2);
  OrderedJson ordered;
  ASSERT_TRUE(FastParse(R"({"z": 1, "a": 2, "z": 3})", ordered));
  EXPECT_EQ(ordered.dump(), R"({"z":3,"a":2})");
}

TEST(JsonFastParseTest, GivesUpOnWhatTheFullParseMustRepairOrReport) {
  // These are std::string and not const char* so that the text with a NUL inside keeps its length:
  // 2 bytes for {}, the NUL and 8 letters make 11.
  const std::string cases[] = {
      "",
      " ",
      "{",
      "[1,",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1,]",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "\"open",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"tab\there\"",
      "\"bad\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "1e400",
      "-1e400",
      "1e-400",
      "\xef\xbb\xbf{}",
      "{} x",
      "[] []",
      std::string("{}\0trailing", 11),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
  };
  for (const std::string& text : cases) {
    Json quick;
    EXPECT_FALSE(FastParse(text, quick)) << testing::PrintToString(text);
  }
  // One level fewer than the last case above, exactly at the limit, must still be read.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Json quick;
  EXPECT_TRUE(FastParse(deepest, quick));
}

// Mutations of real-looking records: whatever the quick reader accepts must
// read as nlohmann reads it.
TEST(JsonFastParseTest, AgreesWithNlohmannOnMutatedInput) {
  const std::string seeds[] = {
      R"({"type":"message","id":"m1","message":{"role":"user","content":[{"type":"text","text":"fix \"it\" \u00e9 <now>"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"ok"}],"is_error":false}]},"n":[0,-1,2.50,1e-7,18446744073709551615]})",
      "{\"sessionId\":\"ab12\",\"messages\":[{\"id\":\"x\",\"content\":\"caf\xc3\xa9 "
      "\xf0\x9f\x98\x80\",\"tokens\":{\"input\":100}}]}",
      R"([true,false,null,{"":{}},[[]],"\ud83d\ude00\\\/\b\f\n\r\t"])",
  };
  const char kBytes[] = "{}[]\",:\\/ 0123456789.eE+-tfnulr\x80\xbf\xc3\xe2\xed\xf0\xff\x01\nu";
  // The fixed seed yields the same edits on every run, so a failure can be repeated.
  std::mt19937 random(20260110);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 3];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size: an insert then appends and a resize changes nothing,
      // while replacing or erasing there has no byte to touch and is skipped.
      const size_t at = random() % (text.size() + 1);
      // The - 1 leaves out the literal's closing NUL.
      const char byte = kBytes[random() % (sizeof kBytes - 1)];
      switch (random() % 4) {
        case 0:
          if (at < text.size()) text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          text.resize(at);
      }
    }
    Json quick;
    if (FastParse(text, quick)) ++accepted;
    ExpectAgrees<Json>(text);
    ExpectAgrees<OrderedJson>(text);
  }
  // Many mutations keep the text well formed (inside strings, digits).
  EXPECT_GT(accepted, 1000);
}

TEST(JsonFastParseTest, SkipStringBody) {
  // Each text starts just behind the opening quote, as SkipStringBody expects. The last one has 20
  // plain bytes before its escape, so two whole words are skipped and the third stops the word
  // loop.
  const std::string cases[][2] = {
      {R"(abc" rest)", " rest"},
      {R"(a\"b" rest)", " rest"},
      {R"(a\\" rest)", " rest"},
      {R"(0123456789abcdef0123\"456789" x)", " x"},
  };
  for (const auto& [text, rest] : cases) {
    const char* end = SkipStringBody(text.data(), text.data() + text.size());
    ASSERT_NE(end, nullptr) << text;
    EXPECT_EQ(std::string(end), rest) << text;
  }
  // The second text ends in an escaped quote, the third in a lone backslash; neither closes the
  // string.
  for (const std::string text : {"open", "esc\\\"", "trailing\\"}) {
    EXPECT_EQ(SkipStringBody(text.data(), text.data() + text.size()), nullptr) << text;
  }
}

}  // namespace
}  // namespace quirn::base::json::internal

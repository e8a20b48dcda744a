/*
 * Pins down what json.h promises: the exact text the encoders write, what parsing accepts, repairs
 * and refuses, how members are found and read with fallbacks, and how a byte stream splits into
 * values. Encoding, repair and refusal are driven by tables of inputs. The stream tests follow the
 * order the decoder needs: Feed, then Next until it hands out nothing, then Finish so that a bare
 * number at the end can complete. The raw-text tests end by holding FindRaw to the choice that
 * Find makes on the decoded object.
 */
#include "pkg/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quirn::base::json {
namespace {

TEST(JsonEncodeTest, StringEscapes) {
  struct Case {
    // A std::string, so that the case with an embedded NUL keeps all 4 bytes.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {"\b\f\v\x01\x1f", R"("\u0008\u000c\u000b\u0001\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"/slash/", R"("/slash/")"},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"héllo ✓ 😀", "\"héllo ✓ 😀\""},
      // Invalid UTF-8: one replacement per bad byte.
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a genuine U+FFFD stays raw
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeString(c.in), c.want) << c.want;
    EXPECT_EQ(Encode(Json(c.in)), c.want) << c.want;
  }
}

TEST(JsonEncodeTest, KeyOrder) {
  Json sorted;
  sorted["zeta"] = 1;
  sorted["Alpha"] = 2;
  sorted["alpha"] = Json{{"y", 1}, {"x", 2}};
  sorted["_"] = nullptr;
  // Byte order puts _ (0x5F) between the capitals and the small letters.
  EXPECT_EQ(Encode(sorted), R"({"Alpha":2,"_":null,"alpha":{"x":2,"y":1},"zeta":1})");

  OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["Alpha"] = 2;
  ordered["alpha"]["y"] = 1;
  ordered["alpha"]["x"] = 2;
  ordered["list"] = OrderedJson::array({OrderedJson{{"b", 1}, {"a", 2}}});
  EXPECT_EQ(Encode(ordered),
            R"({"zeta":1,"Alpha":2,"alpha":{"y":1,"x":2},"list":[{"b":1,"a":2}]})");

  // Keys are escaped like any string.
  EXPECT_EQ(Encode(Json{{"a<b", "x"}}), R"({"a\u003cb":"x"})");
}

TEST(JsonEncodeTest, Numbers) {
  struct Case {
    Json in;
    const char* want;
  };
  // Whole floats lose their point, so 3.0 gives 3, but -0.0 keeps its sign. Both switches to
  // exponent form are bracketed: 1e20 is written out and 1e21 is not, 0.000001 is and 1e-7 is not.
  // The exponent has no leading zero, unlike printf's 1e-07.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e6, "1000000"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      // Beyond the shortest digits come zeros, not the binary value's tail.
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {true, "true"},
      {nullptr, "null"},
      // JSON has no NaN or infinity.
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.want;
  }
}

TEST(JsonEncodeTest, BinaryAsBase64) {
  EXPECT_EQ(Encode(Json{{"data", Json::binary({0xde, 0xad, 0xbe, 0xef, 0x00})}}),
            R"({"data":"3q2+7wA="})");
}

TEST(JsonEncodeTest, IndentForm) {
  OrderedJson value;
  value["name"] = "x";
  value["empty"] = OrderedJson::object();
  value["none"] = OrderedJson::array();
  value["list"] = OrderedJson::array({1, OrderedJson{{"k", true}}});
  value["nested"]["deep"]["er"] = 1.5;
  EXPECT_EQ(EncodeIndent(value, "  "),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"deep\": {\n"
            "      \"er\": 1.5\n"
            "    }\n"
            "  }\n"
            "}");
  // Json sorts its keys in this form too, and the < is escaped as in the compact one; the indent
  // here is a tab.
  EXPECT_EQ(EncodeIndent(Json{{"b", "<"}, {"a", 1}}, "\t"),
            "{\n\t\"a\": 1,\n\t\"b\": \"\\u003c\"\n}");
  EXPECT_EQ(EncodeIndent(Json::object(), "  "), "{}");
  EXPECT_EQ(EncodeIndent(Json(7), "  "), "7");
}

TEST(JsonParseTest, ParsesAndRoundTrips) {
  auto v = ParseOrdered(R"( {"b": [1, -2, 3.5, "s\u00e9", null], "a": {"x": true}} )");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Encode(*v), R"({"b":[1,-2,3.5,"sé",null],"a":{"x":true}})");
  auto sorted = Parse(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(Encode(*sorted), R"({"a":2,"b":1})");
}

TEST(JsonParseTest, Errors) {
  for (const char* text : {"", "   ", "{", "{\"a\":}", "[1,]", "{} {}", "{}x", "tru", "'a'",
                           "{\"a\" 1}", "\"unterminated"}) {
    auto v = Parse(text);
    EXPECT_FALSE(v.has_value()) << text;
  }
  // Whole messages are compared, so this also fails when nlohmann changes its wording. The end of
  // input counts as column 5, one past the 4 characters given.
  EXPECT_EQ(Parse("[1,2").error().message(),
            "parse error at line 1, column 5: syntax error while parsing array - unexpected end "
            "of input; expected ']'");
  // The message does not echo the input.
  EXPECT_EQ(Parse("{\"secret\": \"abc\ndef\"}").error().message(),
            "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
            "control character U+000A (LF) must be escaped to \\u000A or \\n");
}

TEST(JsonParseTest, RepairsBrokenText) {
  struct Case {
    std::string in;
    std::string want;  // the "s" member after parsing
  };
  // Each lone surrogate becomes one U+FFFD. With two highs before a low, only the first is lone
  // and the second pairs up into the emoji. After the lone C3 byte the quote must still close the
  // string.
  const Case cases[] = {
      {"{\"s\":\"a\xffz\"}", "a\xef\xbf\xbdz"},
      {"{\"s\":\"\xc3\"}", "\xef\xbf\xbd"},
      {R"({"s":"\ud83d\ude00"})", "😀"},
      {R"({"s":"x\ud83d"})", "x\xef\xbf\xbd"},                  // high surrogate at the end
      {R"({"s":"\ud83dy"})", "\xef\xbf\xbdy"},                  // high surrogate, then text
      {R"({"s":"\ude00\ud83d"})", "\xef\xbf\xbd\xef\xbf\xbd"},  // low then high
      {R"({"s":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd😀"},
      {R"({"s":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, not an escape
      {R"({"s":"\"\ud800"})", "\"\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(GetString(*v, "s"), c.want) << c.in;
  }
}

TEST(JsonParseTest, RefusesExcessiveNesting) {
  // Both sides of the limit are tried: 10000 levels pass and 10001 fail. The message spells out
  // the number, so a new kMaxDepth needs a new text here.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "exceeded max depth of 10000");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(kMaxDepth + 1, '[') + "\"]").has_value());
}

TEST(JsonFindTest, ExactThenCaseInsensitive) {
  // SESSIONID sorts before sessionId because capitals have lower byte values, which decides the
  // lookup that matches neither exactly.
  auto v = Parse(R"({"sessionId": "exact", "SESSIONID": "upper", "Other": 1, "n": null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(GetString(*v, "sessionId"), "exact");
  EXPECT_EQ(GetString(*v, "SESSIONID"), "upper");
  EXPECT_EQ(GetString(*v, "sessionid"), "upper");  // first case-insensitive match in key order
  EXPECT_EQ(GetInt(*v, "other"), 1);
  EXPECT_EQ(Find(*v, "missing"), nullptr);
  EXPECT_EQ(Find(Json::array({1}), "a"), nullptr);
  // A member holding null is found, unlike a missing one; the typed reads below treat both alike.
  ASSERT_NE(Find(*v, "N"), nullptr);
  EXPECT_TRUE(Find(*v, "N")->is_null());

  // B comes first in this ordered object, yet the exact b wins over it.
  auto ordered = ParseOrdered(R"({"B": 1, "b2": 2, "b": 3})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(GetInt(*ordered, "b"), 3);
  EXPECT_EQ(GetInt(*ordered, "b2"), 2);
  // Comparing addresses shows that Find points into the object and copies nothing.
  EXPECT_EQ(Find(*ordered, "B2"), &(*ordered)["b2"]);
}

TEST(JsonGetTest, TypedReadsFallBack) {
  // GetInt takes whole because 7.0 has an integral value, but not f with its fraction, nor big,
  // which no int64_t can hold; those give the fallback.
  auto v = Parse(R"({"s": "text", "i": 42, "neg": -3, "f": 2.5, "whole": 7.0, "big": 1e30,
                     "u": 18446744073709551615, "t": true, "n": null, "o": {}})");
  ASSERT_TRUE(v.has_value());
  const Json& o = *v;
  EXPECT_EQ(GetString(o, "s"), "text");
  EXPECT_EQ(GetString(o, "i", "fb"), "fb");
  EXPECT_EQ(GetString(o, "n", "fb"), "fb");
  EXPECT_EQ(GetString(o, "missing", "fb"), "fb");
  EXPECT_EQ(GetInt(o, "i"), 42);
  EXPECT_EQ(GetInt(o, "neg"), -3);
  EXPECT_EQ(GetInt(o, "whole"), 7);
  EXPECT_EQ(GetInt(o, "f", -1), -1);
  EXPECT_EQ(GetInt(o, "big", -1), -1);
  EXPECT_EQ(GetInt(o, "u", -1), -1);
  EXPECT_EQ(GetInt(o, "s", -1), -1);
  EXPECT_DOUBLE_EQ(GetDouble(o, "f"), 2.5);
  EXPECT_DOUBLE_EQ(GetDouble(o, "i"), 42);
  EXPECT_DOUBLE_EQ(GetDouble(o, "t", 9), 9);
  EXPECT_TRUE(GetBool(o, "t"));
  EXPECT_TRUE(GetBool(o, "i", true));
  EXPECT_EQ(GetOptionalBool(o, "t"), std::optional<bool>(true));
  EXPECT_EQ(GetOptionalBool(o, "n"), std::nullopt);
  EXPECT_EQ(GetOptionalBool(o, "missing"), std::nullopt);
  EXPECT_EQ(GetString(Json("not an object"), "s", "fb"), "fb");
}

TEST(JsonBytesTest, Base64RoundTrip) {
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xfe, 0xff};
  // The / shows the standard alphabet, as the URL form would write _ there. Padding is required on
  // the way back, and * is outside the alphabet.
  EXPECT_EQ(EncodeBytes(bytes), "AAEC/v8=");
  auto back = DecodeBytes("AAEC/v8=");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(EncodeBytes({}), "");
  EXPECT_FALSE(DecodeBytes("AAEC/v8").has_value());
  EXPECT_FALSE(DecodeBytes("AA*=").has_value());
}

TEST(JsonTimeTest, EncodeAndDecode) {
  // The fraction is 120,000,000 ns and prints as .12, its trailing zeros dropped.
  const Time t = FromUnixNanos(1'714'557'600'120'000'000);
  EXPECT_EQ(EncodeTime(t), "2024-05-01T10:00:00.12Z");
  EXPECT_EQ(EncodeTime(kZeroTime), "0001-01-01T00:00:00Z");
  auto back = DecodeTime(Json(EncodeTime(t)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  back = DecodeTime(Json("0001-01-01T00:00:00Z"));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(IsZero(*back));
  back = DecodeTime(OrderedJson(nullptr));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(IsZero(*back));
  EXPECT_FALSE(DecodeTime(Json(12)).has_value());
  EXPECT_EQ(DecodeTime(Json("yesterday")).error().message(),
            "parse time \"yesterday\": invalid syntax");
}

// Feeds `stream` in pieces of `chunk` bytes and collects every decoded value.
std::vector<std::string> DecodeInChunks(std::string_view stream, size_t chunk) {
  Decoder decoder;
  std::vector<std::string> values;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    decoder.Feed(stream.substr(i, chunk));
    // One piece may complete several values, so Next is called until it has nothing more. The
    // break on error is needed because EXPECT_TRUE does not leave the function and a failed
    // decoder keeps returning its error.
    while (true) {
      auto next = decoder.Next();
      EXPECT_TRUE(next.has_value()) << next.error().message();
      if (!next.has_value() || !next->has_value()) break;
      values.push_back(Encode(**next));
    }
  }
  decoder.Finish();
  while (true) {
    auto next = decoder.Next();
    if (!next.has_value() || !next->has_value()) break;
    values.push_back(Encode(**next));
  }
  EXPECT_TRUE(decoder.Idle());
  return values;
}

TEST(JsonDecoderTest, SplitsConcatenatedValuesAtAnyBoundary) {
  // The first string holds brackets, an escaped quote and an escaped backslash, none of which may
  // change the depth or end the string early. Some values touch with no space between them, as the
  // list and the object after it do.
  const std::string stream =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"params\":{\"s\":\"} ] { [ \\\" \\\\\"}}\n"
      "  [1,[2,{\"a\":[]}]]{\"b\":\"\xc3\xa9\"}\"str\" true 12.5\r\n-3 null\n";
  const std::vector<std::string> want = {
      R"({"id":1,"jsonrpc":"2.0","params":{"s":"} ] { [ \" \\"}})",
      R"([1,[2,{"a":[]}]])",
      R"({"b":"é"})",
      R"("str")",
      "true",
      "12.5",
      "-3",
      "null",
  };
  // Pieces of one byte cut through each escape, each literal and the two-byte é; the last size
  // delivers the stream in a single Feed.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    EXPECT_EQ(DecodeInChunks(stream, chunk), want) << "chunk " << chunk;
  }
}

TEST(JsonDecoderTest, WaitsForTheRestOfAValue) {
  Decoder decoder;
  decoder.Feed("{\"a\":");
  auto next = decoder.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  EXPECT_FALSE(decoder.Idle());
  decoder.Feed("1} 42");
  next = decoder.Next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(Encode(**next), R"({"a":1})");
  // A bare number might go on; it completes at a delimiter or at the end.
  next = decoder.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  decoder.Finish();
  next = decoder.Next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(Encode(**next), "42");
  EXPECT_TRUE(decoder.Idle());
}

TEST(JsonDecoderTest, StaysFailedAfterMalformedValue) {
  // A well-formed object follows each broken value; it must not be handed out once Next has
  // failed.
  for (const char* stream : {"{\"a\" 1} {\"b\":2}", "} {\"b\":2}", "nul {\"b\":2}"}) {
    Decoder decoder;
    decoder.Feed(stream);
    auto first = decoder.Next();
    ASSERT_FALSE(first.has_value()) << stream;
    auto again = decoder.Next();
    ASSERT_FALSE(again.has_value()) << stream;
    EXPECT_EQ(again.error().message(), first.error().message());
  }
}

TEST(JsonDecoderTest, OrderedKeepsMemberOrder) {
  OrderedDecoder decoder;
  decoder.Feed(R"({"z":1,"a":2})");
  auto next = decoder.Next();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(Encode(**next), R"({"z":1,"a":2})");
}

TEST(JsonRawTest, MembersKeepTheirValuesAsWritten) {
  // The } inside strings must not end the object, and the key's escape is decoded to bA while
  // values keep their spelling. The views point into this string, so it has to outlive them.
  const std::string text =
      R"( {"a": 1.50 , "b\u0041":{"x":[1, "}"]},"s":"q\"}", "n":null,"e":[] } )";
  auto members = RawMembers(text);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, "1.50");
  EXPECT_EQ((*members)[1].key, "bA");
  EXPECT_EQ((*members)[1].value, R"({"x":[1, "}"]})");
  EXPECT_EQ((*members)[2].value, R"("q\"}")");
  EXPECT_EQ((*members)[3].value, "null");
  EXPECT_EQ((*members)[4].value, "[]");

  auto elements = RawElements(R"([ {"t":"a"} ,"b", 3e2,[[]] ])");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{R"({"t":"a"})", R"("b")", "3e2", "[[]]"}));
  EXPECT_TRUE(RawElements("[]")->empty());
  EXPECT_TRUE(RawMembers("{ }")->empty());
}

TEST(JsonRawTest, BrokenOrOtherValuesFail) {
  for (const char* text :
       {"", "[1]", R"({"a":1)", R"({"a" 1})", R"({"a":1 "b":2})", "{1:2}", R"({"a":"open)"}) {
    EXPECT_FALSE(RawMembers(text)) << text;
  }
  EXPECT_FALSE(RawElements(R"({"a":1})"));
  EXPECT_FALSE(RawElements("[1,"));
}

TEST(JsonRawTest, FindRawPicksAsFindDoes) {
  // For tYpE there is no exact key, and TYPE is picked although Type stands first in the text,
  // because Y sorts before y. For the repeated x the last value, 2, counts.
  const std::string text = R"({"Type":"A","type":"b","TYPE":"c","x":1,"x":2,"Input":[1]})";
  auto members = RawMembers(text);
  ASSERT_TRUE(members);
  auto decoded = Parse(text);
  ASSERT_TRUE(decoded);
  for (const char* key : {"type", "TYPE", "tYpE", "x", "input", "INPUT", "missing"}) {
    const std::string_view* raw = FindRaw(*members, key);
    const Json* value = Find(*decoded, key);
    ASSERT_EQ(raw == nullptr, value == nullptr) << key;
    if (raw != nullptr) EXPECT_EQ(*Parse(*raw), *value) << key;
  }
}

}  // namespace
}  // namespace quirn::base::json

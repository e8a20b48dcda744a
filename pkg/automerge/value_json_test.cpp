/*
 * Checks the conversion between engine values and JSON in both directions, along with the
 * whole-number reads that parameters born as JSON rely on. Expected values are compared as
 * variants, so the integer 3 and the float 3.0 count as different, and the tests can tell which
 * kind a number came back as.
 */
#include "pkg/automerge/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quirn::automerge {
namespace {

using base::json::Json;

TEST(ValueJsonTest, ValuesBecomeJson) {
  Value v = ValueMap{{"text", "a<b"},
                     {"int", int64_t{-7}},
                     {"float", 1.5},
                     {"nan", std::nan("")},
                     {"inf", std::numeric_limits<double>::infinity()},
                     {"bool", true},
                     {"none", Value{}},
                     {"bytes", Bytes{'h', 'i', 0xff}},
                     {"list", ValueList{Value(1), Value("x")}}};
  // Keys come out sorted because ValueMap is an ordered map. The bytes 68 69 ff encode to "aGn/",
  // whose last character belongs to the standard Base64 alphabet and not the URL-safe one.
  EXPECT_EQ(base::json::Encode(ValueToJson(v)),
            R"({"bool":true,"bytes":"aGn/","float":1.5,"inf":null,"int":-7,)"
            R"("list":[1,"x"],"nan":null,"none":null,"text":"a\u003cb"})");
  // Empty containers keep their kind and do not turn into null.
  EXPECT_TRUE(ValueToJson(ValueMap{}).is_object());
  EXPECT_TRUE(ValueToJson(ValueList{}).is_array());
}

TEST(ValueJsonTest, NumbersComeBackAsAsked) {
  struct Case {
    std::string json;
    Value keep;
    Value floats;
  } cases[] = {
      {"3", int64_t{3}, 3.0},
      {"-3", int64_t{-3}, -3.0},
      {"2.5", 2.5, 2.5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      // Beyond int64 an unsigned number cannot stay an integer.
      {"18446744073709551615", 18446744073709551615.0, 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    Json j = base::json::Parse(c.json).value();
    EXPECT_EQ(ValueFromJson(j), c.keep) << c.json;
    EXPECT_EQ(ValueFromJson(j, JsonNumbers::kAllFloats), c.floats) << c.json;
  }
}

TEST(ValueJsonTest, NestedJsonComesBackWhole) {
  Json j = base::json::Parse(R"({"a":[1,{"b":null,"c":"t"}],"d":false,"e":1.0})").value();
  // "e" is written as 1.0 and stays a float even when integers are kept; only the 1 inside the
  // list differs between the two modes.
  Value want = ValueMap{{"a", ValueList{Value(1), Value(ValueMap{{"b", Value{}}, {"c", "t"}})}},
                        {"d", false},
                        {"e", 1.0}};
  EXPECT_EQ(ValueFromJson(j), want);
  Value floats = ValueMap{{"a", ValueList{Value(1.0), Value(ValueMap{{"b", Value{}}, {"c", "t"}})}},
                          {"d", false},
                          {"e", 1.0}};
  EXPECT_EQ(ValueFromJson(j, JsonNumbers::kAllFloats), floats);
}

TEST(ValueJsonTest, WholeNumbersFromIntegersOrCutFloats) {
  ValueMap m{{"i", int64_t{-4}}, {"f", 2.9},        {"g", -2.9},
             {"big", 1e300},     {"small", -1e300}, {"nan", std::nan("")},
             {"text", "5"},      {"none", Value{}}};
  EXPECT_EQ(GetWholeNumber(m, "i"), -4);
  // Cutting goes toward zero, so 2.9 gives 2 and -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(GetWholeNumber(m, "f"), 2);
  EXPECT_EQ(GetWholeNumber(m, "g"), -2);
  EXPECT_EQ(GetWholeNumber(m, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(GetWholeNumber(m, "small"), std::numeric_limits<int64_t>::min());
  // The text "5" is not parsed as a number, so it counts as absent just like a missing key.
  for (auto key : {"nan", "text", "none", "absent"}) {
    EXPECT_EQ(GetWholeNumber(m, key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace quirn::automerge

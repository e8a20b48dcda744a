/*
 * Checks which content counts as a blob, how a blob is named, and how its reference and size
 * travel as JSON. The parsing and content tests are tables whose row name is printed on failure,
 * so a new rule needs just one more row. The encoder is tested both against literal text and
 * through the parser, so the two have to change together.
 */
#include "pkg/blob/blob.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quirn::blob {
namespace {

using namespace std::string_literals;

TEST(ComputeBlobRefTest, IsLowerCaseSha256Hex) {
  EXPECT_EQ(ComputeBlobRef(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ComputeBlobRef("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The s suffix keeps both bytes; read as a C string, the literal would end at its zero byte.
  EXPECT_EQ(ComputeBlobRef("\0\xff"s).size(), 64u);
}

TEST(ParseBlobPayloadTest, Cases) {
  const std::string ref(64, 'a');
  struct Case {
    std::string name;
    std::string payload;
    std::optional<BlobMeta> want;
  };
  // Only the reference is required: an absent or null size becomes 0, while a size of the wrong
  // type rejects the payload. The size is signed, so -3 passes, but 18446744073709551615 (2^64 -
  // 1) does not fit. Blanks may stand between tokens, but not before the opening brace.
  const std::vector<Case> cases = {
      {"pointer", R"({"blobRef":")" + ref + R"(","blobSize":1024})", BlobMeta{ref, 1024}},
      {"unknown key ignored", R"({"blobRef":"x","blobSize":5,"mime":"image/png"})",
       BlobMeta{"x", 5}},
      {"size absent", R"({"blobRef":"x"})", BlobMeta{"x", 0}},
      {"size null", R"({"blobRef":"x","blobSize":null})", BlobMeta{"x", 0}},
      {"reference kept as stored", R"({"blobRef":"NOT-HEX","blobSize":-3})",
       BlobMeta{"NOT-HEX", -3}},
      {"keys matched without case", R"({"BlobRef":"x","BLOBSIZE":7})", BlobMeta{"x", 7}},
      {"white space inside", "{ \"blobRef\" : \"x\" ,\n \"blobSize\" : 2 }\n", BlobMeta{"x", 2}},
      {"leading blank", R"( {"blobRef":"x","blobSize":5})", std::nullopt},
      {"empty reference", R"({"blobRef":"","blobSize":5})", std::nullopt},
      {"reference null", R"({"blobRef":null,"blobSize":5})", std::nullopt},
      {"reference absent", R"({"blobSize":5})", std::nullopt},
      {"reference not a string", R"({"blobRef":12,"blobSize":5})", std::nullopt},
      {"size not an integer", R"({"blobRef":"x","blobSize":"5"})", std::nullopt},
      {"size a fraction", R"({"blobRef":"x","blobSize":1.5})", std::nullopt},
      {"size beyond 64 bits", R"({"blobRef":"x","blobSize":18446744073709551615})", std::nullopt},
      {"malformed JSON", R"({"blobRef":"x",)", std::nullopt},
      {"trailing text", R"({"blobRef":"x"} tail)", std::nullopt},
      {"array", R"(["blobRef"])", std::nullopt},
      {"plain file text", "int main() { return 0; }\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBlobPayload(c.payload), c.want) << c.name;
  }
}

TEST(EncodeBlobMetaTest, CompactInDeclaredOrderAndParsesBack) {
  const BlobMeta meta{ComputeBlobRef("x"), 1024};
  const std::string encoded = EncodeBlobMeta(meta);
  // Compared as text, because parsing back would not notice a changed key order or added blanks.
  EXPECT_EQ(encoded, R"({"blobRef":")" + meta.BlobRef + R"(","blobSize":1024})");
  EXPECT_EQ(ParseBlobPayload(encoded), meta);
}

TEST(IsBlobContentTest, Boundaries) {
  // The offset must be below the length, since the byte replaces an 'a' and does not extend the
  // string.
  auto with_byte_at = [](size_t length, size_t offset, char byte) {
    std::string s(length, 'a');
    s[offset] = byte;
    return s;
  };
  struct Case {
    std::string name;
    std::string content;
    bool want;
  };
  // A zero byte counts only within the first 8192 bytes, so index 8191 is the last that marks a
  // blob. Invalid UTF-8 counts beyond that window too, as the 0xFF at 19999 shows.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"ASCII text", "hello\nworld\n", false},
      {"multi-byte UTF-8", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", false},
      {"literal replacement character", "\xef\xbf\xbd", false},
      {"zero byte first", with_byte_at(100, 0, '\0'), true},
      {"zero byte at 8191", with_byte_at(10000, 8191, '\0'), true},
      {"zero byte at 8192", with_byte_at(10000, 8192, '\0'), false},
      {"zero byte last of short content", with_byte_at(10, 9, '\0'), true},
      {"lone 0xFF first", with_byte_at(10, 0, '\xff'), true},
      {"lone 0xFF beyond sniff window", with_byte_at(20000, 19999, '\xff'), true},
      {"truncated sequence at end", "abc\xe2\x9c", true},
      {"overlong form", "\xc0\xaf", true},
      {"surrogate", "\xed\xa0\x80", true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBlobContent(c.content), c.want) << c.name;
  }
}

TEST(IsBlobContentTest, SizeLimit) {
  // The limit itself is already too large for text: kMaxTextSize - 1 bytes pass, and one more 'a'
  // makes a blob by size alone.
  std::string text(kMaxTextSize - 1, 'a');
  EXPECT_FALSE(IsBlobContent(text));
  text.push_back('a');
  EXPECT_TRUE(IsBlobContent(text));
}

}  // namespace
}  // namespace quirn::blob

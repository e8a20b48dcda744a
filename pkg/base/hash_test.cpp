/*
 * Checks the digests and codecs against fixed input and output pairs, and the random source by
 * length and distinctness. The streaming digest is compared with the one-shot digest, so it leans
 * on the vector test for its own correctness. Rejected input is compared by exact message text,
 * which makes the wording and the byte offsets something callers can see change here.
 */
#include "pkg/base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quirn::base {
namespace {

TEST(HashTest, DigestsMatchKnownVectors) {
  struct Case {
    std::string input;
    std::string sha256;
    std::string md5;
  };
  for (const Case& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            "d41d8cd98f00b204e9800998ecf8427e"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "900150983cd24fb0d6963f7d28e17f72"},
           {"The quick brown fox jumps over the lazy dog",
            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592",
            "9e107d9d372bb6826bd81d3542a419d6"},
       }) {
    EXPECT_EQ(Sha256Hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(Md5Hex(c.input), c.md5) << c.input;
    EXPECT_EQ(Sha256(c.input).size(), 32u);
    EXPECT_EQ(HexEncode(Md5(c.input)), c.md5);
  }
}

TEST(HashTest, StreamedDigestMatchesOneShotWhateverThePieces) {
  std::string data;
  // The product is cut to one byte, and since 31 is odd the pattern passes through all 256 values
  // before it repeats.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 31);
  Sha256Stream stream;
  // Pieces that straddle the 64-byte blocks, an empty one among them.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 97) {
    // Piece sizes run 1, 3, 9, 27, 81, 49 and so on. The modulus 97 is prime, so the step never
    // becomes 0 and the loop ends; substr clips the last piece.
    stream.Update(std::string_view(data).substr(at, step));
    stream.Update("");
  }
  EXPECT_EQ(stream.FinishHex(), Sha256Hex(data));
  // Finishing starts a new digest.
  stream.Update("abc");
  EXPECT_EQ(stream.FinishHex(), Sha256Hex("abc"));
  // Nothing was added since the previous finish, so this must be the digest of empty input.
  EXPECT_EQ(stream.FinishHex(), Sha256Hex(""));
}

TEST(HexTest, RoundTripsAndRejectsBadInput) {
  // The explicit length is needed because the literal starts with a NUL byte, where the string
  // would otherwise end.
  const std::string bytes("\x00\x01\x7f\x80\xfe\xff", 6);
  EXPECT_EQ(HexEncode(bytes), "00017f80feff");
  EXPECT_EQ(HexDecode("00017F80FEff").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), "");

  struct Case {
    std::string input;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", "odd length hex string"},
           {"0g", "invalid hex byte 0x67 at offset 1"},
           {"zz", "invalid hex byte 0x7a at offset 0"},
       }) {
    auto r = HexDecode(c.input);
    // The assertion leaves the test here, so error() is not read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Base64Test, EncodesAndDecodesEveryVariant) {
  struct Case {
    std::string bytes;
    std::string std;
    std::string raw;
    std::string url;
  };
  // The last row has bytes fb ff fe, which split into the 6-bit groups 62, 63, 63, 62: exactly the
  // two places where the alphabets differ.
  for (const Case& c : std::vector<Case>{
           {"", "", "", ""},
           {"f", "Zg==", "Zg", "Zg=="},
           {"fo", "Zm8=", "Zm8", "Zm8="},
           {"foo", "Zm9v", "Zm9v", "Zm9v"},
           {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg=="},
           {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
           {"\xfb\xff\xfe", "+//+", "+//+", "-__-"},
       }) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std);
    EXPECT_EQ(Base64RawEncode(c.bytes), c.raw);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.bytes) << c.std;
    EXPECT_EQ(Base64RawDecode(c.raw).value(), c.bytes) << c.raw;
    EXPECT_EQ(Base64UrlDecode(c.url).value(), c.bytes) << c.url;
    EXPECT_EQ(Base64RawUrlDecode(Base64RawUrlEncode(c.bytes)).value(), c.bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

TEST(Base64Test, RejectsMalformedText) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Offsets count from 0 and may equal the input length: "Zg" has two bytes and fails at 2, where
  // padding was due.
  for (const Case& c : std::vector<Case>{
           {"Zg=", "illegal base64 data at input byte 3"},
           {"Zg", "illegal base64 data at input byte 2"},
           {"Z===", "illegal base64 data at input byte 1"},
           {"Zg===", "illegal base64 data at input byte 4"},
           {"Zg==Zg==", "illegal base64 data at input byte 4"},
           {"Zm9v!", "illegal base64 data at input byte 4"},
           {"Zm9vY", "illegal base64 data at input byte 4"},
           {"-__-", "illegal base64 data at input byte 0"},
       }) {
    auto r = Base64Decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
  EXPECT_FALSE(Base64RawDecode("Zg==").has_value());
  EXPECT_FALSE(Base64UrlDecode("+//+").has_value());
}

TEST(RandomBytesTest, GivesTheLengthAskedAndDiffersBetweenCalls) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  // A set folds equal draws together, so a size of 4 means that all four differed.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto bytes = RandomBytes(32);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace quirn::base

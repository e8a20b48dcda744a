/*
 * Checks scanLines against streams held in memory, with no file involved. TextReader hands out a
 * given text in pieces, ScanAll collects the lines passed on, and the tests compare them with the
 * expected number, text and line-feed flag. LongLine makes its bytes as they are asked for, so the
 * cap of 250 MiB is tested without a source text of that size. Running the same text through small
 * and large reads covers both the gathered and the uncopied path.
 */
#include "tarnwick-cli/pkg/providers/droidcli/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwick::droidcli {
namespace {

struct Seen {
  int number;
  std::string text;
  bool terminated;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.number << ", " << ::testing::PrintToString(s.text) << ", " << s.terminated << "}";
}

// A stream over `text`, handing out at most `chunk` bytes per read.
ReadFunc TextReader(std::string text, size_t chunk = 7) {
  // The position is shared because std::function may copy the lambda, and copies must go on from
  // the same place.
  auto at = std::make_shared<size_t>(0);
  return [text = std::move(text), at, chunk](char* buffer, size_t size) -> quirn::Result<size_t> {
    // At the end of the text this is 0, which scanLines takes as the end of the stream.
    const size_t n = std::min({size, chunk, text.size() - *at});
    std::memcpy(buffer, text.data() + *at, n);
    *at += n;
    return n;
  };
}

// With the default `chunk` lines span reads; with a large one and a large
// buffer they lie whole in one read.
std::vector<Seen> ScanAll(const std::string& text, quirn::Status* status = nullptr,
                          size_t chunk = 7, size_t buffer_bytes = 4096) {
  std::vector<Seen> seen;
  quirn::Status s = scanLines(
      TextReader(text, chunk),
      [&](int n, std::string_view line, bool term) {
        // The view lasts only for the call, so the text is copied.
        seen.push_back({n, std::string(line), term});
        return quirn::Ok();
      },
      kMaxLineBytes, buffer_bytes);
  if (status != nullptr) *status = s;
  // A caller that asks for no status expects the scan to succeed.
  EXPECT_TRUE(s || status != nullptr) << s.error().message();
  return seen;
}

TEST(ScanLinesTest, LineEndsAndBlankLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Seen> want;
  };
  const Case cases[] = {
      {"empty stream", "", {}},
      {"CRLF", "{\"a\":1}\r\n{\"b\":2}\r\r\n", {{1, "{\"a\":1}", true}, {2, "{\"b\":2}", true}}},
      {"last line without its line feed", "one\ntwo", {{1, "one", true}, {2, "two", false}}},
      {"blank lines counted, not passed",
       "\n\none\n\r\n  \nthree\n",
       {{3, "one", true}, {5, "  ", true}, {6, "three", true}}},
      {"a carriage return alone ends nothing", "a\rb\n", {{1, "a\rb", true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanAll(c.text), c.want) << c.name;
    // The whole text now arrives in one read, and the result must be the same.
    EXPECT_EQ(ScanAll(c.text, nullptr, 1 << 20, 1 << 16), c.want) << c.name << ", one read";
  }
  // Reads of 5000 bytes over lines of 4091: some lie whole in a read, some span two.
  const std::string wide(4090, 'w');
  std::vector<Seen> want;
  for (int i = 1; i <= 3; ++i) want.push_back({i, wide, true});
  EXPECT_EQ(ScanAll(wide + "\n" + wide + "\n" + wide + "\n", nullptr, 5000, 1 << 16), want);
}

TEST(ScanLinesTest, CallbackAndReadErrorsComeBackUnchanged) {
  int calls = 0;
  quirn::Status stopped = scanLines(TextReader("a\nb\nc\n"), [&](int, std::string_view, bool) {
    return ++calls == 2 ? quirn::Status(quirn::Fail(errStopScan)) : quirn::Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(errStopScan));
  EXPECT_EQ(stopped.error().message(), "stop scan");
  // The scan stopped at "b", so "c" was not passed on.
  EXPECT_EQ(calls, 2);

  quirn::Status failed = scanLines(
      [](char*, size_t) -> quirn::Result<size_t> { return quirn::Fail("read /x: disk gone"); },
      [](int, std::string_view, bool) { return quirn::Ok(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read /x: disk gone");
}

// `before` short lines, then one line of `length` bytes with its line feed,
// generated as it is read.
ReadFunc LongLine(size_t length, int before) {
  auto sent = std::make_shared<size_t>(0);
  const size_t prefix = static_cast<size_t>(before) * 2;
  const size_t total = prefix + length;
  return [sent, prefix, total](char* buffer, size_t size) -> quirn::Result<size_t> {
    size_t n = 0;
    while (n < size && *sent < total) {
      const size_t at = (*sent)++;
      // With `before` at 2 the first 4 bytes are two lines of one "x", so the long line is number
      // 3; its last byte is the line feed.
      buffer[n++] = at < prefix ? (at % 2 == 0 ? 'x' : '\n') : (at == total - 1 ? '\n' : 'a');
    }
    return n;
  };
}

TEST(ScanLinesTest, TheLineCapCountsTheLineFeed) {
  size_t longest = 0;
  auto record = [&](int, std::string_view line, bool) {
    longest = std::max(longest, line.size());
    return quirn::Ok();
  };
  // 262144000 is 250 * 1024 * 1024: a text of 262143999 bytes and its line feed just fit.
  ASSERT_TRUE(scanLines(LongLine(262144000, 2), record));
  EXPECT_EQ(longest, 262144000u - 1);

  quirn::Status over = scanLines(LongLine(262144001, 2), record);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "line 3 exceeds reasonable size limit (250 MB)");

  // A line that lies whole in one read is held to the cap too.
  quirn::Status whole = scanLines(TextReader("abc\nabcdef\n", 1 << 20), record, 5, 1 << 16);
  // With a cap of 5, "abc" counts 4 bytes and passes, while "abcdef" counts 7 and fails; 5 bytes
  // divide down to 0 MB in the message.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "line 2 exceeds reasonable size limit (0 MB)");
}

}  // namespace
}  // namespace tarnwick::droidcli

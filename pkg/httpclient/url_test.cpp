/*
 * Checks how ParseURL splits a URL into fields, how String joins them again, and how the query and
 * path escapers differ. A path lives in two fields: Path holds the plain text and RawPath a
 * spelling from the input, so the String tests cover both an untouched pair and a pair changed
 * after parsing. Each test builds its own values, so none depends on another.
 */
#include "pkg/httpclient/url.h"

#include <gtest/gtest.h>

namespace quirn::httpclient {
namespace {

TEST(ParseURLTest, SplitsAuthorityAndPath) {
  auto url = ParseURL("quirn://me:pw@[::1]:80//team/p?q#f");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->Scheme, "quirn");
  EXPECT_EQ(url->UserInfo, "me:pw");
  EXPECT_EQ(url->Host, "[::1]:80");
  // Host keeps brackets and port, while Hostname drops both, so the colons inside "[::1]" are not
  // taken for the port separator.
  EXPECT_EQ(url->Hostname(), "::1");
  EXPECT_EQ(url->Port(), "80");
  EXPECT_EQ(url->Path, "//team/p");
  EXPECT_EQ(url->RawQuery, "q");
  EXPECT_EQ(url->Fragment, "f");

  // An empty port after the colon counts as none.
  auto bare = ParseURL("quirn://h:/p");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Hostname(), "h");
  EXPECT_EQ(bare->Port(), "");

  // In turn: an unclosed bracket, a control byte, a space in the host, and text after the closing
  // bracket that is no port.
  for (const char* bad :
       {"quirn://[::1/p", "quirn://h\x01/p", "quirn://a b/p", "quirn://[::1]x/p"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseURL(bad));
  }
}

TEST(URLStringTest, WritesBackWhatWasParsed) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://gw.example/gateway/v1/messages?a=1#top", "https://gw.example/gateway/v1/messages?a=1#top"},
      {"http://user:pw@127.0.0.1:8080", "http://user:pw@127.0.0.1:8080"},
      {"https://h.example/a%20b/c", "https://h.example/a%20b/c"},
      // An escaped slash inside a segment is kept as written.
      {"https://h.example/a%2Fb", "https://h.example/a%2Fb"},
      // Characters a path may carry are not escaped again.
      {"https://h.example/x:y@z/$&+,;=", "https://h.example/x:y@z/$&+,;="},
      {"https://[::1]:443/p", "https://[::1]:443/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->String(), c.out);
  }
}

TEST(URLStringTest, EscapesAChangedPathAndAddsTheLeadingSlashAfterAHost) {
  auto url = ParseURL("https://h.example/old%2Fname");
  ASSERT_TRUE(url);
  // The "?" belongs to the path here, so it must come out as %3F or it would start a query.
  url->Path = "v1/a b?c";
  url->RawPath.clear();
  EXPECT_EQ(url->String(), "https://h.example/v1/a%20b%3Fc");
  // A RawPath that no longer spells the path is ignored.
  url->RawPath = "/stale";
  EXPECT_EQ(url->EscapedPath(), "v1/a%20b%3Fc");
}

TEST(QueryEncodingTest, SortsKeysAndEscapesLikeAForm) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"q", {""}}}), "q=");
  // Keys go in unsorted, and the value holds separators that would split the pair if left bare.
  EXPECT_EQ(EncodeQuery({{"sort_order", {"desc"}}, {"limit", {"20"}}, {"cursor", {"a b&c=d/e"}}}),
            "cursor=a+b%26c%3Dd%2Fe&limit=20&sort_order=desc");
  EXPECT_EQ(EncodeQuery({{"k y", {"1", "2"}}}), "k+y=1&k+y=2");
  EXPECT_EQ(QueryEscape("é~-_."), "%C3%A9~-_.");
  EXPECT_EQ(PathEscape("a b/c;d@e:f"), "a%20b%2Fc%3Bd@e:f");
}

}  // namespace
}  // namespace quirn::httpclient

/*
 * Checks ParseRemoteURL from end to end with one table of URLs, comparing both dialled addresses
 * or the exact error text. ParseRemoteEndpoint is covered only through it. A new case is one more
 * row, and the rows do not depend on each other.
 */
#include "pkg/remote/remote_url.h"

#include <gtest/gtest.h>

namespace quirn::remote {
namespace {

// One row of the table. The last field changes meaning with `primary`: the fallback address when
// that is set, the expected message when it is null.
struct RemoteURLCase {
  const char* url;
  std::optional<int64_t> port_override;
  const char* primary;  // null: an error
  const char* fallback_or_error;
};

TEST(ParseRemoteURLTest, DialledAddressesAndErrors) {
  // The port rows sit on the borders: 65535 passes, 65536 and 0 fail the range check, and twenty
  // digits fail earlier, as a number too large to parse, with another message.
  const RemoteURLCase cases[] = {
      {"quirn://localhost/p1", std::nullopt, "ws://localhost:7477/ws/p1",
       "wss://localhost:7477/ws/p1"},
      {"quirn://10.0.0.5:9000/team/p1", std::nullopt, "wss://10.0.0.5:9000/ws/team/p1",
       "ws://10.0.0.5:9000/ws/team/p1"},
      {"quirn://[::1]:8080/p", std::nullopt, "ws://[::1]:8080/ws/p", "wss://[::1]:8080/ws/p"},
      {"quirn://[2001:db8::2]/p", std::nullopt, "wss://[2001:db8::2]:7477/ws/p",
       "ws://[2001:db8::2]:7477/ws/p"},
      {"ambrel://127.0.0.1/a", std::nullopt, "ws://127.0.0.1:7477/ws/a",
       "wss://127.0.0.1:7477/ws/a"},
      {"quirn://localhost", std::nullopt, "ws://localhost:7477/ws/", "wss://localhost:7477/ws/"},
      {"quirn://sync.example.com/p?x=1#frag", std::nullopt, "wss://sync.example.com:7477/ws/p",
       "ws://sync.example.com:7477/ws/p"},
      {"quirn://h/a%20b", std::nullopt, "wss://h:7477/ws/a b", "ws://h:7477/ws/a b"},
      {"quirn://h:9000/p", 9100, "wss://h:9100/ws/p", "ws://h:9100/ws/p"},
      {"quirn://h:abc/p", 9100, nullptr,
       "failed to parse URL: parse \"quirn://h:abc/p\": invalid port \":abc\" after host"},
      {"quirn://h/p", 0, nullptr, "port must be between 1 and 65535 (got: 0)"},
      {"quirn://h:0/p", std::nullopt, nullptr, "port must be between 1 and 65535 (got: 0)"},
      {"quirn://h:65536/p", std::nullopt, nullptr, "port must be between 1 and 65535 (got: 65536)"},
      {"quirn://h:65535/p", std::nullopt, "wss://h:65535/ws/p", "ws://h:65535/ws/p"},
      {"quirn://h:99999999999999999999/p", std::nullopt, nullptr,
       "invalid port in URL: 99999999999999999999"},
      {"ws://localhost/p1", std::nullopt, nullptr,
       "invalid URL scheme: must start with 'quirn://' (got: ws://localhost/p1)"},
      {"Quirn://localhost/p1", std::nullopt, nullptr,
       "invalid URL scheme: must start with 'quirn://' (got: Quirn://localhost/p1)"},
      {"quirn:/localhost", std::nullopt, nullptr,
       "invalid URL scheme: must start with 'quirn://' (got: quirn:/localhost)"},
      {"quirn:///p1", std::nullopt, nullptr, "URL must specify a host"},
      {"quirn://h/%zz", std::nullopt, nullptr,
       "failed to parse URL: parse \"quirn://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const RemoteURLCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseRemoteURL(c.url, c.port_override);
    if (c.primary == nullptr) {
      // ASSERT leaves the whole test, so the rows after a wrong outcome do not run; a mismatch in
      // EXPECT lets the loop go on.
      ASSERT_FALSE(got);
      // The full text is compared, so rewording an error in ParseURL breaks rows here too.
      EXPECT_EQ(got.error().message(), c.fallback_or_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Primary, c.primary);
    EXPECT_EQ(got->Fallback, c.fallback_or_error);
  }
}

}  // namespace
}  // namespace quirn::remote

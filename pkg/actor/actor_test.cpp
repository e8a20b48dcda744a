/*
 * Tests detection and resolution against a made-up machine, so the results do not depend on the
 * account or host running them. FakeMachine holds plain values and turns them into the System
 * callbacks that DetectActor, DetectUsername and Resolver take. The tables cover the order of the
 * sources and the clean-up of names; the last Resolver test counts calls across threads.
 */
#include "pkg/actor/actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace quirn::actor {
namespace {

// The defaults describe a machine with a host name and no user name, so a test sets only what it
// is about.
struct FakeMachine {
  Result<std::string> hostname = std::string("box");
  std::string account;
  std::map<std::string, std::string> env;

  // Each callback captures a copy, so the System stays usable after the FakeMachine is gone, as
  // with the temporary one in the concurrency test.
  System AsSystem() const {
    return System{
        [h = hostname] { return h; },
        [a = account] { return a; },
        [e = env](const char* name) -> std::optional<std::string> {
          auto it = e.find(name);
          if (it == e.end()) return std::nullopt;
          return it->second;
        },
    };
  }
};

TEST(DetectActorTest, Hostname) {
  struct Case {
    std::string reported;
    std::string want;
  };
  // One ".local" is removed at most, and only in lower case: "a.local.local" becomes "a.local".
  // "local" has no dot and stays. Blanks go first, or the suffix in "  dev-box.local\n" would not
  // be at the end.
  const std::vector<Case> cases = {
      {"dev-box", "dev-box"},
      {"dev-box.local", "dev-box"},
      {"  dev-box.local\n", "dev-box"},
      {"dev-box.LOCAL", "dev-box.LOCAL"},
      {".local", ""},
      {"local", "local"},
      {"a.local.local", "a.local"},
  };
  for (const Case& c : cases) {
    FakeMachine machine{.hostname = c.reported, .account = "u", .env = {}};
    EXPECT_EQ(DetectActor(machine.AsSystem()).Hostname, c.want) << c.reported;
  }

  FakeMachine failing{
      .hostname = Result<std::string>(Fail("no host name")), .account = "u", .env = {}};
  // A failed host lookup leaves that half empty and does not keep the user name from being found.
  EXPECT_EQ(DetectActor(failing.AsSystem()), (Info{"u", ""}));
}

TEST(DetectActorTest, Username) {
  struct Case {
    std::string name;
    std::string account;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The rows follow the order of the sources: account record, USER, LOGNAME, USERNAME, then the
  // last part of HOME. An empty variable counts as unset.
  const std::vector<Case> cases = {
      {"account record first", "alice", {{"USER", "bob"}}, "alice"},
      {"USER", "", {{"USER", "bob"}, {"LOGNAME", "carl"}}, "bob"},
      {"empty USER falls to LOGNAME", "", {{"USER", ""}, {"LOGNAME", "bob"}}, "bob"},
      {"USERNAME last", "", {{"USERNAME", "dora"}, {"HOME", "/home/x"}}, "dora"},
      {"values are not trimmed", "", {{"USER", " eve "}}, " eve "},
      {"HOME basename", "", {{"HOME", "/home/carol"}}, "carol"},
      {"HOME with one trailing slash", "", {{"HOME", "/home/carol/"}}, "carol"},
      {"HOME with two trailing slashes", "", {{"HOME", "/home/carol//"}}, "carol"},
      {"HOME is the root folder", "", {{"HOME", "/"}}, ""},
      {"HOME root", "", {{"HOME", "/root"}}, ""},
      {"HOME Users", "", {{"HOME", "/Users"}}, ""},
      {"HOME home", "", {{"HOME", "/home/"}}, ""},
      {"HOME case-sensitive", "", {{"HOME", "/ROOT"}}, "ROOT"},
      {"HOME relative", "", {{"HOME", "frank"}}, "frank"},
      {"nothing", "", {}, ""},
  };
  for (const Case& c : cases) {
    FakeMachine machine{.account = c.account, .env = c.env};
    EXPECT_EQ(DetectUsername(machine.AsSystem()), c.want) << c.name;
  }
}

TEST(ResolverTest, ConfiguredFieldsWinOneByOne) {
  FakeMachine machine{
      .hostname = std::string("detected-host"), .account = "detected-user", .env = {}};
  struct Case {
    Info configured;
    Info want;
  };
  const std::vector<Case> cases = {
      {{}, {"detected-user", "detected-host"}},
      {{"alice", ""}, {"alice", "detected-host"}},
      {{"", "laptop"}, {"detected-user", "laptop"}},
      {{"alice", "laptop"}, {"alice", "laptop"}},
  };
  for (const Case& c : cases) {
    Resolver resolver(c.configured, machine.AsSystem());
    EXPECT_EQ(resolver.Get(), c.want) << c.configured.String();
    EXPECT_EQ(resolver.GetUsername(), c.want.Username);
    EXPECT_EQ(resolver.GetHostname(), c.want.Hostname);
  }
}

TEST(ResolverTest, DetectsOnceAcrossConcurrentCalls) {
  // Shared with the callback, because the Resolver keeps its own copy of the System and the test
  // still has to read the count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  System system = FakeMachine{.account = "u", .env = {}}.AsSystem();
  system.hostname = [calls]() -> Result<std::string> {
    ++*calls;
    return std::string("host-" + std::to_string(calls->load()));
  };
  // Both fields are configured, so the detected "host-1" never shows in a result; only the counter
  // proves that detection ran.
  Resolver resolver(Info{"alice", "laptop"}, system);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&resolver] { EXPECT_EQ(resolver.Get(), (Info{"alice", "laptop"})); });
  }
  // Destroying a jthread joins it, so all eight calls have finished before the count is read.
  threads.clear();
  EXPECT_EQ(calls->load(), 1);
}

TEST(InfoTest, String) {
  EXPECT_EQ((Info{"alice", "laptop"}).String(), "alice@laptop");
  EXPECT_EQ((Info{"alice", ""}).String(), "alice");
  EXPECT_EQ((Info{"", "laptop"}).String(), "laptop");
  EXPECT_EQ(Info{}.String(), "unknown");
}

}  // namespace
}  // namespace quirn::actor

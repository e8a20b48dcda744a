// web register and web projects: the built program against a fake of the
// platform, signed in, colours off; standard error against goldens under
// testdata/web/ ({{DIR}}, {{NAME}} and {{HOST}} stand for the run's values).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/platform_fake_for_test.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "tests/support/temp_home.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using webtest::ChildOutcome;
using webtest::LoopbackHTTPRequest;

// Goldens are read whole from testdata/web/. A file that cannot be read counts as empty text, so
// an exact comparison with any real output then fails instead of crashing the test.
std::string Golden(const std::string& name) {
  return base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/web/" + name).value_or("");
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a value that itself holds the placeholder is
  // not replaced again and the loop ends. The placeholder must not be empty, since an empty one is
  // found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string HostName() {
  // The zeroed buffer and the length of one less keep a terminator at the end even when the name
  // is cut.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// The directory is compared as text and by its hash with what the program reports, so symbolic
// links on the way to the temporary directory are resolved first. When the path cannot be resolved
// it comes back as given.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The data is pasted in without quoting, so it has to be valid JSON already: `[]` gives
// `{"success":true,"data":[]}`.
std::string Envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

const std::string kOneOrg =
    Envelope(R"([{"id":"org-1","display_name":"Acme Corp","email":"team@acme.test","role":"owner"}])");

// Every test starts signed in, with its own home, a working directory below it and a fake platform
// that knows one organization. A test adds the routes it needs, starts the program through Run(),
// and then checks the exit code, the text on standard error and the requests the fake has
// recorded.
class WebCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory lies inside the test's own home, so nothing the program finds there comes from
    // another test.
    work_ = RealPath(home_) + "/work";
    ASSERT_TRUE(base::MakeDirs(work_, 0755));
    webtest::WriteCredentials(home_, webtest::SignedIn(platform_.URL()));
    platform_.OnJson("GET", "/api/v1/user/organizations", 200, kOneOrg);
  }

  ChildOutcome Run(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& dir = "") {
    // The program learns the fake's address from its environment as well as from the stored
    // credentials. An empty directory argument stands for work_, and empty input means the program
    // reads end of input at once.
    return webtest::RunWithInput(args, home_, {"QUIRN_API_URL=" + platform_.URL()}, input,
                                 dir.empty() ? work_ : dir);
  }
  void ServeProjects(const std::string& list) {
    platform_.OnJson("GET", "/api/v1/projects", 200, Envelope(list));
  }
  // Nothing but the name lookup reached the platform.
  void ExpectOnlyLookups() {
    // Only the method is checked, not the path: a single POST or DELETE fails the test, while
    // lookups of projects and organizations both pass.
    for (const LoopbackHTTPRequest& r : platform_.Received()) {
      EXPECT_EQ(r.Method, "GET") << r.Target;
    }
  }

  testsupport::TempHome temp_home_;
  // Members are initialised in the order they are declared, so temp_home_ has to stay above this
  // line.
  const std::string home_ = temp_home_.path();
  std::string work_;
  webtest::FakePlatform platform_;
};

// ---- web register

class WebRegisterTest : public WebCommandTest {
 protected:
  // The base step comes first because a registration also needs the credentials and the
  // organization list. The reply here has its fields at the top level, not under `data` as in
  // Envelope().
  void SetUp() override {
    WebCommandTest::SetUp();
    platform_.OnJson("POST", "/api/v1/projects/register", 200,
                     R"({"success":true,"project_id":"p1","web_url":"https://app.example/p/p1"})");
  }
  // Usable only while exactly one registration has been recorded. It checks with EXPECT because
  // ASSERT cannot be used in a function that returns a value, and so it must handle an empty list
  // itself.
  base::json::Json Registered() {
    const auto sent = platform_.Requests("POST", "/api/v1/projects/register");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? base::json::Json() : base::json::Parse(sent.back().Body).value();
  }
  std::string Expected(const std::string& golden, const std::string& dir) {
    std::string text = Replace(Golden(golden), "{{DIR}}", dir);
    // The name is the last part of the path: `/tmp/x/work` gives `work`, and `/tmp/x/work/sub`
    // gives `sub`. One golden can therefore serve several directories.
    text = Replace(text, "{{NAME}}", dir.substr(dir.rfind('/') + 1));
    return Replace(text, "{{HOST}}", HostName());
  }
};

TEST_F(WebRegisterTest, RegistersTheWorkingDirectoryWithTheOnlyOrganization) {
  // A remote that is switched off is not sent, though it names a server.
  ASSERT_TRUE(base::MakeDirs(work_ + "/.quirn", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(work_ + "/.quirn/config.json",
                                    R"({"remote":{"enabled":false,"url":"ambrel://sync.test/p"}})",
                                    0600));
  const ChildOutcome r = Run({"web", "register"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, Expected("register_one_org.golden", work_));
  EXPECT_EQ(r.stdout_text, "");
  const base::json::Json body = Registered();
  const std::string token = body.value("token", "");
  // The token is made anew by the program, so only its form can be checked: 24 lowercase
  // hexadecimal digits, which is 12 bytes.
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token belongs in the request body alone. Printing it, even inside a longer line, fails
  // here.
  EXPECT_THAT(r.stderr_text, Not(HasSubstr(token)));
  // What is hashed is the path of the directory, not its content, so the same project in another
  // place has another hash.
  EXPECT_EQ(body.value("project_root_hash", ""), base::Sha256Hex(work_));
  EXPECT_EQ(body.value("project_name", ""), "work");
  EXPECT_EQ(body.value("org_id", ""), "org-1");
  EXPECT_EQ(body.value("device_hostname", ""), HostName());
  EXPECT_FALSE(body.contains("remote_url"));
  // Nothing is written locally.
  EXPECT_FALSE(base::FileExists(work_ + "/.quirn/web.json"));
}

// The same configuration is tried from two places: in the directory that holds `.quirn` the
// address is sent, and one level below it is not, so the program must not search parent
// directories for a remote.
TEST_F(WebRegisterTest, AnEnabledRemoteIsSentOnlyFromItsOwnDirectory) {
  ASSERT_TRUE(base::MakeDirs(work_ + "/.quirn", 0755));
  ASSERT_TRUE(base::MakeDirs(work_ + "/sub", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(work_ + "/.quirn/config.json",
                                    R"({"remote":{"enabled":true,"url":"ambrel://sync.test/p"}})",
                                    0600));
  ASSERT_EQ(Run({"web", "register"}).exit_code, 0);
  EXPECT_EQ(Registered().value("remote_url", ""), "ambrel://sync.test/p");

  // The fake keeps the requests of the first run, so the second is judged by growth, from 1 to 2.
  // Registered() would fail here because it expects a single request; the newest body is taken
  // from the end of the list instead.
  const size_t before = platform_.Requests("POST", "/api/v1/projects/register").size();
  const ChildOutcome r = Run({"web", "register"}, "", work_ + "/sub");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The same golden as for the parent directory, filled in with the longer path and the name
  // `sub`.
  EXPECT_EQ(r.stderr_text, Expected("register_one_org.golden", work_ + "/sub"));
  const auto sent = platform_.Requests("POST", "/api/v1/projects/register");
  ASSERT_EQ(sent.size(), before + 1);
  const base::json::Json body = base::json::Parse(sent.back().Body).value();
  EXPECT_EQ(body.value("project_name", ""), "sub");
  EXPECT_EQ(body.value("project_root_hash", ""), base::Sha256Hex(work_ + "/sub"));
  EXPECT_FALSE(body.contains("remote_url"));
}

// Each case gives the program a list of organizations from which no single one follows. It must
// stop with exit code 1 before it registers anything.
TEST_F(WebRegisterTest, FailsWhenNoOrganizationCanBeChosen) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string orgs;
    std::string golden;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no organization", {"web", "register"}, Envelope("[]"), "register_no_org.golden",
       "you are not a member of any organization"},
      {"two organizations", {"web", "register"},
       Envelope(R"([{"id":"o1","display_name":"Acme East"},{"id":"o2","display_name":"Acme West"}])"),
       "register_two_orgs.golden",
       "you belong to multiple organizations, specify --org:\n  Acme East (ID: o1)\n"
       "  Acme West (ID: o2)"},
      {"--org matching two", {"web", "register", "--org", "acme"},
       Envelope(R"([{"id":"o1","display_name":"Acme East"},{"id":"o2","display_name":"Acme West"}])"),
       "register_ambiguous_org.golden",
       "ambiguous organization match:\n'acme' matches multiple organizations:\n\n"
       "  1. Acme East (ID: o1)\n  2. Acme West (ID: o2)\n\n"
       "Please use the organization ID or a more specific name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the route from SetUp() again, so each case sees its own list.
    platform_.OnJson("GET", "/api/v1/user/organizations", 200, c.orgs);
    const ChildOutcome r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The golden holds what is printed before the error; the error text itself stands in the
    // table, where it can be read next to its case. No placeholders are filled in here.
    EXPECT_EQ(r.stderr_text, Golden(c.golden) + c.error + "\n");
  }
  // Checked once after the loop, which is enough because the fake's record covers all the cases.
  EXPECT_TRUE(platform_.Requests("POST", "/api/v1/projects/register").empty());
}

TEST_F(WebRegisterTest, WithoutASignInSaysHowToGetOne) {
  ::unlink(webtest::AuthFileIn(home_).c_str());
  const ChildOutcome r = Run({"web", "register"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            Golden("register_not_authenticated.golden") +
                "not authenticated: run 'quirn login' first\n");
  // Not even the organization list may be asked for, so the missing sign-in has to be noticed
  // before the first request.
  EXPECT_TRUE(platform_.Received().empty());
}

// ---- web projects

const std::string kOwnProject =
    R"({"id":"p-own","project_name":"api","project_root_hash":"h-own","remote_url":"ambrel://sync.test/api",)"
    R"("episode_count":2,"file_count":40,"shared_with_org_id":"org-1","shared_org_name":"Acme Corp",)"
    R"("created_at":"2025-06-10T14:05:09Z","updated_at":")";
// Names an organization by id but has no `shared_org_name`, which is the case the unshare test
// needs. Its creation time, 16:05:09+02:00, is the same moment as 14:05:09Z in the other records,
// so a conversion to UTC would show as a different hour.
const std::string kHalfShared =
    R"({"id":"p-half","project_name":"tools","project_root_hash":"h-half","remote_url":null,)"
    R"("episode_count":1,"file_count":3,"shared_with_org_id":"org-1",)"
    R"("created_at":"2025-06-10T16:05:09+02:00","updated_at":")";
// Carries an owner's name and address but no `shared_with_org_id`; the two records above have it
// the other way round.
const std::string kSharedProject =
    R"({"id":"p-shared","project_name":"web","project_root_hash":"h-shared","owner_email":"lee@acme.test",)"
    R"("owner_name":"Lee","shared_org_name":"Acme Corp","episode_count":5,"file_count":9,)"
    R"("created_at":"2025-06-10T14:05:09Z","updated_at":")";

// A project record whose update was two and a half hours ago.
std::string Updated(const std::string& head) {
  // The record so far ends inside the open `updated_at` string, so the time and the closing quote
  // and brace complete it. A record used without this step is not valid JSON.
  return head + webtest::In(-std::chrono::minutes(150)) + R"("})";
}

TEST_F(WebCommandTest, ListSplitsOwnAndSharedProjects) {
  struct Case {
    std::string name;
    std::string projects;
    std::string golden;
  };
  // In the first case the shared record stands between the two without an owner, so the program
  // has to sort the records into groups and cannot rely on their order.
  const std::vector<Case> cases = {
      {"both", "[" + Updated(kOwnProject) + "," + Updated(kSharedProject) + "," +
                   Updated(kHalfShared) + "]",
       "projects_list.golden"},
      {"shared only", "[" + Updated(kSharedProject) + "]", "projects_list_shared_only.golden"},
      {"none", "[]", "projects_list_none.golden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProjects(c.projects);
    // Both spellings of the command must print exactly the same.
    for (const std::string& word : {std::string("list"), std::string("ls")}) {
      const ChildOutcome r = Run({"web", "projects", word});
      EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, Golden(c.golden));
    }
  }
}

TEST_F(WebCommandTest, ShowPrintsTheCreationTimeInItsOwnOffset) {
  ServeProjects("[" + Updated(kOwnProject) + "," + Updated(kHalfShared) + "," +
                Updated(kSharedProject) + "]");
  // Only the first entry spells out its type; the plain braces after it take theirs from there,
  // and the list would not compile without it. `TOOLS` finds the project `tools`, so the lookup
  // ignores case.
  for (const auto& [name, golden] : {std::pair<std::string, std::string>{"api", "show_own.golden"},
                                     {"TOOLS", "show_offset.golden"},
                                     {"web", "show_shared.golden"}}) {
    SCOPED_TRACE(name);
    const ChildOutcome r = Run({"web", "projects", "info", name});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, Golden(golden));
  }
}

TEST_F(WebCommandTest, AnAmbiguousNameListsTheCandidatesAndFails) {
  // No project is called exactly `api`, but both names contain it, so the lookup has two
  // candidates and none to prefer.
  ServeProjects(R"([{"id":"a1","project_name":"api-alpha"},{"id":"b2","project_name":"api-beta"}])");
  for (const char* command : {"show", "delete", "unshare"}) {
    SCOPED_TRACE(command);
    const ChildOutcome r = Run({"web", "projects", command, "api"});
    EXPECT_EQ(r.exit_code, 1);
    // Only the end is compared, because the commands may print different lines before the list of
    // candidates.
    EXPECT_THAT(r.stderr_text, ::testing::EndsWith(Golden("ambiguous_project.golden")));
  }
  // Share is tested apart from the others because its message is worded differently. It takes an
  // organization too, but the project is ambiguous whatever that says.
  const ChildOutcome share = Run({"web", "projects", "share", "api", "acme"});
  EXPECT_EQ(share.exit_code, 1);
  EXPECT_THAT(share.stderr_text,
              HasSubstr("\nAmbiguous project match\n\n'api' matches multiple projects:\n"));
  ExpectOnlyLookups();
}

TEST_F(WebCommandTest, DeleteNeedsTheExactName) {
  ServeProjects("[" + Updated(kOwnProject) + "]");
  platform_.OnJson("DELETE", "/api/v1/projects/p-own", 200, R"({"success":true})");
  struct Case {
    std::string input;
    bool deleted;
  };
  // The typed name must match in case, while blanks around it and a missing line end do not
  // matter. An empty line and end of input both cancel.
  for (const Case& c : std::vector<Case>{{"API\n", false}, {"\n", false}, {"", false},
                                         {"  api  \n", true}, {"api", true}}) {
    SCOPED_TRACE(c.input);
    // The record of requests grows over the cases, so each is measured from its own start: the
    // first three stay at 0, the fourth goes from 0 to 1 and the fifth from 1 to 2.
    const size_t before = platform_.Requests("DELETE", "/api/v1/projects/p-own").size();
    const ChildOutcome r = Run({"web", "projects", "rm", "api"}, c.input);
    // Cancelling is not an error: both outcomes end with 0, and only the text and the request
    // count tell them apart.
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, Golden(c.deleted ? "delete_done.golden" : "delete_cancelled.golden"));
    EXPECT_EQ(platform_.Requests("DELETE", "/api/v1/projects/p-own").size(),
              before + (c.deleted ? 1 : 0));
  }

  // From here the same route refuses, so a correctly typed name still has to end in an error when
  // the platform says no.
  platform_.OnJson("DELETE", "/api/v1/projects/p-own", 403,
                   R"({"error":"Forbidden","details":"only the owner may delete"})");
  const ChildOutcome refused = Run({"web", "projects", "delete", "api"}, "api\n");
  EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stderr_text, Golden("delete_refused.golden"));
}

TEST_F(WebCommandTest, ShareAndUnshare) {
  ServeProjects("[" + Updated(kOwnProject) + "," + Updated(kHalfShared) + "," +
                R"({"id":"p-solo","project_name":"solo"})" + "]");
  platform_.OnJson("POST", "/api/v1/projects/p-solo/share", 200, R"({"success":true})");
  // Success without a body: the program must accept a 204 though there is no JSON in it to read.
  platform_.OnJson("DELETE", "/api/v1/projects/p-half/share", 204, "");

  const ChildOutcome unknown = Run({"web", "projects", "share", "solo", "Globex"});
  EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.stderr_text, Golden("share_unknown_org.golden"));
  // The organization has to be resolved before the request is sent, so an unknown one leaves no
  // trace on the platform.
  EXPECT_TRUE(platform_.Requests("POST", "/api/v1/projects/p-solo/share").empty());

  const ChildOutcome shared = Run({"web", "projects", "share", "solo", "acme corp"});
  EXPECT_EQ(shared.exit_code, 0) << shared.stderr_text;
    EXPECT_EQ(shared.stderr_text, Golden("share_done.golden"));
  const auto share_sent = platform_.Requests("POST", "/api/v1/projects/p-solo/share");
  ASSERT_EQ(share_sent.size(), 1u);
  // The body is compared as exact text. The name `acme corp` has been resolved, without regard to
  // case, to the id `org-1`, and that id is what is sent.
  EXPECT_EQ(share_sent[0].Body, R"({"orgId":"org-1"})");

  // The fake's project list does not change when something is shared, so `solo` still looks
  // unshared at this point. Withdrawing a share that does not exist is no error.
  const ChildOutcome not_shared = Run({"web", "projects", "unshare", "solo"});
  EXPECT_EQ(not_shared.exit_code, 0);
    EXPECT_EQ(not_shared.stderr_text, Golden("unshare_not_shared.golden"));

  // Shared without an organisation name: withdrawn without naming it.
  const ChildOutcome half = Run({"web", "projects", "unshare", "tools"});
  EXPECT_EQ(half.exit_code, 0) << half.stderr_text;
    EXPECT_EQ(half.stderr_text, Golden("unshare_done.golden"));
  EXPECT_EQ(platform_.Requests("DELETE", "/api/v1/projects/p-half/share").size(), 1u);
  EXPECT_TRUE(platform_.Requests("DELETE", "/api/v1/projects/p-own/share").empty());
}

TEST_F(WebCommandTest, ALookupThatCannotReachThePlatformIsNotFound) {
  // Run() passes the fake's address every time, so this test starts the program itself. The
  // credentials and the environment both name an address where no server is expected to answer.
  webtest::WriteCredentials(home_, webtest::SignedIn("http://127.0.0.1:9"));
  const ChildOutcome r = webtest::RunWithInput({"web", "projects", "show", "api"}, home_,
                                               {"QUIRN_API_URL=http://127.0.0.1:9"}, "", work_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("  Loading project...\n\nProject 'api' not found\n\n"));
  // The comparison stops at the colon because the reason after it comes from the network layer and
  // can differ between systems.
  EXPECT_THAT(r.stderr_text, HasSubstr("\nfailed to list projects: request failed: "));
}

TEST_F(WebCommandTest, WithoutASignInNothingIsPrintedButTheError) {
  ::unlink(webtest::AuthFileIn(home_).c_str());
  // The arguments of share name nothing that exists, yet the message is the same, so the sign-in
  // is checked before the names.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"web", "projects", "list"},
        {"web", "projects", "share", "a", "b"}}) {
    const ChildOutcome r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, "not authenticated: run 'quirn login' first\n");
  }
  EXPECT_TRUE(platform_.Received().empty());
}

TEST_F(WebCommandTest, ThePlatformsTextsAreShownNotExecuted) {
  ServeProjects(R"([{"id":"p\u001b]0;x\u0007","project_name":"evil\u001b[2J","project_root_hash":"h",)"
                R"("owner_email":"a\u001b[31m@b","created_at":"2025-06-10T14:05:09Z"}])");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"web", "projects", "list"},
                                              {"web", "projects", "show", "evil"}}) {
    const ChildOutcome r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find('\x1b'), std::string::npos) << r.stderr_text;
    // The control byte has to appear as four visible characters, a backslash and `x1b`, so the
    // rest of the text can still be read.
    EXPECT_THAT(r.stderr_text, HasSubstr("evil\\x1b[2J"));
    EXPECT_THAT(r.stderr_text, HasSubstr("a\\x1b[31m@b"));
  }
  // The id goes into the path percent-encoded: the escape byte becomes `%1B`, `]` becomes `%5D`,
  // `;` becomes `%3B` and the bell `%07`. Any other encoding would miss this route.
  platform_.OnJson("DELETE", "/api/v1/projects/p%1B%5D0%3Bx%07", 500,
                   R"({"error":"no\u001b[2J"})");
  // The project is found by part of its name, but the confirmation needs the name as stored, with
  // the real escape byte and not its printed form. The error text in the reply must be made
  // visible in the same way.
  const ChildOutcome refused = Run({"web", "projects", "delete", "evil"}, "evil\x1b[2J\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text.find('\x1b'), std::string::npos) << refused.stderr_text;
  EXPECT_THAT(refused.stderr_text, ::testing::EndsWith("\nno\\x1b[2J\n"));
}

}  // namespace
}  // namespace quirn::cmd

// The `claude` tool's client over fake tools: shell scripts in a temporary
// HOME that record how they were run and answer what the test asks for.
#include "pkg/service/llm/cli_claude_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace quirn::service {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testsupport::ScopedEnv;

// Long enough for the fake tools to end by themselves; the test of the deadline sets its own 200
// ms.
constexpr auto kTimeout = std::chrono::seconds(30);

// Records its arguments (NUL-separated), standard input, working folder and
// PATH next to itself, then prints FAKE_OUT's file to standard output, FAKE_ERR's text
// to standard error and exits with FAKE_EXIT.
constexpr std::string_view kFakeTool = R"(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s\0' "$a"; done > "$here/argv.bin"
cat > "$here/stdin.bin"
pwd > "$here/cwd.txt"
printf '%s' "$PATH" > "$here/path.txt"
[ -n "$FAKE_OUT" ] && cat "$FAKE_OUT"
[ -n "$FAKE_ERR" ] && printf '%s' "$FAKE_ERR" >&2
exit "${FAKE_EXIT:-0}"
)";

// Gives each test an empty home with a tools folder in it. The variables that steer the fake tool
// and the lookup start out unset, so values from the developer's own shell cannot change a result;
// a test that needs one sets it with a local ScopedEnv.
class CLIClaudeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = home_.path() + "/tools";
    // Needed even though Tool makes folders itself: the test of the killed tool writes its script
    // straight into this folder.
    ASSERT_TRUE(base::MakeDirs(tools_, 0755));
  }

  // A fake tool at `path` (folders made as needed).
  std::string Tool(const std::string& path) {
    // The path must hold a slash: without one rfind gives npos, and the whole name would be made a
    // folder.
    EXPECT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    // The execute bits let the script be started through its #! line. A failure is only noted
    // here, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(base::WriteFileAtomic(path, kFakeTool, 0755));
    return path;
  }
  // Cuts the record at its NULs. For "-p\0m\0" the first is at 2 and gives "-p", the next search
  // starts at 3, finds 4 and gives "m", and the search from 5 finds nothing and ends the loop. An
  // empty argument stays visible as an empty string; a missing record gives no arguments.
  std::vector<std::string> RecordedArgs(const std::string& tool) {
    const std::string raw = base::ReadFile(Dir(tool) + "/argv.bin").value_or("");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(raw.substr(start, end - start));
    }
    return args;
  }
  std::string Recorded(const std::string& tool, const char* file) {
    return base::ReadFile(Dir(tool) + "/" + file).value_or("<none>");
  }
  static std::string Dir(const std::string& tool) { return tool.substr(0, tool.rfind('/')); }
  // The tool's answer for the next run.
  void Answer(const std::string& out) {
    // Only writes the file. The script prints it when FAKE_OUT names this same path, which the
    // test must set itself.
    ASSERT_TRUE(base::WriteFileAtomic(home_.path() + "/out.txt", out, 0644));
  }

  // Declared first, so it is built before the members below and destroyed after them.
  testsupport::TempHome home_;
  std::string tools_;
  ScopedEnv out_{"FAKE_OUT", nullptr};
  ScopedEnv err_{"FAKE_ERR", nullptr};
  ScopedEnv exit_{"FAKE_EXIT", nullptr};
  // A CLAUDE_BIN from outside would win over the tools these tests put in place.
  ScopedEnv claude_bin_{"CLAUDE_BIN", nullptr};
};

TEST_F(CLIClaudeClientTest, RunsTheToolWithTheExactArgumentsInThePrivateFolder) {
  const std::string tool = Tool(tools_ + "/claude");
  // The system folders stay in the path because the script itself calls dirname and cat.
  ScopedEnv path("PATH", tools_ + ":/usr/bin:/bin");
  ScopedEnv out("FAKE_OUT", home_.path() + "/out.txt");
  Answer(R"({"type":"result","result":"the card","is_error":false})");
  auto client = NewCLIClaudeClient("claude", "claude-sonnet-4-5-20250929", kTimeout);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Binary(), tool);
  EXPECT_EQ(client->PathPrefix(), tools_);

  // Quotes, a variable and backticks would be changed by a shell on the way, and the last newline
  // would be lost to trimming; the record must show them as they are.
  const std::string prompt = "Line one\n\"quoted\" $HOME `tick`\n";
  EXPECT_EQ(client->Complete(base::Context::Background(), prompt).value(), "the card");
  EXPECT_THAT(RecordedArgs(tool), ElementsAre("-p", "--output-format", "json", "--model",
                                              "claude-sonnet-4-5-20250929"));
  EXPECT_EQ(Recorded(tool, "stdin.bin"), prompt);
  // The folder appears twice: once as the client's prefix, once as the first entry of the PATH set
  // above.
  EXPECT_EQ(Recorded(tool, "path.txt"), tools_ + ":" + tools_ + ":/usr/bin:/bin");
  // Never the project, whose agent sessions the tool's own runs would join.
  const std::string workdir = home_.path() + "/.quirn/llm-workdir";
  // The newline is the one pwd prints.
  EXPECT_EQ(Recorded(tool, "cwd.txt"), workdir + "\n");
  EXPECT_EQ(Recorded(tool, "cwd.txt"), LLMWorkDir().value() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(workdir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CLIClaudeClientTest, OutputsAndFailures) {
  const std::string tool = Tool(tools_ + "/claude");
  ScopedEnv out("FAKE_OUT", home_.path() + "/out.txt");
  struct Case {
    const char* name;
    std::string output;
    const char* exit_code;
    const char* stderr_text;
    std::string text;   // the answer, or
    std::string error;  // the error
  };
  // A non-empty result string decides: it is the answer, spaces included, or the error when
  // is_error is true. Otherwise the whole output is the answer, trimmed at both ends, even if
  // is_error is true. Output that is blank after trimming is an error, and so is a non-zero exit
  // status, whatever was printed.
  const Case cases[] = {
      {"result member", R"({"result":"  kept as decoded  ","is_error":false})", "0", "",
       "  kept as decoded  ", ""},
      {"is_error with a result", R"({"result":"rate limited","is_error":true})", "0", "", "",
       tool + " returned error: rate limited"},
      {"is_error without a result", "  {\"result\":\"\",\"is_error\":true}\n", "0", "",
       R"({"result":"","is_error":true})", ""},
      {"no result member", R"({"type":"result"})", "0", "", R"({"type":"result"})", ""},
      {"result of another type", R"({"result":5})", "0", "", R"({"result":5})", ""},
      {"plain text", "\n  A plain answer.  \n", "0", "", "A plain answer.", ""},
      {"empty output", " \n", "0", "", "", tool + " returned empty output"},
      {"exit 3", "partial", "3", "  boom\n", "",
       tool + " command failed: exit status 3 (stderr: boom)"},
  };
  // One client serves all the cases, since each Complete starts the tool anew and the script reads
  // the answer file and variables of that moment.
  auto client = NewCLIClaudeClient(tool, "m", kTimeout);
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    Answer(c.output);
    // Both variables last for one turn of the loop. An empty FAKE_ERR makes the script write
    // nothing to standard error.
    ScopedEnv exit_code("FAKE_EXIT", c.exit_code);
    ScopedEnv err("FAKE_ERR", c.stderr_text);
    auto text = client->Complete(base::Context::Background(), "p");
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().message();
      EXPECT_EQ(*text, c.text) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(CLIClaudeClientTest, APromptLargerThanAnArgumentArrivesWholeOnStandardInput) {
  // No argument carries it, so no other user sees it in the process list,
  // and no argument limit bounds it.
  const std::string tool = Tool(tools_ + "/claude");
  ScopedEnv out("FAKE_OUT", home_.path() + "/out.txt");
  // Not JSON, so it comes back as plain text; an empty answer would make Complete fail.
  Answer("ok");
  auto client = NewCLIClaudeClient(tool, "m", kTimeout);
  ASSERT_NE(client, nullptr);
  // 524288 bytes, four times the 131072 that Linux allows for a single argument.
  std::string prompt(512 * 1024, 'x');
  // In UTF-8 the new text is 7 bytes long, the é taking two, so the prompt keeps its size while
  // holding a character beyond ASCII.
  prompt.replace(0, 7, "héllo ");
  auto answered = client->Complete(base::Context::Background(), prompt);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_THAT(RecordedArgs(tool), ElementsAre("-p", "--output-format", "json", "--model", "m"));
  // Compared inside EXPECT_TRUE, so a failure does not print two strings of half a megabyte.
  EXPECT_TRUE(Recorded(tool, "stdin.bin") == prompt);
}

TEST_F(CLIClaudeClientTest, TheToolIsKilledWhenTheCallEnds) {
  const std::string tool = tools_ + "/claude";
  // With exec the sleep takes the shell's place, so the process that gets killed is the sleeper
  // itself and no child is left holding the output open.
  ASSERT_TRUE(base::WriteFileAtomic(tool, "#!/bin/sh\nexec sleep 60\n", 0755));
  // The context passed below has no deadline, so the one named in the error can only come from
  // this timeout.
  auto client = NewCLIClaudeClient(tool, "m", std::chrono::milliseconds(200));
  ASSERT_NE(client, nullptr);
  auto text = client->Complete(base::Context::Background(), "p");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), tool + " command failed: context deadline exceeded (stderr: )");
}

TEST_F(CLIClaudeClientTest, FindingTheTool) {
  const std::string& home = home_.path();
  // Replaces the developer's search path, where a real tool may be installed.
  ScopedEnv path("PATH", tools_ + ":/usr/bin:/bin");
  // Nothing anywhere yet.
  EXPECT_EQ(NewCLIClaudeClient("claude", "m", kTimeout), nullptr);
  EXPECT_EQ(NewCLIClaudeClient(home + "/nowhere/claude", "m", kTimeout), nullptr);
  auto missing = internal::resolveClaudeBinaryWithCheck(home + "/nowhere/claude");
  EXPECT_FALSE(missing.Found);
  // A path that leads nowhere still reports its parent folder, so Found is what tells whether
  // there is a tool.
  EXPECT_EQ(missing.Dir, home + "/nowhere");
  // An empty name comes back as the default name, even with nothing found.
  EXPECT_EQ(internal::resolveClaudeBinaryWithCheck("").Path, "claude");

  // The search path, then ~/.npm-global/bin/claude before it, then CLAUDE_BIN.
  const std::string on_path = Tool(tools_ + "/claude");
  // Each tool is added while the earlier ones stay, so each expectation shows which place wins and
  // not just which one exists.
  EXPECT_EQ(NewCLIClaudeClient("", "m", kTimeout)->Binary(), on_path);
  const std::string npm = Tool(home + "/.npm-global/bin/claude");
  EXPECT_EQ(NewCLIClaudeClient("claude", "m", kTimeout)->Binary(), npm);
  // Named differently on purpose: CLAUDE_BIN may point to a file of any name.
  const std::string own = Tool(home + "/bin/c");
  {
    ScopedEnv bin("CLAUDE_BIN", "~/bin/c");
    auto client = NewCLIClaudeClient("claude", "m", kTimeout);
    EXPECT_EQ(client->Binary(), own);
    EXPECT_EQ(client->PathPrefix(), home + "/bin");
  }
  // A folder, a missing file and an empty value: each is passed over and the search goes on, where
  // a bad path given by the caller ends in null.
  for (const char* skipped : {"~/bin", "~/bin/none", ""}) {
    ScopedEnv bin("CLAUDE_BIN", skipped);
    EXPECT_EQ(NewCLIClaudeClient("claude", "m", kTimeout)->Binary(), npm) << skipped;
  }
  // A path is taken as it is, whatever CLAUDE_BIN says.
  ScopedEnv bin("CLAUDE_BIN", "~/bin/c");
  EXPECT_EQ(NewCLIClaudeClient(on_path, "m", kTimeout)->Binary(), on_path);
}

// Only a leading "~" counts, and the joined path is cleaned: "~/a/../b//c" loses both the ".."
// step and the double slash. "~other" is a folder in the own home, not the home of another user as
// in a shell.
TEST(ExpandUserTest, Table) {
  testsupport::TempHome home;
  const std::string& h = home.path();
  const std::pair<std::string, std::string> cases[] = {
      {"~", h},
      {"~/bin/c", h + "/bin/c"},
      {"~/a/../b//c", h + "/b/c"},
      {"~other/x", h + "/other/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/path", "rel/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::expandUser(in), want) << in;
}

TEST(FileExistsTest, FilesAndLinksToThemButNoFolders) {
  testsupport::TempHome home;
  const std::string& h = home.path();
  ASSERT_TRUE(base::WriteFileAtomic(h + "/plain", "x", 0644));  // not executable
  ASSERT_EQ(::symlink((h + "/plain").c_str(), (h + "/link").c_str()), 0);
  // Making a link succeeds even when its target is missing; only following it fails.
  ASSERT_EQ(::symlink((h + "/gone").c_str(), (h + "/dangling").c_str()), 0);
  EXPECT_TRUE(internal::fileExists(h + "/plain"));
  EXPECT_TRUE(internal::fileExists(h + "/link"));
  EXPECT_FALSE(internal::fileExists(h + "/dangling"));
  EXPECT_FALSE(internal::fileExists(h));
  EXPECT_FALSE(internal::fileExists(""));
}

}  // namespace
}  // namespace quirn::service

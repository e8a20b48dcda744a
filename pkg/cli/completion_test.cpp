/*
 * Sends completion requests through a test command tree and checks the printed candidates and
 * directive, then checks the generated shell scripts as text. The request tests go through Ask,
 * which runs the tree and splits its output into candidate lines and the closing directive; Names
 * reduces those lines to bare names where help text is irrelevant. Several tests call Ask more
 * than once on one tree, so they rely on each run starting with an empty output buffer. The script
 * tests call the generators directly on the tree's root and search the resulting string or compare
 * it with a golden file.
 */
#include "pkg/cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/cli/testing_tree.h"

namespace quirn::cli {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

struct Answer {
  std::vector<std::string> lines;  // the candidate lines as printed
  std::string directive;           // the last line
};

// The last element of `words` is the partial word, so an empty string there stands for TAB pressed
// after a space. The request name goes in front, which sends the call through the same Run as an
// ordinary command line.
Answer Ask(testing::TestTree& tree, std::vector<std::string> words, bool descriptions = true) {
  words.insert(words.begin(),
               std::string(descriptions ? kCompleteRequest : kCompleteRequestNoDesc));
  EXPECT_TRUE(tree.Run(words));
  Answer answer;
  std::istringstream text(tree.out.str());
  // Splitting at newlines means a candidate that held one would show up here as two lines and fail
  // the comparison.
  for (std::string line; std::getline(text, line);) answer.lines.push_back(line);
  // ASSERT macros need a function returning void, so this check only records the failure. The
  // branch below is still needed because back() on an empty vector is undefined.
  EXPECT_FALSE(answer.lines.empty());
  if (!answer.lines.empty()) {
    answer.directive = answer.lines.back();
    answer.lines.pop_back();
  }
  return answer;
}

std::string Line(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w + ' ';
  return out;
}

// Without a tab, find gives npos and substr keeps the whole line; "--json\toutput as JSON" becomes
// "--json".
std::vector<std::string> Names(const Answer& answer) {
  std::vector<std::string> names;
  for (const std::string& line : answer.lines) names.push_back(line.substr(0, line.find('\t')));
  return names;
}

TEST(CompleteRequest, AnswersFromTheTree) {
  struct Case {
    std::vector<std::string> words;  // the partial word last
    std::vector<std::string> names;
    std::string directive;
  };
  const Case cases[] = {
      {{"ser"}, {"service"}, ":1"},
      // Hidden commands are never offered, and the descent skips flags.
      {{"service", ""}, {"start", "status"}, ":1"},
      {{"--debug", "service", "st"}, {"start", "status"}, ":1"},
      {{"in"}, {"init"}, ":1"},
      // Subcommands and the listed values together.
      {{"completion", ""}, {"install", "bash", "zsh", "fish", "powershell"}, ":1"},
      {{"completion", "z"}, {"zsh"}, ":1"},
      // Own flags, then the inherited ones; short names where they still reach.
      {{"history", "--l"}, {"--limit", "--log"}, ":1"},
      {{"history", "-i"}, {"-i"}, ":1"},
      {{"status", "--j"}, {"--json"}, ":1"},
      // A flag's value and a plain argument: the shell's own completion.
      {{"history", "--limit", ""}, {}, ":0"},
      {{"clone", "x"}, {}, ":0"},
      // A group's unknown word: nothing, and no file names.
      {{"remote", "zz"}, {}, ":1"},
      // After "--" a word with a dash is an argument.
      {{"clone", "--", "-x"}, {}, ":0"},
  };
  // A new tree for each case keeps the run counters at zero and lets no flag value carry over.
  for (const Case& c : cases) {
    testing::TestTree tree;
    const Answer answer = Ask(tree, c.words);
    // The order of the candidates is deliberately left open; a missing, extra or repeated name
    // still fails.
    EXPECT_THAT(Names(answer), UnorderedElementsAreArray(c.names)) << Line(c.words);
    EXPECT_EQ(answer.directive, c.directive) << Line(c.words);
    EXPECT_EQ(tree.actions_run, 0);
    EXPECT_EQ(tree.hook_runs, 0) << "the request runs no hook, so it never sets up logging";
    EXPECT_EQ(tree.err.str(), "");
  }
}

TEST(CompleteRequest, DescriptionsOnlyWhenAsked) {
  testing::TestTree tree;
  Answer with = Ask(tree, {"service", "sta"});
  EXPECT_THAT(with.lines, Contains("start\tStart the background versioning service"));
  with = Ask(tree, {"status", "--j"});
  EXPECT_THAT(with.lines, Contains("--json\toutput as JSON"));
  // Whole lines are compared here, not Names(), so a leftover tab or help text would fail.
  const Answer without = Ask(tree, {"service", "sta"}, /*descriptions=*/false);
  EXPECT_THAT(without.lines, UnorderedElementsAreArray({"start", "status"}));
}

TEST(CompleteRequest, ArgumentFunctionAnswersAreKeptAsDataButControlCharactersDropped) {
  testing::TestTree tree;
  std::vector<std::string> seen_args;
  std::string seen_partial;
  tree.root->AddCommand({
      .use = "pick <file>",
      .short_help = "Pick a file",
      .complete_args = [&](const Command&, std::span<const std::string> args,
                           std::string_view partial) -> Completions {
        // The arguments are copied out because the span is only a view of the caller's words.
        seen_args.assign(args.begin(), args.end());
        seen_partial = partial;
        // Only three of the eight survive: newline, tab, escape and delete are control characters,
        // and the empty name is dropped too. Quotes, spaces and "$(" stay, as do the UTF-8 bytes
        // above 0x7f. Two survivors do not begin with the partial "p", so the function's answers
        // are not filtered by prefix afterwards.
        return {.candidates = {"a b'$(touch pwned).c", "line\nbreak", "tab\there", "esc\x1b[31m",
                               "del\x7f", "", "plain.c", "ünïcode.txt"},
                .directive = CompletionDirective::kNoFileComp};
      },
      .run = [](const Invocation&) { return Ok(); },
  });
  const Answer answer = Ask(tree, {"pick", "--debug", "first", "p"});
  EXPECT_THAT(answer.lines,
              UnorderedElementsAreArray({"a b'$(touch pwned).c", "plain.c", "ünïcode.txt"}));
  EXPECT_EQ(answer.directive, ":1");
  // The flag "--debug" is taken out before the function sees its arguments, and the partial word
  // arrives separately, not as a last argument.
  EXPECT_EQ(seen_args, std::vector<std::string>{"first"});
  EXPECT_EQ(seen_partial, "p");
}

// A default-constructed Completions carries the default directive, so a function with nothing to
// offer leaves file names to the shell. An unknown word after a group answers ":1" instead.
TEST(CompleteRequest, ArgumentFunctionDirectiveLetsTheShellCompleteFileNames) {
  testing::TestTree tree;
  tree.root->AddCommand({
      .use = "pick <file>",
      .complete_args = [](const Command&, std::span<const std::string>,
                          std::string_view) -> Completions { return {}; },
      .run = [](const Invocation&) { return Ok(); },
  });
  const Answer answer = Ask(tree, {"pick", "zz"});
  EXPECT_THAT(answer.lines, IsEmpty());
  EXPECT_EQ(answer.directive, ":0");
}

TEST(CompleteRequest, RootOffersVisibleCommandsAndHelpOnly) {
  testing::TestTree tree;
  const std::vector<std::string> names = Names(Ask(tree, {""}));
  EXPECT_THAT(names, AllOf(Contains("help"), Contains("service"), Contains("init"),
                           Not(Contains("internal")), Not(Contains("__complete"))));
}

// The scripts must hand every answered line to the shell as data.
TEST(CompletionScripts, CallBackIntoTheProgramAndNeverEvaluateAnswers) {
  testing::TestTree tree;
  struct Case {
    const char* shell;
    Status (*gen)(const Command&, std::ostream&);
    const char* request;
    const char* registers;
  };
  // The trailing space in "__complete " matters: without it the search would also accept a script
  // that calls "__completeNoDesc".
  const Case cases[] = {
      {"bash", GenBashCompletion, "__completeNoDesc",
       "complete -o default -F __quirn_complete quirn"},
      {"zsh", GenZshCompletion, "__complete ", "compdef _quirn quirn"},
      {"fish", GenFishCompletion, "__complete ", "complete -c quirn -f -a '(__quirn_complete)'"},
      {"powershell", GenPowerShellCompletion, "__complete ",
       "Register-ArgumentCompleter -Native -CommandName 'quirn'"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(c.gen(*tree.root, out)) << c.shell;
    const std::string script = out.str();
    EXPECT_THAT(script, HasSubstr(c.request)) << c.shell;
    EXPECT_THAT(script, HasSubstr(c.registers)) << c.shell;
    EXPECT_THAT(script, Not(HasSubstr("eval"))) << c.shell;
    EXPECT_THAT(script, Not(HasSubstr("Invoke-Expression"))) << c.shell;
    // bash expands the word list given to compgen -W, so a candidate such as "$(cmd)" would be run
    // there.
    EXPECT_THAT(script, Not(HasSubstr("compgen -W"))) << c.shell;
    EXPECT_THAT(script, Not(HasSubstr("@P@"))) << c.shell;
  }
}

TEST(CompletionScripts, PowerShellScriptMatchesGolden) {
  testing::TestTree tree;
  std::ostringstream out;
  ASSERT_TRUE(GenPowerShellCompletion(*tree.root, out));
  // Binary mode keeps line endings untranslated, so the comparison is byte for byte.
  std::ifstream golden(QUIRN_TESTDATA_DIR "/completion/quirn.ps1", std::ios::binary);
  ASSERT_TRUE(golden) << "missing golden";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(out.str(), want.str());
  // Candidates reach the command line single-quoted with ' doubled.
  EXPECT_THAT(out.str(), HasSubstr(R"("'" + ($Name -replace "'", "''") + "'")"));
}

TEST(CompletionScripts, FailedWriteIsAnError) {
  testing::TestTree tree;
  std::ostringstream out;
  // With badbit set, inserts write nothing and, by default, throw nothing. The generator can
  // notice the failure only by looking at the stream's state.
  out.setstate(std::ios::badbit);
  const Status st = GenBashCompletion(*tree.root, out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("write completion script"));
}

}  // namespace
}  // namespace quirn::cli

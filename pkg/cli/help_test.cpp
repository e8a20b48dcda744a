// Groups, help by flag and by command, the pre-run hook and the streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/cli/command.h"
#include "pkg/cli/testing_tree.h"

namespace quirn::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestTree;

// One command line with the help it must show and the number of pre-run hook calls it may cause.
struct HelpCase {
  std::vector<std::string> argv;
  std::string shown;  // path of the command whose help appears ("quirn" for the overview)
  int hook_runs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HelpCase. Brackets around each word keep empty words and words with spaces readable in a
// failure.
void PrintTo(const HelpCase& c, std::ostream* os) {
  *os << "quirn";
  for (const auto& a : c.argv) *os << " [" << a << "]";
}

class HelpShownTest : public ::testing::TestWithParam<HelpCase> {};

// Help by flag and a group's usage come without the hook; the help command
// is a command like any other and runs it once.
TEST_P(HelpShownTest, ShowsTheHelpOfTheRightCommandAndRunsTheHookOnlyForTheHelpCommand) {
  const HelpCase& c = GetParam();
  TestTree tree;
  Status status = tree.Run(c.argv);
  ASSERT_TRUE(status) << status.error().message();
  // Skips the six characters of "quirn ", so "quirn ignore remove" becomes "ignore remove", the
  // form tree.Find takes. Plain "quirn" is five long and gives the empty string, which stands for
  // the root.
  const std::string below_root = c.shown.size() > 5 ? c.shown.substr(6) : "";
  // The root's help is the fixed overview text of the test tree; for other commands it is their
  // usage text. Both are expected on the error stream, with standard output left empty.
  const std::string want =
      below_root.empty() ? std::string("OVERVIEW\n") : tree.Find(below_root).UsageText();
  EXPECT_EQ(tree.err.str(), want);
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_EQ(tree.actions_run, 0);
  EXPECT_EQ(tree.hook_runs, c.hook_runs);
}

// The expected path is the command's real one even when an alias was typed: "ignore rm" shows
// "quirn ignore remove". "help service nosuch" falls back to the deepest command found, and "help
// --help" counts as help by flag, so the hook stays at 0.
INSTANTIATE_TEST_SUITE_P(
    QuirnShapedTree, HelpShownTest,
    ::testing::Values(HelpCase{{"--help"}, "quirn", 0}, HelpCase{{"-h"}, "quirn", 0},
                      HelpCase{{"status", "--help"}, "quirn status", 0},
                      HelpCase{{"status", "x", "-h", "y"}, "quirn status", 0},
                      // Help wins over the argument rule it would otherwise break.
                      HelpCase{{"show", "-h"}, "quirn show", 0},
                      HelpCase{{"--silent", "--help"}, "quirn", 0},
                      HelpCase{{"service", "run-daemon", "-h"}, "quirn service run-daemon", 0},
                      HelpCase{{"ignore", "rm", "--help"}, "quirn ignore remove", 0},
                      // Groups alone (a word that names none of their
                      // commands is an error, see the parse cases).
                      HelpCase{{"service"}, "quirn service", 0},
                      HelpCase{{"-v", "web", "projects"}, "quirn web projects", 0},
                      // The help command.
                      HelpCase{{"help"}, "quirn", 1},
                      HelpCase{{"help", "status"}, "quirn status", 1},
                      HelpCase{{"help", "ignore", "rm"}, "quirn ignore remove", 1},
                      HelpCase{{"help", "service", "run-daemon"}, "quirn service run-daemon", 1},
                      HelpCase{{"help", "service", "nosuch"}, "quirn service", 1},
                      HelpCase{{"help", "--help"}, "quirn help", 0}));

// An unknown first word is an error, unlike an unknown word below a known group, which shows that
// group's help. The message comes back only in the status; both streams stay empty, so printing it
// is left to the caller.
TEST(HelpCommandTest, UnknownTopicFailsLikeAnUnknownCommand) {
  TestTree tree;
  Status status = tree.Run({"help", "stats"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "unknown command \"stats\" for \"quirn\"\n\nDid you mean this?\n\tstatus\n");
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_EQ(tree.err.str(), "");
}

TEST(HelpCommandTest, IsListedOnTheRootOnly) {
  TestTree tree;
  ASSERT_TRUE(tree.Run({"status"}));
  EXPECT_THAT(tree.root->UsageText(), HasSubstr("\n  help           Help about any command\n"));
  // Null here means "help" is not a child of a group; help for nested commands is asked for from
  // the root, as in "help ignore rm".
  EXPECT_EQ(tree.Find("ignore").FindChild("help"), nullptr);
}

TEST(HelpFunctionTest, WithoutOneTheUsageTextGoesToStandardOutput) {
  // Built by hand because the shared test tree has a help function of its own, which would hide
  // the fallback tested here.
  Command root({.use = "tool", .short_help = "A tool"});
  root.AddCommand(
      {.use = "run", .short_help = "Run it", .run = [](const Invocation&) { return Ok(); }});
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_TRUE(root.Execute({"run", "--help"}, Streams{in, out, err}));
  EXPECT_EQ(out.str(), root.FindChild("run")->UsageText());
  EXPECT_EQ(err.str(), "");

  // A root without an action is a group too.
  out.str("");
  // The buffer was emptied first, so the comparison sees this run's text alone and not the earlier
  // help followed by it.
  ASSERT_TRUE(root.Execute({}, Streams{in, out, err}));
  EXPECT_EQ(out.str(), root.UsageText());
}

// A function set on "ignore" serves "ignore add" below it, while "status", outside that branch,
// still gets the root's.
TEST(HelpFunctionTest, TheNearestOneServesADescendant) {
  TestTree tree;
  tree.Find("ignore").SetHelpFunc([](const Invocation& inv) -> Status {
    // The invocation names the command whose help was asked for, not the one that owns the
    // function, so one function can serve a whole branch.
    inv.streams.out << "ignore help for " << inv.command.Path() << "\n";
    return Ok();
  });
  ASSERT_TRUE(tree.Run({"ignore", "add", "-h"}));
  EXPECT_EQ(tree.out.str(), "ignore help for quirn ignore add\n");
  ASSERT_TRUE(tree.Run({"status", "-h"}));
  // Also shows that a run starts with an empty output buffer, since the previous run wrote to it.
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_EQ(tree.err.str(), tree.Find("status").UsageText());
}

TEST(HelpFunctionTest, ItsFailureIsTheRunsFailure) {
  TestTree tree;
  tree.root->SetHelpFunc([](const Invocation&) -> Status { return Fail("no terminal"); });
  // "service" is a group without an action, so running it alone calls the help function, whose
  // error becomes the result of the run unchanged.
  Status status = tree.Run({"service"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no terminal");
}

TEST(HookTest, RunsOnceBeforeTheActionWithParsedFlags) {
  TestTree tree;
  std::vector<std::string> order;
  bool debug_seen = false;
  // The hook records into locals by reference, so they must outlive the run below.
  tree.root->SetPersistentPreRun([&](const Invocation& inv) -> Status {
    order.push_back("hook " + inv.command.Path());
    debug_seen = inv.Bool("debug");
    return Ok();
  });
  ASSERT_TRUE(tree.Run({"init", "-d"}));
  // Comparing the whole vector checks the count as well as the text: a second hook call would add
  // an element. The path is that of the chosen command, although the hook is set on the root.
  EXPECT_EQ(order, std::vector<std::string>{"hook quirn init"});
  EXPECT_TRUE(debug_seen);
  EXPECT_EQ(tree.chosen, "quirn init");
}

TEST(HookTest, ItsErrorStopsTheAction) {
  TestTree tree;
  // The result has to be in place before Run, which calls the hook; the action is then never
  // reached and the message arrives without any added prefix.
  tree.hook_result = Fail("failed to set up logger: disk full");
  Status status = tree.Run({"status"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to set up logger: disk full");
  EXPECT_EQ(tree.hook_runs, 1);
  EXPECT_EQ(tree.actions_run, 0);
}

TEST(RunTest, FlagsStartFromTheirDefaultsEachRun) {
  TestTree tree;
  // Moves four flags off their defaults, among them one whose default is true. The second run
  // gives none of them, so any value surviving from this run would show below.
  ASSERT_TRUE(tree.Run({"history", "-v", "-n", "3", "--log=false", "-i"}));
  ASSERT_TRUE(tree.Run({"history"}));
  const Command& history = tree.Find("history");
  EXPECT_FALSE(history.LookupFlag("verbose")->Bool());
  EXPECT_FALSE(history.LookupFlag("verbose")->Changed());
  EXPECT_EQ(history.LookupFlag("limit")->Int(), 20);
  EXPECT_TRUE(history.LookupFlag("log")->Bool());
  EXPECT_FALSE(history.LookupFlag("interactive")->Bool());
}

TEST(RunTest, ChangedTellsAGivenDefaultFromAnAbsentFlag) {
  TestTree tree;
  Command& restore = tree.Find("deleted restore");
  // "--output=" gives an empty text on purpose. Text() alone can't tell that from a flag that
  // holds an empty text without being given, so an action that cares must ask Changed().
  ASSERT_TRUE(tree.Run({"deleted", "restore", "f", "--output="}));
  EXPECT_TRUE(restore.LookupFlag("output")->Changed());
  EXPECT_EQ(restore.LookupFlag("output")->Text(), "");
  // The same command object is used again, so this also checks that the mark is cleared between
  // runs.
  ASSERT_TRUE(tree.Run({"deleted", "restore", "f"}));
  EXPECT_FALSE(restore.LookupFlag("output")->Changed());
}

TEST(RunTest, ActionsGetTheInjectedStreams) {
  Command root({.use = "tool"});
  root.AddCommand({.use = "echo", .run = [](const Invocation& inv) -> Status {
                     std::string line;
                     // getline drops the newline, which is why the action writes one back after
                     // the text.
                     std::getline(inv.streams.in, line);
                     inv.streams.out << "out:" << line << "\n";
                     inv.streams.err << "err:" << inv.args.size() << "\n";
                     return Ok();
                   }});
  std::istringstream in("typed\n");
  std::ostringstream out, err;
  ASSERT_TRUE(root.Execute({"echo", "a", "b"}, Streams{in, out, err}));
  EXPECT_EQ(out.str(), "out:typed\n");
  // The count is 2 because the arguments begin after the command's own name.
  EXPECT_EQ(err.str(), "err:2\n");
}

TEST(GroupTest, HiddenChildrenRunButAreNotListed) {
  TestTree tree;
  const std::string usage = tree.Find("service").UsageText();
  EXPECT_THAT(usage, HasSubstr("\n  start  Start the background versioning service\n"));
  EXPECT_THAT(usage, Not(HasSubstr("run-daemon")));
  EXPECT_THAT(tree.root->UsageText(), Not(HasSubstr("internal")));
  // Hiding affects listings only: the full path still finds the command and runs its action.
  ASSERT_TRUE(tree.Run({"service", "run-daemon"}));
  EXPECT_EQ(tree.chosen, "quirn service run-daemon");
}

TEST(FlagShadowTest, AShortNameTakenNearerIsNotShownForTheInheritedFlag) {
  Command root({.use = "tool"});
  root.PersistentFlags().Bool("verbose", 'v', false, "verbose output");
  Command& get = root.AddCommand({.use = "get", .run = [](const Invocation&) { return Ok(); }});
  // Takes the letter 'v' that the root's persistent flag also declares. On this command the nearer
  // flag wins it, so "-v x" stores the text "x" rather than switching on verbose.
  get.Flags().Text("value", 'v', "", "the value");
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_TRUE(root.Execute({"get", "-v", "x", "--verbose"}, Streams{in, out, err}));
  EXPECT_EQ(get.LookupFlag("value")->Text(), "x");
  // The inherited flag is still reached by its long name, and both can be given in one command
  // line.
  EXPECT_TRUE(get.LookupFlag("verbose")->Bool());
  // The six blanks stand where "  -v, " would be, so the usage text does not promise a short name
  // that leads to another flag.
  EXPECT_THAT(get.UsageText(), HasSubstr("\nGlobal Flags:\n      --verbose   verbose output\n"));
}

}  // namespace
}  // namespace quirn::cli

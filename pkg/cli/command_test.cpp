/*
 * Runs argument lists through a test command tree and checks which command was chosen, what
 * arguments and flag values it got, or which error came back. The cases are rows of one table, and
 * a single parameterised body runs each of them on a tree of its own. A row with error text must
 * fail before the hook or an action runs and without output; a row without it must run the hook
 * once and end in the expected command. Flags are read back from the tree after the run, through
 * the chosen command or from the root's persistent set.
 */
#include "pkg/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/cli/testing_tree.h"

namespace quirn::cli {
namespace {

using testing::TestTree;

// Turns a flag's value into text by its type, so that one map of strings can hold the expectations
// for all three kinds. The parsed value is shown, not the word typed: "--limit +11" is expected as
// "11".
std::string ValueText(const Flag& flag) {
  // There is no default label, so a compiler that checks enum switches can point here when
  // FlagType gains a kind.
  switch (flag.type()) {
    case FlagType::kBool:
      return flag.Bool() ? "true" : "false";
    case FlagType::kText:
      return flag.Text();
    case FlagType::kInt:
      return std::to_string(flag.Int());
  }
  // Reached only by a type outside the cases above; without it the function would run off its end,
  // which is undefined for one that returns a string.
  return "";
}

// One row: a command line and what has to come of it. Rows fill this aggregate by position, so
// moving a field shifts the values in the table. A row may stop early, which leaves the remaining
// fields empty.
struct ParseCase {
  // The words after the program name, already split. An empty string is a word too: in {"history",
  // "-n", ""} it becomes the flag's value.
  std::vector<std::string> argv{};
  // The full path from the root, "quirn" included, because the test body cuts that prefix off to
  // find the command again.
  std::string chosen{};  // empty when the run must fail
  // The positional words in order, without command words, flags and flag values. For "status
  // --silent a -v b" these are "a" and "b".
  std::vector<std::string> args{};
  // Flag values after the run. "name" is what the name reaches from the
  // chosen command; "^name" is the root's persistent flag.
  std::map<std::string, std::string> flags{};
  // Compared in full, line breaks and suggestions included. This field decides which half of the
  // test body runs; when it is set, chosen, args and flags are not looked at.
  std::string error{};
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the row of a
// failing test, so it has to stay in the namespace of ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "quirn";
  // Brackets keep word borders and empty words visible: {"history", "-n", ""} prints as quirn
  // [history] [-n] [].
  for (const auto& a : c.argv) *os << " [" << a << "]";
}

// Holds no state; it ties the test body to the table, and each row becomes a separate test with a
// result of its own.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ChoosesCommandArgumentsAndFlagsOrFails) {
  const ParseCase& c = GetParam();
  // Local to the body, so flag values, counters and captured output of one row cannot reach the
  // next.
  TestTree tree;
  Status status = tree.Run(c.argv);
  // The error text picks the branch, so a row meant to fail must spell out its message; with an
  // empty one it would be held to the rules for success.
  if (!c.error.empty()) {
    // Has to be fatal, because the next line reads the error of a status that must have failed.
    ASSERT_FALSE(status) << "ran " << tree.chosen;
    EXPECT_EQ(status.error().message(), c.error);
    // The hook comes after the argument check and before the action, so a rejected line must leave
    // both counts at zero.
    EXPECT_EQ(tree.actions_run, 0);
    EXPECT_EQ(tree.hook_runs, 0);
    // The error travels in the returned status alone; a framework that also printed it, or a usage
    // text, would be caught here.
    EXPECT_EQ(tree.out.str(), "");
    EXPECT_EQ(tree.err.str(), "");
    return;
  }
  // Ends the row on failure, because the checks below compare what a completed run recorded.
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(tree.chosen, c.chosen);
  EXPECT_EQ(tree.args, c.args);
  // Exactly one run, neither skipped nor repeated for each level, also for a deep command such as
  // "quirn web projects delete".
  EXPECT_EQ(tree.hook_runs, 1);
  // The hook must be handed the chosen command, whichever command it was set on.
  EXPECT_EQ(tree.hook_saw, c.chosen);
  // Drops "quirn" and the blank, six characters in all: "quirn ignore add" becomes "ignore add".
  // Plain "quirn" has only five, where substr(6) would throw, so it maps to the empty path, which
  // stands for the root.
  const std::string below_root = c.chosen.size() > 5 ? c.chosen.substr(6) : "";
  const Command& chosen = tree.Find(below_root);
  // Only the flags a row names are checked, and an empty map checks none.
  for (const auto& [key, want] : c.flags) {
    // The caret form goes around the lookup from the chosen command. "history -i" needs both keys:
    // "interactive" reaches history's own flag and is true, while "^interactive" reads the root's
    // flag of the same name and must stay false.
    const Flag* flag = key.starts_with('^') ? tree.root->PersistentFlags().Find(key.substr(1))
                                            : chosen.LookupFlag(key);
    // Fatal, since the next line dereferences the pointer; a wrong value below lets the remaining
    // flags still be checked.
    ASSERT_NE(flag, nullptr) << key;
    EXPECT_EQ(ValueText(*flag), want) << key;
  }
}

// Each suggestion follows this heading as a tab, the name and a line break, so the rows also fix
// the order of the names. It is a std::string because the rows put a literal in front of it with
// +, which does not work between two literals.
const std::string kDidYouMean = "\n\nDid you mean this?\n";

// Failing rows pass "" and two {} to reach the error field. In "history -vin3" the letters v and i
// are booleans and n takes the rest, so limit is 3. In "-i history" the flag stands before the
// command's name and still sets history's own flag, so the chosen command settles which flag a
// letter means. In the last row the escape \x1b ends at the bracket only because that is no hex
// digit; a digit or a letter from a to f there would become part of it.
INSTANTIATE_TEST_SUITE_P(
    QuirnShapedTree, ParseTest,
    ::testing::Values(
        // Choosing commands.
        ParseCase{{}, "quirn", {}, {{"log", "true"}, {"verbose", "false"}}},
        ParseCase{{"status"}, "quirn status", {}, {{"json", "false"}}},
        ParseCase{{"ignore", "add", "*.log"}, "quirn ignore add", {"*.log"}},
        ParseCase{{"ignore", "rm", "x"}, "quirn ignore remove", {"x"}},
        ParseCase{{"ignore", "ls"}, "quirn ignore list", {}},
        ParseCase{{"web", "projects", "rm", "p"}, "quirn web projects delete", {"p"}},
        ParseCase{{"web", "projects", "remove", "p"}, "quirn web projects delete", {"p"}},
        ParseCase{{"service", "run-daemon", "--project-root", "/p"},
                  "quirn service run-daemon",
                  {},
                  {{"project-root", "/p"}}},
        ParseCase{{"internal"}, "quirn internal", {}},
        ParseCase{{"completion", "bash"}, "quirn completion", {"bash"}},
        ParseCase{{"completion", "install"}, "quirn completion install", {}},
        ParseCase{{"sharelocalhost", "8080"}, "quirn sharelocalhost", {"8080"}},
        ParseCase{{"sharelocalhost", "kill", "t1"}, "quirn sharelocalhost kill", {"t1"}},
        ParseCase{{"sharelocalhost"}, "quirn sharelocalhost", {}},
        ParseCase{{"clone", "u", "p"}, "quirn clone", {"u", "p"}},
        ParseCase{{"ignore", "test", "a", "b"}, "quirn ignore test", {"a", "b"}},
        // A word after the first positional one is an argument, not a command.
        ParseCase{{"deleted", "x", "restore"}, "quirn deleted", {"x", "restore"}},
        ParseCase{{"status", "-"}, "quirn status", {"-"}},
        // Persistent flags anywhere, also before the command's name.
        ParseCase{
            {"--verbose", "ignore", "add", "p"}, "quirn ignore add", {"p"}, {{"verbose", "true"}}},
        ParseCase{{"status", "--silent", "a", "-v", "b"},
                  "quirn status",
                  {"a", "b"},
                  {{"silent", "true"}, {"verbose", "true"}}},
        ParseCase{{"status", "--log=false"}, "quirn status", {}, {{"log", "false"}}},
        ParseCase{{"status", "--log=true", "--console"},
                  "quirn status",
                  {},
                  {{"log", "true"}, {"console", "true"}}},
        ParseCase{{"status", "-vd"}, "quirn status", {}, {{"verbose", "true"}, {"debug", "true"}}},
        ParseCase{{"status", "-d", "-d=false"}, "quirn status", {}, {{"debug", "false"}}},
        // The root's -i, and history's own -i in its place.
        ParseCase{{"-i"}, "quirn", {}, {{"^interactive", "true"}}},
        ParseCase{{"history", "-i", "f.txt"},
                  "quirn history",
                  {"f.txt"},
                  {{"interactive", "true"}, {"^interactive", "false"}}},
        ParseCase{{"-i", "history"},
                  "quirn history",
                  {},
                  {{"interactive", "true"}, {"^interactive", "false"}}},
        // init's -d is the root's --debug.
        ParseCase{{"init", "-d"}, "quirn init", {}, {{"debug", "true"}, {"^debug", "true"}}},
        ParseCase{{"-d", "init"}, "quirn init", {}, {{"debug", "true"}, {"^debug", "true"}}},
        ParseCase{{"init", "--debug=false"}, "quirn init", {}, {{"^debug", "false"}}},
        // Value forms.
        ParseCase{{"history"}, "quirn history", {}, {{"limit", "20"}, {"since", ""}}},
        ParseCase{{"history", "-n5"}, "quirn history", {}, {{"limit", "5"}}},
        ParseCase{{"history", "-n", "7", "f"}, "quirn history", {"f"}, {{"limit", "7"}}},
        ParseCase{{"history", "-n=4"}, "quirn history", {}, {{"limit", "4"}}},
        ParseCase{{"history", "--limit=-9"}, "quirn history", {}, {{"limit", "-9"}}},
        ParseCase{{"history", "--limit", "+11", "f"}, "quirn history", {"f"}, {{"limit", "11"}}},
        ParseCase{{"history", "-vin3"},
                  "quirn history",
                  {},
                  {{"verbose", "true"}, {"interactive", "true"}, {"limit", "3"}}},
        ParseCase{{"history", "--since", "--json"}, "quirn history", {}, {{"since", "--json"}}},
        ParseCase{{"deleted", "restore", "-opath/x", "f"},
                  "quirn deleted restore",
                  {"f"},
                  {{"output", "path/x"}}},
        ParseCase{{"deleted", "restore", "f", "--output", "o", "-f"},
                  "quirn deleted restore",
                  {"f"},
                  {{"output", "o"}, {"force", "true"}}},
        ParseCase{{"deleted", "restore", "--output=a=b", "f"},
                  "quirn deleted restore",
                  {"f"},
                  {{"output", "a=b"}}},
        // "--" ends the flags.
        ParseCase{{"ignore", "test", "--", "-v", "--x"},
                  "quirn ignore test",
                  {"-v", "--x"},
                  {{"verbose", "false"}}},

        // Argument rules.
        ParseCase{{"show"}, "", {}, {}, "accepts 1 arg(s), received 0"},
        ParseCase{
            {"clone", "a", "b", "c"}, "", {}, {}, "accepts between 1 and 2 arg(s), received 3"},
        ParseCase{{"ignore", "test"}, "", {}, {}, "requires at least 1 arg(s), only received 0"},
        ParseCase{{"sharelocalhost", "1", "2"}, "", {}, {}, "accepts at most 1 arg(s), received 2"},
        ParseCase{{"init", "extra"}, "", {}, {}, "unknown command \"extra\" for \"quirn init\""},
        // A group with no action of its own refuses a word that names none of
        // its subcommands, with suggestions, also with --help.
        ParseCase{{"service", "stauts"},
                  "",
                  {},
                  {},
                  "unknown command \"stauts\" for \"quirn service\"" + kDidYouMean +
                      "\tstart\n\tstatus\n"},
        ParseCase{
            {"service", "bogus", "-h"}, "", {}, {}, "unknown command \"bogus\" for \"quirn service\""},
        ParseCase{
            {"remote", "nosuch", "more"}, "", {}, {}, "unknown command \"nosuch\" for \"quirn remote\""},
        // Words after "--" name no subcommand, as at the root.
        ParseCase{{"ignore", "--", "add"},
                  "",
                  {},
                  {},
                  "unknown command \"add\" for \"quirn ignore\"" + kDidYouMean + "\tadd\n"},
        ParseCase{{"init", "track-existing", "x"},
                  "",
                  {},
                  {},
                  "unknown command \"x\" for \"quirn init track-existing\""},
        ParseCase{{"completion"}, "", {}, {}, "accepts 1 arg(s), received 0"},
        ParseCase{{"completion", "bash", "zsh"}, "", {}, {}, "accepts 1 arg(s), received 2"},
        ParseCase{{"completion", "tcsh"},
                  "",
                  {},
                  {},
                  "invalid argument \"tcsh\" for \"quirn completion\"" + kDidYouMean +
                      "\tbash\n\tzsh\n\tfish\n"},
        ParseCase{
            {"completion", "power"},
            "",
            {},
            {},
            "invalid argument \"power\" for \"quirn completion\"" + kDidYouMean + "\tpowershell\n"},
        ParseCase{
            {"completion", "cmd"}, "", {}, {}, "invalid argument \"cmd\" for \"quirn completion\""},
        // Unknown words at the root, with and without suggestions; hidden
        // commands are never suggested.
        ParseCase{{"nosuch"}, "", {}, {}, "unknown command \"nosuch\" for \"quirn\""},
        ParseCase{{"stats"},
                  "",
                  {},
                  {},
                  "unknown command \"stats\" for \"quirn\"" + kDidYouMean + "\tstatus\n"},
        ParseCase{{"STATUS"},
                  "",
                  {},
                  {},
                  "unknown command \"STATUS\" for \"quirn\"" + kDidYouMean + "\tstatus\n"},
        ParseCase{{"serv"},
                  "",
                  {},
                  {},
                  "unknown command \"serv\" for \"quirn\"" + kDidYouMean + "\tservice\n"},
        ParseCase{
            {"sh"},
            "",
            {},
            {},
            "unknown command \"sh\" for \"quirn\"" + kDidYouMean + "\tsharelocalhost\n\tshow\n"},
        ParseCase{{"internl"}, "", {}, {}, "unknown command \"internl\" for \"quirn\""},
        ParseCase{
            {"-v", "nosuch", "--help"}, "", {}, {}, "unknown command \"nosuch\" for \"quirn\""},
        ParseCase{{"--", "status"},
                  "",
                  {},
                  {},
                  "unknown command \"status\" for \"quirn\"" + kDidYouMean + "\tstatus\n"},

        // Flag errors name the flag.
        ParseCase{{"status", "--bogus"}, "", {}, {}, "unknown flag: \"--bogus\""},
        ParseCase{{"status", "-x"}, "", {}, {}, "unknown shorthand flag: \"x\" in \"-x\""},
        ParseCase{{"status", "-vx"}, "", {}, {}, "unknown shorthand flag: \"x\" in \"-vx\""},
        ParseCase{{"history", "--limit"}, "", {}, {}, "flag needs an argument: \"--limit\""},
        ParseCase{{"history", "-vn"}, "", {}, {}, "flag needs an argument: \"-n\""},
        ParseCase{{"history", "--limit=abc"},
                  "",
                  {},
                  {},
                  "invalid value \"abc\" for flag \"--limit\": not an integer"},
        ParseCase{{"history", "-n5x"},
                  "",
                  {},
                  {},
                  "invalid value \"5x\" for flag \"-n\": not an integer"},
        ParseCase{{"history", "-n", ""},
                  "",
                  {},
                  {},
                  "invalid value \"\" for flag \"-n\": not an integer"},
        ParseCase{{"history", "--limit=+-1"},
                  "",
                  {},
                  {},
                  "invalid value \"+-1\" for flag \"--limit\": not an integer"},
        ParseCase{{"history", "--limit=99999999999999999999"},
                  "",
                  {},
                  {},
                  "invalid value \"99999999999999999999\" for flag \"--limit\": out of range"},
        ParseCase{{"status", "--log=maybe"},
                  "",
                  {},
                  {},
                  "invalid value \"maybe\" for flag \"--log\": not a boolean"},
        // A local flag of a parent is not a flag of its children.
        // A subcommand's local flag before the subcommand's name is unknown
        // where it stands, so its value reads as a command word.
        ParseCase{{"-o", "x", "deleted", "restore", "f"},
                  "",
                  {},
                  {},
                  "unknown command \"x\" for \"quirn\""},
        ParseCase{{"deleted", "--json", "restore", "f"}, "", {}, {}, "unknown flag: \"--json\""},
        ParseCase{{"history", "--json"}, "", {}, {}, "unknown flag: \"--json\""},
        ParseCase{{"status", "---x"}, "", {}, {}, "bad flag syntax: \"---x\""},
        ParseCase{{"status", "--=x"}, "", {}, {}, "bad flag syntax: \"--=x\""},
        ParseCase{{"service", "--bogus"}, "", {}, {}, "unknown flag: \"--bogus\""},
        ParseCase{{"status", "-\x1b[31m"},
                  "",
                  {},
                  {},
                  "unknown shorthand flag: \"\\x1b\" in \"-\\x1b[31m\""}));

}  // namespace
}  // namespace quirn::cli

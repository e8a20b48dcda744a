// Shell-command path extraction and the text limit.
#include "pkg/agentobserver/shell_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pkg/base/files.h"

namespace quirn::agentobserver {
namespace {

using Paths = std::vector<std::string>;

// Resolves symbolic links so that the root is the real absolute path: DevNullFrom counts its
// slashes, and a link on the way to the temporary folder could change that count. Where realpath
// fails, the path comes back as given.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Both arms of the conditional become a std::string, so the caller gets a copy and no pointer
  // into the local array.
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// gtest builds a new fixture object for each TEST_F, so every test that uses it works under a
// temporary root of its own.
class ShellPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = RealPath(*base::MakeTempDir("", "quirn-shellpaths-")); }
  // The cast discards the result: a failed removal does not fail the test.
  void TearDown() override { (void)base::RemoveAll(root_); }
  // Filled in by SetUp, so a case table that mentions it has to be built inside the test body and
  // cannot be static.
  std::string root_;
};

// The path from the project root to /dev/null: one ".." per element of the
// root.
std::string DevNullFrom(const std::string& root) {
  std::string up;
  // One step up per slash is right for an absolute root without a trailing slash: "/tmp/x" has two
  // slashes and gives "../../dev/null".
  for (char c : root) {
    if (c == '/') up += "../";
  }
  return up + "dev/null";
}

// Runs the whole extraction, so each expected list mixes three sources in a fixed order: arguments
// of known commands, then redirection targets, then words that look like paths. A path found twice
// keeps its first place. In "bin/rm junk", junk comes first as rm's argument, and bin/rm follows
// only because the word rule accepts its slash.
TEST_F(ShellPathsTest, EdgeCases) {
  struct Case {
    std::string name;
    std::string command;
    // Compared as a vector, so the order of discovery counts as well as the set of paths.
    Paths want;
  };
  // Two rows traced: "cp -r src dst/" yields src, dst/src and dst/ from cp, then dst/ again from
  // the word rule, and both forms normalise to dst. "sed -i.bak -e s/a/b/ -e s/c/d/ notes" counts
  // two scripts, so the first two arguments are skipped and notes is the edited file; the scripts
  // still appear at the end, since their slashes satisfy the word rule.
  const std::vector<Case> cases = {
      {"cp takes every path it touches; a target folder gets the source by name",
       "cp -r src dst/",
       {"src", "dst/src", "dst"}},
      {"cp with one argument takes nothing", "cp src", {}},
      {"mv with two arguments: the source goes, the target comes",
       "mv old.txt new/place",
       {"old.txt", "new/place"}},
      {"mv of several files into a folder",
       "mv web/styles.css web/app.js archive/",
       {"web/styles.css", "archive/styles.css", "web/app.js", "archive/app.js", "archive"}},
      {"git mv and git rm as mv and rm",
       "git mv -f README old-notes && git rm -q stale",
       {"README", "old-notes", "stale"}},
      {"git's other commands name no files", "git commit -m msg", {}},
      {"quotes around a known command's argument go", "rm 'notes'", {"notes"}},
      {"sed -i edits every file after its script",
       "sed -i 's/a/b/' conf/app.ini main",
       {"conf/app.ini", "main", "'s/a/b/'"}},
      {"sed -i with -e scripts and a suffix",
       "sed -i.bak -e s/a/b/ -e s/c/d/ notes",
       {"notes", "s/a/b", "s/c/d"}},
      {"sed without -i writes no file", "sed s/a/b/ notes", {"s/a/b"}},
      {"mv with one argument only through the word rule", "mv a.txt", {"a.txt"}},
      {"rm takes every non-option argument", "rm -rf build dist", {"build", "dist"}},
      {"rm named through a path", "bin/rm junk", {"junk", "bin/rm"}},
      {"mkdir and touch", "mkdir -p out logs; touch stamp", {"out", "logs", "stamp"}},
      {"chmod with a path", "chmod +x scripts/run.sh", {"scripts/run.sh"}},
      {"chmod without a path", "chmod 755", {}},
      {"chmod with several paths", "chmod 644 a b", {"a", "b"}},
      {"sudo hides the command", "sudo rm old", {}},
      {"sudo with a likely path", "sudo rm old.txt", {"old.txt"}},
      {"a redirection and a later read give one path",
       "echo hi > out.txt && cat out.txt",
       {"out.txt"}},
      {"appending and error redirections; words glued to them stay whole for the word rule",
       "run >>log/run.out 2>err.txt 2>> more.log",
       {"log/run.out", "err.txt", "more.log", ">>log/run.out", "2>err.txt"}},
      {"2>&1 names no file; tee's file comes from the word rule",
       "make 2>&1 | tee build.log",
       {"build.log"}},
      {"a redirection to /dev/null leaves the project", "ls > /dev/null", {DevNullFrom(root_)}},
      {"a here-document with its terminator",
       "cat <<EOF > notes.md\nline one\nEOF\nrm old.txt",
       {"notes.md", "old.txt"}},
      {"a here-document without its terminator drops the rest",
       "cat <<'EOF' > notes.md\nrm body.txt\nrm more.txt",
       {"notes.md"}},
      {"a here-document whose terminator is indented and last",
       "cat <<-END >> a.cfg\n\tkey.val = 1\n\tEND",
       {"a.cfg"}},
      {"only the first here-document is handled",
       "cat <<A > one.txt\nx.txt\nA\ncat <<B > two.txt\nbody.txt\nB",
       {"one.txt", "two.txt", "body.txt"}},
      {"a here-document start on the last line is left alone", "cat <<EOF > x.md", {"x.md"}},
      {"a word such as pkg==1.26 counts", "pip install pkg==1.26", {"pkg==1.26"}},
      {"a word such as e.g. does not", "say e.g. hello", {}},
      {"an extension of 9 bytes counts, 10 do not", "x a.abcdefgh b.abcdefghi", {"a.abcdefgh"}},
      {"quotes are kept", "cat 'notes.txt'", {"'notes.txt'"}},
      {"options with a dot are no paths, options with a slash are",
       "tool --out=x.json --dir=a/b -v",
       {"--dir=a/b"}},
      {"relative prefixes", "run ./script ../up", {"script", "../up"}},
      {"separators inside quotes still split", "echo 'a;rm gone' ", {"gone'"}},
      {"a line feed does not start a new segment", "ls\nrm x", {}},
      {"an absolute path under the root becomes relative",
       "touch " + root_ + "/src/new.go",
       {"src/new.go"}},
      {"empty", "", {}},
      {"white space only", " \t\n ", {}},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one failing row does not hide the rows after it; the name tells them
    // apart in the output.
    EXPECT_EQ(ExtractPathsFromShellCommand(c.command, root_), c.want) << c.name;
  }
}

// What a command leaves gone: the hints of those paths are deletes.
TEST_F(ShellPathsTest, RemovedPaths) {
  struct Case {
    std::string name;
    std::string command;
    Paths want;
  };
  // The word rule takes no part in finding removals. If it did, a.txt in "rm a.txt" would also
  // count as written and cancel its own removal. Only known commands and redirections cancel one:
  // "mv a.txt b.txt && mv b.txt a.txt" removes a.txt and b.txt but also writes both, so nothing is
  // left.
  const std::vector<Case> cases = {
      {"rm takes each of its paths", "rm -f a.txt 'b/c.txt'", {"a.txt", "b/c.txt"}},
      {"git rm as rm", "git rm -q --cached stale", {"stale"}},
      {"a move's sources, not its target", "mv web/styles.css web/theme.css", {"web/styles.css"}},
      {"git mv of several files into a folder", "git mv a.c b.c lib/", {"a.c", "b.c"}},
      {"a copy removes nothing", "cp a.txt b.txt", {}},
      {"a path written again after its removal stays", "rm out.txt && echo x > out.txt", {}},
      {"a move there and back leaves both", "mv a.txt b.txt && mv b.txt a.txt", {}},
      {"a here-document's body runs nothing", "cat <<EOF > n.md\nrm x.txt\nEOF", {}},
      {"sed -i and touch remove nothing", "sed -i s/a/b/ f.txt; touch g.txt", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractRemovedPathsFromShellCommand(c.command, root_), c.want) << c.name;
  }
}

TEST(ShellPathSteps, StripHeredocContent) {
  // The opening line stays whole because its redirection still has to be found; the text after the
  // terminator is joined to it with one line feed.
  EXPECT_EQ(stripHeredocContent("cat <<EOF > notes.md\nline one\nEOF\nrm old.txt"),
            "cat <<EOF > notes.md\nrm old.txt");
  EXPECT_EQ(stripHeredocContent("cat <<EOF > n.md\nbody\nEOF"), "cat <<EOF > n.md");
  // Nothing follows the terminator's line feed, so the result has no trailing line feed and equals
  // that of the case above.
  EXPECT_EQ(stripHeredocContent("cat <<EOF > n.md\nbody\nEOF\n"), "cat <<EOF > n.md");
  // Lines are trimmed before the comparison, so an indented terminator ends the body even though
  // the opening has no "-".
  EXPECT_EQ(stripHeredocContent("cat <<EOF\nbody\n  EOF  \nafter\nlast"), "cat <<EOF\nafter\nlast");
  // The quotes lie outside the captured group, so the delimiter is X. No line equals it, and
  // everything after the opening line is dropped.
  EXPECT_EQ(stripHeredocContent("cat <<\"X\" a\nbody"), "cat <<\"X\" a");
  EXPECT_EQ(stripHeredocContent("no heredoc\nhere"), "no heredoc\nhere");
  // Without a line feed after the opening there is no body to remove.
  EXPECT_EQ(stripHeredocContent("cat <<EOF"), "cat <<EOF");
  // At either pair of "<" signs the next character is "<" or a space, neither of which can start
  // the delimiter.
  EXPECT_EQ(stripHeredocContent("cat <<< word\nx"), "cat <<< word\nx") << "no delimiter word";
}

TEST(ShellPathSteps, KnownCommandsRedirectionsAndWords) {
  // This step returns raw arguments: "b/" keeps its slash, as normalising comes later. The mv with
  // a single argument adds nothing, and without a `removed` list rm's arguments join the rest.
  EXPECT_EQ(extractFromKnownCommands("cp -r a b/ && mv x || rm -f y z ; chmod u+x s | touch t"),
            (Paths{"a", "b/a", "b/", "y", "z", "s", "t"}));
  EXPECT_EQ(extractFromKnownCommands("/usr/bin/mkdir d1 d2/"), (Paths{"d1", "d2/"}));
  // Only the first word of a segment names the command, so rm is an argument of echo here.
  EXPECT_EQ(extractFromKnownCommands("echo rm x"), (Paths{}));
  EXPECT_EQ(extractFromKnownCommands("rm"), (Paths{}));
  // A target ends at white space or at one of ; | & < >, so "first.txt" loses its semicolon and
  // "2>&1" has no target at all. In "e<f>g" only g is written to.
  EXPECT_EQ(extractRedirectionTargets(">first.txt; a > b; c >>d 2>&1; e<f>g; cat <<EOF"),
            (Paths{"first.txt", "b", "d", "g"}));
  EXPECT_EQ(extractRedirectionTargets("a >> "), (Paths{}));
  EXPECT_EQ(extractFromNaiveSplit("ls -la src/ README.md x"), (Paths{"src/", "README.md"}));
}

TEST(ShellPathSteps, IsLikelyPath) {
  struct Case {
    std::string word;
    bool want;
  };
  // The extension's length includes its dot and must be 2 to 9: "a.12345678" has 9 and passes,
  // "a.123456789" has 10 and fails, and "e.g." ends in a bare dot of length 1. "-o.txt" is barred
  // from the extension rule by its dash, while "-I/usr/x" still passes through the slash rule.
  const std::vector<Case> cases = {
      {"", false},          {"/", true},       {"/etc", true},
      {"./x", true},        {"../x", true},    {"a.go", true},
      {"pkg==1.26", true},  {"e.g.", false},   {".", false},
      {"..", false},        {".bashrc", true}, {"a.b/c", true},
      {"dir.d/file", true}, {"-o.txt", false}, {"-I/usr/x", true},
      {"x", false},         {"v1.2.3", true},  {"a.123456789", false},
      {"a.12345678", true}, {"a/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isLikelyPath(c.word), c.want) << c.word;
}

TEST(ShellPathSteps, NormalizeAndDedupe) {
  // Repeats are recognised after normalising, so "a/./b" and "a/b" count as one path, as do "dst/"
  // and "dst". The first one seen sets the position.
  EXPECT_EQ(normalizeAndDedupePaths({"a/./b", "a/b", "", "dst/", "dst", "/r/x"}, "/r"),
            (Paths{"a/b", "dst", "x"}));
}

TEST(SanitizeAgentObserverText, Table) {
  const std::string exact(65536, 'a');
  const std::string marker = "\n[Content truncated after 65536 characters]";
  std::string accented;  // 65536 two-byte characters
  // Twice as many bytes as characters, so a limit that counted bytes would cut this text in the
  // middle.
  for (int i = 0; i < 65536; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string name;
    // A std::string and not a C string, because one row holds a NUL and needs an explicit length.
    std::string text;
    int64_t limit;
    std::string want;
    // Kept apart from the text because a result can be changed without carrying the marker, as
    // when only control characters were dropped.
    bool changed;
  };
  // The limit is tested before the next character is read, and only while input remains. With
  // limit 2, "ab" followed by ESC is cut with the marker, since two characters are already written
  // when ESC is reached. Two ESC before "ab" give plain "ab": dropped characters are not counted,
  // and the input ends just as the limit is met.
  const std::vector<Case> cases = {
      {"empty", "", 65536, "", false},
      {"exactly the limit is unchanged", exact, 65536, exact, false},
      {"one more is cut with the marker", exact + "b", 65536, exact + marker, true},
      {"the limit counts characters, not bytes", accented + "x", 65536, accented + marker, true},
      {"ESC is dropped and flagged", "a\x1b[1mb", 0, "a[1mb", true},
      {"NUL and DEL are dropped",
       std::string("a\0b\x7f"
                   "c",
                   5),
       0, "abc", true},
      {"other controls below 32 are dropped", "\x01\x02x\x1f", 0, "x", true},
      {"tab, line feed and carriage return stay", "a\tb\nc\r\n", 0, "a\tb\nc\r\n", false},
      {"U+0080 to U+009F stay", "\xC2\x80\xC2\x85\xC2\x9F", 0, "\xC2\x80\xC2\x85\xC2\x9F", false},
      {"invalid UTF-8 is kept byte for byte when nothing changes", "a\xFF\xC3z", 0, "a\xFF\xC3z",
       false},
      {"invalid UTF-8 becomes U+FFFD when the text is rebuilt", "a\xFF\x1b", 0, "a\xEF\xBF\xBD",
       true},
      {"an invalid byte counts as one character", "\xFF\xFFzz", 2,
       "\xEF\xBF\xBD\xEF\xBF\xBD\n[Content truncated after 2 characters]", true},
      {"dropped characters do not count",
       "\x1b\x1b"
       "ab",
       2, "ab", true},
      {"limit 0 leaves long texts alone", std::string(200000, 'x'), 0, std::string(200000, 'x'),
       false},
      {"a negative limit is no limit", "abcdef", -1, "abcdef", false},
      {"the cut comes before a control character too", "ab\x1b", 2,
       "ab\n[Content truncated after 2 characters]", true},
  };
  for (const Case& c : cases) {
    auto [got, changed] = sanitizeAgentObserverText(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

}  // namespace
}  // namespace quirn::agentobserver

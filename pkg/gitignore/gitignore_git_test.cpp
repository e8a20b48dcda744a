// The matcher against git itself: each case writes its lines to the
// .gitignore of a fresh repository made with the git command line, creates
// its paths as real files and folders, and asks `git check-ignore --no-index
// -v` about every path. Paths below a folder that git excludes are left out
// of the comparison: there the matcher lets a negation re-include a path
// (see gitignore.h), which git cannot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/process.h"
#include "pkg/gitignore/gitignore.h"

// POSIX list of the process's "NAME=value" entries, ended by a null pointer; GitEnvironment copies
// from it.
extern char** environ;

namespace quirn::gitignore {
namespace {

// One row of the table. The name labels failures and, with its odd characters replaced, becomes
// the test's name, so two rows need names that still differ afterwards.
struct GitCase {
  std::string name;
  std::string content;             // the .gitignore, bytes as written
  std::vector<std::string> paths;  // a trailing "/" makes a folder
};

// GoogleTest finds this by argument lookup and prints the name for a parameter, instead of dumping
// the struct.
void PrintTo(const GitCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GitCase>& Cases() {
  static const std::vector<GitCase> cases = {
      {"literal names at any depth",
       "foo\nbar.txt\n",
       {"foo", "a/foo", "foo.c", "bar.txt", "x/y/bar.txt", "bar.txtx", "xfoo"}},
      {"anchored",
       "/top\nsub/file\n/a/b\n",
       {"top", "d/top", "sub/file", "x/sub/file", "a/b", "z/a/b", "sub/filex"}},
      {"folders only",
       "build/\n/out/\ncache/\n",
       {"build/", "src/build/", "x/build", "out/", "src/out/", "cache", "k/cache/"}},
      {"star",
       "*.log\n*\xC3\xA9\nfo*\nd/*.c\n",
       {"a.log", "x/y/a.log", ".log", "log", "caf\xC3\xA9", "foo", "ofo", "d/a.c", "d/e/a.c",
        "e/d/a.c"}},
      {"question mark", "?.c\na?c\n", {"a.c", "ab.c", "x/b.c", "abc", "a/c", "ac"}},
      {"classes",
       "[abc].x\n[!a]1\n[^b]2\n[a-c]3\n[]z]4\n[a-]5\n*.[ch]\n[[:digit:]]6\n[[:upper:]]7\n",
       {"a.x", "d.x", "a1", "b1",  "a2",  "b2",  "b3", "d3", "]4", "z4",
        "-5",  "a5",  "b5", "m.c", "m.h", "m.o", "96", "a6", "Q7", "q7"}},
      {"malformed patterns",
       "a[b\n[\nx\\\n[[:bogus:]]k\n[z-a]r\n[a\n",
       {"a[b", "ab", "[", "x\\", "x", "bk", "[[:bogus:]]k", "zr", "ar", "rr", "[a", "a"}},
      {"double star",
       "**/lead\ntail/**\nmid/**/end\na**b\nab**/c\n**\n!**/keep*\n",
       {"lead", "x/lead", "x/y/lead", "tail/", "tail/f", "tail/g/h", "mid/end", "mid/x/end",
        "mid/x/y/end", "axb", "a/b", "ab/c", "abx/y/c", "keep1", "q/keep2", "other"}},
      {"double star alone", "**\n", {"a", "b/", "b/c", "d/e/f"}},
      {"triple star and trailing double star dir",
       "***/z\nq/**/\n",
       {"z", "k/z", "k/l/z", "q/", "q/r/", "q/r/s", "q/t"}},
      {"escapes",
       "\\#hash\n\\!bang\n\\*star\nsp\\ \nq\\?\n\\[x]\n",
       {"#hash", "!bang", "*star", "xstar", "sp ", "sp", "q?", "qa", "[x]", "x"}},
      {"spaces",
       "trail   \n lead\nmid dle\n   \n",
       {"trail", "trail   ", " lead", "lead", "mid dle", "middle"}},
      {"carriage returns",
       "crlf\r\n*.tmp\r\n!keep.tmp\r\n",
       {"crlf", "crlf\r", "a.tmp", "keep.tmp"}},
      {"comments and negation",
       "# a comment\n*.o\n!keep.o\n#not.o\n!\n\n!/\n",
       {"a.o", "keep.o", "#not.o", "d/keep.o", "# a comment"}},
      {"negation order", "!x.c\n*.c\n*.h\n!y.h\ny.h\n", {"x.c", "z.c", "y.h", "w.h"}},
      {"folder patterns with wildcards",
       "*_cache/\nbuild-*/\n[Dd]ebug/\n*.dSYM/\n",
       {"r_cache/", "s_cache", "build-x/", "Debug/", "debug/", "app.dSYM/", "x/app.dSYM/"}},
      {"slash star",
       "*/inner\nx/*\ny/*/z\n",
       {"a/inner", "inner", "a/b/inner", "x/f", "x/", "y/k/z", "y/z", "y/k/l/z"}},
      {"negated folders", "dir/\n!dir/\nsub\n!sub/\n", {"dir/", "v/sub", "sub/", "w/sub/"}},
      {"leading double slash", "//x\n/\n", {"x", "y"}},
      {"dots", ".*\n!.keep\n*.\n", {".env", ".keep", "a.", "a.b"}},
      {"generated quirnignore lines",
       ".yarn/*\n!.yarn/patches\n*.py[codz]\n*$py.class\n/*.tar.gz\n**/.vitepress/dist/\n~$*\n"
       "$RECYCLE.BIN/\n*.i*86\nThumbs.db:encryptable\nfastlane/screenshots/**/*.png\n",
       {".yarn/cache", ".yarn/patches", "m.pyc", "m.pyz", "m.pyx", "a$py.class", "a.tar.gz",
        "s/a.tar.gz", "x/.vitepress/dist/", ".vitepress/dist/", "~$doc", "$RECYCLE.BIN/", "a.i386",
        "a.i86", "Thumbs.db:encryptable", "fastlane/screenshots/en/a.png",
        "fastlane/screenshots/a.png"}},
  };
  return cases;
}

// Cuts at newlines only and keeps carriage returns, which are the matcher's to drop. Text that
// ends in a newline yields a last empty line: "a\nb\n" gives "a", "b" and "". The matcher skips
// it, and the numbers of the lines before it still agree with git's.
std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = content.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

// Copies the environment without its git settings and home folders, then points home at the given
// folder and switches off system and global configuration, so that a developer's own ignore file
// or settings cannot change git's verdicts. The old entries are dropped first, so the new values
// have no older rivals.
std::vector<std::string> GitEnvironment(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("GIT_", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
        entry.rfind("XDG_CONFIG_HOME=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  return env;
}

// Creates `path` below `root`: a folder when it ends with "/", else an empty
// file, with its parent folders.
void CreatePath(const std::string& root, const std::string& path) {
  std::string full = root + "/" + path;
  if (full.back() == '/') {
    ASSERT_TRUE(base::MakeDirs(full, 0755).has_value()) << full;
    return;
  }
  const size_t slash = full.rfind('/');
  ASSERT_TRUE(base::MakeDirs(full.substr(0, slash), 0755).has_value()) << full;
  ASSERT_TRUE(base::WriteFileAtomic(full, "", 0644).has_value()) << full;
}

// The defaults stand for a path no pattern matched. A negated match keeps excluded false but does
// carry its line number, unlike the matcher's own Match, which stays empty.
struct GitVerdict {
  bool excluded = false;
  int line_number = 0;
};

// git check-ignore's verdict for each path (trailing "/" dropped), read from
// its NUL-separated output: source, line number, pattern, path.
std::map<std::string, GitVerdict> AskGit(const std::string& repo,
                                         const std::vector<std::string>& paths,
                                         const std::vector<std::string>& env) {
  std::string input;
  for (std::string p : paths) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    // With the slash gone git cannot tell a folder from the text and goes by what is on disk,
    // which is why the paths must exist before this is called.
    input += p;
    input += '\0';
  }
  base::ProcessOptions options;
  options.dir = repo;
  options.env = env;
  options.input = input;
  // --non-matching makes git report the paths without a match too, so a caller can take a path
  // missing from the map as a failure and not as "not ignored".
  auto result = base::Run(
      base::Context::Background(),
      {"git", "check-ignore", "--no-index", "-v", "--non-matching", "-z", "--stdin"}, options);
  std::map<std::string, GitVerdict> verdicts;
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  if (!result) return verdicts;
  // Exit 1 only says that no path was ignored.
  EXPECT_TRUE(result->exit_code == 0 || result->exit_code == 1) << result->stderr_text;
  std::vector<std::string> fields;
  std::string field;
  for (char c : result->stdout_text) {
    if (c == '\0') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  EXPECT_EQ(fields.size() % 4, 0u);
  for (size_t i = 0; i + 3 < fields.size(); i += 4) {
    GitVerdict v;
    // An empty line number means no match, and std::stoi would throw on it. With -v git reports a
    // negation as the matching pattern too, so the leading "!" decides: "!keep.o" is not excluded,
    // while "\!bang", which starts with a backslash, is.
    if (!fields[i + 1].empty()) {
      v.line_number = std::stoi(fields[i + 1]);
      v.excluded = fields[i + 2].empty() || fields[i + 2][0] != '!';
    }
    verdicts[fields[i + 3]] = v;
  }
  return verdicts;
}

// The parent folders of a path, without trailing "/".
std::vector<std::string> Ancestors(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> out;
  // Outermost folder first: "a/b/c" gives "a" and "a/b". Starting at 1 keeps a leading "/" from
  // adding an empty parent.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') out.push_back(path.substr(0, i));
  }
  return out;
}

// Gives a test a temporary folder with two siblings, an empty home and an initialised repository,
// so the home lies outside the tree that git examines. env_ is filled before git first runs, and
// later calls reuse it.
class GitAgreementTest : public ::testing::TestWithParam<GitCase> {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-gitignore-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    ASSERT_TRUE(base::MakeDirs(dir_ + "/home", 0755).has_value());
    ASSERT_TRUE(base::MakeDirs(dir_ + "/repo", 0755).has_value());
    env_ = GitEnvironment(dir_ + "/home");
    base::ProcessOptions options;
    options.dir = dir_ + "/repo";
    options.env = env_;
    auto init = base::Run(base::Context::Background(), {"git", "init", "-q", "."}, options);
    ASSERT_TRUE(init.has_value() && init->Success())
        << (init ? init->stderr_text : init.error().message());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_P(GitAgreementTest, MatcherAgreesWithGitCheckIgnore) {
  const GitCase& c = GetParam();
  const std::string repo = dir_ + "/repo";
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/.gitignore", c.content, 0644).has_value());
  std::vector<std::string> asked;
  for (const std::string& p : c.paths) {
    CreatePath(repo, p);
    asked.push_back(p);
    for (const std::string& a : Ancestors(p)) asked.push_back(a + "/");
  }
  const auto git = AskGit(repo, asked, env_);
  const Matcher matcher = Matcher::Compile(SplitLines(c.content));

  int compared = 0;
  for (const std::string& p : c.paths) {
    bool parent_excluded = false;
    for (const std::string& a : Ancestors(p)) {
      auto it = git.find(a);
      ASSERT_NE(it, git.end()) << a;
      parent_excluded = parent_excluded || it->second.excluded;
    }
    if (parent_excluded) continue;
    std::string key = p;
    while (!key.empty() && key.back() == '/') key.pop_back();
    auto it = git.find(key);
    ASSERT_NE(it, git.end()) << "git gave no verdict for " << key;
    // The matcher gets the path with its trailing "/", its only sign of a folder, while git's
    // answer is looked up without it.
    const Match ours = matcher.Test(p);
    EXPECT_EQ(ours.excluded, it->second.excluded) << c.name << ": " << p;
    // Line numbers are compared just for exclusions: for a re-included path git names the negating
    // line, while the matcher reports 0.
    if (it->second.excluded) {
      EXPECT_EQ(ours.line_number(), it->second.line_number) << c.name << ": " << p;
    }
    ++compared;
  }
  // Keeps a row from passing with hardly anything compared. The row "double star alone" meets it
  // exactly: "a" and "b/" count, while "b/c" and "d/e/f" fall below folders that the pattern
  // excludes.
  EXPECT_GE(compared, 2) << c.name;
}

// Generated lines over a fixed tree: many small combinations of the pattern
// syntax, each compared like the table's cases.
class GitGeneratedTest : public GitAgreementTest {};

// Borrows the fixture for its repository and environment alone. It is a plain test without a
// parameter, so GetParam must not be called here.
TEST_F(GitGeneratedTest, GeneratedPatternsAgreeWithGitCheckIgnore) {
  const std::string repo = dir_ + "/repo";
  // One tree serves all rounds. Every parent folder is an entry of its own, which git.at below
  // relies on, since it throws for a missing key. Names such as "*", "?b" and "[x]" give escaped
  // wildcards something literal to match.
  const std::vector<std::string> tree = {
      "a/",    "b/",    "a/b/",    "b/a/", "ab/",    "a/b/c/", "[x]/",  "a/a",    "a/ab",
      "a/b/a", "a/b/b", "a/b/c/a", "b/b",  "b/a/ab", "ab/x",   "ba",    "bb",     "c",
      "a.c",   "b-a",   "[x]/a",   "*",    "?b",     "a\\b",   "ab/c/", "ab/c/ab"};
  for (const std::string& p : tree) CreatePath(repo, p);
  const char* tokens[] = {"a", "b",   "c",  "*", "**", "?", "/", "[ab]", "[!a]", "[a-c]",
                          "-", "\\*", "\\", "[", "]",  ".", "x", "[]a]", "ab"};
  const size_t token_count = std::size(tokens);
  // A fixed start makes the sequence, and so a failure, repeat on each run. It must not be zero,
  // since shifts and xors would then yield zero forever. Adding or removing a call to next changes
  // the lines generated after it.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  int compared = 0;
  int excluded = 0;
  for (int round = 0; round < 300; ++round) {
    std::string content;
    const uint64_t lines = 1 + next(4);
    for (uint64_t l = 0; l < lines; ++l) {
      if (next(5) == 0) content += "!";
      if (next(5) == 0) content += "/";
      const uint64_t n = 1 + next(4);
      for (uint64_t t = 0; t < n; ++t) content += tokens[next(token_count)];
      if (next(5) == 0) content += "/";
      content += "\n";
    }
    ASSERT_TRUE(base::WriteFileAtomic(repo + "/.gitignore", content, 0644).has_value());
    const auto git = AskGit(repo, tree, env_);
    const Matcher matcher = Matcher::Compile(SplitLines(content));
    for (const std::string& p : tree) {
      bool parent_excluded = false;
      for (const std::string& a : Ancestors(p)) parent_excluded |= git.at(a).excluded;
      if (parent_excluded) continue;
      std::string key = p;
      if (key.back() == '/') key.pop_back();
      auto it = git.find(key);
      ASSERT_NE(it, git.end()) << key;
      const Match ours = matcher.Test(p);
      excluded += ours.excluded ? 1 : 0;
      EXPECT_EQ(ours.excluded, it->second.excluded) << "lines:\n" << content << "path: " << p;
      if (ours.excluded && it->second.excluded) {
        EXPECT_EQ(ours.line_number(), it->second.line_number) << "lines:\n"
                                                              << content << "path: " << p;
      }
      ++compared;
    }
  }
  // There are 26 paths in 300 rounds, so at most 7800 comparisons; the 12 without a parent folder
  // give 3600 by themselves. The second floor fails if the generated lines exclude too little to
  // test anything.
  EXPECT_GT(compared, 2000);
  EXPECT_GT(excluded, 200);
}

INSTANTIATE_TEST_SUITE_P(Table, GitAgreementTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<GitCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "slash star" becomes "slash_star". The cast keeps a negative
                             // char out of std::isalnum, where it would be undefined.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quirn::gitignore

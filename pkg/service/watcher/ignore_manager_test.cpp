/*
 * Checks the ignore rules against real files: a fixture gives each test a temporary project and
 * home folder, writes the ignore files, builds a manager and compares its answers. The layers are
 * covered by one table of cases, in which the checks of a case run in order against a single
 * manager and so share its cache. Further tests edit .quirnignore through the manager and compare
 * the file byte for byte, with its mode and the error texts. The last test reloads the rules while
 * four threads query them. Ignore files must be on disk before the manager is built, or a reload
 * must follow.
 */
#include "pkg/service/watcher/ignore_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/log/text_handler.h"
#include "pkg/log/writer.h"

namespace quirn::service {
namespace {

using ::testing::HasSubstr;

// The expected "built-in" entry of ListPatterns. Vectors compare element by element, so the order
// counts as well as the 18 names.
const std::vector<std::string> kBuiltinNames = {
    ".quirn",      ".git",          "CLAUDE.md",   ".claude",     ".next",         ".nuxt",
    ".svelte-kit", ".astro",        ".output",     ".docusaurus", ".vuepress",     ".remix",
    "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".parcel-cache", ".turbo"};

// Gathers the log output in memory so that a test can search it. The mutex lets a line be written
// from one thread while another reads.
class CaptureWriter : public log::Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return data.size();
  }
  // Returns a copy made under the lock, so the caller can search it while more lines arrive.
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// A temporary folder holding a project root and a home folder; HOME points at
// the latter while the test runs.
class IgnoreProjectTest : public ::testing::Test {
 protected:
  // Saves HOME, the umask and the log handler before changing them, and before the first assertion
  // that can end the set-up early, so TearDown has true values to put back.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    // The umask cuts the mode of every file created. With 022, 0644 stays 0644; an inherited 077
    // would turn it into 0600 and fail the mode check of AddPattern.
    saved_umask_ = ::umask(022);
    saved_log_ = log::DefaultHandler();
    log::SetDefault(nullptr);  // the reloads' info lines stay out of the output
    auto dir = base::MakeTempDir("", "quirn-ignore-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    UseFolders("project", "home");
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      // HOME was not set before the test, which differs from being set to an empty text, so it is
      // removed again.
      unsetenv("HOME");
    }
    ::umask(saved_umask_);
    log::SetDefault(saved_log_);
    (void)base::RemoveAll(dir_);
  }

  // Points root_, home_ and HOME at another pair of folders. A manager built earlier keeps its
  // former root and global patterns, so call this before Manager().
  void UseFolders(const std::string& project, const std::string& home) {
    root_ = dir_ + "/" + project;
    home_ = dir_ + "/" + home;
    ASSERT_TRUE(base::MakeDirs(root_, 0755).has_value());
    ASSERT_TRUE(base::MakeDirs(home_, 0755).has_value());
    setenv("HOME", home_.c_str(), 1);
  }

  // Creates the parent folders first. The path needs a slash: without one the whole path would be
  // made as a folder. A failed assertion here ends the helper, not the test that called it.
  void WriteFile(const std::string& path, const std::string& content) {
    const size_t slash = path.rfind('/');
    ASSERT_TRUE(base::MakeDirs(path.substr(0, slash), 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(path, content, 0644).has_value()) << path;
  }
  std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
  // A path of the project, created as a real file (or folder, with a
  // trailing "/") unless one of that name exists.
  std::string Touch(const std::string& rel) {
    std::string full = root_ + "/" + rel;
    struct stat st {};
    // What exists is kept, whatever its kind. After Touch("logs/"), Touch("logs") leaves the
    // folder in place, and a .gitignore written by the case keeps its patterns.
    if (::lstat(full.c_str(), &st) != 0) {
      if (full.back() == '/') {
        EXPECT_TRUE(base::MakeDirs(full, 0755).has_value()) << full;
      } else {
        WriteFile(full, "x");
      }
    }
    while (full.back() == '/') full.pop_back();
    // The trailing slash served to choose between file and folder. The manager gets the path
    // without it, so the method called decides whether the path is tested as a folder.
    return full;
  }

  // Reads root_ now, and the global file through HOME, so both folders and their ignore files must
  // be ready before the call.
  std::shared_ptr<IgnoreManager> Manager(bool hidden = false, bool respect = true,
                                         std::vector<std::string> extra = {}) {
    auto m = NewIgnoreManagerWithGitIgnore(root_, std::move(extra), hidden, respect);
    EXPECT_TRUE(m.has_value());
    return *m;
  }

  std::string dir_, root_, home_;
  // Empty when HOME was not set, which TearDown restores as such.
  std::optional<std::string> saved_home_;
  mode_t saved_umask_ = 022;
  std::shared_ptr<const log::Handler> saved_log_;
};

// The manager's method that a check calls; kFillCache instead fills the verdict cache past its
// bound.
enum class Op { kIgnore, kIgnoreDir, kTraverse, kTestPath, kList, kFillCache };

// One question to the manager and its answer. The three yes-or-no operations read want, kTestPath
// reads want_test and kList reads want_list; kFillCache reads none of them.
struct Check {
  Op op;
  // Relative to the project root; "{outside}/..." lies beside the root and
  // "{relative}..." is passed as it stands.
  std::string path;
  bool want = false;
  IgnoreTestResult want_test = {};
  std::map<std::string, std::vector<std::string>> want_list = {};
};

Check Ignored(std::string path, bool want) { return {Op::kIgnore, std::move(path), want}; }
Check IgnoredDir(std::string path, bool want) { return {Op::kIgnoreDir, std::move(path), want}; }
Check Traversed(std::string path, bool want) { return {Op::kTraverse, std::move(path), want}; }
// The false fills want, which kTestPath does not look at; it is there to reach the next member by
// position.
Check Explained(std::string path, IgnoreTestResult want) {
  return {Op::kTestPath, std::move(path), false, std::move(want)};
}
Check Listed(std::map<std::string, std::vector<std::string>> want) {
  return {Op::kList, "", false, {}, std::move(want)};
}
// Checks placed after this one in a case run against an emptied cache, so their verdicts have to
// be worked out again.
Check FillCache() { return {Op::kFillCache, ""}; }

// The table fills these members by position, so a new one belongs at the end or every case must
// change. An ignore file left unset is not written at all, unlike one that is set and empty.
struct Case {
  std::string name;
  std::optional<std::string> gitignore, quirnignore, global;
  bool hidden = false;
  bool respect = true;
  std::vector<std::string> extra;
  std::vector<Check> checks;
};

// A failure is traced to its case and path by the two SCOPED_TRACE lines. Within a case the order
// of checks matters, since Touch creates files as it goes and verdicts stay cached.
TEST_F(IgnoreProjectTest, VerdictsOfEachLayer) {
  // Explained checks expect this even for some ignored paths: TestPath leaves out the
  // hidden-element rule and the hidden ".tmp" rule, so .env and .b.tmp are ignored yet not
  // explained.
  const IgnoreTestResult kNotIgnored{};
  // Some answers look odd at first. With "logs/" and "!logs/keep.txt", logs/ is ignored but still
  // entered, as the negation could match inside, while logs/sub/ is not entered. "logs" tested as
  // a file is not ignored, because the pattern names folders. A relative path is neither ignored
  // nor traversed, yet TestPath still matches it against the patterns.
  const std::vector<Case> cases = {
      {"hidden switch off",
       {},
       {},
       {},
       false,
       true,
       {},
       {Ignored(".env", false), Ignored("src/.cache/x", false),
        Ignored(".idea/workspace.xml", false)}},
      {"hidden switch on",
       {},
       {},
       {},
       true,
       true,
       {},
       {Ignored(".env", true), Ignored("src/.cache/x", true), Ignored(".idea/workspace.xml", true),
        Ignored(".github/workflows/ci.yml", false), Ignored(".vscode/settings.json", false),
        Ignored(".storybook/main.js", false), Ignored("src/main.c", false),
        IgnoredDir(".idea/", true), Traversed(".idea/", false), Traversed(".github/", true),
        Explained(".env", kNotIgnored)}},
      {"temporary names whatever the patterns",
       {},
       "!notes.tmp.txt\n!a.swp\n!a.txt~\n!.b.tmp\n!b.tmp\n",
       {},
       false,
       true,
       {},
       {Ignored("notes.tmp.txt", true), Ignored("a.swp", true), Ignored("a.txt~", true),
        Ignored(".b.tmp", true), Ignored("d/x.swp", true), Ignored("b.tmp", false),
        Explained("a.swp", {true, "temporary file pattern", "built-in"}),
        Explained(".b.tmp", kNotIgnored)}},
      {"built-in names at any depth",
       {},
       {},
       {},
       false,
       true,
       {},
       {Ignored("docs/CLAUDE.md", true), Ignored("a/.git/config", true),
        Ignored("CLAUDE.md.bak", false), Ignored("gitx", false), Ignored("x.git", false),
        Ignored("web/.next/cache/a.js", true), Ignored("py/__pycache__", true),
        IgnoredDir(".quirn/", true), Traversed(".quirn/", false),
        Explained("docs/CLAUDE.md", {true, "CLAUDE.md", "built-in"}),
        Explained("a/.git/x.swp", {true, ".git", "built-in"})}},
      {"a negation re-includes nothing inside .git",
       {},
       "!.git/config\n",
       {},
       false,
       true,
       {},
       {Ignored(".git/config", true), IgnoredDir(".git/", true), Traversed(".git/", false)}},
      {"a re-included file in an ignored folder",
       "logs/\n",
       "!logs/keep.txt\n",
       {},
       false,
       true,
       {},
       {IgnoredDir("logs/", true), Traversed("logs/", true), Ignored("logs/keep.txt", false),
        Ignored("logs/other.txt", true), Ignored("logs", false), IgnoredDir("logs/sub/", true),
        Traversed("logs/sub/", false), Traversed("src/", true), Traversed("", true),
        IgnoredDir("", false)}},
      {"a .quirnignore negation over .gitignore",
       "*.log\n",
       "!keep.log\n",
       {},
       false,
       true,
       {},
       {Ignored("keep.log", false), Ignored("x.log", true), Ignored("sub/x.log", true),
        Explained("x.log", {true, "*.log", ".gitignore"})}},
      {".gitignore not respected",
       "*.log\n",
       "!keep.log\n",
       {},
       false,
       false,
       {},
       {Ignored("keep.log", false), Ignored("x.log", false), Ignored("sub/x.log", false),
        Explained("x.log", kNotIgnored)}},
      {"the global layer wins over a project negation",
       {},
       "!x.log\n",
       "*.log\n",
       false,
       true,
       {},
       {Ignored("x.log", true), Explained("x.log", {true, "*.log", "~/.quirnignore"})}},
      {"a global negation lets a walk in",
       {},
       {},
       "build/\n!build/keep\n",
       false,
       true,
       {},
       {IgnoredDir("build/", true), Traversed("build/", true), Ignored("build/keep", false),
        Ignored("build/x", true),
        // A negation's first element named like the folder is enough.
        Traversed("other/build/", true), Traversed("other/build/sub/", false)}},
      {"a folder-only pattern",
       {},
       "build/\n",
       {},
       false,
       true,
       {},
       {Ignored("src/build", false), IgnoredDir("build/", true), Ignored("build/out.o", true),
        Traversed("build/", false), Traversed("src/", true)}},
      {"outside and relative paths",
       {},
       "*.txt\n",
       {},
       false,
       true,
       {},
       {Ignored("{outside}/notes.md", false), IgnoredDir("{outside}/", false),
        Traversed("{outside}/", true), Ignored("{relative}x.txt", false),
        IgnoredDir("{relative}x", false), Traversed("{relative}src", false),
        Explained("{relative}x.txt", {true, "*.txt", ".quirnignore"})}},
      {"extra patterns",
       {},
       {},
       {},
       false,
       true,
       {"secret", "*.key"},
       {Ignored("config/secret.json", true), Ignored("id.key", true), Ignored("a/id.key", true),
        Ignored("keys.txt", false),
        Explained("config/secret.json", {true, "secret", "config.json"}),
        Explained("a/id.key", {true, "*.key", "config.json"})}},
      {"TestPath names each source",
       "*.o\n",
       "*.log\n",
       "*.bak\n",
       false,
       true,
       {},
       {Explained("a.o", {true, "*.o", ".gitignore"}),
        Explained("d/a.log", {true, "*.log", ".quirnignore"}),
        Explained("a.bak", {true, "*.bak", "~/.quirnignore"}), Explained("a.c", kNotIgnored)}},
      {"the cache is dropped past 10000 paths",
       "*.log\n",
       "!keep.log\n",
       {},
       false,
       true,
       {},
       {Ignored("x.log", true), Ignored("keep.log", false), Ignored("a.c", false), FillCache(),
        Ignored("x.log", true), Ignored("keep.log", false), Ignored("a.c", false)}},
      {"ListPatterns",
       "# comment\n*.o\n\n  *.a  \n",
       "*.log\n!keep.log\n",
       "*.bak",
       false,
       true,
       {"secret"},
       {Listed({{"built-in", kBuiltinNames},
                {"config.json", {"secret"}},
                {".gitignore", {"*.o", "*.a"}},
                {".quirnignore", {"*.log", "!keep.log"}},
                {"~/.quirnignore", {"*.bak"}}})}},
      {"ListPatterns without files",
       "*.o\n",
       {},
       {},
       false,
       false,
       {},
       {Listed({{"built-in", kBuiltinNames}, {"config.json", {}}})}},
  };

  // Numbers the folders, so case 3 works in project3 and home3 and sees no ignore file left by an
  // earlier case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    UseFolders("project" + std::to_string(n), "home" + std::to_string(n));
    if (c.gitignore) WriteFile(root_ + "/.gitignore", *c.gitignore);
    if (c.quirnignore) WriteFile(root_ + "/.quirnignore", *c.quirnignore);
    if (c.global) WriteFile(home_ + "/.quirnignore", *c.global);
    // Built after the three files are written: the global one is read once, at this point.
    auto m = Manager(c.hidden, c.respect, c.extra);
    for (const Check& check : c.checks) {
      std::string path;
      // With start position 0, rfind can match only at the beginning, so this is a prefix test.
      if (check.path.rfind("{outside}", 0) == 0) {
        // Drops the nine characters of "{outside}": "{outside}/notes.md" becomes
        // <dir_>/outside/notes.md, a sibling of the root. Nothing is created there, as the tests
        // are lexical.
        path = dir_ + "/outside" + check.path.substr(9);
      } else if (check.path.rfind("{relative}", 0) == 0) {
        // Drops the ten characters of "{relative}" and hands over the rest with no root before it.
        path = check.path.substr(10);
      } else if (check.path.empty()) {
        // An empty path stands for the project root itself, which is not ignored and is entered.
        path = root_;
      } else {
        path = Touch(check.path);
      }
      SCOPED_TRACE(path);
      switch (check.op) {
        case Op::kIgnore:
          EXPECT_EQ(m->ShouldIgnore(path), check.want);
          break;
        case Op::kIgnoreDir:
          EXPECT_EQ(m->ShouldIgnoreDir(path), check.want);
          break;
        case Op::kTraverse:
          EXPECT_EQ(m->ShouldTraverseDir(path), check.want);
          break;
        case Op::kTestPath: {
          const IgnoreTestResult got = m->TestPath(path);
          // Compared member by member, so a failure shows which of the three differs.
          EXPECT_EQ(got.Ignored, check.want_test.Ignored);
          EXPECT_EQ(got.Pattern, check.want_test.Pattern);
          EXPECT_EQ(got.Source, check.want_test.Source);
          break;
        }
        case Op::kList:
          EXPECT_EQ(m->ListPatterns(), check.want_list);
          break;
        case Op::kFillCache: {
          // Distinct paths up to the bound stay cached; one more drops all.
          const size_t before = m->CachedVerdicts();
          // Starts at the number already held. After the three checks before it, i runs from 3 to
          // 9999 and adds 9997 new paths, which makes exactly 10000.
          for (size_t i = before; i < 10000; ++i) {
            m->ShouldIgnore(root_ + "/fill/" + std::to_string(i) + ".txt");
          }
          EXPECT_EQ(m->CachedVerdicts(), 10000u);
          m->ShouldIgnore(root_ + "/fill/last.txt");
          // The 10001st path goes over the bound and the whole cache is dropped, its own verdict
          // included, hence 0 and not 1.
          EXPECT_EQ(m->CachedVerdicts(), 0u);
          break;
        }
      }
    }
  }
}

TEST_F(IgnoreProjectTest, AnUnreadableIgnoreFileIsPassedOverWithAWarning) {
  auto writer = std::make_shared<CaptureWriter>();
  // SetUp switched logging off, so a handler is installed here to catch the warnings; TearDown
  // puts the former one back.
  log::SetDefault(std::make_shared<log::TextHandler>(writer, log::Level::kInfo));

  // A folder where each file should be.
  ASSERT_TRUE(base::MakeDirs(root_ + "/.gitignore", 0755).has_value());
  // The two readable files must still apply: a failure in one file may not cost the others their
  // rules.
  WriteFile(root_ + "/.quirnignore", "*.log\n");
  WriteFile(home_ + "/.quirnignore", "*.bak\n");
  auto m = Manager();
  EXPECT_TRUE(m->ShouldIgnore(root_ + "/x.log"));
  EXPECT_TRUE(m->ShouldIgnore(root_ + "/x.bak"));
  EXPECT_FALSE(m->ShouldIgnore(root_ + "/x.c"));
  // An unreadable file has no entry at all. An entry with an empty list would mean a file that was
  // read and held no patterns.
  EXPECT_EQ(m->ListPatterns().count(".gitignore"), 0u);
  EXPECT_EQ(m->TestPath(root_ + "/x.log"), (IgnoreTestResult{true, "*.log", ".quirnignore"}));

  const std::string text = writer->Text();
  // Checks the whole line, path and cause included, as the cause tells the user what to mend.
  EXPECT_THAT(text, HasSubstr("level=WARN msg=\"Failed to parse .gitignore\" component=ignore "
                              "error=\"read " +
                              root_ + "/.gitignore: is a directory\""));

  // The same for the other two files.
  UseFolders("project2", "home2");
  ASSERT_TRUE(base::MakeDirs(root_ + "/.quirnignore", 0755).has_value());
  ASSERT_TRUE(base::MakeDirs(home_ + "/.quirnignore", 0755).has_value());
  WriteFile(root_ + "/.gitignore", "*.o\n");
  // A new manager is needed, since the first one stays bound to the first project and home folder.
  m = Manager();
  EXPECT_TRUE(m->ShouldIgnore(root_ + "/x.o"));
  EXPECT_FALSE(m->ShouldIgnore(root_ + "/x.log"));
  // The writer still holds the earlier output, but neither of these two messages is part of the
  // other, so each search finds its own warning.
  EXPECT_THAT(writer->Text(), HasSubstr("msg=\"Failed to parse .quirnignore\" component=ignore"));
  EXPECT_THAT(writer->Text(),
              HasSubstr("msg=\"Failed to parse global .quirnignore\" component=ignore"));
}

// The separating line feed goes before a new pattern and none follows it, so the file ends right
// after the last pattern added.
TEST_F(IgnoreProjectTest, AddPatternAppendsExactly) {
  const std::string file = root_ + "/.quirnignore";
  auto m = Manager();
  ASSERT_TRUE(m->AddPattern("*.log").has_value());
  EXPECT_EQ(ReadFile(file), "*.log");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared; st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(m->ShouldIgnore(root_ + "/a.log"));  // reloaded

  ASSERT_TRUE(m->AddPattern("  build/ ").has_value());  // as passed
  EXPECT_EQ(ReadFile(file), "*.log\n  build/ ");

  WriteFile(file, "a\n");
  ASSERT_TRUE(m->AddPattern("b").has_value());
  // The file already ended in a line feed and still gets one more, which leaves a blank line:
  // "a\n" plus "\n" plus "b".
  EXPECT_EQ(ReadFile(file), "a\n\nb");
}

// A folder in the file's place makes the open fail whatever the user's rights, even for root, whom
// a mode without write permission would not stop.
TEST_F(IgnoreProjectTest, AddPatternReportsAnUnopenableFile) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/.quirnignore", 0755).has_value());
  auto m = Manager();
  auto s = m->AddPattern("x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to open .quirnignore: open " + root_ + "/.quirnignore: is a directory");
}

TEST_F(IgnoreProjectTest, RemovePatternKeepsCommentsAndBlankLines) {
  const std::string file = root_ + "/.quirnignore";
  const std::string generated =
      "# Quirn ignore file\n"
      "#\n"
      "# Logs, runtime files, and local secrets\n"
      "*.log\n"
      "logs/\n"
      "\n"
      "# Python\n"
      "  build/  \r\n"
      "__pycache__/\n"
      "build/\n"
      "\n";
  WriteFile(file, generated);
  // Differs from the 0644 of a newly created file, so a rewrite that lost the old mode would show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto m = Manager();
  // Shows that the rule works before it is removed, without which the later EXPECT_FALSE would
  // prove nothing.
  EXPECT_TRUE(m->ShouldIgnore(root_ + "/build/x.o"));

  // Two lines match: "build/" and "  build/  \r", whose spaces and carriage return are trimmed for
  // the comparison.
  ASSERT_TRUE(m->RemovePattern("build/").has_value());
  // Both lines that read "build/" once trimmed go; the rest stays as it was.
  EXPECT_EQ(ReadFile(file),
            "# Quirn ignore file\n"
            "#\n"
            "# Logs, runtime files, and local secrets\n"
            "*.log\n"
            "logs/\n"
            "\n"
            "# Python\n"
            "__pycache__/\n"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(m->ShouldIgnore(root_ + "/build/x.o"));  // reloaded

  // A last line without a line feed.
  WriteFile(file, "# c\na\nb");
  // The line removed has no line feed of its own; the one that ends "a" belongs to that line and
  // stays.
  ASSERT_TRUE(m->RemovePattern("b").has_value());
  EXPECT_EQ(ReadFile(file), "# c\na\n");

  // Comments are not patterns, and the pattern itself is not trimmed.
  for (const char* absent : {"nope", "# c", " a"}) {
    // Three ways to miss: no such line, a comment line, and " a", which differs from the trimmed
    // line "a".
    auto s = m->RemovePattern(absent);
    ASSERT_FALSE(s.has_value()) << absent;
    EXPECT_EQ(s.error().message(),
              std::string("pattern '") + absent + "' not found in .quirnignore");
  }
  EXPECT_EQ(ReadFile(file), "# c\na\n");
  // The rewrite's temporary file is gone, and its name is one the rules
  // ignore, so a watcher records nothing of it.
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    // npos means that the name does not begin with the temporary prefix.
    EXPECT_EQ(entry.path().filename().string().rfind(".quirnignore.tmp.", 0), std::string::npos)
        << entry.path();
  }
  // The rewrite does create such a name in the project for a moment, so the rules have to ignore
  // it.
  EXPECT_TRUE(m->ShouldIgnore(root_ + "/.quirnignore.tmp.Ab12Cd"));
}

TEST_F(IgnoreProjectTest, RemovePatternWithoutAFileFails) {
  auto m = Manager();
  auto s = m->RemovePattern("x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to read .quirnignore: open " + root_ +
                                     "/.quirnignore: no such file or directory");
  // The wrapped error keeps its cause, so callers can tell a missing file without reading the
  // message.
  EXPECT_TRUE(s.error().Is(base::ErrNotExist));

  // A line of 64 KiB fails the read too, and nothing is written.
  const std::string file = root_ + "/.quirnignore";
  // "x" stands on the first line, before the long one, yet the removal must fail: a rewrite from a
  // partly read file would lose the rest.
  WriteFile(file, "x\n" + std::string(64 * 1024, 'a') + "\n");
  s = m->RemovePattern("x");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("failed to read .quirnignore: "));
  // Two bytes for "x\n", 65536 for the long line and one for its line feed: the file is untouched.
  EXPECT_EQ(ReadFile(file).size(), 64u * 1024 + 3);
  // Listing meets the same overlong line and leaves the source out instead of giving the part it
  // could read.
  EXPECT_EQ(m->ListPatterns().count(".quirnignore"), 0u);
}

// A wrong "no" would keep a walk out of a folder that holds a re-included file, so patterns that
// cannot be placed, such as "" or "*.log", expect true.
TEST(NegationTest, CouldMatchInside) {
  struct Case {
    std::string_view pattern, dir;
    bool want;
  };
  // Elements are compared whole: "ab/x" cannot match inside "a". A first element equal to the
  // folder's last one is enough, so "src/x" could match inside lib/src but not inside lib/other.
  // "logs/keep.txt" rules out logs/sub, since its second element differs.
  const Case cases[] = {
      {"", "a", true},
      {"x", ".", true},
      {"x", "", true},
      {"\\/**/x", "a", true},
      {"/", "a", true},
      {"*.log", "a", true},
      {"logs/keep", "logs", true},
      {"logs", "logs", true},
      {"a/b/c", "a/b", true},
      {"a", "a/b", true},
      {"a/b*", "a/b/c", true},
      {"src/x", "lib/src", true},
      {"src/x", "lib/other", false},
      {"logs/keep.txt", "logs/sub", false},
      {"b/x", "a", false},
      {"ab/x", "a", false},
      {"/a/", "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::NegationCouldMatchInside(c.pattern, c.dir), c.want)
        << c.pattern << " in " << c.dir;
  }
  // White space goes both around the line and after the "!", so "!\td\t" gives "d". The comment
  // "#!b", the plain "x" and "! ", which has nothing left, give no pattern.
  EXPECT_EQ(internal::NegatedPatterns({"!a", "#!b", " !c \r", "! ", "x", "!\td\t", "!e\r"}),
            (std::vector<std::string>{"a", "c", "d", "e"}));
}

// One task swaps the project's .quirnignore between two contents and reloads
// while others test paths: every answer is that of one content or the other,
// and once the swaps end every answer is the last content's.
TEST_F(IgnoreProjectTest, ReloadsRaceWithTests) {
  const std::string file = root_ + "/.quirnignore";
  const std::string kLog = "*.log\n";
  const std::string kTxt = "*.txt\n";
  WriteFile(file, kLog);
  auto m = Manager();
  const std::string log_path = root_ + "/d/x.log";
  const std::string txt_path = root_ + "/d/x.txt";
  // The answers that TestPath may give while the right content is loaded; under the other content
  // the path is not ignored and the result is empty.
  const IgnoreTestResult log_by_log{true, "*.log", ".quirnignore"};
  const IgnoreTestResult txt_by_txt{true, "*.txt", ".quirnignore"};

  std::atomic<bool> done{false};
  // Readers count wrong answers here, and the main thread checks the sum once they have ended.
  std::atomic<int> bad{0};
  std::atomic<long> tests{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    readers.emplace_back([&, t] {
      while (!done.load()) {
        // Paths beyond the fixed two keep the cache filling and dropping.
        const std::string other =
            root_ + "/d/" + std::to_string(t) + "-" + std::to_string(tests.load() % 20000) + ".log";
        // Either verdict is right while the files are being swapped, so the value is not checked
        // here; the calls make the cache compete with the reloads.
        const bool a = m->ShouldIgnore(log_path);
        const bool b = m->ShouldIgnore(txt_path);
        (void)m->ShouldIgnore(other);
        (void)m->ShouldIgnoreDir(root_ + "/d");
        (void)m->ShouldTraverseDir(root_ + "/d");
        const IgnoreTestResult x = m->TestPath(log_path);
        const IgnoreTestResult y = m->TestPath(txt_path);
        // Each result is judged alone. The two calls may see different rule sets, so x and y can
        // both match or both be empty without an error.
        if (!(x == log_by_log || x == IgnoreTestResult{})) bad.fetch_add(1);
        if (!(y == txt_by_txt || y == IgnoreTestResult{})) bad.fetch_add(1);
        (void)a;
        (void)b;
        tests.fetch_add(1);
      }
    });
  }
  std::string last = kLog;
  for (int i = 0; i < 300; ++i) {
    // Even rounds write the *.txt rule and odd ones *.log, so the last round, 299, leaves *.log.
    last = (i % 2 == 0) ? kTxt : kLog;
    ASSERT_TRUE(base::WriteFileAtomic(file, last, 0644).has_value());
    m->ReloadProjectIgnores();
  }
  while (tests.load() < 200) std::this_thread::yield();
  done.store(true);
  // The readers use locals of this test by reference, so they must end before those go, and the
  // final checks need a state that no longer changes.
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);

  const bool log_ignored = last == kLog;
  // A verdict cached under older rules and kept past the last reload would show here.
  EXPECT_EQ(m->ShouldIgnore(log_path), log_ignored);
  EXPECT_EQ(m->ShouldIgnore(txt_path), !log_ignored);
  for (int t = 0; t < 4; ++t) {
    // Readers may have cached these names under either content, so they too would reveal a stale
    // verdict.
    EXPECT_EQ(m->ShouldIgnore(root_ + "/d/" + std::to_string(t) + "-1.log"), log_ignored);
  }
}

}  // namespace
}  // namespace quirn::service

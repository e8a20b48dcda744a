// The ignore rules on a large rule set: a 300-pattern .quirnignore (globs,
// folder patterns, negations; taken from the generated file's sections) and a
// 100-line .gitignore, in a temporary project with HOME pointed at an empty
// folder. The figure that counts is BM_ShouldIgnoreUncached: every path is
// new to the cache (50,000 distinct paths tested in turn, so the cache,
// dropped past 10,000 entries, never holds the next one), as during the
// watcher's start walk. Target: at most 10 us per path in a release build.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/gitignore/gitignore.h"
#include "pkg/log/log.h"
#include "pkg/service/watcher/ignore_manager.h"

namespace {

// Writes two pattern lists into a temporary project as its ignore files, builds an IgnoreManager
// over them and times path tests, folder tests and reloads. The benchmarks share one Project,
// built by the first call of TheProject before that benchmark's timed loop starts, so setup is not
// measured. They also share its manager, and with it whatever state earlier benchmarks left there.
// BM_MatcherCombinedList goes round the manager: it compiles its own matcher from the arrays and
// takes only the relative paths from the Project. The order of entries matters, since in gitignore
// rules the last matching pattern wins and the negations at the end must follow the patterns they
// undo.
const char* const kQuirnIgnore[] = {
    R"q(.quirn/)q",
    R"q(.git/)q",
    R"q(.svn/)q",
    R"q(.hg/)q",
    R"q(.bzr/)q",
    R"q(CVS/)q",
    R"q(.tarnwick/)q",
    R"q(.DS_Store)q",
    R"q(.DS_Store?)q",
    R"q(._*)q",
    R"q(.Spotlight-V100)q",
    R"q(.Trashes)q",
    R"q(.fseventsd)q",
    R"q(.AppleDouble)q",
    R"q(.LSOverride)q",
    R"q(Thumbs.db)q",
    R"q(Thumbs.db:encryptable)q",
    R"q(ehthumbs.db)q",
    R"q(ehthumbs_vista.db)q",
    R"q(*.stackdump)q",
    R"q([Dd]esktop.ini)q",
    R"q($RECYCLE.BIN/)q",
    R"q(.idea/)q",
    R"q(.vscode/)q",
    R"q(.vscode-test/)q",
    R"q(.cursorindexingignore)q",
    R"q(*.swp)q",
    R"q(*.swo)q",
    R"q(*.swn)q",
    R"q(*~)q",
    R"q(*.bak)q",
    R"q(.tern-port)q",
    R"q(.sublime-project)q",
    R"q(.sublime-workspace)q",
    R"q(.project)q",
    R"q(.classpath)q",
    R"q(.settings/)q",
    R"q(.metadata/)q",
    R"q(*.log)q",
    R"q(logs/)q",
    R"q(*.pid)q",
    R"q(*.pid.lock)q",
    R"q(pids/)q",
    R"q(*.tmp)q",
    R"q(*.temp)q",
    R"q(*.cache)q",
    R"q(.env)q",
    R"q(.env.*)q",
    R"q(.envrc)q",
    R"q(node_modules/)q",
    R"q(jspm_packages/)q",
    R"q(web_modules/)q",
    R"q(bower_components/)q",
    R"q(.npm/)q",
    R"q(.pnpm-store/)q",
    R"q(.pnp.*)q",
    R"q(.yarn/*)q",
    R"q(!.yarn/patches)q",
    R"q(!.yarn/plugins)q",
    R"q(!.yarn/releases)q",
    R"q(!.yarn/sdks)q",
    R"q(!.yarn/versions)q",
    R"q(npm-debug.log*)q",
    R"q(yarn-debug.log*)q",
    R"q(yarn-error.log*)q",
    R"q(lerna-debug.log*)q",
    R"q(report.*.json)q",
    R"q(coverage/)q",
    R"q(*.lcov)q",
    R"q(.nyc_output/)q",
    R"q(.grunt/)q",
    R"q(build/Release/)q",
    R"q(.parcel-cache/)q",
    R"q(.next/)q",
    R"q(out/)q",
    R"q(.nuxt/)q",
    R"q(dist/)q",
    R"q(.output/)q",
    R"q(.vuepress/dist/)q",
    R"q(.temp/)q",
    R"q(.svelte-kit/)q",
    R"q(**/.vitepress/dist/)q",
    R"q(**/.vitepress/cache/)q",
    R"q(.docusaurus/)q",
    R"q(.serverless/)q",
    R"q(.fusebox/)q",
    R"q(.dynamodb/)q",
    R"q(.firebase/)q",
    R"q(.vite/)q",
    R"q(vite.config.js.timestamp-*)q",
    R"q(vite.config.ts.timestamp-*)q",
    R"q(*.tsbuildinfo)q",
    R"q(*.node)q",
    R"q(__pycache__/)q",
    R"q(*.py[codz])q",
    R"q(*$py.class)q",
    R"q(*.so)q",
    R"q(.Python)q",
    R"q(build/)q",
    R"q(develop-eggs/)q",
    R"q(downloads/)q",
    R"q(eggs/)q",
    R"q(.eggs/)q",
    R"q(lib/)q",
    R"q(lib64/)q",
    R"q(parts/)q",
    R"q(sdist/)q",
    R"q(var/)q",
    R"q(wheels/)q",
    R"q(share/python-wheels/)q",
    R"q(*.egg-info/)q",
    R"q(.installed.cfg)q",
    R"q(*.egg)q",
    R"q(MANIFEST)q",
    R"q(*.manifest)q",
    R"q(*.spec)q",
    R"q(pip-log.txt)q",
    R"q(pip-delete-this-directory.txt)q",
    R"q(htmlcov/)q",
    R"q(.tox/)q",
    R"q(.nox/)q",
    R"q(.coverage)q",
    R"q(.coverage.*)q",
    R"q(nosetests.xml)q",
    R"q(coverage.xml)q",
    R"q(*.cover)q",
    R"q(*.py.cover)q",
    R"q(.hypothesis/)q",
    R"q(.pytest_cache/)q",
    R"q(cover/)q",
    R"q(local_settings.py)q",
    R"q(db.sqlite3)q",
    R"q(db.sqlite3-journal)q",
    R"q(instance/)q",
    R"q(.webassets-cache/)q",
    R"q(.scrapy/)q",
    R"q(docs/_build/)q",
    R"q(.pybuilder/)q",
    R"q(target/)q",
    R"q(venv/)q",
    R"q(.venv/)q",
    R"q(env/)q",
    R"q(ENV/)q",
    R"q(env.bak/)q",
    R"q(venv.bak/)q",
    R"q(.pdm-python)q",
    R"q(.pdm-build/)q",
    R"q(.pixi/)q",
    R"q(__pypackages__/)q",
    R"q(.mypy_cache/)q",
    R"q(.dmypy.json)q",
    R"q(dmypy.json)q",
    R"q(.pyre/)q",
    R"q(.pytype/)q",
    R"q(cython_debug/)q",
    R"q(tempCodeRunnerFile.py)q",
    R"q(.ruff_cache/)q",
    R"q(.pypirc)q",
    R"q(*.mo)q",
    R"q(*.pot)q",
    R"q(celerybeat-schedule)q",
    R"q(celerybeat.pid)q",
    R"q(*.rdb)q",
    R"q(*.aof)q",
    R"q(*.sage.py)q",
    R"q(.spyderproject)q",
    R"q(.spyproject)q",
    R"q(.ropeproject)q",
    R"q(/site)q",
    R"q(marimo/_static/)q",
    R"q(marimo/_lsp/)q",
    R"q(__marimo__/)q",
    R"q(.streamlit/secrets.toml)q",
    R"q(.ipynb_checkpoints/)q",
    R"q(*/.ipynb_checkpoints/*)q",
    R"q(profile_default/)q",
    R"q(ipython_config.py)q",
    R"q(.virtual_documents/)q",
    R"q(.Rhistory)q",
    R"q(.Rapp.history)q",
    R"q(.RData)q",
    R"q(.RDataTmp)q",
    R"q(.Ruserdata)q",
    R"q(*-Ex.R)q",
    R"q(/*.tar.gz)q",
    R"q(/*.Rcheck/)q",
    R"q(.Rproj.user/)q",
    R"q(vignettes/*.html)q",
    R"q(vignettes/*.pdf)q",
    R"q(.httr-oauth)q",
    R"q(*_cache/)q",
    R"q(/cache/)q",
    R"q(*.utf8.md)q",
    R"q(*.knit.md)q",
    R"q(.Renviron)q",
    R"q(po/*~)q",
    R"q(rsconnect/)q",
    R"q(*.class)q",
    R"q(*.jar)q",
    R"q(*.war)q",
    R"q(*.nar)q",
    R"q(*.ear)q",
    R"q(*.zip)q",
    R"q(*.tar.gz)q",
    R"q(*.rar)q",
    R"q(hs_err_pid*)q",
    R"q(replay_pid*)q",
    R"q(*.ctxt)q",
    R"q(.mtj.tmp/)q",
    R"q(pom.xml.tag)q",
    R"q(pom.xml.releaseBackup)q",
    R"q(pom.xml.versionsBackup)q",
    R"q(pom.xml.next)q",
    R"q(release.properties)q",
    R"q(dependency-reduced-pom.xml)q",
    R"q(buildNumber.properties)q",
    R"q(.mvn/timing.properties)q",
    R"q(.gradle/)q",
    R"q(**/build/)q",
    R"q(gradle-app.setting)q",
    R"q(.gradletasknamecache)q",
    R"q(.kotlin/)q",
    R"q(*.tasty)q",
    R"q(.bsp/)q",
    R"q(.bloop/)q",
    R"q(.metals/)q",
    R"q(project/project/)q",
    R"q(project/target/)q",
    R"q(*.d)q",
    R"q(*.slo)q",
    R"q(*.lo)q",
    R"q(*.o)q",
    R"q(*.ko)q",
    R"q(*.obj)q",
    R"q(*.gch)q",
    R"q(*.pch)q",
    R"q(*.ilk)q",
    R"q(*.pdb)q",
    R"q(*.so.*)q",
    R"q(*.dylib)q",
    R"q(*.dll)q",
    R"q(*.lai)q",
    R"q(*.la)q",
    R"q(*.a)q",
    R"q(*.lib)q",
    R"q(*.dwo)q",
    R"q(*.exe)q",
    R"q(*.out)q",
    R"q(*.app)q",
    R"q(*.elf)q",
    R"q(*.map)q",
    R"q(*.exp)q",
    R"q(*.hex)q",
    R"q(*.i*86)q",
    R"q(*.x86_64)q",
    R"q(Build/)q",
    R"q(build-*/)q",
    R"q(vcpkg_installed/)q",
    R"q(Testing/)q",
    R"q(.cache/)q",
    R"q(*.dSYM/)q",
    R"q(*.su)q",
    R"q(*.idb)q",
    R"q(*.mod)q",
    R"q(*.smod)q",
    R"q(*.cmd)q",
    R"q(.tmp_versions/)q",
    R"q(modules.order)q",
    R"q(Module.symvers)q",
    R"q(Mkfile.old)q",
    R"q(dkms.conf)q",
    R"q(CMakeLists.txt.user)q",
    R"q(CMakeCache.txt)q",
    R"q(CMakeFiles/)q",
    R"q(CMakeScripts/)q",
    R"q(cmake_install.cmake)q",
    R"q(install_manifest.txt)q",
    R"q(compile_commands.json)q",
    R"q(CTestTestfile.cmake)q",
    R"q(_deps/)q",
    R"q(CMakeUserPresets.json)q",
    R"q(cmake-build-*/)q",
    R"q(/vendor/)q",
    R"q(composer.phar)q",
    R"q(composer.lock)q",
    R"q(/public/build/)q",
    R"q(bootstrap/compiled.php)q",
    R"q(app/storage/)q",
    R"q(public/storage)q",
    R"q(public/hot)q",
    R"q(public_html/storage)q",
    R"q(public_html/hot)q",
    R"q(!keep.log)q",
    R"q(!dist/keep/)q",
    R"q(!build/README.md)q",
    R"q(!coverage/summary.json)q",
    R"q(!*.min.js.map)q",
    R"q(!docs/_build/index.html)q",
    R"q(!lib/vendored/**)q",
    R"q(!target/doc/)q",
};
// The empty strings and the lines starting with # are part of the load: they become blank lines
// and comments in the file, which match no path but still have to be read and skipped.
const char* const kGitIgnore[] = {
    R"q(# Generated .gitignore of the benchmark project)q",
    R"q()q",
    R"q(storage/*.key)q",
    R"q(/storage/pail/)q",
    R"q(.env.backup)q",
    R"q(.env.production)q",
    R"q(Homestead.yaml)q",
    R"q(Homestead.json)q",
    R"q(auth.json)q",
    R"q(/.vagrant/)q",
    R"q(.phpunit.result.cache)q",
    R"q(.phpactor.json)q",
    R"q([Dd]ebug/)q",
    R"q([Dd]ebugPublic/)q",
    R"q([Rr]elease/)q",
    R"q([Rr]eleases/)q",
    R"q(x64/)q",
    R"q(x86/)q",
    R"q([Ww][Ii][Nn]32/)q",
    R"q([Aa][Rr][Mm]/)q",
    R"q([Aa][Rr][Mm]64/)q",
    R"q(bld/)q",
    R"q([Bb]in/)q",
    R"q([Oo]bj/)q",
    R"q([Ll]og/)q",
    R"q([Ll]ogs/)q",
    R"q(project.lock.json)q",
    R"q(project.fragment.lock.json)q",
    R"q(artifacts/)q",
    R"q(.artifacts/)q",
    R"q(ScaffoldingReadMe.txt)q",
    R"q(*.nupkg)q",
    R"q(*.snupkg)q",
    R"q(CodeCoverage/)q",
    R"q(*.binlog)q",
    R"q([Tt]est[Rr]esult*/)q",
    R"q([Bb]uild[Ll]og.*)q",
    R"q(*.VisualState.xml)q",
    R"q(TestResult.xml)q",
    R"q(nunit-*.xml)q",
    R"q(*.trx)q",
    R"q(BenchmarkDotNet.Artifacts/)q",
    R"q(*.received.*)q",
    R"q(.vs/)q",
    R"q(*.suo)q",
    R"q(*.user)q",
    R"q(*.userosscache)q",
    R"q(*.sln.docstates)q",
    R"q(*.rsuser)q",
    R"q(~$*)q",
    R"q(*.cab)q",
    R"q(*.msi)q",
    R"q(*.msix)q",
    R"q(*.msm)q",
    R"q(*.msp)q",
    R"q(*.lnk)q",
    R"q(*.gem)q",
    R"q(*.rbc)q",
    R"q(/.config)q",
    R"q(/coverage/)q",
    R"q(/InstalledFiles)q",
    R"q(/pkg/)q",
    R"q(/spec/reports/)q",
    R"q(/spec/examples.txt)q",
    R"q(/test/tmp/)q",
    R"q(/test/version_tmp/)q",
    R"q(/tmp/)q",
    R"q(.byebug_history)q",
    R"q(.dat*)q",
    R"q(.repl_history)q",
    R"q(*.bridgesupport)q",
    R"q(build-iPhoneOS/)q",
    R"q(build-iPhoneSimulator/)q",
    R"q(.yardoc/)q",
    R"q(_yardoc/)q",
    R"q(/doc/)q",
    R"q(/rdoc/)q",
    R"q(/.bundle/)q",
    R"q(/vendor/bundle/)q",
    R"q(/lib/bundler/man/)q",
    R"q(.rvmrc)q",
    R"q(Gemfile.lock)q",
    R"q(*.exe~)q",
    R"q(*.test)q",
    R"q(coverage.*)q",
    R"q(*.coverprofile)q",
    R"q(profile.cov)q",
    R"q(vendor/)q",
    R"q(go.work)q",
    R"q(go.work.sum)q",
    R"q(debug/)q",
    R"q(**/*.rs.bk)q",
    R"q()q",
    R"q(# local)q",
    R"q(!local/keep.txt)q",
    R"q(*.local)q",
    R"q(/scratch/)q",
    R"q(tmp-*)q",
    R"q()q",
    R"q(# end)q",
};

// Ends each entry with a newline, the last one too, so an empty entry becomes a blank line: "a/",
// "", "*.b" gives "a/\n\n*.b\n". With n = 0 the text is empty.
std::string Join(const char* const* lines, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += lines[i];
    text += '\n';
  }
  return text;
}

// A project tree's paths: mostly source files a few folders deep, some in
// build output and dependency folders, some logs and objects.
std::vector<std::string> ProjectPaths(const std::string& root, size_t count) {
  // Of these 14 tops, lib, node_modules, build and dist match folder patterns in kQuirnIgnore, and
  // pkg matches /pkg/ in kGitIgnore. So about 5 in 14 paths lie under a folder that some pattern
  // names. Changing this list shifts the ignored share and makes timings hard to compare with
  // earlier runs.
  const char* tops[] = {
      "src",          "lib",     "app",          "pkg",   "tests", "docs",     "web/components",
      "services/api", "scripts", "node_modules", "build", "dist",  "internal", "tools"};
  // The name cache does not match the pattern /cache/ here, because the leading slash ties that
  // pattern to the project root and these folders sit at least one level below it.
  const char* dirs[] = {"core", "util", "net",  "ui",    "store",  "model",
                        "view", "io",   "auth", "cache", "parser", "render"};
  // Three of the 16 endings are matched by file patterns whatever the folder: .log by *.log, .o by
  // *.o and .pyc by *.py[codz].
  const char* exts[] = {".ts", ".tsx",  ".go", ".py", ".cpp", ".h", ".md",  ".json",
                        ".rs", ".java", ".c",  ".js", ".log", ".o", ".pyc", ".txt"};
  std::vector<std::string> paths;
  // A fixed seed gives the same paths on every run, so results can be compared. It must not be
  // zero: the shifts and xors below would then yield zero for ever.
  uint64_t state = 88172645463325252ull;
  // A xorshift generator returning a number from 0 to n - 1; n must not be zero. Each call
  // advances the shared state, so adding, removing or reordering calls in the loop below changes
  // all the paths that follow.
  auto next = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  for (size_t i = 0; i < count; ++i) {
    std::string p = root + "/" + tops[next(std::size(tops))];
    // Zero to three folders below the top. A depth of 2 could give <root>/src/core/util/file7.ts,
    // a depth of 0 <root>/src/file7.ts.
    const uint64_t depth = next(4);
    for (uint64_t d = 0; d < depth; ++d) {
      p += "/";
      p += dirs[next(std::size(dirs))];
    }
    // The running number makes every path distinct even when folders and ending repeat. The
    // uncached benchmark relies on this.
    p += "/file" + std::to_string(i) + exts[next(std::size(exts))];
    paths.push_back(std::move(p));
  }
  return paths;
}

struct Project {
  std::string dir;
  std::string root;
  std::shared_ptr<quirn::service::IgnoreManager> manager;
  std::vector<std::string> paths;
  // The same paths in the same order as `paths`, without the root and its slash, for the matcher
  // that knows nothing of the root.
  std::vector<std::string> relative;

  // The steps build on each other: folders first, then HOME, then the two ignore files, then the
  // manager that works from them, and the test paths last. The paths are only strings; no files
  // are created for them.
  Project() {
    quirn::log::SetDefault(nullptr);
    dir = quirn::base::MakeTempDir("", "quirn-ignore-bench-").value();
    root = dir + "/project";
    const std::string home = dir + "/home";
    (void)quirn::base::MakeDirs(root, 0755);
    (void)quirn::base::MakeDirs(home, 0755);
    // Changes HOME for the whole process, and does so before the manager is created, so that a
    // lookup of HOME during its construction finds the empty folder and not the user's own
    // settings.
    setenv("HOME", home.c_str(), 1);
    (void)quirn::base::WriteFileAtomic(root + "/.quirnignore",
                                       Join(kQuirnIgnore, std::size(kQuirnIgnore)), 0644);
    (void)quirn::base::WriteFileAtomic(root + "/.gitignore",
                                       Join(kGitIgnore, std::size(kGitIgnore)), 0644);
    // Both ignore files have to be on disk by now, as the manager is handed the project root and
    // not the arrays.
    manager = quirn::service::NewIgnoreManagerWithGitIgnore(root, {}, false, true).value();
    paths = ProjectPaths(root, 50000);
    // The extra 1 drops the slash after the root: <root>/src/file0.ts becomes src/file0.ts. Each
    // path starts with the root and a slash, so the cut is within range.
    for (const std::string& p : paths) relative.push_back(p.substr(root.size() + 1));
  }
  ~Project() { (void)quirn::base::RemoveAll(dir); }
};

// The static is built on the first call and destroyed at normal exit, which is when the temporary
// folder goes away. With a benchmark filter, the first benchmark that does run pays for the setup.
Project& TheProject() {
  static Project project;
  return project;
}

// Walks the full path list in order and starts again at its end. Adding up the results also keeps
// the compiler from dropping the calls.
void BM_ShouldIgnoreUncached(benchmark::State& state) {
  Project& p = TheProject();
  size_t i = 0;
  size_t ignored = 0;
  for (auto _ : state) {
    ignored += p.manager->ShouldIgnore(p.paths[i]) ? 1 : 0;
    if (++i == p.paths.size()) i = 0;
  }
  // The part of all tests that came out as ignored, a check that the rules really took effect: a
  // value near 0 or 1 would mean that the mix of paths or the loading of the patterns had changed.
  // Whole extra passes do not move it, since 100,000 iterations count each path twice.
  state.counters["ignored_share"] =
      static_cast<double>(ignored) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ShouldIgnoreUncached);

// Stays within the first 1,000 paths, far below the 10,000 entries at which the cache is dropped.
// From the second round on, the answers can come from the cache; the first round may still include
// misses, which weigh little over many iterations.
void BM_ShouldIgnoreCached(benchmark::State& state) {
  Project& p = TheProject();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.manager->ShouldIgnore(p.paths[i]));
    if (++i == 1000) i = 0;
  }
}
BENCHMARK(BM_ShouldIgnoreCached);

// Asks about the folder of each path, not the file. Folders repeat far more than files: there are
// at most 14 x (1 + 12 + 144 + 1728) = 26,390 of them for 50,000 paths, so this figure is not
// comparable with the uncached one path for path.
void BM_ShouldTraverseDir(benchmark::State& state) {
  Project& p = TheProject();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& path = p.paths[i];
    // Cuts at the last slash, so <root>/src/core/file7.ts asks about <root>/src/core. The slash
    // after the root guarantees that rfind finds one, and the view borrows from p.paths without
    // copying.
    benchmark::DoNotOptimize(
        p.manager->ShouldTraverseDir(std::string_view(path).substr(0, path.rfind('/'))));
    if (++i == p.paths.size()) i = 0;
  }
}
BENCHMARK(BM_ShouldTraverseDir);

// The gitignore matcher alone over the 400 lines combined.
void BM_MatcherCombinedList(benchmark::State& state) {
  Project& p = TheProject();
  std::vector<std::string> lines;
  // The .gitignore lines go in first, so where both lists match a path, the .quirnignore lines
  // come later and decide.
  for (const char* l : kGitIgnore) lines.emplace_back(l);
  for (const char* l : kQuirnIgnore) lines.emplace_back(l);
  // Compiled once, ahead of the loop, so the figure holds matching only.
  const auto matcher = quirn::gitignore::Matcher::Compile(lines);
  size_t i = 0;
  for (auto _ : state) {
    // Needs the relative form, because patterns such as /pkg/ are tied to the start of the path
    // and would not match behind an absolute root.
    benchmark::DoNotOptimize(matcher.Test(p.relative[i]).excluded);
    if (++i == p.relative.size()) i = 0;
  }
}
BENCHMARK(BM_MatcherCombinedList);

// Reloads the shared manager over and over while the files on disk stay the same. It is registered
// last, and benchmarks run in that order by default, so the others are measured on a manager that
// has not been reloaded yet.
void BM_Reload(benchmark::State& state) {
  Project& p = TheProject();
  for (auto _ : state) p.manager->ReloadProjectIgnores();
}
BENCHMARK(BM_Reload);

}  // namespace

// Supplies main. The shared Project is a static, so its folder is removed after main returns.
BENCHMARK_MAIN();

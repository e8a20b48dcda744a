/*
 * Works out what a project's .quirnignore should hold: a built-in catalogue of gitignore patterns,
 * less those that would hide files git tracks, plus patterns for executable binaries and oversized
 * files found in the tree. scanProjectForIgnoreFindings leads: it asks git for its files, picks
 * the patterns to leave out, walks the tree with the rest as skip rules and collects everything in
 * one IgnoreScanFindings. Printing, rendering and writing then read that object, so the scan has
 * to come first. Without a usable answer from git, the full catalogue applies.
 */
#include "cmd/init_ignore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <set>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/blob/blob.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {
namespace {

// Shared by the writer and by the check for an existing file, so both mean the same path under the
// root.
constexpr std::string_view kIgnoreFileName = ".quirnignore";

// Built once, on the first call, and handed out by reference. The order carries meaning: sections
// are written to the file in this order, and in gitignore rules a later match overrides an earlier
// one, so a line starting with ! must follow the pattern it undoes. Some patterns appear in
// several sections; "*.dll", for one, is listed for C and C++, PowerShell and Go, so deleting it
// from one section does not switch it off.
const std::vector<ignoreSection>& StaticSections() {
  // Each entry is a title, a comment and its patterns. A newline inside the comment starts a new
  // comment line in the file. An empty pattern list is allowed: the Makefile section exists just
  // for its explanation.
  static const std::vector<ignoreSection> sections = {
      {"Hidden files and directories",
       "Quirn ignores dotfiles and dot-directories by default because these are"
       "\n"
       "usually tool caches, local secrets, editor state, or service metadata."
       "\n"
       "Remove this pattern if your project intentionally tracks dotfiles such"
       "\n"
       "as .github/ workflow configuration.",
       {".*"}},
      {"Quirn system", "Quirn's own state directory — never track this.", {".quirn/"}},
      {"Version control systems",
       "Metadata for other VCS tools.",
       {".git/", ".svn/", ".hg/", ".bzr/", "CVS/"}},
      {"Tarnwick and related tools",
       "Conversation history and related tool state.",
       {".tarnwick/"}},
      {"OS files",
       "Filesystem metadata written by macOS, Windows, and Linux.",
       {".DS_Store", ".DS_Store?", "._*", ".Spotlight-V100", ".Trashes", ".fseventsd",
        ".AppleDouble", ".LSOverride", "Thumbs.db", "Thumbs.db:encryptable", "ehthumbs.db",
        "ehthumbs_vista.db", "*.stackdump", "[Dd]esktop.ini", "$RECYCLE.BIN/"}},
      {"Editors and IDEs",
       "Editor state and per-user IDE configuration.",
       {".idea/", ".vscode/", ".vscode-test/", ".cursorindexingignore", "*.swp", "*.swo", "*.swn",
        "*~", "*.bak", ".tern-port", ".sublime-project", ".sublime-workspace", ".project",
        ".classpath", ".settings/", ".metadata/"}},
      {"Logs, runtime files, and local secrets",
       "Generic noise that shows up across every ecosystem.",
       {"*.log", "logs/", "*.pid", "*.pid.lock", "pids/", "*.tmp", "*.temp", "*.cache", ".env",
        ".env.*", ".envrc"}},
      {"JavaScript and TypeScript",
       "Node dependency directories, package-manager state, framework build"
       "\n"
       "output, coverage data, and the TypeScript incremental cache.",
       {"node_modules/",
        "jspm_packages/",
        "web_modules/",
        "bower_components/",
        ".npm/",
        ".pnpm-store/",
        ".pnp.*",
        ".yarn/*",
        "!.yarn/patches",
        "!.yarn/plugins",
        "!.yarn/releases",
        "!.yarn/sdks",
        "!.yarn/versions",
        "npm-debug.log*",
        "yarn-debug.log*",
        "yarn-error.log*",
        "lerna-debug.log*",
        "report.*.json",
        "coverage/",
        "*.lcov",
        ".nyc_output/",
        ".grunt/",
        "build/Release/",
        ".parcel-cache/",
        ".next/",
        "out/",
        ".nuxt/",
        "dist/",
        ".output/",
        ".vuepress/dist/",
        ".temp/",
        ".svelte-kit/",
        "**/.vitepress/dist/",
        "**/.vitepress/cache/",
        ".docusaurus/",
        ".serverless/",
        ".fusebox/",
        ".dynamodb/",
        ".firebase/",
        ".vite/",
        "vite.config.js.timestamp-*",
        "vite.config.ts.timestamp-*",
        "*.tsbuildinfo",
        "*.node"}},
      {"Python",
       "Bytecode, packaging output, virtualenvs, and tool caches.",
       {"__pycache__/",
        "*.py[codz]",
        "*$py.class",
        "*.so",
        ".Python",
        "build/",
        "develop-eggs/",
        "dist/",
        "downloads/",
        "eggs/",
        ".eggs/",
        "lib/",
        "lib64/",
        "parts/",
        "sdist/",
        "var/",
        "wheels/",
        "share/python-wheels/",
        "*.egg-info/",
        ".installed.cfg",
        "*.egg",
        "MANIFEST",
        "*.manifest",
        "*.spec",
        "pip-log.txt",
        "pip-delete-this-directory.txt",
        "htmlcov/",
        ".tox/",
        ".nox/",
        ".coverage",
        ".coverage.*",
        "nosetests.xml",
        "coverage.xml",
        "*.cover",
        "*.py.cover",
        ".hypothesis/",
        ".pytest_cache/",
        "cover/",
        "local_settings.py",
        "db.sqlite3",
        "db.sqlite3-journal",
        "instance/",
        ".webassets-cache/",
        ".scrapy/",
        "docs/_build/",
        ".pybuilder/",
        "target/",
        "venv/",
        ".venv/",
        "env/",
        "ENV/",
        "env.bak/",
        "venv.bak/",
        ".pdm-python",
        ".pdm-build/",
        ".pixi/",
        "__pypackages__/",
        ".mypy_cache/",
        ".dmypy.json",
        "dmypy.json",
        ".pyre/",
        ".pytype/",
        "cython_debug/",
        "tempCodeRunnerFile.py",
        ".ruff_cache/",
        ".pypirc",
        "*.mo",
        "*.pot",
        "celerybeat-schedule",
        "celerybeat.pid",
        "*.rdb",
        "*.aof",
        "*.sage.py",
        ".spyderproject",
        ".spyproject",
        ".ropeproject",
        "/site",
        "marimo/_static/",
        "marimo/_lsp/",
        "__marimo__/",
        ".streamlit/secrets.toml"}},
      {"Jupyter Notebook",
       "Notebook checkpoints and IPython profile state.",
       {".ipynb_checkpoints/", "*/.ipynb_checkpoints/*", "profile_default/", "ipython_config.py",
        ".virtual_documents/"}},
      {"R",
       "Session state, build output, RStudio user files, knitr/Rmd caches,"
       "\n"
       "and local environment variables that often hold secrets.",
       {".Rhistory", ".Rapp.history", ".RData", ".RDataTmp", ".Ruserdata", "*-Ex.R", "/*.tar.gz",
        "/*.Rcheck/", ".Rproj.user/", "vignettes/*.html", "vignettes/*.pdf", ".httr-oauth",
        "*_cache/", "/cache/", "*.utf8.md", "*.knit.md", ".Renviron", "po/*~", "rsconnect/"}},
      {"Java and Kotlin",
       "JVM output, archives, crash logs, Maven/Gradle/Eclipse state.",
       {"*.class",
        "*.jar",
        "*.war",
        "*.nar",
        "*.ear",
        "*.zip",
        "*.tar.gz",
        "*.rar",
        "hs_err_pid*",
        "replay_pid*",
        "*.ctxt",
        ".mtj.tmp/",
        "target/",
        "pom.xml.tag",
        "pom.xml.releaseBackup",
        "pom.xml.versionsBackup",
        "pom.xml.next",
        "release.properties",
        "dependency-reduced-pom.xml",
        "buildNumber.properties",
        ".mvn/timing.properties",
        ".gradle/",
        "**/build/",
        "gradle-app.setting",
        ".gradletasknamecache",
        ".kotlin/"}},
      {"Scala",
       "Compiled output, sbt/Bloop/Metals build-server caches, JVM crash logs.",
       {"*.class", "*.tasty", "hs_err_pid*", "target/", ".bsp/", ".bloop/", ".metals/",
        "project/project/", "project/target/"}},
      {"C and C++",
       "Object files, precompiled headers, shared libraries, executables,"
       "\n"
       "and build directories.",
       {"*.d",
        "*.slo",
        "*.lo",
        "*.o",
        "*.ko",
        "*.obj",
        "*.gch",
        "*.pch",
        "*.ilk",
        "*.pdb",
        "*.so",
        "*.so.*",
        "*.dylib",
        "*.dll",
        "*.lai",
        "*.la",
        "*.a",
        "*.lib",
        "*.dwo",
        "*.exe",
        "*.out",
        "*.app",
        "*.elf",
        "*.map",
        "*.exp",
        "*.hex",
        "*.i*86",
        "*.x86_64",
        "Build/",
        "build-*/",
        "vcpkg_installed/",
        "Testing/",
        ".cache/",
        "*.dSYM/",
        "*.su",
        "*.idb",
        "*.mod",
        "*.smod",
        "*.cmd",
        ".tmp_versions/",
        "modules.order",
        "Module.symvers",
        "Mkfile.old",
        "dkms.conf"}},
      {"CMake",
       "CMake-generated state. The Makefile that CMake produces is intentionally"
       "\n"
       "not listed — `make` projects track their Makefile by hand, and we cannot"
       "\n"
       "tell the two cases apart from static patterns. Delete the Makefile by"
       "\n"
       "path from the scan output if CMake is generating one in your tree.",
       {"CMakeLists.txt.user", "CMakeCache.txt", "CMakeFiles/", "CMakeScripts/",
        "cmake_install.cmake", "install_manifest.txt", "compile_commands.json",
        "CTestTestfile.cmake", "_deps/", "CMakeUserPresets.json", "cmake-build-*/"}},
      {"Makefile generated output",
       "Quirn never ignores `Makefile` by default — plain `make` projects track"
       "\n"
       "it by hand, and guessing wrong from a static pattern would silently drop"
       "\n"
       "real source from history. If yours is generated (CMake, autotools, etc.)"
       "\n"
       "add `Makefile` here manually.",
       {}},
      {"PHP",
       "Composer/Laravel state and common PHP local files.",
       {"/vendor/",
        "composer.phar",
        "composer.lock",
        "/public/build/",
        "bootstrap/compiled.php",
        "app/storage/",
        "public/storage",
        "public/hot",
        "public_html/storage",
        "public_html/hot",
        "storage/*.key",
        "/storage/pail/",
        ".env.backup",
        ".env.production",
        "Homestead.yaml",
        "Homestead.json",
        "auth.json",
        "/.vagrant/",
        ".phpunit.result.cache",
        ".phpactor.json"}},
      {"C# and .NET",
       "Build output, NuGet/.NET artifacts, test/coverage, VS user state.",
       {"[Dd]ebug/",
        "[Dd]ebugPublic/",
        "[Rr]elease/",
        "[Rr]eleases/",
        "x64/",
        "x86/",
        "[Ww][Ii][Nn]32/",
        "[Aa][Rr][Mm]/",
        "[Aa][Rr][Mm]64/",
        "bld/",
        "[Bb]in/",
        "[Oo]bj/",
        "[Ll]og/",
        "[Ll]ogs/",
        "project.lock.json",
        "project.fragment.lock.json",
        "artifacts/",
        ".artifacts/",
        "ScaffoldingReadMe.txt",
        "*.nupkg",
        "*.snupkg",
        "CodeCoverage/",
        "*.binlog",
        "[Tt]est[Rr]esult*/",
        "[Bb]uild[Ll]og.*",
        "*.VisualState.xml",
        "TestResult.xml",
        "nunit-*.xml",
        "*.trx",
        "BenchmarkDotNet.Artifacts/",
        "*.received.*",
        ".vs/",
        "*.suo",
        "*.user",
        "*.userosscache",
        "*.sln.docstates",
        "*.rsuser",
        "~$*"}},
      {"Windows and Batchfile",
       "Windows installer/shortcut artifacts beyond the OS noise above.",
       {"*.cab", "*.msi", "*.msix", "*.msm", "*.msp", "*.lnk"}},
      {"Ruby",
       "Gem packages, RubyMotion/build output, docs, bundler state.",
       {"*.gem",
        "*.rbc",
        "/.config",
        "/coverage/",
        "/InstalledFiles",
        "/pkg/",
        "/spec/reports/",
        "/spec/examples.txt",
        "/test/tmp/",
        "/test/version_tmp/",
        "/tmp/",
        ".byebug_history",
        ".dat*",
        ".repl_history",
        "build/",
        "*.bridgesupport",
        "build-iPhoneOS/",
        "build-iPhoneSimulator/",
        ".yardoc/",
        "_yardoc/",
        "/doc/",
        "/rdoc/",
        "/.bundle/",
        "/vendor/bundle/",
        "/lib/bundler/man/",
        ".rvmrc",
        "Gemfile.lock"}},
      {"PowerShell", "Packaged modules and generated .NET assemblies.", {"*.zip", "*.dll"}},
      {"Go",
       "Compiled binaries, test/coverage output, workspace state.",
       {"*.exe", "*.exe~", "*.dll", "*.so", "*.dylib", "*.test", "*.out", "coverage.*",
        "*.coverprofile", "profile.cov", "vendor/", "go.work", "go.work.sum"}},
      {"Rust",
       "Cargo build output, rustfmt backups, cargo-mutants output, and rustc"
       "\n"
       "internal-error dumps. Cargo.lock is not listed — binaries track it,"
       "\n"
       "libraries don't, and static guessing would pick wrong.",
       {"target/", "debug/", "**/*.rs.bk", "**/mutants.out*/", "rustc-ice-*.txt"}},
      {"Swift and Objective-C",
       "Xcode user state, derived data, SwiftPM/Pods/Carthage, fastlane.",
       {"xcuserdata/",
        "*.hmap",
        "*.ipa",
        "*.dSYM.zip",
        "*.dSYM",
        "timeline.xctimeline",
        "playground.xcworkspace",
        ".build/",
        "Packages/",
        "Package.pins",
        "Package.resolved",
        "*.xcodeproj",
        ".swiftpm/",
        "Pods/",
        "*.xcworkspace",
        "Carthage/Checkouts",
        "Carthage/Build/",
        "fastlane/report.xml",
        "fastlane/Preview.html",
        "fastlane/screenshots/**/*.png",
        "fastlane/test_output"}},
      {"Dart and Flutter",
       "Pub package state, Flutter build output, and generated plugin"
       "\n"
       "registrant files for each target platform. Android signing, iOS Pods,"
       "\n"
       "and desktop plugin state are listed explicitly so Flutter apps don't"
       "\n"
       "leak them. dart2js *.js output is deliberately omitted — a static"
       "\n"
       "`*.js` rule would over-match every Node/TypeScript project.",
       {".dart_tool/",
        ".packages",
        ".packages.generated",
        ".pub-preload-cache/",
        ".pub/",
        ".flutter-plugins",
        ".flutter-plugins-dependencies",
        "**/generated_plugin_registrant.dart",
        "pubspec.lock",
        "doc/api/",
        "**/doc/api/",
        "app.*.symbols",
        ".buildlog/",
        ".history",
        "flutter_*.png",
        "linked_*.ds",
        "unlinked.ds",
        "unlinked_spec.ds",
        "**/android/**/gradle-wrapper.jar",
        "**/android/captures/",
        "**/android/gradlew",
        "**/android/gradlew.bat",
        "**/android/local.properties",
        "**/android/**/GeneratedPluginRegistrant.java",
        "**/android/key.properties",
        "*.jks",
        "**/ios/Flutter/.last_build_id",
        "**/ios/Flutter/App.framework",
        "**/ios/Flutter/Flutter.framework",
        "**/ios/Flutter/Flutter.podspec",
        "**/ios/Flutter/Generated.xcconfig",
        "**/ios/Flutter/ephemeral",
        "**/ios/Flutter/app.flx",
        "**/ios/Flutter/app.zip",
        "**/ios/Flutter/flutter_assets/",
        "**/ios/Flutter/flutter_export_environment.sh",
        "**/ios/ServiceDefinitions.json",
        "**/ios/Runner/GeneratedPluginRegistrant.*",
        "**/macos/Flutter/GeneratedPluginRegistrant.swift",
        "**/macos/Flutter/ephemeral",
        "**/windows/flutter/generated_plugin_registrant.cc",
        "**/windows/flutter/generated_plugin_registrant.h",
        "**/windows/flutter/generated_plugins.cmake",
        "**/linux/flutter/generated_plugin_registrant.cc",
        "**/linux/flutter/generated_plugin_registrant.h",
        "**/linux/flutter/generated_plugins.cmake"}},
      {"Lua",
       "Luarocks output and compiled shared-library artifacts.",
       {"luac.out", "*.src.rock", "*.os", "*.def"}},
      {"Erlang",
       "Compiled BEAM bytecode, Dialyzer PLTs, crash dumps, rebar 2/3 state.",
       {".eunit", "*.beam", "*.plt", "erl_crash.dump", ".concrete/DEV_MODE", ".rebar", ".rebar3",
        "_build/", "_checkouts/", "ebin/*.beam", "deps"}},
      {"Elixir",
       "Mix build output, Hex deps, generated docs, coverage, LS state, and"
       "\n"
       "local secrets. Shares BEAM artifacts (*.beam, erl_crash.dump) with the"
       "\n"
       "Erlang section above.",
       {"/_build", "/cover", "/deps", "/doc", "/.fetch", "erl_crash.dump", "*.ez", "*.beam",
        "/config/*.secret.exs", ".elixir_ls/"}},
      {"HTML and static sites",
       "Jekyll/GitHub Pages output and cache.",
       {"_site/", ".sass-cache/", ".jekyll-cache/", ".jekyll-metadata"}},
      {"CSS and Sass",
       "Source-map output generated during builds.",
       {"*.css.map", "*.sass.map", "*.scss.map"}},
      {"Terraform and OpenTofu",
       "State files and .tfvars files frequently hold credentials, passwords,"
       "\n"
       "and private keys — never commit them. OpenTofu uses the same filenames"
       "\n"
       "so one section covers both. .terraform.lock.hcl is intentionally left"
       "\n"
       "trackable (it's a dependency lock).",
       {".terraform/", "*.tfstate", "*.tfstate.*", "crash.log", "crash.*.log", "*.tfvars",
        "*.tfvars.json", "override.tf", "override.tf.json", "*_override.tf", "*_override.tf.json",
        ".terraform.tfstate.lock.info", ".terraformrc", "terraform.rc"}},
      {"Ansible",
       "Retry files, local cache, and vault password files. Vault password"
       "\n"
       "files decrypt your vault secrets — never commit them.",
       {"*.retry", ".vault_pass", "vault_password_file", ".ansible/"}},
      {"Pulumi",
       "Pulumi CLI local cache. Stack configs (Pulumi.<stack>.yaml) are"
       "\n"
       "intentionally tracked — secrets in them are encrypted.",
       {".pulumi/"}},
      {"Packer",
       "Cache, crash logs, variables files (often secrets), built box artifacts.",
       {"packer_cache/", "*.pkrvars.hcl", "*.box"}},
      {"Vagrant", "Local VM state created by `vagrant up`.", {".vagrant/"}},
      {"AWS CDK",
       "Synthesized CloudFormation output and the CDK staging directory.",
       {"cdk.out/", ".cdk.staging/"}},
  };
  return sections;
}

// The names of a folder in byte order; none when it cannot be read.
std::vector<std::string> SortedEntries(int dir_fd) {
  // Takes over dir_fd on either path: closedir releases it after a successful fdopendir, and the
  // failure branch closes it by hand. The caller must not use the descriptor again.
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return names;
  }
  // The end of the folder and a read error both end the loop, so a failing read gives the names
  // collected so far.
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Copies the name, because the entry belongs to the stream and a later readdir may overwrite
    // it.
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir returns names in whatever order the file system keeps them; sorting makes two scans of
  // the same tree list their findings alike.
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the regular file at `name` in `dir_fd` holds binary content. The
// file is opened without following links and checked again after opening,
// so a file swapped for a link or a FIFO meanwhile is not read.
bool RegularFileLooksBinary(int dir_fd, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
  // when the name is a FIFO.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Judges the file actually opened, not the name Walk looked at earlier. Walk handles files of
  // kMaxExecutableReadSize or more by size alone, so the size test here catches a file that has
  // grown since, and it bounds the buffer below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= kMaxExecutableReadSize) {
    ::close(fd);
    return false;
  }
  std::string content;
  // The buffer has the size fstat reported; bytes appended after that moment are not read.
  content.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  bool ok = true;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // the file ends.
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      // An interrupted read has transferred nothing and is simply repeated.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;  // shrank meanwhile: judge what is there
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that cannot be read to the end is not reported as binary, the same answer as for one
  // that cannot be opened.
  if (!ok) return false;
  // Cuts off the zero bytes that resize put in. Without this, a file that shrank from 100 to 40
  // bytes would be judged with 60 bytes it does not contain.
  content.resize(got);
  return blob::IsBlobContent(content);
}

// Walks the tree depth first and adds to the findings. It holds both members by reference, so the
// matcher and the findings must outlive it; the scan uses it as a temporary for a single Walk.
struct Scanner {
  const gitignore::Matcher& skip;
  IgnoreScanFindings& out;

  // `dir_fd` is owned and closed here; `rel` is the folder's relative path
  // ("" for the root).
  void Walk(int dir_fd, const std::string& rel) {
    // SortedEntries consumes dir_fd, yet the entries must still be looked up relative to this
    // folder, so a duplicate is kept for fstatat and openat.
    const int keep_fd = ::dup(dir_fd);  // fdopendir takes dir_fd
    if (keep_fd < 0) {
      ::close(dir_fd);
      return;
    }
    // The listing is complete and its stream closed before the first entry is handled. Each level
    // of the recursion therefore holds one open descriptor, keep_fd, and a path ten folders deep
    // needs about ten.
    for (const std::string& name : SortedEntries(dir_fd)) {
      // Paths carry no leading slash: "src" at the root, then "src/main.c" below it. Git lists its
      // files in the same form.
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      // The link itself is examined, not its target. An entry that vanished since the listing is
      // passed over without an error.
      if (::fstatat(keep_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      // Tested before descending, so an excluded folder such as node_modules is never opened and
      // costs one lookup however large it is.
      if (skip.Test(path, is_dir).excluded) continue;
      if (is_dir) {
        const int sub =
            ::openat(keep_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A folder that cannot be opened, or that was swapped for a link since the check above, is
        // left out silently. The callee closes sub.
        if (sub >= 0) Walk(sub, path);
        continue;
      }
      // The daemon's own temporary files, which a crash can leave behind.
      if (name.find(".quirn-tmp") != std::string::npos ||
          name.find(".ambrel-tmp") != std::string::npos) {
        continue;
      }
      // Counted before the checks below, so links, oversized files and binaries are part of the
      // number.
      ++out.FileCount;
      // Links, FIFOs, sockets and devices are counted but never read: a link
      // may lead to /dev/zero or out of the tree, a FIFO blocks a reader.
      if (!S_ISREG(st.st_mode)) continue;
      // The limit itself still passes; a file has to be larger to be listed. Such a file goes on
      // to the next entry, so it is never listed as an executable binary too.
      if (st.st_size > kMaxTrackableFileSize) {
        out.OversizedFiles.push_back(path);
        continue;
      }
      // One execute bit, whether for owner, group or others, is enough to go on. Binary files
      // without one, such as images, are counted but not reported.
      if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
      // The size test comes first and short-circuits: a large executable is taken for binary
      // without being read, and only smaller ones have their content examined.
      if (st.st_size >= kMaxExecutableReadSize || RegularFileLooksBinary(keep_fd, name)) {
        out.ExecutableBinaries.push_back(path);
      }
    }
    ::close(keep_fd);
  }
};

// Adds one section to the text: title, comment, patterns and a blank line to separate it from the
// next.
void AppendSection(std::string& text, const ignoreSection& section) {
  text += "# " + section.title + "\n";
  if (!section.comment.empty()) {
    std::string_view rest = section.comment;
    // Puts the comment marker in front of each line of the comment. For "a\nb" this writes "# a"
    // and "# b"; without the split, "b" would land in the file as a pattern.
    for (;;) {
      const size_t nl = rest.find('\n');
      text += "# ";
      // On the last line nl is npos, and substr then returns the whole remainder.
      text += rest.substr(0, nl);
      text += "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  for (const std::string& p : section.patterns) text += p + "\n";
  text += "\n";
}

// Prints at most five paths and sums up the others: for seven paths, five lines and "... and 2
// more". line_for is called just for the paths shown, so a costly one, such as the size lookup in
// printIgnoreScanFindings, runs five times at most.
void PrintFirstFive(const std::vector<std::string>& paths, auto&& line_for) {
  const size_t shown = std::min<size_t>(paths.size(), 5);
  for (size_t i = 0; i < shown; ++i) ui::PrintWarning("{}", line_for(paths[i]));
  if (paths.size() > 5) ui::PrintWarning("  ... and {} more", paths.size() - 5);
  ui::PrintInfo("→ Will add patterns to .quirnignore");
  ui::Println();
}

}  // namespace

// Returns a copy, so renderAmbrelIgnoreFile can erase patterns from it without changing the shared
// catalogue.
std::vector<ignoreSection> staticIgnoreSections() { return StaticSections(); }

namespace {

bool LeftOut(const std::vector<TrackedPattern>& left_out, std::string_view pattern) {
  return std::any_of(left_out.begin(), left_out.end(),
                     [&](const TrackedPattern& t) { return t.Pattern == pattern; });
}

// Compiles the catalogue without the given patterns. Since the comparison is by text, a pattern
// that several sections share disappears from all of them at once.
gitignore::Matcher SkipMatcherWithout(const std::vector<TrackedPattern>& left_out) {
  std::vector<std::string> lines;
  for (const ignoreSection& s : StaticSections()) {
    for (const std::string& p : s.patterns) {
      if (!LeftOut(left_out, p)) lines.push_back(p);
    }
  }
  // Added after the filter and at the end, so the walk stays out of both folders even when
  // left_out names their patterns.
  lines.emplace_back(".quirn/");
  lines.emplace_back(".git/");
  return gitignore::Matcher::Compile(lines);
}

}  // namespace

// The complete catalogue, with no regard to what git tracks.
gitignore::Matcher staticSkipMatcher() { return SkipMatcherWithout({}); }

// Finds the built-in patterns that would hide files git already has, with a file count and one
// example for each. An ignore file with such a pattern would keep committed files out of the
// history.
std::vector<TrackedPattern> patternsHidingTrackedFiles(const std::vector<std::string>& tracked) {
  std::vector<TrackedPattern> found;
  if (tracked.empty()) return found;
  // Flattened in file order, duplicates included, because the order decides which pattern wins.
  std::vector<std::string> fixed;
  for (const ignoreSection& s : StaticSections()) {
    fixed.insert(fixed.end(), s.patterns.begin(), s.patterns.end());
  }
  // A path's verdict names only its deciding pattern; once that one is out,
  // another may decide, so the lookups repeat until none hides a file.
  for (;;) {
    std::vector<std::string> lines;
    for (const std::string& p : fixed) {
      if (!LeftOut(found, p)) lines.push_back(p);
    }
    const gitignore::Matcher rules = gitignore::Matcher::Compile(lines);
    // Keyed by pattern text, so the files that one pattern decides in this round add up in a
    // single entry.
    std::map<std::string, TrackedPattern> round;
    for (const std::string& path : tracked) {
      gitignore::Match m = rules.Test(path);
      // An exclusion that names no pattern offers nothing to leave out and is passed over.
      if (!m.excluded || m.pattern == nullptr) continue;
      TrackedPattern& t = round[m.pattern->line];
      // The first file seen becomes the example; later ones only raise the count.
      if (t.Files++ == 0) {
        t.Pattern = m.pattern->line;
        t.Example = path;
      }
    }
    // The loop is bound to end: a round that finds something removes at least one pattern text
    // from the next, and the catalogue is finite.
    if (round.empty()) break;
    for (auto& [pattern, t] : round) found.push_back(std::move(t));
  }
  // In file order, as the user reads the file.
  std::vector<TrackedPattern> ordered;
  for (const std::string& p : fixed) {
    for (TrackedPattern& t : found) {
      // A pattern listed in several sections turns up here several times; the second condition
      // keeps its first place only.
      if (t.Pattern == p && !LeftOut(ordered, p)) ordered.push_back(t);
    }
  }
  return ordered;
}

// Lists the paths in git's index under root, relative to root. An empty list may mean that nothing
// is tracked or that git gave no answer; callers treat the two alike.
std::vector<std::string> gitTrackedFiles(const std::string& root) {
  base::ProcessOptions options;
  options.dir = root;
  // Limits the call to a minute, so a git process that hangs cannot hold up the init for good.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // With -z the names end in NUL and come unquoted, so blanks, newlines and non-ASCII characters
  // in a path arrive unchanged.
  auto listed = base::Run(ctx, {"git", "ls-files", "-z", "--cached"}, options);
  cancel();
  std::vector<std::string> paths;
  // A missing git, a folder outside a repository and a timeout all end here, and then no built-in
  // pattern is left out.
  if (!listed || !listed->Success()) return paths;
  std::string_view rest = listed->stdout_text;
  // Splits at the NUL bytes: "a\0b\0" gives a and b, and the final NUL leaves nothing over.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view path = rest.substr(0, end);
    if (!path.empty()) paths.emplace_back(path);
    // A last name without its NUL has already been added above; there is just nothing left to
    // remove.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return paths;
}

// Tells the user which patterns they might expect in the file and will not find, with the reason.
void printTrackedPatterns(const std::vector<TrackedPattern>& patterns) {
  if (patterns.empty()) return;
  ui::PrintInfo("Left out of .quirnignore because they match files git tracks:");
  for (const TrackedPattern& t : patterns) {
    // Files includes the example, so for four files the line names one of them "and 3 more".
    if (t.Files > 1) {
      ui::PrintInfo("  - {} ({} and {} more)", t.Pattern, t.Example, t.Files - 1);
    } else {
      ui::PrintInfo("  - {} ({})", t.Pattern, t.Example);
    }
  }
  ui::PrintInfo("  Add any of them to .quirnignore by hand to stop recording those files.");
}

// Gathers everything the ignore file depends on. Apart from git's own work it only reads, so
// nothing in the project has changed when it returns.
Result<IgnoreScanFindings> scanProjectForIgnoreFindings(const std::string& root) {
  IgnoreScanFindings findings;
  const std::vector<std::string> tracked = gitTrackedFiles(root);
  // Has to come before the walk, whose skip rules depend on it. If git tracks something under
  // dist/, that pattern is dropped and the walk enters the folder instead of passing it by.
  findings.TrackedPatterns = patternsHidingTrackedFiles(tracked);
  const gitignore::Matcher skip = SkipMatcherWithout(findings.TrackedPatterns);
  // Unlike the folders below it, the root may be a link, since the user named it themselves.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a root that cannot be opened fails the scan; trouble deeper in the tree leaves entries
  // out.
  if (fd < 0) return Fail(Wrap(base::PathError("open", root, errno), "walk failed"));
  // Hands over fd, which Walk closes, so there is no close here.
  Scanner{skip, findings}.Walk(fd, "");
  // Committed binaries are the project's own: their patterns would hide them.
  findings.ExecutableBinaryPatterns = generatePatternsForFiles(findings.ExecutableBinaries);
  if (!tracked.empty()) {
    // Tries each generated pattern by itself against git's files and drops it as a whole if it
    // hides even one. Suppose three binaries produced "tools/" and git tracks tools/run.sh: the
    // pattern goes, and tools/run.sh becomes its example.
    std::erase_if(findings.ExecutableBinaryPatterns, [&](const std::string& pattern) {
      const gitignore::Matcher one = gitignore::Matcher::Compile({std::string_view(pattern)});
      TrackedPattern hidden{pattern, 0, ""};
      for (const std::string& path : tracked) {
        if (!one.Excluded(path)) continue;
        if (hidden.Files++ == 0) hidden.Example = path;
      }
      if (hidden.Files == 0) return false;
      // Joins the built-in patterns in the same list, so printTrackedPatterns explains both kinds.
      // The predicate runs once for each pattern, so none is added twice by this call.
      findings.TrackedPatterns.push_back(std::move(hidden));
      return true;
    });
  }
  findings.OversizedPatterns = generatePatternsForFiles(findings.OversizedFiles);
  return findings;
}

// Gives each path as its own pattern, except that three or more files directly in one folder are
// replaced by that folder. "bin/a", "bin/b", "bin/c" and "x" become "bin/" and "x".
std::vector<std::string> generatePatternsForFiles(const std::vector<std::string>& paths) {
  auto parent = [](std::string_view p) -> std::string_view {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view(".") : p.substr(0, slash);
  };
  // Counts by immediate parent, so "a/x/1", "a/y/2" and "a/z/3" stay three patterns. The keys are
  // views into paths, which outlives the map.
  std::map<std::string_view, int> per_dir;
  for (const std::string& p : paths) ++per_dir[parent(p)];
  // A set, because each file of a collapsed folder inserts the same folder pattern again. It also
  // returns the patterns sorted.
  std::set<std::string> patterns;
  for (const std::string& p : paths) {
    const std::string_view dir = parent(p);
    if (dir != "." && per_dir[dir] >= 3) {
      // The trailing slash limits the pattern to folders, and it covers whatever else that folder
      // holds.
      patterns.insert(std::string(dir) + "/");
    } else {
      patterns.insert(p);
    }
  }
  return {patterns.begin(), patterns.end()};
}

// Produces the file's text without touching the disk. With null findings it is the plain
// catalogue; otherwise patterns are taken out and up to two sections added at the end.
std::string renderAmbrelIgnoreFile(const IgnoreScanFindings* findings, std::string_view generator) {
  std::vector<ignoreSection> sections = staticIgnoreSections();
  if (findings != nullptr && !findings->TrackedPatterns.empty()) {
    // A section that loses its last pattern still appears with its title and comment.
    for (ignoreSection& s : sections) {
      std::erase_if(s.patterns,
                    [&](const std::string& p) { return LeftOut(findings->TrackedPatterns, p); });
    }
  }
  if (findings != nullptr && !findings->ExecutableBinaryPatterns.empty()) {
    // The title counts files, not patterns: three binaries in one folder read "(3 files)" above a
    // single line.
    sections.push_back({
        fmt::format("Executable binaries found during init ({} files)",
                    findings->ExecutableBinaries.size()),
        "Files with the executable bit set whose content looked binary during\n"
        "the initial scan. Quirn stores binaries through the blob path, but these\n"
        "are noisy to track for most projects — remove any entries you actually\n"
        "want versioned.",
        findings->ExecutableBinaryPatterns,
    });
  }
  if (findings != nullptr && !findings->OversizedPatterns.empty()) {
    // The limit is formatted from the constant that Walk compares with, so the text in the file
    // follows a change of that value.
    sections.push_back({
        fmt::format("Files too large for Quirn found during init ({} files)",
                    findings->OversizedFiles.size()),
        fmt::format("Files larger than {} bytes cannot be tracked by Quirn and were\n"
                    "flagged during the initial scan.",
                    kMaxTrackableFileSize),
        findings->OversizedPatterns,
    });
  }
  std::string text;
  text += "# Quirn ignore file\n";
  text += fmt::format("# Uses gitignore syntax — see {}\n", kGitIgnoreDocsURL);
  text += fmt::format("# Generated by: {}\n", generator);
  text +=
      "#\n"
      "# Patterns here keep noisy files (tool caches, build output, package\n"
      "# manager state, local secrets) out of Quirn's tracked history. Edit\n"
      "# freely — sections are grouped by topic so you can remove what does\n"
      "# not apply to your project.\n"
      "#\n"
      "# Quirn also respects the project-root .gitignore when respectGitIgnore\n"
      "# is true in .quirn/config.json (the default). Nested .gitignore files\n"
      "# are not read. Patterns in this file are applied after .gitignore, so\n"
      "# you can use ! patterns here to re-include a Git-ignored path.\n"
      "\n";
  for (const ignoreSection& s : sections) AppendSection(text, s);
  return text;
}

// Replaces an existing file without asking. The callers see to that: initializeAmbrel generates
// only when no file is found, and ensureAmbrelIgnore asks and moves the old one away first.
Status writeAmbrelIgnoreFile(const std::string& root, const IgnoreScanFindings* findings,
                             std::string_view generator) {
  base::AtomicWriteOptions options;
  // A name the temporary-file rule ignores, so a running watcher records nothing.
  options.temp_prefix = ".quirnignore.tmp.";
  if (auto s = base::WriteFileAtomic(base::path::Join(root, kIgnoreFileName),
                                     renderAmbrelIgnoreFile(findings, generator), 0644, options);
      !s) {
    return Fail(Wrap(s.error(), "failed to create .quirnignore"));
  }
  return Ok();
}

// Reports the scan on the terminal and changes nothing. The root is needed to look sizes up again,
// since the findings hold relative paths only.
void printIgnoreScanFindings(const std::string& root, const IgnoreScanFindings& findings) {
  ui::Println();
  ui::PrintInfo("📊 Scan Results:");
  // Marked as approximate because the count includes links and oversized files, and was taken
  // before the patterns generated from this scan apply.
  ui::PrintInfo("  Estimated trackable files: ~{}", findings.FileCount);
  ui::Println();
  if (!findings.ExecutableBinaries.empty()) {
    ui::PrintWarning("⚠ Found {} executable binary files (showing first 5):",
                     findings.ExecutableBinaries.size());
    PrintFirstFive(findings.ExecutableBinaries,
                   [](const std::string& p) { return fmt::format("  - {}", p); });
  }
  if (!findings.OversizedFiles.empty()) {
    ui::PrintWarning("⚠ Found {} files too large for Quirn (showing first 5):",
                     findings.OversizedFiles.size());
    PrintFirstFive(findings.OversizedFiles, [&](const std::string& p) {
      struct stat st {};
      // The file may have gone since the scan; it is then listed without a size. A file of
      // 15728640 bytes is shown as 15.0MB.
      if (::stat(base::path::Join(root, p).c_str(), &st) == 0) {
        return fmt::format("  - {} ({:.1f}MB)", p,
                           static_cast<double>(st.st_size) / 1024.0 / 1024.0);
      }
      return fmt::format("  - {}", p);
    });
  }
}

// Creates the file when there is none and otherwise replaces it only after a yes. The answer comes
// from the given stream, so a caller can supply something other than the terminal.
Status ensureAmbrelIgnore(const std::string& root, const IgnoreScanFindings& findings,
                          std::istream& in) {
  const std::string path = base::path::Join(root, kIgnoreFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ui::PrintStep("Creating .quirnignore with project-specific patterns");
  } else {
    ui::Println();
    ui::PrintInfo("Regenerate .quirnignore? [y/N]: ");
    std::string answer;
    // At the end of the input the answer stays empty, which counts as no, so a run without a
    // terminal keeps the existing file.
    std::getline(in, answer);
    // Going through unsigned char matters because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char. Together with the trim below, " Yes " is accepted as
    // "yes".
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view trimmed = base::TrimSpace(answer);
    if (trimmed != "y" && trimmed != "yes") {
      ui::PrintInfo("✓ Using existing .quirnignore");
      return Ok();
    }
    const std::string backup = path + ".backup";
    // Moves the old file aside before the new one is written, so its content remains under the
    // backup name if the write fails. rename replaces an earlier backup, so just the latest one is
    // kept.
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return Fail(
          Wrap(base::PathError("rename", path, errno), "failed to backup existing .quirnignore"));
    }
    ui::PrintInfo("✓ Backed up existing .quirnignore to {}", backup);
    ui::PrintStep("Regenerating .quirnignore with project-specific patterns");
  }
  if (auto s = writeAmbrelIgnoreFile(root, &findings, "quirn init track-existing"); !s) {
    return Fail(Wrap(s.error(), "failed to create .quirnignore"));
  }
  ui::PrintSuccess("Created .quirnignore");
  printTrackedPatterns(findings.TrackedPatterns);
  // Counts the lines that come from this project's scan; the built-in catalogue is not included.
  const size_t generated =
      findings.ExecutableBinaryPatterns.size() + findings.OversizedPatterns.size();
  if (generated > 0) {
    ui::PrintInfo("  ✓ Includes {} project-specific patterns from scan", generated);
  }
  ui::PrintInfo("  Review and customize: {}", path);
  return Ok();
}

// The form used by the track-existing command, which asks on standard input.
Status ensureAmbrelIgnore(const std::string& root, const IgnoreScanFindings& findings) {
  return ensureAmbrelIgnore(root, findings, std::cin);
}

}  // namespace quirn::cmd

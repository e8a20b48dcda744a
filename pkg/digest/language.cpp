#include "pkg/digest/language.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include "pkg/base/strings.h"

namespace quirn::digest::language {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text after the last "." of a base name that does not begin with it;
// empty when there is none.
std::string_view Extension(std::string_view base) {
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot + 1);
}

// Languages by extension, lower case.
const std::map<std::string, std::string, std::less<>>& Extensions() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"go", "Go"},
      {"py", "Python"},
      {"pyi", "Python"},
      {"pyw", "Python"},
      {"js", "JavaScript"},
      {"mjs", "JavaScript"},
      {"cjs", "JavaScript"},
      {"jsx", "JavaScript"},
      {"ts", "TypeScript"},
      {"mts", "TypeScript"},
      {"cts", "TypeScript"},
      {"tsx", "TSX"},
      {"java", "Java"},
      {"kt", "Kotlin"},
      {"kts", "Kotlin"},
      {"scala", "Scala"},
      {"groovy", "Groovy"},
      {"gradle", "Gradle"},
      {"c", "C"},
      {"h", "C"},
      {"cc", "C++"},
      {"cpp", "C++"},
      {"cxx", "C++"},
      {"c++", "C++"},
      {"hh", "C++"},
      {"hpp", "C++"},
      {"hxx", "C++"},
      {"ipp", "C++"},
      {"m", "Objective-C"},
      {"mm", "Objective-C++"},
      {"cs", "C#"},
      {"fs", "F#"},
      {"vb", "Visual Basic .NET"},
      {"rs", "Rust"},
      {"rb", "Ruby"},
      {"rake", "Ruby"},
      {"gemspec", "Ruby"},
      {"php", "PHP"},
      {"swift", "Swift"},
      {"dart", "Dart"},
      {"lua", "Lua"},
      {"pl", "Perl"},
      {"pm", "Perl"},
      {"r", "R"},
      {"jl", "Julia"},
      {"ex", "Elixir"},
      {"exs", "Elixir"},
      {"erl", "Erlang"},
      {"hrl", "Erlang"},
      {"hs", "Haskell"},
      {"ml", "OCaml"},
      {"mli", "OCaml"},
      {"clj", "Clojure"},
      {"cljs", "Clojure"},
      {"elm", "Elm"},
      {"zig", "Zig"},
      {"nim", "Nim"},
      {"v", "V"},
      {"sh", "Shell"},
      {"bash", "Shell"},
      {"zsh", "Shell"},
      {"fish", "fish"},
      {"ps1", "PowerShell"},
      {"bat", "Batchfile"},
      {"cmd", "Batchfile"},
      {"sql", "SQL"},
      {"html", "HTML"},
      {"htm", "HTML"},
      {"css", "CSS"},
      {"scss", "SCSS"},
      {"sass", "Sass"},
      {"less", "Less"},
      {"vue", "Vue"},
      {"svelte", "Svelte"},
      {"md", "Markdown"},
      {"markdown", "Markdown"},
      {"rst", "reStructuredText"},
      {"tex", "TeX"},
      {"json", "JSON"},
      {"jsonc", "JSON"},
      {"json5", "JSON5"},
      {"yaml", "YAML"},
      {"yml", "YAML"},
      {"toml", "TOML"},
      {"xml", "XML"},
      {"xsd", "XML"},
      {"xsl", "XML"},
      {"plist", "XML"},
      {"csproj", "XML"},
      {"ini", "INI"},
      {"cfg", "INI"},
      {"properties", "INI"},
      {"proto", "Protocol Buffer"},
      {"graphql", "GraphQL"},
      {"gql", "GraphQL"},
      {"tf", "HCL"},
      {"hcl", "HCL"},
      {"cmake", "CMake"},
      {"mk", "Makefile"},
      {"mak", "Makefile"},
      {"dockerfile", "Dockerfile"},
      {"nix", "Nix"},
      {"sol", "Solidity"},
      {"asm", "Assembly"},
      {"s", "Assembly"},
  };
  return *table;
}

// Languages by whole base name.
const std::map<std::string, std::string, std::less<>>& FileNames() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"Makefile", "Makefile"},
      {"GNUmakefile", "Makefile"},
      {"makefile", "Makefile"},
      {"Dockerfile", "Dockerfile"},
      {"Containerfile", "Dockerfile"},
      {"CMakeLists.txt", "CMake"},
      {"Rakefile", "Ruby"},
      {"Gemfile", "Ruby"},
      {"Podfile", "Ruby"},
      {"Vagrantfile", "Ruby"},
      {"Jenkinsfile", "Groovy"},
      {"BUILD", "Starlark"},
      {"BUILD.bazel", "Starlark"},
      {"WORKSPACE", "Starlark"},
      {".bashrc", "Shell"},
      {".zshrc", "Shell"},
      {".profile", "Shell"},
      {".gitconfig", "INI"},
      {".editorconfig", "INI"},
      {"go.mod", "Go Module"},
  };
  return *table;
}

// Interpreters of a "#!" line.
const std::map<std::string, std::string, std::less<>>& Interpreters() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"sh", "Shell"},        {"bash", "Shell"},     {"zsh", "Shell"},      {"dash", "Shell"},
      {"python", "Python"},   {"python3", "Python"}, {"python2", "Python"}, {"node", "JavaScript"},
      {"ruby", "Ruby"},       {"perl", "Perl"},      {"php", "PHP"},        {"lua", "Lua"},
      {"deno", "TypeScript"}, {"bun", "JavaScript"},
  };
  return *table;
}

const std::set<std::string, std::less<>>& ConfigurationLanguages() {
  static const auto* set = new std::set<std::string, std::less<>>{
      "XML", "JSON", "TOML", "YAML", "MiniYAML", "INI", "SQL"};
  return *set;
}

// Folders of copied or downloaded dependencies, matched as whole path
// elements.
constexpr std::array<std::string_view, 14> kVendorFolders = {
    "node_modules",  "vendor",  "bower_components", "jspm_packages", "third_party", "thirdparty",
    "3rdparty",      "Pods",    "Carthage",         ".venv",         "venv",        "site-packages",
    "dist-packages", ".bundle",
};

// Names that generated files carry.
constexpr std::array<std::string_view, 15> kGeneratedSuffixes = {
    ".min.js",   ".min.css",     ".min.mjs", ".js.map",       ".css.map",
    ".pb.go",    ".pb.cc",       ".pb.h",    "_pb2.py",       "_pb2_grpc.py",
    ".pb.gw.go", ".designer.cs", ".g.dart",  ".freezed.dart", "_generated.go",
};

// A marker that says a file is generated is looked for in its first lines.
constexpr size_t kMarkerLines = 10;

// The byte length of the UTF-8 sequence that starts with `lead`; 0 when it
// cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Valid UTF-8, but for a sequence cut by the end of the text.
bool ValidUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t n = SequenceLength(lead);
    if (n == 0) return false;
    for (size_t k = 1; k < n; ++k) {
      if (i + k >= s.size()) return true;  // cut by the end
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // The second byte's range excludes overlong forms and surrogates.
      if (k == 1 && ((lead == 0xE0 && c < 0xA0) || (lead == 0xED && c > 0x9F) ||
                     (lead == 0xF0 && c < 0x90) || (lead == 0xF4 && c > 0x8F))) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

// Code whose lines are long on average: a minifier's output.
bool IsMinified(std::string_view base, std::string_view content) {
  const std::string ext = Lower(Extension(base));
  if (ext != "js" && ext != "mjs" && ext != "cjs" && ext != "css") return false;
  size_t lines = 0, bytes = 0;
  for (std::string_view rest = content; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!base::TrimSpace(line).empty()) {
      ++lines;
      bytes += line.size();
    }
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return lines > 0 && bytes / lines > 110;
}

// "@generated", "<auto-generated ...>", or "generated" with "do not edit"
// (or "do not modify") on one line, in any letter case: "Code generated by
// protoc-gen-go. DO NOT EDIT.".
bool HasGeneratedMarker(std::string_view content) {
  std::string_view rest = content;
  for (size_t n = 0; n < kMarkerLines && !rest.empty(); ++n) {
    const size_t nl = rest.find('\n');
    const std::string line = Lower(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.find("@generated") != std::string::npos ||
        line.find("<auto-generated") != std::string::npos) {
      return true;
    }
    if (line.find("generated") != std::string::npos &&
        (line.find("do not edit") != std::string::npos ||
         line.find("do not modify") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsBinary(std::string_view content) {
  const std::string_view head = content.substr(0, std::min(content.size(), kSniffLength));
  if (head.find('\0') != std::string_view::npos) return true;
  return !ValidUTF8Prefix(head);
}

bool IsVendor(std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    // Only folders count: the last element is the file itself.
    if (slash == std::string_view::npos) break;
    for (std::string_view folder : kVendorFolders) {
      if (element == folder) return true;
    }
    rest.remove_prefix(slash + 1);
  }
  return false;
}

bool IsGenerated(std::string_view path, std::string_view content) {
  const std::string_view base = BaseName(path);
  for (std::string_view suffix : kGeneratedSuffixes) {
    if (base.size() > suffix.size() && base.ends_with(suffix)) return true;
  }
  return HasGeneratedMarker(content) || IsMinified(base, content);
}

bool IsDocumentation(std::string_view path) {
  static constexpr std::array<std::string_view, 10> kTopFolders = {
      "docs/",          "doc/",      "Docs/",    "Doc/",      "Documentation/",
      "documentation/", "examples/", "example/", "Examples/", "samples/"};
  for (std::string_view folder : kTopFolders) {
    if (path.starts_with(folder)) return true;
  }
  // These names with or without an extension, in any folder.
  static constexpr std::array<std::string_view, 11> kNames = {
      "README",       "LICENSE", "LICENCE", "COPYING", "CHANGELOG",      "CHANGES",
      "CONTRIBUTING", "AUTHORS", "NOTICE",  "HISTORY", "CODE_OF_CONDUCT"};
  const std::string_view base = BaseName(path);
  const std::string upper_stem = [&] {
    std::string s(base.substr(0, base.find('.')));
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (std::string_view name : kNames) {
    if (upper_stem == name) return true;
  }
  return false;
}

bool IsConfiguration(std::string_view path) {
  const std::string lang = LanguageOfExtension(Extension(BaseName(path)));
  return !lang.empty() && ConfigurationLanguages().contains(lang);
}

std::string LanguageOfExtension(std::string_view extension) {
  if (extension.empty()) return "";
  auto it = Extensions().find(Lower(extension));
  return it == Extensions().end() ? "" : it->second;
}

std::string Language(std::string_view base_name, std::string_view content) {
  if (auto it = FileNames().find(base_name); it != FileNames().end()) return it->second;
  if (std::string lang = LanguageOfExtension(Extension(base_name)); !lang.empty()) return lang;
  if (!content.starts_with("#!")) return "";
  // "#!/usr/bin/env python3", "#!/bin/sh -e": the interpreter's name.
  std::string_view line = content.substr(2, content.find('\n') - 2);
  line = base::TrimSpace(line);
  std::string_view program = line.substr(0, line.find(' '));
  program = BaseName(program);
  if (program == "env") {
    std::string_view args = base::TrimSpace(line.substr(line.find(' ') + 1));
    while (args.starts_with('-')) {  // env's own options, as in "env -S node"
      const size_t blank = args.find(' ');
      if (blank == std::string_view::npos) return "";
      args = base::TrimSpace(args.substr(blank + 1));
    }
    program = args.substr(0, args.find(' '));
  }
  auto it = Interpreters().find(program);
  return it == Interpreters().end() ? "" : it->second;
}

}  // namespace quirn::digest::language

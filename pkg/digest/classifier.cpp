/*
 * Ranks a changed file by running its path and content through an ordered list of tests, where the
 * first match decides and later ones are not reached. The detection itself lives in the language
 * functions; the lock file and test file checks are local. Nothing is kept between calls.
 */
#include "pkg/digest/classifier.h"

#include <array>

#include "pkg/digest/language.h"

namespace quirn::digest {

bool isLockfile(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kLockfiles = {
      "go.sum",      "package-lock.json", "yarn.lock",     "pnpm-lock.yaml", "Cargo.lock",
      "poetry.lock", "Gemfile.lock",      "composer.lock", "Pipfile.lock"};
  const std::string_view base = language::BaseName(path);
  for (std::string_view name : kLockfiles) {
    if (base == name) return true;
  }
  return false;
}

bool isTestFile(std::string_view path) {
  static constexpr std::array<std::string_view, 11> kSuffixes = {
      "_test.go",  ".test.ts", ".test.tsx", ".test.js", ".test.jsx", ".spec.ts",
      ".spec.tsx", ".spec.js", ".spec.jsx", "_test.py", "_test.rs"};
  const std::string_view base = language::BaseName(path);
  for (std::string_view suffix : kSuffixes) {
    if (base.ends_with(suffix)) return true;
  }
  if (base.starts_with("test_")) return true;
  for (std::string_view folder : {"/test/", "/tests/", "/__tests__/"}) {
    if (path.find(folder) != std::string_view::npos) return true;
  }
  return false;
}

FilePriority ClassifyFile(std::string_view path, std::string_view content) {
  if ((!content.empty() && language::IsBinary(content)) || language::IsVendor(path)) {
    return PrioritySkip;
  }
  if (!content.empty() && language::IsGenerated(path, content)) return PriorityLow;
  if (language::IsDocumentation(path)) return PriorityLow;
  // Must come before the configuration test: package-lock.json counts as JSON there and would come
  // out medium instead of low.
  if (isLockfile(path)) return PriorityLow;
  // The content is passed on so that a script without an extension can be recognised: "run"
  // starting with "#!/bin/sh" is Shell and goes on to high.
  if (language::IsConfiguration(path) || isTestFile(path) ||
      language::Language(language::BaseName(path), content).empty()) {
    return PriorityMedium;
  }
  return PriorityHigh;
}

std::string GetLanguageForPath(std::string_view path, std::optional<std::string_view> content) {
  return language::Language(language::BaseName(path), content.value_or(std::string_view()));
}

}  // namespace quirn::digest

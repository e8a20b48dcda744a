/*
 * Rewrites "/"-separated paths as text. Split cuts a path into its non-empty elements, Clean folds
 * those into a shortest form, and Join and Abs build a longer path and pass it through Clean. Rel
 * cleans both paths first and compares them element by element, relying on ".." then standing only
 * at the front of an unrooted path.
 */
#include "pkg/base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "pkg/base/files.h"

namespace quirn::base::path {
namespace {

// The parts are views into the argument's text, so that text must outlive them. Empty elements are
// skipped: "//a//b/" gives "a" and "b".
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : Split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." cancels a named element before it but not another "..": "../../a/.." ends as
      // "../..". With nothing to cancel, it is kept in a relative path and dropped in a rooted
      // one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view base, std::string_view name) {
  if (base.empty()) return name.empty() ? "" : Clean(name);
  if (name.empty()) return Clean(base);
  std::string joined(base);
  joined += '/';
  joined += name;
  return Clean(joined);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  const std::string base = Clean(base_path);
  const std::string target = Clean(target_path);
  if (base == target) return std::string(".");
  const bool base_rooted = base.front() == '/';
  const bool target_rooted = target.front() == '/';
  if (base_rooted != target_rooted) {
    return Failf("can't make {} relative to {}", target_path, base_path);
  }
  std::vector<std::string_view> base_parts = Split(base);
  std::vector<std::string_view> target_parts = Split(target);
  // Clean writes the empty relative path as ".", which is no element to climb out of.
  if (base == ".") base_parts.clear();
  if (target == ".") target_parts.clear();

  size_t common = 0;
  while (common < base_parts.size() && common < target_parts.size() &&
         base_parts[common] == target_parts[common]) {
    ++common;
  }
  // Climbing out of base is only possible through elements with a name.
  if (common < base_parts.size() && base_parts[common] == "..") {
    return Failf("can't make {} relative to {}", target_path, base_path);
  }
  std::string out;
  // One ".." for each element of base left after the shared ones: from /proj/deep/er to /proj one
  // is shared, which gives "../..".
  for (size_t i = common; i < base_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < target_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += target_parts[i];
  }
  return out;
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SysError("getwd", errno));
  return Join(buf, path);
}

}  // namespace quirn::base::path

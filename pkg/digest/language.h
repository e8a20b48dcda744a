// The detection tables behind the digest classifier: what a file is, judged
// by its path and, where it helps, its content.
#pragma once

#include <string>
#include <string_view>

namespace quirn::digest::language {

// The bytes judged as the file watcher judges them.
inline constexpr size_t kSniffLength = 8192;

// A NUL byte, or bytes that are not UTF-8, among the first 8 KiB (a
// character cut by that limit still counts as text).
bool IsBinary(std::string_view content);
// The path lies in a folder of copied or downloaded dependencies
// (node_modules/, vendor/, ...), at the top or deeper.
bool IsVendor(std::string_view path);
// Generated: by its name (minified, protocol buffer and similar outputs),
// by a "generated ... do not edit" marker near the top, or minified code.
bool IsGenerated(std::string_view path, std::string_view content);
// A top-level docs or examples folder, or a README, LICENSE, CHANGELOG,
// CONTRIBUTING (and similar) file anywhere.
bool IsDocumentation(std::string_view path);
// The language found by the extension is one of XML, JSON, TOML, YAML,
// MiniYAML, INI, SQL.
bool IsConfiguration(std::string_view path);
// The language of a file by its base name (exact names first, then the
// extension), else by a "#!" line of the content; empty when none.
std::string Language(std::string_view base_name, std::string_view content);
// The language of an extension alone ("go", without the dot; any letter
// case); empty when none.
std::string LanguageOfExtension(std::string_view extension);

// The path's last element, trailing slashes ignored.
std::string_view BaseName(std::string_view path);

}  // namespace quirn::digest::language

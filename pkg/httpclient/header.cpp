/*
 * Stores header fields as a flat list in the order added and finds them by a linear search that
 * ignores case. Set, Del, Get, Values and Has share SameHeaderName, so they agree on which fields
 * are the same. CanonicalHeaderKey stands apart: the container never calls it and keeps names as
 * the caller wrote them.
 */
#include "pkg/httpclient/header.h"

#include <strings.h>

#include <algorithm>

namespace quirn::httpclient {
namespace {

// The characters of a header name (RFC 9110 token).
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  // The sizes are compared first because the views need not end in a null byte; the count then
  // bounds the comparison.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Header::Header(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) Add(e.first, e.second);
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return SameHeaderName(e.first, name); });
  if (first == entries_.end()) {
    Add(name, value);
    return;
  }
  // Overwriting in place keeps the field's position: setting "a" in the list a, x, a leaves a, x.
  first->first = std::string(name);
  first->second = std::string(value);
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& e) { return SameHeaderName(e.first, name); }),
                 entries_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return SameHeaderName(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (SameHeaderName(e.first, name)) return e.second;
  }
  // A missing field and one with an empty value look alike here; Has tells them apart.
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Entry& e : entries_) {
    if (SameHeaderName(e.first, name)) values.push_back(e.second);
  }
  return values;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return SameHeaderName(e.first, name); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), TokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // For "content-TYPE" the dash sets the flag, "T" stays and clears it, and "YPE" is lowered.
    upper = c == '-';
  }
  return out;
}

}  // namespace quirn::httpclient

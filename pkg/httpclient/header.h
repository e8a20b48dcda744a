// HTTP header fields: names looked up without regard to case, sent as
// written, values in the order added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirn::httpclient {

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Entry> entries);

  // Replaces every value of `name` with `value`, written as `name` now is.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`; empty when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// True when two header names are the same name.
bool SameHeaderName(std::string_view a, std::string_view b);

// The canonical form of a header name: the first letter and every letter
// after a "-" in upper case, the other letters in lower case
// ("helicone-property-AmbrelFlow" gives "Helicone-Property-Ambrelflow").
// A name holding a blank or another byte that a name may not carry is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quirn::httpclient

// Reading and writing the members of JSON records whose keys are matched
// without regard to case: a missing or null member leaves the field as it
// was; a member of the wrong type keeps the first failure ("<key>: not a
// text").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::base::json {

// null for a list never made, [] for an empty one.
inline OrderedJson StringsOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *list) out.push_back(s);
  return out;
}

class RecordReader {
 public:
  explicit RecordReader(const Json& object) : object_(object) {}

  const Json* Member(std::string_view key) const {
    const Json* v = Find(object_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void Text(std::string_view key, std::string& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "a text");
    out = v->get<std::string>();
  }
  void Flag(std::string_view key, bool& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_boolean()) return fail(key, "a flag");
    out = v->get<bool>();
  }
  void Int(std::string_view key, int64_t& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (v->is_number_integer() || v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      // Checked before the cast: a double outside the range has no integer.
      double d = v->get<double>();
      if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    fail(key, "an integer");
  }
  void Number(std::string_view key, double& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_number()) return fail(key, "a number");
    out = v->get<double>();
  }
  void Strings(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list of texts");
    std::vector<std::string> list;
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(key, "a list of texts");
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }
  void Time(std::string_view key, base::Time& out) {
    const Json* v = Member(key);
    if (!v) return;
    auto t = DecodeTime(*v);
    if (!t) return Keep(Wrap(t.error(), std::string(key)));
    out = *t;
  }
  // A list of records decoded by `decode`.
  template <typename T, typename Decode>
  void List(std::string_view key, std::optional<std::vector<T>>& out, Decode decode) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list");
    std::vector<T> list;
    for (const auto& item : *v) {
      auto decoded = decode(item);
      if (!decoded) return Keep(Wrap(decoded.error(), std::string(key)));
      list.push_back(std::move(*decoded));
    }
    out = std::move(list);
  }
  void Keep(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  void fail(std::string_view key, std::string_view kind) {
    Keep(Error(std::string(key) + ": not " + std::string(kind)));
  }

  const Json& object_;
  std::optional<Error> error_;
};

}  // namespace quirn::base::json

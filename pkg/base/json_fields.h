// A record whose members map one to one onto JSON keys, described once as a
// table of key and member; one walk serves its reader and its writer, and the
// member's type picks how the value is read or written.
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

namespace quirn::base::json {

// How a writer treats a member that holds its type's empty value.
enum class Empty { kWritten, kOmitted };
inline constexpr Empty kOmitEmpty = Empty::kOmitted;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Empty empty = Empty::kWritten;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, Empty empty = Empty::kWritten) {
  return {key, member, empty};
}

// Calls visit(field, record.*member) for every field of `table`, in order;
// a const record hands out const members.
template <class Record, class Table, class Visit>
void ForEachField(Record& record, const Table& table, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field, record.*(field.member)), ...); }, table);
}

}  // namespace quirn::base::json

// A record whose members map one to one onto JSON keys, described once as a
// table of key and member; one walk serves its reader and its writer, and the
// member's type picks how the value is read or written.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

// The member types a reader or writer tells apart.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {};

// Calls visit(field, record.*member) for every field of `table`, in order;
// a const record hands out const members.
template <class Record, class Table, class Visit>
void ForEachField(Record& record, const Table& table, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field, record.*(field.member)), ...); }, table);
}

}  // namespace quirn::base::json

// Values bound to the placeholders of a statement, and the reading of result
// cells (text, or NULL) into typed record fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.h"

namespace rigkit::dravin::sql {

using SqlTime = std::chrono::system_clock::time_point;

// One bound value; std::nullptr_t is SQL NULL. Times are written and read
// in UTC.
using SqlValue = std::variant<std::nullptr_t, std::string, std::int64_t, std::uint64_t, double, bool, SqlTime>;

// Values of the `?` placeholders, in order.
using SqlArgs = std::vector<SqlValue>;

// Values of the `:name` placeholders, by name.
using NamedArgs = std::map<std::string, SqlValue, std::less<>>;

// Reading one row found none.
inline const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");

namespace detail {

// The text of a DATE, DATETIME or TIMESTAMP cell as a UTC time.
[[nodiscard]] Result<SqlTime> ParseTime(std::string_view text);

[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, std::string& out);
[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, bool& out);
[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, double& out);
[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, float& out);
[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, SqlTime& out);
[[nodiscard]] Status ParseSigned(const std::optional<std::string>& cell, std::int64_t min, std::int64_t max,
                                 std::int64_t& out);
[[nodiscard]] Status ParseUnsigned(const std::optional<std::string>& cell, std::uint64_t max, std::uint64_t& out);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, I& out) {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    if (Status st = ParseSigned(cell, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), v); !st) {
      return st;
    }
    out = static_cast<I>(v);
  } else {
    std::uint64_t v = 0;
    if (Status st = ParseUnsigned(cell, std::numeric_limits<I>::max(), v); !st) return st;
    out = static_cast<I>(v);
  }
  return {};
}

template <class V>
[[nodiscard]] Status ParseCell(const std::optional<std::string>& cell, std::optional<V>& out) {
  if (!cell) {
    out.reset();
    return {};
  }
  V v{};
  if (Status st = ParseCell(cell, v); !st) return st;
  out = std::move(v);
  return {};
}

inline SqlValue ToValue(const std::string& v) { return v; }
inline SqlValue ToValue(bool v) { return v; }
inline SqlValue ToValue(double v) { return v; }
inline SqlValue ToValue(float v) { return static_cast<double>(v); }
inline SqlValue ToValue(const SqlTime& v) { return v; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
SqlValue ToValue(I v) {
  if constexpr (std::is_signed_v<I>) {
    return static_cast<std::int64_t>(v);
  } else {
    return static_cast<std::uint64_t>(v);
  }
}
template <class V>
SqlValue ToValue(const std::optional<V>& v) {
  if (!v) return nullptr;
  return ToValue(*v);
}

}  // namespace detail

// One field of a record type T bound to a result column (and to the named
// parameter) of the same name.
template <class T>
struct Field {
  template <class M>
  Field(std::string column_name, M T::*member)
      : column(std::move(column_name)),
        set([member](T& record, const std::optional<std::string>& cell) {
          return detail::ParseCell(cell, record.*member);
        }),
        get([member](const T& record) { return detail::ToValue(record.*member); }) {}

  std::string column;
  std::function<Status(T&, const std::optional<std::string>&)> set;
  std::function<SqlValue(const T&)> get;
};

// How rows are read into records of type T and records bound as named
// parameters: the fields by column name. Fields without a column in a
// result keep their default value.
template <class T>
using Fields = std::vector<Field<T>>;

// The named parameters of a record: one per field.
template <class T>
NamedArgs ToNamedArgs(const Fields<T>& fields, const T& record) {
  NamedArgs args;
  for (const auto& f : fields) args.insert_or_assign(f.column, f.get(record));
  return args;
}

}  // namespace rigkit::dravin::sql

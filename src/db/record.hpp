#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

// Reading result rows into records that declare their fields once (core::json::Field): a
// field reads the column of the same name.
namespace db {

// One column value in PostgreSQL text form; false when the text does not fit the type.
bool ParseColumn(std::string_view text, std::string& out);  // text, and dates as YYYY-MM-DD
bool ParseColumn(std::string_view text, bool& out);         // "t" / "f"
bool ParseColumn(std::string_view text, int& out);
bool ParseColumn(std::string_view text, long& out);
bool ParseColumn(std::string_view text, long long& out);
bool ParseColumn(std::string_view text, double& out);  // float and numeric
bool ParseColumn(std::string_view text, core::Uuid& out);
bool ParseColumn(std::string_view text, core::Timestamp& out);            // timestamptz to RFC 3339
bool ParseColumn(std::string_view text, core::json::Raw& out);            // jsonb as is
bool ParseColumn(std::string_view text, std::vector<std::int64_t>& out);  // bigint[] "{1,2}"

namespace record_internal {

template <class M>
concept Parsable = requires(std::string_view t, M& m) {
  { ParseColumn(t, m) } -> std::same_as<bool>;
};

template <class M>
struct Readable : std::bool_constant<Parsable<M>> {};
template <class M>
struct Readable<std::optional<M>> : std::bool_constant<Parsable<M>> {};

Error ColumnError(std::string_view column, std::string_view what);
Error InvalidValue(std::string_view column, std::string_view text);

template <class M>
Status ReadColumn(const Rows& rows, int r, int c, std::string_view column, M& out) {
  if constexpr (!Readable<M>::value) {
    return std::unexpected(ColumnError(column, "the field cannot be read from a column"));
  } else if constexpr (core::json::IsOptional<M>::value) {
    if (rows.IsNull(r, c)) {
      out.reset();
      return {};
    }
    typename M::value_type v{};
    if (!ParseColumn(rows.Text(r, c), v))
      return std::unexpected(InvalidValue(column, rows.Text(r, c)));
    out = std::move(v);
    return {};
  } else {
    if (rows.IsNull(r, c)) {
      // Raw JSON keeps NULL as empty text (written as null); an array as no elements.
      if constexpr (std::is_same_v<M, core::json::Raw>) {
        out.text.clear();
        return {};
      } else if constexpr (std::is_same_v<M, std::vector<std::int64_t>>) {
        out.clear();
        return {};
      } else {
        return std::unexpected(ColumnError(column, "unexpected NULL"));
      }
    }
    if (!ParseColumn(rows.Text(r, c), out)) {
      return std::unexpected(InvalidValue(column, rows.Text(r, c)));
    }
    return {};
  }
}

// Reads up to limit rows (all when negative). Column indices are looked up once; columns
// the record lacks are ignored unless exact, fields the result lacks stay default.
template <class T, bool kExact>
Result<std::vector<T>> Read(const Rows& rows, int limit) {
  constexpr auto kFields = T::Fields();
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
  std::array<int, kCount> cols{};
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((cols[i++] = rows.Column(f.name)), ...);
      },
      kFields);
  if constexpr (kExact) {
    for (int c = 0; c < rows.columns(); ++c) {
      std::string_view name = rows.ColumnName(c);
      bool known = std::apply([&](const auto&... f) { return ((f.name == name) || ...); }, kFields);
      if (!known) return std::unexpected(ColumnError(name, "the record has no such field"));
    }
  }
  int n = rows.size();
  if (limit >= 0 && limit < n) n = limit;
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) {
    T rec{};
    Status st;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (
              [&] {
                int c = cols[i++];
                if (!st || c < 0) return;
                st = ReadColumn(rows, r, c, f.name, rec.*(f.member));
              }(),
              ...);
        },
        kFields);
    if (!st) return std::unexpected(st.error());
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace record_internal

// The error of a single-row read that found no row (kind kNotFound).
Error NoRowsError();
// A row just written that cannot be read back: an internal failure, not the caller's
// not-found case.
Error RowVanishedError(std::string_view prefix);
// The one whole number of a COUNT(*) result.
Result<std::int64_t> ReadCount(const Rows& rows);

template <core::json::Record T>
Result<std::vector<T>> ReadAll(const Rows& rows) {
  return record_internal::Read<T, false>(rows, -1);
}

// As ReadAll, but a result column without a field of the record is an error: for tables
// whose every column has a field.
template <core::json::Record T>
Result<std::vector<T>> ReadAllExact(const Rows& rows) {
  return record_internal::Read<T, true>(rows, -1);
}

// The first row, or nullopt for an empty result.
template <core::json::Record T>
Result<std::optional<T>> ReadOne(const Rows& rows) {
  auto v = record_internal::Read<T, false>(rows, 1);
  if (!v) return std::unexpected(v.error());
  if (v->empty()) return std::optional<T>();
  return std::optional<T>(std::move(v->front()));
}

template <core::json::Record T>
Result<std::optional<T>> ReadOneExact(const Rows& rows) {
  auto v = record_internal::Read<T, true>(rows, 1);
  if (!v) return std::unexpected(v.error());
  if (v->empty()) return std::optional<T>();
  return std::optional<T>(std::move(v->front()));
}

}  // namespace db

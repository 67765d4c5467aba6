#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/decimal.hpp"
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
bool ParseColumn(std::string_view text, double& out);            // float and numeric
bool ParseColumn(std::string_view text, core::Decimal& out);     // numeric of at most two places
bool ParseColumn(std::string_view text, core::DecimalSum& out);  // likewise, for sums
bool ParseColumn(std::string_view text, core::Uuid& out);
bool ParseColumn(std::string_view text, core::Date& out);                 // date, YYYY-MM-DD
bool ParseColumn(std::string_view text, core::Timestamp& out);            // timestamptz to RFC 3339
bool ParseColumn(std::string_view text, core::json::Raw& out);            // jsonb as is
bool ParseColumn(std::string_view text, std::vector<std::int64_t>& out);  // bigint[] "{1,2}"

// One of the enum's texts.
template <core::TextEnum E>
bool ParseColumn(std::string_view text, E& out) {
  auto e = core::ParseEnum<E>(text);
  if (!e) return false;
  out = *e;
  return true;
}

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

// ---- writing statements once ----

// A statement constant: its text and the name that logs (and the server's list of
// prepared statements) know it by. The text is built once, at start, from the records.
struct Query {
  std::string_view name;
  std::string sql;
};

// The instant to store as "now": the process clock (core::DefaultClock) in UTC at the
// database's precision (microseconds), so that an answer and a later read agree.
core::Timestamp Now();

namespace record_internal {

template <core::json::Record T>
std::string Join(std::string_view prefix, std::string_view separator) {
  std::string out;
  std::apply(
      [&](const auto&... f) {
        ((out.append(out.empty() ? "" : separator).append(prefix).append(f.name)), ...);
      },
      T::Fields());
  return out;
}

template <class M>
constexpr bool kSettable = core::json::IsOptional<M>::value || std::is_same_v<M, core::json::Raw>;

}  // namespace record_internal

// The record's fields as a column list ("id, tenant_id, ..."), each name behind prefix
// ("ca." for a table alias). For records whose every field is a column.
template <core::json::Record T>
std::string Columns(std::string_view prefix = {}) {
  return record_internal::Join<T>(prefix, ", ");
}

// "SELECT <the record's columns> " + rest.
template <core::json::Record T>
std::string Select(std::string_view rest) {
  std::string out = "SELECT " + Columns<T>();
  out.append(" ").append(rest);
  return out;
}

// " RETURNING <the record's columns>", so that a write answers the stored row.
template <core::json::Record T>
std::string Returning() {
  return " RETURNING " + Columns<T>();
}

// "$from, $from+1, ..." for count parameters.
std::string Placeholders(std::size_t from, std::size_t count);

// "a = $from, b = $from+1, ...": the fixed SET list of an update.
std::string SetList(std::initializer_list<std::string_view> columns, std::size_t from = 1);

// "INSERT INTO table (<every field>) VALUES ($1, ...)"; FieldParams gives the values.
template <core::json::Record T>
std::string InsertInto(std::string_view table) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(T::Fields())>;
  std::string out = "INSERT INTO ";
  out.append(table).append(" (").append(Columns<T>()).append(") VALUES (");
  out.append(Placeholders(1, kCount)).append(")");
  return out;
}

// "$k" of the field called name in InsertInto<T>'s parameters.
template <core::json::Record T>
std::string FieldPlaceholder(std::string_view name) {
  std::size_t index = 0, found = 0;
  std::apply([&](const auto&... f) { ((++index, f.name == name ? found = index : 0), ...); },
             T::Fields());
  return "$" + std::to_string(found);
}

// InsertInto<T> that writes its row only where condition holds (a wall, CaseVisible over
// the row's case, whose id is FieldPlaceholder<T>("case_id")); the condition's own
// parameters follow the fields'. A refused row is no row, so RETURNING answers none.
template <core::json::Record T>
std::string InsertIntoWhere(std::string_view table, std::string_view condition) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(T::Fields())>;
  std::string out = "INSERT INTO ";
  out.append(table).append(" (").append(Columns<T>()).append(") SELECT ");
  out.append(Placeholders(1, kCount)).append(" WHERE ").append(condition);
  return out;
}

// The record's values in the order of its fields: the parameters of InsertInto<T>.
template <core::json::Record T>
Params FieldParams(const T& rec) {
  return std::apply([&](const auto&... f) { return Params{ToParam(rec.*(f.member))...}; },
                    T::Fields());
}

// ---- ethical walls ----

// A restricted case exists only for its assignees and the firm's owners. Every statement that
// reads case data or writes to it adds the condition of CaseVisible next to its tenant filter,
// with the reader bound once as its parameter: a walled case and everything of it then read as
// absent, exactly like another firm's rows.

// The reader as a statement's wall parameter: the user's id; a context without a user (a job
// that acts for nobody) gives an id that no assignment or membership holds. Whether the reader
// is an owner is read by the condition itself from the membership, next to the rows.
Param Viewer(const core::RequestContext& ctx);
inline Param Viewer(const core::Uuid& user) { return user.ToString(); }
// The condition "the case whose id is case_id passes the wall of the viewer bound at
// $param". case_id must name its table ("d.case_id", or an expression), since a bare column
// would be read inside the condition's own subquery; a NULL case id (a row of no case) passes.
// It probes the few walled cases by id, once per row.
std::string CaseVisible(std::string_view case_id, std::size_t param);
// The cases row itself, by its alias ("cases", "c"): the row's own flag decides, and only a
// restricted row is looked at further. Not for a case of an outer join, which may be NULL.
struct CaseRow {
  std::string_view alias;
};
std::string CaseVisible(CaseRow row, std::size_t param);
// The same for a reader given as an SQL expression of type uuid (a column of the recipients
// a job writes to, "r.user_id").
std::string CaseVisibleTo(std::string_view case_id, std::string_view viewer);
std::string CaseVisibleTo(CaseRow row, std::string_view viewer);

// Builds a statement whose shape depends on its input (optional filters, the SET list of
// a partial update, an IN list). Only fragments written in code reach the text; every
// value is bound, its "$N" numbered in the order of binding.
class Builder {
 public:
  Builder(std::string_view name, std::string_view head) : query_{name, std::string(head)} {}

  // Appends fixed text.
  Builder& Add(std::string_view text) {
    query_.sql.append(text);
    return *this;
  }
  // Appends text, then the placeholder of value: Bind(" AND status = ", s).
  Builder& Bind(std::string_view text, Param value);
  // Appends the placeholders of values, comma-separated.
  Builder& BindList(std::vector<Param> values);
  // Appends " AND " and CaseVisible(case_id) for viewer (db::Viewer).
  Builder& Wall(std::string_view case_id, Param viewer);
  Builder& Wall(CaseRow row, Param viewer);
  // Appends "column = $N" to the SET list, with a comma after the first item.
  Builder& Set(std::string_view column, Param value);
  // Set for every field of input that holds a value: an engaged optional, or raw JSON
  // that was present (also "null"). The field names are the column names.
  template <core::json::Record T>
  Builder& SetPresent(const T& input) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& v = input.*(f.member);
                using M = std::remove_cvref_t<decltype(v)>;
                static_assert(record_internal::kSettable<M>, "a field that is always present");
                if constexpr (std::is_same_v<M, core::json::Raw>) {
                  if (!v.text.empty()) Set(f.name, v.text);
                } else if (v) {
                  Set(f.name, ToParam(*v));
                }
              }(),
              ...);
        },
        T::Fields());
    return *this;
  }

  // The text built so far behind head, under another name, for the same parameters: one
  // filter serves a count and its page.
  Query With(std::string_view name, std::string_view head) const {
    return Query{name, std::string(head) + query_.sql};
  }

  std::size_t set_items() const { return set_items_; }
  const Query& query() const { return query_; }
  const Params& params() const { return params_; }

 private:
  Query query_;
  Params params_;
  std::size_t set_items_ = 0;
};

// ---- running statements ----

// Runs q on a pool, connection or transaction; a failure names the statement.
template <class Source>
Result<Rows> Run(Source& source, const Query& q, const Params& params) {
  auto rows = source.Exec(q.sql, params, q.name);
  if (!rows) return std::unexpected(rows.error().Wrap(q.name));
  return rows;
}
template <class Source, class... A>
Result<Rows> Run(Source& source, const Query& q, const A&... args) {
  return Run(source, q, MakeParams(args...));
}
template <class Source>
Result<Rows> Run(Source& source, const Builder& b) {
  return Run(source, b.query(), b.params());
}

// The rows of q (run here, or as one statement of a pipeline) as records; a result
// column without a field of T is an error. Failures name the statement.
template <core::json::Record T>
Result<std::vector<T>> ReadAll(const Query& q, const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error().Wrap(q.name));
  auto list = ReadAllExact<T>(*rows);
  if (!list) return std::unexpected(list.error().Wrap(q.name));
  return list;
}

// The first row of q as a record, or nullopt when there is none.
template <core::json::Record T>
Result<std::optional<T>> ReadOne(const Query& q, const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error().Wrap(q.name));
  auto one = ReadOneExact<T>(*rows);
  if (!one) return std::unexpected(one.error().Wrap(q.name));
  return one;
}

// The count of a COUNT(*) statement q.
Result<std::int64_t> ReadCount(const Query& q, const Result<Rows>& rows);

template <core::json::Record T, class Source>
Result<std::vector<T>> QueryAll(Source& source, const Query& q, const Params& params) {
  return ReadAll<T>(q, source.Exec(q.sql, params, q.name));
}
template <core::json::Record T, class Source, class... A>
Result<std::vector<T>> QueryAll(Source& source, const Query& q, const A&... args) {
  return QueryAll<T>(source, q, MakeParams(args...));
}
template <core::json::Record T, class Source>
Result<std::vector<T>> QueryAll(Source& source, const Builder& b) {
  return QueryAll<T>(source, b.query(), b.params());
}

template <core::json::Record T, class Source>
Result<std::optional<T>> QueryOne(Source& source, const Query& q, const Params& params) {
  return ReadOne<T>(q, source.Exec(q.sql, params, q.name));
}
template <core::json::Record T, class Source, class... A>
Result<std::optional<T>> QueryOne(Source& source, const Query& q, const A&... args) {
  return QueryOne<T>(source, q, MakeParams(args...));
}
template <core::json::Record T, class Source>
Result<std::optional<T>> QueryOne(Source& source, const Builder& b) {
  return QueryOne<T>(source, b.query(), b.params());
}

// q with its parameters as one statement of a pipeline.
inline Statement Piped(const Query& q, Params params) {
  return Statement{q.sql, std::move(params), q.name};
}

// ---- rows that a write refers to ----

// A row a write refers to by id: a statement that gives one row when the row exists
// where the writer may refer to it (within the tenant, for tenant data), with its
// parameters, and the error text when it does not ("case not found"). Without a
// statement it refers to nothing (an optional id that was not given).
struct Reference {
  const Query* exists = nullptr;
  Params params;
  std::string_view missing;
};

// The SQLSTATE of a foreign-key violation.
inline constexpr std::string_view kForeignKeyViolation = "23503";

// Whether e names a row the write referred to that does not exist (from ReferenceError): a
// text written for the client.
inline bool IsMissingReference(const Error& e) {
  return e.kind() == core::ErrorKind::kInvalid && e.sqlstate() == kForeignKeyViolation;
}

// The error of a write that failed with cause. After a foreign-key violation it is the
// first reference that does not exist: kind kInvalid, just its text and the violation's
// SQLSTATE (IsMissingReference), so that an unknown id and another tenant's id read alike;
// otherwise, and when every reference exists, the cause wrapped in what. Runs on the pool: a
// transaction that failed is aborted (roll it back first, so that the check does not wait for a
// second connection).
Error ReferenceError(Pool& pool, const Error& cause, std::string_view what,
                     std::span<const Reference> refs);
inline Error ReferenceError(Pool& pool, const Error& cause, std::string_view what,
                            std::initializer_list<Reference> refs) {
  return ReferenceError(pool, cause, what, std::span<const Reference>(refs.begin(), refs.size()));
}
// The error of an InsertIntoWhere that wrote nothing: the first reference that does not exist
// for the writer (its wall-aware exists statement finds none), as ReferenceError gives it.
Error UnwrittenError(Pool& pool, std::string_view what, std::initializer_list<Reference> refs);

}  // namespace db

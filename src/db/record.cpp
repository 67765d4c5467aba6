#include "db/record.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "core/clock.hpp"

namespace db {
namespace {

template <class I>
bool ParseInteger(std::string_view t, I& out) {
  I v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return false;
  out = v;
  return true;
}

}  // namespace

bool ParseColumn(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

bool ParseColumn(std::string_view text, bool& out) {
  if (text == "t" || text == "true") {
    out = true;
  } else if (text == "f" || text == "false") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool ParseColumn(std::string_view text, int& out) { return ParseInteger(text, out); }
bool ParseColumn(std::string_view text, long& out) { return ParseInteger(text, out); }
bool ParseColumn(std::string_view text, long long& out) { return ParseInteger(text, out); }

bool ParseColumn(std::string_view text, core::Decimal& out) {
  auto d = core::ParseDecimal(text);
  if (!d || !d->fits) return false;
  out = *d;
  return true;
}

bool ParseColumn(std::string_view text, core::DecimalSum& out) {
  auto d = core::ParseDecimalSum(text);
  if (!d) return false;
  out = *d;
  return true;
}

bool ParseColumn(std::string_view text, double& out) {
  // The server's spellings of the special values; from_chars takes the rest exactly.
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "Infinity" || text == "-Infinity") {
    out = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
    return true;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out of range fails too: a numeric beyond a double must not turn into infinity.
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

bool ParseColumn(std::string_view text, core::Uuid& out) {
  auto u = core::ParseUUID(text);
  if (!u) return false;
  out = *u;
  return true;
}

bool ParseColumn(std::string_view text, core::Date& out) {
  auto d = core::Date::Parse(text);
  if (!d) return false;
  out = *d;
  return true;
}

bool ParseColumn(std::string_view text, core::Timestamp& out) {
  out.text = core::TimestampFromPostgres(text);
  return true;
}

bool ParseColumn(std::string_view text, core::json::Raw& out) {
  out.text.assign(text);
  return true;
}

bool ParseColumn(std::string_view text, std::vector<std::int64_t>& out) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::string_view body = text.substr(1, text.size() - 2);
  std::vector<std::int64_t> v;
  while (!body.empty()) {
    std::size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    std::int64_t n = 0;
    if (!ParseInteger(item, n)) return false;  // NULL elements included
    v.push_back(n);
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
    if (body.empty()) return false;  // trailing comma
  }
  out = std::move(v);
  return true;
}

namespace record_internal {

Error ColumnError(std::string_view column, std::string_view what) {
  std::string m = "reading column ";
  m.append(column).append(": ").append(what);
  return Error(core::ErrorKind::kInternal, std::move(m));
}

Error InvalidValue(std::string_view column, std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string what = "invalid value \"";
  what.append(text.substr(0, kShown));
  if (text.size() > kShown) what += "...";
  what += "\"";
  return ColumnError(column, what);
}

}  // namespace record_internal
Error NoRowsError() { return Error(core::ErrorKind::kNotFound, "no rows in result set"); }

Error RowVanishedError(std::string_view prefix) {
  return Error(core::ErrorKind::kInternal, NoRowsError().message()).Wrap(prefix);
}

core::Timestamp Now() {
  return core::Timestamp{core::FormatRFC3339UTC(
      std::chrono::floor<std::chrono::microseconds>(core::DefaultClock().Now()))};
}

std::string Placeholders(std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "$" + std::to_string(from + i);
  }
  return out;
}

std::string SetList(std::initializer_list<std::string_view> columns, std::size_t from) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out.append(c).append(" = $").append(std::to_string(from++));
  }
  return out;
}

Builder& Builder::Bind(std::string_view text, Param value) {
  params_.push_back(std::move(value));
  query_.sql.append(text).append("$").append(std::to_string(params_.size()));
  return *this;
}

Param Viewer(const core::RequestContext& ctx) { return Viewer(ctx.user_id.value_or(core::Uuid())); }

namespace {

std::string Placeholder(std::size_t param) { return "$" + std::to_string(param) + "::uuid"; }

// A restricted case w that the viewer may see: assigned to it, or an owner of its firm.
std::string Admitted(std::string_view id, std::string_view tenant, std::string_view viewer) {
  std::string out = "EXISTS (SELECT 1 FROM case_assignments wa WHERE wa.case_id = ";
  out.append(id).append(" AND wa.user_id = ").append(viewer).append(") OR EXISTS (SELECT 1 ");
  out.append("FROM user_tenants wu WHERE wu.tenant_id = ").append(tenant);
  out.append(" AND wu.user_id = ").append(viewer).append(" AND wu.role = 'owner')");
  return out;
}

}  // namespace

std::string CaseVisible(std::string_view case_id, std::size_t param) {
  return CaseVisibleTo(case_id, Placeholder(param));
}

std::string CaseVisible(CaseRow row, std::size_t param) {
  return CaseVisibleTo(row, Placeholder(param));
}

std::string CaseVisibleTo(std::string_view case_id, std::string_view viewer) {
  // A scalar subquery, so that the planner probes the partial index of walled cases per row
  // instead of joining every walled case of every firm.
  std::string out = "NOT COALESCE((SELECT NOT (" + Admitted("w.id", "w.tenant_id", viewer);
  out.append(") FROM cases w WHERE w.id = ").append(case_id).append(" AND w.restricted), false)");
  return out;
}

std::string CaseVisibleTo(CaseRow row, std::string_view viewer) {
  const std::string a(row.alias);
  return "(NOT " + a + ".restricted OR " + Admitted(a + ".id", a + ".tenant_id", viewer) + ")";
}

Builder& Builder::Wall(std::string_view case_id, Param viewer) {
  params_.push_back(std::move(viewer));
  query_.sql.append(" AND ").append(CaseVisible(case_id, params_.size()));
  return *this;
}

Builder& Builder::Wall(CaseRow row, Param viewer) {
  params_.push_back(std::move(viewer));
  query_.sql.append(" AND ").append(CaseVisible(row, params_.size()));
  return *this;
}

Builder& Builder::BindList(std::vector<Param> values) {
  query_.sql.append(Placeholders(params_.size() + 1, values.size()));
  for (auto& v : values) params_.push_back(std::move(v));
  return *this;
}

Builder& Builder::Set(std::string_view column, Param value) {
  std::string text(set_items_++ == 0 ? "" : ", ");
  text.append(column).append(" = ");
  return Bind(text, std::move(value));
}

Result<std::int64_t> ReadCount(const Query& q, const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error().Wrap(q.name));
  auto n = ReadCount(*rows);
  if (!n) return std::unexpected(n.error().Wrap(q.name));
  return n;
}

Error ReferenceError(Pool& pool, const Error& cause, std::string_view what,
                     std::span<const Reference> refs) {
  if (cause.sqlstate() != kForeignKeyViolation) return cause.Wrap(what);
  for (const auto& ref : refs) {
    if (ref.exists == nullptr) continue;
    auto rows = Run(pool, *ref.exists, ref.params);
    // The check itself failed: the write's own error says more.
    if (!rows) break;
    if (rows->size() == 0) {
      return Error(core::ErrorKind::kInvalid, std::string(ref.missing),
                   std::string(kForeignKeyViolation));
    }
  }
  return cause.Wrap(what);
}

Error UnwrittenError(Pool& pool, std::string_view what, std::initializer_list<Reference> refs) {
  const Error unwritten(core::ErrorKind::kDatabase, "no row written",
                        std::string(kForeignKeyViolation));
  return ReferenceError(pool, unwritten, what, refs);
}

Result<std::int64_t> ReadCount(const Rows& rows) {
  std::int64_t n = 0;
  std::string_view text = rows.size() == 1 && rows.columns() == 1 ? rows.Text(0, 0) : "";
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error(core::ErrorKind::kDatabase, "unexpected count result"));
  }
  return n;
}

}  // namespace db

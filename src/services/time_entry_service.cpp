#include "services/time_entry_service.hpp"

#include <array>

#include "db/record.hpp"
#include "services/references.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::TimeEntry;

constexpr std::string_view kOrder = " ORDER BY date DESC, created_at DESC";

const db::Query kListForCase{
    "list_case_time_entries",
    db::Select<TimeEntry>("FROM time_entries WHERE tenant_id = $1 AND case_id = $2 AND " +
                          db::CaseVisible("time_entries.case_id", 3)) +
        std::string(kOrder)};
const db::Query kGetEntry{
    "get_time_entry", db::Select<TimeEntry>("FROM time_entries WHERE tenant_id = $1 AND id = $2 "
                                            "AND " +
                                            db::CaseVisible("time_entries.case_id", 3))};
// The user's own rate before the general one; of two rates of one kind in force on the day
// (the day one ends and the next begins) the later start wins.
const db::Query kRateInForce{
    "time_entry_rate",
    "SELECT rate, currency FROM billing_rates WHERE tenant_id = $1 AND (user_id = $2 OR user_id IS "
    "NULL) "
    "AND valid_from <= $3 AND (valid_to IS NULL OR valid_to >= $3) "
    "ORDER BY user_id NULLS LAST, valid_from DESC, created_at DESC LIMIT 1"};
const db::Query kInsertEntry{
    "insert_time_entry",
    db::InsertIntoWhere<TimeEntry>(
        "time_entries", db::CaseVisible(db::FieldPlaceholder<TimeEntry>("case_id") + "::uuid",
                                        std::tuple_size_v<decltype(TimeEntry::Fields())> + 1)) +
        db::Returning<TimeEntry>()};
const db::Query kUpdateEntry{
    "update_time_entry",
    "UPDATE time_entries SET date = COALESCE($3, date), "
    "duration_minutes = COALESCE($4, duration_minutes), "
    "description = COALESCE($5, description), activity = COALESCE($6, activity), "
    "billable = COALESCE($7, billable), hourly_rate = COALESCE($8, hourly_rate), "
    // A rate given anew is no longer the billing rate's, nor in its currency.
    "currency = CASE WHEN $8 IS NULL THEN currency END, "
    "updated_at = $9 WHERE tenant_id = $1 AND id = $2 AND NOT billed AND " +
        db::CaseVisible("time_entries.case_id", 10) + db::Returning<TimeEntry>()};
const db::Query kDeleteEntry{
    "delete_time_entry",
    "DELETE FROM time_entries WHERE tenant_id = $1 AND id = $2 AND NOT billed AND " +
        db::CaseVisible("time_entries.case_id", 3)};

// The grouping of the summary: only these fixed expressions reach the statement.
std::string_view GroupExpr(std::string_view group_by) {
  if (group_by == "user") return "user_id::text";
  if (group_by == "month") return "to_char(date, 'YYYY-MM')";
  return "case_id::text";
}

struct Rate {
  core::Decimal rate;
  std::string currency;
  static constexpr auto Fields() {
    using T = Rate;
    return std::tuple{TARVO_FIELD(rate), TARVO_FIELD(currency)};
  }
};

}  // namespace

core::Result<std::vector<TimeEntry>> TimeEntryService::ListForCase(const Ctx& ctx,
                                                                   const core::Uuid& tenant,
                                                                   const core::Uuid& case_id) {
  auto list = db::QueryAll<TimeEntry>(*pool_, kListForCase, tenant, case_id, db::Viewer(ctx));
  if (!list) return core::Fail(list.error().Wrap("list time entries for case"));
  return list;
}

core::Result<TimeEntryService::Page> TimeEntryService::List(const Ctx& ctx,
                                                            const core::Uuid& tenant,
                                                            TimeEntryFilter filter) {
  if (filter.limit <= 0) filter.limit = 20;
  if (filter.limit > 100) filter.limit = 100;
  if (filter.offset < 0) filter.offset = 0;
  // The condition is written once and serves the count and the page.
  db::Builder where("time_entry_filter", " FROM time_entries");
  where.Bind(" WHERE tenant_id = ", db::ToParam(tenant));
  if (filter.case_id) where.Bind(" AND case_id = ", db::ToParam(*filter.case_id));
  if (filter.user_id) where.Bind(" AND user_id = ", db::ToParam(*filter.user_id));
  if (filter.from) where.Bind(" AND date >= ", db::ToParam(*filter.from));
  if (filter.to) where.Bind(" AND date <= ", db::ToParam(*filter.to));
  where.Wall("time_entries.case_id", db::Viewer(ctx));
  db::Builder page = where;
  page.Add(kOrder)
      .Bind(" LIMIT ", db::ToParam(filter.limit))
      .Bind(" OFFSET ", db::ToParam(static_cast<long long>(filter.offset)));
  const db::Query count_query = where.With("count_time_entries", "SELECT COUNT(*)");
  const db::Query page_query = page.With("list_time_entries", "SELECT " + db::Columns<TimeEntry>());
  const std::array<db::Statement, 2> statements{{
      db::Piped(count_query, where.params()),
      db::Piped(page_query, page.params()),
  }};
  auto results = pool_->Pipeline(statements);
  Page out;
  auto total = db::ReadCount(count_query, results[0]);
  if (!total) return core::Fail(total.error().Wrap("count time entries"));
  out.total = *total;
  auto entries = db::ReadAll<TimeEntry>(page_query, results[1]);
  if (!entries) return core::Fail(entries.error().Wrap("list time entries"));
  out.entries = std::move(*entries);
  return out;
}

core::Result<std::optional<TimeEntry>> TimeEntryService::GetByID(const Ctx& ctx,
                                                                 const core::Uuid& tenant,
                                                                 const core::Uuid& id) {
  auto row = db::QueryOne<TimeEntry>(*pool_, kGetEntry, tenant, id, db::Viewer(ctx));
  if (!row) return core::Fail(row.error().Wrap("get time entry"));
  return row;
}

core::Result<TimeEntry> TimeEntryService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                                 const core::Uuid& user,
                                                 const models::CreateTimeEntryInput& input) {
  if (!input.case_id) return core::Fail(ErrorKind::kInvalid, "create time entry: missing case id");
  if (!input.date.value) return core::Fail(ErrorKind::kInvalid, "create time entry: missing date");
  TimeEntry e;
  e.id = core::Uuid::NewV4();
  e.tenant_id = tenant;
  e.case_id = *input.case_id;
  e.user_id = user;
  e.date = *input.date.value;
  e.duration_minutes = input.duration_minutes;
  e.description = input.description;
  e.activity = input.activity;
  e.billable = input.billable.value_or(true);
  e.hourly_rate = input.hourly_rate;
  if (!e.hourly_rate) {
    // A failed lookup fails the entry: stored without its rate it would bill nothing.
    auto rate = db::QueryOne<Rate>(*pool_, kRateInForce, tenant, user, e.date);
    if (!rate) return core::Fail(rate.error().Wrap("look up billing rate"));
    if (*rate) {
      e.hourly_rate = (*rate)->rate;
      e.currency = (*rate)->currency;
    }
  }
  e.created_at = db::Now();
  e.updated_at = e.created_at;
  db::Params params = db::FieldParams(e);
  params.push_back(db::Viewer(ctx));
  auto stored = db::QueryOne<TimeEntry>(*pool_, kInsertEntry, params);
  if (!stored || !*stored) {
    const auto to = {refs::Case(tenant, e.case_id, db::Viewer(ctx))};
    return core::Fail(!stored ? db::ReferenceError(*pool_, stored.error(), "create time entry", to)
                              : db::UnwrittenError(*pool_, "create time entry", to));
  }
  audit_->Log(ctx, "create", "time_entry", e.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<TimeEntry> TimeEntryService::Update(const Ctx& ctx, const core::Uuid& tenant,
                                                 const core::Uuid& id,
                                                 const models::UpdateTimeEntryInput& input) {
  auto before = GetByID(ctx, tenant, id);
  if (!before) return core::Fail(before.error());
  if (!*before) return core::Fail(ErrorKind::kNotFound, "time entry not found");
  if ((*before)->billed)
    return core::Fail(ErrorKind::kInvalid, "cannot update a billed time entry");
  auto stored = db::QueryOne<TimeEntry>(
      *pool_, kUpdateEntry, tenant, id, input.date, input.duration_minutes, input.description,
      input.activity, input.billable, input.hourly_rate, db::Now(), db::Viewer(ctx));
  if (!stored) return core::Fail(stored.error().Wrap("update time entry"));
  if (!*stored) {
    // Billed or deleted since the read.
    auto now = GetByID(ctx, tenant, id);
    if (!now) return core::Fail(now.error());
    if (!*now) return core::Fail(ErrorKind::kNotFound, "time entry not found");
    return core::Fail(ErrorKind::kInvalid, "cannot update a billed time entry");
  }
  audit_->Log(ctx, "update", "time_entry", id, AuditValue(**before), AuditValue(**stored));
  return std::move(**stored);
}

core::Status TimeEntryService::Delete(const Ctx& ctx, const core::Uuid& tenant,
                                      const core::Uuid& id) {
  auto before = GetByID(ctx, tenant, id);
  if (!before) return core::Fail(before.error());
  if (!*before) return core::Fail(ErrorKind::kNotFound, "time entry not found");
  if ((*before)->billed)
    return core::Fail(ErrorKind::kInvalid, "cannot delete a billed time entry");
  auto rows = db::Run(*pool_, kDeleteEntry, tenant, id, db::Viewer(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("delete time entry"));
  if (rows->Affected() == 0) {
    auto now = GetByID(ctx, tenant, id);
    if (!now) return core::Fail(now.error());
    if (!*now) return core::Fail(ErrorKind::kNotFound, "time entry not found");
    return core::Fail(ErrorKind::kInvalid, "cannot delete a billed time entry");
  }
  audit_->Log(ctx, "delete", "time_entry", id, AuditValue(**before), std::nullopt);
  return {};
}

core::Result<std::vector<models::TimeEntrySummary>> TimeEntryService::Summary(
    const Ctx& ctx, const core::Uuid& tenant, std::string_view group_by,
    std::optional<core::Date> from, std::optional<core::Date> to) {
  const std::string expr(GroupExpr(group_by));
  // Amounts are summed exactly and rounded to the cent once per group.
  db::Builder q("time_entry_summary",
                "SELECT " + expr +
                    " AS group_key, SUM(duration_minutes) AS total_minutes, "
                    "COALESCE(SUM(duration_minutes) FILTER (WHERE billable), 0) AS "
                    "billable_minutes, ROUND(COALESCE(SUM(duration_minutes * hourly_rate) FILTER "
                    "(WHERE billable AND hourly_rate IS NOT NULL), 0) / 60, 2) AS total_amount, "
                    "COUNT(*) AS entry_count FROM time_entries");
  q.Bind(" WHERE tenant_id = ", db::ToParam(tenant));
  if (from) q.Bind(" AND date >= ", db::ToParam(*from));
  if (to) q.Bind(" AND date <= ", db::ToParam(*to));
  q.Wall("time_entries.case_id", db::Viewer(ctx));
  q.Add(" GROUP BY " + expr + " ORDER BY " + expr);
  auto rows = db::QueryAll<models::TimeEntrySummary>(*pool_, q);
  if (!rows) return core::Fail(rows.error().Wrap("time entry summary"));
  return rows;
}

}  // namespace services

#include "services/case_service.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/time.hpp"
#include "db/record.hpp"
#include "services/case_events.hpp"
#include "services/tenant_service.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;

const db::Query kGetCase{
    "get_case", db::Select<models::Case>("FROM cases WHERE id = $1 AND tenant_id = $2 AND " +
                                         db::CaseVisible(db::CaseRow{"cases"}, 3))};
// The case and its creator's assignment as "responsible", in one statement.
constexpr std::size_t kCaseFields = std::tuple_size_v<decltype(models::Case::Fields())>;
const db::Query kInsertCase{
    "insert_case",
    "WITH created AS (" + db::InsertInto<models::Case>("cases") + db::Returning<models::Case>() +
        "), responsible AS (INSERT INTO case_assignments (case_id, user_id, role) "
        "SELECT id, $" +
        std::to_string(kCaseFields + 1) + "::uuid, 'responsible' FROM created) SELECT " +
        db::Columns<models::Case>() + " FROM created"};
const db::Query kArchiveCase{"archive_case",
                             "UPDATE cases SET status = 'archived', updated_at = $1 "
                             "WHERE id = $2 AND tenant_id = $3 AND status <> 'archived' AND "
                             "($4::timestamptz[] IS NULL OR updated_at = ANY($4::timestamptz[])) "
                             "AND " +
                                 db::CaseVisible(db::CaseRow{"cases"}, 5)};
const db::Query kIsResponsible{"case_responsible",
                               "SELECT 1 FROM case_assignments WHERE case_id = $1 AND "
                               "user_id = $2 AND role = 'responsible'"};

// The single-case read: four statements, each scoped by case, tenant and wall.
const db::Query kCaseParties{
    "case_parties",
    db::Select<models::Party>("FROM parties WHERE case_id = $1 AND "
                              "tenant_id = $2 AND " +
                              db::CaseVisible("parties.case_id", 3) + " ORDER BY name")};
const db::Query kCaseRecentEvents{
    "case_recent_events",
    db::Select<models::CaseEvent>("FROM case_events WHERE case_id = $1 AND tenant_id = $2 AND " +
                                  db::CaseVisible("case_events.case_id", 3) +
                                  " ORDER BY created_at DESC LIMIT 20")};
const db::Query kCountCaseDeadlines{"count_case_deadlines",
                                    "SELECT COUNT(*) FROM deadlines WHERE case_id = $1 AND "
                                    "tenant_id = $2 AND status <> 'struck' AND " +
                                        db::CaseVisible("deadlines.case_id", 3)};

}  // namespace

core::Result<std::optional<models::Case>> CaseService::Fetch(const Ctx& ctx,
                                                             const core::Uuid& tenant,
                                                             const core::Uuid& id) {
  return db::QueryOne<models::Case>(*pool_, kGetCase, id, tenant, db::Viewer(ctx));
}

core::Result<CaseList> CaseService::List(const Ctx& ctx, const core::Uuid& tenant,
                                         CaseFilter filter,
                                         const std::optional<core::MembershipToConfirm>& pending) {
  if (filter.limit <= 0) filter.limit = 20;
  if (filter.limit > 100) filter.limit = 100;

  // The tenant, status and type filter, written once for the cases and for their kept counts.
  // An unconfirmed membership gates both once, ahead of their rows: for a non-member the
  // database reads nothing of the tenant, so not even the time of an answer depends on it.
  auto filtered = [&](db::Builder& b) {
    b.Bind(" WHERE tenant_id = ", db::ToParam(tenant));
    if (pending) TenantService::AddMembershipGate(b, *pending);
    if (!filter.status.empty()) b.Bind(" AND status = ", filter.status);
    if (!filter.type.empty()) b.Bind(" AND case_type = ", filter.type);
  };
  // The cases' filter serves both the page and a searched count.
  db::Builder where("cases_filter", " FROM cases");
  filtered(where);
  where.Wall(db::CaseRow{"cases"}, db::Viewer(ctx));
  const bool searching = !filter.search.empty();
  if (searching) {
    const std::string pattern = "%" + filter.search + "%";
    where.Bind(" AND (title ILIKE ", pattern).Bind(" OR case_number ILIKE ", pattern).Add(")");
  }
  db::Builder page = where;
  page.Add(" ORDER BY updated_at DESC")
      .Bind(" LIMIT ", db::ToParam(filter.limit))
      .Bind(" OFFSET ", db::ToParam(filter.offset));
  const db::Query list = page.With("list_cases", "SELECT " + db::Columns<models::Case>());
  // Without a search the total is the sum of the tenant's kept counts of that status and
  // type (a few rows) instead of a count of every matching case. The kept counts leave out
  // the walled cases, which are counted here as far as the wall lets the caller see them.
  db::Builder kept("sum_case_counts", "SELECT ((SELECT COALESCE(SUM(n), 0) FROM case_counts");
  if (!searching) {
    filtered(kept);
    kept.Add(") + (SELECT COUNT(*) FROM cases");
    filtered(kept);
    kept.Add(" AND restricted").Wall(db::CaseRow{"cases"}, db::Viewer(ctx)).Add("))::bigint");
  }
  const db::Builder& totals = searching ? where : kept;
  const db::Query count = searching ? where.With("count_cases", "SELECT COUNT(*)") : kept.query();
  auto results = TenantService::PipelineAsMember(
      *pool_, pending, {db::Piped(count, totals.params()), db::Piped(list, page.params())});
  if (!results) return core::Fail(results.error());

  CaseList out;
  auto total = db::ReadCount(count, (*results)[0]);
  if (!total) return core::Fail(total.error().Wrap("counting cases"));
  out.total = *total;
  auto cases = db::ReadAll<models::Case>(list, (*results)[1]);
  if (!cases) return core::Fail(cases.error().Wrap("listing cases"));
  out.cases = std::move(*cases);
  return out;
}

core::Result<std::optional<models::CaseDetail>> CaseService::GetByID(const Ctx& ctx,
                                                                     const core::Uuid& tenant,
                                                                     const core::Uuid& id) {
  using Out = std::optional<models::CaseDetail>;
  // One round trip for all four reads; the ones after the case are wasted only when it
  // is not found.
  const std::array<db::Statement, 4> statements{{
      db::Piped(kGetCase, db::MakeParams(id, tenant, db::Viewer(ctx))),
      db::Piped(kCaseParties, db::MakeParams(id, tenant, db::Viewer(ctx))),
      db::Piped(kCaseRecentEvents, db::MakeParams(id, tenant, db::Viewer(ctx))),
      db::Piped(kCountCaseDeadlines, db::MakeParams(id, tenant, db::Viewer(ctx))),
  }};
  auto results = pool_->Pipeline(statements);

  auto found = db::ReadOne<models::Case>(kGetCase, results[0]);
  if (!found) return core::Fail(found.error().Wrap("getting case"));
  if (!*found) return Out();
  models::CaseDetail detail;
  static_cast<models::Case&>(detail) = std::move(**found);

  auto parties = db::ReadAll<models::Party>(kCaseParties, results[1]);
  if (!parties) return core::Fail(parties.error().Wrap("getting parties"));
  if (!parties->empty()) detail.parties = std::move(*parties);

  auto events = db::ReadAll<models::CaseEvent>(kCaseRecentEvents, results[2]);
  if (!events) return core::Fail(events.error().Wrap("getting events"));
  if (!events->empty()) detail.recent_events = std::move(*events);

  auto deadlines = db::ReadCount(kCountCaseDeadlines, results[3]);
  if (!deadlines) return core::Fail(deadlines.error().Wrap("counting deadlines"));
  detail.deadlines_count = *deadlines;
  return Out(std::move(detail));
}

core::Result<models::Case> CaseService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                               const core::Uuid& user,
                                               models::CreateCaseInput input) {
  models::Case c;
  c.id = core::Uuid::NewV4();
  c.tenant_id = tenant;
  c.case_number = std::move(input.case_number);
  c.title = std::move(input.title);
  c.case_type = std::move(input.case_type);
  c.court = std::move(input.court);
  c.court_ref = std::move(input.court_ref);
  c.calendar = std::move(input.calendar);
  c.status = input.status.empty() ? std::string("active") : std::move(input.status);
  c.metadata.text = "{}";
  c.created_at = db::Now();
  c.updated_at = c.created_at;
  c.restricted = input.restricted.value_or(false);
  db::Params params = db::FieldParams(c);
  params.push_back(db::ToParam(user));
  auto stored = db::QueryOne<models::Case>(*pool_, kInsertCase, params);
  if (!stored) return core::Fail(stored.error().Wrap("creating case"));
  if (!*stored) return core::Fail(db::RowVanishedError("creating case"));

  CreateEvent(ctx, *pool_, tenant, c.id, user, "case_created", "Case created", std::nullopt);
  audit_->LogFor(tenant, ctx, "create", "case", c.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<models::Case>> CaseService::Update(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id, const core::Uuid& user,
    const models::UpdateCaseInput& input) {
  using Out = std::optional<models::Case>;
  auto current = Fetch(ctx, tenant, id);
  if (!current) return core::Fail(current.error().Wrap("fetching case for update"));
  if (!*current) return Out();
  if (input.restricted && *input.restricted != (*current)->restricted) {
    auto allowed = MayRestrict(ctx, id, user);
    if (!allowed) return core::Fail(allowed.error());
  }

  db::Builder update("update_case", "UPDATE cases SET ");
  update.SetPresent(input);
  if (update.set_items() == 0) {
    if (!VersionMatches(ctx, (*current)->updated_at)) return VersionMismatch("updating case");
    return current;
  }
  update.Set("updated_at", db::ToParam(db::Now()))
      .Bind(" WHERE id = ", db::ToParam(id))
      .Bind(" AND tenant_id = ", db::ToParam(tenant));
  MatchVersion(update, ctx);
  update.Wall(db::CaseRow{"cases"}, db::Viewer(ctx)).Add(db::Returning<models::Case>());
  auto stored = db::QueryOne<models::Case>(*pool_, update);
  if (!stored) return core::Fail(stored.error().Wrap("updating case"));
  if (!*stored && Conditional(ctx)) return VersionMismatch("updating case");
  if (!*stored) return core::Fail(db::RowVanishedError("updating case"));

  const std::string& old_status = (*current)->status;
  if (input.status && *input.status != old_status) {
    CreateEvent(ctx, *pool_, tenant, id, user, "status_changed",
                "Status changed from " + old_status + " to " + *input.status, std::nullopt);
  }
  audit_->LogFor(tenant, ctx, "update", "case", id, AuditValue(**current), AuditValue(**stored));
  return stored;
}

core::Status CaseService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
                                 const core::Uuid& user) {
  auto archived =
      db::Run(*pool_, kArchiveCase, db::Now(), id, tenant, VersionsParam(ctx), db::Viewer(ctx));
  if (!archived) return core::Fail(archived.error().Wrap("archiving case"));
  if (archived->Affected() == 0 && Conditional(ctx)) return VersionMismatch("archiving case");
  if (archived->Affected() == 0) return core::Fail(db::NoRowsError());

  CreateEvent(ctx, *pool_, tenant, id, user, "case_archived", "Case archived", std::nullopt);
  // Fixed texts: the previous status is not read.
  audit_->LogFor(tenant, ctx, "delete", "case", id, R"({"status": "active"})",
                 R"({"status": "archived"})");
  return {};
}

core::Status CaseService::MayRestrict(const Ctx& ctx, const core::Uuid& id,
                                      const core::Uuid& user) {
  const std::string role = core::UserRoleFromContext(ctx);
  if (role == "owner" || role == "partner") return {};
  auto rows = db::Run(*pool_, kIsResponsible, id, user);
  if (!rows) return core::Fail(rows.error().Wrap("checking the responsible lawyer"));
  if (rows->size() > 0) return {};
  return core::Fail(core::ErrorKind::kForbidden,
                    "only the responsible lawyer, an owner or a partner can restrict a case");
}

}  // namespace services

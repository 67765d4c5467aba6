#include "services/case_service.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "auth/context.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "db/record.hpp"
#include "services/case_events.hpp"

namespace services {
namespace {

using core::ErrorKind;

// The cases table is read whole into its record: these are all of its columns.
constexpr std::string_view kCaseColumns =
    "id, tenant_id, case_number, title, case_type, court, court_ref, status, ai_summary, "
    "metadata, created_at, updated_at";
constexpr std::string_view kGetCase =
    "SELECT id, tenant_id, case_number, title, case_type, court, court_ref, status, ai_summary, "
    "metadata, created_at, updated_at FROM cases WHERE id = $1 AND tenant_id = $2";
constexpr std::string_view kInsertCase =
    "INSERT INTO cases (id, tenant_id, case_number, title, case_type, court, court_ref, status, "
    "metadata, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10)";
constexpr std::string_view kArchiveCase =
    "UPDATE cases SET status = 'archived', updated_at = $1 "
    "WHERE id = $2 AND tenant_id = $3 AND status <> 'archived'";

// The single-case read: four statements, each scoped by case and tenant.
constexpr std::string_view kCaseParties =
    "SELECT id, tenant_id, case_id, name, role, representative, contact_info FROM parties "
    "WHERE case_id = $1 AND tenant_id = $2 ORDER BY name";
constexpr std::string_view kCaseRecentEvents =
    "SELECT id, tenant_id, case_id, event_type, title, description, event_date, created_by, "
    "metadata, created_at, updated_at FROM case_events "
    "WHERE case_id = $1 AND tenant_id = $2 ORDER BY created_at DESC LIMIT 20";
constexpr std::string_view kCountCaseDeadlines =
    "SELECT COUNT(*) FROM deadlines WHERE case_id = $1 AND tenant_id = $2";

using CaseText = std::optional<std::string> models::UpdateCaseInput::*;
// The columns an update may set, in the order their SET items are written.
constexpr std::array<std::pair<std::string_view, CaseText>, 6> kUpdatableCaseColumns{{
    {"case_number", &models::UpdateCaseInput::case_number},
    {"title", &models::UpdateCaseInput::title},
    {"case_type", &models::UpdateCaseInput::case_type},
    {"court", &models::UpdateCaseInput::court},
    {"court_ref", &models::UpdateCaseInput::court_ref},
    {"status", &models::UpdateCaseInput::status},
}};

std::string Now() { return core::FormatRFC3339UTC(core::DefaultClock().Now()); }

}  // namespace

core::Result<std::optional<models::Case>> CaseService::Fetch(const core::Uuid& tenant,
                                                             const core::Uuid& id) {
  auto rows = pool_->Query(kGetCase, id, tenant);
  if (!rows) return core::Fail(rows.error());
  return db::ReadOneExact<models::Case>(*rows);
}

core::Result<CaseList> CaseService::List(const Ctx&, const core::Uuid& tenant, CaseFilter filter) {
  if (filter.limit <= 0) filter.limit = 20;
  if (filter.limit > 100) filter.limit = 100;

  std::string where = "WHERE tenant_id = $1";
  db::Params params = db::MakeParams(tenant);
  auto next = [&](std::string value) {
    params.push_back(std::move(value));
    return std::to_string(params.size());
  };
  if (!filter.status.empty()) where += " AND status = $" + next(filter.status);
  if (!filter.type.empty()) where += " AND case_type = $" + next(filter.type);
  if (!filter.search.empty()) {
    std::string n = next("%" + filter.search + "%");
    where += " AND (title ILIKE $" + n + " OR case_number ILIKE $" + n + ")";
  }

  std::string page = "SELECT " + std::string(kCaseColumns) + " FROM cases " + where +
                     " ORDER BY updated_at DESC LIMIT $" + std::to_string(params.size() + 1) +
                     " OFFSET $" + std::to_string(params.size() + 2);
  db::Params page_params = params;
  page_params.push_back(db::ToParam(filter.limit));
  page_params.push_back(db::ToParam(filter.offset));
  const std::string count_sql = "SELECT COUNT(*) FROM cases " + where;
  const std::array<db::Statement, 2> statements{{
      {count_sql, std::move(params)},
      {page, std::move(page_params)},
  }};
  auto results = pool_->Pipeline(statements);

  CaseList out;
  auto& count = results[0];
  if (!count) return core::Fail(count.error().Wrap("counting cases"));
  auto total = db::ReadCount(*count);
  if (!total) return core::Fail(total.error().Wrap("counting cases"));
  out.total = *total;

  auto& rows = results[1];
  if (!rows) return core::Fail(rows.error().Wrap("listing cases"));
  auto cases = db::ReadAllExact<models::Case>(*rows);
  if (!cases) return core::Fail(cases.error().Wrap("listing cases"));
  out.cases = std::move(*cases);
  return out;
}

core::Result<std::optional<models::CaseDetail>> CaseService::GetByID(const Ctx&,
                                                                     const core::Uuid& tenant,
                                                                     const core::Uuid& id) {
  using Out = std::optional<models::CaseDetail>;
  // One round trip for all four reads; the ones after the case are wasted only when it
  // is not found.
  const std::array<db::Statement, 4> statements{{
      {kGetCase, db::MakeParams(id, tenant)},
      {kCaseParties, db::MakeParams(id, tenant)},
      {kCaseRecentEvents, db::MakeParams(id, tenant)},
      {kCountCaseDeadlines, db::MakeParams(id, tenant)},
  }};
  auto results = pool_->Pipeline(statements);

  auto& case_rows = results[0];
  if (!case_rows) return core::Fail(case_rows.error().Wrap("getting case"));
  auto found = db::ReadOneExact<models::Case>(*case_rows);
  if (!found) return core::Fail(found.error().Wrap("getting case"));
  if (!*found) return Out();
  models::CaseDetail detail;
  static_cast<models::Case&>(detail) = std::move(**found);

  auto& party_rows = results[1];
  if (!party_rows) return core::Fail(party_rows.error().Wrap("getting parties"));
  auto parties = db::ReadAllExact<models::Party>(*party_rows);
  if (!parties) return core::Fail(parties.error().Wrap("getting parties"));
  if (!parties->empty()) detail.parties = std::move(*parties);

  auto& event_rows = results[2];
  if (!event_rows) return core::Fail(event_rows.error().Wrap("getting events"));
  auto events = db::ReadAllExact<models::CaseEvent>(*event_rows);
  if (!events) return core::Fail(events.error().Wrap("getting events"));
  if (!events->empty()) detail.recent_events = std::move(*events);

  auto& deadline_rows = results[3];
  if (!deadline_rows) return core::Fail(deadline_rows.error().Wrap("counting deadlines"));
  auto deadlines = db::ReadCount(*deadline_rows);
  if (!deadlines) return core::Fail(deadlines.error().Wrap("counting deadlines"));
  detail.deadlines_count = *deadlines;
  return Out(std::move(detail));
}

core::Result<models::Case> CaseService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                               const core::Uuid& user,
                                               models::CreateCaseInput input) {
  if (input.status.empty()) input.status = "active";
  core::Uuid id = core::Uuid::NewV4();
  std::string now = Now();
  auto inserted =
      pool_->Query(kInsertCase, id, tenant, input.case_number, input.title, input.case_type,
                   input.court, input.court_ref, input.status, "{}", now);
  if (!inserted) return core::Fail(inserted.error().Wrap("creating case"));

  CreateEvent(ctx, *pool_, tenant, id, user, "case_created", "Case created", std::nullopt);

  auto stored = Fetch(tenant, id);
  if (!stored) return core::Fail(stored.error().Wrap("fetching created case"));
  if (!*stored) return core::Fail(db::RowVanishedError("fetching created case"));
  audit_->LogFor(tenant, ctx, "create", "case", id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<models::Case>> CaseService::Update(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id, const core::Uuid& user,
    const models::UpdateCaseInput& input) {
  using Out = std::optional<models::Case>;
  auto current = Fetch(tenant, id);
  if (!current) return core::Fail(current.error().Wrap("fetching case for update"));
  if (!*current) return Out();

  std::string set;
  db::Params params;
  for (const auto& [column, member] : kUpdatableCaseColumns) {
    const auto& value = input.*member;
    if (!value) continue;
    params.push_back(*value);
    if (!set.empty()) set += ", ";
    set.append(column).append(" = $").append(std::to_string(params.size()));
  }
  if (params.empty()) return current;

  params.push_back(Now());
  set += ", updated_at = $" + std::to_string(params.size());
  params.push_back(id.ToString());
  params.push_back(tenant.ToString());
  std::string sql = "UPDATE cases SET " + set + " WHERE id = $" +
                    std::to_string(params.size() - 1) + " AND tenant_id = $" +
                    std::to_string(params.size());
  if (auto done = pool_->Exec(sql, params); !done) {
    return core::Fail(done.error().Wrap("updating case"));
  }

  const std::string& old_status = (*current)->status;
  if (input.status && *input.status != old_status) {
    CreateEvent(ctx, *pool_, tenant, id, user, "status_changed",
                "Status changed from " + old_status + " to " + *input.status, std::nullopt);
  }

  auto stored = Fetch(tenant, id);
  if (!stored) return core::Fail(stored.error().Wrap("fetching updated case"));
  if (!*stored) return core::Fail(db::RowVanishedError("fetching updated case"));
  audit_->LogFor(tenant, ctx, "update", "case", id, AuditValue(**current), AuditValue(**stored));
  return stored;
}

core::Status CaseService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
                                 const core::Uuid& user) {
  auto archived = pool_->Query(kArchiveCase, Now(), id, tenant);
  if (!archived) return core::Fail(archived.error().Wrap("archiving case"));
  if (archived->Affected() == 0) return core::Fail(db::NoRowsError());

  CreateEvent(ctx, *pool_, tenant, id, user, "case_archived", "Case archived", std::nullopt);
  // Fixed texts: the previous status is not read.
  audit_->LogFor(tenant, ctx, "delete", "case", id, R"({"status": "active"})",
                 R"({"status": "archived"})");
  return {};
}

}  // namespace services

#include "services/deadline_control_service.hpp"

#include <iterator>

#include "core/time.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using namespace std::chrono;

// Every section reads the same columns; $1 is the tenant, $2 the date or, for the sections
// of instants, $2 and $3 the instants at which the local day begins and ends. A completion without
// method or reference (or with empty ones) lacks its proof.
constexpr std::string_view kControlSelect =
    "SELECT d.id, d.case_id, c.case_number, c.title AS case_title, d.title, d.due_date, "
    "d.warning_date, d.status, r.user_id AS responsible_id, ru.email AS responsible_email, "
    "d.entered_by, d.created_at AS entered_at, d.checked_by, cu.email AS checked_by_email, "
    "d.checked_at, d.completed_at, d.completed_by, d.completion_method, d.completion_reference, "
    "d.completion_sent_at, (d.status = 'completed' AND (COALESCE(d.completion_method, '') = '' "
    "OR COALESCE(d.completion_reference, '') = '')) AS proof_missing, d.struck_by, d.struck_at, "
    "d.struck_reason FROM deadlines d "
    "JOIN cases c ON c.id = d.case_id AND c.tenant_id = d.tenant_id "
    "LEFT JOIN LATERAL (SELECT ca.user_id FROM case_assignments ca WHERE ca.case_id = d.case_id "
    "AND ca.role IN ('responsible', 'lead') ORDER BY (ca.role = 'responsible') DESC, "
    "ca.assigned_at, ca.user_id LIMIT 1) r ON true "
    "LEFT JOIN auth.users ru ON ru.id = r.user_id "
    "LEFT JOIN auth.users cu ON cu.id = d.checked_by "
    "WHERE d.tenant_id = $1 AND ";
constexpr std::string_view kControlOrder = " ORDER BY d.due_date, c.case_number, d.title, d.id";

struct Section {
  db::Query query;  // as a reader sees it: walled cases left out, the reader the last param
  db::Query whole;  // the firm's whole list, for the reminder round that acts for nobody
  bool by_instant;  // bound by the day's instants, not by its date
};

Section MakeSection(std::string_view name, std::string_view where, bool by_instant) {
  const std::string base = std::string(kControlSelect) + std::string(where);
  const std::size_t reader = by_instant ? 4 : 3;
  return {{name,
           base + " AND " + db::CaseVisible(db::CaseRow{"c"}, reader) + std::string(kControlOrder)},
          {name, base + std::string(kControlOrder)},
          by_instant};
}

// Open is anything neither completed nor struck, also a status text of older clients.
// In the order of ControlDay's lists.
const Section kSections[] = {
    MakeSection("control_due", "d.status NOT IN ('completed', 'struck') AND d.due_date = $2::date",
                false),
    MakeSection("control_completed",
                "d.status = 'completed' AND d.completed_at >= $2::timestamptz AND "
                "d.completed_at < $3::timestamptz",
                true),
    MakeSection("control_pre_deadlines",
                "d.status NOT IN ('completed', 'struck') AND d.warning_date = $2::date", false),
    MakeSection("control_unchecked",
                "d.status <> 'struck' AND d.checked_at IS NULL AND d.created_at >= "
                "$2::timestamptz AND d.created_at < $3::timestamptz",
                true),
    MakeSection("control_struck",
                "d.status = 'struck' AND d.struck_at >= $2::timestamptz AND d.struck_at < "
                "$3::timestamptz",
                true),
};

const db::Query kSignOffs{
    "control_sign_offs",
    "SELECT s.id, s.control_date, s.signed_by, u.email AS signed_by_email, s.signed_at, s.note "
    "FROM deadline_control_signoffs s LEFT JOIN auth.users u ON u.id = s.signed_by "
    "WHERE s.tenant_id = $1 AND s.control_date = $2 ORDER BY s.signed_at, s.id"};
const db::Query kFirm{"control_firm", "SELECT name FROM tenants WHERE id = $1"};
const db::Query kInsertSignOff{
    "insert_control_sign_off",
    "WITH s AS (INSERT INTO deadline_control_signoffs (tenant_id, control_date, signed_by, "
    "signed_at, note) VALUES ($1, $2, $3, $4, $5) RETURNING *) "
    "SELECT s.id, s.control_date, s.signed_by, u.email AS signed_by_email, s.signed_at, s.note "
    "FROM s LEFT JOIN auth.users u ON u.id = s.signed_by"};

struct FirmRow {
  std::string name;
  static constexpr auto Fields() {
    using T = FirmRow;
    return std::tuple{TARVO_FIELD(name)};
  }
};

}  // namespace

core::Result<models::ControlDay> DeadlineControlService::Day(const core::Uuid& tenant,
                                                             const core::Date& date,
                                                             const db::Param& reader) {
  return ReadDay(tenant, date, &reader);
}

core::Result<models::ControlDay> DeadlineControlService::WholeDay(const core::Uuid& tenant,
                                                                  const core::Date& date) {
  return ReadDay(tenant, date, nullptr);
}

core::Result<models::ControlDay> DeadlineControlService::ReadDay(const core::Uuid& tenant,
                                                                 const core::Date& date,
                                                                 const db::Param* reader) {
  const year_month_day next{sys_days{date.ymd()} + days(1)};
  const std::string start = core::FormatRFC3339UTC(core::LocalDayStart(date.ymd()));
  const std::string end = core::FormatRFC3339UTC(core::LocalDayStart(next));
  std::vector<db::Statement> statements;
  for (const auto& s : kSections) {
    db::Params params =
        s.by_instant ? db::MakeParams(tenant, start, end) : db::MakeParams(tenant, date);
    if (reader) params.push_back(*reader);
    statements.push_back(db::Piped(reader ? s.query : s.whole, std::move(params)));
  }
  statements.push_back(db::Piped(kSignOffs, db::MakeParams(tenant, date)));
  statements.push_back(db::Piped(kFirm, db::MakeParams(tenant)));
  auto results = pool_->Pipeline(statements);

  models::ControlDay out;
  out.date = date;
  std::vector<models::ControlDeadline>* lists[] = {&out.due, &out.completed, &out.pre_deadlines,
                                                   &out.unchecked, &out.struck};
  static_assert(std::size(kSections) == std::size(lists));
  for (std::size_t i = 0; i < std::size(kSections); ++i) {
    auto rows = db::ReadAll<models::ControlDeadline>(
        reader ? kSections[i].query : kSections[i].whole, results[i]);
    if (!rows) return core::Fail(rows.error().Wrap("reading the control list"));
    *lists[i] = std::move(*rows);
  }
  auto sign_offs = db::ReadAll<models::ControlSignOff>(kSignOffs, results[5]);
  if (!sign_offs) return core::Fail(sign_offs.error().Wrap("reading the control list"));
  out.sign_offs = std::move(*sign_offs);
  out.signed_off = !out.sign_offs.empty();
  auto firm = db::ReadOne<FirmRow>(kFirm, results[6]);
  if (!firm) return core::Fail(firm.error().Wrap("reading the control list"));
  if (*firm) out.firm = std::move((*firm)->name);
  return out;
}

core::Result<models::ControlSignOff> DeadlineControlService::SignOff(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Date& date,
    const models::SignOffInput& in, core::Clock::TimePoint now) {
  auto user = core::UserFromContext(ctx);
  if (!user) return core::Fail(core::ErrorKind::kUnauthorized, "unauthorized");
  auto today = core::Date::From(core::LocalDate(now));
  if (today && *today < date) {
    return core::Fail(core::ErrorKind::kInvalid, "a day's list is signed off on that day or later");
  }
  const core::Timestamp at{core::FormatRFC3339UTC(floor<microseconds>(now))};
  auto stored = db::QueryOne<models::ControlSignOff>(*pool_, kInsertSignOff, tenant, date, *user,
                                                     at, in.note);
  if (!stored) return core::Fail(stored.error().Wrap("signing off the control list"));
  if (!*stored) return core::Fail(db::RowVanishedError("signing off the control list"));
  audit_->Log(ctx, "create", "deadline_control_signoff", (*stored)->id, std::nullopt,
              AuditValue(**stored));
  return std::move(**stored);
}

}  // namespace services

#include "services/deadline_service.hpp"

#include <map>
#include <type_traits>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/record.hpp"
#include "services/references.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::CreatedDeadline;
using models::Deadline;
using models::DeadlineStatus;

constexpr std::string_view kNotStruck = " AND status <> 'struck'";

const db::Query kListAll{
    "list_all_deadlines",
    db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1" + std::string(kNotStruck) + " AND " +
                         db::CaseVisible("deadlines.case_id", 2) + " ORDER BY due_date ASC")};
const db::Query kListAllByStatus{
    "list_all_deadlines_by_status",
    db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND status = $2 AND " +
                         db::CaseVisible("deadlines.case_id", 3) + " ORDER BY due_date ASC")};
const db::Query kListForCase{
    "list_case_deadlines",
    db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND "
                         "case_id = $2" +
                         std::string(kNotStruck) + " AND " +
                         db::CaseVisible("deadlines.case_id", 3) + " ORDER BY due_date ASC")};
const db::Query kListForCaseByStatus{
    "list_case_deadlines_by_status",
    db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND case_id = $2 AND status = $3 "
                         "AND " +
                         db::CaseVisible("deadlines.case_id", 4) + " ORDER BY due_date ASC")};
const db::Query kGetByID{
    "get_deadline", db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND id = $2 AND " +
                                         db::CaseVisible("deadlines.case_id", 3))};
const db::Query kLockByID{
    "lock_deadline", db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND id = $2 AND " +
                                          db::CaseVisible("deadlines.case_id", 3) + " FOR UPDATE")};
// Written only where the writer's wall lets the case be seen ($ after the fields).
const db::Query kInsert{
    "insert_deadline",
    db::InsertIntoWhere<Deadline>(
        "deadlines", db::CaseVisible(db::FieldPlaceholder<Deadline>("case_id") + "::uuid",
                                     std::tuple_size_v<decltype(Deadline::Fields())> + 1)) +
        db::Returning<Deadline>()};
// Every column a change may touch, written from the row as the service made it.
const db::Query kWrite{
    "write_deadline",
    "UPDATE deadlines SET title = $1, description = $2, due_date = $3, warning_date = $4, "
    "warning_date_manual = $5, notes = $6, status = $7, rule_id = $8, checked_by = $9, "
    "checked_at = $10, completed_at = $11, completed_by = $12, completion_method = $13, "
    "completion_reference = $14, completion_sent_at = $15, struck_by = $16, struck_at = $17, "
    "struck_reason = $18, updated_at = $19 WHERE id = $20 AND tenant_id = $21" +
        db::Returning<Deadline>()};
const db::Query kInsertChange{
    "insert_deadline_change",
    "INSERT INTO deadline_history (tenant_id, deadline_id, changed_by, changed_at, field, "
    "old_value, new_value) VALUES ($1, $2, $3, $4, $5, $6, $7)"};
const db::Query kHistory{"deadline_history",
                         db::Select<models::DeadlineChange>(
                             "FROM deadline_history WHERE tenant_id = $1 AND deadline_id = $2 "
                             "ORDER BY seq ASC")};
// What the pre-deadline and the completion rules of one deadline depend on: the firm's
// settings, the calendars of its case and of its rule's proceeding type, the rule's days.
const db::Query kControl{
    "deadline_control_context",
    "SELECT t.settings::text AS settings, c.calendar AS case_calendar,"
    " pt.default_calendar AS type_calendar, r.pre_deadline_days, r.pre_deadline_working"
    " FROM tenants t LEFT JOIN cases c ON c.tenant_id = t.id AND c.id = $2"
    " LEFT JOIN deadline_rules r ON r.id = $3"
    " LEFT JOIN proceeding_types pt ON pt.id = r.proceeding_type_id WHERE t.id = $1"};
const db::Query kSettings{"deadline_control_settings",
                          "SELECT settings::text AS settings FROM tenants WHERE id = $1"};

struct ControlRow {
  std::optional<std::string> settings;
  std::optional<std::string> case_calendar;
  std::optional<std::string> type_calendar;
  std::optional<int> pre_deadline_days;
  std::optional<bool> pre_deadline_working;
  static constexpr auto Fields() {
    using T = ControlRow;
    return std::tuple{TARVO_FIELD(settings), TARVO_FIELD(case_calendar), TARVO_FIELD(type_calendar),
                      TARVO_FIELD(pre_deadline_days), TARVO_FIELD(pre_deadline_working)};
  }
};

struct SettingsRow {
  std::optional<std::string> settings;
  static constexpr auto Fields() {
    using T = SettingsRow;
    return std::tuple{TARVO_FIELD(settings)};
  }
};

// What input lacks that every stored deadline has (the handlers refuse it before): a case
// and a due date.
std::optional<core::Error> MissingError(const models::CreateDeadlineInput& input) {
  if (!input.case_id) return core::Error(ErrorKind::kInvalid, "creating deadline: missing case id");
  if (!input.due_date.value) {
    return core::Error(ErrorKind::kInvalid, "creating deadline: missing due date");
  }
  return std::nullopt;
}

// The row to store for input (MissingError gives none): "pending", source "manual" unless
// given, entered by the context's user.
Deadline NewDeadline(const core::RequestContext& ctx, const core::Uuid& tenant,
                     const models::CreateDeadlineInput& input, const core::Timestamp& now) {
  Deadline d;
  d.id = core::Uuid::NewV4();
  d.tenant_id = tenant;
  d.case_id = *input.case_id;
  d.title = input.title;
  d.description = input.description;
  d.due_date = *input.due_date.value;
  d.original_due_date = input.original_due_date;
  d.warning_date = input.warning_date.value;
  d.warning_date_manual = input.warning_date.value.has_value();
  d.source = input.source.empty() ? std::string("manual") : input.source;
  d.rule_id = input.rule_id;
  d.status = DeadlineStatus::kPending;
  d.notes = input.notes;
  d.created_at = now;
  d.updated_at = now;
  d.entered_by = ctx.user_id;
  return d;
}

// A failed insert of d (cause; none when the wall kept the row out): the reference that does
// not exist for the writer, or the cause.
core::Error InsertError(db::Pool& pool, const Deadline& d, const db::Param& viewer,
                        const std::optional<core::Error>& cause) {
  const auto to = {refs::Case(d.tenant_id, d.case_id, viewer), refs::Rule(d.rule_id)};
  if (!cause) return db::UnwrittenError(pool, "creating deadline", to);
  return db::ReferenceError(pool, *cause, "creating deadline", to);
}

std::optional<std::string> StatusValue(std::string_view status) {
  return AuditValue(core::json::Object{{"status", status}});
}

std::optional<std::string> DateText(const std::optional<core::Date>& d) {
  return d ? std::optional<std::string>(d->ToString()) : std::nullopt;
}
std::optional<std::string> IdText(const std::optional<core::Uuid>& id) {
  return id ? std::optional<std::string>(id->ToString()) : std::nullopt;
}

// The history rows of the step from before to after, in a fixed order of fields.
core::Status RecordChanges(db::Tx& tx, const Deadline& before, const Deadline& after,
                           const core::RequestContext& ctx, const core::Timestamp& now) {
  struct Change {
    std::string_view field;
    std::optional<std::string> old_value, new_value;
  };
  std::vector<Change> changes;
  if (before.due_date != after.due_date) {
    changes.push_back({"due_date", before.due_date.ToString(), after.due_date.ToString()});
  }
  if (before.status != after.status) {
    changes.push_back({"status", std::string(core::TextOf(before.status)),
                       std::string(core::TextOf(after.status))});
  }
  if (before.warning_date != after.warning_date) {
    changes.push_back(
        {"warning_date", DateText(before.warning_date), DateText(after.warning_date)});
  }
  if (before.checked_by != after.checked_by) {
    changes.push_back({"check", IdText(before.checked_by), IdText(after.checked_by)});
  }
  for (const auto& c : changes) {
    auto done = db::Run(tx, kInsertChange, after.tenant_id, after.id, ctx.user_id, now, c.field,
                        c.old_value, c.new_value);
    if (!done) return core::Fail(done.error().Wrap("recording deadline history"));
  }
  return {};
}

db::Params WriteParams(const Deadline& d, const core::Timestamp& now) {
  return db::MakeParams(d.title, d.description, d.due_date, d.warning_date, d.warning_date_manual,
                        d.notes, d.status, d.rule_id, d.checked_by, d.checked_at, d.completed_at,
                        d.completed_by, d.completion_method, d.completion_reference,
                        d.completion_sent_at, d.struck_by, d.struck_at, d.struck_reason, now, d.id,
                        d.tenant_id);
}

}  // namespace

std::optional<PreDeadlineRule> PreDeadlineOf(const DeadlineControlSettings& settings,
                                             const std::optional<core::Uuid>& rule_id,
                                             std::optional<int> rule_days, bool rule_working) {
  if (!rule_id) {
    if (!settings.manual_pre_deadline_days) return std::nullopt;
    return PreDeadlineRule{*settings.manual_pre_deadline_days, false};
  }
  if (auto it = settings.pre_deadline_days.find(rule_id->ToString());
      it != settings.pre_deadline_days.end()) {
    rule_days = it->second;
  }
  if (!rule_days) return std::nullopt;
  return PreDeadlineRule{*rule_days, rule_working};
}

Date Today() { return core::LocalDate(core::DefaultClock().Now()); }

// What one deadline's pre-deadline and completion rules read: the firm's settings, the
// calendar of its case (else of its rule's proceeding type), the rule's own days.
struct DeadlineService::Control {
  DeadlineControlSettings settings;
  const CourtCalendar* calendar = &FederalCalendar();
  std::optional<int> rule_days;
  bool rule_working = false;
};

core::Result<DeadlineService::Control> DeadlineService::LoadControl(
    db::Tx& tx, const core::Uuid& tenant, const core::Uuid& case_id,
    const std::optional<core::Uuid>& rule_id) {
  auto row = db::QueryOne<ControlRow>(tx, kControl, tenant, case_id, rule_id);
  if (!row) return core::Fail(row.error().Wrap("reading deadline control"));
  Control out;
  if (!*row) return out;
  const ControlRow& r = **row;
  if (r.settings) out.settings = ReadDeadlineControlSettings(*r.settings);
  const CourtCalendar* cal = r.case_calendar ? FindCalendar(*r.case_calendar) : nullptr;
  if (!cal && r.type_calendar) cal = FindCalendar(*r.type_calendar);
  if (cal) out.calendar = cal;
  out.rule_days = r.pre_deadline_days;
  out.rule_working = r.pre_deadline_working.value_or(false);
  return out;
}

void DeadlineService::ComputePreDeadline(Deadline& d, const Control& control) const {
  auto rule = PreDeadlineOf(control.settings, d.rule_id, control.rule_days, control.rule_working);
  if (!rule) {
    d.warning_date.reset();
    return;
  }
  const Date due = d.due_date.ymd();
  d.warning_date = core::Date::From(calculator_->PreDeadline(due, *rule, *control.calendar));
}

core::Result<DeadlineControlSettings> DeadlineService::ControlSettings(const core::Uuid& tenant) {
  auto row = db::QueryOne<SettingsRow>(*pool_, kSettings, tenant);
  if (!row) return core::Fail(row.error().Wrap("reading deadline control settings"));
  if (!*row || !(*row)->settings) return DeadlineControlSettings{};
  return ReadDeadlineControlSettings(*(*row)->settings);
}

core::Result<std::vector<Deadline>> DeadlineService::ListAll(const core::RequestContext& ctx,
                                                             const core::Uuid& tenant,
                                                             std::optional<DeadlineStatus> status) {
  const db::Param viewer = db::Viewer(ctx);
  auto list = status ? db::QueryAll<Deadline>(*pool_, kListAllByStatus, tenant, *status, viewer)
                     : db::QueryAll<Deadline>(*pool_, kListAll, tenant, viewer);
  if (!list) return core::Fail(list.error().Wrap("listing all deadlines"));
  return list;
}

core::Result<std::vector<Deadline>> DeadlineService::ListForCase(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& case_id,
    std::optional<DeadlineStatus> status) {
  const db::Param viewer = db::Viewer(ctx);
  auto list = status ? db::QueryAll<Deadline>(*pool_, kListForCaseByStatus, tenant, case_id,
                                              *status, viewer)
                     : db::QueryAll<Deadline>(*pool_, kListForCase, tenant, case_id, viewer);
  if (!list) return core::Fail(list.error().Wrap("listing deadlines for case"));
  return list;
}

core::Result<std::optional<Deadline>> DeadlineService::GetByID(const core::RequestContext& ctx,
                                                               const core::Uuid& tenant,
                                                               const core::Uuid& id) {
  auto row = db::QueryOne<Deadline>(*pool_, kGetByID, tenant, id, db::Viewer(ctx));
  if (!row) return core::Fail(row.error().Wrap("getting deadline"));
  return row;
}

core::Result<std::vector<CreatedDeadline>> DeadlineService::Insert(
    const core::RequestContext& ctx, const core::Uuid& tenant,
    const std::vector<models::CreateDeadlineInput>& inputs) {
  for (const auto& input : inputs) {
    if (auto missing = MissingError(input)) return core::Fail(std::move(*missing));
  }
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("creating deadline"));
  const core::Timestamp now = db::Now();
  const Date today = Today();
  std::vector<CreatedDeadline> stored;
  stored.reserve(inputs.size());
  // A pre-deadline computed without the holidays table's rows would be wrong: refused.
  HolidayReadWatch holidays;
  // A batch names few cases and rules: each pair is read once.
  std::map<std::pair<core::Uuid, std::optional<core::Uuid>>, Control> controls;
  for (const auto& input : inputs) {
    Deadline d = NewDeadline(ctx, tenant, input, now);
    if (!d.warning_date_manual) {
      auto key = std::pair{d.case_id, d.rule_id};
      auto it = controls.find(key);
      if (it == controls.end()) {
        auto control = LoadControl(*tx, tenant, d.case_id, d.rule_id);
        if (!control) return core::Fail(control.error().Wrap("creating deadline"));
        it = controls.emplace(key, std::move(*control)).first;
      }
      ComputePreDeadline(d, it->second);
      if (auto read = holidays.status(); !read) {
        return core::Fail(read.error().Wrap("creating deadline: loading holidays"));
      }
    }
    db::Params params = db::FieldParams(d);
    params.push_back(db::Viewer(ctx));
    auto row = db::QueryOne<Deadline>(*tx, kInsert, params);
    if (!row || !*row) {
      std::optional<core::Error> cause;
      if (!row) cause = row.error();
      // Rolled back first: the check of the references runs on another connection.
      static_cast<void>(tx->Rollback());
      return core::Fail(InsertError(*pool_, d, db::Viewer(ctx), cause));
    }
    CreatedDeadline out;
    static_cast<Deadline&>(out) = std::move(**row);
    out.pre_deadline_passed = out.warning_date && out.warning_date->ymd() < today;
    if (out.pre_deadline_passed) {
      auto told = notifications_->NotifyPreDeadlinePassed(*tx, out);
      if (!told) return core::Fail(told.error().Wrap("creating deadline"));
    }
    stored.push_back(std::move(out));
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("creating deadline"));
  // Entries only for what the commit kept.
  for (const auto& d : stored) {
    audit_->LogFor(tenant, ctx, "create", "deadline", d.id, std::nullopt,
                   AuditValue(static_cast<const Deadline&>(d)));
  }
  return stored;
}

core::Result<CreatedDeadline> DeadlineService::Create(const core::RequestContext& ctx,
                                                      const core::Uuid& tenant,
                                                      const models::CreateDeadlineInput& input) {
  auto stored = Insert(ctx, tenant, {input});
  if (!stored) return core::Fail(stored.error());
  return std::move(stored->front());
}

core::Result<std::vector<CreatedDeadline>> DeadlineService::CreateAll(
    const core::RequestContext& ctx, const core::Uuid& tenant,
    const std::vector<models::CreateDeadlineInput>& inputs) {
  return Insert(ctx, tenant, inputs);
}

namespace {

// A refusal of the change (bad input, a closed deadline, a second person's check, a stale
// version) reaches the caller as it is, with its text; anything else is a failure of `what`.
std::unexpected<core::Error> ChangeFailure(const core::Error& e, std::string_view what) {
  switch (e.kind()) {
    case ErrorKind::kInvalid:
    case ErrorKind::kConflict:
    case ErrorKind::kForbidden:
    case ErrorKind::kPreconditionFailed:
      return core::Fail(e);
    default:
      return core::Fail(e.Wrap(std::string(what)));
  }
}

}  // namespace

template <class F>
core::Result<std::optional<std::pair<Deadline, Deadline>>> DeadlineService::Change(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id, F&& change) {
  using Out = std::optional<std::pair<Deadline, Deadline>>;
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error());
  auto before = db::QueryOne<Deadline>(*tx, kLockByID, tenant, id, db::Viewer(ctx));
  if (!before) return core::Fail(before.error());
  if (!*before) return Out();
  // The row is locked: a version sent with If-Match is compared with the one no other
  // write can change before this one commits.
  if (!VersionMatches(ctx, (*before)->updated_at)) return VersionMismatch("changing deadline");
  Deadline after = **before;
  HolidayReadWatch holidays;
  // change says false when nothing is to be written. A change that takes the deadline alone
  // (a check, a strike) needs none of the firm's settings and calendars, so they are not read.
  core::Result<bool> write = false;
  if constexpr (std::is_invocable_v<F&, Deadline&>) {
    write = change(after);
  } else {
    auto control = LoadControl(*tx, tenant, after.case_id, after.rule_id);
    if (!control) return core::Fail(control.error());
    write = change(after, *control, *tx);
  }
  if (!write) return core::Fail(write.error());
  if (auto read = holidays.status(); !read)
    return core::Fail(read.error().Wrap("loading holidays"));
  if (!*write) return Out(std::pair{**before, std::move(after)});
  const core::Timestamp now = db::Now();
  auto stored = db::QueryOne<Deadline>(*tx, kWrite, WriteParams(after, now));
  if (!stored) {
    static_cast<void>(tx->Rollback());
    return core::Fail(db::ReferenceError(*pool_, stored.error(), "writing deadline",
                                         {refs::Rule(after.rule_id)}));
  }
  if (!*stored) return core::Fail(db::RowVanishedError("writing deadline"));
  if (auto recorded = RecordChanges(*tx, **before, **stored, ctx, now); !recorded) {
    return core::Fail(recorded.error());
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error());
  return Out(std::pair{std::move(**before), std::move(**stored)});
}

core::Result<std::optional<Deadline>> DeadlineService::Update(const core::RequestContext& ctx,
                                                              const core::Uuid& tenant,
                                                              const core::Uuid& id,
                                                              const UpdateDeadlineInput& input) {
  std::optional<DeadlineStatus> status;
  if (input.status) {
    status = core::ParseEnum<DeadlineStatus>(*input.status);
    if (!status) {
      return core::Fail(ErrorKind::kInvalid, "status must be pending, completed or struck");
    }
  }
  auto changed = Change(
      ctx, tenant, id, [&](Deadline& d, const Control& control, db::Tx& tx) -> core::Result<bool> {
        const core::Date old_due = d.due_date;
        const auto old_rule = d.rule_id;
        if (input.title) d.title = *input.title;
        if (input.description) d.description = input.description;
        if (input.due_date.value) d.due_date = *input.due_date.value;
        if (input.notes) d.notes = input.notes;
        if (input.rule_id) d.rule_id = input.rule_id;
        if (input.warning_date.value) {
          d.warning_date = input.warning_date.value;
          d.warning_date_manual = true;
        }
        if (d.due_date != old_due) {
          // A moved deadline is a new entry as far as the second check goes.
          d.checked_by.reset();
          d.checked_at.reset();
        }
        if (!d.warning_date_manual && (d.due_date != old_due || d.rule_id != old_rule)) {
          if (d.rule_id != old_rule) {
            auto fresh = LoadControl(tx, tenant, d.case_id, d.rule_id);
            if (!fresh) return core::Fail(fresh.error());
            ComputePreDeadline(d, *fresh);
          } else {
            ComputePreDeadline(d, control);
          }
        }
        if (status && *status != d.status) {
          const core::Timestamp now = db::Now();
          if (*status == DeadlineStatus::kCompleted) {
            // The same rules as a completion of its own.
            if (d.status == DeadlineStatus::kStruck) {
              return core::Fail(ErrorKind::kConflict, "deadline is struck");
            }
            if (control.settings.require_proof) {
              return core::Fail(ErrorKind::kInvalid, "completion needs method and reference");
            }
            d.completed_at = now;
            d.completed_by = ctx.user_id;
          } else if (*status == DeadlineStatus::kStruck) {
            d.struck_at = now;
            d.struck_by = ctx.user_id;
          }
          d.status = *status;
        }
        return true;
      });
  if (!changed) return ChangeFailure(changed.error(), "updating deadline");
  if (!*changed) return std::optional<Deadline>();
  auto& [before, after] = **changed;
  audit_->LogFor(tenant, ctx, "update", "deadline", id, AuditValue(before), AuditValue(after));
  return std::optional<Deadline>(std::move(after));
}

core::Result<std::optional<Deadline>> DeadlineService::Complete(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id,
    const CompleteDeadlineInput& input) {
  auto changed = Change(
      ctx, tenant, id, [&](Deadline& d, const Control& control, db::Tx&) -> core::Result<bool> {
        if (d.status == DeadlineStatus::kCompleted) {
          return core::Fail(ErrorKind::kConflict, "deadline already completed");
        }
        if (d.status == DeadlineStatus::kStruck) {
          return core::Fail(ErrorKind::kConflict, "deadline is struck");
        }
        const bool has_reference = input.reference && !input.reference->empty();
        if (control.settings.require_proof && (!input.method || !has_reference)) {
          return core::Fail(ErrorKind::kInvalid, "completion needs method and reference");
        }
        d.status = DeadlineStatus::kCompleted;
        d.completed_at = db::Now();
        d.completed_by = ctx.user_id;
        d.completion_method = input.method;
        d.completion_reference = has_reference ? input.reference : std::nullopt;
        d.completion_sent_at = input.sent_at;
        return true;
      });
  if (!changed) return ChangeFailure(changed.error(), "completing deadline");
  if (!*changed) return std::optional<Deadline>();
  // The entry states the transition itself.
  audit_->LogFor(tenant, ctx, "update", "deadline", id, StatusValue("pending"),
                 StatusValue("completed"));
  return std::optional<Deadline>(std::move((*changed)->second));
}

core::Result<std::optional<Deadline>> DeadlineService::Check(const core::RequestContext& ctx,
                                                             const core::Uuid& tenant,
                                                             const core::Uuid& id) {
  auto changed = Change(ctx, tenant, id, [&](Deadline& d) -> core::Result<bool> {
    if (d.entered_by && ctx.user_id && *d.entered_by == *ctx.user_id) {
      return core::Fail(ErrorKind::kForbidden, "a deadline is checked by a second person");
    }
    if (d.status == DeadlineStatus::kStruck) {
      return core::Fail(ErrorKind::kConflict, "deadline is struck");
    }
    if (d.checked_by) return false;  // the first check stands
    d.checked_by = ctx.user_id;
    d.checked_at = db::Now();
    return true;
  });
  if (!changed) return ChangeFailure(changed.error(), "checking deadline");
  if (!*changed) return std::optional<Deadline>();
  auto& [before, after] = **changed;
  if (before.checked_by != after.checked_by) {
    audit_->LogFor(tenant, ctx, "update", "deadline", id,
                   AuditValue(core::json::Object{{"checked_by", nullptr}}),
                   AuditValue(core::json::Object{{"checked_by", after.checked_by->ToString()}}));
  }
  return std::optional<Deadline>(std::move(after));
}

core::Status DeadlineService::Strike(const core::RequestContext& ctx, const core::Uuid& tenant,
                                     const core::Uuid& id,
                                     const std::optional<std::string>& reason) {
  if (reason && core::Utf8RuneCount(*reason) > kMaxStrikeReasonLength) {
    return core::Fail(ErrorKind::kInvalid, "reason exceeds maximum length");
  }
  auto changed = Change(ctx, tenant, id, [&](Deadline& d) -> core::Result<bool> {
    if (d.status == DeadlineStatus::kStruck) return false;
    d.status = DeadlineStatus::kStruck;
    d.struck_by = ctx.user_id;
    d.struck_at = db::Now();
    d.struck_reason = reason && !reason->empty() ? reason : std::nullopt;
    return true;
  });
  if (!changed) return ChangeFailure(changed.error(), "striking deadline");
  if (!*changed) return core::Fail(ErrorKind::kNotFound, "deadline not found");
  auto& [before, after] = **changed;
  if (before.status != after.status) {
    core::json::Object now_values{{"status", "struck"}};
    if (after.struck_reason) now_values.emplace("struck_reason", *after.struck_reason);
    audit_->LogFor(tenant, ctx, "delete", "deadline", id, StatusValue(core::TextOf(before.status)),
                   AuditValue(now_values));
  }
  return {};
}

core::Result<std::optional<std::vector<models::DeadlineChange>>> DeadlineService::History(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  using Out = std::optional<std::vector<models::DeadlineChange>>;
  // The history of a deadline the wall hides is as absent as the deadline.
  auto found = GetByID(ctx, tenant, id);
  if (!found) return core::Fail(found.error());
  if (!*found) return Out();
  auto list = db::QueryAll<models::DeadlineChange>(*pool_, kHistory, tenant, id);
  if (!list) return core::Fail(list.error().Wrap("reading deadline history"));
  return Out(std::move(*list));
}

}  // namespace services

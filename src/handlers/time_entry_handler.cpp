#include "handlers/time_entry_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxDescriptionLength = 10000;
constexpr std::size_t kMaxActivityLength = 200;

struct EntryList {
  std::optional<std::vector<models::TimeEntry>> time_entries;
  static constexpr auto Fields() {
    using T = EntryList;
    return std::tuple{TARVO_FIELD(time_entries)};
  }
};

struct EntryPage {
  std::optional<std::vector<models::TimeEntry>> time_entries;
  std::int64_t total = 0;
  static constexpr auto Fields() {
    using T = EntryPage;
    return std::tuple{TARVO_FIELD(time_entries), TARVO_FIELD(total)};
  }
};

struct SummaryList {
  std::optional<std::vector<models::TimeEntrySummary>> summary;
  static constexpr auto Fields() {
    using T = SummaryList;
    return std::tuple{TARVO_FIELD(summary)};
  }
};

// The checks both bodies share, on the members present: "" when acceptable.
std::string CommonError(const core::json::Checked<core::Date>& date,
                        const std::optional<std::string>& description,
                        const std::optional<std::string>& activity,
                        const std::optional<core::Decimal>& hourly_rate) {
  if (auto msg = FirstRefusal(date); !msg.empty()) return std::string(msg);
  if (hourly_rate) {
    if (auto msg = MoneyError("hourly_rate", *hourly_rate, core::kMaxHourlyRate); !msg.empty()) {
      return msg;
    }
  }
  if (description) {
    if (auto msg = ValidateStringLength("description", *description, kMaxDescriptionLength);
        !msg.empty()) {
      return msg;
    }
  }
  if (activity) return ValidateStringLength("activity", *activity, kMaxActivityLength);
  return {};
}

// A date bound of a query, read into out: "" when absent or a calendar date, else its 400
// message.
std::string BoundError(const http::Request& r, std::string_view name,
                       std::optional<core::Date>& out) {
  const std::string text = r.Query(name);
  if (text.empty()) return {};
  out = core::Date::Parse(text);
  return out ? std::string() : core::Date::Refusal(name);
}

}  // namespace

core::Status TimeEntryHandler::ListForCase(Call& c) {
  auto list = svc_->ListForCase(c.r.ctx, c.tenant, c.id);
  if (!list) return InternalError("failed to list time entries", list.error());
  WriteJSON(c.w, 200, EntryList{OrNull(std::move(*list))});
  return {};
}

core::Status TimeEntryHandler::List(Call& c) {
  services::TimeEntryFilter filter;
  if (std::string v = c.r.Query("case_id"); !v.empty()) {
    auto id = core::ParseUUID(v);
    if (!id) return Invalid("invalid case_id");
    filter.case_id = *id;
  }
  if (std::string v = c.r.Query("user_id"); !v.empty()) {
    auto id = core::ParseUUID(v);
    if (!id) return Invalid("invalid user_id");
    filter.user_id = *id;
  }
  // A bound the date column cannot compare never reaches the statement.
  for (auto [name, out] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
    if (auto msg = BoundError(c.r, name, *out); !msg.empty()) return Invalid(msg);
  }
  std::tie(filter.limit, filter.offset) =
      ClampPagination<std::int64_t>(QueryInt(c.r, "limit"), QueryInt<std::int64_t>(c.r, "offset"));
  auto page = svc_->List(c.r.ctx, c.tenant, filter);
  if (!page) return InternalError("failed to list time entries", page.error());
  WriteJSON(c.w, 200, EntryPage{OrNull(std::move(page->entries)), page->total});
  return {};
}

core::Status TimeEntryHandler::Create(Call& c) {
  models::CreateTimeEntryInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  in.case_id = c.id;
  if (in.description.empty()) return Invalid("description is required");
  if (in.duration_minutes <= 0) return Invalid("duration_minutes must be positive");
  if (in.date.Missing()) return Invalid("date is required");
  if (auto msg = CommonError(in.date, in.description, in.activity, in.hourly_rate); !msg.empty()) {
    return Invalid(msg);
  }
  auto user = core::UserFromContext(c.r.ctx);
  if (!user) return Unauthorized("unauthorized");
  auto entry = svc_->Create(c.r.ctx, c.tenant, *user, in);
  if (!entry) return InternalError("failed to create time entry", entry.error());
  WriteJSON(c.w, 201, *entry);
  return {};
}

core::Status TimeEntryHandler::Update(Call& c) {
  models::UpdateTimeEntryInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.description && in.description->empty()) {
    return Invalid("description is required");
  }
  if (in.duration_minutes && *in.duration_minutes <= 0) {
    return Invalid("duration_minutes must be positive");
  }
  if (auto msg = CommonError(in.date, in.description, in.activity, in.hourly_rate); !msg.empty()) {
    return Invalid(msg);
  }
  auto entry = svc_->Update(c.r.ctx, c.tenant, c.id, in);
  if (!entry) return Refusal(entry.error(), "failed to update time entry");
  WriteJSON(c.w, 200, *entry);
  return {};
}

core::Status TimeEntryHandler::Delete(Call& c) {
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id); !done) {
    return Refusal(done.error(), "failed to delete time entry");
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "deleted"}});
  return {};
}

core::Status TimeEntryHandler::Summary(Call& c) {
  std::optional<core::Date> from, to;
  for (auto [name, out] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    if (auto msg = BoundError(c.r, name, *out); !msg.empty()) return Invalid(msg);
  }
  std::string group_by = c.r.Query("group_by");
  if (group_by.empty()) group_by = "case";
  auto list = svc_->Summary(c.r.ctx, c.tenant, group_by, from, to);
  if (!list) return InternalError("failed to get summary", list.error());
  WriteJSON(c.w, 200, SummaryList{OrNull(std::move(*list))});
  return {};
}

void TimeEntryHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::TimeEntryService, db::Pool, services::AuditService>();
}

void TimeEntryHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("time-entries", "Time recorded on cases");
  using models::TimeEntry;
  auto h = std::make_shared<TimeEntryHandler>(s.Get<services::TimeEntryService>());
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases/{id}/time-entries", kTen}, h, &TimeEntryHandler::ListForCase)
      .Id("listCaseTimeEntries")
      .Description("The time recorded on the case, newest first.")
      .Summary("The time entries of a case, newest first")
      .Answer<EntryList>(200, "the entries (null for none)");
  routes
      .Add({.method = "POST",
            .path = "/api/cases/{id}/time-entries",
            .scope = kTen,
            .edits = Edits::kCase},
           h, &TimeEntryHandler::Create)
      .Id("createTimeEntry")
      .Description(
          "Records time spent on the case; without an hourly rate the rate in force on the entry's "
          "date applies.")
      .Required({"date", "duration_minutes", "description"})
      .MaxLength("description", kMaxDescriptionLength)
      .MaxLength("activity", kMaxActivityLength)
      .Summary("Record time on a case; without a rate the rate in force on its date applies")
      .Body<models::CreateTimeEntryInput>("date (YYYY-MM-DD), duration_minutes and description")
      .Answer<TimeEntry>(201, "the new entry");
  routes.Add({"GET", "/api/time-entries", kTen}, h, &TimeEntryHandler::List)
      .Id("listTimeEntries")
      .Description(
          "Pages through the tenant's time entries, filtered by case, user, period or billing "
          "state.")
      .Summary("The tenant's time entries, newest first, with the total that match")
      .Query("case_id", "string", "only entries of this case", "uuid")
      .Query("user_id", "string", "only entries of this member", "uuid")
      .Query("from", "string", "only entries on or after this day", "date")
      .Query("to", "string", "only entries on or before this day", "date")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Answer<EntryPage>(200, "one page of entries (null for none) and the total");
  routes.Add({"GET", "/api/time-entries/summary", kTen}, h, &TimeEntryHandler::Summary)
      .Id("summarizeTimeEntries")
      .Description(
          "Minutes and amounts of the tenant's time entries, grouped by case, user or month.")
      .Summary("Minutes and amounts summed by case, user or month")
      .QueryOneOf("group_by", "case (default), user or month", {"case", "user", "month"})
      .Query("from", "string", "only entries on or after this day", "date")
      .Query("to", "string", "only entries on or before this day", "date")
      .Answer<SummaryList>(200, "one row per group (null for none)");
  routes
      .Add({.method = "PUT",
            .path = "/api/time-entries/{id}",
            .scope = kTen,
            .edits = Edits::kTimeEntry},
           h, &TimeEntryHandler::Update)
      .Id("updateTimeEntry")
      .Description("Changes the members given of an entry not yet billed.")
      .AllOptional()
      .MaxLength("description", kMaxDescriptionLength)
      .MaxLength("activity", kMaxActivityLength)
      .Summary("Change an unbilled time entry")
      .Body<models::UpdateTimeEntryInput>()
      .Answer<TimeEntry>(200, "the changed entry");
  routes
      .Add({.method = "DELETE",
            .path = "/api/time-entries/{id}",
            .scope = kTen,
            .edits = Edits::kTimeEntry},
           h, &TimeEntryHandler::Delete)
      .Id("deleteTimeEntry")
      .Description("Deletes an entry not yet billed.")
      .Summary("Delete an unbilled time entry")
      .AnswerConst(200, "deleted", "status", R"("deleted")");
}

}  // namespace handlers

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

void TimeEntryHandler::ListForCase(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  auto list = svc_->ListForCase(r.ctx, *tenant, *case_id);
  if (!list) return InternalError(w, "failed to list time entries", list.error());
  WriteJSON(w, 200, EntryList{OrNull(std::move(*list))});
}

void TimeEntryHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  services::TimeEntryFilter filter;
  if (std::string v = r.Query("case_id"); !v.empty()) {
    auto id = core::ParseUUID(v);
    if (!id) return WriteError(w, 400, "invalid case_id");
    filter.case_id = *id;
  }
  if (std::string v = r.Query("user_id"); !v.empty()) {
    auto id = core::ParseUUID(v);
    if (!id) return WriteError(w, 400, "invalid user_id");
    filter.user_id = *id;
  }
  // A bound the date column cannot compare never reaches the statement.
  for (auto [name, out] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
    if (auto msg = BoundError(r, name, *out); !msg.empty()) return WriteError(w, 400, msg);
  }
  std::tie(filter.limit, filter.offset) =
      ClampPagination<std::int64_t>(QueryInt(r, "limit"), QueryInt<std::int64_t>(r, "offset"));
  auto page = svc_->List(r.ctx, *tenant, filter);
  if (!page) return InternalError(w, "failed to list time entries", page.error());
  WriteJSON(w, 200, EntryPage{OrNull(std::move(page->entries)), page->total});
}

void TimeEntryHandler::Create(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  models::CreateTimeEntryInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid JSON body");
  in.case_id = *case_id;
  if (in.description.empty()) return WriteError(w, 400, "description is required");
  if (in.duration_minutes <= 0) return WriteError(w, 400, "duration_minutes must be positive");
  if (in.date.Missing()) return WriteError(w, 400, "date is required");
  if (auto msg = CommonError(in.date, in.description, in.activity, in.hourly_rate); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  auto user = core::UserFromContext(r.ctx);
  if (!user) return WriteError(w, 401, "unauthorized");
  auto entry = svc_->Create(r.ctx, *tenant, *user, in);
  if (!entry) return InternalError(w, "failed to create time entry", entry.error());
  WriteJSON(w, 201, *entry);
}

void TimeEntryHandler::Update(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid time entry ID");
  if (!id) return;
  models::UpdateTimeEntryInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid JSON body");
  if (in.description && in.description->empty()) {
    return WriteError(w, 400, "description is required");
  }
  if (in.duration_minutes && *in.duration_minutes <= 0) {
    return WriteError(w, 400, "duration_minutes must be positive");
  }
  if (auto msg = CommonError(in.date, in.description, in.activity, in.hourly_rate); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  auto entry = svc_->Update(r.ctx, *tenant, *id, in);
  if (!entry) return WriteRefusal(w, entry.error(), "failed to update time entry");
  WriteJSON(w, 200, *entry);
}

void TimeEntryHandler::Delete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid time entry ID");
  if (!id) return;
  if (auto done = svc_->Delete(r.ctx, *tenant, *id); !done) {
    return WriteRefusal(w, done.error(), "failed to delete time entry");
  }
  WriteJSON(w, 200, core::json::Object{{"status", "deleted"}});
}

void TimeEntryHandler::Summary(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  std::optional<core::Date> from, to;
  for (auto [name, out] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    if (auto msg = BoundError(r, name, *out); !msg.empty()) return WriteError(w, 400, msg);
  }
  std::string group_by = r.Query("group_by");
  if (group_by.empty()) group_by = "case";
  auto list = svc_->Summary(r.ctx, *tenant, group_by, from, to);
  if (!list) return InternalError(w, "failed to get summary", list.error());
  WriteJSON(w, 200, SummaryList{OrNull(std::move(*list))});
}

void TimeEntryHandler::Register(Routes& routes, const Services& s) {
  using models::TimeEntry;
  auto h = std::make_shared<TimeEntryHandler>(s.time_entries);
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases/{id}/time-entries", kTen}, h, &TimeEntryHandler::ListForCase)
      .Summary("The time entries of a case, newest first")
      .Answer<EntryList>(200, "the entries (null for none)");
  routes.Add({"POST", "/api/cases/{id}/time-entries", kTen}, h, &TimeEntryHandler::Create)
      .Summary("Record time on a case; without a rate the rate in force on its date applies")
      .Body<models::CreateTimeEntryInput>("date (YYYY-MM-DD), duration_minutes and description")
      .Answer<TimeEntry>(201, "the new entry");
  routes.Add({"GET", "/api/time-entries", kTen}, h, &TimeEntryHandler::List)
      .Summary("The tenant's time entries, newest first, with the total that match")
      .Query("case_id", "string", "only entries of this case", "uuid")
      .Query("user_id", "string", "only entries of this member", "uuid")
      .Query("from", "string", "only entries on or after this day", "date")
      .Query("to", "string", "only entries on or before this day", "date")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Answer<EntryPage>(200, "one page of entries (null for none) and the total");
  routes.Add({"GET", "/api/time-entries/summary", kTen}, h, &TimeEntryHandler::Summary)
      .Summary("Minutes and amounts summed by case, user or month")
      .Query("group_by", "string", "case (default), user or month")
      .Query("from", "string", "only entries on or after this day", "date")
      .Query("to", "string", "only entries on or before this day", "date")
      .Answer<SummaryList>(200, "one row per group (null for none)");
  routes.Add({"PUT", "/api/time-entries/{id}", kTen}, h, &TimeEntryHandler::Update)
      .Summary("Change an unbilled time entry")
      .Body<models::UpdateTimeEntryInput>()
      .Answer<TimeEntry>(200, "the changed entry");
  routes.Add({"DELETE", "/api/time-entries/{id}", kTen}, h, &TimeEntryHandler::Delete)
      .Summary("Delete an unbilled time entry")
      .AnswerConst(200, "deleted", "status", R"("deleted")");
}

}  // namespace handlers

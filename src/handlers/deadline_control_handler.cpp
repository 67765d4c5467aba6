#include "handlers/deadline_control_handler.hpp"

#include "core/time.hpp"
#include "db/record.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxNote = 2000;
constexpr std::string_view kPdfSuffix = ".pdf";

// The day of the query's date, today in the server's zone when there is none.
core::Result<core::Date> QueryDay(const http::Request& r) {
  const std::string text = r.Query("date");
  if (text.empty()) {
    auto today = core::Date::From(core::LocalDate(core::DefaultClock().Now()));
    if (!today) return core::Fail(core::ErrorKind::kInternal, "no local date");
    return *today;
  }
  auto date = core::Date::Parse(text);
  if (!date) return Invalid(core::Date::Refusal("date"));
  return *date;
}

core::Result<core::Date> PathDay(std::string_view text) {
  auto date = core::Date::Parse(text);
  if (!date) return Invalid(core::Date::Refusal("date"));
  return *date;
}

}  // namespace

core::Status DeadlineControlHandler::Get(Call& c) {
  auto date = QueryDay(c.r);
  if (!date) return std::unexpected(date.error());
  auto day = svc_->Day(c.tenant, *date, db::Viewer(c.r.ctx));
  if (!day) return InternalError("failed to read the control list", day.error());
  WriteJSON(c.w, 200, *day);
  return {};
}

core::Status DeadlineControlHandler::SignOff(Call& c) {
  auto date = PathDay(c.r.PathValue("date"));
  if (!date) return std::unexpected(date.error());
  models::SignOffInput in;
  auto body = c.r.ReadBody();
  if (!body) return Invalid("invalid request body");
  // The body is optional: without one the sign-off carries no note.
  if (body->find_first_not_of(" \t\r\n") != std::string::npos &&
      !core::json::Decode(*body, in).has_value()) {
    return Invalid("invalid request body");
  }
  if (in.note) {
    if (auto err = ValidateStringLength("note", *in.note, kMaxNote); !err.empty()) {
      return Invalid(err);
    }
    if (in.note->empty()) in.note.reset();
  }
  auto stored = svc_->SignOff(c.r.ctx, c.tenant, *date, in, core::DefaultClock().Now());
  if (!stored) {
    return Refusal(stored.error(), "failed to sign off the control list");
  }
  WriteJSON(c.w, 201, *stored);
  return {};
}

core::Status DeadlineControlHandler::Printout(Call& c) {
  std::string_view file = c.r.PathValue("date");
  if (!file.ends_with(kPdfSuffix)) return NotFound("not found");
  auto date = PathDay(file.substr(0, file.size() - kPdfSuffix.size()));
  if (!date) return std::unexpected(date.error());
  auto day = svc_->Day(c.tenant, *date, db::Viewer(c.r.ctx));
  if (!day) return InternalError("failed to read the control list", day.error());
  auto pdf = services::RenderControlPrintout(*day, core::DefaultClock().Now());
  if (!pdf) return InternalError("failed to render the control printout", pdf.error());
  c.w.Header().Set("Content-Type", "application/pdf");
  c.w.Header().Set("Content-Disposition",
                   "inline; filename=\"fristenkontrolle-" + date->ToString() + ".pdf\"");
  c.w.WriteHeader(200);
  c.w.Write(*pdf);
  return {};
}

void DeadlineControlHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::DeadlineControlService, db::Pool, services::AuditService>();
}

void DeadlineControlHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("deadline-control", "The end-of-day list of deadlines, its sign-offs and printout");
  auto h = std::make_shared<DeadlineControlHandler>(s.Get<services::DeadlineControlService>());
  routes.Add({"GET", "/api/deadline-control", Scope::kTenant}, h, &DeadlineControlHandler::Get)
      .Id("getDeadlineControl")
      .Description(
          "What a named person checks each evening against the calendar: the day's open and "
          "completed deadlines, pre-deadlines, unchecked entries, struck deadlines and "
          "sign-offs. A deadline appears in every section it belongs to.")
      .Summary(
          "The end-of-day list of one local day: due and not completed, completed (with proof "
          "or its lack), pre-deadlines reached, entered and unchecked, struck, and sign-offs")
      .Query("date", "string", "the day, YYYY-MM-DD; today in the server's zone when absent",
             "date")
      .Answer<models::ControlDay>(200, "the day's list")
      .Errors({{400, "invalid date (use YYYY-MM-DD)"}});
  routes
      .Add({"POST", "/api/deadline-control/{date}/sign-off", Scope::kTenant,
            auth::Permission::kManageDeadlines},
           h, &DeadlineControlHandler::SignOff)
      .Id("signOffDeadlineControl")
      .Description(
          "Records who checked the list of the day and when, with an optional note. Sign-offs "
          "are never changed or removed; a day may have several. A malformed date, a day after "
          "today or an invalid body answers 400.")
      .Summary("Record that the caller checked the day's list; every sign-off is kept")
      .Body<models::SignOffInput>("optional; a note of at most 2000 characters")
      .AllOptional()
      .Answer<models::ControlSignOff>(201, "the sign-off");
  routes
      .Add({"GET", "/api/deadline-control/{date}", Scope::kTenant}, h,
           &DeadlineControlHandler::Printout)
      .Id("printDeadlineControl")
      .Description(
          "The same list as GET /api/deadline-control, laid out on numbered A4 pages with the "
          "firm's name and the date, for the check on paper.")
      .Summary(
          "The printout of the day's list as an A4 PDF; the last segment is the day followed "
          "by .pdf (/api/deadline-control/2027-01-05.pdf)")
      .Binary(200, "the printout", "application/pdf")
      .Errors({{400, "invalid date (use YYYY-MM-DD)"}, {404, "not a .pdf"}});
}

}  // namespace handlers

#include "handlers/case_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "services/holidays.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxSearch = 200;
constexpr std::size_t kMaxCaseNumber = 100;
constexpr std::size_t kMaxTitle = 500;

// {"cases": ..., "total": ...}; cases is null when nothing matched.
struct CaseListAnswer {
  std::optional<std::vector<models::Case>> cases;
  std::int64_t total = 0;
  static constexpr auto Fields() {
    using T = CaseListAnswer;
    return std::tuple{TARVO_FIELD(cases), TARVO_FIELD(total)};
  }
};

// The acting user; the all-zero id when the context has none.
core::Uuid Actor(const http::Request& r) {
  return core::UserFromContext(r.ctx).value_or(core::Uuid());
}

}  // namespace

void CaseHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto target = RequireTenantToConfirm(r, w);
  if (!target) return;
  services::CaseFilter filter;
  std::tie(filter.limit, filter.offset) =
      ClampPagination(QueryInt<std::int64_t>(r, "limit"), QueryInt<std::int64_t>(r, "offset"));
  filter.search = r.Query("search");
  if (auto msg = ValidateStringLength("search", filter.search, kMaxSearch); !msg.empty()) {
    return RefuseInput(r, w, *tenants_, 400, msg);
  }
  filter.status = r.Query("status");
  filter.type = r.Query("type");
  auto list = svc_->List(r.ctx, target->tenant, std::move(filter), target->pending);
  if (!list) {
    if (list.error().kind() == core::ErrorKind::kForbidden) return auth::DenyTenant(w);
    return InternalError(w, "failed to list cases", list.error());
  }
  WriteJSON(w, 200, CaseListAnswer{OrNull(std::move(list->cases)), list->total});
}

void CaseHandler::Create(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  core::Uuid user = Actor(r);
  models::CreateCaseInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid JSON body");
  if (in.case_number.empty() || in.title.empty()) {
    return WriteError(w, 400, "case_number and title are required");
  }
  if (auto msg = ValidateStringLength("case_number", in.case_number, kMaxCaseNumber);
      !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  if (auto msg = ValidateStringLength("title", in.title, kMaxTitle); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  if (in.calendar && !services::FindCalendar(*in.calendar)) {
    return WriteError(w, 400, "unknown calendar");
  }
  auto created = svc_->Create(r.ctx, *tenant, user, std::move(in));
  if (!created) return InternalError(w, "failed to create case", created.error());
  WriteJSON(w, 201, *created);
}

void CaseHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid case ID");
  if (!id) return;
  auto detail = svc_->GetByID(r.ctx, *tenant, *id);
  if (!detail) return InternalError(w, "failed to get case", detail.error());
  if (!*detail) return WriteError(w, 404, "case not found");
  WriteJSON(w, 200, **detail);
}

void CaseHandler::Update(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  core::Uuid user = Actor(r);
  auto id = PathUUID(r, w, "id", "invalid case ID");
  if (!id) return;
  models::UpdateCaseInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid JSON body");
  if (in.title) {
    if (auto msg = ValidateStringLength("title", *in.title, kMaxTitle); !msg.empty()) {
      return WriteError(w, 400, msg);
    }
  }
  if (in.case_number) {
    if (auto msg = ValidateStringLength("case_number", *in.case_number, kMaxCaseNumber);
        !msg.empty()) {
      return WriteError(w, 400, msg);
    }
  }
  if (in.calendar && !services::FindCalendar(*in.calendar)) {
    return WriteError(w, 400, "unknown calendar");
  }
  auto updated = svc_->Update(r.ctx, *tenant, *id, user, in);
  if (!updated) return InternalError(w, "failed to update case", updated.error());
  if (!*updated) return WriteError(w, 404, "case not found");
  WriteJSON(w, 200, **updated);
}

void CaseHandler::Delete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  core::Uuid user = Actor(r);
  auto id = PathUUID(r, w, "id", "invalid case ID");
  if (!id) return;
  // Missing, already archived and a failed statement all answer alike.
  if (!svc_->Delete(r.ctx, *tenant, *id, user)) return WriteError(w, 404, "case not found");
  WriteJSON(w, 200, core::json::Object{{"status", "archived"}});
}

void CaseHandler::Register(Routes& routes, const Services& s) {
  using auth::Permission;
  using models::Case;
  auto h = std::make_shared<CaseHandler>(s.cases, s.tenants);
  constexpr auto kTen = Scope::kTenant;
  routes
      .Add({.method = "GET", .path = "/api/cases", .scope = kTen, .confirms_membership = true}, h,
           &CaseHandler::List)
      .Summary("The tenant's cases, most recently updated first, with the total that match")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Query("search", "string", "part of the title or case number (at most 200 characters)")
      .Query("status", "string", "only cases with this status")
      .Query("type", "string", "only cases of this case type")
      .Answer<CaseListAnswer>(200, "one page of cases (null when none match) and the total");
  routes.Add({"POST", "/api/cases", kTen, Permission::kCreateCase}, h, &CaseHandler::Create)
      .Summary("Create a case")
      .Body<models::CreateCaseInput>("case_number and title are required")
      .Answer<Case>(201, "the new case");
  routes.Add({"GET", "/api/cases/{id}", kTen}, h, &CaseHandler::Get)
      .Summary("One case with its parties, recent events and number of deadlines")
      .Answer<models::CaseDetail>(200, "the case")
      .Errors({{404, "case not found"}});
  routes.Add({"PUT", "/api/cases/{id}", kTen}, h, &CaseHandler::Update)
      .Summary("Change a case; absent or null members stay as they are")
      .Body<models::UpdateCaseInput>()
      .Answer<Case>(200, "the changed case")
      .Errors({{404, "case not found"}});
  routes.Add({"DELETE", "/api/cases/{id}", kTen, Permission::kCreateCase}, h, &CaseHandler::Delete)
      .Summary("Archive a case (its rows stay)")
      .AnswerConst(200, "archived", "status", R"("archived")")
      .Errors({{404, "case not found"}});
}

}  // namespace handlers

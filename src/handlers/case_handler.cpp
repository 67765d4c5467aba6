#include "handlers/case_handler.hpp"

#include "auth/context.hpp"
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
    using core::json::F;
    return std::tuple{F("cases", &CaseListAnswer::cases), F("total", &CaseListAnswer::total)};
  }
};

// The acting user; the all-zero id when the context has none.
core::Uuid Actor(const http::Request& r) {
  return auth::UserFromContext(r.ctx).value_or(core::Uuid());
}

}  // namespace

void CaseHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  services::CaseFilter filter;
  std::tie(filter.limit, filter.offset) =
      ClampPagination(QueryInt<std::int64_t>(r, "limit"), QueryInt<std::int64_t>(r, "offset"));
  filter.search = r.Query("search");
  if (auto msg = ValidateStringLength("search", filter.search, kMaxSearch); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  filter.status = r.Query("status");
  filter.type = r.Query("type");
  auto list = svc_->List(r.ctx, *tenant, std::move(filter));
  if (!list) return InternalError(w, "failed to list cases", list.error());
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
  auto h = std::make_shared<CaseHandler>(s.cases);
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases", kTen}, h, &CaseHandler::List);
  routes.Add({"POST", "/api/cases", kTen, Permission::kCreateCase}, h, &CaseHandler::Create);
  routes.Add({"GET", "/api/cases/{id}", kTen}, h, &CaseHandler::Get);
  routes.Add({"PUT", "/api/cases/{id}", kTen}, h, &CaseHandler::Update);
  routes.Add({"DELETE", "/api/cases/{id}", kTen, Permission::kCreateCase}, h, &CaseHandler::Delete);
}

}  // namespace handlers

#include "handlers/case_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "services/case_access_service.hpp"
#include "services/holidays.hpp"
#include "services/tenant_service.hpp"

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

core::Status CaseHandler::List(Call& c) {
  services::CaseFilter filter;
  std::tie(filter.limit, filter.offset) =
      ClampPagination(QueryInt<std::int64_t>(c.r, "limit"), QueryInt<std::int64_t>(c.r, "offset"));
  filter.search = c.r.Query("search");
  if (auto msg = ValidateStringLength("search", filter.search, kMaxSearch); !msg.empty()) {
    return RefuseInput(c, *tenants_, msg);
  }
  filter.status = c.r.Query("status");
  filter.type = c.r.Query("type");
  auto list = svc_->List(c.r.ctx, c.tenant, std::move(filter), c.pending);
  if (!list) {
    // A non-member, found by the list's own read of the membership.
    if (list.error().kind() == core::ErrorKind::kForbidden) return Forbidden("no access to tenant");
    return InternalError("failed to list cases", list.error());
  }
  WriteJSON(c.w, 200, CaseListAnswer{OrNull(std::move(list->cases)), list->total});
  return {};
}

core::Status CaseHandler::Create(Call& c) {
  core::Uuid user = Actor(c.r);
  models::CreateCaseInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.case_number.empty() || in.title.empty()) {
    return Invalid("case_number and title are required");
  }
  if (auto msg = ValidateStringLength("case_number", in.case_number, kMaxCaseNumber);
      !msg.empty()) {
    return Invalid(msg);
  }
  if (auto msg = ValidateStringLength("title", in.title, kMaxTitle); !msg.empty()) {
    return Invalid(msg);
  }
  if (in.calendar && !services::FindCalendar(*in.calendar)) {
    return Invalid("unknown calendar");
  }
  auto created = svc_->Create(c.r.ctx, c.tenant, user, std::move(in));
  if (!created) return InternalError("failed to create case", created.error());
  WriteJSON(c.w, 201, *created);
  return {};
}

core::Status CaseHandler::Get(Call& c) {
  auto detail = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!detail) return InternalError("failed to get case", detail.error());
  if (!*detail) return NotFound("case not found");
  WriteJSON(c.w, 200, **detail);
  return {};
}

core::Status CaseHandler::Update(Call& c) {
  core::Uuid user = Actor(c.r);
  models::UpdateCaseInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.title) {
    if (auto msg = ValidateStringLength("title", *in.title, kMaxTitle); !msg.empty()) {
      return Invalid(msg);
    }
  }
  if (in.case_number) {
    if (auto msg = ValidateStringLength("case_number", *in.case_number, kMaxCaseNumber);
        !msg.empty()) {
      return Invalid(msg);
    }
  }
  if (in.calendar && !services::FindCalendar(*in.calendar)) {
    return Invalid("unknown calendar");
  }
  auto updated = svc_->Update(c.r.ctx, c.tenant, c.id, user, in);
  if (!updated && updated.error().kind() == core::ErrorKind::kForbidden) {
    return Forbidden(std::string(updated.error().message()));
  }
  if (!updated) return InternalError("failed to update case", updated.error());
  if (!*updated) return NotFound("case not found");
  WriteJSON(c.w, 200, **updated);
  return {};
}

core::Status CaseHandler::Delete(Call& c) {
  core::Uuid user = Actor(c.r);
  // Missing and already archived answer alike; a failed statement is the server's.
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id, user); !done) {
    return Failed(done.error(), {.not_found = "case not found", .log = "failed to archive case"});
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "archived"}});
  return {};
}

void CaseHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::CaseService, db::Pool, services::AuditService>();
  s.Provide<services::CaseAccessService, db::Pool>();
}

EditGate MakeEditGate(const ServiceRegistry& s) {
  auto access = s.Get<services::CaseAccessService>();
  if (!access) return nullptr;
  return [access](Call& c, Edits what, const core::Uuid& id) -> core::Status {
    const std::string role = core::UserRoleFromContext(c.r.ctx);
    // Owners and partners edit every case: nothing to read for them.
    if (auth::HasPermission(role, auth::Permission::kEditAllCases)) return {};
    static constexpr services::CaseThing kThings[] = {
        services::CaseThing::kCase,        services::CaseThing::kCase,
        services::CaseThing::kParty,       services::CaseThing::kDeadline,
        services::CaseThing::kAppointment, services::CaseThing::kNote,
        services::CaseThing::kDocument,    services::CaseThing::kTimeEntry,
        services::CaseThing::kEvent};
    auto refused =
        access->CheckEdit(c.r.ctx, c.tenant, kThings[static_cast<int>(what)], id,
                          auth::HasPermission(role, auth::Permission::kEditAssignedCase));
    if (!refused && refused.error().kind() == core::ErrorKind::kForbidden) {
      return Forbidden("not assigned to this case");
    }
    if (!refused) return InternalError("failed to check the case assignment", refused.error());
    return {};
  };
}

void CaseHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("cases", "Case files: court matters with their status and court");
  using auth::Permission;
  using models::Case;
  auto h = std::make_shared<CaseHandler>(s.Get<services::CaseService>(),
                                         s.Get<services::TenantService>());
  constexpr auto kTen = Scope::kTenant;
  routes
      .Add({.method = "GET", .path = "/api/cases", .scope = kTen, .confirms_membership = true}, h,
           &CaseHandler::List)
      .Id("listCases")
      .Description(
          "Pages through the tenant's cases, filtered by status, case type or a search in title "
          "and case number.")
      .Summary("The tenant's cases, most recently updated first, with the total that match")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Query("search", "string", "part of the title or case number (at most 200 characters)")
      .Query("status", "string", "only cases with this status")
      .Query("type", "string", "only cases of this case type")
      .Answer<CaseListAnswer>(200, "one page of cases (null when none match) and the total");
  routes.Add({"POST", "/api/cases", kTen, Permission::kCreateCase}, h, &CaseHandler::Create)
      .Id("createCase")
      .Description("Opens a case file in the tenant; the case number is the firm's own reference.")
      .Required({"case_number", "title"})
      .MaxLength("case_number", kMaxCaseNumber)
      .MaxLength("title", kMaxTitle)
      .Versioned()
      .Summary("Create a case")
      .Body<models::CreateCaseInput>("case_number and title are required")
      .Answer<Case>(201, "the new case");
  routes.Add({"GET", "/api/cases/{id}", kTen}, h, &CaseHandler::Get)
      .Id("getCase")
      .Description(
          "The case with its parties, its most recent history entries and how many deadlines it "
          "has.")
      .Versioned()
      .Summary("One case with its parties, recent events and number of deadlines")
      .Answer<models::CaseDetail>(200, "the case")
      .Errors({{404, "case not found"}});
  routes
      .Add({.method = "PUT", .path = "/api/cases/{id}", .scope = kTen, .edits = Edits::kCase}, h,
           &CaseHandler::Update)
      .Id("updateCase")
      .Description(
          "Changes the members given; absent or null members keep their values. A change of status "
          "is written to the case's history.")
      .AllOptional()
      .MaxLength("case_number", kMaxCaseNumber)
      .MaxLength("title", kMaxTitle)
      .Versioned()
      .Summary("Change a case; absent or null members stay as they are")
      .Body<models::UpdateCaseInput>()
      .Answer<Case>(200, "the changed case")
      .Errors({{403, "only the responsible lawyer, an owner or a partner can restrict a case"},
               {404, "case not found"}});
  routes
      .Add({.method = "DELETE",
            .path = "/api/cases/{id}",
            .scope = kTen,
            .permission = Permission::kCreateCase,
            .edits = Edits::kCase},
           h, &CaseHandler::Delete)
      .Id("archiveCase")
      .Description(
          "Sets the case's status to archived; the case and everything attached to it stay.")
      .Versioned()
      .Summary("Archive a case (its rows stay)")
      .AnswerConst(200, "archived", "status", R"("archived")")
      .Errors({{404, "case not found"}});
}

}  // namespace handlers

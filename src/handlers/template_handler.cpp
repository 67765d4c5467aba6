#include "handlers/template_handler.hpp"

#include <algorithm>

#include "core/context.hpp"
#include "core/log.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxSearch = 200;
constexpr std::size_t kMaxName = 500;

// {"data": ..., "total": ...}; data is null when nothing matched.
struct TemplateListAnswer {
  std::optional<std::vector<models::DocumentTemplate>> data;
  std::int64_t total = 0;
  static constexpr auto Fields() {
    using T = TemplateListAnswer;
    return std::tuple{TARVO_FIELD(data), TARVO_FIELD(total)};
  }
};

struct RenderAnswer {
  std::string content;
  core::Uuid template_id;
  std::string name;
  static constexpr auto Fields() {
    using T = RenderAnswer;
    return std::tuple{TARVO_FIELD(content), TARVO_FIELD(template_id), TARVO_FIELD(name)};
  }
};

// A failed write: the service's own input errors reach the client with their text, any
// other failure is the server's.
std::unexpected<core::Error> SaveFailure(const core::Error& err, std::string_view log) {
  if (err.kind() == core::ErrorKind::kInvalid && err.sqlstate().empty()) {
    return Invalid(err.message());
  }
  return InternalError(log, err);
}

}  // namespace

core::Status TemplateHandler::List(Call& c) {
  services::TemplateFilter filter;
  filter.search = c.r.Query("search");
  if (auto msg = ValidateStringLength("search", filter.search, kMaxSearch); !msg.empty()) {
    return Invalid(msg);
  }
  filter.category = c.r.Query("category");
  std::tie(filter.limit, filter.offset) =
      ClampPagination(QueryInt<std::int64_t>(c.r, "limit"), QueryInt<std::int64_t>(c.r, "offset"));
  auto list = templates_->List(c.r.ctx, c.tenant, std::move(filter));
  if (!list) return InternalError("failed to list templates", list.error());
  WriteJSON(c.w, 200, TemplateListAnswer{OrNull(std::move(list->templates)), list->total});
  return {};
}

core::Status TemplateHandler::Get(Call& c) {
  auto tpl = templates_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!tpl) return InternalError("failed to get template", tpl.error());
  if (!*tpl) return NotFound("template not found");
  WriteJSON(c.w, 200, **tpl);
  return {};
}

core::Status TemplateHandler::Create(Call& c) {
  models::CreateTemplateInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.name.empty()) return Invalid("name is required");
  if (auto msg = ValidateStringLength("name", in.name, kMaxName); !msg.empty()) {
    return Invalid(msg);
  }
  if (in.category.empty()) return Invalid("category is required");
  auto created = templates_->Create(c.r.ctx, c.tenant, in);
  if (!created) return SaveFailure(created.error(), "failed to create template");
  WriteJSON(c.w, 201, *created);
  return {};
}

core::Status TemplateHandler::Update(Call& c) {
  models::UpdateTemplateInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.name) {
    // A template keeps a name: the list is ordered and searched by it.
    if (in.name->empty()) return Invalid("name is required");
    if (auto msg = ValidateStringLength("name", *in.name, kMaxName); !msg.empty()) {
      return Invalid(msg);
    }
  }
  auto updated = templates_->Update(c.r.ctx, c.tenant, c.id, in);
  if (!updated) return SaveFailure(updated.error(), "failed to update template");
  if (!*updated) return NotFound("template not found");
  WriteJSON(c.w, 200, **updated);
  return {};
}

core::Status TemplateHandler::Delete(Call& c) {
  // An unknown template is refused as a system template is, 400 with its text.
  if (auto done = templates_->Delete(c.r.ctx, c.tenant, c.id); !done) {
    return Refusal(done.error(), "failed to delete template");
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "deleted"}});
  return {};
}

core::Status TemplateHandler::Render(Call& c) {
  const core::Uuid user = core::UserFromContext(c.r.ctx).value_or(core::Uuid());
  auto tpl = templates_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!tpl) return InternalError("failed to get template", tpl.error());
  if (!*tpl) return NotFound("template not found");

  services::RenderData data;
  if (std::string case_param = c.r.Query("case_id"); !case_param.empty()) {
    auto case_id = core::ParseUUID(case_param);
    if (!case_id) return Invalid("invalid case_id");
    // Read within the tenant only: another firm's case is not found.
    auto detail = cases_->GetByID(c.r.ctx, c.tenant, *case_id);
    if (!detail) return InternalError("failed to get case", detail.error());
    if (!*detail) return NotFound("case not found");
    if ((*detail)->parties) data.parties = std::move(*(*detail)->parties);
    data.case_file = static_cast<const models::Case&>(**detail);
    // The next open deadline; without the list the deadline placeholders stay.
    if (auto deadlines = deadlines_->ListForCase(c.r.ctx, c.tenant, *case_id); deadlines) {
      auto open = std::find_if(deadlines->begin(), deadlines->end(), [](const models::Deadline& d) {
        return d.status == models::DeadlineStatus::kPending;
      });
      if (open != deadlines->end()) data.deadline = std::move(*open);
    } else {
      core::log::Warn("render: listing deadlines failed", {{"error", deadlines.error()}});
    }
  }
  if (auto t = tenants_->GetByID(c.r.ctx, c.tenant); t && *t) data.tenant = std::move(**t);
  data.user_name = user.ToString();

  auto content = templates_->Render(**tpl, data);
  if (!content) return SaveFailure(content.error(), "failed to render template");
  WriteJSON(c.w, 200, RenderAnswer{std::move(*content), (*tpl)->id, (*tpl)->name});
  return {};
}

void TemplateHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::TemplateService, db::Pool, services::AuditService>();
}

void TemplateHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("templates", "Document templates and their rendering");
  using auth::Permission;
  using models::DocumentTemplate;
  auto h = std::make_shared<TemplateHandler>(
      s.Get<services::TemplateService>(), s.Get<services::CaseService>(),
      s.Get<services::DeadlineService>(), s.Get<services::TenantService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kCreate = Permission::kCreateCase;
  routes.Add({"GET", "/api/templates", kTen}, h, &TemplateHandler::List)
      .Id("listTemplates")
      .Description(
          "The system's templates and the tenant's own, filtered by category or a search in name "
          "and description.")
      .Summary("The system templates and the tenant's own, system ones first, each by name")
      .QueryOneOf("category", "only templates of this category", services::kTemplateCategories)
      .Query("search", "string", "part of the name or description (at most 200 characters)")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Answer<TemplateListAnswer>(200, "one page of templates (null for none) and the total");
  routes.Add({"GET", "/api/templates/{id}", kTen}, h, &TemplateHandler::Get)
      .Id("getTemplate")
      .Description("The template with its content and variables.")
      .Versioned()
      .Summary("One template")
      .Answer<DocumentTemplate>(200, "the template")
      .Errors({{404, "template not found"}});
  routes.Add({"POST", "/api/templates", kTen, kCreate}, h, &TemplateHandler::Create)
      .Id("createTemplate")
      .Description(
          "Creates a template of the tenant; its content holds {{placeholders}} that rendering "
          "fills.")
      .Required({"name", "category"})
      .OneOf("category", services::kTemplateCategories)
      .MaxLength("name", kMaxName)
      .Versioned()
      .Summary("Create a template of the tenant")
      .Body<models::CreateTemplateInput>("name, category and content")
      .Answer<DocumentTemplate>(201, "the new template");
  routes.Add({"PUT", "/api/templates/{id}", kTen, kCreate}, h, &TemplateHandler::Update)
      .Id("updateTemplate")
      .Description(
          "Changes the members given of one of the tenant's templates; system templates cannot be "
          "changed.")
      .AllOptional()
      .OneOf("category", services::kTemplateCategories)
      .MaxLength("name", kMaxName)
      .Versioned()
      .Summary("Change a template of the tenant; system templates are read-only")
      .Body<models::UpdateTemplateInput>()
      .Answer<DocumentTemplate>(200, "the changed template")
      .Errors({{404, "template not found"}});
  routes.Add({"DELETE", "/api/templates/{id}", kTen, kCreate}, h, &TemplateHandler::Delete)
      .Id("deleteTemplate")
      .Description("Deletes one of the tenant's templates; system templates cannot be deleted.")
      .Versioned()
      .Summary("Delete a template of the tenant; system templates stay")
      .AnswerConst(200, "deleted", "status", R"("deleted")");
  routes.Add({"POST", "/api/templates/{id}/render", kTen}, h, &TemplateHandler::Render)
      .Id("renderTemplate")
      .Description(
          "Fills the template's placeholders with the data of a case, its parties, its next open "
          "deadline and the tenant; stores nothing.")
      .Summary("Fill a template with a case, its parties, its next open deadline and the tenant")
      .Query("case_id", "string", "the case whose data fills the placeholders", "uuid")
      .Answer<RenderAnswer>(200, "the filled text")
      .Errors({{404, "template or case not found"}});
}

}  // namespace handlers

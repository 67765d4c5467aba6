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
void WriteWriteFailure(http::ResponseWriter& w, const core::Error& err, std::string_view log) {
  if (err.kind() == core::ErrorKind::kInvalid && err.sqlstate().empty()) {
    return WriteError(w, 400, err.message());
  }
  InternalError(w, log, err);
}

}  // namespace

void TemplateHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  services::TemplateFilter filter;
  filter.search = r.Query("search");
  if (auto msg = ValidateStringLength("search", filter.search, kMaxSearch); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  filter.category = r.Query("category");
  std::tie(filter.limit, filter.offset) =
      ClampPagination(QueryInt<std::int64_t>(r, "limit"), QueryInt<std::int64_t>(r, "offset"));
  auto list = templates_->List(r.ctx, *tenant, std::move(filter));
  if (!list) return InternalError(w, "failed to list templates", list.error());
  WriteJSON(w, 200, TemplateListAnswer{OrNull(std::move(list->templates)), list->total});
}

void TemplateHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid template ID");
  if (!id) return;
  auto tpl = templates_->GetByID(r.ctx, *tenant, *id);
  if (!tpl) return InternalError(w, "failed to get template", tpl.error());
  if (!*tpl) return WriteError(w, 404, "template not found");
  WriteJSON(w, 200, **tpl);
}

void TemplateHandler::Create(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  models::CreateTemplateInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.name.empty()) return WriteError(w, 400, "name is required");
  if (auto msg = ValidateStringLength("name", in.name, kMaxName); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  if (in.category.empty()) return WriteError(w, 400, "category is required");
  auto created = templates_->Create(r.ctx, *tenant, in);
  if (!created) return WriteWriteFailure(w, created.error(), "failed to create template");
  WriteJSON(w, 201, *created);
}

void TemplateHandler::Update(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid template ID");
  if (!id) return;
  models::UpdateTemplateInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.name) {
    // A template keeps a name: the list is ordered and searched by it.
    if (in.name->empty()) return WriteError(w, 400, "name is required");
    if (auto msg = ValidateStringLength("name", *in.name, kMaxName); !msg.empty()) {
      return WriteError(w, 400, msg);
    }
  }
  auto updated = templates_->Update(r.ctx, *tenant, *id, in);
  if (!updated) return WriteWriteFailure(w, updated.error(), "failed to update template");
  if (!*updated) return WriteError(w, 404, "template not found");
  WriteJSON(w, 200, **updated);
}

void TemplateHandler::Delete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid template ID");
  if (!id) return;
  if (auto done = templates_->Delete(r.ctx, *tenant, *id); !done) {
    return WriteWriteFailure(w, done.error(), "failed to delete template");
  }
  WriteJSON(w, 200, core::json::Object{{"status", "deleted"}});
}

void TemplateHandler::Render(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  const core::Uuid user = core::UserFromContext(r.ctx).value_or(core::Uuid());
  auto id = PathUUID(r, w, "id", "invalid template ID");
  if (!id) return;
  auto tpl = templates_->GetByID(r.ctx, *tenant, *id);
  if (!tpl) return InternalError(w, "failed to get template", tpl.error());
  if (!*tpl) return WriteError(w, 404, "template not found");

  services::RenderData data;
  if (std::string case_param = r.Query("case_id"); !case_param.empty()) {
    auto case_id = core::ParseUUID(case_param);
    if (!case_id) return WriteError(w, 400, "invalid case_id");
    // Read within the tenant only: another firm's case is not found.
    auto detail = cases_->GetByID(r.ctx, *tenant, *case_id);
    if (!detail) return InternalError(w, "failed to get case", detail.error());
    if (!*detail) return WriteError(w, 404, "case not found");
    if ((*detail)->parties) data.parties = std::move(*(*detail)->parties);
    data.case_file = static_cast<const models::Case&>(**detail);
    // The next open deadline; without the list the deadline placeholders stay.
    if (auto deadlines = deadlines_->ListForCase(*tenant, *case_id); deadlines) {
      auto open = std::find_if(deadlines->begin(), deadlines->end(),
                               [](const models::Deadline& d) { return d.status != "completed"; });
      if (open != deadlines->end()) data.deadline = std::move(*open);
    } else {
      core::log::Warn("render: listing deadlines failed", {{"error", deadlines.error()}});
    }
  }
  if (auto t = tenants_->GetByID(r.ctx, *tenant); t && *t) data.tenant = std::move(**t);
  data.user_name = user.ToString();

  auto content = templates_->Render(**tpl, data);
  if (!content) return WriteWriteFailure(w, content.error(), "failed to render template");
  WriteJSON(w, 200, RenderAnswer{std::move(*content), (*tpl)->id, (*tpl)->name});
}

void TemplateHandler::Register(Routes& routes, const Services& s) {
  using auth::Permission;
  using models::DocumentTemplate;
  auto h = std::make_shared<TemplateHandler>(s.templates, s.cases, s.deadlines, s.tenants);
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kCreate = Permission::kCreateCase;
  routes.Add({"GET", "/api/templates", kTen}, h, &TemplateHandler::List)
      .Summary("The system templates and the tenant's own, system ones first, each by name")
      .Query("category", "string", "only templates of this category")
      .Query("search", "string", "part of the name or description (at most 200 characters)")
      .Query("limit", "integer", "page size: 1 to 100, default 20")
      .Query("offset", "integer", "rows to skip, default 0")
      .Answer<TemplateListAnswer>(200, "one page of templates (null for none) and the total");
  routes.Add({"GET", "/api/templates/{id}", kTen}, h, &TemplateHandler::Get)
      .Summary("One template")
      .Answer<DocumentTemplate>(200, "the template")
      .Errors({{404, "template not found"}});
  routes.Add({"POST", "/api/templates", kTen, kCreate}, h, &TemplateHandler::Create)
      .Summary("Create a template of the tenant")
      .Body<models::CreateTemplateInput>("name, category and content")
      .Answer<DocumentTemplate>(201, "the new template");
  routes.Add({"PUT", "/api/templates/{id}", kTen, kCreate}, h, &TemplateHandler::Update)
      .Summary("Change a template of the tenant; system templates are read-only")
      .Body<models::UpdateTemplateInput>()
      .Answer<DocumentTemplate>(200, "the changed template")
      .Errors({{404, "template not found"}});
  routes.Add({"DELETE", "/api/templates/{id}", kTen, kCreate}, h, &TemplateHandler::Delete)
      .Summary("Delete a template of the tenant; system templates stay")
      .AnswerConst(200, "deleted", "status", R"("deleted")");
  routes.Add({"POST", "/api/templates/{id}/render", kTen}, h, &TemplateHandler::Render)
      .Summary("Fill a template with a case, its parties, its next open deadline and the tenant")
      .Query("case_id", "string", "the case whose data fills the placeholders", "uuid")
      .Answer<RenderAnswer>(200, "the filled text")
      .Errors({{404, "template or case not found"}});
}

}  // namespace handlers

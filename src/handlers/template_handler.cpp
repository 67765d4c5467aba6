#include "handlers/template_handler.hpp"

#include <algorithm>

#include "auth/context.hpp"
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
    using core::json::F;
    return std::tuple{F("data", &TemplateListAnswer::data), F("total", &TemplateListAnswer::total)};
  }
};

struct RenderAnswer {
  std::string content;
  core::Uuid template_id;
  std::string name;
  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("content", &RenderAnswer::content),
                      F("template_id", &RenderAnswer::template_id), F("name", &RenderAnswer::name)};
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
  const core::Uuid user = auth::UserFromContext(r.ctx).value_or(core::Uuid());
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
  auto h = std::make_shared<TemplateHandler>(s.templates, s.cases, s.deadlines, s.tenants);
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kCreate = Permission::kCreateCase;
  routes.Add({"GET", "/api/templates", kTen}, h, &TemplateHandler::List);
  routes.Add({"GET", "/api/templates/{id}", kTen}, h, &TemplateHandler::Get);
  routes.Add({"POST", "/api/templates", kTen, kCreate}, h, &TemplateHandler::Create);
  routes.Add({"PUT", "/api/templates/{id}", kTen, kCreate}, h, &TemplateHandler::Update);
  routes.Add({"DELETE", "/api/templates/{id}", kTen, kCreate}, h, &TemplateHandler::Delete);
  routes.Add({"POST", "/api/templates/{id}/render", kTen}, h, &TemplateHandler::Render);
}

}  // namespace handlers

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/case.hpp"
#include "models/deadline.hpp"
#include "models/document_template.hpp"
#include "models/party.hpp"
#include "models/tenant.hpp"
#include "services/audit_service.hpp"

namespace services {

// The categories a template may have, compared exactly.
inline constexpr std::array<std::string_view, 4> kTemplateCategories = {"schriftsatz", "vertrag",
                                                                        "korrespondenz", "intern"};

// The query of the template list; empty texts mean no filter.
struct TemplateFilter {
  std::string category;
  std::string search;      // matched against name and description; "%" and "_" act as wildcards
  std::int64_t limit = 0;  // <= 0 gives 50, above 100 gives 100
  std::int64_t offset = 0;
};

struct TemplateList {
  std::vector<models::DocumentTemplate> templates;
  std::int64_t total = 0;  // matching templates, whatever the page
};

// What a template is filled with; each part may be missing.
struct RenderData {
  std::optional<models::Case> case_file;
  std::vector<models::Party> parties;
  std::optional<models::Tenant> tenant;
  std::optional<models::Deadline> deadline;
  std::string user_name;
  std::string user_email;
};

// The largest rendered document: a template that repeats a long value cannot make the
// server build an answer of any size.
inline constexpr std::size_t kMaxRenderedSize = 4 << 20;

// "5. März 2026": the day without a leading zero, the German month name, the year.
std::string FormatGermanDate(std::chrono::year_month_day d);

// The template's content with every placeholder that has a value replaced, in one pass over
// the text: an inserted value is never read again, so a value that holds "{{...}}" stays
// that text. Placeholders without a value and other text in braces stay as they are. "now"
// gives today's date in the server's local zone. kInvalid when the result would exceed
// max_size bytes.
core::Result<std::string> RenderTemplate(std::string_view content, const RenderData& data,
                                         core::Clock::TimePoint now,
                                         std::size_t max_size = kMaxRenderedSize);

// The tenant's own templates and the shared system templates. System templates are never
// changed through here; every statement is scoped by the tenant id.
class TemplateService {
 public:
  TemplateService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  // System templates first, then each group by name.
  core::Result<TemplateList> List(const Ctx& ctx, const core::Uuid& tenant, TemplateFilter filter);
  // nullopt unless the template is the tenant's or a system template.
  core::Result<std::optional<models::DocumentTemplate>> GetByID(const Ctx& ctx,
                                                                const core::Uuid& tenant,
                                                                const core::Uuid& id);
  // Input errors are kInvalid with the client's message ("invalid category: x").
  core::Result<models::DocumentTemplate> Create(const Ctx& ctx, const core::Uuid& tenant,
                                                const models::CreateTemplateInput& input);
  // nullopt when the template is unknown; a system template or another tenant's is kInvalid.
  // No member given: the stored template, unchanged and without an audit entry.
  core::Result<std::optional<models::DocumentTemplate>> Update(
      const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
      const models::UpdateTemplateInput& input);
  // kNotFound "template not found" when unknown or another tenant's; kInvalid for a system
  // template.
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id);

  // RenderTemplate with the process clock read once.
  core::Result<std::string> Render(const models::DocumentTemplate& tpl,
                                   const RenderData& data) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services

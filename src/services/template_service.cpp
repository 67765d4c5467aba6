#include "services/template_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/time.hpp"
#include "db/record.hpp"
#include "services/settings.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::DocumentTemplate;

const db::Query kGetTemplate{
    "get_template", db::Select<DocumentTemplate>("FROM document_templates WHERE id = $1 AND "
                                                 "(tenant_id = $2 OR is_system = true)")};
const db::Query kInsertTemplate{
    "insert_template",
    "INSERT INTO document_templates (tenant_id, name, description, category, content, variables, "
    "is_system, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, false, $7, $7)" +
        db::Returning<DocumentTemplate>()};
const db::Query kDeleteTemplate{"delete_template",
                                "DELETE FROM document_templates WHERE id = $1 AND tenant_id = $2 "
                                "AND is_system = false AND ($3::timestamptz[] IS NULL OR "
                                "updated_at = ANY($3::timestamptz[]))"};

bool ValidCategory(std::string_view c) {
  return std::find(kTemplateCategories.begin(), kTemplateCategories.end(), c) !=
         kTemplateCategories.end();
}

core::Error InvalidCategory(std::string_view c) {
  return core::Error(ErrorKind::kInvalid, "invalid category: " + std::string(c));
}

// A JSON null given for variables counts as absent.
core::json::Raw PresentVariables(const core::json::Raw& v) {
  return v.text == "null" ? core::json::Raw{} : v;
}

bool IsClaimant(std::string_view role) {
  return role == "klaeger" || role == "claimant" || role == "plaintiff";
}
bool IsDefendant(std::string_view role) { return role == "beklagter" || role == "defendant"; }

struct Placeholder {
  std::string_view key;
  std::string value;
};

// The placeholders that have a value for data, in no particular order.
std::vector<Placeholder> Placeholders(const RenderData& data, std::chrono::year_month_day today) {
  std::vector<Placeholder> out;
  out.push_back(
      {"{{date.today}}",
       fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(today.day()),
                   static_cast<unsigned>(today.month()), static_cast<int>(today.year()))});
  out.push_back({"{{date.today_long}}", FormatGermanDate(today)});
  if (data.case_file) {
    const auto& c = *data.case_file;
    out.push_back({"{{case.number}}", c.case_number});
    out.push_back({"{{case.title}}", c.title});
    if (c.court) out.push_back({"{{case.court}}", *c.court});
    if (c.court_ref) out.push_back({"{{case.court_ref}}", *c.court_ref});
  }
  // A later party of a side replaces the earlier one's name; its representative only when
  // it has one.
  std::optional<std::string> claimant, claimant_rep, defendant, defendant_rep;
  for (const auto& p : data.parties) {
    if (!p.role) continue;
    if (IsClaimant(*p.role)) {
      claimant = p.name;
      if (p.representative) claimant_rep = *p.representative;
    } else if (IsDefendant(*p.role)) {
      defendant = p.name;
      if (p.representative) defendant_rep = *p.representative;
    }
  }
  if (claimant) out.push_back({"{{party.claimant.name}}", *claimant});
  if (claimant_rep) out.push_back({"{{party.claimant.representative}}", *claimant_rep});
  if (defendant) out.push_back({"{{party.defendant.name}}", *defendant});
  if (defendant_rep) out.push_back({"{{party.defendant.representative}}", *defendant_rep});
  if (data.tenant) {
    out.push_back({"{{tenant.name}}", data.tenant->name});
    out.push_back(
        {"{{tenant.address}}", ExtractSettingsField(data.tenant->settings.text, "address")});
  }
  out.push_back({"{{user.name}}", data.user_name});
  out.push_back({"{{user.email}}", data.user_email});
  if (data.deadline) {
    out.push_back({"{{deadline.title}}", data.deadline->title});
    out.push_back({"{{deadline.due_date}}", data.deadline->due_date.ToString()});
  }
  return out;
}

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == '.'; }

}  // namespace

std::string FormatGermanDate(std::chrono::year_month_day d) {
  static constexpr std::string_view kMonths[] = {"Januar",    "Februar", "März",     "April",
                                                 "Mai",       "Juni",    "Juli",     "August",
                                                 "September", "Oktober", "November", "Dezember"};
  return fmt::format("{}. {} {}", static_cast<unsigned>(d.day()),
                     kMonths[static_cast<unsigned>(d.month()) - 1], static_cast<int>(d.year()));
}

core::Result<std::string> RenderTemplate(std::string_view content, const RenderData& data,
                                         core::Clock::TimePoint now, std::size_t max_size) {
  const auto table = Placeholders(data, core::LocalDate(now));
  const auto too_large = [] {
    return core::Fail(ErrorKind::kInvalid, "rendered document exceeds maximum size");
  };
  std::string out;
  out.reserve(std::min(content.size(), max_size));
  const auto append = [&](std::string_view s) {
    if (s.size() > max_size - out.size()) return false;
    out.append(s);
    return true;
  };
  std::size_t i = 0;
  while (i < content.size()) {
    std::size_t open = content.find("{{", i);
    if (open == std::string_view::npos) {
      if (!append(content.substr(i))) return too_large();
      break;
    }
    if (!append(content.substr(i, open - i))) return too_large();
    // A placeholder is "{{", a name of lower-case letters, "_" and ".", then "}}".
    std::size_t end = open + 2;
    while (end < content.size() && IsNameChar(content[end])) ++end;
    if (content.substr(end, 2) == "}}") {
      std::string_view key = content.substr(open, end + 2 - open);
      auto hit = std::find_if(table.begin(), table.end(),
                              [&](const Placeholder& p) { return p.key == key; });
      if (hit != table.end()) {
        if (!append(hit->value)) return too_large();
        i = end + 2;
        continue;
      }
    }
    // Not a placeholder with a value: keep one brace and look again from the next one, so
    // that "{{{case.number}}" still finds the placeholder inside.
    if (!append("{")) return too_large();
    i = open + 1;
  }
  return out;
}

core::Result<std::string> TemplateService::Render(const DocumentTemplate& tpl,
                                                  const RenderData& data) const {
  return RenderTemplate(tpl.content, data, core::DefaultClock().Now());
}

core::Result<TemplateList> TemplateService::List(const Ctx&, const core::Uuid& tenant,
                                                 TemplateFilter filter) {
  if (filter.limit <= 0) filter.limit = 50;
  if (filter.limit > 100) filter.limit = 100;

  // The filter is written once and serves both the count and the page.
  db::Builder where("templates_filter", " FROM document_templates");
  where.Bind(" WHERE (tenant_id = ", db::ToParam(tenant)).Add(" OR is_system = true)");
  if (!filter.category.empty()) where.Bind(" AND category = ", filter.category);
  if (!filter.search.empty()) {
    // Without an escape character a backslash is an ordinary character, so that no search
    // text makes the pattern malformed.
    const std::string pattern = "%" + filter.search + "%";
    where.Bind(" AND (name ILIKE ", pattern)
        .Bind(" ESCAPE '' OR description ILIKE ", pattern)
        .Add(" ESCAPE '')");
  }
  db::Builder page = where;
  page.Add(" ORDER BY is_system DESC, name ASC, id ASC")
      .Bind(" LIMIT ", db::ToParam(filter.limit))
      .Bind(" OFFSET ", db::ToParam(filter.offset));
  const db::Query count_query = where.With("count_templates", "SELECT COUNT(*)");
  const db::Query list_query =
      page.With("list_templates", "SELECT " + db::Columns<DocumentTemplate>());
  const std::array<db::Statement, 2> statements{{
      db::Piped(count_query, where.params()),
      db::Piped(list_query, page.params()),
  }};
  auto results = pool_->Pipeline(statements);

  TemplateList out;
  auto total = db::ReadCount(count_query, results[0]);
  if (!total) return core::Fail(total.error().Wrap("counting templates"));
  out.total = *total;
  auto rows = db::ReadAll<DocumentTemplate>(list_query, results[1]);
  if (!rows) return core::Fail(rows.error().Wrap("listing templates"));
  out.templates = std::move(*rows);
  return out;
}

core::Result<std::optional<DocumentTemplate>> TemplateService::GetByID(const Ctx&,
                                                                       const core::Uuid& tenant,
                                                                       const core::Uuid& id) {
  auto found = db::QueryOne<DocumentTemplate>(*pool_, kGetTemplate, id, tenant);
  if (!found) return core::Fail(found.error().Wrap("getting template"));
  return found;
}

core::Result<DocumentTemplate> TemplateService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                                       const models::CreateTemplateInput& input) {
  if (input.name.empty()) return core::Fail(ErrorKind::kInvalid, "name is required");
  if (!ValidCategory(input.category)) return core::Fail(InvalidCategory(input.category));
  core::json::Raw variables = PresentVariables(input.variables);
  if (variables.text.empty()) variables.text = "[]";
  auto stored =
      db::QueryOne<DocumentTemplate>(*pool_, kInsertTemplate, tenant, input.name, input.description,
                                     input.category, input.content, variables, db::Now());
  if (!stored) return core::Fail(stored.error().Wrap("creating template"));
  if (!*stored) return core::Fail(db::RowVanishedError("creating template"));
  audit_->LogFor(tenant, ctx, "create", "document_template", (*stored)->id, std::nullopt,
                 AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<DocumentTemplate>> TemplateService::Update(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
    const models::UpdateTemplateInput& input) {
  using Out = std::optional<DocumentTemplate>;
  auto current = GetByID(ctx, tenant, id);
  if (!current) return core::Fail(current.error());
  if (!*current) return Out();
  if ((*current)->is_system) {
    return core::Fail(ErrorKind::kInvalid, "system templates cannot be edited");
  }
  if ((*current)->tenant_id != tenant) {
    return core::Fail(ErrorKind::kInvalid, "template does not belong to tenant");
  }
  if (input.category && !ValidCategory(*input.category)) {
    return core::Fail(InvalidCategory(*input.category));
  }
  models::UpdateTemplateInput present = input;
  present.variables = PresentVariables(input.variables);

  db::Builder update("update_template", "UPDATE document_templates SET ");
  update.SetPresent(present);
  if (update.set_items() == 0) {
    if (!VersionMatches(ctx, (*current)->updated_at)) return VersionMismatch("updating template");
    return current;
  }
  update.Set("updated_at", db::ToParam(db::Now()))
      .Bind(" WHERE id = ", db::ToParam(id))
      .Bind(" AND tenant_id = ", db::ToParam(tenant));
  MatchVersion(update, ctx);
  update.Add(db::Returning<DocumentTemplate>());
  auto stored = db::QueryOne<DocumentTemplate>(*pool_, update);
  if (!stored) return core::Fail(stored.error().Wrap("updating template"));
  if (!*stored && Conditional(ctx)) return VersionMismatch("updating template");
  if (!*stored) return Out();  // deleted in the meantime
  audit_->LogFor(tenant, ctx, "update", "document_template", id, AuditValue(**current),
                 AuditValue(**stored));
  return stored;
}

core::Status TemplateService::Delete(const Ctx& ctx, const core::Uuid& tenant,
                                     const core::Uuid& id) {
  auto current = GetByID(ctx, tenant, id);
  if (!current) return core::Fail(current.error());
  if (!*current) return core::Fail(ErrorKind::kNotFound, "template not found");
  if ((*current)->is_system) {
    return core::Fail(ErrorKind::kInvalid, "system templates cannot be deleted");
  }
  if ((*current)->tenant_id != tenant) {
    return core::Fail(ErrorKind::kInvalid, "template does not belong to tenant");
  }
  auto done = db::Run(*pool_, kDeleteTemplate, id, tenant, VersionsParam(ctx));
  if (!done) return core::Fail(done.error().Wrap("deleting template"));
  if (done->Affected() == 0 && Conditional(ctx)) return VersionMismatch("deleting template");
  audit_->LogFor(tenant, ctx, "delete", "document_template", id, AuditValue(**current),
                 std::nullopt);
  return {};
}

}  // namespace services

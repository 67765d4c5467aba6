#include "handlers/conflict_handler.hpp"

#include "core/context.hpp"
#include "core/text_enum.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

using core::json::Node;

constexpr std::size_t kMaxNames = 50;
constexpr std::size_t kMaxName = 500;
constexpr int kDefaultChecks = 50;
constexpr int kMaxChecks = 100;

// {"conflict_checks": [...]}, newest first.
struct ConflictCheckList {
  std::vector<models::ConflictCheck> conflict_checks;
  static constexpr auto Fields() {
    using T = ConflictCheckList;
    return std::tuple{TARVO_FIELD(conflict_checks)};
  }
};

// The names of a check's body: each a text (a client to be) or {"name", "side"}.
core::Result<std::vector<services::ConflictName>> ParseNames(std::string_view raw) {
  if (raw.empty() || raw == "null") return Invalid("names is required");
  auto list = core::json::Parse(raw);
  if (!list || list->kind != Node::Kind::kArray) return Invalid("names must be a list");
  if (list->items.empty()) return Invalid("names is required");
  if (list->items.size() > kMaxNames) {
    return Invalid("at most " + std::to_string(kMaxNames) + " names per check");
  }
  std::vector<services::ConflictName> out;
  for (const auto& item : list->items) {
    services::ConflictName n;
    if (item.kind == Node::Kind::kString) {
      n.name = item.text;
    } else if (item.kind == Node::Kind::kObject) {
      const Node* name = item.Find("name");
      if (name == nullptr || name->kind != Node::Kind::kString) return Invalid("name is required");
      n.name = name->text;
      if (const Node* side = item.Find("side"); side && side->kind != Node::Kind::kNull) {
        auto parsed = side->kind == Node::Kind::kString
                          ? core::ParseEnum<models::PartySide>(side->text)
                          : std::nullopt;
        if (!parsed) return Invalid("side must be client, opponent or other");
        n.side = *parsed;
      }
    } else {
      return Invalid("names must be texts or objects with a name");
    }
    if (n.name.empty()) return Invalid("name is required");
    if (auto msg = ValidateStringLength("name", n.name, kMaxName); !msg.empty()) {
      return Invalid(msg);
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

core::Status ConflictHandler::Check(Call& c) {
  core::Uuid user = core::UserFromContext(c.r.ctx).value_or(core::Uuid());
  models::ConflictCheckInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  auto names = ParseNames(in.names.text);
  if (!names) return std::unexpected(names.error());
  auto check = svc_->Check(c.r.ctx, c.tenant, user, in.case_id, *names);
  if (!check) {
    return Refused(check.error(), core::ErrorKind::kInvalid, "case not found",
                   "failed to run conflict check");
  }
  WriteJSON(c.w, 200, *check);
  return {};
}

core::Status ConflictHandler::List(Call& c) {
  core::Uuid user = core::UserFromContext(c.r.ctx).value_or(core::Uuid());
  std::optional<core::Uuid> case_id;
  if (std::string v = c.r.Query("case_id"); !v.empty()) {
    auto id = core::ParseUUID(v);
    if (!id) return Invalid("invalid case_id");
    case_id = *id;
  }
  int limit = QueryInt(c.r, "limit");
  if (limit <= 0) limit = kDefaultChecks;
  if (limit > kMaxChecks) limit = kMaxChecks;
  auto checks = svc_->List(c.r.ctx, c.tenant, user, case_id, limit);
  if (!checks) return InternalError("failed to list conflict checks", checks.error());
  WriteJSON(c.w, 200, ConflictCheckList{std::move(*checks)});
  return {};
}

void ConflictHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::ConflictService, db::Pool>();
}

void ConflictHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("conflicts", "The conflict check of names against the parties of the firm's files");
  auto h = std::make_shared<ConflictHandler>(s.Get<services::ConflictService>());
  constexpr auto kTen = Scope::kTenant;
  using auth::Permission;
  routes
      .Add({"POST", "/api/conflict-check", kTen, Permission::kCreateCase}, h,
           &ConflictHandler::Check)
      .Id("checkConflicts")
      .Summary("Check names against the parties of every file of the firm, and record the check")
      .Description(
          "Matches each name, folded (case, umlauts and accents, punctuation and legal forms "
          "removed), against every party of the firm's files by trigram similarity of at least "
          "the tenant's conflict_check.threshold (default 0.45): exact matches first, at most 20 "
          "hits a name. A name is a text (a client to be) or an object with its side; a hit is "
          "a conflict when the name would stand on the other side of it. Hits on walled cases "
          "the caller may not see show only the case number. The check is stored.")
      .Body<models::ConflictCheckInput>("names is required")
      .Required({"names"})
      .Answer<models::ConflictCheck>(200, "the stored check with the hits of each name")
      .Errors({{400, "case not found"}});
  routes
      .Add({"GET", "/api/conflict-checks", kTen, Permission::kCreateCase}, h,
           &ConflictHandler::List)
      .Id("listConflictChecks")
      .Summary("The conflict checks run, newest first")
      .Description(
          "The stored checks with their hits as the caller may see them now; checks for a case "
          "the caller may not see are left out.")
      .Query("case_id", "string", "only the checks for this case", "uuid")
      .Query("limit", "integer", "at most this many (default 50, at most 100)")
      .Answer<ConflictCheckList>(200, "the checks");
}

}  // namespace handlers

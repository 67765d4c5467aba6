#include "services/party_service.hpp"

#include <array>
#include <utility>

#include "auth/context.hpp"
#include "db/record.hpp"
#include "services/case_events.hpp"
#include "services/case_service.hpp"

namespace services {
namespace {

using core::ErrorKind;

// The parties table is read whole into its record: these are all of its columns.
constexpr std::string_view kListParties =
    "SELECT id, tenant_id, case_id, name, role, representative, contact_info FROM parties "
    "WHERE case_id = $1 AND tenant_id = $2 ORDER BY name";
constexpr std::string_view kGetParty =
    "SELECT id, tenant_id, case_id, name, role, representative, contact_info FROM parties "
    "WHERE id = $1 AND tenant_id = $2";
constexpr std::string_view kCaseExists =
    "SELECT EXISTS(SELECT 1 FROM cases WHERE id = $1 AND tenant_id = $2)";
constexpr std::string_view kInsertParty =
    "INSERT INTO parties (id, tenant_id, case_id, name, role, representative, contact_info) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr std::string_view kDeleteParty = "DELETE FROM parties WHERE id = $1 AND tenant_id = $2";

using PartyText = std::optional<std::string> models::UpdatePartyInput::*;
// The text columns an update may set, in the order their SET items are written;
// contact_info follows them.
constexpr std::array<std::pair<std::string_view, PartyText>, 3> kUpdatablePartyColumns{{
    {"name", &models::UpdatePartyInput::name},
    {"role", &models::UpdatePartyInput::role},
    {"representative", &models::UpdatePartyInput::representative},
}};

core::Result<std::optional<models::Party>> FetchParty(db::Pool& pool, const core::Uuid& tenant,
                                                      const core::Uuid& id) {
  auto rows = pool.Query(kGetParty, id, tenant);
  if (!rows) return core::Fail(rows.error());
  return db::ReadOneExact<models::Party>(*rows);
}

}  // namespace

core::Result<std::vector<models::Party>> PartyService::ListByCase(const Ctx&,
                                                                  const core::Uuid& tenant,
                                                                  const core::Uuid& case_id) {
  auto rows = pool_->Query(kListParties, case_id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("listing parties"));
  auto parties = db::ReadAllExact<models::Party>(*rows);
  if (!parties) return core::Fail(parties.error().Wrap("listing parties"));
  return parties;
}

core::Result<models::Party> PartyService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                                 const core::Uuid& case_id, const core::Uuid& user,
                                                 const models::CreatePartyInput& input) {
  auto exists = pool_->Query(kCaseExists, case_id, tenant);
  if (!exists) return core::Fail(exists.error().Wrap("checking case"));
  if (exists->size() != 1 || exists->Text(0, 0) != "t") return core::Fail(db::NoRowsError());

  core::Uuid id = core::Uuid::NewV4();
  core::json::Raw contact = input.contact_info;
  if (contact.text.empty()) contact.text = "{}";  // the key was absent
  auto inserted = pool_->Query(kInsertParty, id, tenant, case_id, input.name, input.role,
                               input.representative, contact);
  if (!inserted) return core::Fail(inserted.error().Wrap("creating party"));

  CreateEvent(ctx, *pool_, tenant, case_id, user, "party_added", "Party added: " + input.name,
              std::nullopt);

  auto stored = FetchParty(*pool_, tenant, id);
  if (!stored) return core::Fail(stored.error().Wrap("fetching created party"));
  if (!*stored) return core::Fail(db::RowVanishedError("fetching created party"));
  audit_->LogFor(tenant, ctx, "create", "party", id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<models::Party>> PartyService::Update(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
    const models::UpdatePartyInput& input) {
  using Out = std::optional<models::Party>;
  auto current = FetchParty(*pool_, tenant, id);
  if (!current) return core::Fail(current.error().Wrap("fetching party"));
  if (!*current) return Out();

  std::string set;
  db::Params params;
  auto add = [&](std::string_view column, db::Param value) {
    params.push_back(std::move(value));
    if (!set.empty()) set += ", ";
    set.append(column).append(" = $").append(std::to_string(params.size()));
  };
  for (const auto& [column, member] : kUpdatablePartyColumns) {
    if (const auto& value = input.*member) add(column, *value);
  }
  // Present with any JSON value, null included, replaces the stored document.
  if (!input.contact_info.text.empty()) add("contact_info", input.contact_info.text);
  if (params.empty()) return current;

  params.push_back(id.ToString());
  params.push_back(tenant.ToString());
  std::string sql = "UPDATE parties SET " + set + " WHERE id = $" +
                    std::to_string(params.size() - 1) + " AND tenant_id = $" +
                    std::to_string(params.size());
  if (auto done = pool_->Exec(sql, params); !done) {
    return core::Fail(done.error().Wrap("updating party"));
  }

  auto stored = FetchParty(*pool_, tenant, id);
  if (!stored) return core::Fail(stored.error().Wrap("fetching updated party"));
  if (!*stored) return core::Fail(db::RowVanishedError("fetching updated party"));
  audit_->LogFor(tenant, ctx, "update", "party", id, AuditValue(**current), AuditValue(**stored));
  return stored;
}

core::Status PartyService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  auto deleted = pool_->Query(kDeleteParty, id, tenant);
  if (!deleted) return core::Fail(deleted.error().Wrap("deleting party"));
  if (deleted->Affected() == 0) return core::Fail(db::NoRowsError());
  audit_->LogFor(tenant, ctx, "delete", "party", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services

#include "services/party_service.hpp"

#include <array>
#include <utility>

#include "core/context.hpp"
#include "db/record.hpp"
#include "services/case_events.hpp"
#include "services/case_service.hpp"
#include "services/references.hpp"

namespace services {
namespace {

using core::ErrorKind;

const db::Query kListParties{"list_parties",
                             db::Select<models::Party>("FROM parties WHERE case_id = $1 AND "
                                                       "tenant_id = $2 ORDER BY name")};
const db::Query kGetParty{
    "get_party", db::Select<models::Party>("FROM parties WHERE id = $1 AND tenant_id = $2")};
const db::Query kInsertParty{
    "insert_party", db::InsertInto<models::Party>("parties") + db::Returning<models::Party>()};
const db::Query kDeleteParty{"delete_party",
                             "DELETE FROM parties WHERE id = $1 AND tenant_id = $2"};

}  // namespace

core::Result<std::vector<models::Party>> PartyService::ListByCase(const Ctx&,
                                                                  const core::Uuid& tenant,
                                                                  const core::Uuid& case_id) {
  auto parties = db::QueryAll<models::Party>(*pool_, kListParties, case_id, tenant);
  if (!parties) return core::Fail(parties.error().Wrap("listing parties"));
  return parties;
}

core::Result<models::Party> PartyService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                                 const core::Uuid& case_id, const core::Uuid& user,
                                                 const models::CreatePartyInput& input) {
  models::Party p;
  p.id = core::Uuid::NewV4();
  p.tenant_id = tenant;
  p.case_id = case_id;
  p.name = input.name;
  p.role = input.role;
  p.representative = input.representative;
  p.contact_info = input.contact_info;
  p.side = input.side;
  if (p.contact_info.text.empty()) p.contact_info.text = "{}";  // the key was absent
  auto stored = db::QueryOne<models::Party>(*pool_, kInsertParty, db::FieldParams(p));
  if (!stored) {
    // The case's key refuses an unknown case and another tenant's alike: not found.
    auto e =
        db::ReferenceError(*pool_, stored.error(), "creating party", {refs::Case(tenant, case_id)});
    if (e.kind() == ErrorKind::kInvalid) return core::Fail(db::NoRowsError());
    return core::Fail(std::move(e));
  }
  if (!*stored) return core::Fail(db::RowVanishedError("creating party"));

  CreateEvent(ctx, *pool_, tenant, case_id, user, "party_added", "Party added: " + input.name,
              std::nullopt);
  audit_->LogFor(tenant, ctx, "create", "party", p.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<models::Party>> PartyService::Update(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
    const models::UpdatePartyInput& input) {
  using Out = std::optional<models::Party>;
  auto current = db::QueryOne<models::Party>(*pool_, kGetParty, id, tenant);
  if (!current) return core::Fail(current.error().Wrap("fetching party"));
  if (!*current) return Out();

  // contact_info present with any JSON value, null included, replaces the stored document.
  db::Builder update("update_party", "UPDATE parties SET ");
  update.SetPresent(input);
  if (update.set_items() == 0) return current;
  update.Bind(" WHERE id = ", db::ToParam(id))
      .Bind(" AND tenant_id = ", db::ToParam(tenant))
      .Add(db::Returning<models::Party>());
  auto stored = db::QueryOne<models::Party>(*pool_, update);
  if (!stored) return core::Fail(stored.error().Wrap("updating party"));
  if (!*stored) return core::Fail(db::RowVanishedError("updating party"));
  audit_->LogFor(tenant, ctx, "update", "party", id, AuditValue(**current), AuditValue(**stored));
  return stored;
}

core::Status PartyService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  auto deleted = db::Run(*pool_, kDeleteParty, id, tenant);
  if (!deleted) return core::Fail(deleted.error().Wrap("deleting party"));
  if (deleted->Affected() == 0) return core::Fail(db::NoRowsError());
  audit_->LogFor(tenant, ctx, "delete", "party", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services

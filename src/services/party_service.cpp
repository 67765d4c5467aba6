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

using models::Party;
constexpr std::size_t kPartyFields = std::tuple_size_v<decltype(Party::Fields())>;

const db::Query kListParties{
    "list_parties", db::Select<Party>("FROM parties WHERE case_id = $1 AND tenant_id = $2 AND " +
                                      db::CaseVisible("parties.case_id", 3) + " ORDER BY name")};
const db::Query kGetParty{"get_party",
                          db::Select<Party>("FROM parties WHERE id = $1 AND tenant_id = $2 AND " +
                                            db::CaseVisible("parties.case_id", 3))};
const db::Query kInsertParty{
    "insert_party",
    db::InsertIntoWhere<Party>(
        "parties",
        db::CaseVisible(db::FieldPlaceholder<Party>("case_id") + "::uuid", kPartyFields + 1)) +
        db::Returning<Party>()};
const db::Query kDeleteParty{"delete_party",
                             "DELETE FROM parties WHERE id = $1 AND tenant_id = $2 AND " +
                                 db::CaseVisible("parties.case_id", 3)};

}  // namespace

core::Result<std::vector<models::Party>> PartyService::ListByCase(const Ctx& ctx,
                                                                  const core::Uuid& tenant,
                                                                  const core::Uuid& case_id) {
  auto parties =
      db::QueryAll<models::Party>(*pool_, kListParties, case_id, tenant, db::Viewer(ctx));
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
  db::Params params = db::FieldParams(p);
  params.push_back(db::Viewer(ctx));
  auto stored = db::QueryOne<models::Party>(*pool_, kInsertParty, params);
  // The case's key refuses an unknown case and another tenant's alike, the wall a walled
  // case: not found.
  if (!stored || !*stored) {
    const auto to = {refs::Case(tenant, case_id, db::Viewer(ctx))};
    auto e = !stored ? db::ReferenceError(*pool_, stored.error(), "creating party", to)
                     : db::UnwrittenError(*pool_, "creating party", to);
    if (e.kind() == ErrorKind::kInvalid) return core::Fail(db::NoRowsError());
    return core::Fail(std::move(e));
  }

  CreateEvent(ctx, *pool_, tenant, case_id, user, "party_added", "Party added: " + input.name,
              std::nullopt);
  audit_->LogFor(tenant, ctx, "create", "party", p.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<models::Party>> PartyService::Update(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
    const models::UpdatePartyInput& input) {
  using Out = std::optional<models::Party>;
  auto current = db::QueryOne<models::Party>(*pool_, kGetParty, id, tenant, db::Viewer(ctx));
  if (!current) return core::Fail(current.error().Wrap("fetching party"));
  if (!*current) return Out();

  // contact_info present with any JSON value, null included, replaces the stored document.
  db::Builder update("update_party", "UPDATE parties SET ");
  update.SetPresent(input);
  if (update.set_items() == 0) return current;
  update.Bind(" WHERE id = ", db::ToParam(id))
      .Bind(" AND tenant_id = ", db::ToParam(tenant))
      .Wall("parties.case_id", db::Viewer(ctx))
      .Add(db::Returning<models::Party>());
  auto stored = db::QueryOne<models::Party>(*pool_, update);
  if (!stored) return core::Fail(stored.error().Wrap("updating party"));
  if (!*stored) return core::Fail(db::RowVanishedError("updating party"));
  audit_->LogFor(tenant, ctx, "update", "party", id, AuditValue(**current), AuditValue(**stored));
  return stored;
}

core::Status PartyService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  auto deleted = db::Run(*pool_, kDeleteParty, id, tenant, db::Viewer(ctx));
  if (!deleted) return core::Fail(deleted.error().Wrap("deleting party"));
  if (deleted->Affected() == 0) return core::Fail(db::NoRowsError());
  audit_->LogFor(tenant, ctx, "delete", "party", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services

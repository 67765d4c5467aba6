#include "handlers/party_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxName = 500;

// {"parties": ...}; null when the case has none.
struct PartyListAnswer {
  std::optional<std::vector<models::Party>> parties;
  static constexpr auto Fields() {
    using T = PartyListAnswer;
    return std::tuple{TARVO_FIELD(parties)};
  }
};

}  // namespace

void PartyHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  auto parties = svc_->ListByCase(r.ctx, *tenant, *case_id);
  if (!parties) return InternalError(w, "failed to list parties", parties.error());
  WriteJSON(w, 200, PartyListAnswer{OrNull(std::move(*parties))});
}

void PartyHandler::Create(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  core::Uuid user = core::UserFromContext(r.ctx).value_or(core::Uuid());
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  models::CreatePartyInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid JSON body");
  if (in.name.empty()) return WriteError(w, 400, "name is required");
  if (auto msg = ValidateStringLength("name", in.name, kMaxName); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  auto party = svc_->Create(r.ctx, *tenant, *case_id, user, in);
  if (!party) {
    return WriteFailure(w, party.error(),
                        {.not_found = "case not found", .log = "failed to create party"});
  }
  WriteJSON(w, 201, *party);
}

void PartyHandler::Update(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "partyId", "invalid party ID");
  if (!id) return;
  models::UpdatePartyInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid JSON body");
  auto party = svc_->Update(r.ctx, *tenant, *id, in);
  if (!party) return InternalError(w, "failed to update party", party.error());
  if (!*party) return WriteError(w, 404, "party not found");
  WriteJSON(w, 200, **party);
}

void PartyHandler::Delete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "partyId", "invalid party ID");
  if (!id) return;
  // A missing party and a failed statement answer alike.
  if (!svc_->Delete(r.ctx, *tenant, *id)) return WriteError(w, 404, "party not found");
  w.WriteHeader(204);
}

void PartyHandler::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<PartyHandler>(s.parties);
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases/{id}/parties", kTen}, h, &PartyHandler::List)
      .Summary("The parties of a case")
      .Answer<PartyListAnswer>(200, "the parties (null for none)");
  routes.Add({"POST", "/api/cases/{id}/parties", kTen}, h, &PartyHandler::Create)
      .Summary("Add a party to a case")
      .Body<models::CreatePartyInput>("name is required")
      .Answer<models::Party>(201, "the new party")
      .Errors({{404, "case not found"}});
  routes.Add({"PUT", "/api/parties/{partyId}", kTen}, h, &PartyHandler::Update)
      .Summary("Change a party")
      .Body<models::UpdatePartyInput>()
      .Answer<models::Party>(200, "the changed party")
      .Errors({{404, "party not found"}});
  routes.Add({"DELETE", "/api/parties/{partyId}", kTen}, h, &PartyHandler::Delete)
      .Summary("Remove a party")
      .NoBody(204, "removed")
      .Errors({{404, "party not found"}});
}

}  // namespace handlers

#include "handlers/party_handler.hpp"

#include "core/context.hpp"
#include "core/log.hpp"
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

core::Status PartyHandler::List(Call& c) {
  auto parties = svc_->ListByCase(c.r.ctx, c.tenant, c.id);
  if (!parties) return InternalError("failed to list parties", parties.error());
  WriteJSON(c.w, 200, PartyListAnswer{OrNull(std::move(*parties))});
  return {};
}

core::Status PartyHandler::Create(Call& c) {
  core::Uuid user = core::UserFromContext(c.r.ctx).value_or(core::Uuid());
  models::CreatePartyInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.name.empty()) return Invalid("name is required");
  if (auto msg = ValidateStringLength("name", in.name, kMaxName); !msg.empty()) {
    return Invalid(msg);
  }
  auto party = svc_->Create(c.r.ctx, c.tenant, c.id, user, in);
  if (!party) {
    return Failed(party.error(), {.not_found = "case not found", .log = "failed to create party"});
  }
  // The new name is checked against the firm's other files and the check recorded; a failed
  // check is logged and leaves the party created, answered without hits.
  models::CreatedParty out;
  static_cast<models::Party&>(out) = std::move(*party);
  services::ConflictName name{out.name, out.side.value_or(models::PartySide::kOther)};
  auto check = conflicts_->Check(c.r.ctx, c.tenant, user, out.case_id, {name});
  if (!check) {
    core::log::Error("conflict check of a new party failed", {{"error", check.error()}});
  } else if (!check->results.empty()) {
    out.conflicts = std::move(check->results.front().hits);
  }
  WriteJSON(c.w, 201, out);
  return {};
}

core::Status PartyHandler::Update(Call& c) {
  models::UpdatePartyInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  auto party = svc_->Update(c.r.ctx, c.tenant, c.id, in);
  if (!party) return InternalError("failed to update party", party.error());
  if (!*party) return NotFound("party not found");
  WriteJSON(c.w, 200, **party);
  return {};
}

core::Status PartyHandler::Delete(Call& c) {
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id); !done) {
    return Failed(done.error(), {.not_found = "party not found", .log = "failed to delete party"});
  }
  c.w.WriteHeader(204);
  return {};
}

void PartyHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::PartyService, db::Pool, services::AuditService>();
}

void PartyHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("parties", "The parties of a case and their representatives");
  auto h = std::make_shared<PartyHandler>(s.Get<services::PartyService>(),
                                          s.Get<services::ConflictService>());
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases/{id}/parties", kTen}, h, &PartyHandler::List)
      .Id("listParties")
      .Description("The parties of the case in the order they were added.")
      .Summary("The parties of a case")
      .Answer<PartyListAnswer>(200, "the parties (null for none)");
  routes
      .Add({.method = "POST",
            .path = "/api/cases/{id}/parties",
            .scope = kTen,
            .edits = Edits::kCase},
           h, &PartyHandler::Create)
      .Id("createParty")
      .Description(
          "Adds a party (claimant, defendant, third party, ...) with its representative and "
          "contact details to the case.")
      .Required({"name"})
      .MaxLength("name", kMaxName)
      .Summary("Add a party to a case")
      .Body<models::CreatePartyInput>("name is required")
      .Answer<models::CreatedParty>(201, "the new party and the hits of its conflict check")
      .Errors({{404, "case not found"}});
  routes
      .Add({.method = "PUT",
            .path = "/api/parties/{partyId}",
            .scope = kTen,
            .edits = Edits::kParty},
           h, &PartyHandler::Update)
      .Id("updateParty")
      .Description("Changes the members given; absent members keep their values.")
      .AllOptional()

      .Summary("Change a party")
      .Body<models::UpdatePartyInput>()
      .Answer<models::Party>(200, "the changed party")
      .Errors({{404, "party not found"}});
  routes
      .Add({.method = "DELETE",
            .path = "/api/parties/{partyId}",
            .scope = kTen,
            .edits = Edits::kParty},
           h, &PartyHandler::Delete)
      .Id("deleteParty")
      .Description("Removes the party from its case.")
      .Summary("Remove a party")
      .NoBody(204, "removed")
      .Errors({{404, "party not found"}});
}

}  // namespace handlers

#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/conflict_service.hpp"
#include "services/party_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The party routes: the parties of a case, adding one, changing and removing a party.
class PartyHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the party routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  PartyHandler(std::shared_ptr<services::PartyService> svc,
               std::shared_ptr<services::ConflictService> conflicts)
      : svc_(std::move(svc)), conflicts_(std::move(conflicts)) {}

  core::Status List(Call& c);
  core::Status Create(Call& c);
  core::Status Update(Call& c);
  core::Status Delete(Call& c);

 private:
  std::shared_ptr<services::PartyService> svc_;
  std::shared_ptr<services::ConflictService> conflicts_;
};

}  // namespace handlers

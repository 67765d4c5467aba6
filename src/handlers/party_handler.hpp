#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/party_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The party routes: the parties of a case, adding one, changing and removing a party.
class PartyHandler {
 public:
  // Adds the party routes.
  static void Register(Routes& routes, const Services& s);

  explicit PartyHandler(std::shared_ptr<services::PartyService> svc) : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  void Update(http::Request& r, http::ResponseWriter& w);
  void Delete(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::PartyService> svc_;
};

}  // namespace handlers

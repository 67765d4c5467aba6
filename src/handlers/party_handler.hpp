#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/party_service.hpp"

namespace handlers {

// The party routes: the parties of a case, adding one, changing and removing a party.
class PartyHandler {
 public:
  explicit PartyHandler(std::shared_ptr<services::PartyService> svc) : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  void Update(http::Request& r, http::ResponseWriter& w);
  void Delete(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::PartyService> svc_;
};

}  // namespace handlers

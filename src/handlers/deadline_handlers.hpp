#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/deadline_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The deadline routes of a tenant: read, list (all or per case), create, update, complete,
// delete.
class DeadlineHandlers {
 public:
  // Adds the deadline routes.
  static void Register(Routes& routes, const Services& s);

  explicit DeadlineHandlers(std::shared_ptr<services::DeadlineService> svc)
      : svc_(std::move(svc)) {}

  void Get(http::Request& r, http::ResponseWriter& w);
  void ListAll(http::Request& r, http::ResponseWriter& w);
  void ListForCase(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  void Update(http::Request& r, http::ResponseWriter& w);
  void Complete(http::Request& r, http::ResponseWriter& w);
  void Delete(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::DeadlineService> svc_;
};

}  // namespace handlers

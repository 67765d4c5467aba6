#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/time_entry_service.hpp"

namespace handlers {

class Routes;
struct Services;

// Time entries of a tenant: per case and tenant-wide lists, summary, create, update, delete.
// Every member of the tenant may use them; billed entries stay as they were billed.
class TimeEntryHandler {
 public:
  static void Register(Routes& routes, const Services& s);

  explicit TimeEntryHandler(std::shared_ptr<services::TimeEntryService> svc)
      : svc_(std::move(svc)) {}

  void ListForCase(http::Request& r, http::ResponseWriter& w);
  void List(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  void Update(http::Request& r, http::ResponseWriter& w);
  void Delete(http::Request& r, http::ResponseWriter& w);
  void Summary(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::TimeEntryService> svc_;
};

}  // namespace handlers

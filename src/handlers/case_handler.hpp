#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/case_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The case routes: list, create, read with parties and recent events, update, archive.
class CaseHandler {
 public:
  // Adds the case routes.
  static void Register(Routes& routes, const Services& s);

  explicit CaseHandler(std::shared_ptr<services::CaseService> svc) : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  void Get(http::Request& r, http::ResponseWriter& w);
  void Update(http::Request& r, http::ResponseWriter& w);
  void Delete(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::CaseService> svc_;
};

}  // namespace handlers

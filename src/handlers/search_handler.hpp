#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/search_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// Search across the firm's files.
class SearchHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit SearchHandler(std::shared_ptr<services::SearchService> svc) : svc_(std::move(svc)) {}

  core::Status Search(Call& c);

 private:
  std::shared_ptr<services::SearchService> svc_;
};

}  // namespace handlers

#pragma once

#include <memory>

#include "db/db.hpp"
#include "http/http.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// Reads one entry of a case's history. Events are only written as side effects of other
// operations, so the case event functions of the services layer need no object of their own.
class CaseEventHandler {
 public:
  // Adds GET /api/case-events/{id}.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit CaseEventHandler(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // GET /api/case-events/{id}
  core::Status Get(Call& c);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace handlers

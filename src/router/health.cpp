#include "router/router.hpp"

namespace router {

http::Handler HandleHealth(std::shared_ptr<db::Pool> pool) {
  return [pool = std::move(pool)](http::Request&, http::ResponseWriter& w) {
    if (!pool->Ping()) {
      w.WriteHeader(503);
      w.Write("{\"status\":\"error\"}\n");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{\"status\":\"ok\"}\n");
  };
}

}  // namespace router

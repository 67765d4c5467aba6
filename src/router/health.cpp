#include "router/router.hpp"

namespace router {

http::Handler HandleHealth(std::shared_ptr<db::Pool> pool) {
  return [pool = std::move(pool)](http::Request&, http::ResponseWriter& w) {
    if (!pool->Ping()) {
      // Not labelled JSON, as load balancers have always seen it; typed rather than sniffed.
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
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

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

http::Handler HandleLiveness() {
  return [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{\"status\":\"ok\"}\n");
  };
}

http::Handler HandleReadiness(std::shared_ptr<db::Pool> pool) {
  return [pool = std::move(pool)](http::Request&, http::ResponseWriter& w) {
    const bool ready = pool->Ping().has_value();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    w.Write(ready ? "{\"status\":\"ok\"}\n" : "{\"status\":\"error\"}\n");
  };
}

}  // namespace router

#include "router/router.hpp"

#include "http/router.hpp"
#include "middleware/security.hpp"

namespace router {

core::Result<http::Handler> New(std::shared_ptr<db::Pool> pool, const core::Config& config) {
  // Everything under /api/ that no route takes ends here; authenticated and tenant-scoped
  // routes are registered in front of it.
  auto scoped = std::make_shared<http::Router>();

  auto root = std::make_shared<http::Router>();
  root->Handle("GET /health", HandleHealth(pool));
  root->Handle("/api/",
               [scoped](http::Request& r, http::ResponseWriter& w) { scoped->Serve(r, w); });
  if (root->error()) return core::Fail(*root->error());

  http::Handler chain = [root](http::Request& r, http::ResponseWriter& w) { root->Serve(r, w); };
  return middleware::CORS(config.frontend_origin,
                          middleware::SecurityHeaders(RequestLogger(std::move(chain))));
}

}  // namespace router

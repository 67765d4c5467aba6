#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/middleware.hpp"
#include "auth/permissions.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "jobs/registry.hpp"

namespace router {

// Where a route sits in the chain.
enum class Scope {
  kPublic,    // no token
  kAuthOnly,  // token, no tenant resolution
  kTenant,    // token and resolved tenant
};

struct RouteInfo {
  std::string_view method;
  std::string_view path;
  Scope scope;
  std::optional<auth::Permission> permission;  // the gate in front of the handler
};

// The routes that New registers for this configuration, in table order.
std::vector<RouteInfo> Routes(const core::Config& config);

// Builds every service and handler over the one pool and returns the request handler:
// CORS(SecurityHeaders(RequestLogger(root router))). Background tasks join jobs, which
// the caller starts once the server listens.
core::Result<http::Handler> New(std::shared_ptr<db::Pool> pool, const auth::Middleware& auth,
                                const core::Config& config, jobs::Registry& jobs);

// One "request" log line per request (none for /health), with the status that the
// inner handler wrote.
http::Handler RequestLogger(http::Handler next);

// GET /health: pings the database.
http::Handler HandleHealth(std::shared_ptr<db::Pool> pool);

}  // namespace router

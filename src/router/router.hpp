#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_gate.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "handlers/module.hpp"
#include "http/http.hpp"
#include "jobs/registry.hpp"

namespace router {

using Scope = handlers::Scope;
using RouteInfo = handlers::RouteInfo;

using Modules = std::span<const handlers::Module>;

// The routes that New serves over these modules for this configuration, in table order: the
// router's own, then each module's. Built without services.
std::vector<RouteInfo> Routes(Modules modules, const core::Config& config);

// The OpenAPI description of those routes, as GET /api/openapi.json serves it.
std::string OpenAPIDocument(Modules modules, const core::Config& config);

// What the route table's docs leave out that the description needs, one line per gap saying
// what to add; empty when complete.
std::vector<std::string> DescriptionGaps(Modules modules, const core::Config& config);

// The path as the description names it (its parameters named uniformly).
std::string DescribedPath(std::string_view path);

// Whether a request (method, raw path) goes to a route that reads its body as it arrives:
// the server's ServerOptions::streams_body.
std::function<bool(std::string_view, std::string_view)> StreamedBodies(Modules modules,
                                                                       const core::Config& config);

// Whether a request (method, raw path, Authorization value) is refused by New's handler
// before it reads the body, whatever the body holds: no valid token, or no route for it.
// The server's ServerOptions::refused_unread.
std::function<bool(std::string_view, std::string_view, std::string_view)> RefusedUnread(
    Modules modules, const core::Config& config, const auth::Middleware& auth);

// The request handler over the services that the composition root built:
// CORS(SecurityHeaders(RequestLogger(root router))), each module's routes behind the gates
// that their scope and permission name. The test-control door, when on, drives the jobs.
core::Result<http::Handler> New(Modules modules, const handlers::ServiceRegistry& services,
                                const auth::Middleware& auth, jobs::Registry& jobs);

// One "request" log line per request (none for the health checks), with the status that the
// inner handler wrote.
http::Handler RequestLogger(http::Handler next);

// GET /health: pings the database.
http::Handler HandleHealth(std::shared_ptr<db::Pool> pool);
// GET /health/live: answers while the process serves requests, whatever the database does,
// so that an orchestrator restarts only an instance that hangs.
http::Handler HandleLiveness();
// GET /health/ready: pings the database, so that a balancer sends no requests to an
// instance that cannot serve them; {"status":"ok"} or 503 {"status":"error"}, both JSON.
http::Handler HandleReadiness(std::shared_ptr<db::Pool> pool);

}  // namespace router

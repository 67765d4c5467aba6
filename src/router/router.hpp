#pragma once

#include <memory>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"

namespace router {

// Builds every service and handler over the one pool and returns the request handler:
// CORS(SecurityHeaders(RequestLogger(root router))).
core::Result<http::Handler> New(std::shared_ptr<db::Pool> pool, const core::Config& config);

// One "request" log line per request (none for /health), with the status that the
// inner handler wrote.
http::Handler RequestLogger(http::Handler next);

// GET /health: pings the database.
http::Handler HandleHealth(std::shared_ptr<db::Pool> pool);

}  // namespace router

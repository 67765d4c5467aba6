#pragma once

#include <string>
#include <vector>

#include "handlers/module.hpp"

// The OpenAPI 3.1 description of the API, written from the route table and the docs that
// the modules declare beside their routes.
namespace handlers {

// routes: every route the server serves, in table order (the router adds its own, such as
// the health check and this document).
std::string OpenAPIDocument(const std::vector<Route>& routes);

}  // namespace handlers

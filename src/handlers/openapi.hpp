#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "handlers/module.hpp"

// The OpenAPI 3.1 description of the API, written from the route table and the docs that
// the modules declare beside their routes.
namespace handlers {

// routes: every route the server serves, in table order (the router adds its own, such as
// the health check and this document).
std::string OpenAPIDocument(const Routes& routes);

// What the table's docs leave out that the description needs (an operationId, a
// description, a tag, the required members of a body), one line per gap saying what to add
// where; empty when the description is complete.
std::vector<std::string> DescriptionGaps(const Routes& routes);

// The path as the description names it: the route's own, with the parameters that name rows
// called after their collection ("/api/cases/{id}/parties" -> "/api/cases/{caseId}/parties").
std::string DescribedPath(std::string_view path);

}  // namespace handlers

#pragma once

#include <string>

#include "core/error.hpp"
#include "db/db.hpp"

namespace services {

// The one-shot step of a deployment that prepares its database (the server's --load-schema):
// dir/schema.sql into a database without the schema, in one transaction, then every
// dir/seed/*.sql in name order (each idempotent and its own transaction). Instances started
// together take turns under a lock of the database's, so the schema is loaded once.
core::Status LoadSchema(db::Pool& pool, const std::string& dir);

}  // namespace services

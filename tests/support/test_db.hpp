#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace testsupport {

// The database the tests run against: TEST_DATABASE_URL when set, else a postgresql://
// URL from the PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE that pg_virtualenv sets.
std::string TestDatabaseURL();

// Adds one connection parameter to a URL or a key=value connection string.
std::string WithConnParam(std::string url, std::string_view key, std::string_view value);

// Runs a SQL file through psql against the test database, stopping at the first error.
core::Status LoadSqlFile(const std::string& path);

}  // namespace testsupport

#pragma once

#include "handlers/module.hpp"
#include "http/http.hpp"

// Concurrent edits: the records that people edit side by side answer their version as ETag,
// and a write with If-Match is made only on that version (services/versions.hpp).
namespace handlers {

// inner with versions: a 2xx JSON answer that holds an updated_at sends it as a strong ETag;
// the If-Match of a write reaches the services as the request's expected versions. An
// If-Match that names no version this server could have sent (a weak or malformed tag) can
// never match: 412 at once. "*" asks for any version, as no If-Match does.
http::Handler WithVersions(http::Handler inner);

// The ETag of a record whose updated_at is this text.
std::string ETagOf(std::string_view updated_at);

// The API description of the safety headers: Idempotency-Key on the routes that take it,
// ETag, If-Match and 412 on versioned ones.
void DescribeRequestSafety(Route& route);

}  // namespace handlers

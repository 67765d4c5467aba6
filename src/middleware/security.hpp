#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace middleware {

// Equal after removing trailing "/" from both, ignoring letter case.
bool MatchOrigin(std::string_view origin, std::string_view allowed);

// Admits the one configured origin and answers every OPTIONS request with 204 before
// anything else runs (the server's answer_headers then supply the hardening headers).
// Never allows credentials.
http::Handler CORS(std::string allowed, http::Handler next);

// The browser hardening headers, replacing any of the same names.
void AddSecurityHeaders(http::Headers& h);

// Browser hardening headers on every answer that passes it.
http::Handler SecurityHeaders(http::Handler next);

}  // namespace middleware

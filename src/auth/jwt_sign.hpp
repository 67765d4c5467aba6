#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"

namespace auth {

// The hash of the HMAC algorithms "HS256", "HS384" and "HS512"; nullopt for any other.
std::optional<core::crypto::Hash> HmacHashOf(std::string_view alg);

// A compact JWS over the given header and claims JSON, signed with HMAC for "HS256",
// "HS384" or "HS512" (any other alg gives an empty signature part). Used by the
// development token tool and by tests; the server itself only verifies.
std::string SignJWT(std::string_view alg, std::string_view header_json,
                    std::string_view claims_json, std::string_view secret);

}  // namespace auth

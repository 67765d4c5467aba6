#pragma once

#include <string>
#include <string_view>

namespace auth {

// A compact JWS over the given header and claims JSON, signed with HMAC for "HS256",
// "HS384" or "HS512" (any other alg gives an empty signature part). Used by the
// development token tool and by tests; the server itself only verifies.
std::string SignJWT(std::string_view alg, std::string_view header_json,
                    std::string_view claims_json, std::string_view secret);

}  // namespace auth

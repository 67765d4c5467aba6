#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/client_address.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"

namespace auth {

// The token of the "Authorization: Bearer <token>" header (scheme in any letter case),
// or the empty text.
std::string ExtractBearerToken(const http::Request& r);
// The same of an Authorization header's value, a view into it.
std::string_view BearerTokenOf(std::string_view authorization);

// Verifies the identity provider's HMAC-signed tokens and records who is calling.
class Middleware {
 public:
  // The secret's bytes are used as given (not Base64-decoded).
  Middleware(std::string jwt_secret, TrustedProxies proxies);

  // The user id ("sub") of a valid HS256/HS384/HS512 token; exp and nbf without leeway. A
  // header with "crit", or data after the header's or claims' JSON, makes a token invalid;
  // of duplicate members the last counts.
  // A token that passed once is remembered, so that its next uses only compare its
  // signature with the MAC computed then and check exp and nbf again.
  core::Result<core::Uuid> VerifyJWT(std::string_view token) const;

  // 401 without a valid token; otherwise stores user id, client address and user agent
  // in the request context and calls next.
  http::Handler RequireAuth(http::Handler next) const;

 private:
  class VerifiedTokens;
  struct State {
    std::string jwt_secret;
    TrustedProxies proxies;
    std::shared_ptr<VerifiedTokens> verified;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace auth

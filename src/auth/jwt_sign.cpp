#include "auth/jwt_sign.hpp"

#include "core/base64.hpp"

namespace auth {

std::optional<core::crypto::Hash> HmacHashOf(std::string_view alg) {
  using core::crypto::Hash;
  if (alg == "HS256") return Hash::kSha256;
  if (alg == "HS384") return Hash::kSha384;
  if (alg == "HS512") return Hash::kSha512;
  return std::nullopt;
}

std::string SignJWT(std::string_view alg, std::string_view header_json,
                    std::string_view claims_json, std::string_view secret) {
  std::string input = core::Base64URLEncode(header_json) + "." + core::Base64URLEncode(claims_json);
  std::string sig;
  if (auto hash = HmacHashOf(alg)) {
    if (auto mac = core::crypto::Hmac(*hash, secret, input)) {
      sig = core::Base64URLEncode(mac->View());
    }
  }
  return input + "." + sig;
}

}  // namespace auth

#include "auth/jwt_sign.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base64.hpp"

namespace auth {

std::string SignJWT(std::string_view alg, std::string_view header_json,
                    std::string_view claims_json, std::string_view secret) {
  std::string input = core::Base64URLEncode(header_json) + "." + core::Base64URLEncode(claims_json);
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  std::string sig;
  if (md != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    sig = core::Base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), len));
  }
  return input + "." + sig;
}

}  // namespace auth

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

// The cryptographic primitives of the server, over OpenSSL, whose headers stay in crypto.cpp.
namespace core::crypto {

enum class Hash { kSha256, kSha384, kSha512 };

// A message authentication code; 64 bytes hold the largest (SHA-512).
struct Mac {
  std::array<unsigned char, 64> bytes{};
  std::size_t size = 0;
  std::string_view View() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// HMAC of data under key; nullopt only when the library fails.
std::optional<Mac> Hmac(Hash hash, std::string_view key, std::string_view data);

// A SHA-256 digest of data fed in pieces (a streamed body), as 64 lowercase hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string HexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX, whose header stays in crypto.cpp
};

// Whether a and b hold the same bytes, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

using AesKey = std::array<std::uint8_t, 32>;

// AES-256-GCM under a fresh random 96-bit nonce: nonce, ciphertext and 128-bit tag, in
// that order.
Result<std::string> Seal(const AesKey& key, std::string_view plain);
// The plain text of Seal's output; kInvalid when it is malformed or fails authentication.
Result<std::string> Open(const AesKey& key, std::string_view sealed);

}  // namespace core::crypto

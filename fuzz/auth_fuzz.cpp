// Bearer tokens: the header parser on any header value, the verifier on any token, and on
// tokens signed with the right key over fuzzed claims, so that claim checking is reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/auth_gate.hpp"
#include "auth/jwt_sign.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kSecret = "fuzz-secret-that-is-long-enough-0123456789";

const auth::Middleware& Verifier() {
  static const auth::Middleware* m = [] {
    auto proxies = auth::TrustedProxies::Parse("");
    if (!proxies) std::abort();
    return new auth::Middleware(std::string(kSecret), std::move(*proxies));
  }();
  return *m;
}

bool IsBearer(std::string_view h) {
  if (h.size() < 7 || h[6] != ' ') return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if ((h[i] | 0x20) != "bearer"[i]) return false;
  }
  return true;
}

// The "sub" member of a claims object (the last of duplicates), when it is a string.
std::optional<std::string> Subject(std::string_view claims) {
  auto node = core::json::Parse(claims);
  if (!node || node->kind != core::json::Node::Kind::kObject) return std::nullopt;
  const core::json::Node* sub = nullptr;
  for (const auto& member : node->members) {
    if (member.first == "sub") sub = &member.second;
  }
  if (sub == nullptr || sub->kind != core::json::Node::Kind::kString) return std::nullopt;
  return sub->text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& verifier = Verifier();
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      std::string header = in.ConsumeRemainingBytesAsString();
      http::Request r;
      r.headers.Add("Authorization", header);
      std::string token = auth::ExtractBearerToken(r);
      if (!token.empty()) FUZZ_CHECK(IsBearer(header) && token == header.substr(7));
      if (IsBearer(header)) FUZZ_CHECK(token == header.substr(7));
      break;
    }
    case 1: {
      (void)verifier.VerifyJWT(in.ConsumeRemainingBytesAsString());
      break;
    }
    case 2: {
      static constexpr std::string_view kAlgs[] = {"HS256", "HS384", "HS512"};
      std::string_view alg = kAlgs[in.ConsumeIntegralInRange<int>(0, 2)];
      std::string header = "{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}";
      if (in.ConsumeBool()) header = in.ConsumeRandomLengthString(64);
      std::string claims = in.ConsumeRemainingBytesAsString();

      auto right = verifier.VerifyJWT(auth::SignJWT(alg, header, claims, kSecret));
      if (right) {
        // Only a token whose sub names this very id is accepted.
        auto sub = Subject(claims);
        FUZZ_CHECK(sub.has_value());
        auto id = core::ParseUUID(*sub);
        FUZZ_CHECK(id.has_value() && *id == *right);
      } else {
        FUZZ_CHECK(right.error().message() != "parsing JWT: signature is invalid");
      }
      std::string wrong_key = std::string(kSecret) + "x";
      FUZZ_CHECK(!verifier.VerifyJWT(auth::SignJWT(alg, header, claims, wrong_key)).has_value());
      break;
    }
  }
  return 0;
}

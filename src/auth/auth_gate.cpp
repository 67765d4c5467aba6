#include "auth/auth_gate.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "auth/error_body.hpp"
#include "auth/jwt_sign.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace auth {
namespace {

using core::ErrorKind;
using core::json::Node;

core::Error ParseError(std::string_view cause) {
  return core::Error(ErrorKind::kInvalid, "parsing JWT: " + std::string(cause));
}

// Of duplicate members the last counts, as in request bodies.
const Node* Member(const Node& obj, std::string_view name) { return obj.Find(name); }

// A token part's JSON: one value with nothing but white space after it (the reader itself
// stops after the first value).
core::Result<Node> ParseWhole(const std::string& text) {
  auto node = core::json::Parse(text);
  if (!node) return node;
  std::size_t end = static_cast<std::size_t>(node->raw.data() - text.data()) + node->raw.size();
  if (text.find_first_not_of(" \t\r\n", end) != std::string::npos) {
    return core::Fail(ErrorKind::kInvalid, "trailing data after JSON value");
  }
  return node;
}

// A NumericDate claim in whole seconds (fractions are cut off, as common verifiers do).
core::Result<std::int64_t> NumericDate(const Node& n, std::string_view claim) {
  if (n.kind != Node::Kind::kNumber) {
    return core::Fail(ParseError("invalid type for claim " + std::string(claim)));
  }
  double v = std::strtod(n.text.c_str(), nullptr);
  if (!std::isfinite(v) || std::fabs(v) > 9.2e15) {
    return core::Fail(ParseError("invalid value for claim " + std::string(claim)));
  }
  return static_cast<std::int64_t>(std::trunc(v));
}

double Now() {
  return std::chrono::duration_cast<std::chrono::duration<double>>(
             core::DefaultClock().Now().time_since_epoch())
      .count();
}

core::Status CheckExp(double now, std::int64_t exp) {
  if (!(now < static_cast<double>(exp))) return core::Fail(ParseError("token is expired"));
  return {};
}

core::Status CheckNbf(double now, std::int64_t nbf) {
  if (now < static_cast<double>(nbf)) return core::Fail(ParseError("token is not valid yet"));
  return {};
}

}  // namespace

std::string_view BearerTokenOf(std::string_view h) {
  if (h.empty()) return {};
  auto space = h.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view scheme = h.substr(0, space);
  if (scheme.size() != 6) return {};
  static constexpr std::string_view kBearer = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return {};
  }
  return h.substr(space + 1);
}

namespace {

// The header's token, a view into the request.
std::string_view BearerToken(const http::Request& r) {
  return BearerTokenOf(r.headers.Get("Authorization"));
}

}  // namespace

// Verified tokens by their signing input ("header.claims"), which is no secret; the MAC
// is. A hit still needs the presented signature to equal the stored MAC (compared in
// constant time), and exp and nbf are checked on every use, so that an answer never
// differs from a full verification. Only tokens that passed are stored; a full shard is
// emptied, which bounds the memory to kShards * kPerShard tokens.
class Middleware::VerifiedTokens {
 public:
  struct Entry {
    core::crypto::Mac mac;
    core::Uuid user;
    std::optional<std::int64_t> exp;
    std::optional<std::int64_t> nbf;
  };

  std::optional<Entry> Find(std::string_view signing_input) {
    // The thread's last token first: one client's requests then touch no shared lock.
    struct Last {
      std::uint64_t store = 0;
      std::string signing_input;
      Entry entry;
    };
    thread_local Last last;
    if (last.store == id_ && last.signing_input == signing_input) return last.entry;
    auto found = FindShared(signing_input);
    if (found) last = Last{id_, std::string(signing_input), *found};
    return found;
  }

  void Store(std::string_view signing_input, const Entry& entry) {
    std::size_t h = std::hash<std::string_view>{}(signing_input);
    Shard& shard = shards_[h % kShards];
    std::lock_guard lock(shard.mu);
    if (shard.map.size() >= kPerShard) shard.map.clear();
    shard.map.insert_or_assign(std::string(signing_input), entry);
  }

 private:
  std::optional<Entry> FindShared(std::string_view signing_input) {
    std::size_t h = std::hash<std::string_view>{}(signing_input);
    Shard& shard = shards_[h % kShards];
    std::lock_guard lock(shard.mu);
    auto it = shard.map.find(signing_input);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerShard = 64;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map;
  };
  // Unique in the process, unlike an address: a thread's memo never matches the store of
  // a middleware with another secret.
  const std::uint64_t id_ = next_id_.fetch_add(1);
  static inline std::atomic<std::uint64_t> next_id_{1};
  std::array<Shard, kShards> shards_;
};

std::string ExtractBearerToken(const http::Request& r) { return std::string(BearerToken(r)); }

namespace {

// The presented signature against the MAC of the signing input, in constant time.
core::Status SignatureMatches(std::string_view sig_b64, const core::crypto::Mac& mac) {
  auto sig = core::Base64URLDecode(sig_b64);
  if (!sig) return core::Fail(ParseError("could not base64 decode signature"));
  if (!core::crypto::ConstantTimeEqual(*sig, mac.View())) {
    return core::Fail(ParseError("signature is invalid"));
  }
  return {};
}

}  // namespace

Middleware::Middleware(std::string jwt_secret, TrustedProxies proxies)
    : state_(std::make_shared<State>(
          State{std::move(jwt_secret), std::move(proxies), std::make_shared<VerifiedTokens>()})) {}

core::Result<core::Uuid> Middleware::VerifyJWT(std::string_view token) const {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return core::Fail(ParseError("token contains an invalid number of segments"));
  }
  std::string_view signing_input = token.substr(0, dot2);
  std::string_view sig_b64 = token.substr(dot2 + 1);

  if (auto known = state_->verified->Find(signing_input)) {
    // Header and claims are those that passed: only the signature and the time may differ.
    if (auto ok = SignatureMatches(sig_b64, known->mac); !ok) {
      return core::Fail(ok.error());
    }
    const double now = Now();
    if (known->exp) {
      if (auto ok = CheckExp(now, *known->exp); !ok) return core::Fail(ok.error());
    }
    if (known->nbf) {
      if (auto ok = CheckNbf(now, *known->nbf); !ok) return core::Fail(ok.error());
    }
    return known->user;
  }

  std::string_view header_b64 = token.substr(0, dot1);
  std::string_view claims_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  auto header_text = core::Base64URLDecode(header_b64);
  if (!header_text) return core::Fail(ParseError("could not base64 decode header"));
  auto header = ParseWhole(*header_text);
  if (!header || header->kind != Node::Kind::kObject) {
    return core::Fail(ParseError("could not JSON decode header"));
  }
  auto claims_text = core::Base64URLDecode(claims_b64);
  if (!claims_text) return core::Fail(ParseError("could not base64 decode claim"));
  auto claims = ParseWhole(*claims_text);
  if (!claims) return core::Fail(ParseError("could not JSON decode claim"));

  const Node* alg = Member(*header, "alg");
  auto hash = HmacHashOf(alg && alg->kind == Node::Kind::kString ? alg->text : "");
  if (!hash) {
    return core::Fail(ParseError("unexpected signing method: " +
                                 (alg ? std::string(alg->raw) : std::string("<nil>"))));
  }
  // "crit" names extensions the verifier must understand; this one understands none.
  if (Member(*header, "crit") != nullptr) {
    return core::Fail(ParseError("unsupported critical header parameters"));
  }

  VerifiedTokens::Entry entry;
  auto mac = core::crypto::Hmac(*hash, state_->jwt_secret, signing_input);
  if (!mac) return core::Fail(ParseError("signing failed"));
  entry.mac = *mac;
  if (auto ok = SignatureMatches(sig_b64, entry.mac); !ok) {
    return core::Fail(ok.error());
  }

  if (claims->kind != Node::Kind::kObject) {
    return core::Fail(ErrorKind::kInvalid, "extracting JWT claims");
  }
  const double now = Now();
  if (const Node* exp = Member(*claims, "exp")) {
    auto t = NumericDate(*exp, "exp");
    if (!t) return core::Fail(t.error());
    if (auto ok = CheckExp(now, *t); !ok) return core::Fail(ok.error());
    entry.exp = *t;
  }
  if (const Node* nbf = Member(*claims, "nbf")) {
    auto t = NumericDate(*nbf, "nbf");
    if (!t) return core::Fail(t.error());
    if (auto ok = CheckNbf(now, *t); !ok) return core::Fail(ok.error());
    entry.nbf = *t;
  }
  const Node* sub = Member(*claims, "sub");
  if (sub == nullptr || sub->kind != Node::Kind::kString) {
    return core::Fail(ErrorKind::kInvalid, "missing sub claim in JWT");
  }
  auto id = core::ParseUUID(sub->text);
  if (!id) return core::Fail(id.error().Wrap("invalid user ID format"));
  entry.user = *id;
  state_->verified->Store(signing_input, entry);
  return *id;
}

http::Handler Middleware::RequireAuth(http::Handler next) const {
  return [self = *this, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    std::string_view token = BearerToken(r);
    if (token.empty()) {
      http::Error(w, ErrorBody("missing authorization token"), 401);
      return;
    }
    auto user = self.VerifyJWT(token);
    if (!user) {
      http::Error(w, ErrorBody("invalid token"), 401);
      return;
    }
    r.ctx = core::ContextWithUserID(std::move(r.ctx), *user);
    r.ctx = core::ContextWithRequestInfo(std::move(r.ctx), ClientAddress(r, self.state_->proxies),
                                         r.headers.Get("User-Agent"));
    next(r, w);
  };
}

}  // namespace auth

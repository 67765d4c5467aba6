#include "middleware/security.hpp"

#include <utility>

namespace middleware {
namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The answer headers a browser's script may read beyond the few it always can: the file
// name of a download, the id to quote in a report, the version for If-Match, when to retry.
constexpr std::string_view kExposedHeaders =
    "Content-Disposition, X-Request-ID, ETag, Idempotent-Replayed, Retry-After, "
    "RateLimit-Limit, RateLimit-Remaining, RateLimit-Reset";

char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool MatchOrigin(std::string_view origin, std::string_view allowed) {
  origin = TrimTrailingSlashes(origin);
  allowed = TrimTrailingSlashes(allowed);
  if (origin.size() != allowed.size()) return false;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    if (FoldASCII(origin[i]) != FoldASCII(allowed[i])) return false;
  }
  return true;
}

http::Handler CORS(std::string allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](http::Request& r,
                                                                http::ResponseWriter& w) {
    std::string_view origin = r.headers.Get("Origin");
    if (!allowed.empty() && !origin.empty() && MatchOrigin(origin, allowed)) {
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Origin", allowed);
      h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      // Retries and conditional writes are sent by the browser too.
      h.Set("Access-Control-Allow-Headers",
            "Content-Type, Authorization, X-Tenant-ID, X-Request-ID, Idempotency-Key, If-Match");
      h.Set("Access-Control-Expose-Headers", kExposedHeaders);
      h.Set("Access-Control-Max-Age", "86400");
      h.Set("Vary", "Origin");
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

void AddSecurityHeaders(http::Headers& h) {
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-XSS-Protection", "1; mode=block");
  h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
}

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    AddSecurityHeaders(w.Header());
    next(r, w);
  };
}

}  // namespace middleware

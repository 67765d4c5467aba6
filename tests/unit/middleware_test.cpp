#include <gtest/gtest.h>

#include "middleware/security.hpp"

namespace {

TEST(MatchOrigin, Table) {
  struct Case {
    const char* origin;
    const char* allowed;
    bool match;
  } cases[] = {
      {"https://app.example.com", "https://app.example.com", true},
      {"https://app.example.com/", "https://app.example.com", true},
      {"https://app.example.com", "https://app.example.com//", true},
      {"HTTPS://APP.Example.com", "https://app.example.com", true},
      {"http://app.example.com", "https://app.example.com", false},
      {"https://app.example.com:8443", "https://app.example.com", false},
      {"https://evil.example.com", "https://app.example.com", false},
      {"https://app.example.com.evil", "https://app.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(middleware::MatchOrigin(c.origin, c.allowed), c.match) << c.origin;
  }
}

TEST(Cors, PreflightAndHeaders) {
  const std::string allowed = "https://App.example.com";
  int inner_calls = 0;
  auto chain = middleware::CORS(
      allowed, middleware::SecurityHeaders([&](http::Request&, http::ResponseWriter& w) {
        ++inner_calls;
        w.WriteHeader(200);
      }));
  struct Case {
    std::string name;
    std::string method;
    std::string origin;
    int status;
    bool cors;
    bool security;
  } cases[] = {
      {"preflight admitted", "OPTIONS", "https://app.example.com/", 204, true, false},
      {"preflight foreign", "OPTIONS", "https://other.example", 204, false, false},
      {"preflight no origin", "OPTIONS", "", 204, false, false},
      {"get admitted upper case", "GET", "HTTPS://APP.EXAMPLE.COM", 200, true, true},
      {"get foreign", "GET", "https://other.example", 200, false, true},
  };
  for (const auto& c : cases) {
    inner_calls = 0;
    http::Request r;
    r.method = c.method;
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    http::Recorder w;
    chain(r, w);
    const auto& h = w.sent_headers;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(inner_calls, c.method == "OPTIONS" ? 0 : 1) << c.name;
    EXPECT_TRUE(w.body.empty()) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.cors ? allowed : "") << c.name;
    if (c.cors) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(
          h.Get("Access-Control-Allow-Headers"),
          "Content-Type, Authorization, X-Tenant-ID, X-Request-ID, Idempotency-Key, If-Match");
      // A script of the front end reads the download's name, the id to quote, the version.
      for (std::string_view name : {"Content-Disposition", "X-Request-ID", "ETag",
                                    "Idempotent-Replayed", "Retry-After", "RateLimit-Remaining"}) {
        EXPECT_NE(h.Get("Access-Control-Expose-Headers").find(name), std::string_view::npos)
            << name;
      }
      EXPECT_EQ(h.Get("Access-Control-Max-Age"), "86400");
      EXPECT_EQ(h.Get("Vary"), "Origin");
    }
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials")) << c.name;
    EXPECT_EQ(h.Get("X-Frame-Options"), c.security ? "DENY" : "") << c.name;
    if (c.security) {
      EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(h.Get("X-XSS-Protection"), "1; mode=block");
      EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
      EXPECT_EQ(h.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    }
  }
}

}  // namespace

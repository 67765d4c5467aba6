#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/route_match.hpp"

namespace http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Outcome = Router::Outcome;

const std::vector<std::string> kApiPatterns = {
    "GET /health",
    "POST /api/tenants",
    "GET /api/tenants",
    "GET /api/tenants/{id}",
    "POST /api/tenants/auto-assign",
    "PUT /api/tenants/{id}/settings",
    "DELETE /api/tenants/{id}/members/{uid}",
    "PUT /api/tenants/{id}/members/{uid}/role",
    "GET /api/me",
    "GET /api/cases",
    "POST /api/cases",
    "GET /api/cases/{id}",
    "PUT /api/cases/{id}",
    "GET /api/deadlines/{deadlineID}",
    "POST /api/deadlines/calculate",
    "PATCH /api/notifications/read-all",
    "PATCH /api/notifications/{id}/read",
};

// Every handler writes its own pattern, so a served request shows which route won.
Router MakeRouter(const std::vector<std::string>& patterns) {
  Router router;
  for (const auto& p : patterns) {
    router.Handle(p, [p](Request&, ResponseWriter& w) { w.Write(p); });
  }
  return router;
}

struct Case {
  std::string method;
  std::string path;
  std::string query;
  Outcome outcome;
  std::string expect;  // winning pattern, Allow list or redirect target
  Params params = {};
};

void ExpectCases(const Router& router, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query));
    Router::Match m = router.Find(c.method, c.path, c.query);
    ASSERT_EQ(m.outcome, c.outcome);
    switch (c.outcome) {
      case Outcome::kFound:
        ASSERT_NE(m.handler, nullptr);
        EXPECT_EQ(m.pattern, c.expect);
        EXPECT_EQ(m.params, c.params);
        break;
      case Outcome::kMethodNotAllowed:
        EXPECT_EQ(m.allow, c.expect);
        break;
      case Outcome::kRedirect:
        EXPECT_EQ(m.location, c.expect);
        break;
      case Outcome::kNotFound:
        break;
    }
  }
}

TEST(RouterMatch, ApiTableWithSubtree) {
  auto patterns = kApiPatterns;
  patterns.push_back("/api/");
  Router router = MakeRouter(patterns);
  ASSERT_FALSE(router.error().has_value()) << router.error()->message();
  ExpectCases(
      router,
      {
          {"GET", "/health", "", Outcome::kFound, "GET /health"},
          {"HEAD", "/health", "", Outcome::kFound, "GET /health"},
          {"POST", "/health", "", Outcome::kMethodNotAllowed, "GET, HEAD"},
          // A wildcard takes a literal's text when the literal's method differs.
          {"GET",
           "/api/tenants/auto-assign",
           "",
           Outcome::kFound,
           "GET /api/tenants/{id}",
           {{"id", "auto-assign"}}},
          {"POST", "/api/tenants/auto-assign", "", Outcome::kFound,
           "POST /api/tenants/auto-assign"},
          {"POST", "/api/tenants/auto%2Dassign", "", Outcome::kFound,
           "POST /api/tenants/auto-assign"},
          {"DELETE", "/api/tenants", "", Outcome::kFound, "/api/"},
          {"PUT", "/api/me", "", Outcome::kFound, "/api/"},
          {"GET", "/api/", "", Outcome::kFound, "/api/"},
          {"GET", "/api/unknown/deeper", "", Outcome::kFound, "/api/"},
          {"POST", "/api/tenants/t1", "", Outcome::kFound, "/api/"},
          {"GET", "/api/cases/", "", Outcome::kFound, "/api/"},
          {"POST", "/api/deadlines/calculate", "", Outcome::kFound,
           "POST /api/deadlines/calculate"},
          {"GET",
           "/api/deadlines/calculate",
           "",
           Outcome::kFound,
           "GET /api/deadlines/{deadlineID}",
           {{"deadlineID", "calculate"}}},
          {"PATCH", "/api/notifications/read-all", "", Outcome::kFound,
           "PATCH /api/notifications/read-all"},
          {"PATCH",
           "/api/notifications/n1/read",
           "",
           Outcome::kFound,
           "PATCH /api/notifications/{id}/read",
           {{"id", "n1"}}},
          {"DELETE",
           "/api/tenants/t1/members/u2",
           "",
           Outcome::kFound,
           "DELETE /api/tenants/{id}/members/{uid}",
           {{"id", "t1"}, {"uid", "u2"}}},
          {"PUT",
           "/api/tenants/t1/members/u2/role",
           "",
           Outcome::kFound,
           "PUT /api/tenants/{id}/members/{uid}/role",
           {{"id", "t1"}, {"uid", "u2"}}},
          {"GET", "/api/cases/a%2Fb", "", Outcome::kFound, "GET /api/cases/{id}", {{"id", "a/b"}}},
          {"GET",
           "/api/cases/caf%C3%A9",
           "",
           Outcome::kFound,
           "GET /api/cases/{id}",
           {{"id", "caf\xC3\xA9"}}},
          {"GET",
           "/api/cases/100%zz",
           "",
           Outcome::kFound,
           "GET /api/cases/{id}",
           {{"id", "100%zz"}}},
          {"GET", "/api", "", Outcome::kRedirect, "/api/"},
          {"POST", "/api", "a=1&b=2", Outcome::kRedirect, "/api/?a=1&b=2"},
          {"GET", "/api/./cases", "q=1", Outcome::kRedirect, "/api/cases?q=1"},
          {"GET", "/api//cases", "", Outcome::kRedirect, "/api/cases"},
          {"GET", "/api/x/../cases", "", Outcome::kRedirect, "/api/cases"},
          {"GET", "/api/cases//", "", Outcome::kRedirect, "/api/cases/"},
          {"GET", "/api/cases/./", "", Outcome::kRedirect, "/api/cases/"},
          {"GET", "/nowhere/../../x", "", Outcome::kRedirect, "/x"},
          // The cleaned "/api" is redirected to the subtree at once.
          {"GET", "/api/cases/..", "k=v", Outcome::kRedirect, "/api/?k=v"},
          {"GET", "/nowhere", "", Outcome::kNotFound, ""},
          {"GET", "/", "", Outcome::kNotFound, ""},
          {"GET", "/healthz", "", Outcome::kNotFound, ""},
      });
}

TEST(RouterMatch, ApiTableWithoutSubtree) {
  Router router = MakeRouter(kApiPatterns);
  ASSERT_FALSE(router.error().has_value()) << router.error()->message();
  ExpectCases(
      router,
      {
          {"DELETE", "/api/tenants", "", Outcome::kMethodNotAllowed, "GET, HEAD, POST"},
          {"PUT", "/api/me", "", Outcome::kMethodNotAllowed, "GET, HEAD"},
          {"DELETE", "/api/cases/c1", "", Outcome::kMethodNotAllowed, "GET, HEAD, PUT"},
          {"DELETE", "/api/deadlines/calculate", "", Outcome::kMethodNotAllowed, "GET, HEAD, POST"},
          {"GET", "/api/notifications/read-all", "", Outcome::kMethodNotAllowed, "PATCH"},
          {"HEAD", "/api/cases", "", Outcome::kFound, "GET /api/cases"},
          {"HEAD", "/api/cases/c1", "", Outcome::kFound, "GET /api/cases/{id}", {{"id", "c1"}}},
          // An empty last segment is no {id}.
          {"GET", "/api/cases/", "", Outcome::kNotFound, ""},
          {"GET", "/api", "", Outcome::kNotFound, ""},
          {"GET", "/api/cases/c1/extra", "", Outcome::kNotFound, ""},
      });
}

TEST(RouterMatch, BacktracksToLessSpecificBranches) {
  Router router = MakeRouter({
      "GET /a/b/c",
      "GET /a/{x}/d",
      "POST /a/b/{y}",
      "GET /a/{x}/c",
      "DELETE /a/",
      "POST /t/",
      "GET /s",
      "/s/",
  });
  ASSERT_FALSE(router.error().has_value()) << router.error()->message();
  ExpectCases(router, {
                          {"GET", "/a/b/d", "", Outcome::kFound, "GET /a/{x}/d", {{"x", "b"}}},
                          {"GET", "/a/b/c", "", Outcome::kFound, "GET /a/b/c"},
                          {"GET", "/a/z/c", "", Outcome::kFound, "GET /a/{x}/c", {{"x", "z"}}},
                          {"POST", "/a/b/c", "", Outcome::kFound, "POST /a/b/{y}", {{"y", "c"}}},
                          {"DELETE", "/a/b/c", "", Outcome::kFound, "DELETE /a/"},
                          {"PUT", "/a/z/c", "", Outcome::kMethodNotAllowed, "DELETE, GET, HEAD"},
                          {"GET", "/a/b/x/y", "", Outcome::kMethodNotAllowed, "DELETE"},
                          // The redirect to a subtree needs the subtree to take the method.
                          {"POST", "/t", "", Outcome::kRedirect, "/t/"},
                          {"GET", "/t", "", Outcome::kMethodNotAllowed, "POST"},
                          // An exact registration is not redirected, and other methods reach "/s/".
                          {"GET", "/s", "", Outcome::kFound, "GET /s"},
                          {"POST", "/s", "", Outcome::kRedirect, "/s/"},
                      });
}

TEST(RouterRegister, ConflictsAndMalformedPatterns) {
  struct Reg {
    std::vector<std::string> patterns;
    bool error;
  };
  const std::vector<Reg> cases = {
      {{"GET /a/{x}", "GET /a/{y}"}, true},
      {{"GET /a", "GET /a"}, true},
      {{"/a/", "/a/"}, true},
      {{"GET /a/{x}", "/a/b"}, true},
      {{"GET /a/", "/a/b"}, true},
      {{"HEAD /a/{x}", "GET /a/b"}, true},
      {{"GET /a/{x}/c", "GET /a/b/{y}"}, true},
      {{"GET /a/{x}", "POST /a/b"}, false},
      {{"GET /a/{x}", "GET /a/b"}, false},
      {{"GET /a/{x}", "/a/{y}"}, false},
      {{"/a/", "GET /a/b"}, false},
      {{"GET /a/b", "HEAD /a/b"}, false},
      {{"GET /a/{x}", "GET /a/{x}/"}, false},
      {{""}, true},
      {{"api"}, true},
      {{"GET api/x"}, true},
      {{"G(T /a"}, true},
      {{"/a/{x"}, true},
      {{"/a/b{x}"}, true},
      {{"/a/{}"}, true},
      {{"/a/{1x}"}, true},
      {{"/a/{x}/{x}"}, true},
      {{"/a/{x...}"}, true},
      {{"/a/../b"}, true},
      {{"/a//b"}, true},
  };
  for (const auto& c : cases) {
    Router router = MakeRouter(c.patterns);
    SCOPED_TRACE(c.patterns.back());
    EXPECT_EQ(router.error().has_value(), c.error);
  }
}

TEST(RouterRegister, FirstErrorKeptAndGoodRoutesServed) {
  Router router = MakeRouter({"GET /a/{x}", "GET /a/{y}", "bad", "GET /b"});
  ASSERT_TRUE(router.error().has_value());
  EXPECT_EQ(router.error()->kind(), core::ErrorKind::kConflict);
  EXPECT_NE(router.error()->message().find("GET /a/{y}"), std::string::npos);
  EXPECT_EQ(router.Find("GET", "/a/1").pattern, "GET /a/{x}");
  EXPECT_EQ(router.Find("GET", "/b").pattern, "GET /b");
}

class RouterServe : public ::testing::Test {
 protected:
  RouterServe() {
    router_.Handle("GET /api/cases/{id}", [](Request& r, ResponseWriter& w) {
      w.Write(std::string(r.PathValue("id")) + "|" + std::to_string(r.path_params.size()));
    });
    router_.Handle("GET /api/me", [](Request&, ResponseWriter& w) { w.Write("me"); });
    router_.Handle("/api/", [](Request&, ResponseWriter& w) { w.Write("subtree"); });
  }

  Recorder Serve(std::string method, std::string raw_path, std::string raw_query = {}) {
    Request r;
    r.method = std::move(method);
    r.raw_path = std::move(raw_path);
    r.raw_query = std::move(raw_query);
    r.path_params = {{"stale", "x"}};
    Recorder w;
    router_.Serve(r, w);
    return w;
  }

  Router router_;
};

TEST_F(RouterServe, RunsHandlerWithFreshPathParams) {
  Recorder w = Serve("GET", "/api/cases/c%207");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "c 7|1");
  EXPECT_EQ(Serve("DELETE", "/api/other").body, "subtree");
}

TEST_F(RouterServe, NotFoundAndMethodNotAllowed) {
  Router bare;
  bare.Handle("GET /api/me", [](Request&, ResponseWriter&) {});
  Request r;
  r.method = "PUT";
  r.raw_path = "/api/me";
  Recorder w;
  bare.Serve(r, w);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Method Not Allowed\n");
  EXPECT_EQ(w.sent_headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "text/plain; charset=utf-8");

  Recorder nf = Serve("GET", "/elsewhere");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.sent_headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.sent_headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterServe, RedirectBodyDependsOnMethod) {
  Recorder get = Serve("GET", "/api", "a=1&b=2");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.sent_headers.Get("Location"), "/api/?a=1&b=2");
  EXPECT_EQ(get.sent_headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/api/?a=1&amp;b=2\">Moved Permanently</a>.\n\n");

  Recorder head = Serve("HEAD", "/api//me");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.sent_headers.Get("Location"), "/api/me");
  EXPECT_EQ(head.sent_headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  Recorder post = Serve("POST", "/api/./me");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.sent_headers.Get("Location"), "/api/me");
  EXPECT_FALSE(post.sent_headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

}  // namespace
}  // namespace http

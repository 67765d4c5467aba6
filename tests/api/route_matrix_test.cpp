// Matrices over the route table itself, so that every route added later is covered.
#include <gtest/gtest.h>

#include <regex>

#include "core/config.hpp"
#include "router/router.hpp"
#include "support/api.hpp"

namespace {

using testsupport::Api;

// The route's path with every {name} replaced by a fresh UUID.
std::string Concrete(std::string_view path) {
  static const std::regex kParam(R"(\{[^}]+\})");
  std::string out;
  std::string p(path);
  std::sregex_iterator it(p.begin(), p.end(), kParam), end;
  std::size_t last = 0;
  for (; it != end; ++it) {
    out += p.substr(last, static_cast<std::size_t>(it->position()) - last);
    out += core::Uuid::NewV4().ToString();
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  return out + p.substr(last);
}

std::vector<router::RouteInfo> ApiRoutes() {
  std::vector<router::RouteInfo> out;
  for (const auto& r : router::Routes(core::Config{})) {
    if (r.scope != router::Scope::kPublic) out.push_back(r);
  }
  return out;
}

TEST(RouteMatrix, EveryApiRouteNeedsAValidToken) {
  auto& api = Api::Get();
  auto user = api.NewUser("matrix");
  auto expired = user;
  expired.token = user.token.substr(0, user.token.size() - 2) + "xx";
  for (const auto& r : ApiRoutes()) {
    std::string target = Concrete(r.path);
    auto none = api.Call(r.method, target, nullptr, "{}");
    EXPECT_EQ(none.status, 401) << r.method << " " << r.path;
    EXPECT_EQ(none.body, "{\"error\":\"missing authorization token\"}\n") << r.path;
    auto bad = api.Call(r.method, target, &expired, "{}");
    EXPECT_EQ(bad.status, 401) << r.method << " " << r.path;
    EXPECT_EQ(bad.body, "{\"error\":\"invalid token\"}\n") << r.path;
  }
}

TEST(RouteMatrix, GatesAdmitExactlyTheRolesWithThePermission) {
  auto& api = Api::Get();
  auto owner = api.NewUser("gate-owner");
  auto tenant = api.NewTenant(owner, "Gate & Co");
  std::vector<std::string> roles(auth::kValidRoles.begin(), auth::kValidRoles.end());
  roles.push_back("intern");  // outside the five: refused by every gate
  std::map<std::string, testsupport::User> members;
  for (const auto& role : roles) {
    auto u = api.NewUser(role);
    ASSERT_TRUE(api.db()
                    .Query("INSERT INTO user_tenants (user_id, tenant_id, role) VALUES ($1, $2, "
                           "$3) ON CONFLICT DO NOTHING",
                           u.id, tenant, role)
                    .has_value());
    members.emplace(role, u);
  }
  int gated = 0;
  for (const auto& r : ApiRoutes()) {
    if (!r.permission) continue;
    ++gated;
    for (const auto& role : roles) {
      auto resp = api.Call(r.method, Concrete(r.path), &members.at(role), "{}");
      bool refused = resp.status == 403 && resp.body == R"({"error":"insufficient permissions"})";
      EXPECT_EQ(refused, !auth::HasPermission(role, *r.permission))
          << role << " " << r.method << " " << r.path << " -> " << resp.status << " " << resp.body;
    }
  }
  EXPECT_GT(gated, 0);
}

}  // namespace

// Matrices over the route table itself, so that every route added later is covered.
#include <gtest/gtest.h>

#include <regex>

#include "app/modules.hpp"
#include "auth/jwt_sign.hpp"
#include "core/base64.hpp"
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
  for (const auto& r : router::Routes(app::Modules(), core::Config{})) {
    if (r.scope != router::Scope::kPublic) out.push_back(r);
  }
  return out;
}

TEST(RouteMatrix, EveryApiRouteNeedsAValidToken) {
  auto& api = Api::Get();
  auto user = api.NewUser("matrix");
  auto sign = [&](std::string_view alg, std::string_view claims,
                  std::string_view secret = testsupport::kTestSecret) {
    return auth::SignJWT(alg, std::string(R"({"alg":")") + std::string(alg) + R"("})", claims,
                         secret);
  };
  std::string sub = "\"sub\":\"" + user.id.ToString() + "\"";
  std::string valid = user.token;
  std::string flipped = valid;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  const std::string kMissing = "{\"error\":\"missing authorization token\"}\n";
  const std::string kInvalid = "{\"error\":\"invalid token\"}\n";
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::string body;
  } cases[] = {
      {"no header", std::nullopt, kMissing},
      {"other scheme", "Basic " + valid, kMissing},
      {"scheme alone", "Bearer", kMissing},
      {"no token", "Bearer ", kMissing},
      {"two spaces", "Bearer  " + valid, kInvalid},
      {"flipped byte", "Bearer " + flipped, kInvalid},
      {"wrong secret", "Bearer " + sign("HS256", "{" + sub + "}", "another secret"), kInvalid},
      {"alg none",
       "Bearer " + core::Base64URLEncode(R"({"alg":"none"})") + "." +
           core::Base64URLEncode("{" + sub + "}") + ".",
       kInvalid},
      {"RS256",
       "Bearer " +
           auth::SignJWT("HS256", R"({"alg":"RS256"})", "{" + sub + "}", testsupport::kTestSecret),
       kInvalid},
      {"expired", "Bearer " + sign("HS256", "{" + sub + ",\"exp\":1000000000}"), kInvalid},
      {"not yet valid", "Bearer " + sign("HS256", "{" + sub + ",\"nbf\":4000000000}"), kInvalid},
      {"sub not a uuid", "Bearer " + sign("HS256", R"({"sub":"someone"})"), kInvalid},
      {"sub a number", "Bearer " + sign("HS256", R"({"sub":7})"), kInvalid},
  };
  for (const auto& r : ApiRoutes()) {
    std::string target = Concrete(r.path);
    for (const auto& c : cases) {
      std::map<std::string, std::string> headers;
      if (c.authorization) headers["Authorization"] = *c.authorization;
      auto resp = api.Call(r.method, target, nullptr, "{}", headers);
      EXPECT_EQ(resp.status, 401) << c.name << ": " << r.method << " " << r.path;
      EXPECT_EQ(resp.body, c.body) << c.name << ": " << r.path;
    }
  }
}

// In both modes of assignment-enforced editing: the gates admit exactly the roles with the
// route's permission, and under the rule every route that writes to a case refuses, past its
// gate, exactly the roles that may not edit every case and are not assigned to it.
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
  // A case none of them is assigned to, for the routes that write to a case by its id.
  const std::string case_id = testsupport::InsertCase(tenant).ToString();
  const std::string kNotAssigned = R"({"error":"not assigned to this case"})"
                                   "\n";
  static const std::regex kFirstParam(R"(\{[^}]+\})");
  for (bool enforced : {false, true}) {
    ASSERT_TRUE(api.db()
                    .Query("UPDATE tenants SET settings = jsonb_build_object('access', "
                           "jsonb_build_object('assigned_editing', $2::boolean)) WHERE id = $1",
                           tenant, enforced)
                    .has_value());
    int gated = 0, editing = 0;
    for (const auto& r : ApiRoutes()) {
      if (r.permission) {
        ++gated;
        for (const auto& role : roles) {
          auto resp = api.Call(r.method, Concrete(r.path), &members.at(role), "{}");
          bool refused =
              resp.status == 403 && resp.body == R"({"error":"insufficient permissions"})";
          EXPECT_EQ(refused, !auth::HasPermission(role, *r.permission))
              << enforced << " " << role << " " << r.method << " " << r.path << " -> "
              << resp.status << " " << resp.body;
        }
      }
      if (r.edits != handlers::Edits::kCase) continue;
      ++editing;
      const std::string target = Concrete(std::regex_replace(
          std::string(r.path), kFirstParam, case_id, std::regex_constants::format_first_only));
      for (const auto& role : roles) {
        if (r.permission && !auth::HasPermission(role, *r.permission)) continue;
        auto resp = api.Call(r.method, target, &members.at(role), "{}");
        const bool may = !enforced || auth::HasPermission(role, auth::Permission::kEditAllCases);
        EXPECT_EQ(resp.body == kNotAssigned, !may)
            << enforced << " " << role << " " << r.method << " " << target << " -> " << resp.status
            << " " << resp.body;
      }
    }
    EXPECT_GT(gated, 0);
    EXPECT_GT(editing, 5);
  }
}

// A user naming another firm by X-Tenant-ID gets the one refusal of a non-member on every
// tenant route, whatever the query and body, also where the route reads the membership in its
// own round trip.
TEST(RouteMatrix, EveryTenantRouteRefusesANonMemberBeforeItsInput) {
  auto& api = Api::Get();
  auto stranger = api.NewUser("matrix-stranger");
  api.NewTenant(stranger, "Own Firm");
  auto other = api.NewTenant(api.NewUser("matrix-other"), "Other Firm");
  const std::map<std::string, std::string> header{{"X-Tenant-ID", other.ToString()}};
  const std::string kDenied = "{\"error\":\"no access to tenant\"}\n";
  struct Input {
    std::string name, query, body;
  } inputs[] = {
      {"valid JSON", "", "{}"},
      {"malformed query", "?limit=%00", "{}"},
      {"malformed body", "", "{"},
  };
  int confirming = 0;
  for (const auto& r : ApiRoutes()) {
    if (r.scope != router::Scope::kTenant) continue;
    confirming += r.confirms_membership ? 1 : 0;
    for (const auto& in : inputs) {
      auto resp = api.Call(r.method, Concrete(r.path) + in.query, &stranger, in.body, header);
      EXPECT_EQ(resp.status, 403) << in.name << ": " << r.method << " " << r.path;
      EXPECT_EQ(resp.body, kDenied) << in.name << ": " << r.method << " " << r.path;
    }
  }
  EXPECT_GT(confirming, 0);
}

}  // namespace

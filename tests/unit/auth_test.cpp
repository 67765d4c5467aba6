#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include "auth/auth_gate.hpp"
#include "auth/client_address.hpp"
#include "auth/jwt_sign.hpp"
#include "auth/permissions.hpp"
#include "auth/tenant_resolver.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace {

using namespace std::chrono;

constexpr std::string_view kSecret = "unit-test-secret-with-more-than-32-bytes";
constexpr std::string_view kUser = "7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d";
constexpr long long kNow = 1'800'000'000;

std::string Token(std::string_view claims, std::string_view alg = "HS256",
                  std::string_view secret = kSecret) {
  std::string header = std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})";
  return auth::SignJWT(alg, header, claims, secret);
}

std::string Claims(std::string_view extra) {
  return std::string(R"({"sub":")") + std::string(kUser) + "\"" + std::string(extra) + "}";
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetDefaultClock(std::make_shared<core::FixedClock>(core::Clock::TimePoint(seconds(kNow)) +
                                                             milliseconds(500)));
  }
  void TearDown() override { core::SetDefaultClock(std::make_shared<core::SystemClock>()); }

  auth::Middleware mw_{std::string(kSecret), *auth::TrustedProxies::Parse("127.0.0.0/8,::1")};
};

TEST_F(AuthTest, VerifyJWTTable) {
  auto exp = [](long long t) { return ",\"exp\":" + std::to_string(t); };
  auto nbf = [](long long t) { return ",\"nbf\":" + std::to_string(t); };
  std::string valid = Token(Claims(exp(kNow + 60)));
  auto flip = [&](int part) {
    std::string t = valid;
    std::size_t pos = 0;
    for (int i = 0; i < part; ++i) pos = t.find('.', pos) + 1;
    t[pos + 2] = t[pos + 2] == 'A' ? 'B' : 'A';
    return t;
  };
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  } cases[] = {
      {"hs256", valid, true},
      {"hs384", Token(Claims(""), "HS384"), true},
      {"hs512", Token(Claims(""), "HS512"), true},
      {"no exp", Token(Claims("")), true},
      {"exp in one second", Token(Claims(exp(kNow + 1))), true},
      {"exp this second", Token(Claims(exp(kNow))), false},
      {"exp fraction cut off", Token(Claims(",\"exp\":1800000000.9")), false},
      {"expired", Token(Claims(exp(kNow - 10))), false},
      {"exp as text", Token(Claims(",\"exp\":\"1900000000\"")), false},
      {"nbf now", Token(Claims(nbf(kNow))), true},
      {"nbf later", Token(Claims(nbf(kNow + 1))), false},
      {"wrong secret", Token(Claims(""), "HS256", "another-secret"), false},
      {"rs256", auth::SignJWT("HS256", R"({"alg":"RS256"})", Claims(""), kSecret), false},
      {"none",
       core::Base64URLEncode(R"({"alg":"none"})") + "." + core::Base64URLEncode(Claims("")) + ".",
       false},
      {"sub missing", Token(R"({"exp":1900000000})"), false},
      {"sub a number", Token(R"({"sub":42})"), false},
      {"sub not a uuid", Token(R"({"sub":"user-1"})"), false},
      {"sub in braces", Token(std::string(R"({"sub":"{)") + std::string(kUser) + "}\"}"), true},
      {"claims a list", Token("[1,2]"), false},
      {"flipped header", flip(0), false},
      {"flipped claims", flip(1), false},
      {"flipped signature", flip(2), false},
      {"two parts", valid.substr(0, valid.rfind('.')), false},
      {"four parts", valid + ".x", false},
      {"padded base64", valid + "=", false},
      // No header extension is understood, so any "crit" refuses the token.
      {"crit header",
       auth::SignJWT("HS256", R"({"alg":"HS256","crit":["exp"]})", Claims(""), kSecret), false},
      {"empty crit", auth::SignJWT("HS256", R"({"alg":"HS256","crit":[]})", Claims(""), kSecret),
       false},
      {"bytes after the claims", Token(Claims("") + "x"), false},
      {"a second object after the claims", Token(Claims("") + "{}"), false},
      {"white space after the claims", Token(Claims("") + " \r\n"), true},
      {"bytes after the header", auth::SignJWT("HS256", R"({"alg":"HS256"}])", Claims(""), kSecret),
       false},
      // Of duplicate members the last counts, as in request bodies.
      {"duplicate sub, the last valid",
       Token(std::string(R"({"sub":"user-1","sub":")") + std::string(kUser) + "\"}"), true},
      {"duplicate sub, the last invalid",
       Token(std::string(R"({"sub":")") + std::string(kUser) + R"(","sub":"user-1"})"), false},
      {"duplicate exp, the last passed", Token(Claims(exp(kNow + 60) + exp(kNow - 10))), false},
      {"duplicate alg, the last none",
       auth::SignJWT("HS256", R"({"alg":"HS256","alg":"none"})", Claims(""), kSecret), false},
      {"duplicate alg, the last HS256",
       auth::SignJWT("HS256", R"({"alg":"none","alg":"HS256"})", Claims(""), kSecret), true},
  };
  for (const auto& c : cases) {
    auto got = mw_.VerifyJWT(c.token);
    EXPECT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? std::string("accepted") : got.error().message());
    if (got && c.ok) {
      EXPECT_EQ(got->ToString(), kUser) << c.name;
    }
  }
}

// A token is fully checked once and remembered: a later use must still fail on a changed
// signature, on time passing its exp, and under another secret, and many remembered tokens
// must each keep their own user.
TEST_F(AuthTest, RememberedTokensAreCheckedAgain) {
  const std::string token = Token(Claims(",\"exp\":" + std::to_string(kNow + 60)));
  ASSERT_TRUE(mw_.VerifyJWT(token).has_value());

  std::string forged = token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  const std::string cut = token.substr(0, token.size() - 2);
  const std::string other_mac =
      token.substr(0, token.rfind('.') + 1) +
      Token(Claims(""), "HS256", "another-secret").substr(Token(Claims("")).rfind('.') + 1);
  for (const auto& bad : {forged, cut, other_mac, token + "="}) {
    EXPECT_FALSE(mw_.VerifyJWT(bad).has_value()) << bad;
  }
  auth::Middleware other{"another-secret", *auth::TrustedProxies::Parse("127.0.0.1")};
  EXPECT_FALSE(other.VerifyJWT(token).has_value());

  core::SetDefaultClock(
      std::make_shared<core::FixedClock>(core::Clock::TimePoint(seconds(kNow + 60))));
  auto late = mw_.VerifyJWT(token);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message().find("token is expired"), std::string::npos);
  core::SetDefaultClock(std::make_shared<core::FixedClock>(core::Clock::TimePoint(seconds(kNow))));
  EXPECT_TRUE(mw_.VerifyJWT(token).has_value());

  std::vector<std::pair<std::string, std::string>> tokens;  // token, user
  for (int i = 0; i < 3000; ++i) {
    std::string user = core::Uuid::NewV4().ToString();
    tokens.emplace_back(Token(R"({"sub":")" + user + "\"}"), user);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [t, user] : tokens) {
      auto got = mw_.VerifyJWT(t);
      ASSERT_TRUE(got.has_value()) << round;
      EXPECT_EQ(got->ToString(), user);
    }
  }
}

TEST(ExtractBearerToken, Table) {
  struct Case {
    const char* header;  // nullptr: no header
    std::string token;
  } cases[] = {
      {nullptr, ""},         {"", ""},
      {"Bearer abc", "abc"}, {"bearer abc", "abc"},
      {"BEARER abc", "abc"}, {"Bearer", ""},
      {"Bearer ", ""},       {"Bearer  abc", " abc"},
      {"Basic abc", ""},     {"Bearer a b", "a b"},
      {"Bearerx abc", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.headers.Add("Authorization", c.header);
    EXPECT_EQ(auth::ExtractBearerToken(r), c.token) << (c.header ? c.header : "(none)");
  }
}

TEST_F(AuthTest, RequireAuthAnswersAndContext) {
  core::RequestContext seen;
  bool called = false;
  auto h = mw_.RequireAuth([&](http::Request& r, http::ResponseWriter&) {
    called = true;
    seen = r.ctx;
  });
  struct Case {
    std::string name;
    std::string authorization;
    std::string remote;
    std::string forwarded;
    int status;
    std::string body;
    std::string ip;
  } cases[] = {
      {"no token", "", "192.0.2.7:53012", "", 401, "{\"error\":\"missing authorization token\"}\n",
       ""},
      {"bad token", "Bearer x.y.z", "192.0.2.7:53012", "", 401, "{\"error\":\"invalid token\"}\n",
       ""},
      {"direct client", "Bearer " + Token(Claims("")), "192.0.2.7:53012", "10.0.0.1", 200, "",
       "192.0.2.7:53012"},
      {"trusted proxy", "Bearer " + Token(Claims("")), "127.0.0.1:40000", "10.0.0.1, 10.0.0.2", 200,
       "", "10.0.0.2"},
      {"trusted proxy without header", "Bearer " + Token(Claims("")), "[::1]:40000", "", 200, "",
       "[::1]:40000"},
  };
  for (const auto& c : cases) {
    called = false;
    seen = {};
    http::Request r;
    r.remote_addr = c.remote;
    if (!c.authorization.empty()) r.headers.Add("Authorization", c.authorization);
    if (!c.forwarded.empty()) r.headers.Add("X-Forwarded-For", c.forwarded);
    http::Recorder w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(called, c.status == 200) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(w.body, c.body) << c.name;
      EXPECT_EQ(w.sent_headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      continue;
    }
    EXPECT_EQ(core::UserFromContext(seen)->ToString(), kUser) << c.name;
    EXPECT_EQ(core::IPFromContext(seen).value_or(""), c.ip) << c.name;
    EXPECT_FALSE(core::UserAgentFromContext(seen).has_value()) << c.name;
  }
}

TEST(CleanHeaderText, ValidUtf8WithinTheBound) {
  const std::string fffd = "\uFFFD";
  struct Case {
    std::string name, in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain", "curl/8.1", 512, "curl/8.1"},
      {"valid multi-byte", "Brügge 😀", 512, "Brügge 😀"},
      {"stray byte", "evil\xff", 512, "evil" + fffd},
      {"cut sequence", "a\xe2\x82", 512, "a" + fffd + fffd},
      {"overlong slash", "\xc0\xaf", 512, fffd + fffd},
      {"surrogate", "\xed\xa0\x80", 512, fffd + fffd + fffd},
      {"NUL", std::string("a\0b", 3), 512, "a" + fffd + "b"},
      {"cut before a character that does not fit", "a😀😀", 8, "a😀"},
      {"cut before a replacement that does not fit", "ab\xff", 4, "ab"},
      {"exactly the bound", "abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::CleanHeaderText(c.in, c.max), c.out) << c.name;
}

TEST(TrustedProxies, ParseAndContain) {
  auto p = auth::TrustedProxies::Parse("127.0.0.0/8, ::1, 10.1.0.0/16, 2001:db8::/32");
  ASSERT_TRUE(p.has_value());
  struct Case {
    const char* remote;
    bool trusted;
  } cases[] = {{"127.0.0.1:1", true},      {"127.255.0.9:80", true}, {"[::1]:5", true},
               {"10.1.200.3:9", true},     {"10.2.0.1:9", false},    {"[2001:db8:1::5]:1", true},
               {"[2001:db9::1]:1", false}, {"192.0.2.1:1", false},   {"garbage", false}};
  for (const auto& c : cases) EXPECT_EQ(p->Contains(c.remote), c.trusted) << c.remote;
  for (const char* bad : {"300.1.1.1", "10.0.0.0/33", "::1/129", "host.example", "1.2.3.4/x"}) {
    EXPECT_FALSE(auth::TrustedProxies::Parse(bad).has_value()) << bad;
  }
}

// Only the hops that trusted proxies appended are believed: the client is the right-most hop
// that is not one of them, whatever the client wrote to its left, in one spelling.
TEST(ClientAddress, RightMostHopThatIsNoTrustedProxy) {
  auto proxies = auth::TrustedProxies::Parse("127.0.0.0/8, ::1, 10.1.0.0/16, 2001:db8:ff::/48");
  ASSERT_TRUE(proxies.has_value());
  struct Case {
    const char* name;
    const char* remote;
    std::vector<const char*> forwarded;  // one entry per header line
    const char* client;
  } cases[] = {
      {"untrusted peer: its header is ignored", "192.0.2.7:53012", {"10.9.9.9"}, "192.0.2.7:53012"},
      {"peer spelled canonically, port kept", "[2001:DB8:0:0::1]:443", {}, "[2001:db8::1]:443"},
      {"IPv4-mapped peer", "[::ffff:192.0.2.7]:5000", {}, "192.0.2.7:5000"},
      {"trusted peer without header", "127.0.0.1:40000", {}, "127.0.0.1:40000"},
      {"client-written hop left of the appended one",
       "127.0.0.1:1",
       {"198.51.100.1, 203.0.113.5"},
       "203.0.113.5"},
      {"trusted hops are passed", "127.0.0.1:1", {"203.0.113.5, 10.1.0.7,10.1.2.3"}, "203.0.113.5"},
      {"an untrusted hop ends the walk",
       "127.0.0.1:1",
       {"198.51.100.9, 203.0.113.5, 10.1.0.7"},
       "203.0.113.5"},
      {"header lines read as one list",
       "127.0.0.1:1",
       {"198.51.100.9", "203.0.113.5, 10.1.0.7"},
       "203.0.113.5"},
      {"the last line counts", "127.0.0.1:1", {"203.0.113.5", "198.51.100.9"}, "198.51.100.9"},
      {"empty hops are skipped", "127.0.0.1:1", {"203.0.113.5, ,10.1.0.1,"}, "203.0.113.5"},
      {"every hop trusted: the farthest", "127.0.0.1:1", {"10.1.0.1, 10.1.0.2"}, "10.1.0.1"},
      {"a hop that is no address is taken as written",
       "127.0.0.1:1",
       {"203.0.113.5, unknown, 10.1.0.1"},
       "unknown"},
      {"IPv6 hop spelled canonically", "127.0.0.1:1", {"2001:0DB8:0000::0001"}, "2001:db8::1"},
      {"IPv4-mapped hop", "127.0.0.1:1", {"::FFFF:203.0.113.5"}, "203.0.113.5"},
      {"hops with ports", "127.0.0.1:1", {"[2001:db8::1]:8080, 203.0.113.5:8080"}, "203.0.113.5"},
      {"bracketed IPv6 hop", "127.0.0.1:1", {"[2001:db8::1]:8080"}, "2001:db8::1"},
      {"trusted IPv6 proxy chain",
       "[2001:db8:ff::2]:1",
       {"2001:db8:1::5, 2001:db8:ff::3"},
       "2001:db8:1::5"},
      {"IPv4-mapped trusted peer", "[::ffff:127.0.0.1]:40000", {"203.0.113.5"}, "203.0.113.5"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    for (const char* line : c.forwarded) r.headers.Add("X-Forwarded-For", line);
    EXPECT_EQ(auth::ClientAddress(r, *proxies), c.client) << c.name;
  }
}

TEST(Permissions, RoleTable) {
  using P = auth::Permission;
  // Granted permissions per role, as codes; everything else is denied.
  std::map<std::string, std::set<int>> granted = {
      {"owner", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"partner", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"associate", {2, 4, 5, 6, 7, 8, 10, 13}},
      {"paralegal", {4, 5, 6, 7, 8}},
      {"secretary", {5, 7, 8}},
      {"Owner", {}},
      {"", {}},
      {"admin", {}},
  };
  for (const auto& [role, perms] : granted) {
    for (int p = 0; p < auth::kPermissionCount; ++p) {
      EXPECT_EQ(auth::HasPermission(role, static_cast<P>(p)), perms.contains(p))
          << role << " " << auth::PermissionName(static_cast<P>(p));
    }
    EXPECT_EQ(auth::IsValidRole(role), role == "owner" || role == "partner" ||
                                           role == "associate" || role == "paralegal" ||
                                           role == "secretary");
  }
  auto secretary = auth::GetRolePermissions("secretary");
  ASSERT_TRUE(secretary.has_value());
  std::set<std::string> names(secretary->begin(), secretary->end());
  EXPECT_EQ(names,
            (std::set<std::string>{"view_all_cases", "manage_appointments", "upload_documents"}));
  EXPECT_FALSE(auth::GetRolePermissions("boss").has_value());
}

TEST(Permissions, CanDeleteDocument) {
  auto me = *core::ParseUUID(kUser);
  auto other = core::Uuid::NewV4();
  EXPECT_TRUE(auth::CanDeleteDocument("partner", other, me));
  EXPECT_TRUE(auth::CanDeleteDocument("associate", me, me));
  EXPECT_FALSE(auth::CanDeleteDocument("associate", other, me));
  EXPECT_FALSE(auth::CanDeleteDocument("associate", std::nullopt, me));
  EXPECT_FALSE(auth::CanDeleteDocument("paralegal", me, me));
}

TEST(Permissions, GateBody) {
  bool ran = false;
  auto gate = auth::RequirePermission(auth::Permission::kCreateCase,
                                      [&](http::Request&, http::ResponseWriter&) { ran = true; });
  http::Request r;
  r.ctx.user_role = "secretary";
  http::Recorder w;
  gate(r, w);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, R"({"error":"insufficient permissions"})");
  EXPECT_EQ(w.body.size(), 36u);
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json");
  r.ctx.user_role = "associate";
  gate(r, w);
  EXPECT_TRUE(ran);
}

// Membership answers of a fake lookup, keyed by tenant id text.
class FakeLookup : public core::TenantLookup {
 public:
  std::map<std::string, std::string> roles;
  std::optional<core::Uuid> first;
  bool fail = false;
  core::Result<std::optional<core::Uuid>> FirstTenantForUser(const core::RequestContext&,
                                                             const core::Uuid&) override {
    if (fail) return core::Fail(core::ErrorKind::kDatabase, "db down");
    return first;
  }
  core::Result<std::string> GetUserRole(const core::RequestContext&, const core::Uuid&,
                                        const core::Uuid& tenant) override {
    if (fail) return core::Fail(core::ErrorKind::kDatabase, "db down");
    auto it = roles.find(tenant.ToString());
    return it == roles.end() ? std::string() : it->second;
  }
};

TEST(TenantResolver, Cases) {
  auto member = core::Uuid::NewV4();
  auto stranger = core::Uuid::NewV4();
  auto upper = member.ToString();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    bool user;
    std::string header;
    bool has_first;
    bool fail;
    int status;
    std::string body;
    std::string role;
  } cases[] = {
      {"no user", false, "", true, false, 401, "{\"error\":\"unauthorized\"}\n", ""},
      {"bad header", true, "tenant-1", true, false, 400, "{\"error\":\"invalid X-Tenant-ID\"}\n",
       ""},
      {"header member", true, member.ToString(), false, false, 200, "", "paralegal"},
      {"header upper case", true, upper, false, false, 200, "", "paralegal"},
      {"not a member", true, stranger.ToString(), true, false, 403,
       "{\"error\":\"no access to tenant\"}\n", ""},
      {"lookup fails", true, member.ToString(), true, true, 500, "{\"error\":\"internal error\"}\n",
       ""},
      {"default tenant", true, "", true, false, 200, "", "paralegal"},
      {"no tenant", true, "", false, false, 400, "{\"error\":\"no tenant found for user\"}\n", ""},
      {"default lookup fails", true, "", true, true, 500, "{\"error\":\"internal error\"}\n", ""},
  };
  core::log::SetSink([](std::string_view) {});
  for (const auto& c : cases) {
    auto lookup = std::make_shared<FakeLookup>();
    lookup->roles[member.ToString()] = "paralegal";
    if (c.has_first) lookup->first = member;
    lookup->fail = c.fail;
    auth::TenantResolver resolver(lookup);
    core::RequestContext seen;
    auto h = resolver.Resolve([&](http::Request& r, http::ResponseWriter&) { seen = r.ctx; });
    http::Request r;
    if (c.user) r.ctx.user_id = core::Uuid::NewV4();
    if (!c.header.empty()) r.headers.Add("X-Tenant-ID", c.header);
    http::Recorder w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(w.body, c.body) << c.name;
      continue;
    }
    EXPECT_EQ(core::TenantFromContext(seen), member) << c.name;
    EXPECT_EQ(core::UserRoleFromContext(seen), c.role) << c.name;
  }
  core::log::Setup();
}

TEST(TenantResolver, RoleOutsideTheFivePassesButNoGate) {
  auto tenant = core::Uuid::NewV4();
  auto lookup = std::make_shared<FakeLookup>();
  lookup->roles[tenant.ToString()] = "intern";
  lookup->first = tenant;
  auth::TenantResolver resolver(lookup);
  auto h = resolver.Resolve(
      auth::RequirePermission(auth::Permission::kViewAllCases,
                              [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); }));
  http::Request r;
  r.ctx.user_id = core::Uuid::NewV4();
  http::Recorder w;
  h(r, w);
  EXPECT_EQ(w.status, 403);
}

// On a route that confirms the membership itself, an asked-for tenant reaches the handler
// unconfirmed, with no tenant or role that other readers could take as checked; the default
// tenant and every other route are resolved as before, and the lookup is not asked.
TEST(TenantResolver, RoutesThatConfirmTheMembershipGetTheTenantUnconfirmed) {
  auto member = core::Uuid::NewV4();
  auto stranger = core::Uuid::NewV4();
  auto lookup = std::make_shared<FakeLookup>();
  lookup->roles[member.ToString()] = "associate";
  lookup->first = member;
  auth::TenantResolver resolver(lookup, [](std::string_view method, std::string_view path) {
    return method == "GET" && path == "/api/cases";
  });
  core::RequestContext seen;
  auto h = resolver.Resolve([&](http::Request& r, http::ResponseWriter& w) {
    seen = r.ctx;
    w.WriteHeader(204);
  });
  struct Case {
    std::string name, method, header;
    int status;
    std::optional<core::Uuid> tenant = std::nullopt, unconfirmed = std::nullopt;
  } cases[] = {
      {"stranger's tenant, confirming route", "GET", stranger.ToString(), 204, std::nullopt,
       stranger},
      {"stranger's tenant, other method", "POST", stranger.ToString(), 403},
      {"member's tenant, confirming route", "GET", member.ToString(), 204, std::nullopt, member},
      {"default tenant, confirming route", "GET", "", 204, member, std::nullopt},
  };
  for (const auto& c : cases) {
    seen = {};
    http::Request r;
    r.method = c.method;
    r.raw_path = "/api/cases";
    r.ctx.user_id = core::Uuid::NewV4();
    if (!c.header.empty()) r.headers.Add("X-Tenant-ID", c.header);
    lookup->fail = !c.header.empty() && c.status == 204;  // asking the lookup would fail it
    http::Recorder w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(core::TenantFromContext(seen), c.tenant) << c.name;
    EXPECT_EQ(core::UnconfirmedTenantFromContext(seen), c.unconfirmed) << c.name;
    if (c.unconfirmed) {
      EXPECT_EQ(core::UserRoleFromContext(seen), "") << c.name;
    }
  }
}

}  // namespace

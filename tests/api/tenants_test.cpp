// Tenants, membership, settings, /api/me and the audit log over real HTTP.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <set>
#include <thread>

#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::CountAudit;
using testsupport::Join;
using testsupport::LastAudit;
using testsupport::NewFirm;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

// A domain of its own for each test run, so that claims of earlier runs never collide.
std::string FreshDomain(std::string_view prefix) {
  return std::string(prefix) + core::Uuid::NewV4().ToString().substr(0, 8) + ".example";
}

void SetEmail(const User& u, const std::string& email) {
  ASSERT_TRUE(Api::Get().db().Query("UPDATE auth.users SET email = $1 WHERE id = $2", email, u.id));
}

TEST(Tenants, CreateListAndAudit) {
  auto& api = Api::Get();
  auto user = api.NewUser("creator");
  auto none = api.Call("GET", "/api/tenants", &user);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  struct Bad {
    std::string body, message;
  } bad[] = {{"", "invalid request body"},
             {"{\"name\":\"A\",}", "invalid request body"},
             {"{\"name\":7}", "invalid request body"},
             {"{\"name\":\"A\"}", "name and slug are required"},
             {"{\"name\":\"\",\"slug\":\"a\"}", "name and slug are required"}};
  for (const auto& b : bad) {
    auto r = api.Call("POST", "/api/tenants", &user, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + b.message + "\"}\n") << b.body;
  }

  auto created = api.Call("POST", "/api/tenants", &user,
                          R"({"name":"Zeta & Partner","slug":" zeta ","extra":1})",
                          {{"User-Agent", "tenant-test/1.0"}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto t = created.Json();
  auto id = *core::ParseUUID(Text(At(t, "id")));
  EXPECT_EQ(Text(At(t, "name")), "Zeta & Partner");
  EXPECT_EQ(Text(At(t, "slug")), " zeta ");
  EXPECT_EQ(Text(At(t, "settings")), "{}");
  EXPECT_TRUE(created.body.find("Zeta \\u0026 Partner") != std::string::npos) << created.body;
  EXPECT_EQ(t.members.at(0).first, "id");
  EXPECT_EQ(t.members.at(5).first, "updated_at");

  auto audit = LastAudit(id, "tenant");
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->entity_id, id.ToString());
  EXPECT_EQ(audit->user_id, user.id.ToString());
  EXPECT_TRUE(audit->ip_address.starts_with("127.0.0.1:")) << audit->ip_address;
  EXPECT_EQ(audit->user_agent, "tenant-test/1.0");
  EXPECT_NE(audit->new_values.find("\"slug\": \" zeta \""), std::string::npos) << audit->new_values;
  EXPECT_EQ(audit->old_values, "");

  api.NewTenant(user, "Alpha");
  auto list = api.Call("GET", "/api/tenants", &user);
  ASSERT_EQ(list.status, 200);
  auto arr = list.Json();
  ASSERT_EQ(arr.items.size(), 2u);
  EXPECT_EQ(Text(At(arr.items[0], "name")), "Alpha");
  EXPECT_EQ(Text(At(arr.items[1], "role")), "owner");
}

TEST(Tenants, MeAndDefaultTenant) {
  auto& api = Api::Get();
  auto user = api.NewUser("me");
  auto loner = api.NewUser("lonely");
  EXPECT_EQ(api.Call("GET", "/api/me", &loner).body, "{\"error\":\"no tenant found for user\"}\n");
  auto beta = api.NewTenant(user, "Beta");
  auto alpha = api.NewTenant(user, "Alpha");
  auto other = api.NewTenant(loner, "Elsewhere");

  auto me = api.Call("GET", "/api/me", &user);
  ASSERT_EQ(me.status, 200);
  auto m = me.Json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.members) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"is_demo", "permissions", "role", "tenant_id", "user_id"}));
  EXPECT_EQ(Text(At(m, "tenant_id")), alpha.ToString());
  EXPECT_EQ(Text(At(m, "role")), "owner");
  EXPECT_EQ(At(m, "permissions").items.size(), 14u);
  EXPECT_EQ(Text(At(m, "is_demo")), "false");

  std::string upper = beta.ToString();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto viaHeader = api.Call("GET", "/api/me", &user, {}, {{"X-Tenant-ID", upper}});
  EXPECT_EQ(Text(At(viaHeader.Json(), "tenant_id")), beta.ToString());
  EXPECT_EQ(api.Call("GET", "/api/me", &user, {}, {{"X-Tenant-ID", other.ToString()}}).body,
            "{\"error\":\"no access to tenant\"}\n");
  EXPECT_EQ(api.Call("GET", "/api/me", &user, {}, {{"X-Tenant-ID", core::Uuid::NewV4().ToString()}})
                .status,
            403);
  EXPECT_EQ(api.Call("GET", "/api/me", &user, {}, {{"X-Tenant-ID", "beta"}}).body,
            "{\"error\":\"invalid X-Tenant-ID\"}\n");

  // Another firm's tenant reads exactly like one that does not exist.
  auto foreign = api.Call("GET", "/api/tenants/" + other.ToString(), &user);
  auto missing = api.Call("GET", "/api/tenants/" + core::Uuid::NewV4().ToString(), &user);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, missing.body);
  EXPECT_EQ(foreign.body, "{\"error\":\"not found\"}\n");
}

TEST(Tenants, InvitationRolesAndRemoval) {
  auto& api = Api::Get();
  auto owner = api.NewUser("owner");
  auto partner = api.NewUser("partner");
  auto invitee = api.NewUser("invitee");
  auto assoc = api.NewUser("assoc");
  auto tenant = api.NewTenant(owner, "Invite KG");
  std::string base = "/api/tenants/" + tenant.ToString();
  Join(partner, tenant, "partner");
  Join(assoc, tenant, "associate");

  std::string upper_email = invitee.email;
  upper_email[0] = static_cast<char>(std::toupper(upper_email[0]));
  struct Case {
    std::string name;
    const User* caller;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"associate may not invite", &assoc, R"({"email":"x@y"})", 403,
       "only owners and partners can invite users"},
      {"bad body", &owner, "[", 400, "invalid request body"},
      {"no email", &owner, "{}", 400, "email is required"},
      {"bad role", &owner, R"({"email":"a@b","role":"Owner"})", 400, "invalid role"},
      {"partner invites an owner", &partner,
       R"({"email":")" + invitee.email + R"(","role":"owner"})", 403,
       "only owners can invite as owner"},
      {"letter case of the address counts", &owner, R"({"email":")" + upper_email + "\"}", 400,
       "failed to invite user"},
      {"unknown address", &owner, R"({"email":"nobody@nowhere.example"})", 400,
       "failed to invite user"},
      {"already a member", &owner, R"({"email":")" + assoc.email + "\"}", 400,
       "failed to invite user"},
  };
  for (const auto& c : cases) {
    auto r = api.Call("POST", base + "/invite", c.caller, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  auto invited =
      api.Call("POST", base + "/invite", &partner, R"({"email":")" + invitee.email + "\"}");
  ASSERT_EQ(invited.status, 201) << invited.body;
  EXPECT_EQ(Text(At(invited.Json(), "role")), "associate");
  EXPECT_EQ(Text(At(invited.Json(), "email")), "");
  auto audit = LastAudit(tenant, "membership");
  EXPECT_EQ(audit->action, "create");
  EXPECT_NE(audit->new_values.find(invitee.id.ToString()), std::string::npos);

  auto members = api.Call("GET", base + "/members", &assoc);
  ASSERT_EQ(members.status, 200);
  auto list = members.Json();
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(Text(At(list.items[0], "email")), owner.email);
  EXPECT_EQ(Text(At(list.items[0], "role")), "owner");
  auto stranger = api.NewUser("stranger");
  EXPECT_EQ(api.Call("GET", base + "/members", &stranger).status, 404);

  auto role = [&](const User& caller, const User& member, std::string_view body) {
    return api.Call("PUT", base + "/members/" + member.id.ToString() + "/role", &caller, body);
  };
  EXPECT_EQ(role(owner, owner, R"({"role":"partner"})").body,
            "{\"error\":\"cannot demote the last owner\"}\n");
  EXPECT_EQ(role(partner, assoc, R"({"role":"owner"})").body,
            "{\"error\":\"only owners can promote to owner\"}\n");
  EXPECT_EQ(role(assoc, assoc, R"({"role":"partner"})").body,
            "{\"error\":\"only owners and partners can change roles\"}\n");
  EXPECT_EQ(role(owner, assoc, R"({"role":""})").body, "{\"error\":\"invalid role\"}\n");
  EXPECT_EQ(role(owner, stranger, R"({"role":"paralegal"})").body,
            "{\"error\":\"user is not a member of this tenant\"}\n");
  EXPECT_EQ(role(owner, partner, R"({"role":"owner"})").body, "{\"status\":\"updated\"}\n");
  // With two owners a partner-turned-owner may demote the first one.
  EXPECT_EQ(role(partner, owner, R"({"role":"partner"})").status, 200);

  auto remove = [&](const User& caller, const User& member) {
    return api.Call("DELETE", base + "/members/" + member.id.ToString(), &caller);
  };
  EXPECT_EQ(remove(partner, partner).body, "{\"error\":\"failed to remove member\"}\n");
  EXPECT_EQ(remove(assoc, invitee).body, "{\"error\":\"insufficient permissions\"}\n");
  EXPECT_EQ(remove(assoc, assoc).body, "{\"status\":\"removed\"}\n");
  audit = LastAudit(tenant, "membership");
  EXPECT_EQ(audit->action, "delete");
  EXPECT_EQ(audit->old_values,
            "{\"role\": \"associate\", \"user_id\": \"" + assoc.id.ToString() + "\"}");
  // No tenant route takes GET here, so the request falls through to the tenant-scoped 404.
  EXPECT_EQ(api.Call("GET", base + "/members/x", &owner).status, 404);
  EXPECT_EQ(api.Call("DELETE", base + "/members/x", &owner).body,
            "{\"error\":\"invalid member ID\"}\n");
}

TEST(Tenants, AutoAssignByEmailDomain) {
  auto& api = Api::Get();
  auto owner = api.NewUser("aa-owner");
  auto tenant = api.NewTenant(owner, "Domain AG");
  std::string domain = "d" + core::Uuid::NewV4().ToString().substr(0, 8) + ".example";
  SetEmail(owner, "owner@" + domain);
  ASSERT_EQ(api.Call("PUT", "/api/tenants/" + tenant.ToString() + "/settings", &owner,
                     R"({"auto_assign_domains":[")" + domain + "\"]}")
                .status,
            200);
  auto joiner = api.NewUser("joiner");
  api.db().Query("UPDATE auth.users SET email = $1 WHERE id = $2", "Jo@" + domain, joiner.id);

  struct Case {
    std::string body;
    int status;
    std::string expect;
  } cases[] = {
      {"{}", 400, "{\"error\":\"email is required\"}\n"},
      {R"({"email":"jo"})", 400, "{\"error\":\"invalid email format\"}\n"},
      {R"({"email":"jo@"})", 400, "{\"error\":\"invalid email format\"}\n"},
      {R"({"email":"someone.else@)" + domain + "\"}", 200, "{\"assigned\":false}\n"},
      {R"({"email":"jo@elsewhere.example"})", 200, "{\"assigned\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = api.Call("POST", "/api/tenants/auto-assign", &joiner, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.expect) << c.body;
  }
  auto first =
      api.Call("POST", "/api/tenants/auto-assign", &joiner, R"({"email":"JO@)" + domain + "\"}");
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = first.Json();
  EXPECT_EQ(Text(At(a, "assigned")), "true");
  EXPECT_EQ(Text(At(a, "role")), "associate");
  EXPECT_EQ(Text(At(a, "tenant_id")), tenant.ToString());
  EXPECT_EQ(a.members.at(3).first, "settings");
  EXPECT_EQ(CountAudit(tenant, "auto_membership"), 1);
  auto audit = LastAudit(tenant, "auto_membership");
  EXPECT_EQ(audit->old_values, "{\"domain\": \"" + domain + "\"}");

  auto again =
      api.Call("POST", "/api/tenants/auto-assign", &joiner, R"({"email":"jo@)" + domain + "\"}");
  EXPECT_EQ(Text(At(again.Json(), "role")), "associate");
  EXPECT_EQ(CountAudit(tenant, "auto_membership"), 1) << "an existing member writes nothing";
}

TEST(Tenants, SettingsMergeMaskAndEncryption) {
  auto& api = Api::Get();
  auto owner = api.NewUser("settings");
  auto assoc = api.NewUser("nosettings");
  auto tenant = api.NewTenant(owner, "Settings SE");
  Join(assoc, tenant, "associate");
  std::string path = "/api/tenants/" + tenant.ToString() + "/settings";
  auto stored = [&] {
    auto rows = api.db().Query("SELECT settings::text FROM tenants WHERE id = $1", tenant);
    return std::string(rows->Text(0, 0));
  };

  EXPECT_EQ(api.Call("PUT", path, &assoc, R"({"demo":true})").body,
            "{\"error\":\"only owners and partners can update settings\"}\n");
  // jsonb cannot hold U+0000, wherever it stands.
  for (std::string body :
       {"", "[1]", "\"x\"", "null", "{", R"({"address":"Haupt\u0000str"})", R"({"a\u0000":1})",
        R"({"caldav":{"password":"geheim\u0000"}})", R"({"l":[{"x":["\u0000"]}]})"}) {
    auto r = api.Call("PUT", path, &owner, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n") << body;
  }
  EXPECT_EQ(stored(), "{}");

  ASSERT_EQ(api.Call("PUT", path, &owner, R"({"demo":true})").status, 200);
  auto merged = api.Call("PUT", path, &owner, R"({"address":"Hauptstraße 1, München"})");
  ASSERT_EQ(merged.status, 200);
  EXPECT_EQ(Text(At(merged.Json(), "settings")),
            R"({"demo":true,"address":"Hauptstraße 1, München"})");
  auto me = api.Call("GET", "/api/me", &owner);
  EXPECT_EQ(Text(At(me.Json(), "is_demo")), "true");

  auto withPassword = api.Call(
      "PUT", path, &owner,
      R"({"caldav":{"url":"https://cal.example/dav","username":"kanzlei","password":"geheim!"}})");
  ASSERT_EQ(withPassword.status, 200);
  EXPECT_EQ(withPassword.body.find("geheim"), std::string::npos);
  EXPECT_NE(
      withPassword.body.find(
          R"("caldav":{"password":"********","url":"https://cal.example/dav","username":"kanzlei"})"),
      std::string::npos)
      << withPassword.body;
  std::string raw = stored();
  EXPECT_EQ(raw.find("geheim"), std::string::npos);
  EXPECT_NE(raw.find("enc:v1:"), std::string::npos);
  auto audit = LastAudit(tenant, "settings");
  EXPECT_EQ(audit->action, "update");
  EXPECT_EQ(audit->new_values.find("geheim"), std::string::npos);
  EXPECT_NE(audit->new_values.find("********"), std::string::npos);

  // A document read back and sent again keeps the stored password.
  auto readBack = api.Call("GET", "/api/tenants/" + tenant.ToString(), &owner);
  std::string settings = Text(At(readBack.Json(), "settings"));
  ASSERT_EQ(api.Call("PUT", path, &owner, settings).status, 200);
  EXPECT_EQ(stored(), raw);

  // Nested objects are replaced whole, not merged.
  auto replaced = api.Call("PUT", path, &owner, R"({"caldav":{"sync_enabled":false}})");
  EXPECT_NE(replaced.body.find(R"("caldav":{"sync_enabled":false})"), std::string::npos)
      << replaced.body;
  EXPECT_EQ(stored().find("enc:v1:"), std::string::npos);

  for (std::string demo : {R"({"demo":"true"})", R"({"demo":null})"}) {
    ASSERT_EQ(api.Call("PUT", path, &owner, demo).status, 200);
    auto me = api.Call("GET", "/api/me", &owner);
    EXPECT_EQ(Text(At(me.Json(), "is_demo")), "false") << demo;
  }
  EXPECT_NE(stored().find("\"demo\": null"), std::string::npos) << stored();
}

// Two requests sent at the same moment, each on a connection opened beforehand.
struct Call {
  std::string method, target;
  const User* user;
  std::string body;
};
std::array<test::HttpResponse, 2> Together(const std::array<Call, 2>& calls) {
  std::array<test::HttpResponse, 2> answers;
  std::latch start(2);
  std::array<std::thread, 2> threads;
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      test::Client client(static_cast<std::uint16_t>(Api::Get().port()));
      bool connected = client.Connect().has_value();
      start.arrive_and_wait();
      if (!connected) return;
      auto r = client.Request(calls[i].method, calls[i].target,
                              {{"Authorization", "Bearer " + calls[i].user->token}}, calls[i].body);
      if (r) answers[i] = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

// A tenant claims a domain only with its saver's own address in it, one tenant at most holds
// a domain, and only held claims assign anyone.
TEST(Tenants, DomainClaims) {
  auto& api = Api::Get();
  auto a = NewFirm("claims-a");
  auto b = NewFirm("claims-b");
  auto c = NewFirm("claims-c");
  std::string dom_a = FreshDomain("a"), dom_b = FreshDomain("b");
  SetEmail(a.owner, "chef@" + dom_a);
  SetEmail(b.owner, "Chefin@" + dom_b);
  SetEmail(c.owner, "abtrünnig@" + dom_b);
  auto partner = api.NewUser("claims-partner");
  Join(partner, b.tenant, "partner");
  auto save = [&](const User& who, const core::Uuid& tenant, const std::string& domains) {
    return api.Call("PUT", "/api/tenants/" + tenant.ToString() + "/settings", &who,
                    R"({"auto_assign_domains":)" + domains + "}");
  };
  auto join = [&](std::string_view name, const std::string& domain) {
    auto u = api.NewUser(name);
    SetEmail(u, std::string(name) + "@" + domain);
    auto r = api.Call("POST", "/api/tenants/auto-assign", &u,
                      R"({"email":")" + std::string(name) + "@" + domain + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Text(At(r.Json(), "assigned")) == "true" ? Text(At(r.Json(), "tenant_id")) : "";
  };
  std::string upper_b = dom_b;
  for (auto& ch : upper_b) ch = static_cast<char>(std::toupper(ch));

  struct Case {
    std::string name;
    const User* who;
    core::Uuid tenant;
    std::string domains;
    int status;
    std::string error;
  } cases[] = {
      {"another firm's domain", &a.owner, a.tenant, "[\"" + dom_b + "\"]", 403,
       "domain does not match your email address"},
      {"own domain among a foreign one", &a.owner, a.tenant,
       "[\"" + dom_a + "\",\"" + dom_b + "\"]", 403, "domain does not match your email address"},
      {"a partner's address elsewhere", &partner, b.tenant, "[\"" + dom_b + "\"]", 403,
       "domain does not match your email address"},
      {"own domain in another letter case", &b.owner, b.tenant, "[\"" + upper_b + "\"]", 200, ""},
      {"kept by a partner", &partner, b.tenant, "{\"" + dom_b + "\":true}", 200, ""},
      {"claimed by another tenant", &c.owner, c.tenant, "[\"" + dom_b + "\"]", 409,
       "domain already claimed"},
      {"own domain", &a.owner, a.tenant, "[\"" + dom_a + "\"]", 200, ""},
  };
  for (const auto& k : cases) {
    auto r = save(*k.who, k.tenant, k.domains);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    if (k.status != 200) {
      EXPECT_EQ(r.body, "{\"error\":\"" + k.error + "\"}\n") << k.name;
    }
  }
  EXPECT_EQ(join("neu", dom_b), b.tenant.ToString());
  EXPECT_EQ(join("gross", upper_b), b.tenant.ToString());

  // A document stored before the rules keeps its text but assigns nobody.
  std::string dom_old = FreshDomain("old");
  std::string planted = R"({"auto_assign_domains":[")" + dom_b + R"(",")" + dom_old + R"("]})";
  ASSERT_TRUE(
      api.db().Query("UPDATE tenants SET settings = $1::jsonb WHERE id = $2", planted, a.tenant));
  EXPECT_EQ(join("zweiter", dom_b), b.tenant.ToString());
  EXPECT_EQ(join("alt", dom_old), "");
  EXPECT_NE(Scalar("SELECT settings::text FROM tenants WHERE id = $1", db::MakeParams(a.tenant))
                .find(dom_old),
            std::string::npos);

  // Leaving a domain out releases it.
  ASSERT_EQ(save(b.owner, b.tenant, "[]").status, 200);
  EXPECT_EQ(join("frei", dom_b), "");
  ASSERT_EQ(save(c.owner, c.tenant, "[\"" + dom_b + "\"]").status, 200);
  EXPECT_EQ(join("dritter", dom_b), c.tenant.ToString());
}

// Two firms claiming one domain at the same moment: exactly one holds it.
TEST(Tenants, DomainClaimRace) {
  for (int round = 0; round < 20; ++round) {
    std::string domain = FreshDomain("race");
    auto a = NewFirm("claim-race-a");
    auto b = NewFirm("claim-race-b");
    SetEmail(a.owner, "a@" + domain);
    SetEmail(b.owner, "b@" + domain);
    std::string body = R"({"auto_assign_domains":[")" + domain + "\"]}";
    auto answers =
        Together({{{"PUT", "/api/tenants/" + a.tenant.ToString() + "/settings", &a.owner, body},
                   {"PUT", "/api/tenants/" + b.tenant.ToString() + "/settings", &b.owner, body}}});
    std::multiset<int> statuses{answers[0].status, answers[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << "round " << round;
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM tenant_domains WHERE domain = $1", db::MakeParams(domain)),
        "1");
  }
}

// Two owners demote or remove each other at the same moment: exactly one wins, and the tenant
// keeps an owner.
TEST(Tenants, OwnersRacingEachOtherKeepAnOwner) {
  auto& api = Api::Get();
  struct Race {
    std::string method, body, refusal;
    // When the winner was quicker than the loser's own role check, the loser is no owner any
    // more: removed, a non-member may not remove others.
    std::string late_refusal;
  } races[] = {{"PUT", R"({"role":"partner"})", "cannot demote the last owner", ""},
               {"DELETE", "", "failed to remove member", "insufficient permissions"}};
  for (const auto& race : races) {
    for (int round = 0; round < 50; ++round) {
      auto firm = NewFirm("race");
      auto second = api.NewUser("race-second");
      ASSERT_TRUE(Join(second, firm.tenant, "owner"));
      std::string members = "/api/tenants/" + firm.tenant.ToString() + "/members/";
      std::string suffix = race.method == "PUT" ? "/role" : "";
      auto answers = Together(
          {{{race.method, members + second.id.ToString() + suffix, &firm.owner, race.body},
            {race.method, members + firm.owner.id.ToString() + suffix, &second, race.body}}});
      int won = 0;
      for (const auto& a : answers) {
        if (a.status == 200) {
          ++won;
        } else if (a.status == 403 && !race.late_refusal.empty()) {
          EXPECT_EQ(a.body, "{\"error\":\"" + race.late_refusal + "\"}\n") << race.method;
        } else {
          EXPECT_EQ(a.status, 400) << race.method << " round " << round;
          EXPECT_EQ(a.body, "{\"error\":\"" + race.refusal + "\"}\n") << race.method;
        }
      }
      EXPECT_EQ(won, 1) << race.method << " round " << round;
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_tenants WHERE tenant_id = $1 AND role = 'owner'",
                       db::MakeParams(firm.tenant)),
                "1")
          << race.method << " round " << round;
    }
  }
}

// Header text that is not valid UTF-8 reaches the audit log cleaned, so the write is audited.
TEST(AuditLog, HeaderTextIsCleaned) {
  auto& api = Api::Get();
  auto firm = NewFirm("headers");
  std::string long_agent = testsupport::Repeat("é", 400);  // 800 bytes
  struct Case {
    std::string name, header, value, column, stored;
  } cases[] = {
      {"user agent", "User-Agent", "evil\xff", "user_agent", "evil\uFFFD"},
      {"forwarded address", "X-Forwarded-For", "10.0.0.\xff", "ip_address", "10.0.0.\uFFFD"},
      {"a cut sequence", "User-Agent", "ok \xe2\x82", "user_agent", "ok \uFFFD\uFFFD"},
      {"long user agent", "User-Agent", long_agent, "user_agent", long_agent.substr(0, 512)},
      {"long agent cut between characters", "User-Agent", "x" + long_agent, "user_agent",
       "x" + long_agent.substr(0, 510)},
  };
  int number = 0;
  for (const auto& c : cases) {
    auto r = api.Call(
        "POST", "/api/cases", &firm.owner,
        R"({"case_number":"H )" + std::to_string(++number) + R"(/26","title":")" + c.name + "\"}",
        {{c.header, c.value}});
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    auto id = Text(At(r.Json(), "id"));
    EXPECT_EQ(Scalar("SELECT " + c.column + " FROM audit_log WHERE entity_id = $1::uuid",
                     db::MakeParams(id)),
              c.stored)
        << c.name;
  }
}

TEST(AuditLog, ListFiltersAndBounds) {
  auto& api = Api::Get();
  auto owner = api.NewUser("auditor");
  auto tenant = api.NewTenant(owner, "Audit OHG");
  std::string path = "/api/tenants/" + tenant.ToString() + "/settings";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(api.Call("PUT", path, &owner, "{\"n\":" + std::to_string(i) + "}").status, 200);
  }
  auto all = api.Call("GET", "/api/audit-log", &owner);
  ASSERT_EQ(all.status, 200) << all.body;
  auto j = all.Json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "limit", "page", "total"}));
  EXPECT_EQ(Text(At(j, "total")), "4");
  EXPECT_EQ(Text(At(j, "limit")), "0");
  EXPECT_EQ(Text(At(j, "page")), "0");
  ASSERT_EQ(At(j, "entries").items.size(), 4u);
  const Node& newest = At(j, "entries").items[0];
  EXPECT_EQ(Text(At(newest, "new_values")), R"({"n":2})");
  EXPECT_EQ(At(newest, "old_values").kind, Node::Kind::kNull) << "omitted when null";
  EXPECT_EQ(Text(At(At(j, "entries").items[3], "entity_type")), "tenant");

  struct Case {
    std::string query;
    int entries;
    std::string limit;
    int status;
  } cases[] = {
      {"?entity_type=settings", 3, "0", 200},
      {"?entity_type=settings&limit=2&page=2", 1, "2", 200},
      {"?limit=500", 4, "500", 200},
      {"?entity_id=not-a-uuid", 4, "0", 200},
      {"?entity_id=" + core::Uuid::NewV4().ToString(), 0, "0", 200},
      {"?user_id=" + owner.id.ToString(), 4, "0", 200},
      {"?to=2000-01-01", 0, "0", 200},
      {"?from=2000-01-01T00:00:00Z", 4, "0", 200},
  };
  for (const auto& c : cases) {
    auto r = api.Call("GET", "/api/audit-log" + c.query, &owner);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "{\"error\":\"failed to fetch audit log\"}\n");
      continue;
    }
    auto body = r.Json();
    EXPECT_EQ(At(body, "entries").items.size(), static_cast<std::size_t>(c.entries)) << c.query;
    EXPECT_EQ(At(body, "entries").kind, Node::Kind::kArray) << c.query;
    EXPECT_EQ(Text(At(body, "limit")), c.limit) << c.query;
  }
}

// The time bounds are a day or an RFC 3339 instant; any other text is the client's mistake,
// answered before the database sees it, and leaves no error in the log.
TEST(AuditLog, TimeBoundsAreDaysOrInstants) {
  auto& api = Api::Get();
  auto owner = api.NewUser("audit-bounds");
  api.NewTenant(owner, "Audit Bounds KG");
  struct Case {
    std::string query;
    int status;
    std::string error;  // of a refusal
    int entries = 0;    // of an answer: the tenant's creation is its one entry
  } const cases[] = {
      {"?from=not-a-date", 400, "invalid from (use YYYY-MM-DD or RFC 3339)"},
      {"?to=2024-13-45", 400, "invalid to (use YYYY-MM-DD or RFC 3339)"},
      {"?from=2024-02-30", 400, "invalid from (use YYYY-MM-DD or RFC 3339)"},
      {"?from=2024-1-1", 400, "invalid from (use YYYY-MM-DD or RFC 3339)"},
      {"?from=2024-01-01T10:00:00", 400, "invalid from (use YYYY-MM-DD or RFC 3339)"},  // no zone
      {"?to=2024-01-01T25:00:00Z", 400, "invalid to (use YYYY-MM-DD or RFC 3339)"},
      {"?to=infinity", 400, "invalid to (use YYYY-MM-DD or RFC 3339)"},
      {"?from=2000-01-01&to=now", 400, "invalid to (use YYYY-MM-DD or RFC 3339)"},
      {"?from=2000-01-01", 200, "", 1},
      {"?to=2000-01-01", 200, "", 0},
      {"?from=2000-01-01T00:00:00Z&to=9999-12-31T23:59:59.999999%2B14:00", 200, "", 1},
      {"?from=9999-12-31", 200, "", 0},
      {"?to=0001-01-01T00:00:00-01:00", 200, "", 0},
  };
  // The request lines of this route so far: each request's own line follows any error line
  // it caused, so once all of this test's are in, so are its errors.
  auto logged = [&] {
    std::size_t n = 0;
    for (const auto& line : api.server().Lines()) {
      n += line.find("\"msg\":\"request\"") != std::string::npos &&
           line.find("\"path\":\"/api/audit-log\"") != std::string::npos;
    }
    return n;
  };
  const std::size_t before = logged();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api.Call("GET", "/api/audit-log" + c.query, &owner);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, testsupport::ErrorBody(c.error));
      continue;
    }
    auto body = r.Json();
    EXPECT_EQ(At(body, "entries").items.size(), static_cast<std::size_t>(c.entries));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (logged() < before + std::size(cases) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(logged(), before + std::size(cases));
  for (const auto& line : api.server().Lines()) {
    const bool error = line.find("\"level\":\"ERROR\"") != std::string::npos;
    EXPECT_FALSE(error && line.find("audit") != std::string::npos) << line;
  }
}

// Five creations per user within 24 hours, counted in the database: eight at once over two
// instances create exactly five, another user is not held back, and a creation older than
// 24 hours no longer counts.
TEST(Tenants, CreationsPerUserAreBoundPerDayOverAllInstances) {
  auto& api = Api::Get();
  auto other_instance = testsupport::ServerProcess::Start(Api::BaseEnv());
  ASSERT_NE(other_instance, nullptr);
  const int ports[] = {api.port(), other_instance->port()};
  auto user = api.NewUser("founder");
  auto create = [&](int port, const User& u) {
    return Api::CallPort(port, "POST", "/api/tenants", {{"Authorization", "Bearer " + u.token}},
                         R"({"name":"Gründung","slug":"g"})");
  };
  const std::string refused = testsupport::ErrorBody("too many tenants created today");

  std::vector<testsupport::Response> answers(8);
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = create(ports[i % 2], user);
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& r : answers) {
    if (r.status == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, refused);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(created, 5);
  const auto owned = [&] {
    return Scalar("SELECT count(*) FROM user_tenants WHERE user_id = $1 AND role = 'owner'",
                  db::MakeParams(user.id));
  };
  EXPECT_EQ(owned(), "5");
  for (int port : ports) EXPECT_EQ(create(port, user).status, 429);
  EXPECT_EQ(create(ports[1], api.NewUser("second founder")).status, 201);

  // The oldest creation leaves the window: one more, and then no more.
  Scalar(
      "UPDATE tenant_creations SET created_at = now() - interval '24 hours 1 second' "
      "WHERE tenant_id = (SELECT tenant_id FROM tenant_creations WHERE created_by = $1 "
      "ORDER BY created_at LIMIT 1) RETURNING 1",
      db::MakeParams(user.id));
  EXPECT_EQ(create(ports[0], user).status, 201);
  EXPECT_EQ(create(ports[1], user).status, 429);
  EXPECT_EQ(owned(), "6");
}

}  // namespace

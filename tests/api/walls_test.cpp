// Who may change and who may see a file: assignment-enforced editing (a tenant setting) and
// ethical walls (a restricted case exists only for its assignees and the firm's owners).
#include <gtest/gtest.h>

#include <string>

#include "support/api.hpp"

namespace {

using testsupport::Api;
using testsupport::ErrorBody;
using testsupport::User;

// A firm with one member per role, and a case its owner opened.
struct Office {
  testsupport::Firm firm = testsupport::NewFirm("Kanzlei Wand");
  User partner = Member("partner");
  User assigned = Member("associate");    // assigned to the case as "team"
  User unassigned = Member("associate");  // not assigned
  User secretary = Member("secretary");   // assigned, but may edit no case
  std::string case_id;

  Office() {
    auto r = Api::Get().Call("POST", "/api/cases", &firm.owner,
                             R"({"case_number":"W 1/27","title":"Wand"})");
    EXPECT_EQ(r.status, 201) << r.body;
    case_id = testsupport::IdOf(r).ToString();
    for (const User* u : {&assigned, &secretary}) Assign(*u, "team");
  }
  User Member(std::string_view role) {
    auto u = Api::Get().NewUser(std::string(role));
    EXPECT_TRUE(testsupport::Join(u, firm.tenant, role));
    return u;
  }
  void Assign(const User& u, std::string_view role) {
    auto r = Api::Get().Call(
        "POST", "/api/cases/" + case_id + "/assignments", &firm.owner,
        R"({"user_id":")" + u.id.ToString() + R"(","role":")" + std::string(role) + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  void AssignedEditing(bool on) {
    auto r = Api::Get().Call(
        "PUT", "/api/tenants/" + firm.tenant.ToString() + "/settings", &firm.owner,
        std::string(R"({"access":{"assigned_editing":)") + (on ? "true" : "false") + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  testsupport::Response Call(const User& u, std::string_view method, std::string target,
                             std::string body = "") {
    auto pos = target.find("{case}");
    if (pos != std::string::npos) target.replace(pos, 6, case_id);
    for (pos = body.find("{case}"); pos != std::string::npos; pos = body.find("{case}")) {
      body.replace(pos, 6, case_id);
    }
    return Api::Get().Call(method, target, &u, body);
  }
};

TEST(AssignedEditing, WritesToACaseNeedAnAssignmentOnlyWhenTheFirmAsksForIt) {
  Office o;
  auto party = o.Call(o.firm.owner, "POST", "/api/cases/{case}/parties", R"({"name":"Kläger"})");
  ASSERT_EQ(party.status, 201) << party.body;
  const std::string party_path = "/api/parties/" + testsupport::IdOf(party).ToString();

  struct Write {
    std::string method, target, body;
    int ok;
  } writes[] = {
      {"PUT", "/api/cases/{case}", R"({"title":"Wand II"})", 200},
      {"POST", "/api/cases/{case}/parties", R"({"name":"Beklagte"})", 201},
      {"PUT", party_path, R"({"name":"Klägerin"})", 200},
      {"POST", "/api/notes", R"({"case_id":"{case}","content":"Vermerk"})", 201},
      {"POST", "/api/cases/{case}/time-entries",
       R"({"date":"2027-01-04","duration_minutes":6,"description":"Lesen"})", 201},
  };
  struct Caller {
    const User* who;
    bool may_when_enforced;
  } callers[] = {
      {&o.partner, true},      // edit_all_cases
      {&o.assigned, true},     // edit_assigned_case and assigned
      {&o.unassigned, false},  // edit_assigned_case, not assigned
      {&o.secretary, false},   // assigned, but neither permission
  };
  const std::string refused = ErrorBody("not assigned to this case");
  for (bool enforced : {false, true}) {
    o.AssignedEditing(enforced);
    for (const auto& caller : callers) {
      for (const auto& w : writes) {
        auto r = o.Call(*caller.who, w.method, w.target, w.body);
        // Off, the gates of the route decide alone: a secretary may not write notes etc.
        // either way; only the assignment rule is compared here.
        if (!enforced || caller.may_when_enforced) {
          EXPECT_NE(r.body, refused) << enforced << " " << caller.who->email << " " << w.target;
          if (caller.who != &o.secretary) {
            EXPECT_EQ(r.status, w.ok) << caller.who->email << " " << w.target << " " << r.body;
          }
        } else {
          EXPECT_EQ(r.status, 403) << caller.who->email << " " << w.target << " " << r.body;
          EXPECT_EQ(r.body, refused) << w.target;
        }
      }
    }
  }

  // A case's creator is assigned to it as "responsible" and may edit it under the rule.
  auto own =
      o.Call(o.unassigned, "POST", "/api/cases", R"({"case_number":"W 2/27","title":"Eigen"})");
  ASSERT_EQ(own.status, 201) << own.body;
  const std::string own_id = testsupport::IdOf(own).ToString();
  auto list = o.Call(o.firm.owner, "GET", "/api/cases/" + own_id + "/assignments");
  EXPECT_NE(
      list.body.find(R"("user_id":")" + o.unassigned.id.ToString() + R"(","role":"responsible")"),
      std::string::npos)
      << list.body;
  EXPECT_EQ(o.Call(o.unassigned, "PUT", "/api/cases/" + own_id, R"({"title":"Eigen II"})").status,
            200);
}

TEST(Walls, OnlyTheResponsibleLawyerOwnersAndPartnersRaiseOrLowerAWall) {
  Office o;
  auto& api = Api::Get();
  auto responsible_case = o.Call(o.assigned, "POST", "/api/cases",
                                 R"({"case_number":"W 3/27","title":"Verantwortet"})");
  ASSERT_EQ(responsible_case.status, 201);
  struct Row {
    const User* who;
    std::string case_id;
    int status;
  } rows[] = {
      {&o.assigned, o.case_id, 403},  // assigned as "team" only
      {&o.unassigned, o.case_id, 403},
      {&o.assigned, testsupport::IdOf(responsible_case).ToString(), 200},  // its creator
      {&o.partner, o.case_id, 200},
      {&o.firm.owner, o.case_id, 200},
  };
  for (const auto& row : rows) {
    auto up = api.Call("PUT", "/api/cases/" + row.case_id, row.who, R"({"restricted":true})");
    EXPECT_EQ(up.status, row.status) << row.who->email << " " << up.body;
    if (row.status != 200) {
      EXPECT_EQ(
          up.body,
          ErrorBody("only the responsible lawyer, an owner or a partner can restrict a case"));
      continue;
    }
    EXPECT_EQ(testsupport::Text(testsupport::At(up.Json(), "restricted")), "true");
    auto audit = testsupport::LastAudit(o.firm.tenant, "case");
    ASSERT_TRUE(audit);
    EXPECT_NE(audit->new_values.find(R"("restricted": true)"), std::string::npos)
        << audit->new_values;
    // Lowered again by an owner, who sees every case.
    EXPECT_EQ(api.Call("PUT", "/api/cases/" + row.case_id, &o.firm.owner, R"({"restricted":false})")
                  .status,
              200);
  }
}

TEST(Walls, ListsCountsDashboardAndReportsLeaveTheWalledCaseOut) {
  Office o;
  auto& api = Api::Get();
  auto walled = o.Call(o.firm.owner, "POST", "/api/cases",
                       R"({"case_number":"W 9/27","title":"Geheimakte","restricted":true})");
  ASSERT_EQ(walled.status, 201) << walled.body;
  const std::string walled_id = testsupport::IdOf(walled).ToString();
  const std::string today = testsupport::Scalar("SELECT current_date::text");
  for (const auto& id : {o.case_id, walled_id}) {
    auto d = api.Call("POST", "/api/cases/" + id + "/deadlines", &o.firm.owner,
                      R"({"title":"Frist )" + id + R"(","due_date":")" + today + "\"}");
    ASSERT_EQ(d.status, 201) << d.body;
  }
  auto total = [&](const User& u, std::string_view query) {
    auto r = api.Call("GET", "/api/cases" + std::string(query), &u);
    EXPECT_EQ(r.status, 200) << r.body;
    return testsupport::Text(testsupport::At(r.Json(), "total"));
  };
  // The kept counts and a searched count alike; the owner sees both cases.
  EXPECT_EQ(total(o.unassigned, ""), "1");
  EXPECT_EQ(total(o.unassigned, "?search=W%20"), "1");
  EXPECT_EQ(total(o.partner, "?status=active"), "1");
  EXPECT_EQ(total(o.firm.owner, ""), "2");
  EXPECT_EQ(total(o.firm.owner, "?search=W%20"), "2");
  for (const std::string target :
       {"/api/cases", "/api/deadlines", "/api/dashboard", "/api/audit-log"}) {
    auto r = api.Call("GET", target, &o.partner);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.body.find(walled_id), std::string::npos) << target;
    EXPECT_EQ(r.body.find("Geheimakte"), std::string::npos) << target;
    auto mine = api.Call("GET", target, &o.firm.owner);
    EXPECT_NE(mine.body.find(walled_id), std::string::npos) << target;
  }
  const std::string year = today.substr(0, 4);
  auto opened = [&](const User& u) {
    auto r =
        api.Call("GET", "/api/reports/cases?from=" + year + "-01-01&to=" + year + "-12-31", &u);
    EXPECT_EQ(r.status, 200) << r.body;
    return testsupport::Text(testsupport::At(testsupport::At(r.Json(), "total"), "opened"));
  };
  EXPECT_EQ(opened(o.partner), "1");
  EXPECT_EQ(opened(o.firm.owner), "2");
  // Lowering the wall moves the case into the kept counts.
  ASSERT_EQ(
      api.Call("PUT", "/api/cases/" + walled_id, &o.firm.owner, R"({"restricted":false})").status,
      200);
  EXPECT_EQ(total(o.unassigned, ""), "2");
  EXPECT_EQ(total(o.firm.owner, ""), "2");
}

}  // namespace

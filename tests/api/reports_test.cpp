// The four reports over real HTTP with the server's clock fixed: the period and its edges,
// compliance figures, the capped list of missed deadlines and the per-user workload.
#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/clocked_server.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::ClockedServer;
using testsupport::ErrorBody;
using testsupport::Firm;
using testsupport::NewFirm;
using testsupport::Response;
using testsupport::Text;

constexpr std::string_view kNow = "2025-03-12T11:00:00Z";

void Exec(std::string_view sql, const db::Params& params) {
  auto done = Api::Get().db().Exec(sql, params);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

core::Uuid AddCase(const core::Uuid& tenant, std::string_view created_at,
                   std::string_view status = "active",
                   std::optional<std::string> type = std::nullopt,
                   std::optional<std::string> court = std::nullopt) {
  auto id = core::Uuid::NewV4();
  Exec(
      "INSERT INTO cases (id, tenant_id, case_number, title, case_type, court, status, metadata, "
      "created_at, updated_at) VALUES ($1, $2, 'AZ', 'Title', $3, $4, $5, '{}', $6, $6)",
      db::MakeParams(id, tenant, type, court, status, created_at));
  return id;
}

void AddDeadline(const core::Uuid& tenant, const core::Uuid& case_id, std::string_view due,
                 std::string_view status = "pending",
                 std::optional<std::string> completed_at = std::nullopt,
                 std::string_view title = "Frist") {
  Exec(
      "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
      "completed_at, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'manual', $6, $7, "
      "now(), now())",
      db::MakeParams(core::Uuid::NewV4(), tenant, case_id, title, due, status, completed_at));
}

Response Report(const Firm& f, std::string_view which, std::string_view query = "") {
  auto& server = ClockedServer::Get();
  server.SetNow(kNow);
  auto r = server.Call("GET", "/api/reports/" + std::string(which) + std::string(query), f.owner);
  EXPECT_EQ(r.status, 200) << which << query << " " << r.body;
  return r;
}

// The compact JSON of one member of an answer.
std::string Member(const Response& r, std::string_view key) { return Text(At(r.Json(), key)); }

TEST(Reports, CaseReportPeriodEdgesAndGroups) {
  auto firm = NewFirm("rep-cases");
  auto other = NewFirm("rep-cases-other");
  AddCase(other.tenant, "2025-01-15T10:00:00Z");
  // The default period runs from 2024-03-01 00:00:00 UTC to the end of 2025-03-12 UTC.
  AddCase(firm.tenant, "2024-02-29T23:59:59.999Z", "active", "Patent");
  AddCase(firm.tenant, "2024-03-01T00:00:00Z", "active", "Patent", "LG München I");
  AddCase(firm.tenant, "2025-01-01T00:00:00Z", "closed", std::nullopt, "LG München I");
  AddCase(firm.tenant, "2025-01-31T23:59:59.5Z", "archived", "Sonstiges");
  AddCase(firm.tenant, "2025-02-01T00:00:00Z", "active");
  AddCase(firm.tenant, "2025-03-12T23:59:59.9Z", "active", "Patent");
  AddCase(firm.tenant, "2025-03-13T00:00:00Z", "active");

  auto all = Report(firm, "cases");
  EXPECT_EQ(Member(all, "monthly"), R"([{"period":"2024-03","opened":1,"closed":0,"active":1},)"
                                    R"({"period":"2025-01","opened":2,"closed":2,"active":0},)"
                                    R"({"period":"2025-02","opened":1,"closed":0,"active":1},)"
                                    R"({"period":"2025-03","opened":1,"closed":0,"active":1}])");
  // Grouped by the stored type: no type and the stored "Sonstiges" are two rows.
  EXPECT_EQ(Member(all, "by_type"),
            R"([{"case_type":"Patent","count":2},{"case_type":"Sonstiges","count":2},)"
            R"({"case_type":"Sonstiges","count":1}])");
  EXPECT_EQ(Member(all, "by_court"), R"([{"court":"Ohne Gericht","count":3},)"
                                     R"({"court":"LG München I","count":2}])");
  EXPECT_EQ(Member(all, "total"), R"({"opened":5,"closed":2,"active":3})");

  // January whole, to its last fraction of a second; February 1 is outside.
  auto january = Report(firm, "cases", "?from=2025-01-01&to=2025-01-31");
  EXPECT_EQ(Member(january, "total"), R"({"opened":2,"closed":2,"active":0})");

  const std::string empty =
      R"({"monthly":[],"by_type":[],"by_court":[],"total":{"opened":0,"closed":0,"active":0}})"
      "\n";
  EXPECT_EQ(Report(firm, "cases", "?from=2025-02-01&to=2025-01-01").body, empty);
  EXPECT_EQ(Report(NewFirm("rep-none"), "cases").body, empty);

  auto& server = ClockedServer::Get();
  for (const char* q : {"?from=2025-13-01", "?to=2025-02-29", "?from=12.03.2025"}) {
    for (const char* which : {"cases", "deadlines", "workload", "billing"}) {
      auto r = server.Call("GET", "/api/reports/" + std::string(which) + q, firm.owner);
      EXPECT_EQ(r.status, 400) << which << q;
      EXPECT_EQ(r.body,
                ErrorBody(std::string(q).starts_with("?from") ? "invalid from (use YYYY-MM-DD)"
                                                              : "invalid to (use YYYY-MM-DD)"))
          << which << q;
    }
  }
}

TEST(Reports, DeadlineComplianceAndMissedList) {
  auto firm = NewFirm("rep-deadlines");
  auto c = AddCase(firm.tenant, "2025-01-01T00:00:00Z");
  // March (today is 2025-03-12): 3 met, 1 missed, 2 pending and one struck, which the
  // report leaves out.
  AddDeadline(firm.tenant, c, "2025-03-05", "completed", "2025-03-04T10:00:00Z");
  AddDeadline(firm.tenant, c, "2025-03-06", "completed", "2025-03-06T18:00:00Z");
  AddDeadline(firm.tenant, c, "2025-03-07", "completed");  // no completion time: met
  AddDeadline(firm.tenant, c, "2025-03-11", "pending", std::nullopt, "overdue");
  AddDeadline(firm.tenant, c, "2025-03-12", "pending");
  AddDeadline(firm.tenant, c, "2025-03-31", "pending");
  AddDeadline(firm.tenant, c, "2025-03-08", "struck");  // counts nowhere
  // February: completed late; April: pending only.
  AddDeadline(firm.tenant, c, "2025-02-03", "completed", "2025-02-04T09:00:00Z", "late");
  AddDeadline(firm.tenant, c, "2025-04-01", "pending");

  auto r = Report(firm, "deadlines", "?to=2025-04-30");
  EXPECT_EQ(
      Member(r, "monthly"),
      R"([{"period":"2025-02","total":1,"met":0,"missed":1,"pending":0,"compliance_rate":0},)"
      R"({"period":"2025-03","total":6,"met":3,"missed":1,"pending":2,"compliance_rate":75},)"
      R"({"period":"2025-04","total":1,"met":0,"missed":0,"pending":1,"compliance_rate":0}])");
  EXPECT_EQ(Member(r, "total"),
            R"({"total":8,"met":3,"missed":2,"pending":3,"compliance_rate":60})");
  const Node body = r.Json();
  const Node& missed = At(body, "missed");
  ASSERT_EQ(missed.items.size(), 2u);
  // Counted up to today, also for the one completed late.
  EXPECT_EQ(Text(At(missed.items[0], "title")), "late");
  EXPECT_EQ(Text(At(missed.items[0], "days_overdue")), "37");
  EXPECT_EQ(Text(At(missed.items[1], "due_date")), "2025-03-11");
  EXPECT_EQ(Text(At(missed.items[1], "days_overdue")), "1");
  EXPECT_EQ(testsupport::Keys(missed.items[1]),
            (std::vector<std::string>{"id", "title", "due_date", "case_id", "case_number",
                                      "case_title", "days_overdue"}));

  // 60 missed: the 50 earliest are listed, all are counted; a rate is not rounded.
  auto many = NewFirm("rep-many-missed");
  auto mc = AddCase(many.tenant, "2025-01-01T00:00:00Z");
  for (int i = 0; i < 60; ++i) {
    char due[16];
    std::snprintf(due, sizeof due, "2024-%02d-%02d", 4 + i / 28, 1 + i % 28);
    AddDeadline(many.tenant, mc, due);
  }
  AddDeadline(many.tenant, mc, "2024-04-02", "completed");
  auto m = Report(many, "deadlines");
  const Node mbody = m.Json();
  ASSERT_EQ(At(mbody, "missed").items.size(), 50u);
  EXPECT_EQ(Text(At(At(mbody, "missed").items.back(), "due_date")), "2024-05-22");
  EXPECT_EQ(Text(At(At(mbody, "total"), "missed")), "60");
  EXPECT_EQ(Text(At(At(mbody, "monthly").items[0], "compliance_rate")),
            "3.4482758620689653");  // 1 met of 29
}

TEST(Reports, WorkloadJoinsActiveCasesAndDeadlinesInFull) {
  auto firm = NewFirm("rep-workload");
  auto& api = Api::Get();
  auto two_cases = api.NewUser("wl-two");
  auto closed_only = api.NewUser("wl-closed");
  auto shared = api.NewUser("wl-shared");
  auto assign = [&](const core::Uuid& case_id, const testsupport::User& u) {
    Exec("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, 'lead')",
         db::MakeParams(case_id, u.id));
  };
  auto a1 = AddCase(firm.tenant, "2025-01-01T00:00:00Z");
  auto a2 = AddCase(firm.tenant, "2025-01-01T00:00:00Z");
  auto closed = AddCase(firm.tenant, "2025-01-01T00:00:00Z", "closed");
  assign(a1, two_cases);
  assign(a2, two_cases);
  assign(closed, closed_only);
  assign(a1, shared);
  AddDeadline(firm.tenant, closed, "2025-03-01");  // overdue
  AddDeadline(firm.tenant, closed, "2025-03-02", "completed", "2025-03-02T10:00:00Z");
  AddDeadline(firm.tenant, closed, "2025-03-03", "completed", "2025-03-20T10:00:00Z");
  AddDeadline(firm.tenant, closed, "2023-03-01");  // outside the period
  // Another firm's user on another firm's case is not listed.
  auto other = NewFirm("rep-workload-other");
  assign(AddCase(other.tenant, "2025-01-01T00:00:00Z"), other.owner);

  auto r = Report(firm, "workload", "?to=2025-03-15");
  const Node body = r.Json();
  std::map<std::string, std::string> rows;
  for (const auto& u : At(body, "users").items) {
    rows[Text(At(u, "user_id"))] = Text(At(u, "active_cases")) + " " + Text(At(u, "deadlines")) +
                                   " " + Text(At(u, "overdue")) + " " + Text(At(u, "completed"));
  }
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{two_cases.id.ToString(), "2 0 0 0"},
                                                      {closed_only.id.ToString(), "0 3 1 1"},
                                                      {shared.id.ToString(), "1 0 0 0"}}));
  EXPECT_EQ(Text(At(At(body, "users").items[0], "user_id")), two_cases.id.ToString());

  // A deadline on a case of two users counts for each.
  AddDeadline(firm.tenant, a1, "2025-03-10", "completed", "2025-03-09T10:00:00Z");
  auto again_answer = Report(firm, "workload", "?to=2025-03-15");
  auto again = again_answer.Json();
  for (const auto& u : At(again, "users").items) {
    if (Text(At(u, "user_id")) == closed_only.id.ToString()) continue;
    EXPECT_EQ(Text(At(u, "deadlines")), "1");
    EXPECT_EQ(Text(At(u, "completed")), "1");
  }
  EXPECT_EQ(Report(NewFirm("rep-workload-none"), "workload").body, "{\"users\":[]}\n");
}

TEST(Reports, BillingCountsCasesPerMonthAndType) {
  auto firm = NewFirm("rep-billing");
  AddCase(firm.tenant, "2025-01-10T00:00:00Z", "active", "Patent");
  AddCase(firm.tenant, "2025-01-20T00:00:00Z", "closed", "Patent");
  AddCase(firm.tenant, "2025-02-10T00:00:00Z", "archived");
  AddCase(firm.tenant, "2025-02-11T00:00:00Z", "active", "Sonstiges");
  AddCase(firm.tenant, "2025-02-12T00:00:00Z", "active");
  auto r = Report(firm, "billing");
  EXPECT_EQ(r.body,
            R"({"monthly":[{"period":"2025-01","cases_active":1,"cases_closed":1,"cases_new":2},)"
            R"({"period":"2025-02","cases_active":2,"cases_closed":1,"cases_new":3}],)"
            R"("by_type":[{"case_type":"Patent","active":1,"closed":1,"total":2},)"
            R"({"case_type":"Sonstiges","active":1,"closed":1,"total":2},)"
            R"({"case_type":"Sonstiges","active":1,"closed":0,"total":1}]})"
            "\n");
  EXPECT_EQ(Report(NewFirm("rep-billing-none"), "billing").body,
            "{\"monthly\":[],\"by_type\":[]}\n");
}

}  // namespace

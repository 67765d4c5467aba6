// The dashboard over real HTTP with the server's clock fixed, in the zone of the firm
// (Europe/Berlin): week boundaries, the seven-day windows and the activity list.
#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/clocked_server.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::ClockedServer;
using testsupport::Firm;
using testsupport::NewFirm;
using testsupport::Text;

void Exec(std::string_view sql, const db::Params& params) {
  auto done = Api::Get().db().Exec(sql, params);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

core::Uuid AddCase(const core::Uuid& tenant, std::string_view number, std::string_view status,
                   std::string_view created_at = "2020-01-01T00:00:00Z") {
  auto id = core::Uuid::NewV4();
  Exec(
      "INSERT INTO cases (id, tenant_id, case_number, title, status, metadata, created_at, "
      "updated_at) VALUES ($1, $2, $3, $3 || ' title', $4, '{}', $5, $5)",
      db::MakeParams(id, tenant, number, status, created_at));
  return id;
}

void AddDeadline(const core::Uuid& tenant, const core::Uuid& case_id, std::string_view title,
                 std::string_view due, std::string_view status = "pending") {
  Exec(
      "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
      "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'manual', $6, now(), now())",
      db::MakeParams(core::Uuid::NewV4(), tenant, case_id, title, due, status));
}

Node Dashboard(const Firm& f, std::string_view now, testsupport::Response& keep) {
  auto& server = ClockedServer::Get();
  server.SetNow(now);
  keep = server.Call("GET", "/api/dashboard", f.owner);
  EXPECT_EQ(keep.status, 200) << keep.body;
  return keep.Json();
}

std::string Counts(const Node& summary, std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* k : keys) out += (out.empty() ? "" : " ") + Text(At(summary, k));
  return out;
}

std::vector<std::string> Titles(const Node& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(Text(At(item, "title")));
  return out;
}

TEST(Dashboard, DeadlineBucketsFollowTheLocalWeek) {
  struct Case {
    const char* name;
    const char* now;
    std::vector<std::pair<const char*, const char*>> deadlines;  // due date, status
    const char* counts;  // overdue, this week, next week, later
    std::vector<std::string> upcoming;
  } cases[] = {
      {"Wednesday 2025-03-12",
       "2025-03-12T11:00:00Z",
       {{"2025-03-11", "pending"},
        {"2025-03-11", "completed"},
        {"2025-03-12", "pending"},
        {"2025-03-16", "pending"},
        {"2025-03-17", "pending"},
        {"2025-03-19", "pending"},
        {"2025-03-20", "pending"},
        {"2025-03-23", "pending"},
        {"2025-03-24", "pending"},
        {"2025-03-13", "completed"}},
       "1 2 4 1",
       {"2025-03-12", "2025-03-16", "2025-03-17", "2025-03-19"}},
      // 23:30 UTC on Saturday is already Sunday 2025-03-16 in Berlin.
      {"Sunday 2025-03-16",
       "2025-03-15T23:30:00Z",
       {{"2025-03-15", "pending"},
        {"2025-03-16", "pending"},
        {"2025-03-23", "pending"},
        {"2025-03-24", "pending"},
        {"2025-03-30", "pending"},
        {"2025-03-31", "pending"}},
       "1 2 2 1",
       {"2025-03-16", "2025-03-23"}},
      {"Saturday 2025-03-15",
       "2025-03-15T12:00:00Z",
       {{"2025-03-16", "pending"},
        {"2025-03-17", "pending"},
        {"2025-03-23", "pending"},
        {"2025-03-24", "pending"}},
       "0 1 2 1",
       {"2025-03-16", "2025-03-17"}},
  };
  for (const auto& c : cases) {
    auto firm = NewFirm("dash-weeks");
    auto case_id = AddCase(firm.tenant, "AZ 1/25", "closed");
    for (const auto& [due, status] : c.deadlines) {
      AddDeadline(firm.tenant, case_id, due, due, status);
    }
    testsupport::Response keep;
    Node d = Dashboard(firm, c.now, keep);
    EXPECT_EQ(Counts(At(d, "deadline_summary"),
                     {"overdue_count", "due_this_week", "due_next_week", "ok_count"}),
              c.counts)
        << c.name;
    const Node& upcoming = At(d, "upcoming_deadlines");
    EXPECT_EQ(Titles(upcoming), c.upcoming) << c.name;
    ASSERT_FALSE(upcoming.items.empty());
    const Node& first = upcoming.items.front();
    EXPECT_EQ(testsupport::Keys(first),
              (std::vector<std::string>{"id", "title", "due_date", "case_id", "case_number",
                                        "case_title", "status"}));
    EXPECT_EQ(Text(At(first, "case_number")), "AZ 1/25");
    EXPECT_EQ(Text(At(first, "case_title")), "AZ 1/25 title");
    EXPECT_EQ(Text(At(first, "status")), "pending");
  }
}

TEST(Dashboard, CasesThisMonthAndTheComingWeeksAppointments) {
  auto firm = NewFirm("dash-cases");
  auto other = NewFirm("dash-other");
  // The month began at 2025-02-28T23:00:00Z in Berlin.
  auto active = AddCase(firm.tenant, "A 1", "active", "2025-03-01T10:00:00Z");
  AddCase(firm.tenant, "A 2", "active", "2025-02-28T22:30:00Z");
  AddCase(firm.tenant, "A 3", "active", "2025-02-28T23:30:00Z");
  AddCase(firm.tenant, "Archived", "archived", "2025-03-05T10:00:00Z");
  AddCase(firm.tenant, "Closed", "closed", "2025-03-05T10:00:00Z");
  AddCase(other.tenant, "Theirs", "active", "2025-03-05T10:00:00Z");

  auto appointment = [&](std::string_view title, std::string_view start,
                         std::optional<core::Uuid> case_id, std::optional<std::string> location) {
    Exec(
        "INSERT INTO appointments (id, tenant_id, case_id, title, start_at, location, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5, $6, now(), now())",
        db::MakeParams(core::Uuid::NewV4(), firm.tenant, case_id, title, start, location));
  };
  // Now is 12:00 in Berlin; the window ends when 2025-03-19 begins there.
  appointment("an hour ago", "2025-03-12T10:00:00Z", active, "Saal 1");
  appointment("now", "2025-03-12T11:00:00Z", std::nullopt, std::nullopt);
  appointment("last minute", "2025-03-18T22:59:59Z", active, "Saal 2");
  appointment("too late", "2025-03-18T23:00:00Z", active, std::nullopt);

  testsupport::Response keep;
  Node d = Dashboard(firm, "2025-03-12T11:00:00Z", keep);
  EXPECT_EQ(Counts(At(d, "case_summary"), {"active_count", "new_this_month", "closed_count"}),
            "3 3 2");
  const Node& appts = At(d, "upcoming_appointments");
  EXPECT_EQ(Titles(appts), (std::vector<std::string>{"now", "last minute"}));
  ASSERT_EQ(appts.items.size(), 2u);
  EXPECT_EQ(appts.items[0].Find("case_number")->kind, Node::Kind::kNull);
  EXPECT_EQ(appts.items[0].Find("location")->kind, Node::Kind::kNull);
  EXPECT_EQ(Text(At(appts.items[1], "case_number")), "A 1");
  EXPECT_EQ(Text(At(appts.items[1], "start_at")), "2025-03-18T22:59:59Z");
}

TEST(Dashboard, TenNewestEventsByDateOrCreation) {
  auto firm = NewFirm("dash-activity");
  auto case_id = AddCase(firm.tenant, "AZ 5/25", "active");
  // Events of day 1..15; every third has no date and counts by its creation time.
  for (int day = 1; day <= 15; ++day) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2025-02-%02dT09:00:00Z", day);
    const bool dated = day % 3 != 0;
    Exec(
        "INSERT INTO case_events (id, tenant_id, case_id, event_type, title, event_date, "
        "metadata, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, '{}', $7, $7)",
        db::MakeParams(core::Uuid::NewV4(), firm.tenant, case_id,
                       dated ? std::optional<std::string>("note_added") : std::nullopt,
                       "day " + std::to_string(day),
                       dated ? std::optional<std::string>(stamp) : std::nullopt,
                       dated ? std::string("2025-01-01T00:00:00Z") : std::string(stamp)));
  }
  testsupport::Response keep;
  Node d = Dashboard(firm, "2025-03-12T11:00:00Z", keep);
  const Node& activity = At(d, "recent_activity");
  EXPECT_EQ(Titles(activity),
            (std::vector<std::string>{"day 15", "day 14", "day 13", "day 12", "day 11", "day 10",
                                      "day 9", "day 8", "day 7", "day 6"}));
  const Node& undated = activity.items[0];
  EXPECT_EQ(testsupport::Keys(undated),
            (std::vector<std::string>{"id", "event_type", "title", "case_id", "case_number",
                                      "event_date"}));
  EXPECT_EQ(undated.Find("event_type")->kind, Node::Kind::kNull);
  EXPECT_EQ(undated.Find("event_date")->kind, Node::Kind::kNull);
  EXPECT_EQ(Text(At(activity.items[1], "event_date")), "2025-02-14T09:00:00Z");
  EXPECT_EQ(Text(At(activity.items[1], "case_number")), "AZ 5/25");
}

TEST(Dashboard, EmptyTenantAnswersZerosAndEmptyLists) {
  auto busy = NewFirm("dash-busy");
  auto case_id = AddCase(busy.tenant, "AZ 1/25", "active", "2025-03-02T10:00:00Z");
  AddDeadline(busy.tenant, case_id, "theirs", "2025-03-12");
  auto empty = NewFirm("dash-empty");
  testsupport::Response keep;
  Dashboard(empty, "2025-03-12T11:00:00Z", keep);
  EXPECT_EQ(keep.body,
            "{\"deadline_summary\":{\"overdue_count\":0,\"due_this_week\":0,\"due_next_week\":0,"
            "\"ok_count\":0},\"case_summary\":{\"active_count\":0,\"new_this_month\":0,"
            "\"closed_count\":0},\"upcoming_deadlines\":[],\"upcoming_appointments\":[],"
            "\"recent_activity\":[]}\n");
}

}  // namespace

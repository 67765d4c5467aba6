// Reference data changed while several instances run over one database: each instance
// follows the data version and computes with the change within seconds, never from a cache
// of the data before it; a read that fails is refused and never cached. Years 2096 to 2098
// are read by no other test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/api.hpp"

namespace {

using testsupport::Api;
using testsupport::At;
using testsupport::ServerProcess;
using testsupport::Text;

constexpr auto kWithin = std::chrono::seconds(5);

std::string Unique(std::string_view prefix) {
  return std::string(prefix) + "-" + core::Uuid::NewV4().ToString().substr(0, 8);
}

void Exec(std::string_view sql, const auto&... args) {
  auto done = Api::Get().db().Query(sql, args...);
  ASSERT_TRUE(done.has_value()) << (done ? "" : done.error().message());
}

std::string One(std::string_view sql, const auto&... args) {
  auto rows = Api::Get().db().Query(sql, args...);
  EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "" : rows.error().message());
  return rows && rows->size() == 1 ? std::string(rows->Text(0, 0)) : std::string();
}

// The shared server and a second instance over the same database, and a tenant to ask as.
class ReferenceCaches : public ::testing::Test {
 protected:
  void SetUp() override {
    second_ = ServerProcess::Start(Api::BaseEnv());
    ASSERT_NE(second_, nullptr);
    ports_ = {api_.port(), second_->port()};
  }

  // One calculation on one instance: "due_date|calendar|completeness" of its only deadline,
  // or the status and body of any other answer.
  std::string Calculate(int port, const std::string& body) {
    auto r = Api::CallPort(
        port, "POST", "/api/deadlines/calculate",
        {{"Authorization", "Bearer " + user_.token}, {"X-Tenant-ID", tenant_.ToString()}}, body);
    if (r.status != 200) return std::to_string(r.status) + " " + r.body;
    auto json = r.Json();
    const auto& d = At(json, "deadlines").items;
    if (d.size() != 1) return "deadlines: " + r.body;
    const bool incomplete = r.body.find("\"calendar_incomplete\":true") != std::string::npos;
    return Text(At(d[0], "due_date")) + "|" + Text(At(json, "calendar")) + "|" +
           (incomplete ? "incomplete" : "complete");
  }

  // Each instance answers `want` within kWithin of the change; how long each took is kept
  // as a property of the test (--gtest_output=xml).
  void ExpectEverywhereSoon(const std::string& body, const std::string& want,
                            std::chrono::steady_clock::time_point changed) {
    ++changes_;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const int port = ports_[i];
      std::string got;
      while ((got = Calculate(port, body)) != want &&
             std::chrono::steady_clock::now() - changed < kWithin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(got, want) << "port " << port << ", " << body;
      RecordProperty("change" + std::to_string(changes_) + "_instance" + std::to_string(i + 1) +
                         "_seen_after_ms",
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - changed)
                                          .count()));
    }
  }

  // Both instances compute `want` now: their caches hold the data before the change.
  void ExpectEverywhereNow(const std::string& body, const std::string& want) {
    for (int port : ports_) EXPECT_EQ(Calculate(port, body), want) << "port " << port;
  }

  int InsertType(const std::string& code, const std::string& calendar) {
    return std::stoi(
        One("INSERT INTO proceeding_types (code, name, jurisdiction, default_color, sort_order, "
            "default_calendar) VALUES ($1, $1, 'DE', '#336699', 10, $2) RETURNING id",
            code, calendar));
  }
  std::string InsertRule(int type, int days) {
    return One(
        "INSERT INTO deadline_rules (proceeding_type_id, name, is_mandatory, duration_value, "
        "duration_unit, sequence_order, is_spawn) VALUES ($1, 'Frist', true, $2, 'days', 1, false) "
        "RETURNING id::text",
        type, days);
  }

  Api& api_ = Api::Get();
  testsupport::User user_ = api_.NewUser("caches");
  core::Uuid tenant_ = api_.NewTenant(user_, "Caches");
  std::unique_ptr<ServerProcess> second_;
  std::vector<int> ports_;
  int changes_ = 0;
};

// A holiday row, an office's closing day and a year declared complete, each added while
// both instances hold the year in their caches.
TEST_F(ReferenceCaches, HolidaysAddedWhileRunningMoveDatesEverywhere) {
  struct Case {
    const char* calendar;
    const char* trigger;
    const char* before;  // due date|calendar|completeness with the cached year
    std::vector<std::string> change;
    const char* after;
  } cases[] = {
      {"DE",
       "2097-03-13",  // Wednesday, one day to Thursday
       "2097-03-14|DE|complete",
       {"INSERT INTO holidays (date, name, country, holiday_type) "
        "VALUES ('2097-03-14', 'Gerichtsfeiertag', 'DE', 'public_holiday')"},
       "2097-03-15|DE|complete"},
      {"EPO",
       "2098-03-12",  // Wednesday, one day to Thursday; the year is not declared complete
       "2098-03-13|EPO|incomplete",
       {"INSERT INTO holidays (date, name, country, holiday_type, calendar) "
        "VALUES ('2098-03-13', 'Office closed', 'EPO', 'closure', 'EPO')",
        "INSERT INTO holiday_calendar_years (calendar, year, source) "
        "VALUES ('EPO', 2098, 'notice')"},
       "2098-03-14|EPO|complete"},
  };
  int type = InsertType(Unique("caches"), "DE");
  const std::string rule = InsertRule(type, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calendar);
    const std::string body = std::string("{\"proceeding_type\":\"x\",\"trigger_event_date\":\"") +
                             c.trigger + "\",\"calendar\":\"" + c.calendar +
                             "\",\"selected_rule_ids\":[\"" + rule + "\"]}";
    ExpectEverywhereNow(body, c.before);
    ExpectEverywhereNow(body, c.before);  // and from the cache
    for (const auto& sql : c.change) Exec(sql);
    ExpectEverywhereSoon(body, c.after, std::chrono::steady_clock::now());
  }
}

// The rule tree and the proceeding type are read as they are now by every instance.
TEST_F(ReferenceCaches, RuleTreesAndProceedingTypesChangedWhileRunning) {
  const std::string code = Unique("caches-tree");
  int type = InsertType(code, "DE");
  const std::string rule = InsertRule(type, 1);
  const std::string body =
      "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2097-05-28\"}";  // Tue
  ExpectEverywhereNow(body, "2097-05-29|DE|complete");

  struct Case {
    const char* what;
    std::string sql;
    const char* after;
  } cases[] = {
      {"rule", "UPDATE deadline_rules SET duration_value = 2 WHERE id = '" + rule + "'",
       "2097-05-30|DE|complete"},
      // Bavaria keeps Fronleichnam on Thursday 30 May 2097.
      {"type",
       "UPDATE proceeding_types SET default_calendar = 'DE-BY' WHERE id = " + std::to_string(type),
       "2097-05-31|DE-BY|complete"},
      {"rule", "UPDATE deadline_rules SET duration_value = 4 WHERE id = '" + rule + "'",
       "2097-06-03|DE-BY|complete"},  // Saturday 1 June, then the weekend
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Exec(c.sql);
    ExpectEverywhereSoon(body, c.after, std::chrono::steady_clock::now());
  }
}

// A holiday read that the request's deadline ends refuses the answer (a date computed without
// the court's rows is worse than none), and the next request reads the rows again.
TEST_F(ReferenceCaches, AStalledHolidayReadIsRefusedAndNotCached) {
  Exec(
      "INSERT INTO holidays (date, name, country, holiday_type) "
      "VALUES ('2096-03-15', 'Gerichtsfeiertag', 'DE', 'public_holiday')");  // a Thursday
  const std::string code = Unique("caches-stall");
  const std::string rule = InsertRule(InsertType(code, "DE"), 1);
  auto env = Api::BaseEnv();
  env["HTTP_REQUEST_TIMEOUT_SECONDS"] = "2";
  auto stalled = ServerProcess::Start(env);
  ASSERT_NE(stalled, nullptr);
  const std::string dated = "{\"trigger_event_date\":\"2096-03-14\",";  // Wednesday
  const struct {
    std::string path, body;
  } routes[] = {
      {"/api/deadlines/calculate",
       dated + "\"proceeding_type\":\"x\",\"selected_rule_ids\":[\"" + rule + "\"]}"},
      {"/api/deadlines/determine", dated + "\"proceeding_type\":\"" + code + "\"}"},
  };
  auto call = [&](const std::string& path, const std::string& body) {
    return Api::CallPort(
        stalled->port(), "POST", path,
        {{"Authorization", "Bearer " + user_.token}, {"X-Tenant-ID", tenant_.ToString()}}, body);
  };
  {
    auto tx = api_.db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("LOCK TABLE holidays IN ACCESS EXCLUSIVE MODE"));
    for (const auto& r : routes) {
      auto answer = call(r.path, r.body);
      EXPECT_EQ(answer.status, 504) << r.path << ": " << answer.body;
      EXPECT_EQ(answer.body, testsupport::ErrorBody("internal error")) << r.path;
    }
  }
  for (const auto& r : routes) {
    auto answer = call(r.path, r.body);
    EXPECT_EQ(answer.status, 200) << r.path << ": " << answer.body;
    EXPECT_NE(answer.body.find("\"2096-03-16\""), std::string::npos)
        << r.path << ": " << answer.body;
    EXPECT_NE(answer.body.find("\"moved_over\":[\"Gerichtsfeiertag\"]"), std::string::npos)
        << r.path << ": " << answer.body;
  }
}

}  // namespace

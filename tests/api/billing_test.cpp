// Billing over real HTTP: the rate history, time entries priced from it, and invoices with
// exact amounts, yearly numbers, the status workflow and the entries they bill.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::ErrorBody;
using testsupport::Firm;
using testsupport::InsertCase;
using testsupport::Join;
using testsupport::Keys;
using testsupport::LastAudit;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

std::string Id(const core::Uuid& u) { return u.ToString(); }

Response Put(const User& u, std::string_view target, std::string_view body) {
  return Api::Get().Call("PUT", target, &u, body);
}

// A new rate; the stored rate's id.
std::string Rate(const User& u, std::string_view body) {
  auto r = Put(u, "/api/billing-rates", body);
  EXPECT_EQ(r.status, 200) << body << " " << r.body;
  return Text(At(r.Json(), "id"));
}

// One rate row as "valid_from..valid_to" ("" for open), by id.
std::string Span(const std::string& id) {
  return Scalar(
      "SELECT valid_from || '..' || coalesce(valid_to::text, '') FROM billing_rates "
      "WHERE id = $1::uuid",
      db::MakeParams(id));
}

Response NewEntry(const User& u, const core::Uuid& case_id, std::string_view body) {
  return Api::Get().Call("POST", "/api/cases/" + Id(case_id) + "/time-entries", &u, body);
}

std::string Entry(const User& u, const core::Uuid& case_id, std::string_view body) {
  auto r = NewEntry(u, case_id, body);
  EXPECT_EQ(r.status, 201) << body << " " << r.body;
  return Text(At(r.Json(), "id"));
}

// billed and invoice_id of an entry, as "true/<invoice>" or "false/".
std::string BilledState(const std::string& entry) {
  return Scalar(
      "SELECT billed::text || '/' || coalesce(invoice_id::text, '') FROM time_entries "
      "WHERE id = $1::uuid",
      db::MakeParams(entry));
}

int CountInvoices(const core::Uuid& tenant) {
  return std::stoi(
      Scalar("SELECT count(*) FROM invoices WHERE tenant_id = $1", db::MakeParams(tenant)));
}

// ---- rates ----

TEST(BillingRates, ANewRateClosesOnlyTheOpenRateOfItsKind) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("rates");
  auto u = api.NewUser("rate-u");
  auto v = api.NewUser("rate-v");
  ASSERT_TRUE(Join(u, firm.tenant, "associate"));
  ASSERT_TRUE(Join(v, firm.tenant, "associate"));
  const User& o = firm.owner;
  auto for_user = [](const User& who, std::string_view rest) {
    return R"({"user_id":")" + Id(who.id) + "\"," + std::string(rest) + "}";
  };

  auto general = Rate(o, R"({"rate":150.5,"valid_from":"2024-01-01"})");
  auto of_u = Rate(o, for_user(u, R"("rate":200,"valid_from":"2024-06-01")"));
  auto of_v = Rate(o, for_user(v, R"("rate":180,"valid_from":"2024-03-01")"));

  // The general rate ends on the day its successor starts; the users' rates stay open.
  auto general2 = Rate(o, R"({"rate":160,"valid_from":"2025-01-01","currency":"CHF"})");
  EXPECT_EQ(Span(general), "2024-01-01..2025-01-01");
  EXPECT_EQ(Span(general2), "2025-01-01..");
  EXPECT_EQ(Span(of_u), "2024-06-01..");
  EXPECT_EQ(Span(of_v), "2024-03-01..");

  // A rate for U closes U's rate alone.
  auto of_u2 = Rate(o, for_user(u, R"("rate":0,"valid_from":"2025-02-01")"));
  EXPECT_EQ(Span(of_u), "2024-06-01..2025-02-01");
  EXPECT_EQ(Span(of_v), "2024-03-01..");
  EXPECT_EQ(Span(general2), "2025-01-01..");

  // A rate that starts before the open one closes nothing: both stay open.
  auto early = Rate(o, R"({"rate":90,"valid_from":"2023-01-01"})");
  EXPECT_EQ(Span(early), "2023-01-01..");
  EXPECT_EQ(Span(general2), "2025-01-01..");

  auto list = api.Call("GET", "/api/billing-rates", &o);
  ASSERT_EQ(list.status, 200);
  auto rates = At(list.Json(), "billing_rates");
  std::vector<std::string> order;
  for (const auto& r : rates.items) order.push_back(Text(At(r, "id")));
  // Newest start first; of one day the users' rates before the general one.
  EXPECT_EQ(order, (std::vector<std::string>{of_u2, general2, of_u, of_v, general, early}));
  const Node& first_general = rates.items[4];
  EXPECT_EQ(Keys(first_general),
            (std::vector<std::string>{"id", "tenant_id", "rate", "currency", "valid_from",
                                      "valid_to", "created_at"}));
  EXPECT_EQ(At(first_general, "rate").raw, "150.5");
  EXPECT_EQ(Text(At(first_general, "currency")), "EUR");
  EXPECT_EQ(Text(At(rates.items[1], "currency")), "CHF");
  EXPECT_EQ(At(rates.items[0], "rate").raw, "0");

  auto audit = LastAudit(firm.tenant, "billing_rate");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->entity_id, early);
  EXPECT_EQ(audit->old_values, "");

  // Another firm sees none of them.
  auto other = testsupport::NewFirm("rates-other");
  EXPECT_EQ(api.Call("GET", "/api/billing-rates", &other.owner).body, "{\"billing_rates\":null}\n");
}

TEST(BillingRates, RefusesBadRatesBeforeWriting) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("rate-errors");
  auto stranger = api.NewUser("rate-stranger");
  const std::string from = R"(,"valid_from":"2025-01-01")";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "invalid JSON body"},
      {R"({"rate":"12"})", "invalid JSON body"},
      {R"({"rate":-1)" + from + "}", "rate must be non-negative"},
      {R"({"rate":10.005)" + from + "}", "rate must have at most two decimals"},
      {R"({"rate":10})", "valid_from is required"},
      {R"({"rate":10,"valid_from":"2025-02-30"})", "invalid valid_from (use YYYY-MM-DD)"},
      {R"({"rate":10,"valid_to":"soon")" + from + "}", "invalid valid_to (use YYYY-MM-DD)"},
      {R"({"rate":10,"valid_to":"2024-12-31")" + from + "}",
       "valid_to must not be before valid_from"},
      {R"({"rate":10,"user_id":")" + Id(stranger.id) + "\"" + from + "}",
       "user is not a member of this tenant"},
  };
  for (const auto& c : cases) {
    auto r = Put(firm.owner, "/api/billing-rates", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.body;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM billing_rates WHERE tenant_id = $1",
                   db::MakeParams(firm.tenant)),
            "0");
}

// ---- time entries ----

TEST(TimeEntries, CreationTakesTheRateInForceOnTheEntrysDate) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("pricing");
  auto own = api.NewUser("priced");
  ASSERT_TRUE(Join(own, firm.tenant, "associate"));
  const User& o = firm.owner;
  auto case_id = InsertCase(firm.tenant);
  Rate(o, R"({"rate":100,"valid_from":"2024-01-01"})");
  Rate(o, R"({"rate":120,"valid_from":"2025-01-01"})");
  Rate(o, R"({"user_id":")" + Id(own.id) + R"(","rate":250.75,"valid_from":"2024-06-01"})");

  struct Case {
    const User* as;
    std::string extra;  // members after date, duration and description
    std::string date;
    std::string rate;  // the stored hourly_rate, "" for none
  } cases[] = {
      {&o, "", "2023-12-31", ""},          // before every rate
      {&o, "", "2024-12-31", "100"},       // the first general rate
      {&o, "", "2025-01-01", "120"},       // the boundary day: the later start wins
      {&own, "", "2024-05-31", "100"},     // the general rate before the user's own
      {&own, "", "2024-06-01", "250.75"},  // the user's own before the general rate
      {&own, "", "2025-03-01", "250.75"},
      {&own, R"(,"hourly_rate":0)", "2025-03-01", "0"},  // a given rate, also 0, is kept
      {&o, R"(,"hourly_rate":99.9)", "2023-01-01", "99.9"},
  };
  for (const auto& c : cases) {
    auto r = NewEntry(*c.as, case_id,
                      R"({"date":")" + c.date + R"(","duration_minutes":30,"description":"Work")" +
                          c.extra + "}");
    ASSERT_EQ(r.status, 201) << r.body;
    auto e = r.Json();
    EXPECT_EQ(At(e, "hourly_rate").raw, c.rate) << c.date << c.extra;
    EXPECT_EQ(Text(At(e, "user_id")), Id(c.as->id));
  }
}

TEST(TimeEntries, CreateStoresTheBodyUnderThePathsCase) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("entries");
  auto case_id = InsertCase(firm.tenant);
  auto elsewhere = InsertCase(firm.tenant, "AZ 2/25");
  auto r = NewEntry(firm.owner, case_id,
                    R"({"case_id":")" + Id(elsewhere) +
                        R"(","date":"2025-03-03","duration_minutes":45,"description":"Brief",)"
                        R"("activity":"drafting"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto e = r.Json();
  EXPECT_EQ(Keys(e), (std::vector<std::string>{"id", "tenant_id", "case_id", "user_id", "date",
                                               "duration_minutes", "description", "activity",
                                               "billable", "billed", "created_at", "updated_at"}));
  EXPECT_EQ(Text(At(e, "case_id")), Id(case_id));
  EXPECT_EQ(Text(At(e, "date")), "2025-03-03");
  EXPECT_EQ(At(e, "billable").raw, "true");
  EXPECT_EQ(At(e, "billed").raw, "false");
  auto audit = LastAudit(firm.tenant, "time_entry");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->entity_id, Text(At(e, "id")));

  auto unbillable = NewEntry(firm.owner, case_id,
                             R"({"date":"2025-03-03","duration_minutes":5,"description":"Call",)"
                             R"("billable":false})");
  EXPECT_EQ(At(unbillable.Json(), "billable").raw, "false");

  auto other = testsupport::NewFirm("entries-other");
  auto theirs = InsertCase(other.tenant);
  const std::string ok = R"("date":"2025-03-03","duration_minutes":5,"description":"x")";
  struct Case {
    std::string path_case;
    std::string body;
    std::string message;
  } cases[] = {
      {"nope", "{" + ok + "}", "invalid case ID"},
      {Id(case_id), "{", "invalid JSON body"},
      {Id(case_id), R"({"date":"2025-03-03","duration_minutes":5})", "description is required"},
      {Id(case_id), R"({"date":"2025-03-03","description":"x"})",
       "duration_minutes must be positive"},
      {Id(case_id), R"({"date":"2025-03-03","duration_minutes":-5,"description":"x"})",
       "duration_minutes must be positive"},
      {Id(case_id), R"({"duration_minutes":5,"description":"x"})", "date is required"},
      {Id(case_id), R"({"date":"03.03.2025","duration_minutes":5,"description":"x"})",
       "invalid date (use YYYY-MM-DD)"},
      {Id(case_id), "{" + ok + R"(,"hourly_rate":-1})", "hourly_rate must be non-negative"},
      {Id(case_id), "{" + ok + R"(,"hourly_rate":1.001})",
       "hourly_rate must have at most two decimals"},
      {Id(theirs), "{" + ok + "}", "case not found"},
      {Id(core::Uuid::NewV4()), "{" + ok + "}", "case not found"},
  };
  for (const auto& c : cases) {
    auto bad = api.Call("POST", "/api/cases/" + c.path_case + "/time-entries", &firm.owner, c.body);
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_EQ(bad.body, ErrorBody(c.message)) << c.body;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM time_entries WHERE tenant_id = $1",
                   db::MakeParams(other.tenant)),
            "0");
}

TEST(TimeEntries, ListFiltersPagesAndCounts) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("entry-list");
  auto colleague = api.NewUser("entry-colleague");
  ASSERT_TRUE(Join(colleague, firm.tenant, "paralegal"));
  auto a = InsertCase(firm.tenant, "A");
  auto b = InsertCase(firm.tenant, "B");
  // 105 entries of the owner on case A, one a day from 2025-01-01; two more on case B.
  ASSERT_TRUE(api.db()
                  .Query("INSERT INTO time_entries (tenant_id, case_id, user_id, date, "
                         "duration_minutes, description, billable) SELECT $1, $2, $3, "
                         "date '2025-01-01' + g, 10, 'bulk', true FROM generate_series(0, 104) g",
                         firm.tenant, a, firm.owner.id)
                  .has_value());
  auto newest_b =
      Entry(colleague, b, R"({"date":"2025-06-01","duration_minutes":5,"description":"b1"})");
  Entry(firm.owner, b, R"({"date":"2024-12-01","duration_minutes":5,"description":"b2"})");

  struct Case {
    std::string query;
    std::size_t page;
    std::string total;
  } cases[] = {
      {"", 20, "107"},
      {"?limit=0", 20, "107"},
      {"?limit=1000", 100, "107"},
      {"?limit=5&offset=105", 2, "107"},
      {"?offset=-3&limit=1", 1, "107"},
      {"?case_id=" + Id(b), 2, "2"},
      {"?user_id=" + Id(colleague.id), 1, "1"},
      {"?case_id=" + Id(a) + "&from=2025-04-01&to=2025-04-10", 10, "10"},
      {"?to=2024-12-31", 1, "1"},
  };
  for (const auto& c : cases) {
    auto r = api.Call("GET", "/api/time-entries" + c.query, &firm.owner);
    ASSERT_EQ(r.status, 200) << c.query;
    auto j = r.Json();
    EXPECT_EQ(At(j, "time_entries").items.size(), c.page) << c.query;
    EXPECT_EQ(At(j, "total").raw, c.total) << c.query;
  }
  // Newest date first.
  auto first = api.Call("GET", "/api/time-entries?limit=1", &firm.owner);
  EXPECT_EQ(Text(At(At(first.Json(), "time_entries").items[0], "id")), newest_b);

  auto for_case = api.Call("GET", "/api/cases/" + Id(b) + "/time-entries", &colleague);
  ASSERT_EQ(for_case.status, 200);
  EXPECT_EQ(At(for_case.Json(), "time_entries").items.size(), 2u);
  EXPECT_EQ(
      api.Call("GET", "/api/cases/" + Id(core::Uuid::NewV4()) + "/time-entries", &colleague).body,
      "{\"time_entries\":null}\n");

  const std::pair<std::string, std::string> refused[] = {
      {"/api/time-entries?case_id=x", "invalid case_id"},
      {"/api/time-entries?user_id=x", "invalid user_id"},
      {"/api/time-entries?from=2025-13-01", "invalid from (use YYYY-MM-DD)"},
      {"/api/time-entries?to=yesterday", "invalid to (use YYYY-MM-DD)"},
      {"/api/cases/x/time-entries", "invalid case ID"},
  };
  for (const auto& [target, message] : refused) {
    auto r = api.Call("GET", target, &firm.owner);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, ErrorBody(message)) << target;
  }
}

TEST(TimeEntries, UpdateAndDeleteStopAtBilledEntries) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("entry-lock");
  auto case_id = InsertCase(firm.tenant);
  auto id = Entry(firm.owner, case_id,
                  R"({"date":"2025-03-03","duration_minutes":30,"description":"Draft",)"
                  R"("activity":"writing","hourly_rate":200})");

  // Members present change; absent and null ones keep the stored value.
  auto r = Put(firm.owner, "/api/time-entries/" + id,
               R"({"duration_minutes":45,"activity":null,"hourly_rate":210.5})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto e = r.Json();
  EXPECT_EQ(At(e, "duration_minutes").raw, "45");
  EXPECT_EQ(Text(At(e, "description")), "Draft");
  EXPECT_EQ(Text(At(e, "activity")), "writing");
  EXPECT_EQ(At(e, "hourly_rate").raw, "210.5");
  auto audit = LastAudit(firm.tenant, "time_entry");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "update");
  EXPECT_NE(audit->old_values.find("\"duration_minutes\": 30"), std::string::npos);

  const std::string unknown = Id(core::Uuid::NewV4());
  struct Case {
    std::string target;
    std::string body;
    std::string message;
  } refused[] = {
      {"x", "{}", "invalid time entry ID"},
      {id, "[", "invalid JSON body"},
      {id, R"({"duration_minutes":0})", "duration_minutes must be positive"},
      {id, R"({"date":"2025-02-29"})", "invalid date (use YYYY-MM-DD)"},
      {id, R"({"hourly_rate":-0.01})", "hourly_rate must be non-negative"},
      {unknown, "{}", "time entry not found"},
  };
  for (const auto& c : refused) {
    auto bad = Put(firm.owner, "/api/time-entries/" + c.target, c.body);
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_EQ(bad.body, ErrorBody(c.message)) << c.body;
  }
  auto gone = api.Call("DELETE", "/api/time-entries/" + unknown, &firm.owner);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, ErrorBody("time entry not found"));

  const std::string before = Scalar(
      "SELECT row_to_json(t)::text FROM time_entries t WHERE id = $1::uuid", db::MakeParams(id));
  ASSERT_TRUE(
      api.db().Query("UPDATE time_entries SET billed = true WHERE id = $1::uuid", id).has_value());
  auto upd = Put(firm.owner, "/api/time-entries/" + id, R"({"description":"Changed"})");
  EXPECT_EQ(upd.status, 400);
  EXPECT_EQ(upd.body, ErrorBody("cannot update a billed time entry"));
  auto del = api.Call("DELETE", "/api/time-entries/" + id, &firm.owner);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, ErrorBody("cannot delete a billed time entry"));
  EXPECT_EQ(Scalar("SELECT description FROM time_entries WHERE id = $1::uuid", db::MakeParams(id)),
            "Draft");
  EXPECT_NE(before, "");

  auto other =
      Entry(firm.owner, case_id, R"({"date":"2025-03-04","duration_minutes":5,"description":"x"})");
  auto deleted = api.Call("DELETE", "/api/time-entries/" + other, &firm.owner);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM time_entries WHERE id = $1::uuid", db::MakeParams(other)),
            "0");
  auto del_audit = LastAudit(firm.tenant, "time_entry");
  ASSERT_TRUE(del_audit);
  EXPECT_EQ(del_audit->action, "delete");
  EXPECT_EQ(del_audit->new_values, "");
  EXPECT_NE(del_audit->old_values, "");
}

TEST(TimeEntries, SummaryGroupsByCaseUserOrMonth) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("summary");
  auto colleague = api.NewUser("summary-colleague");
  ASSERT_TRUE(Join(colleague, firm.tenant, "associate"));
  auto a = InsertCase(firm.tenant, "A");
  auto b = InsertCase(firm.tenant, "B");
  Entry(firm.owner, a,
        R"({"date":"2025-03-03","duration_minutes":90,"description":"x","hourly_rate":200})");
  Entry(
      firm.owner, a,
      R"({"date":"2025-03-20","duration_minutes":30,"description":"x","billable":false,"hourly_rate":200})");
  // 7 minutes at 100 are 11.666...: rounded once, for the group.
  Entry(colleague, b,
        R"({"date":"2025-04-01","duration_minutes":7,"description":"x","hourly_rate":100})");
  Entry(colleague, b,
        R"({"date":"2025-04-02","duration_minutes":7,"description":"x","hourly_rate":100})");
  Entry(colleague, b, R"({"date":"2025-04-03","duration_minutes":10,"description":"no rate"})");

  auto groups = [&](std::string_view query) {
    auto r = api.Call("GET", "/api/time-entries/summary" + std::string(query), &colleague);
    EXPECT_EQ(r.status, 200) << query;
    std::vector<std::string> out;
    auto j = r.Json();
    for (const auto& g : At(j, "summary").items) {
      out.push_back(Text(At(g, "group_key")) + " " + Text(At(g, "total_minutes")) + " " +
                    Text(At(g, "billable_minutes")) + " " + Text(At(g, "total_amount")) + " " +
                    Text(At(g, "entry_count")));
    }
    return out;
  };
  std::vector<std::string> by_case = {Id(a) + " 120 90 300 2", Id(b) + " 24 24 23.33 3"};
  std::sort(by_case.begin(), by_case.end());
  EXPECT_EQ(groups("?group_by=month&to=2025-03-31"),
            (std::vector<std::string>{"2025-03 120 90 300 2"}));
  EXPECT_EQ(groups("?group_by=month"),
            (std::vector<std::string>{"2025-03 120 90 300 2", "2025-04 24 24 23.33 3"}));
  EXPECT_EQ(groups(""), by_case);
  EXPECT_EQ(groups("?group_by=project"), by_case);
  std::vector<std::string> by_user = {Id(firm.owner.id) + " 120 90 300 2",
                                      Id(colleague.id) + " 24 24 23.33 3"};
  std::sort(by_user.begin(), by_user.end());
  EXPECT_EQ(groups("?group_by=user"), by_user);
  EXPECT_EQ(groups("?from=2025-04-02&group_by=month"),
            (std::vector<std::string>{"2025-04 17 17 11.67 2"}));
  EXPECT_EQ(api.Call("GET", "/api/time-entries/summary?from=2030-01-01", &colleague).body,
            "{\"summary\":null}\n");
  auto bad = api.Call("GET", "/api/time-entries/summary?from=2025-1-1", &colleague);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorBody("invalid from (use YYYY-MM-DD)"));
}

// ---- invoices ----

Response NewInvoice(const User& u, std::string_view body) {
  return Api::Get().Call("POST", "/api/invoices", &u, body);
}

// An invoice body for the case with more members (each starting with a comma).
std::string InvoiceBody(const core::Uuid& case_id, std::string_view more = {}) {
  return R"({"case_id":")" + Id(case_id) + R"(","client_name":"Mandant GmbH")" + std::string(more) +
         "}";
}

std::string Amounts(const Node& inv) {
  return Text(At(inv, "subtotal")) + " " + Text(At(inv, "tax_rate")) + " " +
         Text(At(inv, "tax_amount")) + " " + Text(At(inv, "total"));
}

TEST(Invoices, CreationComputesExactAmountsAndBillsItsEntries) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("invoicing");
  auto case_id = InsertCase(firm.tenant);
  auto e1 = Entry(firm.owner, case_id,
                  R"({"date":"2025-03-03","duration_minutes":60,"description":"a"})");
  auto e2 = Entry(firm.owner, case_id,
                  R"({"date":"2025-03-04","duration_minutes":30,"description":"b"})");
  auto left = Entry(firm.owner, case_id,
                    R"({"date":"2025-03-05","duration_minutes":30,"description":"c"})");

  auto r = NewInvoice(
      firm.owner,
      InvoiceBody(
          case_id,
          R"(,"client_address":"Hauptstr. 1","items":[)"
          R"({"description":"Beratung","duration_minutes":60,"hourly_rate":100,"amount":100,)"
          R"("time_entry_id":")" +
              e1 +
              R"("},{"description":"Auslagen","amount":50.5}],)"
              R"("issued_at":"2025-03-10","due_at":"2025-03-24","notes":"Danke",)"
              R"("time_entry_ids":[")" +
              e1 + R"(",")" + e2 + R"(",")" + e1 + R"("]})"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto inv = r.Json();
  std::string id = Text(At(inv, "id"));
  EXPECT_EQ(Keys(inv),
            (std::vector<std::string>{"id", "tenant_id", "case_id", "invoice_number", "client_name",
                                      "client_address", "items", "subtotal", "tax_rate",
                                      "tax_amount", "total", "status", "issued_at", "due_at",
                                      "notes", "created_by", "created_at", "updated_at"}));
  // 150.50 at 19 %: the tax of 28.595 is stated to the cent.
  EXPECT_EQ(Amounts(inv), "150.5 19 28.6 179.1");
  EXPECT_EQ(Text(At(inv, "status")), "draft");
  EXPECT_EQ(Text(At(inv, "created_by")), Id(firm.owner.id));
  const Node& items = At(inv, "items");
  ASSERT_EQ(items.items.size(), 2u);
  EXPECT_EQ(At(items.items[0], "hourly_rate").raw, "100");
  EXPECT_EQ(Text(At(items.items[0], "time_entry_id")), e1);
  EXPECT_EQ(Keys(items.items[1]), (std::vector<std::string>{"amount", "description"}));
  EXPECT_EQ(At(items.items[1], "amount").raw, "50.5");
  EXPECT_EQ(Scalar("SELECT total::text FROM invoices WHERE id = $1::uuid", db::MakeParams(id)),
            "179.10");

  EXPECT_EQ(BilledState(e1), "true/" + id);
  EXPECT_EQ(BilledState(e2), "true/" + id);
  EXPECT_EQ(BilledState(left), "false/");
  auto audit = LastAudit(firm.tenant, "invoice");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->entity_id, id);

  auto got = api.Call("GET", "/api/invoices/" + id, &firm.owner);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(testsupport::SameJson(r.body, got));

  // Without items and tax rate: null items, nothing owed; a rate of 0 adds no tax.
  auto bare = NewInvoice(firm.owner, InvoiceBody(case_id));
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_EQ(At(bare.Json(), "items").raw, "null");
  EXPECT_EQ(Amounts(bare.Json()), "0 19 0 0");
  auto untaxed = NewInvoice(
      firm.owner,
      InvoiceBody(case_id, R"(,"tax_rate":0,"items":[{"description":"x","amount":80.25}])"));
  EXPECT_EQ(Amounts(untaxed.Json()), "80.25 0 0 80.25");

  auto list =
      api.Call("GET", "/api/invoices?case_id=" + Id(case_id) + "&status=draft", &firm.owner);
  ASSERT_EQ(list.status, 200);
  auto lj = list.Json();
  ASSERT_EQ(At(lj, "invoices").items.size(), 3u);
  EXPECT_EQ(Text(At(At(lj, "invoices").items[2], "id")), id);  // newest first
  EXPECT_EQ(api.Call("GET", "/api/invoices?status=paid", &firm.owner).body,
            "{\"invoices\":null}\n");
  auto bad_case = api.Call("GET", "/api/invoices?case_id=12", &firm.owner);
  EXPECT_EQ(bad_case.body, ErrorBody("invalid case_id"));
  auto missing = api.Call("GET", "/api/invoices/" + Id(core::Uuid::NewV4()), &firm.owner);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("invoice not found"));
  EXPECT_EQ(api.Call("GET", "/api/invoices/x", &firm.owner).body, ErrorBody("invalid invoice ID"));
}

TEST(Invoices, RefusedCreationWritesNothing) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("invoice-refusals");
  auto case_id = InsertCase(firm.tenant);
  auto other_case = InsertCase(firm.tenant, "AZ 9/25");
  auto other = testsupport::NewFirm("invoice-refusals-other");
  auto their_case = InsertCase(other.tenant);
  auto mine = Entry(firm.owner, case_id,
                    R"({"date":"2025-03-03","duration_minutes":60,"description":"a"})");
  auto on_other_case = Entry(firm.owner, other_case,
                             R"({"date":"2025-03-03","duration_minutes":60,"description":"b"})");
  auto theirs = Entry(other.owner, their_case,
                      R"({"date":"2025-03-03","duration_minutes":60,"description":"c"})");
  auto billed = Entry(firm.owner, case_id,
                      R"({"date":"2025-03-03","duration_minutes":60,"description":"d"})");
  ASSERT_TRUE(api.db()
                  .Query("UPDATE time_entries SET billed = true WHERE id = $1::uuid", billed)
                  .has_value());
  auto with_entries = [&](std::initializer_list<std::string> ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return InvoiceBody(case_id, R"(,"time_entry_ids":[)" + list + "]");
  };
  const std::string unknown = Id(core::Uuid::NewV4());
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"{", "invalid JSON body"},
      {R"({"client_name":"x","time_entry_ids":["nope"]})", "invalid JSON body"},
      {R"({"client_name":"x","tax_rate":"19"})", "invalid JSON body"},
      {R"({"case_id":")" + Id(case_id) + "\"}", "client_name is required"},
      {R"({"client_name":"x"})", "case_id is required"},
      {R"({"client_name":"x","case_id":"00000000-0000-0000-0000-000000000000"})",
       "case_id is required"},
      {InvoiceBody(their_case), "case not found"},
      {InvoiceBody(core::Uuid::NewV4()), "case not found"},
      {InvoiceBody(case_id, R"(,"items":[{"description":"x","amount":10.005}])"),
       "amount must have at most two decimals"},
      {InvoiceBody(case_id, R"(,"tax_rate":19.125)"), "tax_rate must have at most two decimals"},
      {InvoiceBody(case_id, R"(,"tax_rate":-7)"), "tax_rate must be between 0 and 100"},
      {InvoiceBody(case_id, R"(,"tax_rate":100.01)"), "tax_rate must be between 0 and 100"},
      {InvoiceBody(case_id, R"(,"issued_at":"2025-02-29")"), "invalid issued_at (use YYYY-MM-DD)"},
      {InvoiceBody(case_id, R"(,"due_at":"morgen")"), "invalid due_at (use YYYY-MM-DD)"},
      {with_entries({mine, theirs}), "time entry " + theirs + " not found or already billed"},
      {with_entries({unknown, mine}), "time entry " + unknown + " not found or already billed"},
      {with_entries({mine, on_other_case}),
       "time entry " + on_other_case + " not found or already billed"},
      {with_entries({billed}), "time entry " + billed + " not found or already billed"},
  };
  for (const auto& c : cases) {
    auto r = NewInvoice(firm.owner, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.body;
  }
  EXPECT_EQ(CountInvoices(firm.tenant), 0);
  EXPECT_EQ(BilledState(mine), "false/");
  EXPECT_EQ(BilledState(theirs), "false/");
  EXPECT_EQ(BilledState(on_other_case), "false/");
  EXPECT_EQ(BilledState(billed), "true/");
  // The refused attempts took no number.
  auto first = NewInvoice(firm.owner, with_entries({mine}));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_TRUE(Text(At(first.Json(), "invoice_number")).ends_with("-001"));
}

TEST(Invoices, AFailureInsideCreationLeavesNoInvoiceAndNoBilledEntry) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("invoice-fault");
  auto case_id = InsertCase(firm.tenant);
  auto fine = Entry(firm.owner, case_id,
                    R"({"date":"2025-03-03","duration_minutes":60,"description":"fine"})");
  // The database refuses to mark this one, after the invoice row has been written.
  std::string marker = "explodes-" + Id(core::Uuid::NewV4());
  auto faulty =
      Entry(firm.owner, case_id,
            R"({"date":"2025-03-03","duration_minutes":60,"description":")" + marker + "\"}");
  ASSERT_TRUE(api.db()
                  .Exec("CREATE FUNCTION billing_test_fault() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN IF NEW.description LIKE 'explodes-%' AND NEW.billed THEN "
                        "RAISE EXCEPTION 'cut'; END IF; RETURN NEW; END$$")
                  .has_value());
  ASSERT_TRUE(api.db()
                  .Exec("CREATE TRIGGER billing_test_fault BEFORE UPDATE ON time_entries FOR EACH "
                        "ROW EXECUTE FUNCTION billing_test_fault()")
                  .has_value());
  auto r =
      NewInvoice(firm.owner, InvoiceBody(case_id, R"(,"items":[{"description":"x","amount":1}],)"
                                                  R"("time_entry_ids":[")" +
                                                      fine + R"(",")" + faulty + "\"]"));
  ASSERT_TRUE(api.db().Exec("DROP TRIGGER billing_test_fault ON time_entries").has_value());
  ASSERT_TRUE(api.db().Exec("DROP FUNCTION billing_test_fault()").has_value());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("internal error"));
  EXPECT_EQ(CountInvoices(firm.tenant), 0);
  EXPECT_EQ(BilledState(fine), "false/");
  EXPECT_EQ(BilledState(faulty), "false/");
  EXPECT_FALSE(LastAudit(firm.tenant, "invoice"));
}

TEST(Invoices, DraftsChangeAndTheirAmountsFollow) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("invoice-update");
  auto case_id = InsertCase(firm.tenant);
  auto made = NewInvoice(
      firm.owner,
      InvoiceBody(case_id, R"(,"items":[{"description":"x","amount":100}],"notes":"n")"));
  ASSERT_EQ(made.status, 201);
  std::string id = Text(At(made.Json(), "id"));
  std::string path = "/api/invoices/" + id;

  struct Step {
    std::string body;
    std::string amounts;
    std::string items;  // raw JSON of items after the step
  } steps[] = {
      {R"({"tax_rate":7})", "100 7 7 107", R"([{"amount":100,"description":"x"}])"},
      {R"({"client_name":"Neu","tax_rate":null})", "100 7 7 107",
       R"([{"amount":100,"description":"x"}])"},
      {R"({"items":[{"description":"y","amount":33.33},{"description":"z","amount":0.01}],"tax_rate":19})",
       "33.34 19 6.33 39.67",
       R"([{"amount":33.33,"description":"y"},{"amount":0.01,"description":"z"}])"},
      {R"({"items":[]})", "0 19 0 0", "[]"},
  };
  for (const auto& s : steps) {
    auto r = Put(firm.owner, path, s.body);
    ASSERT_EQ(r.status, 200) << s.body << " " << r.body;
    auto inv = r.Json();
    EXPECT_EQ(Amounts(inv), s.amounts) << s.body;
    EXPECT_EQ(Scalar("SELECT items::text FROM invoices WHERE id = $1::uuid", db::MakeParams(id)),
              Scalar("SELECT $1::jsonb::text", db::MakeParams(s.items)))
        << s.body;
  }
  auto stored_answer = api.Call("GET", path, &firm.owner);
  auto stored = stored_answer.Json();
  EXPECT_EQ(Text(At(stored, "client_name")), "Neu");
  EXPECT_EQ(Text(At(stored, "notes")), "n");
  auto audit = LastAudit(firm.tenant, "invoice");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "update");
  EXPECT_NE(audit->old_values, "");

  const std::pair<std::string, std::string> refused[] = {
      {R"({"client_name":""})", "client_name is required"},
      {R"({"items":[{"amount":1.234}]})", "amount must have at most two decimals"},
      {R"({"due_at":"2025-13-01"})", "invalid due_at (use YYYY-MM-DD)"},
      {"nope", "invalid JSON body"},
  };
  for (const auto& [body, message] : refused) {
    auto r = Put(firm.owner, path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, ErrorBody(message)) << body;
  }
  auto unknown = Put(firm.owner, "/api/invoices/" + Id(core::Uuid::NewV4()), "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, ErrorBody("invoice not found"));
  EXPECT_EQ(Put(firm.owner, "/api/invoices/x", "{}").body, ErrorBody("invalid invoice ID"));

  ASSERT_EQ(api.Call("PATCH", path + "/status", &firm.owner, R"({"status":"sent"})").status, 200);
  auto sent = Put(firm.owner, path, R"({"notes":"late"})");
  EXPECT_EQ(sent.status, 400);
  EXPECT_EQ(sent.body, ErrorBody("can only update draft invoices"));
}

TEST(Invoices, StatusMovesOnlyAlongTheWorkflow) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("invoice-status");
  auto case_id = InsertCase(firm.tenant);
  const std::vector<std::string> statuses = {"draft", "sent", "paid", "cancelled"};
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"draft", "sent"}, {"draft", "cancelled"}, {"sent", "paid"}, {"sent", "cancelled"}};
  std::vector<std::string> tried = statuses;
  tried.push_back("archived");
  for (const auto& from : statuses) {
    for (const auto& to : tried) {
      auto made = NewInvoice(firm.owner, InvoiceBody(case_id));
      ASSERT_EQ(made.status, 201);
      std::string id = Text(At(made.Json(), "id"));
      ASSERT_TRUE(api.db()
                      .Query("UPDATE invoices SET status = $1 WHERE id = $2::uuid", from, id)
                      .has_value());
      auto r = api.Call("PATCH", "/api/invoices/" + id + "/status", &firm.owner,
                        R"({"status":")" + to + "\"}");
      if (allowed.contains({from, to})) {
        ASSERT_EQ(r.status, 200) << from << " -> " << to << " " << r.body;
        auto inv = r.Json();
        EXPECT_EQ(Text(At(inv, "status")), to);
        // paid_at is stamped on the move to paid, and only then.
        EXPECT_EQ(!At(inv, "paid_at").raw.empty(), to == "paid") << from << " -> " << to;
      } else {
        EXPECT_EQ(r.status, 400) << from << " -> " << to;
        EXPECT_EQ(r.body, ErrorBody("invalid status transition from " + from + " to " + to));
        EXPECT_EQ(Scalar("SELECT status FROM invoices WHERE id = $1::uuid", db::MakeParams(id)),
                  from);
      }
    }
  }

  auto made = NewInvoice(firm.owner, InvoiceBody(case_id));
  ASSERT_EQ(made.status, 201);
  std::string id = Text(At(made.Json(), "id"));
  const std::pair<std::string, std::string> refused[] = {
      {"{}", "status is required"},
      {R"({"status":""})", "status is required"},
      {"[", "invalid JSON body"},
  };
  for (const auto& [body, message] : refused) {
    auto r = api.Call("PATCH", "/api/invoices/" + id + "/status", &firm.owner, body);
    EXPECT_EQ(r.body, ErrorBody(message)) << body;
  }
  auto unknown = api.Call("PATCH", "/api/invoices/" + Id(core::Uuid::NewV4()) + "/status",
                          &firm.owner, R"({"status":"sent"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, ErrorBody("invoice not found"));
}

// Cancelling, from draft or from sent, gives the invoice's entries back: unbilled, without the
// invoice, so that a new invoice bills them and until then they can be changed and deleted.
// A paid invoice keeps its entries, and so does another invoice of the case.
TEST(Invoices, CancellingReleasesTheEntriesForANewInvoice) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("invoice-cancel");
  auto case_id = InsertCase(firm.tenant);
  auto status = [&](const std::string& invoice, std::string_view to) {
    auto r = api.Call("PATCH", "/api/invoices/" + invoice + "/status", &firm.owner,
                      R"({"status":")" + std::string(to) + "\"}");
    EXPECT_EQ(r.status, 200) << to << " " << r.body;
  };
  auto billing = [&](const std::vector<std::string>& entries) {
    std::string ids;
    for (const auto& e : entries) ids += (ids.empty() ? "\"" : ",\"") + e + "\"";
    auto r = NewInvoice(firm.owner, InvoiceBody(case_id, R"(,"time_entry_ids":[)" + ids + "]"));
    EXPECT_EQ(r.status, 201) << r.body;
    return Text(At(r.Json(), "id"));
  };
  auto entry = [&](std::string_view description) {
    return Entry(firm.owner, case_id,
                 R"({"date":"2025-03-03","duration_minutes":60,"description":")" +
                     std::string(description) + "\"}");
  };

  struct Path {
    const char* name;
    std::vector<std::string_view> moves;
  } const paths[] = {{"from draft", {"cancelled"}}, {"from sent", {"sent", "cancelled"}}};
  for (const auto& [name, moves] : paths) {
    SCOPED_TRACE(name);
    auto e = entry("reissued");
    auto kept = entry("kept");
    auto first = billing({e});
    auto other = billing({kept});
    for (auto to : moves) status(first, to);
    EXPECT_EQ(BilledState(e), "false/");
    EXPECT_EQ(BilledState(kept), "true/" + other);

    auto edited = Put(firm.owner, "/api/time-entries/" + e, R"({"description":"edited"})");
    EXPECT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(At(edited.Json(), "billed").raw, "false");
    EXPECT_EQ(At(edited.Json(), "invoice_id").raw, "");
    auto second = billing({e});
    EXPECT_EQ(BilledState(e), "true/" + second);
    EXPECT_EQ(Put(firm.owner, "/api/time-entries/" + e, R"({"description":"x"})").status, 400);

    // Released again by the second cancellation, the entry can go.
    status(second, "cancelled");
    EXPECT_EQ(api.Call("DELETE", "/api/time-entries/" + e, &firm.owner).status, 200);
  }

  auto paid_entry = entry("paid");
  auto paid = billing({paid_entry});
  status(paid, "sent");
  status(paid, "paid");
  EXPECT_EQ(BilledState(paid_entry), "true/" + paid);
}

// ---- bounds of money ----

// Rates and line amounts are bounded where they enter, on every route that takes one, so that
// no sum the server forms over stored rows leaves its type.
TEST(MoneyBounds, RatesAndAmountsAreRefusedBeyondTheirBoundAndNamed) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("money-bounds");
  auto case_id = InsertCase(firm.tenant);
  const std::string entries = "/api/cases/" + Id(case_id) + "/time-entries";
  const std::string entry =
      "/api/time-entries/" +
      Entry(firm.owner, case_id, R"({"date":"2025-03-03","duration_minutes":5,"description":"x"})");
  auto invoice = NewInvoice(firm.owner, InvoiceBody(case_id));
  ASSERT_EQ(invoice.status, 201);
  const std::string draft = "/api/invoices/" + Text(At(invoice.Json(), "id"));
  const std::string new_entry = R"({"date":"2025-03-03","duration_minutes":5,"description":"x",)";
  const std::string rate_from = R"(,"valid_from":"2025-01-01"})";
  auto items = [&](std::string_view item) {
    return InvoiceBody(case_id, R"(,"items":[{"description":"x",)" + std::string(item) + "}]");
  };
  auto items_only = [](std::string_view item) {
    return R"({"items":[{"description":"x",)" + std::string(item) + "}]}";
  };
  const std::string rate_msg = "hourly_rate must be at most 1000000";
  const std::string amount_msg = "amount must be between -100000000 and 100000000";
  const std::string line_rate_msg = "hourly_rate must be between -1000000 and 1000000";
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // of a refusal
  } const cases[] = {
      {"POST", entries, new_entry + R"("hourly_rate":1000000})", 201, ""},
      {"POST", entries, new_entry + R"("hourly_rate":1000000.01})", 400, rate_msg},
      {"POST", entries, new_entry + R"("hourly_rate":1000000000000000})", 400, rate_msg},
      {"POST", entries, new_entry + R"("hourly_rate":-0.01})", 400,
       "hourly_rate must be non-negative"},
      // Beyond what a Decimal holds the body does not decode.
      {"POST", entries, new_entry + R"("hourly_rate":1e16})", 400, "invalid JSON body"},
      {"PUT", entry, R"({"hourly_rate":1000000})", 200, ""},
      {"PUT", entry, R"({"hourly_rate":1000000.01})", 400, rate_msg},
      {"PUT", "/api/billing-rates", R"({"rate":1000000)" + rate_from, 200, ""},
      {"PUT", "/api/billing-rates", R"({"rate":1000000.01)" + rate_from, 400,
       "rate must be at most 1000000"},
      {"PUT", "/api/billing-rates", R"({"rate":1e15)" + rate_from, 400,
       "rate must be at most 1000000"},
      {"POST", "/api/invoices", items(R"("amount":100000000,"hourly_rate":1000000)"), 201, ""},
      {"POST", "/api/invoices", items(R"("amount":-100000000,"hourly_rate":-1000000)"), 201, ""},
      {"POST", "/api/invoices", items(R"("amount":100000000.01)"), 400, amount_msg},
      {"POST", "/api/invoices", items(R"("amount":-100000000.01)"), 400, amount_msg},
      {"POST", "/api/invoices", items(R"("amount":1,"hourly_rate":1000000.01)"), 400,
       line_rate_msg},
      {"POST", "/api/invoices", items(R"("amount":1,"hourly_rate":-1000000.01)"), 400,
       line_rate_msg},
      {"PUT", draft, items_only(R"("amount":100000000)"), 200, ""},
      {"PUT", draft, items_only(R"("amount":100000000.01)"), 400, amount_msg},
      {"PUT", draft, items_only(R"("amount":1,"hourly_rate":1000000.01)"), 400, line_rate_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = api.Call(c.method, c.target, &firm.owner, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, ErrorBody(c.message));
    }
  }
}

// The summary of entries at the largest rate and length is exact, also where the sum passes
// what one amount may hold (30 such entries); a sum beyond what the server reads (only stored
// by hand) is the server's failure, logged, and the server goes on.
TEST(MoneyBounds, SummariesOfLargeEntriesAreExactAndAnOversizedSumFailsCleanly) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("money-sums");
  auto case_id = InsertCase(firm.tenant);
  for (int i = 0; i < 30; ++i) {
    Entry(firm.owner, case_id,
          R"({"date":"2025-03-03","duration_minutes":2147483647,"description":"x",)"
          R"("hourly_rate":1000000})");
  }
  for (std::string_view group : {"case", "user", "month"}) {
    auto r = api.Call("GET", "/api/time-entries/summary?group_by=" + std::string(group),
                      &firm.owner);
    ASSERT_EQ(r.status, 200) << group << " " << r.body;
    auto j = r.Json();
    EXPECT_EQ(At(At(j, "summary").items.at(0), "total_amount").raw, "1073741823500000") << group;
  }

  auto huge = testsupport::NewFirm("money-sums-huge");
  auto huge_case = InsertCase(huge.tenant);
  ASSERT_TRUE(api.db()
                  .Exec("INSERT INTO time_entries (id, tenant_id, case_id, user_id, date, "
                        "duration_minutes, description, billable, hourly_rate) VALUES ($1, $2, "
                        "$3, $4, '2025-03-03', 60, 'x', true, 1e40)",
                        db::MakeParams(core::Uuid::NewV4(), huge.tenant, huge_case, huge.owner.id))
                  .has_value());
  auto failed = api.Call("GET", "/api/time-entries/summary", &huge.owner);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorBody("internal error"));
  EXPECT_TRUE(api.server().WaitForLine("reading column total_amount", std::chrono::seconds(2)));
  EXPECT_EQ(api.Call("GET", "/api/time-entries/summary", &firm.owner).status, 200);
}

// A server whose clock the test sets, for the numbers of given years.
class InvoiceNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = Api::BaseEnv();
    env["TEST_CONTROL"] = "1";
    server_ = testsupport::ServerProcess::Start(env);
    ASSERT_NE(server_, nullptr);
  }
  Response Call(std::string_view method, std::string_view target, const User& u,
                std::string_view body = {}) {
    return Api::CallPort(server_->port(), method, target, {{"Authorization", "Bearer " + u.token}},
                         body);
  }
  void SetClock(std::string_view now) {
    auto r = Api::CallPort(server_->port(), "PUT", "/test-control/clock", {},
                           R"({"now":")" + std::string(now) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string Number(const User& u, const core::Uuid& case_id) {
    auto r = Call("POST", "/api/invoices", u, InvoiceBody(case_id));
    EXPECT_EQ(r.status, 201) << r.body;
    return Text(At(r.Json(), "invoice_number"));
  }
  // Invoices written directly, numbered from and to of the year.
  static void Insert(const Firm& f, const core::Uuid& case_id, int year, int from, int to) {
    ASSERT_TRUE(Api::Get()
                    .db()
                    .Query("INSERT INTO invoices (tenant_id, case_id, invoice_number, client_name, "
                           "items, subtotal, tax_rate, tax_amount, total, created_by) SELECT $1, "
                           "$2, 'RE-' || $3::int || '-' || lpad(g::text, 3, '0'), 'x', '[]', 0, "
                           "19, 0, 0, $4 FROM generate_series($5::int, $6::int) g",
                           f.tenant, case_id, year, f.owner.id, from, to)
                    .has_value());
  }
  std::unique_ptr<testsupport::ServerProcess> server_;
};

TEST_F(InvoiceNumbers, RunPerTenantAndYear) {
  auto firm = testsupport::NewFirm("numbers");
  auto other = testsupport::NewFirm("numbers-other");
  auto case_id = InsertCase(firm.tenant);
  auto their_case = InsertCase(other.tenant);
  SetClock("2024-06-15T12:00:00Z");
  EXPECT_EQ(Number(firm.owner, case_id), "RE-2024-001");
  EXPECT_EQ(Number(other.owner, their_case), "RE-2024-001");
  Insert(firm, case_id, 2024, 2, 11);
  EXPECT_EQ(Number(firm.owner, case_id), "RE-2024-012");
  Insert(firm, case_id, 2024, 13, 999);
  EXPECT_EQ(Number(firm.owner, case_id), "RE-2024-1000");
  SetClock("2025-01-01T12:00:00Z");
  EXPECT_EQ(Number(firm.owner, case_id), "RE-2025-001");
  EXPECT_EQ(Number(other.owner, their_case), "RE-2025-001");
}

TEST_F(InvoiceNumbers, ConcurrentCreationsGetConsecutiveNumbers) {
  auto firm = testsupport::NewFirm("numbers-race");
  auto case_id = InsertCase(firm.tenant);
  SetClock("2024-03-01T12:00:00Z");
  constexpr int kCount = 20;
  std::vector<std::string> numbers(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] { numbers[i] = Number(firm.owner, case_id); });
  }
  for (auto& t : threads) t.join();
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> want;
  for (int i = 1; i <= kCount; ++i) want.push_back(fmt::format("RE-2024-{:03d}", i));
  EXPECT_EQ(numbers, want);
}

}  // namespace

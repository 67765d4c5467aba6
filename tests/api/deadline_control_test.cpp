// Deadline control over real HTTP: pre-deadlines by the forum's calendar, the second check,
// completion with proof, striking and the history of changes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::ErrorBody;
using testsupport::InsertCase;
using testsupport::Join;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

// Seeded rules: the grounds of a Berufung (7 calendar days before) and the Berufung itself
// (3 working days before).
constexpr std::string_view kGroundsRule = "5eed0007-0000-4000-8000-000000000002";
constexpr std::string_view kNoticeRule = "5eed0007-0000-4000-8000-000000000001";

// A firm with its owner, a second member who may manage deadlines, and one case.
struct Firm {
  User owner;
  User second;
  core::Uuid tenant;
  core::Uuid case_id;
};

Firm NewFirm(std::string_view name, std::optional<std::string> calendar = std::nullopt) {
  auto f = testsupport::NewFirm(name);
  auto second = Api::Get().NewUser("associate");
  EXPECT_TRUE(Join(second, f.tenant, "associate"));
  auto case_id = InsertCase(f.tenant);
  if (calendar) {
    Scalar("UPDATE cases SET calendar = $1 WHERE id = $2 RETURNING id",
           db::MakeParams(*calendar, case_id));
  }
  return {f.owner, second, f.tenant, case_id};
}

std::string CasePath(const core::Uuid& case_id) {
  return "/api/cases/" + case_id.ToString() + "/deadlines";
}
std::string DeadlinePath(std::string_view id) { return "/api/deadlines/" + std::string(id); }

Response Post(const Firm& f, std::string_view body, const User* as = nullptr) {
  return Api::Get().Call("POST", CasePath(f.case_id), as ? as : &f.owner, body);
}

std::string Create(const Firm& f, std::string_view body) {
  auto r = Post(f, body);
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(At(r.Json(), "id"));
}

void Settings(const Firm& f, std::string_view body) {
  auto r =
      Api::Get().Call("PUT", "/api/tenants/" + f.tenant.ToString() + "/settings", &f.owner, body);
  ASSERT_EQ(r.status, 200) << r.body;
}

std::string Member(const Response& r, std::string_view key) {
  const Node n = r.Json();
  const Node* m = n.Find(key);
  return m ? Text(*m) : std::string();
}

// One row of a deadline's history: field, old and new value, who.
struct Change {
  std::string field, old_value, new_value, by;
  friend bool operator==(const Change&, const Change&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << c.field << ": " << c.old_value << " -> " << c.new_value << " by " << c.by;
  }
};

// The event of a determined timeline with the rule code, searched at any depth.
const Node* Event(const Node& list, std::string_view code) {
  for (const auto& e : list.items) {
    if (const Node* c = e.Find("code"); c && c->text == code) return &e;
    if (const Node* kids = e.Find("children")) {
      if (const Node* found = Event(*kids, code)) return found;
    }
  }
  return nullptr;
}

TEST(DeadlineControl, PreDeadlinesCountBackOnTheForumsCalendar) {
  auto& api = Api::Get();
  auto federal = NewFirm("pre-de");
  auto bavarian = NewFirm("pre-by", "DE-BY");
  struct Case {
    const Firm* firm;
    std::string body;
    std::string warning;  // "" for none
    std::string why;
  } cases[] = {
      {&federal, R"("rule_id":")" + std::string(kGroundsRule) + R"(","due_date":"2038-11-08")",
       "2038-11-01", "7 days back, a Monday that works in the federal calendar"},
      {&bavarian, R"("rule_id":")" + std::string(kGroundsRule) + R"(","due_date":"2038-11-08")",
       "2038-10-29", "Allerheiligen in Bavaria: moved to the Friday before, never later"},
      {&federal, R"("rule_id":")" + std::string(kNoticeRule) + R"(","due_date":"2036-04-15")",
       "2036-04-08", "3 working days over Easter Monday and Good Friday: Thu, Wed, Tue"},
      {&federal, R"("due_date":"2036-03-10")", "", "a manual deadline has none by default"},
      {&federal, R"("due_date":"2036-03-10","warning_date":"2036-03-02")", "2036-03-02",
       "a given warning date is kept"},
  };
  for (const auto& c : cases) {
    auto r = Post(*c.firm, R"({"title":"Frist",)" + c.body + "}");
    ASSERT_EQ(r.status, 201) << c.why << ": " << r.body;
    EXPECT_EQ(Member(r, "warning_date"), c.warning) << c.why;
    EXPECT_EQ(Member(r, "pre_deadline_passed"), "") << c.why;
  }

  // The firm's own days: per rule, and for deadlines without a rule.
  Settings(federal, R"({"deadline_control":{"manual_pre_deadline_days":2,)"
                    R"("pre_deadline_days":{")" +
                        std::string(kGroundsRule) + R"(":14}}})");
  auto manual = Post(federal, R"({"title":"M","due_date":"2036-03-10"})");
  EXPECT_EQ(Member(manual, "warning_date"), "2036-03-07");  // Sat 8.3. -> Fri
  auto own = Post(federal, R"({"title":"G","rule_id":")" + std::string(kGroundsRule) +
                               R"(","due_date":"2036-03-17"})");
  EXPECT_EQ(Member(own, "warning_date"), "2036-03-03");

  // A new due date recounts the pre-deadline, unless a user set it.
  auto id = Text(At(own.Json(), "id"));
  auto moved = api.Call("PUT", DeadlinePath(id), &federal.owner, R"({"due_date":"2036-03-24"})");
  EXPECT_EQ(Member(moved, "warning_date"), "2036-03-10");
  auto set = api.Call("PUT", DeadlinePath(id), &federal.owner, R"({"warning_date":"2036-03-01"})");
  EXPECT_EQ(Member(set, "warning_date_manual"), "true");
  auto kept = api.Call("PUT", DeadlinePath(id), &federal.owner, R"({"due_date":"2036-03-31"})");
  EXPECT_EQ(Member(kept, "warning_date"), "2036-03-01");

  struct Bad {
    std::string body, message;
  } bad[] = {
      {R"({"deadline_control":{"require_proof":"yes"}})",
       "invalid deadline_control.require_proof: must be true or false"},
      {R"({"deadline_control":{"manual_pre_deadline_days":-1}})",
       "invalid deadline_control.manual_pre_deadline_days: must be a whole number of days from 0 "
       "to 365, or null"},
      {R"({"deadline_control":{"pre_deadline_days":{"berufung":3}}})",
       "invalid deadline_control.pre_deadline_days: keys must be rule ids in lower case"},
      {R"({"deadline_control":{"vorfrist":3}})",
       "invalid deadline_control.vorfrist: unknown member"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("PUT", "/api/tenants/" + federal.tenant.ToString() + "/settings",
                      &federal.owner, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, ErrorBody(b.message)) << b.body;
  }
}

// Counted from the moved end: the grounds end on Saturday 15.3.2036 and move to Monday 17.3.;
// a week before that is Monday 10.3., where the unmoved end would give Friday 7.3.
TEST(DeadlineControl, DetermineAndCalculateShowThePreDeadlinePerStep) {
  auto& api = Api::Get();
  auto f = NewFirm("pre-determine");
  auto r = api.Call("POST", "/api/deadlines/determine", &f.owner,
                    R"({"proceeding_type":"de_zpo_berufung","trigger_event_date":"2036-01-15"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Node body = r.Json();
  const Node* grounds = Event(At(body, "timeline"), "berufungsbegruendung");
  ASSERT_NE(grounds, nullptr) << r.body;
  EXPECT_EQ(Text(At(*grounds, "date")), "2036-03-17");
  EXPECT_EQ(Text(At(*grounds, "pre_deadline")), "2036-03-10");
  EXPECT_EQ(grounds->Find("pre_deadline_passed"), nullptr);
  const Node* notice = Event(At(body, "timeline"), "berufung");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(Text(At(*notice, "date")), "2036-02-15");
  EXPECT_EQ(Text(At(*notice, "pre_deadline")), "2036-02-12");

  auto past =
      api.Call("POST", "/api/deadlines/calculate", &f.owner,
               R"({"proceeding_type":"de_zpo_berufung","trigger_event_date":"2020-01-15"})");
  ASSERT_EQ(past.status, 200) << past.body;
  const Node list = past.Json();
  ASSERT_EQ(At(list, "deadlines").items.size(), 2u) << past.body;
  for (const auto& d : At(list, "deadlines").items) {
    EXPECT_FALSE(Text(At(d, "pre_deadline")).empty()) << past.body;
    EXPECT_EQ(Text(At(d, "pre_deadline_passed")), "true") << past.body;
  }
}

// A pre-deadline past at entry is flagged and told at once, in the same transaction as the
// deadline: to the case's responsible and lead lawyers, or to the owners when it has none.
TEST(DeadlineControl, APassedPreDeadlineIsFlaggedAndNotified) {
  auto& api = Api::Get();
  auto f = NewFirm("pre-passed");
  auto lead = api.NewUser("lead");
  auto responsible = api.NewUser("responsible");
  auto team = api.NewUser("team");
  const std::pair<const testsupport::User*, std::string_view> assigned[] = {
      {&lead, "lead"}, {&responsible, "responsible"}, {&team, "team"}};
  for (const auto& [u, role] : assigned) {
    ASSERT_TRUE(Join(*u, f.tenant, "associate"));
    Scalar(
        "INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, $3) "
        "RETURNING id",
        db::MakeParams(f.case_id, u->id, std::string(role)));
  }
  auto notices = [&](const core::Uuid& deadline) {
    return api.db().Query(
        "SELECT n.user_id::text, n.title, m.recipient FROM notifications n "
        "LEFT JOIN mail_outbox m ON m.id = n.mail_id "
        "WHERE n.entity_id = $1 AND n.type = 'pre_deadline_passed' ORDER BY n.user_id",
        deadline);
  };

  auto r = Post(f, R"({"title":"Berufung","rule_id":")" + std::string(kNoticeRule) +
                       R"(","due_date":"2020-03-02"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Member(r, "pre_deadline_passed"), "true");
  EXPECT_EQ(Member(r, "warning_date"), "2020-02-26");
  auto told = notices(*core::ParseUUID(Member(r, "id")));
  ASSERT_EQ(told->size(), 2);
  std::map<std::string, std::string> mailed;
  for (int i = 0; i < told->size(); ++i) {
    EXPECT_EQ(told->Text(i, 1), "Vorfrist bereits verstrichen: Berufung");
    mailed[std::string(told->Text(i, 0))] = std::string(told->Text(i, 2));
  }
  EXPECT_EQ(mailed,
            (std::map<std::string, std::string>{{lead.id.ToString(), lead.email},
                                                {responsible.id.ToString(), responsible.email}}));

  // Without a lead the owners hear of it; a batch names the flagged ones.
  auto other = InsertCase(f.tenant, "AZ 2/25");
  auto batch = api.Call("POST", "/api/cases/" + other.ToString() + "/deadlines/batch", &f.owner,
                        R"({"deadlines":[{"title":"alt","due_date":"2020-03-02","rule_id":")" +
                            std::string(kGroundsRule) +
                            R"("},{"title":"neu","due_date":"2036-03-17","rule_id":")" +
                            std::string(kGroundsRule) + R"("}]})");
  ASSERT_EQ(batch.status, 201) << batch.body;
  const Node b = batch.Json();
  ASSERT_EQ(At(b, "pre_deadline_passed").items.size(), 1u) << batch.body;
  auto flagged = *core::ParseUUID(Text(At(b, "pre_deadline_passed").items[0]));
  auto to_owner = notices(flagged);
  ASSERT_EQ(to_owner->size(), 1);
  EXPECT_EQ(to_owner->Text(0, 0), f.owner.id.ToString());
  EXPECT_EQ(Scalar("SELECT title FROM deadlines WHERE id = $1", db::MakeParams(flagged)), "alt");
  EXPECT_EQ(Scalar("SELECT entered_by::text FROM deadlines WHERE id = $1", db::MakeParams(flagged)),
            f.owner.id.ToString());
}

TEST(DeadlineControl, ASecondPersonChecksAndAMovedDueDateClearsTheCheck) {
  auto& api = Api::Get();
  auto f = NewFirm("four-eyes");
  auto third = api.NewUser("partner");
  ASSERT_TRUE(Join(third, f.tenant, "partner"));
  auto secretary = api.NewUser("secretary");
  ASSERT_TRUE(Join(secretary, f.tenant, "secretary"));
  auto id = Create(f, R"({"title":"T","due_date":"2036-03-10"})");
  const std::string check = DeadlinePath(id) + "/check";

  auto own = api.Call("POST", check, &f.owner);
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.body, ErrorBody("a deadline is checked by a second person"));
  EXPECT_EQ(api.Call("POST", check, &secretary).status, 403);  // no manage_deadlines
  auto ok = api.Call("POST", check, &f.second);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Member(ok, "checked_by"), f.second.id.ToString());
  EXPECT_FALSE(Member(ok, "checked_at").empty());
  // A further check keeps the first.
  auto again = api.Call("POST", check, &third);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Member(again, "checked_by"), f.second.id.ToString());
  EXPECT_EQ(Member(again, "checked_at"), Member(ok, "checked_at"));

  // Other members than the due date leave the check; a new due date clears it.
  auto notes = api.Call("PUT", DeadlinePath(id), &f.owner, R"({"notes":"n"})");
  EXPECT_EQ(Member(notes, "checked_by"), f.second.id.ToString());
  auto moved = api.Call("PUT", DeadlinePath(id), &f.owner, R"({"due_date":"2036-03-11"})");
  EXPECT_EQ(Member(moved, "checked_by"), "");
  EXPECT_EQ(Member(moved, "checked_at"), "");
  EXPECT_EQ(api.Call("POST", check, &f.owner).status, 403);

  ASSERT_EQ(api.Call("DELETE", DeadlinePath(id), &f.owner).status, 200);
  auto struck = api.Call("POST", check, &third);
  EXPECT_EQ(struck.status, 409);
  EXPECT_EQ(struck.body, ErrorBody("deadline is struck"));
}

TEST(DeadlineControl, CompletionTakesProofAndTheFirmMayRequireIt) {
  auto& api = Api::Get();
  auto f = NewFirm("proof");
  auto complete = [&](const std::string& id, std::string_view body) {
    return api.Call("PATCH", DeadlinePath(id) + "/complete", &f.owner, body);
  };
  auto with = Create(f, R"({"title":"T","due_date":"2036-03-10"})");
  auto r = complete(
      with, R"({"method":"bea","reference":"msg-4711","sent_at":"2036-03-09T17:05:00+01:00"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "completion_method"), "bea");
  EXPECT_EQ(Member(r, "completion_reference"), "msg-4711");
  EXPECT_EQ(Member(r, "completion_sent_at"), "2036-03-09T16:05:00Z");
  EXPECT_EQ(Member(r, "completed_by"), f.owner.id.ToString());

  Settings(f, R"({"deadline_control":{"require_proof":true}})");
  auto open = Create(f, R"({"title":"U","due_date":"2036-03-10"})");
  const auto before = Scalar("SELECT to_jsonb(d)::text FROM deadlines d WHERE id = $1",
                             db::MakeParams(*core::ParseUUID(open)));
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {"", 400, "completion needs method and reference"},
      {R"({"method":"fax"})", 400, "completion needs method and reference"},
      {R"({"method":"fax","reference":""})", 400, "completion needs method and reference"},
      {R"({"reference":"x"})", 400, "completion needs method and reference"},
      {R"({"method":"email","reference":"x"})", 400, "invalid request body"},
      {R"({"method":"fax","reference":"x","sent_at":"gestern"})", 400, "invalid request body"},
  };
  for (const auto& c : refused) {
    auto res = complete(open, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, ErrorBody(c.message)) << c.body;
  }
  auto by_update = api.Call("PUT", DeadlinePath(open), &f.owner, R"({"status":"completed"})");
  EXPECT_EQ(by_update.status, 400);
  EXPECT_EQ(Scalar("SELECT to_jsonb(d)::text FROM deadlines d WHERE id = $1",
                   db::MakeParams(*core::ParseUUID(open))),
            before);
  EXPECT_EQ(complete(open, R"({"method":"fax","reference":"Sendebericht 12"})").status, 200);

  auto gone = Create(f, R"({"title":"V","due_date":"2036-03-10"})");
  ASSERT_EQ(api.Call("DELETE", DeadlinePath(gone), &f.owner).status, 200);
  for (auto res : {complete(gone, R"({"method":"fax","reference":"x"})"),
                   api.Call("PUT", DeadlinePath(gone), &f.owner, R"({"status":"completed"})")}) {
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, ErrorBody("deadline is struck"));
  }
}

TEST(DeadlineControl, StruckDeadlinesLeaveTheListsAndEveryChangeIsKept) {
  auto& api = Api::Get();
  auto f = NewFirm("history");
  auto id = Create(f, R"({"title":"T","rule_id":")" + std::string(kGroundsRule) +
                          R"(","due_date":"2036-03-17"})");
  auto keep = Create(f, R"({"title":"K","due_date":"2036-04-01"})");
  ASSERT_EQ(api.Call("POST", DeadlinePath(id) + "/check", &f.second).status, 200);
  ASSERT_EQ(api.Call("PUT", DeadlinePath(id), &f.owner, R"({"due_date":"2036-03-24"})").status,
            200);
  ASSERT_EQ(api.Call("DELETE", DeadlinePath(id), &f.second, R"({"reason":"erledigt"})").status,
            200);

  auto ids = [&](const std::string& path) {
    auto r = api.Call("GET", path, &f.owner);
    EXPECT_EQ(r.status, 200) << path << r.body;
    std::vector<std::string> out;
    for (const auto& d : r.Json().items) out.push_back(Text(At(d, "id")));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("/api/deadlines"), V{keep});
  EXPECT_EQ(ids(CasePath(f.case_id)), V{keep});
  EXPECT_EQ(ids("/api/deadlines?status=struck"), V{id});
  EXPECT_EQ(ids(CasePath(f.case_id) + "?status=struck"), V{id});
  EXPECT_EQ(ids("/api/deadlines?status=pending"), V{keep});
  auto bad = api.Call("GET", "/api/deadlines?status=deleted", &f.owner);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorBody("invalid status"));
  auto one = api.Call("GET", DeadlinePath(id), &f.owner);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Member(one, "status"), "struck");
  EXPECT_EQ(Member(one, "struck_by"), f.second.id.ToString());
  EXPECT_EQ(Member(one, "struck_reason"), "erledigt");

  auto h = api.Call("GET", DeadlinePath(id) + "/history", &f.owner);
  ASSERT_EQ(h.status, 200) << h.body;
  std::vector<Change> got;
  auto text = [](const Node& n) { return n.kind == Node::Kind::kNull ? std::string() : Text(n); };
  for (const auto& c : h.Json().items) {
    got.push_back({text(At(c, "field")), text(At(c, "old_value")), text(At(c, "new_value")),
                   text(At(c, "changed_by"))});
  }
  const std::string owner = f.owner.id.ToString(), second = f.second.id.ToString();
  EXPECT_EQ(got, (std::vector<Change>{{"check", "", second, second},
                                      {"due_date", "2036-03-17", "2036-03-24", owner},
                                      {"warning_date", "2036-03-10", "2036-03-17", owner},
                                      {"check", second, "", owner},
                                      {"status", "pending", "struck", second}}));

  // The history cannot be rewritten, not even by a statement of the server's own.
  auto rewrite = api.db().Exec("UPDATE deadline_history SET new_value = 'x' WHERE deadline_id = $1",
                               db::MakeParams(*core::ParseUUID(id)));
  EXPECT_FALSE(rewrite.has_value());
  EXPECT_EQ(api.Call("GET", DeadlinePath(id) + "/history", &f.owner).body, h.body);
}

}  // namespace

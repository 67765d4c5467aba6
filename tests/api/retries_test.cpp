// Safe retries and concurrent edits over real HTTP: creating requests with an Idempotency-Key
// answered once however often they are sent, and writes with If-Match made only on the version
// the client read.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "services/idempotency_service.hpp"
#include "support/api.hpp"

namespace {

using testsupport::Api;
using testsupport::At;
using testsupport::ErrorBody;
using testsupport::Firm;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

std::string Id(const core::Uuid& u) { return u.ToString(); }

class Retries : public ::testing::Test {
 protected:
  Retries()
      : firm_(testsupport::NewFirm("retries")), case_(testsupport::InsertCase(firm_.tenant)) {}

  Response Post(std::string_view target, std::string_view body, std::string_view key,
                const User* as = nullptr) {
    std::map<std::string, std::string> headers;
    if (!key.empty()) headers.emplace("Idempotency-Key", std::string(key));
    return Api::Get().Call("POST", target, as ? as : &firm_.owner, body, headers);
  }
  std::string InvoiceBody(std::string_view client = "Mandant GmbH") const {
    return R"({"case_id":")" + Id(case_) + R"(","client_name":")" + std::string(client) + R"("})";
  }
  int Invoices() const {
    return std::stoi(
        Scalar("SELECT count(*) FROM invoices WHERE tenant_id = $1", db::MakeParams(firm_.tenant)));
  }

  Firm firm_;
  core::Uuid case_;
};

TEST_F(Retries, ConcurrentRetriesOfOneInvoiceMakeOneInvoice) {
  constexpr int kRetries = 20;
  const std::string body = InvoiceBody();
  std::vector<Response> answers(kRetries);
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kRetries; ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      answers[i] = Post("/api/invoices", body, "invoice-retry-1");
    });
  }
  go = true;
  for (auto& t : callers) t.join();

  EXPECT_EQ(Invoices(), 1);
  std::set<std::string> bodies;
  int created = 0;
  for (const auto& a : answers) {
    // Each retry either met the first still running or got its answer again.
    ASSERT_TRUE(a.status == 201 || a.status == 409) << a.status << " " << a.body;
    if (a.status == 409) {
      EXPECT_EQ(a.body, ErrorBody("a request with this idempotency key is still in progress"));
      continue;
    }
    bodies.insert(a.body);
    if (a.Header("Idempotent-Replayed").empty()) ++created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(bodies.size(), 1u);

  auto later = Post("/api/invoices", body, "invoice-retry-1");
  EXPECT_EQ(later.status, 201);
  EXPECT_EQ(later.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(later.Header("Content-Type"), "application/json");
  if (!bodies.empty()) {
    EXPECT_EQ(later.body, *bodies.begin());
  }
  EXPECT_EQ(Invoices(), 1);
}

TEST_F(Retries, RepeatsAreAnsweredByWhatTheyRepeat) {
  auto first = Post("/api/invoices", InvoiceBody(), "k-1");
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_TRUE(first.Header("Idempotent-Replayed").empty());
  auto colleague = Api::Get().NewUser("colleague");
  ASSERT_TRUE(testsupport::Join(colleague, firm_.tenant, "partner"));

  struct Case {
    std::string name;
    std::string target, body, key;
    const User* as;
    int status;
    std::string error;  // expected error text; empty for a success
    bool replayed;
    int invoices_after;
  };
  const std::string other_body = InvoiceBody("Andere AG");
  const std::string cases_target = "/api/cases";
  const Case cases[] = {
      {"same request", "/api/invoices", InvoiceBody(), "k-1", nullptr, 201, "", true, 1},
      {"same key, another body", "/api/invoices", other_body, "k-1", nullptr, 422,
       "idempotency key reused with a different request", false, 1},
      {"same key and body, another route", cases_target, InvoiceBody(), "k-1", nullptr, 422,
       "idempotency key reused with a different request", false, 1},
      {"quoted key is the same key", "/api/invoices", InvoiceBody(), "\"k-1\"", nullptr, 201, "",
       true, 1},
      {"another user's key of the same text", "/api/invoices", InvoiceBody(), "k-1", &colleague,
       201, "", false, 2},
      {"without a key", "/api/invoices", InvoiceBody(), "", nullptr, 201, "", false, 3},
      {"key with a space", "/api/invoices", InvoiceBody(), "a b", nullptr, 400,
       "invalid Idempotency-Key", false, 3},
      {"key too long", "/api/invoices", InvoiceBody(), std::string(256, 'k'), nullptr, 400,
       "invalid Idempotency-Key", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.target, c.body, c.key, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.error));
    }
    EXPECT_EQ(r.Header("Idempotent-Replayed"), c.replayed ? "true" : "");
    if (c.replayed) {
      EXPECT_EQ(r.body, first.body);
    }
    EXPECT_EQ(Invoices(), c.invoices_after);
  }
}

TEST_F(Retries, AFailedRequestGivesItsKeyUp) {
  // Refused: nothing was made, so the corrected request under the same key runs.
  auto refused = Post("/api/invoices", R"({"case_id":")" + Id(case_) + R"("})", "fix-me");
  EXPECT_EQ(refused.status, 400);
  auto fixed = Post("/api/invoices", InvoiceBody(), "fix-me");
  EXPECT_EQ(fixed.status, 201) << fixed.body;
  EXPECT_TRUE(fixed.Header("Idempotent-Replayed").empty());
  EXPECT_EQ(Invoices(), 1);
}

TEST_F(Retries, StaleKeysAreTakenOverAndRemoved) {
  const std::string body = InvoiceBody();
  ASSERT_EQ(Post("/api/invoices", body, "old").status, 201);
  ASSERT_EQ(Post("/api/invoices", body, "stuck").status, 201);
  ASSERT_EQ(Post("/api/invoices", body, "running").status, 201);
  const auto params = db::MakeParams(firm_.tenant);
  // A day has passed for "old"; "stuck" and "running" lost their answer to a dead instance,
  // "stuck" past its lease.
  Scalar(
      "UPDATE idempotency_keys SET expires_at = now() - interval '1 second' "
      "WHERE tenant_id = $1 AND idem_key = 'old'",
      params);
  Scalar(
      "UPDATE idempotency_keys SET status = NULL, locked_until = now() - interval '1 second' "
      "WHERE tenant_id = $1 AND idem_key = 'stuck'",
      params);
  Scalar("UPDATE idempotency_keys SET status = NULL WHERE tenant_id = $1 AND idem_key = 'running'",
         params);
  EXPECT_EQ(Post("/api/invoices", body, "old").Header("Idempotent-Replayed"), "");
  EXPECT_EQ(Post("/api/invoices", body, "stuck").Header("Idempotent-Replayed"), "");
  EXPECT_EQ(Post("/api/invoices", body, "running").status, 409);
  EXPECT_EQ(Invoices(), 5);

  Scalar(
      "UPDATE idempotency_keys SET expires_at = now() - interval '1 second' "
      "WHERE tenant_id = $1 AND idem_key = 'old'",
      params);
  // The cleanup's round, at the process clock as the job runs it.
  services::IdempotencyService keys(
      std::shared_ptr<db::Pool>(std::shared_ptr<db::Pool>(), &Api::Get().db()));
  auto removed = keys.RemoveExpired(std::chrono::system_clock::now());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_GE(*removed, 1);
  EXPECT_EQ(Scalar("SELECT string_agg(idem_key, ',' ORDER BY idem_key) FROM idempotency_keys "
                   "WHERE tenant_id = $1",
                   params),
            "running,stuck");
}

}  // namespace

namespace {

// One upload form with a file part.
std::string UploadForm(std::string_view content) {
  return "--retryboundary\r\nContent-Disposition: form-data; name=\"file\"; "
         "filename=\"Klage.pdf\"\r\nContent-Type: application/pdf\r\n\r\n" +
         std::string(content) + "\r\n--retryboundary--\r\n";
}

TEST_F(Retries, StreamedUploadsAreAnsweredOnce) {
  const std::string target = "/api/cases/" + Id(case_) + "/documents";
  auto upload = [&](std::string_view content) {
    return Api::Get().Call("POST", target, &firm_.owner, UploadForm(content),
                           {{"Content-Type", "multipart/form-data; boundary=retryboundary"},
                            {"Idempotency-Key", "upload-1"}});
  };
  auto documents = [&] {
    return Scalar("SELECT count(*) FROM documents WHERE tenant_id = $1",
                  db::MakeParams(firm_.tenant));
  };
  auto first = upload("%PDF-1.7 Klage");
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = upload("%PDF-1.7 Klage");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, first.body);
  auto other = upload("%PDF-1.7 another file");
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, ErrorBody("idempotency key reused with a different request"));
  EXPECT_EQ(documents(), "1");
}

// A record that people edit side by side: where it is read and written, how it is made, and
// two changes of it.
struct Versioned {
  std::string name;
  std::string create_target, create_body;  // empty target: the firm's tenant itself
  std::string read_prefix, write_method, write_suffix;
  std::string change_a, change_b;
  std::string member;  // the member that shows which change was stored
  std::string table;   // where the record's row is
  // The record's other writes (a delete, a status change): method, path suffix, body.
  std::vector<std::array<std::string, 3>> others = {};
};

void PrintTo(const Versioned& v, std::ostream* os) { *os << v.name; }

class Versions : public Retries, public ::testing::WithParamInterface<Versioned> {
 protected:
  // The record's id, made as the case says.
  std::string Make(const Versioned& v) {
    if (v.create_target.empty()) return Id(firm_.tenant);
    std::string target = v.create_target;
    if (auto at = target.find("{case}"); at != std::string::npos) target.replace(at, 6, Id(case_));
    std::string body = v.create_body;
    if (auto at = body.find("{case}"); at != std::string::npos) body.replace(at, 6, Id(case_));
    auto r = Api::Get().Call("POST", target, &firm_.owner, body);
    EXPECT_EQ(r.status, 201) << r.body;
    // The new record's first version comes with it.
    EXPECT_EQ(r.Header("ETag"), "\"" + Text(At(r.Json(), "updated_at")) + "\"");
    return Text(At(r.Json(), "id"));
  }
  Response Write(const Versioned& v, const std::string& id, std::string_view body,
                 std::optional<std::string> if_match) {
    std::map<std::string, std::string> headers;
    if (if_match) headers.emplace("If-Match", *if_match);
    return Api::Get().Call(v.write_method, v.read_prefix + id + v.write_suffix, &firm_.owner, body,
                           headers);
  }
  std::string Member(const Versioned& v, const std::string& id) {
    auto r = Api::Get().Call("GET", v.read_prefix + id, &firm_.owner);
    return Text(At(r.Json(), v.member));
  }
};

TEST_P(Versions, AWriteOnAnOldVersionChangesNothing) {
  const auto& v = GetParam();
  const std::string id = Make(v);
  auto read = Api::Get().Call("GET", v.read_prefix + id, &firm_.owner);
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string etag = read.Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(etag, "\"" + Text(At(read.Json(), "updated_at")) + "\"");

  // Someone else writes first, without a condition, as before.
  auto theirs = Write(v, id, v.change_a, std::nullopt);
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  const std::string their_tag = theirs.Header("ETag");
  EXPECT_NE(their_tag, etag);
  const std::string stored = Member(v, id);

  for (std::string stale : {etag, "W/" + their_tag, std::string("\"not a version\"")}) {
    SCOPED_TRACE(stale);
    auto mine = Write(v, id, v.change_b, stale);
    EXPECT_EQ(mine.status, 412) << mine.body;
    EXPECT_EQ(mine.body, ErrorBody("the record was changed by someone else"));
    EXPECT_EQ(Member(v, id), stored);
  }
  // On the version they left, and among others, the write is made.
  auto mine = Write(v, id, v.change_b, etag + ", " + their_tag);
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(Member(v, id), stored);
  EXPECT_EQ(Write(v, id, v.change_a, "*").status, 200);
}

TEST_P(Versions, OfConcurrentWritesOnOneVersionOneIsMade) {
  const auto& v = GetParam();
  const std::string id = Make(v);
  const std::string etag = Api::Get().Call("GET", v.read_prefix + id, &firm_.owner).Header("ETag");
  // The row is held while the writers come, so that every one of them has read the version
  // it was sent with before the first may write: only a check made by the write itself
  // refuses the others.
  auto hold = Api::Get().db().Begin();
  ASSERT_TRUE(hold.has_value());
  ASSERT_TRUE(hold->Query("SELECT 1 FROM " + v.table + " WHERE id = $1::uuid FOR UPDATE", id));
  auto pid = hold->Query("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid.has_value());
  const std::string holder(pid->Text(0, 0));
  constexpr int kWriters = 8;
  std::vector<int> statuses(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(
        [&, i] { statuses[i] = Write(v, id, i % 2 ? v.change_a : v.change_b, etag).status; });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting on the held row, or behind another writer that waits on it.
  const std::string waiting =
      "WITH RECURSIVE w(pid) AS (SELECT $1::int UNION SELECT a.pid FROM pg_stat_activity a, w "
      "WHERE w.pid = ANY(pg_blocking_pids(a.pid))) SELECT count(*) - 1 FROM w";
  while (Scalar(waiting, db::MakeParams(holder)) != std::to_string(kWriters) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(hold->Commit());
  for (auto& t : writers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 412), kWriters - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Versions,
    ::testing::Values(Versioned{"case",
                                "/api/cases",
                                R"({"case_number":"AZ 9/27","title":"Klage"})",
                                "/api/cases/",
                                "PUT",
                                "",
                                R"({"title":"A"})",
                                R"({"title":"B"})",
                                "title",
                                "cases",
                                {{{"DELETE", "", ""}}}},
                      Versioned{"deadline",
                                "/api/cases/{case}/deadlines",
                                R"({"title":"Frist","due_date":"2027-03-01"})",
                                "/api/deadlines/",
                                "PUT",
                                "",
                                R"({"title":"A"})",
                                R"({"title":"B"})",
                                "title",
                                "deadlines",
                                {{{"PATCH", "/complete", ""}, {"DELETE", "", ""}}}},
                      Versioned{"appointment",
                                "/api/appointments",
                                R"({"title":"Termin","start_at":"2027-03-01T10:00:00Z"})",
                                "/api/appointments/",
                                "PUT",
                                "",
                                R"({"title":"A","start_at":"2027-03-01T10:00:00Z"})",
                                R"({"title":"B","start_at":"2027-03-01T10:00:00Z"})",
                                "title",
                                "appointments",
                                {{{"DELETE", "", ""}}}},
                      Versioned{"invoice",
                                "/api/invoices",
                                R"({"case_id":"{case}","client_name":"Mandant GmbH"})",
                                "/api/invoices/",
                                "PUT",
                                "",
                                R"({"notes":"A"})",
                                R"({"notes":"B"})",
                                "notes",
                                "invoices",
                                {{{"PATCH", "/status", R"({"status":"sent"})"}}}},
                      Versioned{"template",
                                "/api/templates",
                                R"({"name":"Vollmacht","category":"intern","content":"x"})",
                                "/api/templates/",
                                "PUT",
                                "",
                                R"({"content":"A"})",
                                R"({"content":"B"})",
                                "content",
                                "document_templates",
                                {{{"DELETE", "", ""}}}},
                      Versioned{"settings by PUT", "", "", "/api/tenants/", "PUT", "/settings",
                                R"({"theme":"A"})", R"({"theme":"B"})", "settings", "tenants"},
                      Versioned{"settings by merge patch", "", "", "/api/tenants/", "PATCH",
                                "/settings", R"({"theme":"A"})", R"({"theme":"B"})", "settings",
                                "tenants"}),
    [](const auto& info) {
      std::string n;
      for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// The other writes of versioned records: each refused on an old version, made on the current.
TEST_P(Versions, OtherWritesHonourIfMatch) {
  const auto& v = GetParam();
  for (const auto& [method, suffix, body] : v.others) {
    SCOPED_TRACE(method + " " + suffix);
    const std::string id = Make(v);
    auto call = [&](std::string_view tag) {
      return Api::Get().Call(method, v.read_prefix + id + suffix, &firm_.owner, body,
                             {{"If-Match", std::string(tag)}});
    };
    auto before = Api::Get().Call("GET", v.read_prefix + id, &firm_.owner);
    auto stale = call("\"2001-01-01T00:00:00Z\"");
    EXPECT_EQ(stale.status, 412) << stale.body;
    auto read = Api::Get().Call("GET", v.read_prefix + id, &firm_.owner);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.body, before.body);
    auto done = call(read.Header("ETag"));
    EXPECT_TRUE(done.status == 200 || done.status == 204) << done.status << " " << done.body;
  }
}

}  // namespace

namespace {

TEST_F(Retries, SettingsMergePatchKeepsTheSecretsAsThePutDoes) {
  auto& api = Api::Get();
  const std::string path = "/api/tenants/" + Id(firm_.tenant) + "/settings";
  auto stored = [&] {
    return Scalar("SELECT settings::text FROM tenants WHERE id = $1", db::MakeParams(firm_.tenant));
  };
  auto patch = [&](std::string_view body) { return api.Call("PATCH", path, &firm_.owner, body); };
  ASSERT_EQ(api.Call("PUT", path, &firm_.owner,
                     R"({"caldav":{"url":"https://cal.example/dav","username":"kanzlei",)"
                     R"("password":"geheim!"},"theme":"dark","address":"Hauptstraße 1"})")
                .status,
            200);
  const std::string sealed = stored();
  ASSERT_NE(sealed.find("enc:v1:"), std::string::npos);

  // A nested member changes alone; the password stays, and the mask sent back keeps it.
  for (std::string_view body : {R"({"caldav":{"username":"buero"},"address":null})",
                                R"({"caldav":{"password":"********"}})"}) {
    SCOPED_TRACE(body);
    auto r = patch(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(At(r.Json(), "settings")),
              R"({"caldav":{"password":"********","url":"https://cal.example/dav",)"
              R"("username":"buero"},"theme":"dark"})");
    EXPECT_NE(stored().find("enc:v1:"), std::string::npos);
  }
  auto audit = testsupport::LastAudit(firm_.tenant, "settings");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->new_values.find("geheim"), std::string::npos);

  // A new password is stored sealed, null removes it.
  ASSERT_EQ(patch(R"({"caldav":{"password":"neu!"}})").status, 200);
  EXPECT_EQ(stored().find("neu!"), std::string::npos);
  EXPECT_NE(stored(), sealed);
  ASSERT_EQ(patch(R"({"caldav":{"password":null}})").status, 200);
  EXPECT_EQ(stored().find("password"), std::string::npos);

  // The merged document is checked as a whole, and a refused patch changes nothing.
  const std::string before = stored();
  // Every member the PUT checks is checked in a patch too.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"caldav":{"url":"not a url"}})", "caldav.url"},
      {R"({"deadline_control":{"require_proof":"yes"}})", "deadline_control.require_proof"},
      {R"({"conflict_check":{"threshold":7}})", "conflict_check.threshold"},
  };
  for (const auto& [body, member] : refused) {
    auto bad = patch(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_NE(bad.body.find(member), std::string::npos) << bad.body;
  }
  for (std::string_view body : {"[1]", "null", "{"}) EXPECT_EQ(patch(body).status, 400) << body;
  // Domains are claimed as the PUT claims them: only with the saving user's own address.
  EXPECT_EQ(patch(R"({"auto_assign_domains":["elsewhere.example"]})").status, 403);
  EXPECT_EQ(stored(), before);
}

}  // namespace

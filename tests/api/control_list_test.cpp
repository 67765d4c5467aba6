// The end-of-day list of deadline control, its sign-offs and its printout, on a server in
// Europe/Berlin whose clock the tests set, so that local day bounds differ from UTC's. The
// deadlines' control columns are written directly, as the deadline routes would leave them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/api.hpp"

namespace {

using testsupport::Api;
using testsupport::At;
using testsupport::Firm;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

// One deadline as a test writes it; instants in RFC 3339, nullopt for NULL.
struct Row {
  std::string title;
  std::string due;
  std::optional<std::string> warning = std::nullopt;
  std::string status = "pending";
  std::string entered = "2026-01-20T10:00:00+01:00";
  std::optional<std::string> checked = "2026-01-20T11:00:00+01:00";
  std::optional<std::string> completed = std::nullopt;
  std::optional<std::string> method = std::nullopt;
  std::optional<std::string> reference = std::nullopt;
  std::optional<std::string> struck = std::nullopt;
};

class ControlList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = Api::BaseEnv();
    env["TEST_CONTROL"] = "1";
    env["TZ"] = "Europe/Berlin";
    server_ = testsupport::ServerProcess::Start(env).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() { delete server_; }

  static Response Call(std::string_view method, std::string_view target, const User& u,
                       const core::Uuid& tenant, std::string_view body = {}) {
    return Api::CallPort(
        server_->port(), method, target,
        {{"Authorization", "Bearer " + u.token}, {"X-Tenant-ID", tenant.ToString()}}, body);
  }
  static void SetClock(std::optional<std::string_view> now) {
    auto r = now ? Api::CallPort(server_->port(), "PUT", "/test-control/clock", {},
                                 "{\"now\":\"" + std::string(*now) + "\"}")
                 : Api::CallPort(server_->port(), "DELETE", "/test-control/clock", {}, "");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Entered by entered_by; checked, when it is, by checker.
  static core::Uuid Insert(const core::Uuid& tenant, const core::Uuid& case_id, const Row& row,
                           const User& entered_by, const User& checker) {
    auto id = core::Uuid::NewV4();
    auto done = Api::Get().db().Query(
        "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, warning_date, source, "
        "status, created_at, updated_at, entered_by, checked_by, checked_at, completed_at, "
        "completion_method, completion_reference, struck_at, struck_by) VALUES ($1, $2, $3, $4, "
        "$5::date, $6::date, 'manual', $7, $8::timestamptz, $8::timestamptz, $9, "
        "CASE WHEN $11::timestamptz IS NULL THEN NULL ELSE $10::uuid END, $11::timestamptz, "
        "$12::timestamptz, $13, $14, $15::timestamptz, "
        "CASE WHEN $15::timestamptz IS NULL THEN NULL ELSE $9::uuid END)",
        id, tenant, case_id, row.title, row.due, row.warning, row.status, row.entered,
        entered_by.id, checker.id, row.checked, row.completed, row.method, row.reference,
        row.struck);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    return id;
  }

  static testsupport::ServerProcess* server_;
};
testsupport::ServerProcess* ControlList::server_ = nullptr;

// The titles of each section of a list answer.
std::map<std::string, std::vector<std::string>> Sections(const core::json::Node& day) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* section : {"due", "completed", "pre_deadlines", "unchecked", "struck"}) {
    auto& titles = out[section];
    for (const auto& d : At(day, section).items) titles.push_back(Text(At(d, "title")));
  }
  return out;
}

const core::json::Node* Listed(const core::json::Node& day, std::string_view section,
                               std::string_view title) {
  for (const auto& d : At(day, section).items) {
    if (Text(At(d, "title")) == title) return &d;
  }
  return nullptr;
}

TEST_F(ControlList, ListsEachSectionOfTheLocalDay) {
  auto firm = testsupport::NewFirm("Kontrolle");
  auto partner = Api::Get().NewUser("control-partner");
  auto lawyer = Api::Get().NewUser("control-lawyer");
  ASSERT_TRUE(testsupport::Join(partner, firm.tenant, "partner"));
  ASSERT_TRUE(testsupport::Join(lawyer, firm.tenant, "associate"));
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 3/26", "Müller ./. Schmidt");
  ASSERT_TRUE(Api::Get()
                  .db()
                  .Query("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, "
                         "'lead'), ($1, $3, 'team')",
                         case_id, lawyer.id, partner.id)
                  .has_value());
  auto other = testsupport::NewFirm("Kontrolle-anderswo");
  auto their_case = testsupport::InsertCase(other.tenant);

  // The day is 2026-02-10 in Berlin: from 2026-02-09T23:00Z to 2026-02-10T23:00Z.
  const Row rows[] = {
      {.title = "Berufungsbegründung", .due = "2026-02-10"},
      {.title = "Klageerwiderung",
       .due = "2026-02-10",
       .status = "completed",
       .completed = "2026-02-10T15:00:00+01:00",
       .method = "bea",
       .reference = "beA-2026-0042"},
      {.title = "Replik ohne Beleg",
       .due = "2026-02-13",
       .status = "completed",
       .completed = "2026-02-10T00:10:00+01:00",
       .method = "fax"},
      {.title = "Erledigt gestern",
       .due = "2026-02-10",
       .status = "completed",
       .completed = "2026-02-09T23:50:00+01:00",
       .method = "bea",
       .reference = "x"},
      {.title = "Einspruch", .due = "2026-02-17", .warning = "2026-02-10"},
      {.title = "Eingetragen, ungeprüft",
       .due = "2026-03-02",
       .entered = "2026-02-10T09:00:00+01:00",
       .checked = std::nullopt},
      {.title = "Kurz nach Mitternacht",
       .due = "2026-03-03",
       .entered = "2026-02-09T23:30:00Z",
       .checked = std::nullopt},
      {.title = "Schon am nächsten Tag",
       .due = "2026-03-02",
       .entered = "2026-02-10T23:30:00Z",
       .checked = std::nullopt},
      {.title = "Gestrichen",
       .due = "2026-02-10",
       .warning = "2026-02-10",
       .status = "struck",
       .struck = "2026-02-10T11:00:00+01:00"},
  };
  for (const auto& row : rows) Insert(firm.tenant, case_id, row, firm.owner, partner);
  Insert(other.tenant, their_case, {.title = "Fremde Frist", .due = "2026-02-10"}, other.owner,
         other.owner);

  auto r = Call("GET", "/api/deadline-control?date=2026-02-10", partner, firm.tenant);
  ASSERT_EQ(r.status, 200) << r.body;
  auto day = r.Json();
  EXPECT_EQ(Text(At(day, "date")), "2026-02-10");
  EXPECT_EQ(Text(At(day, "firm")), "Kontrolle");
  const std::map<std::string, std::vector<std::string>> expected = {
      {"due", {"Berufungsbegründung"}},
      {"completed", {"Klageerwiderung", "Replik ohne Beleg"}},
      {"pre_deadlines", {"Einspruch"}},
      {"unchecked", {"Eingetragen, ungeprüft", "Kurz nach Mitternacht"}},
      {"struck", {"Gestrichen"}},
  };
  EXPECT_EQ(Sections(day), expected);

  auto* due = Listed(day, "due", "Berufungsbegründung");
  ASSERT_NE(due, nullptr);
  EXPECT_EQ(Text(At(*due, "case_number")), "AZ 3/26");
  EXPECT_EQ(Text(At(*due, "responsible_id")), lawyer.id.ToString());
  EXPECT_EQ(Text(At(*due, "responsible_email")), lawyer.email);
  EXPECT_EQ(Text(At(*due, "checked_by")), partner.id.ToString());
  auto* proven = Listed(day, "completed", "Klageerwiderung");
  auto* unproven = Listed(day, "completed", "Replik ohne Beleg");
  ASSERT_TRUE(proven && unproven);
  EXPECT_EQ(Text(At(*proven, "proof_missing")), "false");
  EXPECT_EQ(Text(At(*proven, "completion_reference")), "beA-2026-0042");
  EXPECT_EQ(Text(At(*unproven, "proof_missing")), "true");
  EXPECT_EQ(Text(At(day, "signed_off")), "false");

  // Without a date: today in the server's zone, here already the 10th while UTC has the 9th.
  SetClock("2026-02-09T23:20:00Z");
  auto today = Call("GET", "/api/deadline-control", partner, firm.tenant);
  SetClock(std::nullopt);
  ASSERT_EQ(today.status, 200) << today.body;
  EXPECT_EQ(Sections(today.Json()), expected);

  // A walled case's deadline is on the owner's list and its lead's, not on the partner's.
  auto walled = testsupport::InsertCase(firm.tenant, "AZ 4/26", "Vertraulich");
  Scalar("UPDATE cases SET restricted = true WHERE id = $1 RETURNING 'ok'", db::MakeParams(walled));
  ASSERT_TRUE(Api::Get()
                  .db()
                  .Query("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, "
                         "'lead')",
                         walled, lawyer.id)
                  .has_value());
  Insert(firm.tenant, walled, {.title = "Hinter der Mauer", .due = "2026-02-10"}, firm.owner,
         lawyer);
  for (const auto& [who, sees] :
       {std::pair{&firm.owner, true}, std::pair{&lawyer, true}, std::pair{&partner, false}}) {
    auto r = Call("GET", "/api/deadline-control?date=2026-02-10", *who, firm.tenant);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Listed(r.Json(), "due", "Hinter der Mauer") != nullptr, sees) << who->email;
  }

  // The other firm sees its own deadline only.
  auto theirs = Call("GET", "/api/deadline-control?date=2026-02-10", other.owner, other.tenant);
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_EQ(Sections(theirs.Json())["due"], std::vector<std::string>{"Fremde Frist"});

  for (std::string_view bad : {"2026-02-30", "10.02.2026", "2026-2-10"}) {
    auto refused =
        Call("GET", "/api/deadline-control?date=" + std::string(bad), partner, firm.tenant);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "{\"error\":\"invalid date (use YYYY-MM-DD)\"}\n") << bad;
  }
}

TEST_F(ControlList, SignOffsAreKeptInOrder) {
  auto firm = testsupport::NewFirm("Abzeichnung");
  auto partner = Api::Get().NewUser("signoff-partner");
  ASSERT_TRUE(testsupport::Join(partner, firm.tenant, "partner"));
  const std::string path = "/api/deadline-control/2026-02-10/sign-off";

  SetClock("2026-02-10T18:05:00+01:00");
  auto first = Call("POST", path, partner, firm.tenant, R"({"note":"zwei Belege fehlen"})");
  SetClock("2026-02-10T18:40:00+01:00");
  auto second = Call("POST", path, firm.owner, firm.tenant);
  auto future = Call("POST", "/api/deadline-control/2026-02-11/sign-off", firm.owner, firm.tenant);
  SetClock(std::nullopt);
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(Text(At(first.Json(), "signed_at")), "2026-02-10T17:05:00Z");
  EXPECT_EQ(Text(At(first.Json(), "signed_by")), partner.id.ToString());
  EXPECT_EQ(future.status, 400) << future.body;
  EXPECT_EQ(future.body, "{\"error\":\"a day's list is signed off on that day or later\"}\n");

  auto r = Call("GET", "/api/deadline-control?date=2026-02-10", partner, firm.tenant);
  ASSERT_EQ(r.status, 200) << r.body;
  auto day = r.Json();
  EXPECT_EQ(Text(At(day, "signed_off")), "true");
  const auto& sign_offs = At(day, "sign_offs").items;
  ASSERT_EQ(sign_offs.size(), 2u);
  EXPECT_EQ(Text(At(sign_offs[0], "signed_by_email")), partner.email);
  EXPECT_EQ(Text(At(sign_offs[0], "note")), "zwei Belege fehlen");
  EXPECT_EQ(Text(At(sign_offs[1], "signed_by")), firm.owner.id.ToString());
  EXPECT_EQ(sign_offs[1].Find("note"), nullptr);
  // Another day's list and another firm's list stay unsigned.
  auto next = Call("GET", "/api/deadline-control?date=2026-02-09", partner, firm.tenant);
  EXPECT_EQ(Text(At(next.Json(), "signed_off")), "false");
  EXPECT_EQ(testsupport::LastAudit(firm.tenant, "deadline_control_signoff")->action, "create");

  struct Refusal {
    std::string path, body, error;
  } refusals[] = {
      {"/api/deadline-control/2026-02-30/sign-off", "", "invalid date (use YYYY-MM-DD)"},
      {path, "{", "invalid request body"},
      {path, R"({"note":7})", "invalid request body"},
      {path, R"({"note":")" + std::string(2001, 'x') + "\"}", "note exceeds maximum length"},
  };
  for (const auto& c : refusals) {
    auto refused = Call("POST", c.path, partner, firm.tenant, c.body);
    EXPECT_EQ(refused.status, 400) << c.path << " " << c.body.substr(0, 20);
    EXPECT_EQ(refused.body, "{\"error\":\"" + c.error + "\"}\n") << c.body.substr(0, 20);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM deadline_control_signoffs WHERE tenant_id = $1",
                   db::MakeParams(firm.tenant)),
            "2");
}

// The output of a command run on a file, "" when it failed.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Whitespace runs as one space: pdftotext breaks lines where the layout wrapped them.
std::string Flat(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\f' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  return out;
}

TEST_F(ControlList, PrintoutHoldsTheListOnNumberedA4Pages) {
  auto firm = testsupport::NewFirm("Kanzlei Größe & Söhne");
  auto lawyer = Api::Get().NewUser("printout-lawyer");
  ASSERT_TRUE(testsupport::Join(lawyer, firm.tenant, "associate"));
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 12/26", "Bäcker ./. Öztürk");
  ASSERT_TRUE(Api::Get()
                  .db()
                  .Query("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, "
                         "'lead')",
                         case_id, lawyer.id)
                  .has_value());
  std::string long_title = "Berufungsbegründung";
  for (int i = 0; i < 30; ++i) long_title += " Gegenvorstellung Übergröße";
  long_title += " Schlusswort";
  Insert(firm.tenant, case_id, {.title = long_title, .due = "2026-02-10", .warning = "2026-02-03"},
         firm.owner, lawyer);
  Insert(firm.tenant, case_id,
         {.title = "Replik ohne Beleg",
          .due = "2026-02-12",
          .status = "completed",
          .completed = "2026-02-10T10:00:00+01:00",
          .method = "fax"},
         firm.owner, lawyer);
  // Enough to fill more than one page.
  for (int i = 1; i <= 40; ++i) {
    Insert(firm.tenant, case_id,
           {.title = "Frist Nr. " + std::to_string(i),
            .due = "2026-02-10",
            .entered = "2026-02-10T08:00:00+01:00",
            .checked = std::nullopt},
           firm.owner, lawyer);
  }

  auto r = Call("GET", "/api/deadline-control/2026-02-10.pdf", lawyer, firm.tenant);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  ASSERT_TRUE(r.body.starts_with("%PDF-"));
  const auto file = std::filesystem::temp_directory_path() /
                    ("control-" + core::Uuid::NewV4().ToString() + ".pdf");
  std::ofstream(file, std::ios::binary) << r.body;

  const std::string info = Output("pdfinfo '" + file.string() + "'");
  const std::string text = Flat(Output("pdftotext -enc UTF-8 '" + file.string() + "' -"));
  std::filesystem::remove(file);
  ASSERT_FALSE(text.empty()) << "pdftotext could not read the printout";
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  int page_count = 0;
  if (auto at = info.find("Pages:"); at != std::string::npos) {
    page_count = std::atoi(info.c_str() + at + 6);
  }
  ASSERT_GE(page_count, 2) << info;
  const std::string pages = std::to_string(page_count);
  for (const std::string& expected : {
           std::string("Kanzlei Größe & Söhne"),
           std::string("Fristenkontrolle vom 10.02.2026"),
           std::string("Akte AZ 12/26 — Bäcker ./. Öztürk: Berufungsbegründung Gegenvorstellung"),
           std::string("Übergröße Schlusswort"),  // the end of the wrapped title
           std::string("Fällig: 10.02.2026 Vorfrist: 03.02.2026 Status: offen"),
           std::string("Verantwortlich: ") + lawyer.email,
           std::string("NACHWEIS FEHLT"),
           std::string("Frist Nr. 40"),
           std::string("Noch nicht abgezeichnet."),
           std::string("Seite 1 von ") + pages,
           std::string("Seite ") + pages + " von " + pages,
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }

  for (auto [target, status] : {std::pair{"/api/deadline-control/2026-02-30.pdf", 400},
                                std::pair{"/api/deadline-control/2026-02-10", 404},
                                std::pair{"/api/deadline-control/2026-02-10.txt", 404}}) {
    EXPECT_EQ(Call("GET", target, lawyer, firm.tenant).status, status) << target;
  }
}

}  // namespace

// Notifications end to end: reminder and digest rounds driven through the test-control door
// with a fixed clock, mail delivered to a real SMTP server (implicit TLS, PLAIN login).
// Rounds read every tenant, so the cases that run them share one suite and run one after
// another; their dates lie years ahead, where no other server's real-time round reaches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "support/api.hpp"
#include "support/smtp_peer.hpp"

namespace {

using testsupport::Api;
using testsupport::At;
using testsupport::Firm;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::ServerProcess;
using testsupport::SmtpMessage;
using testsupport::SmtpPeer;
using testsupport::Text;
using testsupport::User;
using namespace std::chrono_literals;

constexpr std::string_view kSender = "kanzlei@ordavel.test";

// Environment of a server that mails through peer; an empty value removes the variable.
std::unique_ptr<ServerProcess> StartServer(const SmtpPeer& peer, ServerProcess::Env extra = {}) {
  auto env = Api::BaseEnv();
  env["TEST_CONTROL"] = "1";
  env["TZ"] = "Europe/Berlin";
  env["SMTP_HOST"] = "127.0.0.1";
  env["SMTP_PORT"] = std::to_string(peer.port());
  env["SMTP_USER"] = peer.options().user;
  env["SMTP_PASS"] = peer.options().password;
  env["SMTP_CA_FILE"] = peer.ca_file();
  env["SMTP_TIMEOUT_SECONDS"] = "10";
  env["MAIL_FROM"] = std::string(kSender);
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  auto server = ServerProcess::Start(env);
  // The round at start runs on real time; it is over before the test moves the clock.
  EXPECT_TRUE(server && server->WaitForLine("deadline reminders checked", 10s));
  return server;
}

Response Call(ServerProcess& s, std::string_view method, std::string_view target, const User& u,
              const core::Uuid& tenant, std::string_view body = {}) {
  return Api::CallPort(s.port(), method, target,
                       {{"Authorization", "Bearer " + u.token}, {"X-Tenant-ID", tenant.ToString()}},
                       body);
}

// Tokens are checked against the clock too, so it is fixed only while a round runs.
void SetClock(ServerProcess& s, std::optional<std::string_view> now) {
  auto r = now ? Api::CallPort(s.port(), "PUT", "/test-control/clock", {},
                               "{\"now\":\"" + std::string(*now) + "\"}")
               : Api::CallPort(s.port(), "DELETE", "/test-control/clock", {}, "");
  ASSERT_EQ(r.status, 200) << r.body;
}

void RunJob(ServerProcess& s, std::string_view job) {
  auto r =
      Api::CallPort(s.port(), "POST", "/test-control/jobs/" + std::string(job) + "/run", {}, "");
  ASSERT_EQ(r.status, 200) << job << ": " << r.body;
}

// One round of job with "now" fixed at now. The other servers of the suite share the
// database and run their own rounds, whose tenant locks make a round pass a tenant by
// (logged); such a round is run again, which the rounds allow since each does its work once.
void RunAt(ServerProcess& s, std::string_view now, std::string_view job) {
  const std::string done_line = job == "reminders" ? "deadline reminders checked"
                                : job == "mail"    ? "mail outbox checked"
                                                   : "daily digests checked";
  auto count = [&s](const std::string& text) {
    auto lines = s.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  const std::string held_line = "tenant round held by another instance";
  SetClock(s, now);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto held = count(held_line);
    auto done = count(done_line);
    RunJob(s, job);
    // Log lines arrive a little after the answer; a round before the digest hour logs none.
    for (int i = 0; i < 40 && count(done_line) == done; ++i) std::this_thread::sleep_for(5ms);
    if (count(held_line) == held) break;
  }
  SetClock(s, std::nullopt);
}

void SavePreferences(ServerProcess& s, const User& u, const core::Uuid& tenant,
                     std::string_view body) {
  auto r = Call(s, "PUT", "/api/notification-preferences", u, tenant, body);
  ASSERT_EQ(r.status, 200) << r.body;
}

// A deadline that a second person has checked, so that only the reminders concern it.
core::Uuid InsertDeadline(const core::Uuid& tenant, const core::Uuid& case_id,
                          std::string_view title, std::string_view due,
                          std::string_view status = "pending") {
  auto id = core::Uuid::NewV4();
  auto done = Api::Get().db().Query(
      "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
      "created_at, updated_at, checked_at) VALUES ($1, $2, $3, $4, $5, 'manual', $6, now(), "
      "now(), now())",
      id, tenant, case_id, title, due, status);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
  return id;
}

struct Listed {
  std::string title, body, type;
  bool sent = false;
};

// The user's notifications in the tenant, newest first.
std::vector<Listed> List(ServerProcess& s, const User& u, const core::Uuid& tenant) {
  auto r = Call(s, "GET", "/api/notifications?limit=200", u, tenant);
  EXPECT_EQ(r.status, 200) << r.body;
  auto json = r.Json();
  std::vector<Listed> out;
  for (const auto& n : At(json, "data").items) {
    out.push_back({Text(At(n, "title")), Text(At(n, "body")), Text(At(n, "type")),
                   n.Find("sent_at") != nullptr});
  }
  return out;
}

std::vector<SmtpMessage> MailTo(const SmtpPeer& peer, const User& u) {
  std::vector<SmtpMessage> out;
  for (auto& m : peer.Messages()) {
    if (m.rcpt_tos == std::vector<std::string>{u.email}) out.push_back(std::move(m));
  }
  return out;
}

bool WaitForMailTo(const SmtpPeer& peer, const User& u, std::size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (MailTo(peer, u).size() >= n) return true;
  }
  return false;
}

// How many of the user's notifications are still unmailed, once they are count in all.
std::string Unsent(const User& u) {
  return Scalar(
      "SELECT count(*) FILTER (WHERE sent_at IS NULL) || '/' || count(*) FROM "
      "notifications WHERE user_id = $1",
      db::MakeParams(u.id));
}

// The Message-ID headers of the tenant's outbox mails, as the peer shows them.
std::multiset<std::string> StoredMessageIds(const core::Uuid& tenant) {
  std::multiset<std::string> out;
  auto rows = Api::Get().db().Query(
      "SELECT '<' || message_id || '>' FROM mail_outbox WHERE tenant_id = $1", tenant);
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (int i = 0; i < rows->size(); ++i) out.insert(std::string(rows->Text(i, 0)));
  }
  return out;
}

// A server on loopback that takes connections into its backlog and never says a word: its
// socket, and its port in port; -1 when it could not listen.
int StalledListener(std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

class Notifications : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mail rounds send for every tenant: mail that other suites queued (a notice sent at
    // once when a deadline is entered) would be sent and counted here.
    auto retired = Api::Get().db().Exec(
        "UPDATE mail_outbox SET state = 'failed', last_error = 'retired by the notification "
        "tests' WHERE state = 'pending'");
    ASSERT_TRUE(retired.has_value()) << retired.error().message();
    peer_ = new SmtpPeer();
    ASSERT_TRUE(peer_->ok()) << "the SMTP peer did not start";
    server_ = StartServer(*peer_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete peer_;
  }
  // A firm whose preferences are dropped after the test, so later rounds pass it by.
  Firm NewFirm(std::string_view name) {
    auto f = testsupport::NewFirm(name);
    tenants_.push_back(f.tenant);
    return f;
  }
  void TearDown() override {
    for (const auto& t : tenants_) {
      Scalar("DELETE FROM notification_preferences WHERE tenant_id = $1", db::MakeParams(t));
    }
  }

  static SmtpPeer* peer_;
  static ServerProcess* server_;
  std::vector<core::Uuid> tenants_;
};
SmtpPeer* Notifications::peer_ = nullptr;
ServerProcess* Notifications::server_ = nullptr;

// A walled case reminds only those who may see it: its assignees and the firm's owners; a
// notice of it that a colleague already had leaves that colleague's list and counts.
TEST_F(Notifications, AWalledCaseRemindsOnlyItsAssigneesAndOwners) {
  auto& s = *server_;
  auto firm = NewFirm("Wall reminders");
  auto member = [&](std::string_view role) {
    auto u = Api::Get().NewUser(std::string(role));
    EXPECT_TRUE(testsupport::Join(u, firm.tenant, role));
    SavePreferences(s, u, firm.tenant, R"({"deadline_reminder_days":[7]})");
    return u;
  };
  auto assignee = member("associate");
  auto outsider = member("associate");
  auto partner = member("partner");
  SavePreferences(s, firm.owner, firm.tenant, R"({"deadline_reminder_days":[7]})");
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 9/31", "Geheim");
  Scalar("UPDATE cases SET restricted = true WHERE id = $1", db::MakeParams(case_id));
  Scalar("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, 'team')",
         db::MakeParams(case_id, assignee.id));
  auto deadline = InsertDeadline(firm.tenant, case_id, "Berufungsbegründung", "2031-03-20");
  RunAt(s, "2031-03-13T10:00:00+01:00", "reminders");
  auto reminded = [&](const User& u) {
    return Scalar("SELECT count(*) FROM notifications WHERE user_id = $1 AND entity_id = $2",
                  db::MakeParams(u.id, deadline));
  };
  EXPECT_EQ(reminded(firm.owner), "1");
  EXPECT_EQ(reminded(assignee), "1");
  EXPECT_EQ(reminded(outsider), "0");
  EXPECT_EQ(reminded(partner), "0");

  // The assignee leaves the case: the notice stays stored but is no longer shown.
  Scalar("DELETE FROM case_assignments WHERE case_id = $1", db::MakeParams(case_id));
  auto list = Call(s, "GET", "/api/notifications", assignee, firm.tenant);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find(deadline.ToString()), std::string::npos) << list.body;
  auto unread = Call(s, "GET", "/api/notifications/unread-count", assignee, firm.tenant);
  EXPECT_EQ(testsupport::Text(At(unread.Json(), "unread_count")), "0") << unread.body;
  EXPECT_EQ(reminded(assignee), "1");
}

TEST_F(Notifications, RemindOnEachChosenDayAndNoticeOverdueDeadlinesDaily) {
  auto& s = *server_;
  auto firm = NewFirm("Reminders");
  auto& owner = firm.owner;
  auto colleague = Api::Get().NewUser("colleague");
  auto quiet = Api::Get().NewUser("no-preferences");
  ASSERT_TRUE(testsupport::Join(colleague, firm.tenant, "associate"));
  ASSERT_TRUE(testsupport::Join(quiet, firm.tenant, "associate"));
  auto elsewhere = NewFirm("Elsewhere");
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 7/31", "Müller ./. Schmidt");
  InsertDeadline(firm.tenant, case_id, "Klageerwiderung", "2031-03-20");
  InsertDeadline(firm.tenant, case_id, "Replik", "2031-03-20", "completed");
  InsertDeadline(firm.tenant, case_id, "Duplik", "2031-09-01");

  SavePreferences(s, owner, firm.tenant,
                  R"({"deadline_reminder_days":[7,3,1,3],"email_enabled":true})");
  // Day 0 reminds on the due date itself; mail off.
  SavePreferences(s, colleague, firm.tenant, R"({"deadline_reminder_days":[0]})");
  SavePreferences(s, elsewhere.owner, elsewhere.tenant,
                  R"({"deadline_reminder_days":[7,3,1,0],"email_enabled":true})");

  struct Step {
    std::string now;
    std::vector<std::string> owner, colleague;  // the titles the round adds
  } steps[] = {
      {"2031-03-12T10:00:00+01:00", {}, {}},
      {"2031-03-13T10:00:00+01:00", {"Frist in 7 Tagen: Klageerwiderung"}, {}},
      {"2031-03-15T10:00:00+01:00", {}, {}},
      {"2031-03-17T10:00:00+01:00", {"Frist in 3 Tagen: Klageerwiderung"}, {}},
      {"2031-03-19T23:30:00+01:00", {"Frist in 1 Tagen: Klageerwiderung"}, {}},
      {"2031-03-20T00:30:00+01:00", {}, {"Frist in 0 Tagen: Klageerwiderung"}},
      {"2031-03-21T10:00:00+01:00",
       {"Frist überfällig: Klageerwiderung"},
       {"Frist überfällig: Klageerwiderung"}},
      {"2031-03-21T18:00:00+01:00", {}, {}},
      {"2031-03-22T10:00:00+01:00",
       {"Frist überfällig: Klageerwiderung"},
       {"Frist überfällig: Klageerwiderung"}},
  };
  std::vector<std::string> owner_titles, colleague_titles;
  for (const auto& step : steps) {
    RunAt(s, step.now, "reminders");
    RunAt(s, step.now, "reminders");  // a second round the same day adds nothing
    RunAt(s, step.now, "mail");
    owner_titles.insert(owner_titles.begin(), step.owner.begin(), step.owner.end());
    colleague_titles.insert(colleague_titles.begin(), step.colleague.begin(), step.colleague.end());
    auto titles = [](const std::vector<Listed>& list) {
      std::vector<std::string> out;
      for (const auto& n : list) out.push_back(n.title);
      return out;
    };
    EXPECT_EQ(titles(List(s, owner, firm.tenant)), owner_titles) << step.now;
    EXPECT_EQ(titles(List(s, colleague, firm.tenant)), colleague_titles) << step.now;
  }
  EXPECT_TRUE(List(s, quiet, firm.tenant).empty());
  EXPECT_TRUE(List(s, elsewhere.owner, elsewhere.tenant).empty());

  auto listed = List(s, owner, firm.tenant);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.back().type, "deadline_reminder");
  EXPECT_EQ(listed.back().body, "Akte AZ 7/31 — Müller ./. Schmidt\nFällig am 2031-03-20");
  EXPECT_EQ(listed.front().type, "deadline_overdue");
  EXPECT_EQ(listed.front().body, "Akte AZ 7/31 — Müller ./. Schmidt\nFällig seit 2031-03-20");

  // One mail per notification for the owner, none for the colleague who wants none.
  ASSERT_TRUE(WaitForMailTo(*peer_, owner, 5));
  std::multiset<std::string> subjects, expected;
  for (const auto& m : MailTo(*peer_, owner)) subjects.insert(m.subject);
  for (const auto& t : owner_titles) expected.insert("[Ordavel] " + t);
  EXPECT_EQ(subjects, expected);
  EXPECT_TRUE(MailTo(*peer_, colleague).empty());
  for (int i = 0; i < 100 && Unsent(owner) != "0/5"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Unsent(owner), "0/5");
  EXPECT_EQ(Unsent(colleague), "3/3");
}

TEST_F(Notifications, MailIsWellFormedAndTitlesCannotWriteHeaders) {
  auto& s = *server_;
  auto firm = NewFirm("Mail");
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 8/31", "Ärger & Co.");
  InsertDeadline(firm.tenant, case_id, "Frist ä\r\nBcc: evil@attacker.example", "2031-06-19");
  SavePreferences(s, firm.owner, firm.tenant,
                  R"({"deadline_reminder_days":[3],"email_enabled":true})");
  RunAt(s, "2031-06-16T09:05:07+02:00", "reminders");
  RunAt(s, "2031-06-16T09:05:30+02:00", "mail");  // the mail is dated when it was queued
  ASSERT_TRUE(WaitForMailTo(*peer_, firm.owner, 1));
  auto m = MailTo(*peer_, firm.owner).front();

  EXPECT_TRUE(m.defects.empty());
  EXPECT_EQ(m.mail_from, kSender);
  EXPECT_EQ(m.login, peer_->options().user);
  EXPECT_EQ(m.subject, "[Ordavel] Frist in 3 Tagen: Frist ä  Bcc: evil@attacker.example");
  EXPECT_EQ(m.to, firm.owner.email);
  EXPECT_EQ(m.date, "Mon, 16 Jun 2031 09:05:07 +0200");
  EXPECT_EQ(m.content_type, "text/plain");
  EXPECT_EQ(m.charset, "utf-8");
  EXPECT_EQ(m.body, "Akte AZ 8/31 — Ärger & Co.\nFällig am 2031-06-19\n");
  EXPECT_NE(m.message_id, "None");

  std::string head = m.raw.substr(0, m.raw.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("From: \"Ordavel-Tarvo\" <kanzlei@ordavel.test>\r\n"), std::string::npos);
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos) << head;
  for (std::size_t i = 0; i < m.raw.size(); ++i) {
    if (m.raw[i] == '\n') {
      ASSERT_TRUE(i > 0 && m.raw[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  // Every header line stays within the recommended 78 octets.
  for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 78u) << head.substr(at, end - at);
  }
}

TEST_F(Notifications, DigestGoesOutOnceADayFromEight) {
  auto& s = *server_;
  auto firm = NewFirm("Digest");
  auto& owner = firm.owner;
  auto muted = Api::Get().NewUser("digest-no-mail");
  ASSERT_TRUE(testsupport::Join(muted, firm.tenant, "paralegal"));
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 9/31", "Berufungssache");
  // A title whose second line starts with a dot: the digest body carries it through SMTP's
  // dot-stuffing unchanged.
  InsertDeadline(firm.tenant, case_id, "Berufung\n.Begründung", "2031-04-11");
  InsertDeadline(firm.tenant, case_id, "Zahlung", "2031-04-09");
  SavePreferences(s, owner, firm.tenant,
                  R"({"deadline_reminder_days":[1],"email_enabled":true,"daily_digest":true})");
  SavePreferences(s, muted, firm.tenant,
                  R"({"deadline_reminder_days":[1],"email_enabled":false,"daily_digest":true})");

  RunAt(s, "2031-04-10T07:00:00+02:00", "reminders");
  ASSERT_EQ(List(s, owner, firm.tenant).size(), 2u);

  struct Step {
    std::string now;
    std::size_t mails;  // digests the owner has received after the round
  } steps[] = {{"2031-04-10T07:59:00+02:00", 0},
               {"2031-04-10T08:00:00+02:00", 1},
               {"2031-04-10T08:15:00+02:00", 1},
               {"2031-04-10T23:45:00+02:00", 1}};
  for (const auto& step : steps) {
    RunAt(s, step.now, "digests");
    RunAt(s, step.now, "mail");
    EXPECT_EQ(MailTo(*peer_, owner).size(), step.mails) << step.now;
  }
  auto digest = MailTo(*peer_, owner).front();
  EXPECT_EQ(digest.subject, "[Ordavel] Ordavel Tagesübersicht — 2 Benachrichtigungen");
  const std::string head =
      "Guten Morgen! Hier ist Ihre Tagesübersicht mit 2 Benachrichtigungen:\n\n";
  const std::string foot = "\n\n---\nOrdavel Kanzleimanagement\n";
  ASSERT_TRUE(digest.body.starts_with(head)) << digest.body;
  ASSERT_TRUE(digest.body.ends_with(foot)) << digest.body;
  // Both were made in one round at one instant, so their order is not fixed.
  std::string lines =
      digest.body.substr(head.size(), digest.body.size() - head.size() - foot.size());
  const std::string reminder =
      "• Frist in 1 Tagen: Berufung\n.Begründung — Akte AZ 9/31 — Berufungssache\nFällig am "
      "2031-04-11";
  const std::string overdue =
      "• Frist überfällig: Zahlung — Akte AZ 9/31 — Berufungssache\nFällig seit 2031-04-09";
  EXPECT_TRUE(lines == reminder + "\n" + overdue || lines == overdue + "\n" + reminder) << lines;
  EXPECT_EQ(Unsent(owner), "0/2");
  EXPECT_TRUE(MailTo(*peer_, muted).empty());
  EXPECT_EQ(Unsent(muted), "2/2");

  // The next local date: a new overdue notice, and a digest with just that one.
  RunAt(s, "2031-04-11T06:30:00+02:00", "reminders");
  RunAt(s, "2031-04-11T06:30:00+02:00", "digests");
  RunAt(s, "2031-04-11T06:30:00+02:00", "mail");
  EXPECT_EQ(MailTo(*peer_, owner).size(), 1u);
  RunAt(s, "2031-04-11T08:10:00+02:00", "digests");
  RunAt(s, "2031-04-11T08:10:00+02:00", "mail");
  auto mails = MailTo(*peer_, owner);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails.back().subject, "[Ordavel] Ordavel Tagesübersicht — 1 Benachrichtigungen");
  EXPECT_NE(mails.back().body.find("• Frist überfällig: Zahlung"), std::string::npos);
  EXPECT_EQ(Unsent(owner), "0/3");
}

TEST_F(Notifications, FailedDeliveriesAreLoggedAndLeaveTheNotificationUnmailed) {
  const std::string wrong_password = "wr0ng-Pa55-w0rd";
  SmtpPeer::Options other_host;
  other_host.cert_host = "mail.other.example";
  std::string stalled_port;
  int stalled = StalledListener(stalled_port);
  ASSERT_GE(stalled, 0);
  struct Case {
    std::string name;
    SmtpPeer::Options peer;
    ServerProcess::Env env;
    bool refuse_owner = false;
    bool peer_down = false;
    std::string log;      // a line that must appear
    bool mailed = false;  // sent_at set afterwards
  } cases[] = {
      {"wrong password", {}, {{"SMTP_PASS", wrong_password}}, false, false, "smtp auth: "},
      {"refused recipient", {}, {}, true, false, "smtp rcpt to: "},
      {"certificate of another host", other_host, {}, false, false, "smtp tls dial: "},
      {"certificate nobody vouches for",
       {},
       {{"SMTP_CA_FILE", ""}},
       false,
       false,
       "smtp tls dial: "},
      {"server down", {}, {}, false, true, "smtp tls dial: "},
      {"server that never answers",
       {},
       {{"SMTP_PORT", stalled_port}, {"SMTP_TIMEOUT_SECONDS", "1"}},
       false,
       false,
       "smtp tls dial: timed out after 1000 ms"},
      {"not configured",
       {},
       {{"SMTP_HOST", ""}},
       false,
       false,
       "SMTP not configured, skipping email",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    std::replace(name.begin(), name.end(), ' ', '-');  // the owner's address is made from it
    auto firm = NewFirm(name);
    if (c.refuse_owner) c.peer.refuse.push_back(firm.owner.email);
    SmtpPeer peer(c.peer);
    ASSERT_TRUE(peer.ok());
    auto server = StartServer(peer, c.env);
    ASSERT_TRUE(server);
    if (c.peer_down) peer.Stop();
    auto case_id = testsupport::InsertCase(firm.tenant);
    InsertDeadline(firm.tenant, case_id, "Stellungnahme", "2031-07-03");
    SavePreferences(*server, firm.owner, firm.tenant,
                    R"({"deadline_reminder_days":[2],"email_enabled":true})");
    RunAt(*server, "2031-07-01T10:00:00+02:00", "reminders");
    RunAt(*server, "2031-07-01T10:00:00+02:00", "mail");
    ASSERT_TRUE(server->WaitForLine(c.log, 15s));
    if (!c.mailed) {
      EXPECT_TRUE(server->WaitForLine("failed to send notification email", 1s));
      EXPECT_EQ(Unsent(firm.owner), "1/1");
      // Still waiting in the outbox for its next attempt.
      EXPECT_EQ(Scalar("SELECT state || '/' || attempts FROM mail_outbox WHERE tenant_id = $1",
                       db::MakeParams(firm.tenant)),
                "pending/1");
    } else {
      for (int i = 0; i < 100 && Unsent(firm.owner) != "0/1"; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(Unsent(firm.owner), "0/1");
    }
    EXPECT_TRUE(peer.Messages().empty());
    for (const auto& line : server->Lines()) {
      EXPECT_EQ(line.find(wrong_password), std::string::npos) << line;
      EXPECT_EQ(line.find(peer.options().password), std::string::npos) << line;
    }
  }
  ::close(stalled);
}

TEST_F(Notifications, TwoInstancesMailEachReminderAndDigestOnce) {
  auto second = StartServer(*peer_);
  ASSERT_TRUE(second);
  std::vector<ServerProcess*> servers = {server_, second.get()};
  auto firm = NewFirm("Two-instances");
  std::vector<User> users = {firm.owner};
  for (int i = 0; i < 2; ++i) {
    users.push_back(Api::Get().NewUser("instance-user"));
    ASSERT_TRUE(testsupport::Join(users.back(), firm.tenant, "associate"));
  }
  auto digest_user = Api::Get().NewUser("instance-digest");
  ASSERT_TRUE(testsupport::Join(digest_user, firm.tenant, "associate"));
  auto case_id = testsupport::InsertCase(firm.tenant);
  InsertDeadline(firm.tenant, case_id, "Erste", "2031-10-06");
  InsertDeadline(firm.tenant, case_id, "Zweite", "2031-10-06");
  for (const auto& u : users) {
    SavePreferences(*server_, u, firm.tenant,
                    R"({"deadline_reminder_days":[5],"email_enabled":true})");
  }
  SavePreferences(*server_, digest_user, firm.tenant,
                  R"({"deadline_reminder_days":[5],"email_enabled":true,"daily_digest":true})");
  for (auto* s : servers) SetClock(*s, "2031-10-01T09:00:00+02:00");
  auto both = [&](std::string_view job) {
    std::vector<std::thread> runs;
    for (int round = 0; round < 2; ++round) {
      for (auto* s : servers) runs.emplace_back([s, job] { RunJob(*s, job); });
    }
    for (auto& t : runs) t.join();
  };
  both("reminders");
  both("digests");
  both("mail");
  for (auto* s : servers) SetClock(*s, std::nullopt);
  EXPECT_EQ(Scalar("SELECT count(*) FROM notifications WHERE tenant_id = $1",
                   db::MakeParams(firm.tenant)),
            "8");
  for (const auto& u : users) ASSERT_TRUE(WaitForMailTo(*peer_, u, 2));
  std::this_thread::sleep_for(500ms);  // time for a second copy, if one were on its way
  for (const auto& u : users) EXPECT_EQ(MailTo(*peer_, u).size(), 2u) << u.email;
  auto digests = MailTo(*peer_, digest_user);
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].subject, "[Ordavel] Ordavel Tagesübersicht — 2 Benachrichtigungen");
}

// The finding this guards: 20 users with [7, 3, 1] and 75 overdue deadlines make 1,500
// notifications in a day; every one of them is mailed, by two instances sending at once,
// each mail once and with the Message-ID its outbox row was given.
TEST_F(Notifications, ADaysRemindersAreAllMailedOnceByTwoInstances) {
  // The old bound on queued mail is still accepted, and bounds nothing.
  auto second = StartServer(*peer_, {{"MAIL_QUEUE_CAPACITY", "5"}});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->WaitForLine("MAIL_QUEUE_CAPACITY is ignored", 1s));
  std::vector<ServerProcess*> servers = {server_, second.get()};
  auto firm = NewFirm("Busy-day");
  std::vector<User> users = {firm.owner};
  while (users.size() < 20) {
    users.push_back(Api::Get().NewUser("busy-user"));
    ASSERT_TRUE(testsupport::Join(users.back(), firm.tenant, "associate"));
  }
  auto case_id = testsupport::InsertCase(firm.tenant);
  Scalar(
      "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
      "created_at, updated_at) SELECT gen_random_uuid(), $1, $2, 'Frist ' || i, date '2031-11-01' "
      "- i, 'manual', 'pending', "
      "now(), now() FROM generate_series(1, 75) i",
      db::MakeParams(firm.tenant, case_id));
  for (const auto& u : users) {
    SavePreferences(*server_, u, firm.tenant,
                    R"({"deadline_reminder_days":[7,3,1],"email_enabled":true})");
  }
  RunAt(*server_, "2031-11-03T09:00:00+01:00", "reminders");
  ASSERT_EQ(Scalar("SELECT count(*) FROM notifications WHERE tenant_id = $1",
                   db::MakeParams(firm.tenant)),
            "1500");
  for (auto* s : servers) SetClock(*s, "2031-11-03T09:00:30+01:00");
  {
    std::vector<std::thread> runs;
    for (auto* s : servers) runs.emplace_back([s] { RunJob(*s, "mail"); });
    for (auto& t : runs) t.join();
  }
  for (auto* s : servers) SetClock(*s, std::nullopt);
  EXPECT_EQ(Unsent(firm.owner), "0/75");
  EXPECT_EQ(Scalar("SELECT count(*) FILTER (WHERE state = 'sent') || '/' || count(*) FROM "
                   "mail_outbox WHERE tenant_id = $1",
                   db::MakeParams(firm.tenant)),
            "1500/1500");
  std::set<std::string> addresses;
  for (const auto& u : users) addresses.insert(u.email);
  std::multiset<std::string> received;
  for (const auto& m : peer_->Messages()) {
    if (m.rcpt_tos.size() == 1 && addresses.contains(m.rcpt_tos[0])) received.insert(m.message_id);
  }
  EXPECT_EQ(received.size(), 1500u);
  EXPECT_EQ(received, StoredMessageIds(firm.tenant));
  // Both instances sent a share of them.
  for (auto* s : servers) {
    auto lines = s->Lines();
    EXPECT_GT(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.find("email sent via SMTP") != std::string::npos &&
                                     std::any_of(addresses.begin(), addresses.end(),
                                                 [&](const std::string& a) {
                                                   return line.find(a) != std::string::npos;
                                                 });
                            }),
              0);
  }
}

// A mail server that is down holds mail back, never loses it: once it is up again the same
// messages arrive, each once.
TEST_F(Notifications, MailHeldWhileTheServerIsDownArrivesLaterUnchanged) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  auto server = StartServer(peer);
  ASSERT_TRUE(server);
  auto firm = NewFirm("Mail-down");
  auto case_id = testsupport::InsertCase(firm.tenant);
  InsertDeadline(firm.tenant, case_id, "Eins", "2031-08-08");
  InsertDeadline(firm.tenant, case_id, "Zwei", "2031-08-08");
  InsertDeadline(firm.tenant, case_id, "Drei", "2031-08-01");
  SavePreferences(*server, firm.owner, firm.tenant,
                  R"({"deadline_reminder_days":[3],"email_enabled":true})");
  peer.Stop();
  RunAt(*server, "2031-08-05T10:00:00+02:00", "reminders");
  RunAt(*server, "2031-08-05T10:00:00+02:00", "mail");
  auto outbox = [&] {
    return Scalar(
        "SELECT string_agg(state || ':' || attempts, ',' ORDER BY message_id) FROM mail_outbox "
        "WHERE tenant_id = $1",
        db::MakeParams(firm.tenant));
  };
  EXPECT_EQ(outbox(), "pending:1,pending:1,pending:1");
  // Before the retry is due nothing is tried again.
  RunAt(*server, "2031-08-05T10:00:59+02:00", "mail");
  EXPECT_EQ(outbox(), "pending:1,pending:1,pending:1");

  ASSERT_TRUE(peer.Restart());
  RunAt(*server, "2031-08-05T10:02:00+02:00", "mail");
  RunAt(*server, "2031-08-05T10:30:00+02:00", "mail");
  EXPECT_EQ(outbox(), "sent:2,sent:2,sent:2");
  EXPECT_EQ(Unsent(firm.owner), "0/3");
  auto mails = MailTo(peer, firm.owner);
  std::multiset<std::string> got;
  for (const auto& m : mails) got.insert(m.message_id);
  EXPECT_EQ(got, StoredMessageIds(firm.tenant));
  for (const auto& m : mails) EXPECT_EQ(m.date, "Tue, 05 Aug 2031 10:00:00 +0200");
}

// While the mail server stays down a mail is tried after 1, 2, 4, ... minutes, at most every
// 6 hours, each wait lengthened by up to a tenth; three days after it was queued it fails for
// good, is logged and is listed for the firm's owners.
TEST_F(Notifications, RetriesBackOffAndFailAfterThreeDays) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  auto server = StartServer(peer);
  ASSERT_TRUE(server);
  peer.Stop();
  auto firm = NewFirm("Backoff");
  auto partner = Api::Get().NewUser("backoff-partner");
  auto associate = Api::Get().NewUser("backoff-associate");
  ASSERT_TRUE(testsupport::Join(partner, firm.tenant, "partner"));
  ASSERT_TRUE(testsupport::Join(associate, firm.tenant, "associate"));
  auto case_id = testsupport::InsertCase(firm.tenant);
  InsertDeadline(firm.tenant, case_id, "Rechtsmittel", "2031-09-11");
  SavePreferences(*server, firm.owner, firm.tenant,
                  R"({"deadline_reminder_days":[1],"email_enabled":true})");
  RunAt(*server, "2031-09-10T10:00:00Z", "reminders");
  const db::Params tenant = db::MakeParams(firm.tenant);
  // Seconds since the mail was queued: of its next attempt, rounded up, and its state.
  auto next_at = [&] {
    return std::stoll(Scalar(
        "SELECT ceil(extract(epoch FROM next_attempt_at - created_at))::bigint FROM mail_outbox "
        "WHERE tenant_id = $1",
        tenant));
  };
  auto at = [](long long offset) {
    return core::FormatRFC3339UTC(*core::ParseRFC3339("2031-09-10T10:00:00Z") +
                                  std::chrono::seconds(offset));
  };
  long long now = 0;
  int attempts = 0;
  for (; attempts < 40; ++attempts) {
    RunAt(*server, at(now), "mail");
    if (Scalar("SELECT state FROM mail_outbox WHERE tenant_id = $1", tenant) != "pending") break;
    long long wait = std::min<long long>(60LL << std::min(attempts, 20), 6 * 3600);
    long long next = next_at();
    EXPECT_GE(next - now, wait) << "after attempt " << attempts + 1;
    EXPECT_LE(next - now, wait + wait / 10 + 1) << "after attempt " << attempts + 1;
    now = next;
  }
  ++attempts;
  EXPECT_GE(now, 72 * 3600);
  EXPECT_LT(now - 72 * 3600, 6 * 3600 + 2160 + 1);  // it failed at the first attempt past 3 days
  EXPECT_EQ(Scalar("SELECT state || '/' || attempts FROM mail_outbox WHERE tenant_id = $1", tenant),
            "failed/" + std::to_string(attempts));
  EXPECT_TRUE(server->WaitForLine("mail failed for good", 1s));
  RunAt(*server, at(now + 24 * 3600), "mail");  // a failed mail is not tried again
  EXPECT_EQ(Scalar("SELECT attempts FROM mail_outbox WHERE tenant_id = $1", tenant),
            std::to_string(attempts));
  EXPECT_TRUE(peer.Messages().empty());

  struct Case {
    const User* who;
    std::string query;
    int status;
    std::size_t listed = 0;
    std::string error;  // the body of a refusal
  } cases[] = {
      {&firm.owner, "?state=failed", 200, 1, ""},
      {&firm.owner, "?state=sent", 200, 0, ""},
      {&firm.owner, "", 200, 1, ""},
      {&firm.owner, "?state=lost", 400, 0,
       testsupport::ErrorBody("state must be pending, sent or failed")},
      {&partner, "?state=failed", 403, 0,
       testsupport::ErrorBody("only owners can view the mail outbox")},
      {&associate, "?state=failed", 403, 0, R"({"error":"insufficient permissions"})"},
  };
  for (const auto& c : cases) {
    auto r = Call(*server, "GET", "/api/notifications/outbox" + c.query, *c.who, firm.tenant);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.error);
      continue;
    }
    auto json = r.Json();
    ASSERT_EQ(json.items.size(), c.listed) << r.body;
    if (c.listed == 0) continue;
    const auto& m = json.items[0];
    EXPECT_EQ(Text(At(m, "state")), "failed");
    EXPECT_EQ(Text(At(m, "recipient")), firm.owner.email);
    EXPECT_EQ(Text(At(m, "subject")), "[Ordavel] Frist in 1 Tagen: Rechtsmittel");
    EXPECT_EQ(Text(At(m, "attempts")), std::to_string(attempts));
    EXPECT_NE(Text(At(m, "last_error")).find("smtp tls dial: "), std::string::npos);
  }
}

// With the mail server down at 08:00 the digest is still made and queued, once; it goes out
// when the server is back and holds every notification that no mail carried yet, also those
// older than a day.
TEST_F(Notifications, DigestQueuedWhileMailIsDownGoesOutLaterWithOlderNotices) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  auto server = StartServer(peer);
  ASSERT_TRUE(server);
  auto firm = NewFirm("Digest-down");
  auto& owner = firm.owner;
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 12/31", "Mahnsache");
  InsertDeadline(firm.tenant, case_id, "Widerspruch", "2031-05-08");
  InsertDeadline(firm.tenant, case_id, "Einspruch", "2031-05-09");
  SavePreferences(*server, owner, firm.tenant,
                  R"({"deadline_reminder_days":[3],"email_enabled":true,"daily_digest":true})");
  // Made three days ago, never mailed.
  Scalar(
      "INSERT INTO notifications (tenant_id, user_id, type, title, created_at) VALUES ($1, $2, "
      "'deadline_reminder', 'Alte Nachricht', '2031-05-02T07:00:00+02:00')",
      db::MakeParams(firm.tenant, owner.id));
  peer.Stop();
  RunAt(*server, "2031-05-05T07:00:00+02:00", "reminders");
  for (const char* now : {"2031-05-05T08:00:00+02:00", "2031-05-05T08:15:00+02:00",
                          "2031-05-05T09:00:00+02:00", "2031-05-05T12:00:00+02:00"}) {
    RunAt(*server, now, "digests");
    RunAt(*server, now, "mail");
  }
  const db::Params tenant = db::MakeParams(firm.tenant);
  EXPECT_EQ(Scalar("SELECT string_agg(state || ':' || subject, ',') FROM mail_outbox WHERE "
                   "tenant_id = $1",
                   tenant),
            "pending:[Ordavel] Ordavel Tagesübersicht — 2 Benachrichtigungen");
  EXPECT_EQ(Unsent(owner), "2/2");

  // The next day, still down: its digest holds only the new reminder.
  RunAt(*server, "2031-05-06T07:00:00+02:00", "reminders");
  RunAt(*server, "2031-05-06T08:00:00+02:00", "digests");
  ASSERT_TRUE(peer.Restart());
  RunAt(*server, "2031-05-06T08:00:00+02:00", "mail");
  RunAt(*server, "2031-05-06T08:00:00+02:00", "mail");
  auto mails = MailTo(peer, owner);
  ASSERT_EQ(mails.size(), 2u);
  std::sort(mails.begin(), mails.end(),
            [](const SmtpMessage& a, const SmtpMessage& b) { return a.subject > b.subject; });
  EXPECT_EQ(mails[0].subject, "[Ordavel] Ordavel Tagesübersicht — 2 Benachrichtigungen");
  EXPECT_NE(mails[0].body.find("• Alte Nachricht"), std::string::npos) << mails[0].body;
  EXPECT_NE(mails[0].body.find("• Frist in 3 Tagen: Widerspruch"), std::string::npos);
  EXPECT_EQ(mails[1].subject, "[Ordavel] Ordavel Tagesübersicht — 1 Benachrichtigungen");
  EXPECT_NE(mails[1].body.find("• Frist in 3 Tagen: Einspruch"), std::string::npos);
  EXPECT_EQ(Unsent(owner), "0/3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_digest_runs WHERE tenant_id = $1", tenant),
            "2");
}

// An instance killed while it sends loses nothing: the batch it claimed is sent by another
// instance once its hold ends, with the Message-IDs the rows were given.
TEST_F(Notifications, MailOfAnInstanceKilledWhileSendingIsSentByAnother) {
  std::string stalled_port;
  int stalled = StalledListener(stalled_port);
  ASSERT_GE(stalled, 0);
  auto stuck = StartServer(*peer_, {{"SMTP_PORT", stalled_port}, {"SMTP_TIMEOUT_SECONDS", "60"}});
  ASSERT_TRUE(stuck);
  auto firm = NewFirm("Killed-sender");
  auto case_id = testsupport::InsertCase(firm.tenant);
  for (const char* title : {"Eins", "Zwei", "Drei"}) {
    InsertDeadline(firm.tenant, case_id, title, "2031-12-03");
  }
  SavePreferences(*stuck, firm.owner, firm.tenant,
                  R"({"deadline_reminder_days":[2],"email_enabled":true})");
  RunAt(*stuck, "2031-12-01T10:00:00+01:00", "reminders");
  SetClock(*stuck, "2031-12-01T10:00:10+01:00");
  std::thread round(
      [&] { Api::CallPort(stuck->port(), "POST", "/test-control/jobs/mail/run", {}, ""); });
  const db::Params tenant = db::MakeParams(firm.tenant);
  auto held = [&] {
    return Scalar(
        "SELECT count(*) FROM mail_outbox WHERE tenant_id = $1 AND state = 'pending' AND "
        "next_attempt_at > '2031-12-01T10:04:00+01:00'",
        tenant);
  };
  for (int i = 0; i < 200 && held() != "3"; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(held(), "3");  // claimed, and the first one on its way
  stuck->Kill();
  round.join();
  ::close(stalled);

  RunAt(*server_, "2031-12-01T10:04:00+01:00", "mail");
  EXPECT_TRUE(MailTo(*peer_, firm.owner).empty());
  RunAt(*server_, "2031-12-01T10:05:11+01:00", "mail");
  auto mails = MailTo(*peer_, firm.owner);
  std::multiset<std::string> got;
  for (const auto& m : mails) got.insert(m.message_id);
  EXPECT_EQ(got, StoredMessageIds(firm.tenant));
  EXPECT_EQ(mails.size(), 3u);
  EXPECT_EQ(Unsent(firm.owner), "0/3");
}

// The routes on the shared server: they need no round and no mail.
TEST(NotificationRoutes, PreferencesDefaultUntilSavedAndAreStoredAsGiven) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Preferences");
  auto r = api.Call("GET", "/api/notification-preferences", &firm.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string ids = "{\"user_id\":\"" + firm.owner.id.ToString() + "\",\"tenant_id\":\"" +
                          firm.tenant.ToString() + "\",";
  EXPECT_EQ(r.body, ids + R"("deadline_reminder_days":[7,3,1],"email_enabled":true,)"
                          R"("daily_digest":false,"created_at":"0001-01-01T00:00:00Z",)"
                          R"("updated_at":"0001-01-01T00:00:00Z"})"
                          "\n");

  struct Case {
    std::string body;
    int status;
    std::string stored;  // days, mail and digest as the answer shows them
  } cases[] = {
      {R"({"daily_digest":true})", 200,
       R"("deadline_reminder_days":null,"email_enabled":false,"daily_digest":true)"},
      {R"({"deadline_reminder_days":[3,-1,3,0],"email_enabled":true})", 200,
       R"("deadline_reminder_days":[3,-1,3,0],"email_enabled":true,"daily_digest":false)"},
      {R"({"deadline_reminder_days":"7"})", 400, ""},
      {R"({"deadline_reminder_days":[1.5]})", 400, ""},
      {"not json", 400, ""},
  };
  std::string created;
  for (const auto& c : cases) {
    auto put = api.Call("PUT", "/api/notification-preferences", &firm.owner, c.body);
    EXPECT_EQ(put.status, c.status) << c.body << " " << put.body;
    if (c.status != 200) {
      EXPECT_EQ(put.body, testsupport::ErrorBody("invalid request body"));
      continue;
    }
    EXPECT_TRUE(put.body.starts_with(ids + c.stored)) << put.body;
    auto got = api.Call("GET", "/api/notification-preferences", &firm.owner);
    EXPECT_EQ(got.body, put.body);
    // Saved again: the one row keeps its creation time.
    if (created.empty()) created = Text(At(put.Json(), "created_at"));
    EXPECT_EQ(Text(At(put.Json(), "created_at")), created);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_preferences WHERE tenant_id = $1",
                   db::MakeParams(firm.tenant)),
            "1");
}

TEST(NotificationRoutes, ListCountAndMarkReadOnlyTheCallersOwn) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("Inbox");
  auto other = api.NewUser("inbox-colleague");
  ASSERT_TRUE(testsupport::Join(other, firm.tenant, "associate"));
  // 205 for the owner, one for the colleague, one for the owner in another firm.
  Scalar(
      "INSERT INTO notifications (tenant_id, user_id, type, title, created_at) SELECT $1, $2, "
      "'deadline_reminder', 'n' || i, now() - i * interval '1 minute' FROM "
      "generate_series(1, 205) i",
      db::MakeParams(firm.tenant, firm.owner.id));
  auto theirs = Scalar(
      "INSERT INTO notifications (tenant_id, user_id, type, title) VALUES ($1, $2, "
      "'deadline_overdue', 'colleague') RETURNING id::text",
      db::MakeParams(firm.tenant, other.id));
  auto elsewhere = testsupport::NewFirm("Inbox elsewhere");
  ASSERT_TRUE(testsupport::Join(firm.owner, elsewhere.tenant, "associate"));
  auto foreign = Scalar(
      "INSERT INTO notifications (tenant_id, user_id, type, title) VALUES ($1, $2, "
      "'deadline_overdue', 'other firm') RETURNING id::text",
      db::MakeParams(elsewhere.tenant, firm.owner.id));

  struct Page {
    std::string query;
    std::size_t size;
    std::string first;
  } pages[] = {{"", 50, "n1"},
               {"?limit=0", 50, "n1"},
               {"?limit=500", 200, "n1"},
               {"?limit=x", 50, "n1"},
               {"?limit=3&offset=4", 3, "n5"},
               {"?offset=-3", 50, "n1"},
               {"?limit=10&offset=200", 5, "n201"},
               {"?offset=300", 0, ""}};
  for (const auto& p : pages) {
    auto r = api.Call("GET", "/api/notifications" + p.query, &firm.owner);
    ASSERT_EQ(r.status, 200) << p.query << " " << r.body;
    auto json = r.Json();
    EXPECT_EQ(Text(At(json, "total")), "205") << p.query;
    if (p.size == 0) {
      EXPECT_EQ(At(json, "data").kind, core::json::Node::Kind::kNull) << p.query;
      continue;
    }
    ASSERT_EQ(At(json, "data").items.size(), p.size) << p.query;
    EXPECT_EQ(Text(At(At(json, "data").items[0], "title")), p.first) << p.query;
  }

  auto unread = [&](const User& u) {
    auto answer = api.Call("GET", "/api/notifications/unread-count", &u);
    return Text(At(answer.Json(), "unread_count"));
  };
  EXPECT_EQ(unread(firm.owner), "205");
  auto first_answer = api.Call("GET", "/api/notifications?limit=1", &firm.owner);
  auto first = first_answer.Json();
  std::string mine = Text(At(At(first, "data").items[0], "id"));
  const std::string missing = testsupport::ErrorBody("notification not found or already read");
  struct Mark {
    std::string id;
    int status;
    std::string body;
  } marks[] = {{mine, 200, "{\"status\":\"ok\"}\n"},
               {mine, 404, missing},
               {theirs, 404, missing},
               {foreign, 404, missing},
               {core::Uuid::NewV4().ToString(), 404, missing},
               {"not-a-uuid", 400, testsupport::ErrorBody("invalid notification ID")}};
  for (const auto& m : marks) {
    auto r = api.Call("PATCH", "/api/notifications/" + m.id + "/read", &firm.owner);
    EXPECT_EQ(r.status, m.status) << m.id;
    EXPECT_EQ(r.body, m.body) << m.id;
  }
  EXPECT_EQ(unread(firm.owner), "204");
  auto all = api.Call("PATCH", "/api/notifications/read-all", &firm.owner);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(unread(firm.owner), "0");
  EXPECT_EQ(unread(other), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM notifications WHERE read_at IS NULL AND id = ANY($1)",
                   db::MakeParams(std::string("{") + theirs + "," + foreign + "}")),
            "2");
  // An unread notification has no read_at member.
  auto read_answer = api.Call("GET", "/api/notifications?limit=1", &other);
  auto read = read_answer.Json();
  EXPECT_EQ(At(At(read, "data").items[0], "read_at").kind, core::json::Node::Kind::kNull);
}

// The deadline control's notices go to members by their part in the case and the firm,
// whether or not they stored preferences, each once a day; a missing check counts working
// days of the office (weekends, federal holidays: Good Friday and Easter Monday 2032).
TEST_F(Notifications, DeadlineControlNoticesReachTheirPeopleOnceADay) {
  auto& s = *server_;
  auto firm = NewFirm("Kontrollfristen");
  auto& owner = firm.owner;
  std::map<std::string, User> people = {{"owner", owner}};
  for (auto [name, role] : {std::pair{"partner", "partner"}, std::pair{"lead", "associate"},
                            std::pair{"team", "paralegal"}, std::pair{"viewer", "secretary"}}) {
    people.emplace(name, Api::Get().NewUser(std::string("control-") + name));
    ASSERT_TRUE(testsupport::Join(people.at(name), firm.tenant, role));
  }
  auto former = Api::Get().NewUser("control-former");  // assigned, not a member
  auto case_id = testsupport::InsertCase(firm.tenant, "AZ 5/32", "Kläger ./. Beklagte");
  ASSERT_TRUE(Api::Get()
                  .db()
                  .Query("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, "
                         "'lead'), ($1, $3, 'team'), ($1, $4, 'viewer'), ($1, $5, 'team')",
                         case_id, people.at("lead").id, people.at("team").id,
                         people.at("viewer").id, former.id)
                  .has_value());
  // Mail off for the partner; the others have no preferences and get mail by default.
  SavePreferences(s, people.at("partner"), firm.tenant,
                  R"({"deadline_reminder_days":[],"email_enabled":false})");
  auto insert = [&](std::string_view title, std::string_view due,
                    std::optional<std::string> warning, std::string_view entered,
                    const User& entered_by, bool checked) {
    ASSERT_TRUE(Api::Get()
                    .db()
                    .Query("INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, "
                           "warning_date, source, status, created_at, updated_at, entered_by, "
                           "checked_by, checked_at) VALUES (gen_random_uuid(), $1, $2, $3, "
                           "$4::date, $5::date, 'manual', 'pending', $6::timestamptz, "
                           "$6::timestamptz, $7, CASE WHEN $8 THEN $9::uuid END, CASE WHEN $8 "
                           "THEN $6::timestamptz END)",
                           firm.tenant, case_id, title, due, warning, entered, entered_by.id,
                           checked, owner.id)
                    .has_value());
  };
  const std::string before = "2032-03-01T10:00:00+01:00";
  insert("Berufungsbegründung", "2032-03-15", "2032-03-08", before, people.at("lead"), true);
  insert("Klageerwiderung", "2032-03-08", std::nullopt, before, people.at("lead"), true);
  insert("Duplik", "2032-03-09", std::nullopt, before, people.at("lead"), true);
  insert("Replik", "2032-04-30", std::nullopt, "2032-03-05T10:00:00+01:00", people.at("lead"),
         false);
  insert("Einspruch", "2032-04-30", std::nullopt, "2032-03-25T10:00:00+01:00", people.at("team"),
         false);
  // A case nobody is assigned to: its pre-deadline goes to the owners.
  auto unassigned = testsupport::InsertCase(firm.tenant, "AZ 6/32", "Ohne Team");
  ASSERT_TRUE(Api::Get()
                  .db()
                  .Query("INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, "
                         "warning_date, source, status, created_at, updated_at, checked_at) "
                         "VALUES (gen_random_uuid(), $1, $2, 'Stellungnahme', '2032-03-12', "
                         "'2032-03-08', 'manual', 'pending', $3::timestamptz, $3::timestamptz, "
                         "$3::timestamptz)",
                         firm.tenant, unassigned, before)
                  .has_value());
  Scalar(
      "INSERT INTO deadline_control_signoffs (tenant_id, control_date, signed_by, signed_at) "
      "VALUES ($1, '2032-03-09', $2, '2032-03-09T17:00:00+01:00')",
      db::MakeParams(firm.tenant, owner.id));

  const std::string pre = "Vorfrist erreicht: Berufungsbegründung";
  const std::string due = "Frist heute fällig, nicht erledigt: Klageerwiderung";
  const std::string due2 = "Frist heute fällig, nicht erledigt: Duplik";
  const std::string unchecked = "Frist nicht gegengeprüft: Replik";
  const std::string unchecked2 = "Frist nicht gegengeprüft: Einspruch";
  const std::string unsigned_list = "Fristenkontrolle vom 2032-03-08 nicht abgezeichnet";
  struct Step {
    std::string now;
    std::map<std::string, std::vector<std::string>> added;  // by person: titles of the round
  } steps[] = {
      {"2032-03-08T09:00:00+01:00",
       {{"lead", {pre}},
        {"team", {pre, unchecked}},
        {"owner", {"Vorfrist erreicht: Stellungnahme"}}}},
      {"2032-03-08T09:30:00+01:00", {}},
      {"2032-03-08T12:05:00+01:00", {{"lead", {due}}, {"team", {due}}, {"owner", {due}}}},
      {"2032-03-08T18:10:00+01:00", {{"owner", {unsigned_list}}, {"partner", {unsigned_list}}}},
      {"2032-03-08T19:10:00+01:00", {}},
      // The 9th's list is signed off: its due deadline is noticed, the list is not.
      {"2032-03-09T18:10:00+01:00",
       {{"lead", {due2}}, {"team", {due2, unchecked}}, {"owner", {due2}}}},
      // Entered on Thursday before Easter: Friday to Monday are no working days.
      {"2032-03-29T09:00:00+02:00", {{"team", {unchecked}}}},
      {"2032-03-30T09:00:00+02:00", {{"team", {unchecked}}, {"lead", {unchecked2}}}},
  };
  std::map<std::string, std::multiset<std::string>> expected;
  for (const auto& step : steps) {
    RunAt(s, step.now, "reminders");
    for (const auto& [who, titles] : step.added) expected[who].insert(titles.begin(), titles.end());
    for (const auto& [who, user] : people) {
      std::multiset<std::string> got;
      // Reminders and overdue notices follow other firms' preference rows too; not these.
      for (const auto& n : List(s, user, firm.tenant)) {
        if (n.type != "deadline_reminder" && n.type != "deadline_overdue") got.insert(n.title);
      }
      EXPECT_EQ(got, expected[who]) << who << " at " << step.now;
    }
  }
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM notifications WHERE user_id = $1", db::MakeParams(former.id)),
      "0");
  EXPECT_EQ(Scalar("SELECT string_agg(DISTINCT type || ':' || entity_type, ',') FROM "
                   "notifications WHERE tenant_id = $1 AND user_id = $2 "
                   "AND type NOT IN ('deadline_reminder', 'deadline_overdue')",
                   db::MakeParams(firm.tenant, owner.id)),
            "deadline_control_unsigned:deadline_control,deadline_due_today:deadline,"
            "pre_deadline_reached:deadline");
  // Mail as the preferences say: by default for the owner, none for the partner.
  RunAt(s, "2032-03-30T09:01:00+02:00", "mail");
  ASSERT_TRUE(WaitForMailTo(*peer_, owner, 4));
  std::multiset<std::string> subjects;
  for (const auto& m : MailTo(*peer_, owner)) subjects.insert(m.subject);
  EXPECT_EQ(subjects, (std::multiset<std::string>{"[Ordavel] Vorfrist erreicht: Stellungnahme",
                                                  "[Ordavel] " + due, "[Ordavel] " + due2,
                                                  "[Ordavel] " + unsigned_list}));
  EXPECT_TRUE(MailTo(*peer_, people.at("partner")).empty());
}

}  // namespace

// Three server instances over one database behind a real load balancer (nginx, round robin,
// retrying the next instance when one refuses the connection), with a real SMTP server and a
// fake Messages API and Radicale: mail through a kill and a mail outage, calendar syncs, the
// shared AI limiter and a rolling restart, as a deployment sees them. Job rounds and clocks go
// to each instance directly (the test-control door answers no forwarded request). The rounds
// read every tenant, so this suite, Notifications and CalDAVSync never run at the same time;
// its mail dates lie in 2035, beyond theirs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/http_peer.hpp"
#include "support/smtp_peer.hpp"

namespace {

using testsupport::Api;
using testsupport::At;
using testsupport::Firm;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::ServerProcess;
using testsupport::SmtpPeer;
using testsupport::Text;
using testsupport::User;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kNginx = "/usr/sbin/nginx";

// nginx in front of the given loopback ports, on a free loopback port of its own.
class Balancer {
 public:
  explicit Balancer(const std::vector<int>& ports) {
    char tmpl[] = "/tmp/fleet-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = ServerProcess::FreePort();
      Write(ports, port);
      pid_ = ::fork();
      if (pid_ == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string prefix = dir_.string() + "/", conf = (dir_ / "nginx.conf").string(),
                    log = (dir_ / "error.log").string();
        ::execl(kNginx.data(), "nginx", "-p", prefix.c_str(), "-e", log.c_str(), "-c", conf.c_str(),
                nullptr);
        ::_exit(127);
      }
      for (int i = 0; i < 200; ++i) {
        if (test::Fetch(static_cast<std::uint16_t>(port), "GET", "/health").has_value()) {
          port_ = port;
          break;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  ~Balancer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int port() const { return port_; }
  // What nginx logged so far (refused connections to an instance among it).
  std::string ErrorLog() const {
    std::ifstream in(dir_ / "error.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  void Write(const std::vector<int>& ports, int port) {
    fs::create_directories(dir_ / "tmp");
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " << (dir_ / "nginx.pid")
         << ";\nerror_log " << (dir_ / "error.log") << " warn;\n"
         << "events { worker_connections 512; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << t << "_temp_path " << (dir_ / "tmp") << ";\n";
    }
    // max_fails=0: an instance that refused is tried again at once, as the retry covers it.
    conf << "  upstream fleet {\n";
    for (int p : ports) conf << "    server 127.0.0.1:" << p << " max_fails=0;\n";
    conf << "  }\n  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / {\n      proxy_pass http://fleet;\n"
         << "      proxy_next_upstream error timeout;\n"
         << "      proxy_connect_timeout 5s;\n      proxy_read_timeout 60s;\n"
         << "      proxy_set_header Host $host;\n"
         << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         << "    }\n  }\n}\n";
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The fake Messages API: every call extracts no deadline.
PeerReply NoDeadlines(const PeerRequest&) {
  return PeerReply{200,
                   {{"Content-Type", "application/json"}},
                   R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                   R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1},)"
                   R"("content":[{"type":"tool_use","id":"toolu_1","name":"extract_deadlines",)"
                   R"("input":{"deadlines":[]}}]})"};
}

// Radicale on a free loopback port with throw-away storage, its request log in a file: the
// requests it received are counted there.
class Calendars {
 public:
  const std::string user = "kanzlei", password = "Fleet-Pass 7";

  Calendars() {
    char tmpl[] = "/tmp/fleet-radicale-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "users") << user << ":" << password << "\n";
    port_ = ServerProcess::FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close_range(3, ~0U, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string hosts = "127.0.0.1:" + std::to_string(port_), store = (dir_ / "store").string(),
                  users = (dir_ / "users").string();
      ::execl("/usr/bin/python3", "python3", "-m", "radicale", "--config", "", "--server-hosts",
              hosts.c_str(), "--storage-filesystem-folder", store.c_str(), "--auth-type",
              "htpasswd", "--auth-htpasswd-filename", users.c_str(), "--auth-htpasswd-encryption",
              "plain", "--auth-delay", "0", "--logging-level", "info", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !ready_; ++i) {
      ready_ = test::Fetch(static_cast<std::uint16_t>(port_), "OPTIONS", "/").has_value();
      if (!ready_) std::this_thread::sleep_for(25ms);
    }
  }
  ~Calendars() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // A new calendar collection; its path.
  std::string NewCalendar() {
    std::string path = "/" + user + "/cal-" + core::Uuid::NewV4().ToString().substr(0, 8) + "/";
    auto r = Api::CallPort(
        port_, "MKCALENDAR", path,
        {{"Authorization", "Basic " + core::Base64Encode(user + ":" + password)}}, "");
    EXPECT_EQ(r.status, 201) << r.body;
    return path;
  }
  // The REPORT requests the calendar at path received so far.
  int Reports(const std::string& path) const {
    std::ifstream log(dir_ / "log");
    const std::string wanted = "REPORT request for '" + path + "'";
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find(wanted) != std::string::npos;
    return n;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class Fleet : public ::testing::Test {
 protected:
  static constexpr int kInstances = 3;

  static void SetUpTestSuite() {
    smtp_ = new SmtpPeer();
    ASSERT_TRUE(smtp_->ok()) << "the SMTP peer did not start";
    model_ = new testsupport::HttpPeer(&NoDeadlines);
    for (int i = 0; i < kInstances; ++i) {
      auto s = Launch(Env());
      ASSERT_TRUE(s) << "instance " << i << " did not start";
      ports_.push_back(s->port());
      servers_[i] = s.release();
    }
    balancer_ = new Balancer(ports_);
    ASSERT_GT(balancer_->port(), 0) << "nginx did not start";
  }
  static void TearDownTestSuite() {
    delete balancer_;
    for (auto*& s : servers_) delete s;
    delete model_;
    delete smtp_;
  }

  static ServerProcess::Env Env(int port = 0) {
    auto env = Api::BaseEnv();
    env["TEST_CONTROL"] = "1";
    env["TZ"] = "Europe/Berlin";
    env["SMTP_HOST"] = "127.0.0.1";
    env["SMTP_PORT"] = std::to_string(smtp_->port());
    env["SMTP_USER"] = smtp_->options().user;
    env["SMTP_PASS"] = smtp_->options().password;
    env["SMTP_CA_FILE"] = smtp_->ca_file();
    env["SMTP_TIMEOUT_SECONDS"] = "10";
    env["MAIL_FROM"] = "kanzlei@ordavel.test";
    env["ANTHROPIC_API_KEY"] = "sk-test-fleet";
    env["ANTHROPIC_BASE_URL"] = model_->Url("");
    env["OUTBOUND_ALLOW_PRIVATE"] = "1";  // the calendar server is on loopback
    if (port != 0) env["PORT"] = std::to_string(port);
    return env;
  }
  // An instance whose round at start (on real time) is over, so that a fixed clock set next
  // governs every later round.
  static std::unique_ptr<ServerProcess> Launch(ServerProcess::Env env) {
    auto s = ServerProcess::Start(std::move(env));
    if (s && !s->WaitForLine("deadline reminders checked", 20s)) s.reset();
    return s;
  }
  // Starts instance i again on its port (which the balancer knows).
  static void Restart(int i) {
    delete servers_[i];
    servers_[i] = nullptr;
    auto s = Launch(Env(ports_[i]));
    ASSERT_TRUE(s) << "instance " << i << " did not start again";
    servers_[i] = s.release();
  }

  // Through the balancer.
  static Response Call(std::string_view method, std::string_view target, const User& u,
                       const core::Uuid& tenant, std::string_view body = {},
                       std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Bearer " + u.token;
    headers["X-Tenant-ID"] = tenant.ToString();
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return Api::CallPort(balancer_->port(), method, target, headers, body);
  }

  static void SetClock(int i, std::optional<std::string> now) {
    auto r = now ? Api::CallPort(ports_[i], "PUT", "/test-control/clock", {},
                                 "{\"now\":\"" + *now + "\"}")
                 : Api::CallPort(ports_[i], "DELETE", "/test-control/clock", {}, "");
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  static void SetClocks(std::optional<std::string> now) {
    for (int i = 0; i < kInstances; ++i) SetClock(i, now);
  }
  static int RunJob(int i, std::string_view job) {
    return Api::CallPort(ports_[i], "POST", "/test-control/jobs/" + std::string(job) + "/run", {},
                         "")
        .status;
  }
  // A round of job on every instance at once, then one on each after the other: a tenant
  // that one round passed by because another held it is done by a later one (a round does
  // its work once, so the extra rounds change nothing).
  static void RunEverywhere(std::string_view job) {
    std::vector<std::thread> runs;
    for (int i = 0; i < kInstances; ++i) {
      runs.emplace_back([i, job] { EXPECT_EQ(RunJob(i, job), 200) << job << " on " << i; });
    }
    for (auto& t : runs) t.join();
    for (int i = 0; i < kInstances; ++i) EXPECT_EQ(RunJob(i, job), 200) << job << " on " << i;
  }

  static SmtpPeer* smtp_;
  static testsupport::HttpPeer* model_;
  static ServerProcess* servers_[kInstances];
  static std::vector<int> ports_;
  static Balancer* balancer_;
};
SmtpPeer* Fleet::smtp_ = nullptr;
testsupport::HttpPeer* Fleet::model_ = nullptr;
ServerProcess* Fleet::servers_[Fleet::kInstances] = {};
std::vector<int> Fleet::ports_;
Balancer* Fleet::balancer_ = nullptr;

std::string TenantList(const std::vector<Firm>& firms) {
  std::string out = "{";
  for (const auto& f : firms) out += (out.size() > 1 ? "," : "") + f.tenant.ToString();
  return out + "}";
}

// Three days of reminders, overdue notices and digests for 20 users of two firms over 2,000
// deadlines, rounds on all three instances at once; on the second day the instance sending
// mail is killed mid-round and started again, on the third the mail server is down for an
// hour. Every notification is mailed in the end, each mail with its outbox row's Message-ID;
// a second copy only of the mail in flight when the instance died.
TEST_F(Fleet, EveryNotificationIsMailedThroughAKillAndAMailOutage) {
  constexpr int kUsersPerFirm = 10, kDeadlinesPerFirm = 1000, kDigestUsersPerFirm = 2;
  std::vector<Firm> firms = {testsupport::NewFirm("fleet-a"), testsupport::NewFirm("fleet-b")};
  std::vector<User> users, digest_users;
  for (const auto& f : firms) {
    std::vector<User> members = {f.owner};
    while (members.size() < kUsersPerFirm) {
      members.push_back(Api::Get().NewUser("fleet-user"));
      ASSERT_TRUE(testsupport::Join(members.back(), f.tenant, "associate"));
    }
    auto case_id = testsupport::InsertCase(f.tenant);
    // Five deadlines due on each day from 2035-03-06 on.
    Scalar(
        "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
        "created_at, updated_at, checked_at) SELECT gen_random_uuid(), $1, $2, 'Frist ' || i, "
        "date '2035-03-06' + (i % 200), 'manual', 'pending', now(), now(), now() "
        "FROM generate_series(0, $3 - 1) i",
        db::MakeParams(f.tenant, case_id, kDeadlinesPerFirm));
    for (std::size_t i = 0; i < members.size(); ++i) {
      const bool digest = i < kDigestUsersPerFirm;
      auto r = Call("PUT", "/api/notification-preferences", members[i], f.tenant,
                    fmt::format(R"({{"deadline_reminder_days":[1],"email_enabled":true,)"
                                R"("daily_digest":{}}})",
                                digest));
      ASSERT_EQ(r.status, 200) << r.body;
      (digest ? digest_users : users).push_back(members[i]);
    }
  }
  const std::string tenants = TenantList(firms);
  const db::Params mine = db::MakeParams(tenants);
  auto not_sent = [&] {
    return std::stoi(Scalar(
        "SELECT count(*) FROM mail_outbox WHERE tenant_id = ANY($1::uuid[]) AND state <> 'sent'",
        mine));
  };
  auto stored_ids = [&] {
    std::set<std::string> out;
    auto rows = Api::Get().db().Query(
        "SELECT '<' || message_id || '>' FROM mail_outbox WHERE tenant_id = ANY($1::uuid[])",
        tenants);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (int i = 0; i < rows->size(); ++i) out.insert(std::string(rows->Text(i, 0)));
    }
    return out;
  };
  // Mail rounds everywhere until nothing of these firms is left to send at this clock.
  auto drain = [&] {
    for (int round = 0; round < 10 && not_sent() > 0; ++round) RunEverywhere("mail");
  };
  auto at = [](int day, std::string_view time) {
    return fmt::format("2035-03-0{}T{}+01:00", 4 + day, time);
  };
  auto start_day = [&](int day) {
    SetClocks(at(day, "09:00:00"));
    RunEverywhere("reminders");
    RunEverywhere("digests");
  };

  // Day 1: the normal path.
  start_day(1);
  drain();
  EXPECT_EQ(not_sent(), 0);
  const auto day1 = stored_ids();

  // Day 2: instance 1 dies while it sends.
  start_day(2);
  const auto before_kill = smtp_->Messages().size();
  std::thread round([] { RunJob(1, "mail"); });
  const auto held = [&] {
    return Scalar(
        "SELECT count(*) FROM mail_outbox WHERE tenant_id = ANY($1::uuid[]) AND state = "
        "'pending' AND next_attempt_at > '2035-03-06T09:04:00+01:00'",
        mine);
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until &&
       (smtp_->Messages().size() < before_kill + 5 || held() == "0");
       std::this_thread::sleep_for(2ms)) {
  }
  EXPECT_NE(held(), "0") << "the instance had no claim when it was killed";
  servers_[1]->Kill();
  round.join();
  Restart(1);
  SetClock(1, at(2, "09:00:00"));
  drain();
  // Rows the dead instance had claimed come back once their 5 minutes end.
  SetClocks(at(2, "09:06:00"));
  drain();
  EXPECT_EQ(not_sent(), 0);
  const auto day2 = stored_ids();

  // Day 3: the mail server is down from 09:00 to 10:00.
  smtp_->Stop();
  start_day(3);
  for (const char* t : {"09:00:00", "09:30:00", "10:00:00"}) {
    SetClocks(at(3, t));
    RunEverywhere("mail");
  }
  EXPECT_GT(not_sent(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mail_outbox WHERE tenant_id = ANY($1::uuid[]) AND "
                   "state = 'pending' AND attempts = 0 AND created_at >= $2",
                   db::MakeParams(tenants, at(3, "09:00:00"))),
            "0")
      << "every mail of the day was tried while the server was down";
  ASSERT_TRUE(smtp_->Restart());
  for (const char* t : {"10:10:00", "10:30:00", "11:00:00", "12:00:00"}) {
    SetClocks(at(3, t));
    drain();
    if (not_sent() == 0) break;
  }
  SetClocks(std::nullopt);
  EXPECT_EQ(not_sent(), 0);

  // Each user: five reminders a day, and on day 3 five overdue notices as well.
  EXPECT_EQ(Scalar("SELECT count(*) FILTER (WHERE sent_at IS NULL) || '/' || count(*) FROM "
                   "notifications WHERE tenant_id = ANY($1::uuid[])",
                   mine),
            fmt::format("0/{}", 2 * kUsersPerFirm * (5 + 5 + 10)));
  const auto stored = stored_ids();
  std::map<std::string, int> copies;
  std::map<std::string, std::set<std::string>> ids;  // by recipient
  std::map<std::string, std::set<std::string>> subjects;
  std::set<std::string> addresses;
  for (const auto* list : {&users, &digest_users}) {
    for (const auto& u : *list) addresses.insert(u.email);
  }
  for (const auto& m : smtp_->Messages()) {
    if (!stored.contains(m.message_id)) {
      for (const auto& r : m.rcpt_tos) {
        EXPECT_FALSE(addresses.contains(r)) << r << " got a mail of no outbox row: " << m.subject;
      }
      continue;
    }
    ++copies[m.message_id];
    for (const auto& r : m.rcpt_tos) {
      ids[r].insert(m.message_id);
      subjects[r].insert(m.subject);
    }
  }
  std::vector<std::string> missing, twice;
  for (const auto& id : stored) {
    if (!copies.contains(id)) missing.push_back(id);
  }
  for (const auto& [id, n] : copies) {
    if (n > 1) twice.push_back(id);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " mails never arrived, first " << missing[0];
  // Only the mail in flight when the instance died may arrive twice.
  EXPECT_LE(twice.size(), 1u);
  for (const auto& id : twice) {
    EXPECT_TRUE(day2.contains(id) && !day1.contains(id)) << id << " arrived twice";
  }
  // A mail for each notice, and for a digest user one digest a day and nothing else.
  for (const auto& u : users) EXPECT_EQ(ids[u.email].size(), 20u) << u.email;
  for (const auto& u : digest_users) {
    EXPECT_EQ(ids[u.email].size(), 3u) << u.email;
    for (const auto& subject : subjects[u.email]) {
      EXPECT_NE(subject.find("Tagesübersicht"), std::string::npos) << u.email << ": " << subject;
    }
  }
}

// Ten AI calls pass through the balancer, whichever instances take them, and the eleventh
// is refused: by the user's bucket, and by the client address's bucket.
TEST_F(Fleet, TheAILimiterRefusesTheEleventhCallOnEveryInstance) {
  struct Case {
    const char* what;
    bool one_address;  // else one user from fresh addresses
  } const kCases[] = {{"one address", true}, {"one user", false}};
  int next = 1;
  auto fresh_address = [&] {
    // The address buckets are kept per /64.
    return fmt::format("2001:db8:{:x}:{:x}::1", ::getpid() & 0xffff, 0x8000 + next++);
  };
  for (const auto& c : kCases) {
    auto firm = testsupport::NewFirm("fleet-ai");
    const std::string address = fresh_address();
    for (int i = 0; i < 11; ++i) {
      User caller = firm.owner;
      if (c.one_address) {
        caller = Api::Get().NewUser("fleet-caller");
        ASSERT_TRUE(testsupport::Join(caller, firm.tenant, "owner"));
      }
      auto r = Call("POST", "/api/ai/extract-deadlines", caller, firm.tenant, R"({"text":"x"})",
                    {{"X-Forwarded-For", c.one_address ? address : fresh_address()}});
      if (i < 10) {
        EXPECT_EQ(r.status, 200) << c.what << ", call " << i << ": " << r.body;
      } else {
        EXPECT_EQ(r.status, 429) << c.what << ": " << r.body;
        EXPECT_EQ(r.body, R"({"error":"rate limit exceeded, try again later"})") << c.what;
      }
    }
  }
  // The calls were spread over the instances.
  for (auto* s : servers_)
    EXPECT_TRUE(s->WaitForLine("\"path\":\"/api/ai/extract-deadlines\"", 2s));
}

// Calendar syncs scheduled every 5 minutes, with rounds of all three instances at once at
// each step: each tenant is synced once per interval, and its status through the balancer
// is the same whichever instance answers.
TEST_F(Fleet, EachTenantIsSyncedOncePerIntervalAndItsStatusIsTheSameEverywhere) {
  Calendars calendars;
  ASSERT_TRUE(calendars.ready()) << "Radicale did not start";
  std::vector<Firm> firms;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    firms.push_back(testsupport::NewFirm("fleet-cal"));
    paths.push_back(calendars.NewCalendar());
    auto r = Call("PUT", "/api/tenants/" + firms.back().tenant.ToString() + "/settings",
                  firms.back().owner, firms.back().tenant,
                  fmt::format(R"({{"caldav":{{"url":"{}","username":"{}","password":"{}",)"
                              R"("calendar_path":"{}","sync_enabled":true,)"
                              R"("sync_interval_minutes":5}}}})",
                              calendars.Url(), calendars.user, calendars.password, paths.back()));
    ASSERT_EQ(r.status, 200) << r.body;
    Scalar(
        "INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
        "created_at, updated_at, checked_at) VALUES (gen_random_uuid(), $1, $2, 'Frist', "
        "date '2035-04-01', 'manual', 'pending', now(), now(), now())",
        db::MakeParams(firms.back().tenant, testsupport::InsertCase(firms.back().tenant)));
  }
  const std::string tenants = TenantList(firms);
  auto status = [&](const Firm& f) { return Call("GET", "/api/caldav/status", f.owner, f.tenant); };
  // Once the syncs of the step have ended (no claim left, each finished at or after at).
  auto settled = [&](const std::string& at) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Scalar("SELECT count(*) FROM caldav_sync_state WHERE tenant_id = ANY($1::uuid[]) AND "
                 "claim_id IS NULL AND last_finished_at >= $2",
                 db::MakeParams(tenants, at)) == "3") {
        return true;
      }
    }
    return false;
  };
  // Near the real time, so that the tokens stay valid.
  const auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Step {
    std::chrono::seconds offset;
    int syncs;  // each tenant's syncs so far
  };
  std::string last;
  for (Step step : {Step{0s, 1}, Step{4min, 1}, Step{5min + 30s, 2}, Step{9min, 2}}) {
    const std::string at = core::FormatRFC3339UTC(base + step.offset);
    SetClocks(at);
    RunEverywhere("caldav-sync");
    const bool due = step.offset == 0s || step.offset == 5min + 30s;
    if (due) {
      ASSERT_TRUE(settled(at)) << at;
      last = at;
    }
    // The rounds' own threads may still start a sync just after the round answered: every
    // instance's rounds are run once more, and their syncs waited for.
    RunEverywhere("caldav-sync");
    ASSERT_TRUE(settled(last)) << at;
    // A sync queries its calendar with one REPORT.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(calendars.Reports(paths[i]), step.syncs)
          << "tenant " << i << " at +" << step.offset.count() << " s";
    }
  }
  SetClocks(std::nullopt);
  // Enough calls for the round robin to reach every instance more than once.
  for (const auto& f : firms) {
    auto first = status(f);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(Text(At(first.Json(), "last_sync_at")), last);
    for (int i = 0; i < 2 * kInstances; ++i) EXPECT_EQ(status(f).body, first.body);
  }
}

// A rolling restart under a light load: each instance in turn is sent SIGTERM, exits 0 and is
// started again, while clients call through the balancer; every request is answered 2xx.
TEST_F(Fleet, ARollingRestartLosesNoRequest) {
  auto firm = testsupport::NewFirm("fleet-rolling");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&] {
      while (!stop) {
        auto r = Call("GET", "/api/notifications?limit=5", firm.owner, firm.tenant);
        ++answered;
        if (r.status < 200 || r.status > 299) {
          std::lock_guard lock(mu);
          failures.push_back(std::to_string(r.status) + " " + r.body);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  auto wait_answers = [&](int more) {
    int target = answered + more;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         answered < target && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
    }
  };
  wait_answers(20);
  for (int i = 0; i < kInstances; ++i) {
    ::kill(servers_[i]->pid(), SIGTERM);
    EXPECT_EQ(servers_[i]->Wait(30s), 0) << "instance " << i;
    wait_answers(20);  // the others carry the load meanwhile
    Restart(i);
    wait_answers(20);
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered, 6 * kInstances);
  // Requests did meet a stopped instance, and were passed on.
  EXPECT_NE(balancer_->ErrorLog().find("Connection refused"), std::string::npos);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
}

}  // namespace

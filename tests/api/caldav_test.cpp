// Calendar synchronisation against real calendar servers: Radicale, and Xandikos behind a
// basic-auth gate, each started by the test on a free loopback port with throw-away storage.
// What the server pushed is read back, and edited, by a real CalDAV client (python3-caldav).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "services/caldav_service.hpp"
#include "support/api.hpp"
#include "support/http_peer.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUidHost = "sync.test.example";
const std::string kPeerScript = TARVO_SOURCE_DIR "/tests/api/caldav_peer.py";

// Runs argv with stdout captured, stderr dropped; the exit status.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One calendar server process with its own storage folder.
class Peer {
 public:
  Peer(std::string kind) : kind_(std::move(kind)) {}
  ~Peer() { Stop(); }

  const std::string& kind() const { return kind_; }
  const std::string user = "kanzlei";
  const std::string password = "Geheim:Pass 42";

  bool Start() {
    char tmpl[] = "/tmp/caldav-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = ServerProcess::FreePort();
    std::vector<std::string> argv;
    if (kind_ == "radicale") {
      std::ofstream(dir_ / "users") << user << ":" << password << "\n";
      home_ = "/" + user + "/";
      argv = {"/usr/bin/python3",
              "-m",
              "radicale",
              "--config",
              "",
              "--server-hosts",
              "127.0.0.1:" + std::to_string(port_),
              "--storage-filesystem-folder",
              (dir_ / "store").string(),
              "--auth-type",
              "htpasswd",
              "--auth-htpasswd-filename",
              (dir_ / "users").string(),
              "--auth-htpasswd-encryption",
              "plain",
              "--auth-delay",
              "0",
              "--logging-level",
              "error"};
    } else {
      home_ = "/user/calendars/";
      argv = {"/usr/bin/python3",    kPeerScript, "serve-xandikos", (dir_ / "root").string(),
              std::to_string(port_), user,        password};
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }

  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& home() const { return home_; }
  int port() const { return port_; }

  Response Dav(std::string_view method, std::string_view path, std::string_view body = {},
               std::map<std::string, std::string> headers = {}) const {
    headers["Authorization"] = "Basic " + core::Base64Encode(user + ":" + password);
    return Api::CallPort(port_, method, path, headers, body);
  }

  // A new empty calendar collection; its path.
  std::string NewCalendar() {
    std::string path = home_ + "cal-" + core::Uuid::NewV4().ToString().substr(0, 8) + "/";
    auto r = Dav("MKCALENDAR", path);
    EXPECT_EQ(r.status, 201) << kind_ << " MKCALENDAR " << path << ": " << r.body;
    return path;
  }

  // Every to-do and event of the calendar as the client library reads them, by UID.
  std::map<std::string, std::map<std::string, std::string>> Dump(const std::string& path) const {
    std::string out;
    EXPECT_EQ(Run({"/usr/bin/python3", kPeerScript, "dump", Url(path), user, password}, &out), 0);
    std::map<std::string, std::map<std::string, std::string>> items;
    auto doc = core::json::Parse(out);
    EXPECT_TRUE(doc.has_value()) << out;
    if (!doc) return items;
    for (const auto& item : doc->items) {
      std::map<std::string, std::string> props;
      for (const auto& [k, v] : item.members) props[k] = v.text;
      items[props["UID"]] = props;
    }
    return items;
  }

  // A change made by another client: PROP of the object's component set to value.
  void Edit(const std::string& path, const std::string& uid, const std::string& prop,
            const std::string& value) const {
    EXPECT_EQ(
        Run({"/usr/bin/python3", kPeerScript, "edit", Url(path), user, password, uid, prop, value}),
        0)
        << kind_ << " edit " << uid;
  }

 private:
  std::string kind_;
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string home_;
};

// An instance of the server under test: tenant URLs on loopback allowed, the test-control
// door open.
ServerProcess* StartInstance() {
  auto env = Api::BaseEnv();
  env["OUTBOUND_ALLOW_PRIVATE"] = "1";
  env["TEST_CONTROL"] = "1";
  env["CALDAV_UID_HOST"] = std::string(kUidHost);
  return ServerProcess::Start(env).release();
}

ServerProcess& Server() {
  static ServerProcess* s = StartInstance();
  return *s;
}

// A second instance over the same database, as behind a load balancer.
ServerProcess& Second() {
  static ServerProcess* s = StartInstance();
  return *s;
}

Response Call(ServerProcess& server, std::string_view method, std::string_view target,
              const Firm& firm, std::string_view body = {}) {
  return Api::CallPort(
      server.port(), method, target,
      {{"Authorization", "Bearer " + firm.owner.token}, {"X-Tenant-ID", firm.tenant.ToString()}},
      body);
}

std::string Quoted(std::string_view s) {
  std::string out;
  core::json::AppendQuoted(out, s);
  return out;
}

void Configure(const Firm& firm, const std::string& url, const std::string& user,
               const std::string& password, const std::string& calendar_path,
               std::string_view extra = "") {
  std::string body = "{\"caldav\":{\"url\":" + Quoted(url) + ",\"username\":" + Quoted(user) +
                     ",\"password\":" + Quoted(password) +
                     ",\"calendar_path\":" + Quoted(calendar_path) + std::string(extra) + "}}";
  auto r =
      Call(Server(), "PUT", "/api/tenants/" + firm.tenant.ToString() + "/settings", firm, body);
  ASSERT_EQ(r.status, 200) << r.body;
}

struct Outcome {
  int http = 0;
  std::string status;
  long long pushed = -1, pulled = -1;
  std::vector<std::string> errors;
  std::string body;
};

Outcome Sync(const Firm& firm, ServerProcess& server = Server()) {
  auto r = Call(server, "POST", "/api/caldav/sync", firm);
  Outcome o{r.status, "", -1, -1, {}, r.body};
  if (r.status != 200) return o;
  auto doc = r.Json();
  o.status = Text(At(doc, "status"));
  const auto& sync = At(doc, "sync");
  o.pushed = std::stoll(Text(At(sync, "items_pushed")));
  o.pulled = std::stoll(Text(At(sync, "items_pulled")));
  for (const auto& e : At(sync, "errors").items) o.errors.push_back(e.text);
  return o;
}

core::Uuid AddDeadline(const core::Uuid& tenant, const core::Uuid& case_id, std::string_view title,
                       std::optional<std::string> description, std::optional<std::string> notes,
                       std::string_view status = "pending",
                       std::optional<std::string> completed_at = std::nullopt) {
  auto id = core::Uuid::NewV4();
  Scalar(
      "INSERT INTO deadlines (id, tenant_id, case_id, title, description, due_date, source, "
      "status, completed_at, notes, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, "
      "'2026-03-02', 'manual', $6, $7, $8, now(), now())",
      db::MakeParams(id, tenant, case_id, title, description, status, completed_at, notes));
  return id;
}

core::Uuid AddAppointment(const core::Uuid& tenant, std::optional<core::Uuid> case_id,
                          std::string_view title, std::optional<std::string> description,
                          std::optional<std::string> location, std::string_view start,
                          std::optional<std::string> end) {
  auto id = core::Uuid::NewV4();
  Scalar(
      "INSERT INTO appointments (id, tenant_id, case_id, title, description, start_at, "
      "end_at, location, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
      "now(), now())",
      db::MakeParams(id, tenant, case_id, title, description, start, end, location));
  return id;
}

std::string Uid(std::string_view type, const core::Uuid& id) {
  return "ordavel-" + std::string(type) + "-" + id.ToString() + "@" + std::string(kUidHost);
}

int ConflictEvents(const core::Uuid& tenant) {
  return std::stoi(Scalar(
      "SELECT count(*) FROM case_events WHERE tenant_id = $1 AND event_type = 'caldav_conflict'",
      db::MakeParams(tenant)));
}

// Both servers, started once for the whole suite.
Peer& PeerOf(const std::string& kind) {
  static std::map<std::string, std::unique_ptr<Peer>> peers;
  auto& p = peers[kind];
  if (!p) {
    p = std::make_unique<Peer>(kind);
    if (!p->Start()) ADD_FAILURE() << kind << " did not start";
  }
  return *p;
}

class CalDAVPeers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    firm_ = NewFirm("caldav");
    calendar_ = peer().NewCalendar();
    // The calendar path relative to the URL's path, with a trailing slash.
    Configure(firm_, peer().Url(peer().home()), peer().user, peer().password,
              calendar_.substr(peer().home().size()));
    case_ = InsertCase(firm_.tenant);
  }
  Peer& peer() { return PeerOf(GetParam()); }

  Firm firm_;
  std::string calendar_;
  core::Uuid case_;
};

TEST_P(CalDAVPeers, EveryDeadlineIsATodoAndEveryAppointmentAnEventWithTheirProperties) {
  const std::string long_title = Repeat("Überprüfung der Klageerwiderung, Teil ", 6);
  auto pending = AddDeadline(firm_.tenant, case_, "Klageerwiderung; Frist",
                             "Schriftsatz, \\ mit Anlagen\nZeile zwei", "Mandant anrufen");
  auto completed = AddDeadline(firm_.tenant, case_, "Berufung", std::nullopt, std::nullopt,
                               "completed", "2026-02-01T10:00:00+01:00");
  auto overdue = AddDeadline(firm_.tenant, case_, long_title, std::nullopt, "nur Notiz");
  // A struck deadline is never pushed.
  auto struck =
      AddDeadline(firm_.tenant, case_, "Gestrichen", std::nullopt, std::nullopt, "struck");
  auto hearing = AddAppointment(firm_.tenant, case_, "Verhandlung", "Zeugen, Sachverständige",
                                "OLG München; Saal 1", "2026-03-05T09:30:00+01:00",
                                "2026-03-05T10:45:00+01:00");
  auto meeting = AddAppointment(firm_.tenant, std::nullopt, "Kanzleitreffen", std::nullopt,
                                std::nullopt, "2026-07-01T23:30:00-02:00", std::nullopt);

  // The first sync finds an empty calendar; the second finds its own objects unchanged and
  // pushes over them.
  for (int round = 0; round < 2; ++round) {
    auto o = Sync(firm_);
    ASSERT_EQ(o.http, 200) << o.body;
    EXPECT_EQ(o.status, "ok") << o.body;
    EXPECT_EQ(o.pushed, 5);
    EXPECT_EQ(o.pulled, round == 0 ? 0 : 5);
    EXPECT_TRUE(o.errors.empty()) << o.body;
  }

  auto items = peer().Dump(calendar_);
  ASSERT_EQ(items.size(), 5u);
  struct Expect {
    std::string uid;
    std::map<std::string, std::string> props;  // "" for absent
  } expected[] = {
      {Uid("deadline", pending),
       {{"type", "VTODO"},
        {"SUMMARY", "Klageerwiderung; Frist"},
        {"DESCRIPTION", "Schriftsatz, \\ mit Anlagen\nZeile zwei\n\nMandant anrufen"},
        {"DUE", "20260302"},
        {"DUE_VALUE", "DATE"},
        {"STATUS", "NEEDS-ACTION"},
        {"COMPLETED", ""}}},
      {Uid("deadline", completed),
       {{"type", "VTODO"},
        {"SUMMARY", "Berufung"},
        {"DESCRIPTION", ""},
        {"STATUS", "COMPLETED"},
        {"COMPLETED", "20260201T090000Z"}}},
      {Uid("deadline", overdue),
       {{"type", "VTODO"},
        {"SUMMARY", long_title},
        {"DESCRIPTION", "nur Notiz"},
        {"STATUS", "NEEDS-ACTION"}}},
      {Uid("appointment", hearing),
       {{"type", "VEVENT"},
        {"SUMMARY", "Verhandlung"},
        {"DESCRIPTION", "Zeugen, Sachverständige"},
        {"LOCATION", "OLG München; Saal 1"},
        {"DTSTART", "20260305T083000Z"},
        {"DTEND", "20260305T094500Z"}}},
      {Uid("appointment", meeting),
       {{"type", "VEVENT"},
        {"SUMMARY", "Kanzleitreffen"},
        {"DTSTART", "20260702T013000Z"},
        {"DTEND", ""},
        {"DESCRIPTION", ""},
        {"LOCATION", ""}}},
  };
  for (const auto& e : expected) {
    ASSERT_TRUE(items.contains(e.uid)) << e.uid;
    auto& got = items[e.uid];
    for (const auto& [prop, value] : e.props) {
      if (value.empty()) {
        EXPECT_FALSE(got.contains(prop)) << e.uid << " " << prop << " = " << got[prop];
      } else {
        EXPECT_EQ(got[prop], value) << e.uid << " " << prop;
      }
    }
    EXPECT_EQ(got["DTSTAMP"].size(), 16u) << e.uid;  // a UTC date-time
  }

  // Every row carries its UID and the entity tag the server gave; nothing was taken back.
  for (auto [table, id, type] : {std::tuple{"deadlines", pending, "deadline"},
                                 {"deadlines", overdue, "deadline"},
                                 {"appointments", meeting, "appointment"}}) {
    EXPECT_EQ(Scalar(std::string("SELECT caldav_uid FROM ") + table + " WHERE id = $1",
                     db::MakeParams(id)),
              Uid(type, id));
    EXPECT_FALSE(Scalar(std::string("SELECT caldav_etag FROM ") + table + " WHERE id = $1",
                        db::MakeParams(id))
                     .empty());
  }
  EXPECT_FALSE(items.contains(Uid("deadline", struck)));
  EXPECT_EQ(Scalar("SELECT caldav_uid FROM deadlines WHERE id = $1", db::MakeParams(struck)), "");
  EXPECT_EQ(Scalar("SELECT notes FROM deadlines WHERE id = $1", db::MakeParams(pending)),
            "Mandant anrufen");
  EXPECT_EQ(ConflictEvents(firm_.tenant), 0);

  auto status = Call(Server(), "GET", "/api/caldav/status", firm_);
  ASSERT_EQ(status.status, 200);
  auto doc = status.Json();
  EXPECT_EQ(Text(At(doc, "tenant_id")), firm_.tenant.ToString());
  EXPECT_EQ(Text(At(doc, "items_pushed")), "5");
  EXPECT_FALSE(Text(At(doc, "sync_duration")).empty());
  EXPECT_EQ(At(doc, "errors").kind, core::json::Node::Kind::kNull);  // left out when empty
}

// The firm's calendar is shared beyond a case's assignees: a walled case's deadlines and
// appointments are pushed as "Frist" and "Termin", without what they are about, and what comes
// back of them is no remote edit.
TEST_P(CalDAVPeers, AWalledCaseIsPushedWithoutWhatItIsAbout) {
  Scalar("UPDATE cases SET restricted = true WHERE id = $1", db::MakeParams(case_));
  auto deadline =
      AddDeadline(firm_.tenant, case_, "Klageerwiderung Geheim", "Schriftsatz", "Mandant anrufen");
  auto hearing = AddAppointment(firm_.tenant, case_, "Verhandlung Geheim", "Zeugen", "OLG München",
                                "2026-03-05T09:30:00+01:00", std::nullopt);
  for (int round = 0; round < 2; ++round) {
    auto o = Sync(firm_);
    ASSERT_EQ(o.http, 200) << o.body;
    EXPECT_EQ(o.pushed, 2) << o.body;
    EXPECT_TRUE(o.errors.empty()) << o.body;
  }
  auto items = peer().Dump(calendar_);
  auto& todo = items[Uid("deadline", deadline)];
  EXPECT_EQ(todo["SUMMARY"], "Frist");
  EXPECT_FALSE(todo.contains("DESCRIPTION")) << todo["DESCRIPTION"];
  EXPECT_EQ(todo["DUE"], "20260302");
  auto& event = items[Uid("appointment", hearing)];
  EXPECT_EQ(event["SUMMARY"], "Termin");
  EXPECT_FALSE(event.contains("DESCRIPTION")) << event["DESCRIPTION"];
  EXPECT_FALSE(event.contains("LOCATION")) << event["LOCATION"];
  EXPECT_EQ(event["DTSTART"], "20260305T083000Z");
  EXPECT_EQ(Scalar("SELECT notes FROM deadlines WHERE id = $1", db::MakeParams(deadline)),
            "Mandant anrufen");
  EXPECT_EQ(ConflictEvents(firm_.tenant), 0);
}

TEST_P(CalDAVPeers, RemoteEditsComeBackOnceWithOneConflictEventEach) {
  auto deadline = AddDeadline(firm_.tenant, case_, "Replik", "Begründung", "alte Notiz");
  auto with_case = AddAppointment(firm_.tenant, case_, "Termin", "alt", "Saal 1",
                                  "2026-03-05T09:30:00Z", std::nullopt);
  auto without_case = AddAppointment(firm_.tenant, std::nullopt, "Treffen", std::nullopt,
                                     std::nullopt, "2026-03-06T09:30:00Z", std::nullopt);
  ASSERT_EQ(Sync(firm_).status, "ok");

  peer().Edit(calendar_, Uid("deadline", deadline), "DESCRIPTION", "Begründung\n\nneue Notiz");
  peer().Edit(calendar_, Uid("appointment", with_case), "DESCRIPTION", "neu, verlegt");
  peer().Edit(calendar_, Uid("appointment", with_case), "LOCATION", "Saal 2");
  peer().Edit(calendar_, Uid("appointment", without_case), "DESCRIPTION", "ohne Akte");

  for (int round = 0; round < 3; ++round) {  // later syncs find nothing new to take
    auto o = Sync(firm_);
    EXPECT_EQ(o.status, "ok") << o.body;
    EXPECT_EQ(o.pulled, 3);
  }
  EXPECT_EQ(Scalar("SELECT notes FROM deadlines WHERE id = $1", db::MakeParams(deadline)),
            "neue Notiz");
  EXPECT_EQ(Scalar("SELECT description || '|' || location FROM appointments WHERE id = $1",
                   db::MakeParams(with_case)),
            "neu, verlegt|Saal 2");
  EXPECT_EQ(
      Scalar("SELECT description FROM appointments WHERE id = $1", db::MakeParams(without_case)),
      "ohne Akte");

  auto events = Api::Get().db().Query(
      "SELECT title, description, metadata::text, created_by IS NULL AND event_date IS NULL "
      "FROM case_events WHERE tenant_id = $1 AND event_type = 'caldav_conflict' "
      "ORDER BY description",
      firm_.tenant);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2);  // the appointment without a case has no history
  EXPECT_EQ(events->Text(0, 1), "CalDAV description updated from remote");
  EXPECT_EQ(events->Text(0, 2), "{\"source\": \"caldav_sync\", \"object_id\": \"" +
                                    deadline.ToString() + "\", \"object_type\": \"deadline\"}");
  EXPECT_EQ(events->Text(1, 1), "CalDAV description/location updated from remote");
  EXPECT_EQ(events->Text(1, 2), "{\"source\": \"caldav_sync\", \"object_id\": \"" +
                                    with_case.ToString() + "\", \"object_type\": \"appointment\"}");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events->Text(i, 0), "CalDAV sync conflict");
    EXPECT_EQ(events->Text(i, 3), "t");
  }
  // The calendar shows the joined text again, the notes only once.
  EXPECT_EQ(peer().Dump(calendar_)[Uid("deadline", deadline)]["DESCRIPTION"],
            "Begründung\n\nneue Notiz");
}

TEST_P(CalDAVPeers, ObjectsOfOthersStayUntouchedAndADeletedDeadlineIsReported) {
  auto kept = AddDeadline(firm_.tenant, case_, "bleibt", "D", std::nullopt);
  auto deleted = AddDeadline(firm_.tenant, case_, "entfällt", "D", std::nullopt);
  ASSERT_EQ(Sync(firm_).status, "ok");

  const std::string foreign =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\n"
      "UID:other-app-1@elsewhere.example\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:fremd\r\n"
      "DESCRIPTION:fremde Beschreibung\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  // A journal entry under one of our UIDs is no to-do and is never reconciled.
  const std::string journal =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VJOURNAL\r\n"
      "UID:" +
      Uid("deadline", core::Uuid::NewV4()) +
      "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Tagebuch\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n";
  for (auto [name, text] : {std::pair{"foreign.ics", foreign}, {"journal.ics", journal}}) {
    auto r = peer().Dav("PUT", calendar_ + name, text, {{"Content-Type", "text/calendar"}});
    ASSERT_TRUE(r.status == 201 || r.status == 204) << r.status << " " << r.body;
  }
  Scalar("DELETE FROM deadlines WHERE id = $1", db::MakeParams(deleted));

  for (int round = 0; round < 2; ++round) {  // the lost record is reported on every sync
    auto o = Sync(firm_);
    EXPECT_EQ(o.status, "completed_with_errors");
    EXPECT_EQ(o.pushed, 1);
    EXPECT_EQ(o.pulled, 1);
    EXPECT_EQ(o.errors, std::vector<std::string>{"reconcile deadline " + Uid("deadline", deleted) +
                                                 ": loading deadline: no rows in result set"});
  }
  auto foreign_now = peer().Dav("GET", calendar_ + "foreign.ics");
  EXPECT_NE(foreign_now.body.find("fremde Beschreibung"), std::string::npos) << foreign_now.body;
  EXPECT_EQ(Scalar("SELECT notes FROM deadlines WHERE id = $1", db::MakeParams(kept)), "");
}

TEST_P(CalDAVPeers, AStruckDeadlineLeavesTheCalendarOnTheNextSync) {
  auto kept = AddDeadline(firm_.tenant, case_, "bleibt", std::nullopt, std::nullopt);
  auto struck = AddDeadline(firm_.tenant, case_, "gestrichen", std::nullopt, std::nullopt);
  ASSERT_EQ(Sync(firm_).status, "ok");
  ASSERT_TRUE(peer().Dump(calendar_).contains(Uid("deadline", struck)));
  auto r = Call(Server(), "DELETE", "/api/deadlines/" + struck.ToString(), firm_);
  ASSERT_EQ(r.status, 200) << r.body;

  for (int round = 0; round < 2; ++round) {  // removed once, then left alone
    auto o = Sync(firm_);
    EXPECT_EQ(o.status, "ok") << o.body;
    EXPECT_EQ(o.pushed, 1);
    EXPECT_TRUE(o.errors.empty()) << o.body;
  }
  auto items = peer().Dump(calendar_);
  EXPECT_FALSE(items.contains(Uid("deadline", struck)));
  EXPECT_TRUE(items.contains(Uid("deadline", kept)));
  EXPECT_EQ(Scalar("SELECT status || '/' || coalesce(caldav_uid, '') FROM deadlines WHERE id = $1",
                   db::MakeParams(struck)),
            "struck/");
}

TEST_P(CalDAVPeers, AWrongPasswordOrAStoppedServerIsReportedAndNeverShown) {
  auto deadline = AddDeadline(firm_.tenant, case_, "Frist", std::nullopt, std::nullopt);
  const std::string wrong = "falsches-Passwort-7";
  Configure(firm_, peer().Url(peer().home()), peer().user, wrong,
            calendar_.substr(peer().home().size()));
  auto o = Sync(firm_);
  EXPECT_EQ(o.http, 200);
  EXPECT_EQ(o.status, "completed_with_errors");
  EXPECT_EQ(o.pushed, 0);
  EXPECT_EQ(o.errors, (std::vector<std::string>{"querying calendar: unexpected status 401",
                                                "push deadline " + deadline.ToString() +
                                                    ": putting VTODO: unexpected status 401"}));

  Peer stopped(GetParam());
  ASSERT_TRUE(stopped.Start());
  std::string calendar = stopped.NewCalendar();
  Configure(firm_, stopped.Url("/"), stopped.user, stopped.password, calendar);
  stopped.Stop();
  o = Sync(firm_);
  EXPECT_EQ(o.http, 200);
  EXPECT_EQ(o.status, "completed_with_errors");
  ASSERT_EQ(o.errors.size(), 2u) << o.body;
  EXPECT_TRUE(o.errors[0].starts_with("querying calendar: ")) << o.errors[0];
  EXPECT_TRUE(o.errors[1].starts_with("push deadline " + deadline.ToString() + ": putting VTODO: "))
      << o.errors[1];

  auto status = Call(Server(), "GET", "/api/caldav/status", firm_);
  for (const auto& secret : {wrong, peer().password, stopped.password}) {
    EXPECT_EQ(o.body.find(secret), std::string::npos);
    EXPECT_EQ(status.body.find(secret), std::string::npos);
    for (const auto& line : Server().Lines())
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_P(CalDAVPeers, AServerThatGoesAwayMidSyncCostsOnlyTheRestOfThatSync) {
  TcpProxy proxy("127.0.0.1", peer().port());
  proxy.Start();
  Configure(firm_, "http://127.0.0.1:" + std::to_string(proxy.port()) + peer().home(), peer().user,
            peer().password, calendar_.substr(peer().home().size()));
  constexpr int kCount = 60;
  for (int i = 0; i < kCount; ++i) {
    AddDeadline(firm_.tenant, case_, "Frist " + std::to_string(i), std::nullopt, std::nullopt);
  }
  auto pushed_so_far = [&] {
    return std::stoi(
        Scalar("SELECT count(*) FROM deadlines WHERE tenant_id = $1 AND "
               "caldav_uid IS NOT NULL",
               db::MakeParams(firm_.tenant)));
  };
  Outcome o;
  std::thread sync([&] { o = Sync(firm_); });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (pushed_so_far() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  proxy.Stop();
  sync.join();
  EXPECT_EQ(o.http, 200) << o.body;
  EXPECT_EQ(o.status, "completed_with_errors");
  EXPECT_GT(o.pushed, 0);
  EXPECT_LT(o.pushed, kCount);
  EXPECT_EQ(o.errors.size(), static_cast<std::size_t>(kCount - o.pushed)) << o.body;
  for (const auto& e : o.errors) EXPECT_TRUE(e.starts_with("push deadline ")) << e;

  // Back again, the next sync reaches the server for every object. (The calendar server
  // may itself refuse an object whose upload was cut off: that is its answer, not ours.)
  proxy.Start();
  o = Sync(firm_);
  EXPECT_EQ(o.http, 200);
  EXPECT_EQ(o.pushed + static_cast<long long>(o.errors.size()), kCount) << o.body;
  for (const auto& e : o.errors) EXPECT_NE(e.find("unexpected status 5"), std::string::npos) << e;
  EXPECT_GE(peer().Dump(calendar_).size(), static_cast<std::size_t>(o.pushed));
}

INSTANTIATE_TEST_SUITE_P(Servers, CalDAVPeers, ::testing::Values("radicale", "xandikos"),
                         [](const auto& info) { return info.param; });

TEST(CalDAVSync, WithoutConfigurationTheSyncIsRefusedAndTheStatusSaysSo) {
  auto firm = NewFirm("unconfigured");
  auto r = Call(Server(), "POST", "/api/caldav/sync", firm);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, ErrorBody("CalDAV not configured for this tenant"));
  r = Call(Server(), "GET", "/api/caldav/status", firm);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"last_sync_at\":null,\"status\":\"no_sync_yet\"}\n");
}

TEST(CalDAVSync, ACalendarOnALoopbackAddressIsRefusedWithoutTheSetting) {
  auto& peer = PeerOf("radicale");
  auto guarded = ServerProcess::Start(Api::BaseEnv());
  ASSERT_TRUE(guarded);
  auto firm = NewFirm("guarded");
  Configure(firm, peer.Url("/"), peer.user, peer.password, peer.NewCalendar());
  AddDeadline(firm.tenant, InsertCase(firm.tenant), "Frist", std::nullopt, std::nullopt);
  auto o = Sync(firm, *guarded);
  EXPECT_EQ(o.status, "completed_with_errors");
  ASSERT_EQ(o.errors.size(), 2u) << o.body;
  EXPECT_EQ(o.pushed, 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM deadlines WHERE tenant_id = $1 AND caldav_uid IS NOT NULL",
                   db::MakeParams(firm.tenant)),
            "0");
}

// A server that gives no entity tag on PUT hands the system's own text back under a tag it
// never stored: that is no remote edit, and the notes never grow by themselves.
TEST(CalDAVSync, OwnTextUnderAnUnknownTagIsNoRemoteEdit) {
  std::mutex mu;
  std::map<std::string, std::string> stored;
  HttpPeer server([&](const PeerRequest& req) {
    std::lock_guard lock(mu);
    if (req.method == "PUT") {
      stored[req.target] = req.body;
      return PeerReply{201, {}, ""};
    }
    std::string xml =
        "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\" "
        "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">";
    for (const auto& [href, ics] : stored) {
      std::string escaped;
      for (char c : ics) escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
      xml += "<response><href>" + href +
             "</href><propstat><prop><getetag>\"server-tag\"</getetag>"
             "<C:calendar-data>" +
             escaped +
             "</C:calendar-data></prop>"
             "<status>HTTP/1.1 200 OK</status></propstat></response>";
    }
    return PeerReply{207, {{"Content-Type", "application/xml"}}, xml + "</multistatus>"};
  });
  auto firm = NewFirm("notag");
  Configure(firm, server.Url("/dav/"), "u", "p", "/dav/cal");
  auto deadline =
      AddDeadline(firm.tenant, InsertCase(firm.tenant), "Frist", "Beschreibung", "Notiz & <mehr>");
  for (int round = 0; round < 3; ++round) {
    auto o = Sync(firm);
    EXPECT_EQ(o.status, "ok") << o.body;
  }
  EXPECT_EQ(Scalar("SELECT notes FROM deadlines WHERE id = $1", db::MakeParams(deadline)),
            "Notiz & <mehr>");
  EXPECT_EQ(ConflictEvents(firm.tenant), 0);
  std::lock_guard lock(mu);
  EXPECT_TRUE(stored.contains("/dav/cal/" + Uid("deadline", deadline) + ".ics"));
}

// A calendar answer of fixed-length pieces, made as it is sent: a head, count items of
// one length each, a tail. item(i) is padded with spaces between elements to that length.
struct GeneratedAnswer {
  std::string head, tail;
  std::size_t count = 0, item_length = 0;
  std::function<std::string(std::size_t)> item;

  std::uint64_t Length() const { return head.size() + count * item_length + tail.size(); }
  PeerReply Reply() const {
    PeerReply reply{207, {{"Content-Type", "application/xml; charset=utf-8"}}, ""};
    reply.body_length = Length();
    reply.fill = [this, cached = std::string(), cached_index = std::size_t(-1)](
                     std::uint64_t off, char* buf, std::size_t n) mutable {
      for (std::size_t done = 0; done < n;) {
        std::uint64_t at = off + done;
        std::string_view piece;
        std::uint64_t start = 0;
        if (at < head.size()) {
          piece = head;
        } else if (at < head.size() + count * item_length) {
          std::size_t i = (at - head.size()) / item_length;
          if (i != cached_index) {
            cached = item(i);
            cached.resize(item_length, ' ');
            cached_index = i;
          }
          piece = cached;
          start = head.size() + i * item_length;
        } else {
          piece = tail;
          start = head.size() + count * item_length;
        }
        std::size_t from = static_cast<std::size_t>(at - start);
        std::size_t take = std::min(piece.size() - from, n - done);
        std::memcpy(buf + done, piece.data() + from, take);
        done += take;
      }
    };
    return reply;
  }
};

// A server of its own, so that its peak memory is that of the sync alone.
class CalDAVMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = Api::BaseEnv();
    env["OUTBOUND_ALLOW_PRIVATE"] = "1";
    env["CALDAV_UID_HOST"] = std::string(kUidHost);
    // Under AddressSanitizer freed blocks wait in a quarantine, which would read as growth.
    env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    server_ = ServerProcess::Start(env).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Syncs the firms at once, each against the answer; the growth of the server's peak
  // memory in kB.
  long SyncGrowthKb(const std::vector<Firm>& firms, const GeneratedAnswer& answer,
                    std::vector<Outcome>& outcomes) {
    HttpPeer peer([&](const PeerRequest& req) {
      if (req.method == "REPORT") return answer.Reply();
      return PeerReply{201, {{"ETag", "\"pushed\""}}, ""};
    });
    for (const auto& firm : firms) Configure(firm, peer.Url("/dav/"), "u", "p", "cal/");
    const pid_t pid = server_->pid();
    EXPECT_EQ(Call(*server_, "GET", "/api/caldav/status", firms.at(0)).status, 200);  // warm up
    const long before_kb = testsupport::ProcessMemoryKb(pid, "VmRSS");
    // Starts the peak anew, so that VmHWM shows the peak of the syncs.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    outcomes.assign(firms.size(), Outcome{});
    std::vector<std::thread> syncs;
    for (std::size_t i = 0; i < firms.size(); ++i) {
      syncs.emplace_back([&, i] { outcomes[i] = Sync(firms[i], *server_); });
    }
    for (auto& t : syncs) t.join();
    const long peak_kb = testsupport::ProcessMemoryKb(pid, "VmHWM");
    std::cerr << "[ sync memory ] " << firms.size() << " sync(s) of an answer of "
              << answer.Length() << " bytes: VmRSS " << before_kb << " kB before, peak " << peak_kb
              << " kB\n";
    EXPECT_GT(before_kb, 0);
    return peak_kb - before_kb;
  }

  static ServerProcess* server_;
};
ServerProcess* CalDAVMemory::server_ = nullptr;

constexpr long kSyncGrowthBoundKb = 50 * 1024;

TEST_F(CalDAVMemory, ACalendarOfAHundredThousandObjectsSyncsInBoundedMemory) {
  ASSERT_NE(server_, nullptr);
  auto firm = NewFirm("caldav-memory");
  auto case_id = InsertCase(firm.tenant);
  constexpr std::size_t kObjects = 100'000;
  // Own to-dos at the start, in the middle and at the end of the answer; the rest belong to
  // another application.
  std::map<std::size_t, core::Uuid> own;
  for (std::size_t i : {std::size_t(0), kObjects / 2, kObjects - 1}) {
    own[i] = AddDeadline(firm.tenant, case_id, "Frist", std::nullopt, std::nullopt);
  }
  GeneratedAnswer answer;
  answer.head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">";
  answer.tail = "</d:multistatus>";
  answer.count = kObjects;
  answer.item_length = 520;
  answer.item = [&](std::size_t i) {
    auto it = own.find(i);
    std::string uid = it != own.end() ? Uid("deadline", it->second)
                                      : fmt::format("other-{:06d}@elsewhere.example", i);
    std::string component = it != own.end() ? "VTODO" : "VEVENT";
    return fmt::format(
        "<d:response><d:href>/dav/cal/{0}.ics</d:href><d:propstat><d:prop>"
        "<d:getetag>\"tag-{1}\"</d:getetag><c:calendar-data>BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
        "PRODID:-//Other//EN\r\nBEGIN:{2}\r\nUID:{0}\r\nDTSTAMP:20260101T000000Z\r\n"
        "SUMMARY:Termin {1}\r\nEND:{2}\r\nEND:VCALENDAR\r\n</c:calendar-data></d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
        uid, i, component);
  };
  ASSERT_LE(answer.item(0).size(), answer.item_length);
  std::vector<Outcome> outcomes;
  long growth_kb = SyncGrowthKb({firm}, answer, outcomes);
  const Outcome& o = outcomes.at(0);
  EXPECT_EQ(o.status, "ok") << o.body.substr(0, 500);
  EXPECT_EQ(o.pulled, 3);
  EXPECT_EQ(o.pushed, 3);
  EXPECT_LT(growth_kb, kSyncGrowthBoundKb);
  for (const auto& [i, id] : own) {
    EXPECT_EQ(Scalar("SELECT caldav_etag FROM deadlines WHERE id = $1", db::MakeParams(id)),
              "pushed");
  }
}

// As many syncs at once as the manual sync's bulkhead lets through, each of an answer
// just under the largest that was ever read whole. The parser keeps every distinct name it
// meets, so an answer of ever new names is refused before they add up.
TEST_F(CalDAVMemory, AnswersOfTinyElementsStayInBoundedMemory) {
  ASSERT_NE(server_, nullptr);
  struct Case {
    std::string name;
    std::size_t item_length;
    std::function<std::string(std::size_t)> item;
    std::string error;  // "" for a sync without errors
  } cases[] = {
      {"one name", 4, [](std::size_t) { return std::string("<a/>"); }, ""},
      {"ever new names", 11, [](std::size_t i) { return fmt::format("<e{:07d}/>", i); },
       "reading multistatus: more than 1000 distinct names"},
      {"ever new attribute names", 16,
       [](std::size_t i) { return fmt::format("<a n{:07d}=\"\"/>", i); },
       "reading multistatus: more than 1000 distinct names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Firm> firms;
    for (int i = 0; i < 4; ++i) firms.push_back(NewFirm("caldav-tiny"));
    GeneratedAnswer answer;
    answer.head = "<multistatus xmlns=\"DAV:\"><response><href>/dav/cal/x.ics</href>";
    answer.tail = "</response></multistatus>";
    answer.item_length = c.item_length;
    answer.item = c.item;
    answer.count = ((16u << 20) - answer.head.size() - answer.tail.size()) / answer.item_length;
    std::vector<Outcome> outcomes;
    long growth_kb = SyncGrowthKb(firms, answer, outcomes);
    for (const auto& o : outcomes) {
      EXPECT_EQ(o.pulled, 0);
      if (c.error.empty()) {
        EXPECT_EQ(o.status, "ok") << o.body.substr(0, 500);
      } else {
        ASSERT_EQ(o.errors.size(), 1u) << o.body.substr(0, 500);
        EXPECT_TRUE(o.errors[0].starts_with("querying calendar: ")) << o.errors[0];
        EXPECT_TRUE(o.errors[0].ends_with(c.error)) << o.errors[0];
      }
    }
    EXPECT_LT(growth_kb, kSyncGrowthBoundKb);
  }
}

// A URL that no connection can use is refused when saved, and one stored before that check
// costs a sync one error, not one per object.
TEST(CalDAVSync, AURLThatCannotBeParsedIsRefusedAndReportedOnce) {
  auto firm = NewFirm("bad-url");
  const std::string path = "/api/tenants/" + firm.tenant.ToString() + "/settings";
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://[::1", "invalid caldav.url: unclosed IPv6 address"},
      {"http://127.0.0.1:99999/", "invalid caldav.url: port must be a number from 1 to 65535"},
      {"http://127.0.0.1:8x/", "invalid caldav.url: port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto r = Call(Server(), "PUT", path, firm, "{\"caldav\":{\"url\":" + Quoted(c.url) + "}}");
    EXPECT_EQ(r.status, 400) << c.url;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.url;
  }
  EXPECT_EQ(Scalar("SELECT settings::text FROM tenants WHERE id = $1", db::MakeParams(firm.tenant)),
            "{}");

  auto case_id = InsertCase(firm.tenant);
  for (int i = 0; i < 3; ++i)
    AddDeadline(firm.tenant, case_id, "Frist", std::nullopt, std::nullopt);
  Scalar(
      "UPDATE tenants SET settings = jsonb_build_object('caldav', jsonb_build_object('url', "
      "$2::text, "
      "'calendar_path', '/cal/')) WHERE id = $1 RETURNING id",
      db::MakeParams(firm.tenant, std::string("http://[::1")));
  auto o = Sync(firm);
  EXPECT_EQ(o.http, 200) << o.body;
  EXPECT_EQ(o.status, "completed_with_errors");
  EXPECT_EQ(o.pushed, 0);
  EXPECT_EQ(o.pulled, 0);
  EXPECT_EQ(o.errors,
            std::vector<std::string>{"creating client: invalid CalDAV URL: unclosed IPv6 address"});
}

// A calendar of any number of faulty objects leaves a status of bounded size: the first
// errors as they are, and a count of the rest.
TEST(CalDAVSync, ErrorsBeyondTheListedOnesAreCounted) {
  constexpr std::size_t kListed = services::CalDAVService::kMaxListedErrors;
  std::vector<core::Uuid> missing(kListed + 5);
  for (auto& id : missing) id = core::Uuid::NewV4();
  HttpPeer server([&](const PeerRequest& req) {
    if (req.method != "REPORT") return PeerReply{201, {}, ""};
    std::string xml = "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">";
    for (const auto& id : missing) {
      xml +=
          "<response><href>/cal/x.ics</href><propstat><prop><getetag>\"t\"</getetag>"
          "<C:calendar-data>BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:" +
          Uid("deadline", id) +
          "\nEND:VTODO\nEND:VCALENDAR\n</C:calendar-data></prop></propstat></response>";
    }
    return PeerReply{207, {}, xml + "</multistatus>"};
  });
  auto firm = NewFirm("many-errors");
  Configure(firm, server.Url("/"), "u", "p", "/cal/");
  auto o = Sync(firm);
  EXPECT_EQ(o.status, "completed_with_errors");
  EXPECT_EQ(o.pulled, 0);
  ASSERT_EQ(o.errors.size(), kListed + 1);
  EXPECT_EQ(o.errors.front(), "reconcile deadline " + Uid("deadline", missing.front()) +
                                  ": loading deadline: no rows in result set");
  EXPECT_EQ(o.errors[kListed - 1], "reconcile deadline " + Uid("deadline", missing[kListed - 1]) +
                                       ": loading deadline: no rows in result set");
  EXPECT_EQ(o.errors.back(), "5 more errors not listed");
}

// The status's last_sync_at, polled until it differs from before (the loop's syncs run on
// threads of their own); before when nothing changed within the wait.
std::string WaitForSync(const Firm& firm, const std::string& before,
                        std::chrono::milliseconds wait = 15s, ServerProcess& server = Server()) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto r = Call(server, "GET", "/api/caldav/status", firm);
    auto doc = r.Json();
    std::string at = Text(At(doc, "last_sync_at"));
    if (at != before || std::chrono::steady_clock::now() > until) return at;
    std::this_thread::sleep_for(100ms);
  }
}

// Fixes the server's clock at the instant base + offset and answers it as RFC 3339 text.
std::string SetClock(std::chrono::system_clock::time_point base, std::chrono::seconds offset,
                     ServerProcess& server = Server()) {
  std::string now = core::FormatRFC3339UTC(base + offset);
  auto r =
      Api::CallPort(server.port(), "PUT", "/test-control/clock", {}, "{\"now\":\"" + now + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  return now;
}

// Waits until the tenant's last_sync_at, read through server, is at; false after 15 s.
bool WaitForStatus(const Firm& firm, const std::string& at, ServerProcess& server) {
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = Call(server, "GET", "/api/caldav/status", firm);
    if (Text(At(r.Json(), "last_sync_at")) == at) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void ResetClock(ServerProcess& server = Server()) {
  auto r = Api::CallPort(server.port(), "DELETE", "/test-control/clock", {}, "");
  EXPECT_EQ(r.status, 200);
}

void RunRound(ServerProcess& server = Server()) {
  auto r = Api::CallPort(server.port(), "POST", "/test-control/jobs/caldav-sync/run", {}, "");
  ASSERT_EQ(r.status, 200) << r.body;
}

TEST(CalDAVSync, TheLoopSyncsEnabledTenantsWhenTheirIntervalHasPassed) {
  auto& peer = PeerOf("radicale");
  auto every5 = NewFirm("every5");
  auto disabled = NewFirm("disabled");
  Configure(every5, peer.Url("/"), peer.user, peer.password, peer.NewCalendar(),
            ",\"sync_enabled\":true,\"sync_interval_minutes\":5");
  Configure(disabled, peer.Url("/"), peer.user, peer.password, peer.NewCalendar(),
            ",\"sync_enabled\":false");
  AddDeadline(every5.tenant, InsertCase(every5.tenant), "Frist", std::nullopt, std::nullopt);

  // Near the real time, so that the tokens stay valid.
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string at = SetClock(base, 0s);
  RunRound();
  std::string first = WaitForSync(every5, "null");
  EXPECT_EQ(first, at);
  EXPECT_EQ(Scalar("SELECT count(*) FROM deadlines WHERE tenant_id = $1 AND caldav_etag <> ''",
                   db::MakeParams(every5.tenant)),
            "1");

  SetClock(base, 4min);  // not yet due
  RunRound();
  EXPECT_EQ(WaitForSync(every5, first, 1s), first);

  at = SetClock(base, 5min + 30s);
  RunRound();
  EXPECT_EQ(WaitForSync(every5, first), at);
  // Never by the loop; the manual sync still runs.
  EXPECT_EQ(WaitForSync(disabled, "null", 500ms), "null");
  EXPECT_EQ(Sync(disabled).status, "ok");

  auto r = Api::CallPort(Server().port(), "DELETE", "/test-control/clock", {}, "");
  EXPECT_EQ(r.status, 200);
}

// A manual sync while the loop's sync of the tenant runs waits for it: the two never
// interleave their calls.
TEST(CalDAVSync, AManualSyncWaitsForTheRunningBackgroundSync) {
  HttpPeer server([](const PeerRequest& req) {
    if (req.method == "REPORT") {
      std::this_thread::sleep_for(800ms);  // a slow server keeps the first sync running
      return PeerReply{207, {}, "<multistatus xmlns=\"DAV:\"/>"};
    }
    return PeerReply{201, {{"ETag", "\"t\""}}, ""};
  });
  auto firm = NewFirm("overlap");
  Configure(firm, server.Url("/"), "u", "p", "/cal/", ",\"sync_enabled\":true");
  AddDeadline(firm.tenant, InsertCase(firm.tenant), "Frist", std::nullopt, std::nullopt);
  RunRound();
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  EXPECT_EQ(Sync(firm).status, "ok");
  std::string order;
  for (const auto& r : server.Requests()) order += r.method + " ";
  EXPECT_EQ(order, "REPORT PUT REPORT PUT ");
}

// A calendar server that counts the reports on each calendar path; each answer takes a
// while, so that the syncs of rounds run at once overlap.
class CountingCalendar {
 public:
  CountingCalendar(std::chrono::milliseconds report_delay = 300ms)
      : server_([report_delay](const PeerRequest& req) {
          if (req.method == "REPORT") {
            std::this_thread::sleep_for(report_delay);
            return PeerReply{207, {}, "<multistatus xmlns=\"DAV:\"/>"};
          }
          return PeerReply{201, {{"ETag", "\"t\""}}, ""};
        }) {}
  HttpPeer& server() { return server_; }
  int Reports(std::string_view path) const {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.method == "REPORT" && r.target == path;
    return n;
  }
  std::string Methods() const {
    std::string order;
    for (const auto& r : server_.Requests()) order += r.method + " ";
    return order;
  }

 private:
  HttpPeer server_;
};

// Rounds of both instances, several each, all at once.
void RunRoundsAtOnce() {
  std::vector<std::thread> rounds;
  for (int i = 0; i < 3; ++i) {
    rounds.emplace_back([] { RunRound(Server()); });
    rounds.emplace_back([] { RunRound(Second()); });
  }
  for (auto& t : rounds) t.join();
}

TEST(CalDAVSync, TwoInstancesSyncEachDueTenantOncePerInterval) {
  CountingCalendar calendar;
  std::vector<Firm> firms;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    firms.push_back(NewFirm("shared" + std::to_string(i)));
    paths.push_back("/cal-" + std::to_string(i) + "/");
    Configure(firms.back(), calendar.server().Url("/"), "u", "p", paths.back(),
              ",\"sync_enabled\":true,\"sync_interval_minutes\":5");
    AddDeadline(firms.back().tenant, InsertCase(firms.back().tenant), "Frist", std::nullopt,
                std::nullopt);
  }
  auto reports = [&] {
    std::vector<int> n;
    for (const auto& p : paths) n.push_back(calendar.Reports(p));
    return n;
  };
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Step {
    std::chrono::seconds offset;
    int syncs;  // each tenant's syncs so far
  };
  for (Step step : {Step{0s, 1}, Step{4min, 1}, Step{5min + 30s, 2}}) {
    std::string at = SetClock(base, step.offset, Server());
    SetClock(base, step.offset, Second());
    RunRoundsAtOnce();
    if (step.offset != 4min) {
      for (const auto& f : firms) EXPECT_TRUE(WaitForStatus(f, at, Second())) << at;
    }
    // A second sync of a tenant, had one started, has reached the calendar by now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(reports(), std::vector<int>(firms.size(), step.syncs)) << step.offset.count();
  }
  // The status, the same through either instance.
  for (const auto& f : firms) {
    auto one = Call(Server(), "GET", "/api/caldav/status", f);
    auto two = Call(Second(), "GET", "/api/caldav/status", f);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, two.body);
    EXPECT_EQ(Text(At(one.Json(), "last_sync_at")), core::FormatRFC3339UTC(base + 5min + 30s));
  }
  ResetClock(Server());
  ResetClock(Second());
}
// A manual sync on one instance while the other's loop syncs the same tenant waits for that
// sync to end, then runs its own and answers as ever; the two never interleave.
TEST(CalDAVSync, AManualSyncWaitsForTheOtherInstancesSync) {
  CountingCalendar calendar(1500ms);
  auto firm = NewFirm("cross");
  Configure(firm, calendar.server().Url("/"), "u", "p", "/cal/", ",\"sync_enabled\":true");
  AddDeadline(firm.tenant, InsertCase(firm.tenant), "Frist", std::nullopt, std::nullopt);
  RunRound(Server());
  ASSERT_TRUE(calendar.server().WaitForRequests(1, 10s));
  auto started = std::chrono::steady_clock::now();
  auto o = Sync(firm, Second());
  EXPECT_EQ(o.http, 200) << o.body;
  EXPECT_EQ(o.status, "ok") << o.body;
  EXPECT_EQ(o.pushed, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(calendar.Methods(), "REPORT PUT REPORT PUT ");
}

// Through either instance, the outcome of the last sync wherever it ran.
TEST(CalDAVSync, TheStatusIsTheSameThroughEveryInstance) {
  auto& peer = PeerOf("radicale");
  auto firm = NewFirm("status");
  Configure(firm, peer.Url("/"), peer.user, peer.password, peer.NewCalendar());
  AddDeadline(firm.tenant, InsertCase(firm.tenant), "Frist", std::nullopt, std::nullopt);
  auto o = Sync(firm, Second());
  ASSERT_EQ(o.status, "ok") << o.body;
  auto answer = core::json::Parse(o.body);
  ASSERT_TRUE(answer);
  auto sync = Text(At(At(*answer, "sync"), "last_sync_at"));
  for (ServerProcess* server : {&Server(), &Second()}) {
    auto r = Call(*server, "GET", "/api/caldav/status", firm);
    EXPECT_EQ(r.status, 200);
    auto doc = r.Json();
    EXPECT_EQ(Text(At(doc, "last_sync_at")), sync);
    EXPECT_EQ(Text(At(doc, "items_pushed")), "1");
    EXPECT_EQ(Text(At(doc, "tenant_id")), firm.tenant.ToString());
  }
  EXPECT_EQ(Call(Server(), "GET", "/api/caldav/status", firm).body,
            Call(Second(), "GET", "/api/caldav/status", firm).body);
}

// Another instance's claim: the loop of either instance leaves the tenant to it, and a
// manual sync waits until it ends.
TEST(CalDAVSync, AnotherInstancesClaimIsHonouredUntilItEnds) {
  auto& peer = PeerOf("radicale");
  auto firm = NewFirm("claimed");
  Configure(firm, peer.Url("/"), peer.user, peer.password, peer.NewCalendar(),
            ",\"sync_enabled\":true");
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Scalar("INSERT INTO caldav_sync_state (tenant_id, claim_id, claimed_at) VALUES ($1, $2, $3)",
         db::MakeParams(firm.tenant, core::Uuid::NewV4(), core::FormatRFC3339UTC(base)));

  // Within the bound the claim holds, for the loop of either instance.
  SetClock(base, 119s, Server());
  SetClock(base, 119s, Second());
  RunRound(Server());
  RunRound(Second());
  EXPECT_EQ(WaitForSync(firm, "null", 1s), "null");

  // A manual sync waits until the claim's holder ends it, then runs.
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    Scalar("UPDATE caldav_sync_state SET claim_id = NULL, claimed_at = NULL WHERE tenant_id = $1",
           db::MakeParams(firm.tenant));
  });
  auto started = std::chrono::steady_clock::now();
  auto o = Sync(firm, Second());
  release.join();
  EXPECT_EQ(o.status, "ok") << o.body;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  ResetClock(Server());
  ResetClock(Second());
}

// An instance killed in the middle of a sync leaves its claim behind: the other instances
// leave the tenant alone within the sync's bound and take it over after it.
TEST(CalDAVSync, AKilledInstancesClaimIsTakenOverAfterTheBound) {
  HttpPeer stalled([](const PeerRequest&) { return PeerReply{.hang = true}; });
  auto firm = NewFirm("orphaned");
  Configure(firm, stalled.Url("/"), "u", "p", "/cal/", ",\"sync_enabled\":true");
  auto base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    auto env = Api::BaseEnv();
    env["OUTBOUND_ALLOW_PRIVATE"] = "1";
    env["TEST_CONTROL"] = "1";
    auto doomed = ServerProcess::Start(env);
    ASSERT_TRUE(doomed);
    SetClock(base, 0s, *doomed);
    RunRound(*doomed);
    ASSERT_TRUE(stalled.WaitForHanging(1, 10s));
    doomed->Kill();
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM caldav_sync_state WHERE tenant_id = $1 AND "
                   "claimed_at = $2::timestamptz",
                   db::MakeParams(firm.tenant, core::FormatRFC3339UTC(base))),
            "1");

  // The tenant's calendar is reachable again; only the abandoned claim is in the way.
  auto& peer = PeerOf("radicale");
  Configure(firm, peer.Url("/"), peer.user, peer.password, peer.NewCalendar(),
            ",\"sync_enabled\":true");
  AddDeadline(firm.tenant, InsertCase(firm.tenant), "Frist", std::nullopt, std::nullopt);
  SetClock(base, 119s, Server());
  RunRound(Server());
  EXPECT_EQ(WaitForSync(firm, "null", 1s), "null");
  std::string at = SetClock(base, 120s, Second());
  RunRound(Second());
  EXPECT_EQ(WaitForSync(firm, "null", 15s, Server()), at);
  auto status = Call(Second(), "GET", "/api/caldav/status", firm);
  EXPECT_EQ(Text(At(status.Json(), "items_pushed")), "1") << status.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM caldav_sync_state WHERE tenant_id = $1 AND claim_id IS "
                   "NULL AND next_due_at = $2::timestamptz + interval '15 minutes'",
                   db::MakeParams(firm.tenant, at)),
            "1");
  ResetClock(Server());
  ResetClock(Second());
}

// Manual syncs against a calendar server that never answers: one account holds one slot of
// the four (a user's share), however many tenants it has created, and another firm's sync
// runs as ever.
TEST(CalDAVSync, SlowSyncsOfOneAccountLeaveOtherFirmsTheirSync) {
  HttpPeer stalled([](const PeerRequest&) { return PeerReply{.hang = true}; });
  HttpPeer answering([](const PeerRequest& req) {
    if (req.method == "REPORT") return PeerReply{207, {}, "<multistatus xmlns=\"DAV:\"/>"};
    return PeerReply{201, {{"ETag", "\"t\""}}, ""};
  });
  auto first = NewFirm("own-firms");
  std::vector<Firm> own{first};
  for (int i = 0; i < 2; ++i)
    own.push_back({first.owner, Api::Get().NewTenant(first.owner, "own")});
  for (const auto& f : own) Configure(f, stalled.Url("/"), "u", "p", "/cal/");
  auto calm = NewFirm("calm");
  Configure(calm, answering.Url("/"), "u", "p", "/cal/");
  AddDeadline(calm.tenant, InsertCase(calm.tenant), "Frist", std::nullopt, std::nullopt);

  Outcome held;
  std::thread t([&] { held = Sync(own[0]); });
  ASSERT_TRUE(stalled.WaitForHanging(1, 10s));
  for (std::size_t i = 1; i < own.size(); ++i) {
    auto refused = Sync(own[i]);
    EXPECT_EQ(refused.http, 503) << i;
    EXPECT_EQ(refused.body, "{\"error\":\"too many requests in flight, try again later\"}\n");
  }
  auto o = Sync(calm);
  EXPECT_EQ(o.http, 200) << o.body;
  EXPECT_EQ(o.status, "ok") << o.body;
  EXPECT_EQ(o.pushed, 1);
  EXPECT_EQ(stalled.hanging(), 1);

  // The stalled sync ends with the server's connection; the account's slot is free again.
  stalled.Stop();
  t.join();
  EXPECT_EQ(held.http, 200) << held.body;
  EXPECT_EQ(held.status, "completed_with_errors");
  EXPECT_EQ(Sync(own[1]).http, 200);
}

}  // namespace

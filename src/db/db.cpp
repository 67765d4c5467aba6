#include "db/db.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/cancel.hpp"
#include "core/text.hpp"

namespace db {

using core::ErrorKind;

namespace {

// Beyond this many distinct statements a connection runs the rest unprepared, so that
// generated SQL cannot grow the server's memory without bound.
constexpr std::size_t kMaxPrepared = 512;

// The longest part of a statement's name taken from its query constant; the number after
// it keeps the whole within the server's 63 bytes.
constexpr std::size_t kMaxNameBase = 40;

// Output formats the row readers rely on, whatever the server's configuration says.
constexpr std::string_view kSessionDefaults = "SET datestyle TO ISO, YMD";

constexpr std::string_view kTimedOut = "database: timed out waiting for a connection";
constexpr std::string_view kClosed = "database: pool is closed";
constexpr std::string_view kNotRun =
    "database: statement not run: an earlier statement of its pipeline failed";
constexpr std::string_view kLost = "database: connection lost";
constexpr std::string_view kCancelled =
    "database: statement cancelled: the deadline passed or the work was stopped";
constexpr std::string_view kCancelledWaiting =
    "database: cancelled while waiting for a connection: the deadline passed or the work was "
    "stopped";

using SteadyClock = std::chrono::steady_clock;

// A poll cannot see a stop request, so while one can come waits last at most this long
// before the token is checked again.
constexpr auto kStopSlice = std::chrono::milliseconds(50);
constexpr auto kMaxPoll = std::chrono::seconds(60);
// How long a cancelled statement, or a clean-up (ROLLBACK) run after the cancel fired,
// may take; a session that has not answered by then is given up.
constexpr auto kGrace = std::chrono::seconds(2);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Every text that may be the password of a connection string, so that it can be masked
// out of error texts. libpq does not print passwords itself, but its messages about a
// malformed URL quote the offending part, which may be (part of) the password.
struct UrlSecrets {
  std::vector<std::string> texts;  // longest first
  // The user info holds an unencoded "@" or "/", so libpq's reading of host and path may
  // hold pieces of the password: its messages are then not shown at all.
  bool ambiguous = false;
};

UrlSecrets SecretsOf(const std::string& url) {
  UrlSecrets result;
  std::vector<std::string>& out = result.texts;
  auto add = [&](std::string_view s) {
    if (s.empty()) return;
    out.emplace_back(s);
    std::string decoded = core::PercentDecode(s);
    if (decoded != s) out.push_back(std::move(decoded));
  };
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val != nullptr && std::strcmp(o->keyword, "password") == 0) add(o->val);
    }
    PQconninfoFree(opts);
  }
  if (err != nullptr) PQfreemem(err);

  std::string_view u = url;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!u.starts_with(scheme)) continue;
    std::string_view rest = u.substr(scheme.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    // As libpq reads it (user info ends at the first "@" or "/"), and greedily up to the
    // last "@", in case the password holds unencoded delimiters.
    std::size_t stop = rest.find_first_of("@/");
    if (stop != std::string_view::npos && rest[stop] == '@' && colon < stop) {
      add(rest.substr(colon + 1, stop - colon - 1));
    }
    std::size_t last_at = rest.substr(0, rest.find('?')).rfind('@');
    if (last_at != std::string_view::npos && colon < last_at) {
      add(rest.substr(colon + 1, last_at - colon - 1));
      result.ambiguous = stop != last_at;
    }
    break;
  }
  for (std::size_t pos = u.find("password="); pos != std::string_view::npos;
       pos = u.find("password=", pos)) {
    pos += 9;
    if (pos < u.size() && u[pos] == '\'') {
      std::size_t end = u.find('\'', pos + 1);
      add(u.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1));
    }
    std::size_t end = u.find_first_of(" &", pos);
    add(u.substr(pos, end == std::string_view::npos ? end : end - pos));
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return result;
}

std::string Mask(std::string text, const UrlSecrets& secrets) {
  if (secrets.ambiguous) return "the URL's user info must percent-encode \"@\" and \"/\"";
  for (const auto& s : secrets.texts) {
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), "xxxxx");
      pos += 5;
    }
  }
  return text;
}

bool IsFatal(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) ||
         (state != nullptr && std::strncmp(state, "57P", 3) == 0);
}

Error ConnectionError(PGconn* pg, std::string_view fallback) {
  std::string m = pg != nullptr ? Trim(PQerrorMessage(pg)) : std::string();
  return Error(ErrorKind::kDatabase, m.empty() ? std::string(fallback) : std::move(m));
}

// The server's primary message and SQLSTATE; libpq's own text for client-side failures.
Error ResultError(PGconn* pg, const PGresult* res) {
  if (res != nullptr) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string sqlstate = state != nullptr ? state : "";
    if (primary != nullptr && *primary != '\0') {
      ErrorKind kind = sqlstate == "23505" ? ErrorKind::kConflict : ErrorKind::kDatabase;
      return Error(kind, primary, std::move(sqlstate));
    }
    std::string m = Trim(PQresultErrorMessage(res));
    if (!m.empty()) return Error(ErrorKind::kDatabase, std::move(m), std::move(sqlstate));
  }
  return ConnectionError(pg, kLost);
}

bool Succeeded(const PGresult* res) {
  switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

// Starts connecting without waiting; Open drives the handshake under the thread's cancel.
PGconn* StartRaw(const std::string& url) {
  // Defaults come first so that the connection string, expanded last, overrides them. The
  // time-outs keep a vanished server from hanging a call forever.
  const char* keys[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        "client_encoding",     "dbname",           nullptr};
  const char* values[] = {"5", "1", "30", "10", "3", "30000", "UTF8", url.c_str(), nullptr};
  return PQconnectStartParams(keys, values, 1);
}

// When a connection attempt gives up: libpq leaves connect_timeout to callers of its
// asynchronous API. Here it bounds the whole attempt rather than each host's.
SteadyClock::time_point ConnectLimit(PGconn* pg) {
  int seconds = 0;
  if (PQconninfoOption* opts = PQconninfo(pg)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val != nullptr && std::strcmp(o->keyword, "connect_timeout") == 0) {
        std::string_view v = o->val;
        std::from_chars(v.data(), v.data() + v.size(), seconds);
      }
    }
    PQconninfoFree(opts);
  }
  if (seconds <= 0) return SteadyClock::time_point::max();
  return SteadyClock::now() + std::chrono::seconds(std::max(seconds, 2));  // libpq's minimum
}

// What ends a wait on the server: the thread's cancel (none for a clean-up that must run
// after it fired) and a limit of the wait's own.
struct Bound {
  const core::Cancel* cancel = nullptr;
  SteadyClock::time_point limit = SteadyClock::time_point::max();

  bool Stopped() const { return cancel != nullptr && cancel->Stopped(); }
};

enum class Waited { kReady, kStopped, kExpired, kFailed };

// Waits until fd is ready for events. Nothing wakes a poll when a stop is requested, so
// while one can be the wait is cut into slices and the token checked between them.
Waited WaitFd(int fd, short events, const Bound& bound, short* revents = nullptr) {
  if (fd < 0) return Waited::kFailed;
  const bool sliced = bound.cancel != nullptr && bound.cancel->stop.stop_possible();
  for (;;) {
    if (bound.Stopped()) return Waited::kStopped;
    const auto now = SteadyClock::now();
    if (now >= bound.limit) return Waited::kExpired;
    auto until = bound.limit;
    if (bound.cancel != nullptr) until = std::min(until, bound.cancel->deadline);
    int timeout_ms = -1;
    if (until != SteadyClock::time_point::max() || sliced) {
      SteadyClock::duration left = kMaxPoll;
      if (until != SteadyClock::time_point::max()) {
        left = std::clamp<SteadyClock::duration>(until - now, SteadyClock::duration::zero(), left);
      }
      if (sliced) left = std::min<SteadyClock::duration>(left, kStopSlice);
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (timeout_ms != 0) core::BeforeWait();
    pollfd pfd{fd, events, 0};
    int r = poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r > 0 && (pfd.revents & POLLNVAL) != 0)) return Waited::kFailed;
    if (r > 0) {
      if (revents != nullptr) *revents = pfd.revents;
      return Waited::kReady;
    }
  }
}

// A cancel request on its way to the server. libpq sends it over a connection of its own,
// opened without a time-out, so a thread of its own sends it. It returns once the server has
// taken the request; until then the session sends nothing, or the late request could cancel
// a later statement instead.
struct CancelRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SteadyClock::time_point until;  // the grace: beyond it the session is given up
};

bool IsCancelled(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return state != nullptr && std::strcmp(state, "57014") == 0;
}

Error Cancelled() { return Error(ErrorKind::kTimeout, std::string(kCancelled)); }

// libpq reads a text parameter up to its first NUL byte (it ignores lengths for text
// format), so a value holding one would reach the server cut short: it is refused instead.
// The message names the position only, since values may be secrets.
Status CheckText(std::string_view sql, const Params& params) {
  if (sql.find('\0') != std::string_view::npos) {
    return core::Fail(ErrorKind::kInternal, "database: statement text holds a NUL byte");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return core::Fail(ErrorKind::kInvalid,
                        "database: parameter $" + std::to_string(i + 1) + " holds a NUL byte");
    }
  }
  return {};
}

}  // namespace

struct Conn::Impl {
  PGconn* pg = nullptr;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> prepared;
  std::vector<std::string> stale;
  std::uint64_t next_name = 0;
  // Set on a fatal error, a termination notice, or a wait given up: never reused.
  bool broken = false;
  std::shared_ptr<CancelRequest> cancel_request;
  std::chrono::steady_clock::time_point idle_since;

  // One call's traffic with the server. It waits under the thread's cancel until that
  // fires; then a cancel request goes out and the wait for the server's answer is bounded
  // by the grace, after which the session is given up.
  struct Flight {
    Bound bound;
    bool cancelled = false;  // the cancel fired: nothing more is sent
    bool expired = false;    // the grace (or a clean-up's bound) ran out
    bool abandoned = false;  // the wait was given up: the session is out of step
  };

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (pg != nullptr) PQfinish(pg);
  }

  static Flight UnderCancel() { return Flight{Bound{&core::CurrentCancel()}}; }
  static Flight Cleanup() { return Flight{Bound{nullptr, SteadyClock::now() + kGrace}}; }

  // A server that ends a session sends a FATAL error first; outside a query libpq hands
  // it to the notice receiver.
  static void OnNotice(void* arg, const PGresult* res) {
    if (IsFatal(res)) static_cast<Impl*>(arg)->broken = true;
  }

  void NoteFailure(const PGresult* res) {
    if (PQstatus(pg) != CONNECTION_OK || (res != nullptr && IsFatal(res))) broken = true;
  }

  // Asks the server to cancel what runs on this session, while this thread goes on
  // waiting for the statement's answer.
  void SendCancel() {
    PGcancel* cancel = PQgetCancel(pg);
    if (cancel == nullptr) return;
    auto request = std::make_shared<CancelRequest>();
    request->until = SteadyClock::now() + kGrace;
    cancel_request = request;
    auto send = [cancel, request] {
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
      std::lock_guard lock(request->mu);
      request->done = true;
      request->cv.notify_all();
    };
    try {
      std::thread(send).detach();
    } catch (const std::system_error&) {
      send();  // no thread to be had: sent from here, unbounded but sent
    }
  }

  // Whether the session may send again: no cancel request of it is still on its way.
  bool CancelSettled() {
    if (cancel_request == nullptr) return true;
    std::shared_ptr<CancelRequest> request = std::move(cancel_request);
    std::unique_lock lock(request->mu);
    if (request->cv.wait_until(lock, request->until, [&] { return request->done; })) return true;
    broken = true;
    return false;
  }

  bool Wait(Flight& f, short events, short* revents = nullptr) {
    for (;;) {
      switch (WaitFd(PQsocket(pg), events, f.bound, revents)) {
        case Waited::kReady:
          return true;
        case Waited::kStopped:
          SendCancel();
          f.cancelled = true;
          f.bound = Bound{nullptr, SteadyClock::now() + kGrace};
          continue;
        case Waited::kExpired:
          f.expired = true;
          [[fallthrough]];
        case Waited::kFailed:
          f.abandoned = true;
          broken = true;
          return false;
      }
    }
  }

  // Sends what libpq has queued, reading meanwhile so that a server busy writing to us
  // cannot block it.
  bool Flush(Flight& f) {
    for (;;) {
      int r = PQflush(pg);
      if (r == 0) return true;
      short revents = 0;
      if (r < 0 || !Wait(f, POLLIN | POLLOUT, &revents) ||
          ((revents & POLLIN) != 0 && PQconsumeInput(pg) == 0)) {
        f.abandoned = true;
        broken = true;
        return false;
      }
    }
  }

  // The next result, as PQgetResult gives it, without blocking beyond the flight's bound;
  // null also when the wait was given up (f.abandoned).
  PGresult* Next(Flight& f) {
    while (PQisBusy(pg) != 0) {
      if (!Wait(f, POLLIN)) return nullptr;
      if (PQconsumeInput(pg) == 0) {
        // Lost: libpq then reports the failure as a result without waiting.
        if (PQstatus(pg) == CONNECTION_OK) {
          f.abandoned = true;
          broken = true;
          return nullptr;
        }
        break;
      }
    }
    return PQgetResult(pg);
  }

  // Sends one command and collects its results, keeping the last (as PQexec does); null
  // when the session failed or the wait was given up. Nothing is sent once the cancel has
  // fired.
  template <class Send>
  PGresult* Roundtrip(Flight& f, Send send) {
    if (f.cancelled || f.bound.Stopped()) {
      f.cancelled = true;
      return nullptr;
    }
    if (!CancelSettled() || send() == 0 || !Flush(f)) {
      broken = true;
      return nullptr;
    }
    PGresult* last = nullptr;
    while (PGresult* res = Next(f)) {
      PQclear(last);
      last = res;
      ExecStatusType st = PQresultStatus(res);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
        broken = true;  // never used here; the session cannot be brought back in step
        break;
      }
      if (PQstatus(pg) != CONNECTION_OK) break;
    }
    if (f.abandoned) {
      PQclear(last);
      return nullptr;
    }
    return last;
  }

  // A statement cut short by the cancel is a time-out; one that finished before the
  // cancel took effect keeps its real outcome.
  Result<Rows> Conclude(const Flight& f, PGresult* res) {
    if (res == nullptr && (f.cancelled || f.expired)) return std::unexpected(Cancelled());
    if (res != nullptr && f.cancelled && IsCancelled(res)) {
      PQclear(res);
      return std::unexpected(Cancelled());
    }
    return Finish(res);
  }

  Result<Rows> Finish(PGresult* res) {
    if (res != nullptr && Succeeded(res)) return Rows(res);
    Error e = res != nullptr && PQresultStatus(res) != PGRES_FATAL_ERROR &&
                      PQresultStatus(res) != PGRES_NONFATAL_ERROR
                  ? Error(ErrorKind::kDatabase, "database: unexpected result from the server")
                  : ResultError(pg, res);
    NoteFailure(res);
    PQclear(res);
    return std::unexpected(std::move(e));
  }

  // One simple-protocol command (no parameters; several statements allowed).
  Result<Rows> Simple(Flight f, const std::string& sql) {
    return Conclude(f, Roundtrip(f, [&] { return PQsendQuery(pg, sql.c_str()); }));
  }

  // Runs sql whatever the thread's cancel says (a ROLLBACK ending work that the cancel cut
  // short), bounded by the grace.
  Result<Rows> ExecCleanup(const std::string& sql) { return Simple(Cleanup(), sql); }

  // libpq's view of the parameters: pointers into params, null for SQL NULL.
  static void Values(const Params& params, std::vector<const char*>& out) {
    out.clear();
    out.reserve(params.size());
    for (const auto& p : params) out.push_back(p ? p->c_str() : nullptr);
  }

  // A fresh statement name: base (at most kMaxNameBase bytes of it, as the server keys
  // names by their first 63) or "s", then a number that keeps it unique on the session.
  std::string NextName(std::string_view base) {
    std::string name = base.empty() ? std::string("s") : std::string(base.substr(0, kMaxNameBase));
    if (!base.empty()) name += '_';
    return name + std::to_string(next_name++);
  }

  // Prepares sql under a fresh name and caches it; the server's error when it refuses.
  Result<const std::string*> Prepare(Flight& f, const std::string& sql, int nparams,
                                     std::string_view base) {
    std::string name = NextName(base);
    auto r = Conclude(f, Roundtrip(f, [&] {
                        return PQsendPrepare(pg, name.c_str(), sql.c_str(), nparams, nullptr);
                      }));
    if (!r) return std::unexpected(r.error());
    auto [it, inserted] = prepared.insert_or_assign(sql, std::move(name));
    return &it->second;
  }

  Result<Rows> Exec(std::string_view sql_view, const Params& params, std::string_view base) {
    if (auto ok = CheckText(sql_view, params); !ok) return std::unexpected(ok.error());
    Flight f = UnderCancel();
    std::vector<const char*> values;
    Values(params, values);
    const int n = static_cast<int>(values.size());
    if (sql_view.empty() && n == 0) return Simple(f, "");

    std::string sql(sql_view);
    auto it = prepared.find(sql);
    if (it == prepared.end() && prepared.size() + stale.size() >= kMaxPrepared) {
      return Conclude(f, Roundtrip(f, [&] {
                        return PQsendQueryParams(pg, sql.c_str(), n, nullptr, values.data(),
                                                 nullptr, nullptr, 0);
                      }));
    }
    const std::string* name = nullptr;
    if (it != prepared.end()) {
      name = &it->second;
    } else {
      if (!stale.empty() && PQtransactionStatus(pg) == PQTRANS_IDLE) DropStale(f);
      auto prep = Prepare(f, sql, n, base);
      if (!prep) return std::unexpected(prep.error());
      name = *prep;
    }
    auto run = [&] {
      return PQsendQueryPrepared(pg, name->c_str(), n, values.data(), nullptr, nullptr, 0);
    };
    PGresult* res = Roundtrip(f, run);
    if (res != nullptr && PQresultStatus(res) == PGRES_FATAL_ERROR && NeedsReprepare(res)) {
      // The statement never ran (it was deallocated, or its result type changed with the
      // table): outside a transaction preparing it again and running it once more is safe;
      // inside one the error stands and the next use prepares afresh.
      Forget(sql, res);
      if (PQtransactionStatus(pg) == PQTRANS_IDLE) {
        DropStale(f);
        PQclear(res);
        auto prep = Prepare(f, sql, n, base);
        if (!prep) return std::unexpected(prep.error());
        name = *prep;
        res = Roundtrip(f, run);
      }
    }
    return Conclude(f, res);
  }

  std::vector<Result<Rows>> Pipeline(std::span<const Statement> statements) {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    for (const Statement& st : statements) {
      if (auto ok = CheckText(st.sql, st.params); !ok) {
        // Refused before anything is sent, so that none of them runs.
        while (out.size() < statements.size()) out.push_back(std::unexpected(ok.error()));
        return out;
      }
    }
    if (statements.size() == 1) {
      out.push_back(Exec(statements[0].sql, statements[0].params, statements[0].name));
    }
    // A statement whose cached plan had gone stale is prepared again and the pipeline
    // resumed from it, once per statement, as Exec does for a single one.
    std::size_t retried = statements.size();
    while (out.size() < statements.size()) {
      std::size_t from = out.size();
      auto stale_at = Send(statements.subspan(from), out);
      if (!stale_at || from + *stale_at == retried) break;
      retried = from + *stale_at;
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(retried), out.end());
    }
    return out;
  }

  // Runs statements as one pipeline and appends one result each to out. Returns the index
  // of the first failure when it was a stale prepared statement and the session is outside
  // a transaction, so that running it again is safe.
  std::optional<std::size_t> Send(std::span<const Statement> statements,
                                  std::vector<Result<Rows>>& out) {
    const std::size_t base = out.size();
    Flight f = UnderCancel();
    auto fill = [&](const Error& e) {
      while (out.size() < base + statements.size()) out.push_back(std::unexpected(e));
      return std::nullopt;
    };
    auto lost = [&] {
      broken = true;
      return fill(f.cancelled || f.expired ? Cancelled() : ConnectionError(pg, kLost));
    };
    if (!stale.empty() && PQtransactionStatus(pg) == PQTRANS_IDLE) DropStale(f);
    if (broken) return lost();
    if (f.cancelled || f.bound.Stopped()) return fill(Cancelled());
    if (!CancelSettled() || PQenterPipelineMode(pg) == 0) return lost();

    // How each statement was sent: the name it was prepared under in this pipeline (empty
    // when it was cached, unprepared, or prepared by an earlier one of the same text).
    std::vector<std::string> prepared_here(statements.size());
    std::vector<const char*> values;
    std::size_t sent = 0;
    for (; sent < statements.size(); ++sent) {
      const Statement& st = statements[sent];
      Values(st.params, values);
      const int n = static_cast<int>(values.size());
      std::string sql(st.sql);
      int ok;
      auto it = prepared.find(sql);
      if (it != prepared.end()) {
        ok = PQsendQueryPrepared(pg, it->second.c_str(), n, values.data(), nullptr, nullptr, 0);
      } else if ((sql.empty() && n == 0) || prepared.size() + stale.size() >= kMaxPrepared) {
        ok = PQsendQueryParams(pg, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
      } else {
        std::string name = NextName(st.name);
        ok = PQsendPrepare(pg, name.c_str(), sql.c_str(), n, nullptr) &&
             PQsendQueryPrepared(pg, name.c_str(), n, values.data(), nullptr, nullptr, 0);
        // Cached at once so that a repeated text in this pipeline reuses it; dropped again
        // below should the server refuse it.
        prepared.emplace(std::move(sql), name);
        prepared_here[sent] = std::move(name);
      }
      if (ok == 0) break;
    }
    if (sent < statements.size() || PQpipelineSync(pg) == 0 || !Flush(f)) return lost();

    // After the cancel fired, what failed or never ran failed because of it.
    auto failure = [&](const PGresult* res) {
      if (f.cancelled && (res == nullptr || IsCancelled(res))) return Cancelled();
      return ResultError(pg, res);
    };
    std::optional<std::size_t> stale_at;
    bool failed = false;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      std::optional<Error> prepare_error;
      if (!prepared_here[i].empty()) {
        PGresult* res = Next(f);
        if (res == nullptr) return lost();
        if (PQresultStatus(res) != PGRES_COMMAND_OK) {
          if (PQresultStatus(res) != PGRES_PIPELINE_ABORTED) prepare_error = failure(res);
          NoteFailure(res);
          std::string sql(statements[i].sql);
          if (auto cur = prepared.find(sql);
              cur != prepared.end() && cur->second == prepared_here[i]) {
            prepared.erase(cur);
          }
        }
        PQclear(res);
        if (!EndOfStatement(f)) return lost();
      }
      PGresult* res = Next(f);
      if (res == nullptr) return lost();
      if (prepare_error || PQresultStatus(res) == PGRES_PIPELINE_ABORTED) {
        out.push_back(std::unexpected(prepare_error ? std::move(*prepare_error)
                                      : f.cancelled
                                          ? Cancelled()
                                          : Error(ErrorKind::kDatabase, std::string(kNotRun))));
        PQclear(res);
      } else {
        if (PQresultStatus(res) == PGRES_FATAL_ERROR && NeedsReprepare(res)) {
          Forget(std::string(statements[i].sql), res);
          if (!failed) stale_at = i;
        }
        if (f.cancelled && IsCancelled(res)) {
          PQclear(res);
          out.push_back(std::unexpected(failure(nullptr)));
        } else {
          out.push_back(Finish(res));
        }
      }
      failed = failed || !out.back();
      if (broken || !EndOfStatement(f)) return lost();
    }
    PGresult* sync = Next(f);
    bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || PQexitPipelineMode(pg) == 0) {
      broken = true;
      return std::nullopt;
    }
    if (f.cancelled || PQtransactionStatus(pg) != PQTRANS_IDLE) return std::nullopt;
    return stale_at;
  }

  // In a pipeline every statement's results end with a null; anything else means the
  // session is out of step.
  bool EndOfStatement(Flight& f) {
    PGresult* extra = Next(f);
    if (extra == nullptr) return !f.abandoned;
    PQclear(extra);
    return false;
  }

  // Drops the cached name of a statement that no longer matches its prepared form.
  void Forget(const std::string& sql, const PGresult* res) {
    auto cur = prepared.find(sql);
    if (cur == prepared.end()) return;
    if (std::strcmp(PQresultErrorField(res, PG_DIAG_SQLSTATE), "26000") != 0) {
      stale.push_back(std::move(cur->second));
    }
    prepared.erase(cur);
  }

  // Server-side statements that no longer match their tables; they count towards the
  // bound until deallocated, which needs a connection outside a transaction. Those not
  // reached before the cancel fired wait for a later call.
  void DropStale(Flight& f) {
    std::size_t done = 0;
    for (; done < stale.size(); ++done) {
      std::string sql = "DEALLOCATE \"" + stale[done] + "\"";
      PGresult* res = Roundtrip(f, [&] { return PQsendQuery(pg, sql.c_str()); });
      bool cut = res == nullptr || (f.cancelled && IsCancelled(res));
      PQclear(res);
      if (cut) break;
    }
    stale.erase(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(done));
  }

  static bool NeedsReprepare(const PGresult* res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (state == nullptr) return false;
    if (std::strcmp(state, "26000") == 0) return true;
    if (std::strcmp(state, "0A000") != 0) return false;
    // "cached plan must not change result type", recognised whatever the server's language
    const char* function = PQresultErrorField(res, PG_DIAG_SOURCE_FUNCTION);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    return (function != nullptr && std::strcmp(function, "RevalidateCachedQuery") == 0) ||
           (primary != nullptr &&
            std::strstr(primary, "cached plan must not change result type") != nullptr);
  }

  // Checks an idle session without a round trip: anything the server sent while it was
  // idle is read, and a termination notice or a closed socket marks it unusable.
  bool Healthy() {
    if (broken || PQstatus(pg) != CONNECTION_OK || PQtransactionStatus(pg) != PQTRANS_IDLE) {
      return false;
    }
    pollfd pfd{PQsocket(pg), POLLIN, 0};
    if (pfd.fd < 0) return false;
    int r;
    do {
      r = poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    if (r < 0 || (pfd.revents & POLLNVAL) != 0) return false;
    if (PQconsumeInput(pg) == 0) return false;
    PQisBusy(pg);  // parses what arrived, which passes errors to the notice receiver
    while (PGnotify* n = PQnotifies(pg)) PQfreemem(n);
    return !broken && PQstatus(pg) == CONNECTION_OK;
  }
};

struct Pool::Impl {
  // A caller blocked in Acquire, woken in arrival order. A released connection goes to
  // the idle list and wakes the first waiter, but a running caller that asks first takes
  // it: handing it to a thread that still has to be scheduled would leave it unused
  // meanwhile and block the releasing thread on its next statement. A woken waiter that
  // finds nothing queues again at the front; once it has been passed over kMaxPassedOver
  // times the next connection is handed to it directly, so that nobody starves. The right
  // to open a connection, when a released one was discarded, is handed over directly too.
  static constexpr int kMaxPassedOver = 2;
  struct Waiter {
    std::condition_variable cv;
    Conn::Impl* conn = nullptr;
    int passed_over = 0;
    bool woken = false;
    bool slot = false;
    bool closed = false;
  };

  std::string url;
  PoolOptions options;
  UrlSecrets secrets;
  std::string setup_sql;

  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn::Impl>> idle;  // most recently used last
  std::list<Waiter*> waiters;
  int open = 0;  // idle, leased, being opened, or granted to a waiter
  bool closed = false;
  // Closes idle connections beyond max_idle once they have lingered unused; it sleeps
  // without a deadline while there are none, and is woken when the first appears.
  std::thread reaper;
  std::condition_variable reaper_cv;
  bool reaper_waits_for_surplus = false;

  bool SurplusLocked() const { return static_cast<int>(idle.size()) > options.max_idle; }

  void Reap() {
    std::unique_lock lock(mu);
    while (!closed) {
      if (!SurplusLocked()) {
        reaper_waits_for_surplus = true;
        reaper_cv.wait(lock, [&] { return closed || SurplusLocked(); });
        reaper_waits_for_surplus = false;
        continue;
      }
      // The front is the least recently used.
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::unique_ptr<Conn::Impl>> drop;
      while (SurplusLocked() && idle.front()->idle_since + options.idle_linger <= now) {
        drop.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
        --open;
      }
      if (!drop.empty()) {
        lock.unlock();
        drop.clear();
        lock.lock();
        continue;
      }
      reaper_cv.wait_until(lock, idle.front()->idle_since + options.idle_linger);
    }
  }

  // Opens and prepares one session under the thread's cancel; errors carry the texts of
  // Connect.
  Result<std::unique_ptr<Conn::Impl>> Open(bool ping) {
    auto fail = [&](ErrorKind kind, const Error& e) {
      return std::unexpected(Error(kind, "connecting to database: " + Mask(e.message(), secrets)));
    };
    auto c = std::make_unique<Conn::Impl>();
    c->pg = StartRaw(url);
    if (c->pg == nullptr || PQstatus(c->pg) == CONNECTION_BAD) {
      return fail(ErrorKind::kDatabase, ConnectionError(c->pg, "out of memory"));
    }
    // Driven as libpq's own blocking connect does, starting as if the poll asked to write.
    Bound bound{&core::CurrentCancel(), ConnectLimit(c->pg)};
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;
         st = PQconnectPoll(c->pg)) {
      if (st == PGRES_POLLING_FAILED) {
        return fail(ErrorKind::kDatabase, ConnectionError(c->pg, "connection failed"));
      }
      switch (WaitFd(PQsocket(c->pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, bound)) {
        case Waited::kReady:
          break;
        case Waited::kStopped:
          return fail(ErrorKind::kTimeout, Error(ErrorKind::kTimeout,
                                                 "cancelled: the deadline passed or the work "
                                                 "was stopped"));
        case Waited::kExpired:
          return fail(ErrorKind::kDatabase, Error(ErrorKind::kDatabase, "timeout expired"));
        case Waited::kFailed:
          return fail(ErrorKind::kDatabase, ConnectionError(c->pg, "connection failed"));
      }
    }
    // Statements are sent and read without blocking, so that every wait honours the cancel.
    if (PQsetnonblocking(c->pg, 1) != 0) {
      return fail(ErrorKind::kDatabase, ConnectionError(c->pg, "connection failed"));
    }
    PQsetNoticeReceiver(c->pg, &Conn::Impl::OnNotice, c.get());
    if (ping) {
      auto r = c->Simple(Conn::Impl::UnderCancel(), "");
      if (!r) return std::unexpected(r.error().Wrap("connecting to database"));
    }
    auto r = c->Simple(Conn::Impl::UnderCancel(), setup_sql);
    if (!r) return std::unexpected(r.error().Wrap("setting search_path"));
    return c;
  }

  // Gives up one counted connection: to the first waiter as the right to open one, or
  // off the count. Called with mu held.
  void FreeSlotLocked() {
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->slot = true;
      w->cv.notify_one();
    } else {
      --open;
    }
  }
};

Param ToParam(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

Param ToParam(const std::vector<std::int64_t>& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    s += std::to_string(v[i]);
  }
  s.push_back('}');
  return s;
}

Param TextArray(std::span<const std::string> v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(',');
    s.push_back('"');
    for (char c : v[i]) {
      if (c == '"' || c == '\\') s.push_back('\\');
      s.push_back(c);
    }
    s.push_back('"');
  }
  s.push_back('}');
  return s;
}

bool Row::IsNull(int col) const { return rows_->IsNull(index_, col); }
std::string_view Row::Text(int col) const { return rows_->Text(index_, col); }
int Row::Column(std::string_view name) const { return rows_->Column(name); }

Rows::Rows(pg_result* res) : res_(res) {}
Rows::Rows(Rows&& o) noexcept : res_(std::exchange(o.res_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (res_ != nullptr) PQclear(res_);
    res_ = std::exchange(o.res_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (res_ != nullptr) PQclear(res_);
}

int Rows::size() const { return res_ != nullptr ? PQntuples(res_) : 0; }
int Rows::columns() const { return res_ != nullptr ? PQnfields(res_) : 0; }

std::string_view Rows::ColumnName(int col) const {
  const char* name = res_ != nullptr ? PQfname(res_, col) : nullptr;
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// Compared exactly: PQfnumber folds unquoted names to lower case.
int Rows::Column(std::string_view name) const {
  for (int c = 0, n = columns(); c < n; ++c) {
    if (ColumnName(c) == name) return c;
  }
  return -1;
}

std::int64_t Rows::Affected() const {
  if (res_ == nullptr) return 0;
  std::string_view t = PQcmdTuples(res_);
  std::int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::string_view Rows::CommandTag() const {
  return res_ != nullptr ? std::string_view(PQcmdStatus(res_)) : std::string_view();
}

bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  return std::string_view(PQgetvalue(res_, row, col),
                          static_cast<std::size_t>(PQgetlength(res_, row, col)));
}

Conn::Conn(Conn&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), impl_(std::exchange(o.impl_, nullptr)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (impl_ != nullptr) pool_->Release(impl_);
    pool_ = std::exchange(o.pool_, nullptr);
    impl_ = std::exchange(o.impl_, nullptr);
  }
  return *this;
}

Conn::~Conn() {
  if (impl_ != nullptr) pool_->Release(impl_);
}

Result<Rows> Conn::Exec(std::string_view sql, const Params& params, std::string_view name) {
  if (impl_ == nullptr) return core::Fail(ErrorKind::kInternal, "database: no connection");
  return impl_->Exec(sql, params, name);
}

Status Conn::RunScript(std::string_view sql) {
  if (impl_ == nullptr) return core::Fail(ErrorKind::kInternal, "database: no connection");
  if (auto ok = CheckText(sql, {}); !ok) return ok;
  auto r = impl_->Simple(Impl::UnderCancel(), std::string(sql));
  if (!r) return std::unexpected(r.error());
  return {};
}

Tx::~Tx() {
  if (!done_ && conn_) (void)Rollback();
}

Status Tx::Commit() {
  if (done_ || !conn_) return core::Fail(ErrorKind::kInternal, "database: transaction is over");
  done_ = true;
  auto r = conn_.Exec("COMMIT");
  conn_ = Conn();
  if (!r) return std::unexpected(r.error());
  if (r->CommandTag() == "ROLLBACK") {
    return core::Fail(ErrorKind::kDatabase, "database: transaction was rolled back");
  }
  return {};
}

// Runs even after the thread's cancel fired: that is when work is most often abandoned.
Status Tx::Rollback() {
  if (done_ || !conn_) return core::Fail(ErrorKind::kInternal, "database: transaction is over");
  done_ = true;
  auto r = conn_.impl_->ExecCleanup("ROLLBACK");
  conn_ = Conn();
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::shared_ptr<Pool>> Pool::Connect(std::string url, PoolOptions options) {
  options.max_open = std::max(options.max_open, 1);
  options.max_idle = std::clamp(options.max_idle, 0, options.max_open);
  std::shared_ptr<Pool> pool(new Pool());
  pool->impl_ = std::make_unique<Impl>();
  Impl& p = *pool->impl_;
  p.secrets = SecretsOf(url);
  p.url = std::move(url);
  p.setup_sql = options.on_connect.empty()
                    ? std::string(kSessionDefaults)
                    : options.on_connect + "; " + std::string(kSessionDefaults);
  p.options = std::move(options);
  p.options.idle_linger = std::max(p.options.idle_linger, std::chrono::milliseconds(0));

  auto first = p.Open(true);
  if (!first) {
    pool->Close();
    return std::unexpected(first.error());
  }
  p.open = 1;
  if (p.options.max_idle > 0) {
    p.idle.push_back(std::move(*first));
  } else {
    p.open = 0;
  }
  if (p.options.idle_linger.count() > 0) p.reaper = std::thread([&p] { p.Reap(); });
  return pool;
}

Pool::~Pool() { Close(); }

Result<Conn> Pool::Acquire() {
  Impl& p = *impl_;
  const core::Cancel& cancel = core::CurrentCancel();
  const auto timeout_at = SteadyClock::now() + p.options.acquire_timeout;
  std::unique_lock lock(p.mu);
  if (p.closed) return core::Fail(ErrorKind::kUnavailable, std::string(kClosed));
  if (cancel.Stopped()) return core::Fail(ErrorKind::kTimeout, std::string(kCancelledWaiting));
  Conn::Impl* got = nullptr;
  if (!p.idle.empty()) {
    got = p.idle.back().release();
    p.idle.pop_back();
  } else if (p.open < p.options.max_open && p.waiters.empty()) {
    ++p.open;
  } else {
    Impl::Waiter w;
    auto pos = p.waiters.insert(p.waiters.end(), &w);
    core::BeforeWait();
    for (;;) {
      // Until the earlier of the time-out and the cancel's deadline; nothing wakes the wait
      // on a stop request, so while one can come it is checked every slice.
      std::string_view gave_up;
      while (!(w.woken || w.slot || w.closed)) {
        if (cancel.Stopped()) {
          gave_up = kCancelledWaiting;
          break;
        }
        const auto now = SteadyClock::now();
        if (now >= timeout_at) {
          gave_up = kTimedOut;
          break;
        }
        auto until = std::min(timeout_at, cancel.deadline);
        if (cancel.stop.stop_possible()) until = std::min(until, now + kStopSlice);
        w.cv.wait_until(lock, until);
      }
      if (!gave_up.empty()) {
        p.waiters.erase(pos);
        return core::Fail(ErrorKind::kTimeout, std::string(gave_up));
      }
      got = w.conn;
      if (w.closed || p.closed) {
        if (got != nullptr || w.slot) --p.open;
        lock.unlock();
        delete got;
        return core::Fail(ErrorKind::kUnavailable, std::string(kClosed));
      }
      if (got != nullptr || w.slot) break;  // got null: the right to open one
      if (!p.idle.empty()) {
        got = p.idle.back().release();
        p.idle.pop_back();
        break;
      }
      w.woken = false;
      ++w.passed_over;
      pos = p.waiters.insert(p.waiters.begin(), &w);
    }
  }
  lock.unlock();

  // An unhealthy idle session is dropped and the next one tried: after a database
  // restart all of them are dead, and one caller clears them out.
  while (got != nullptr) {
    if (got->Healthy()) return Conn(this, got);
    delete got;  // its place on the count stays ours
    lock.lock();
    got = nullptr;
    if (!p.idle.empty()) {
      got = p.idle.back().release();
      p.idle.pop_back();
      --p.open;  // we hold one place already
    }
    lock.unlock();
  }
  auto opened = p.Open(false);
  if (!opened) {
    lock.lock();
    p.FreeSlotLocked();
    return std::unexpected(opened.error());
  }
  return Conn(this, opened->release());
}

namespace {

std::vector<Result<Rows>> AllFail(std::size_t n, const Error& e) {
  std::vector<Result<Rows>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::unexpected(e));
  return out;
}

}  // namespace

std::vector<Result<Rows>> Conn::Pipeline(std::span<const Statement> statements) {
  if (impl_ == nullptr) {
    return AllFail(statements.size(), Error(ErrorKind::kInternal, "database: no connection"));
  }
  return impl_->Pipeline(statements);
}

std::vector<Result<Rows>> Pool::Pipeline(std::span<const Statement> statements) {
  auto c = Acquire();
  if (!c) return AllFail(statements.size(), c.error());
  return c->Pipeline(statements);
}

Status Pool::Ping() {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  auto r = c->Exec("");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Rows> Pool::Exec(std::string_view sql, const Params& params, std::string_view name) {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  return c->Exec(sql, params, name);
}

Result<Tx> Pool::Begin() {
  auto c = Acquire();
  if (!c) return std::unexpected(c.error());
  auto r = c->Exec("BEGIN");
  if (!r) return std::unexpected(r.error());
  return Tx(std::move(*c));
}

void Pool::Release(Conn::Impl* c) {
  Impl& p = *impl_;
  bool reusable = c->CancelSettled() && !c->broken && PQstatus(c->pg) == CONNECTION_OK;
  if (reusable && PQtransactionStatus(c->pg) != PQTRANS_IDLE) {
    // Returned in the middle of a transaction: end it rather than hand it to someone else.
    auto r = c->ExecCleanup("ROLLBACK");
    reusable = r && !c->broken && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
  }
  std::unique_ptr<Conn::Impl> drop;
  {
    std::lock_guard lock(p.mu);
    if (p.closed) {
      --p.open;
      drop.reset(c);
    } else if (!reusable && !p.waiters.empty()) {
      drop.reset(c);
      Impl::Waiter* w = p.waiters.front();
      p.waiters.pop_front();
      w->slot = true;
      w->cv.notify_one();
    } else if (reusable && !p.waiters.empty() &&
               p.waiters.front()->passed_over >= Impl::kMaxPassedOver) {
      Impl::Waiter* w = p.waiters.front();
      p.waiters.pop_front();
      w->conn = c;
      w->woken = true;
      w->cv.notify_one();
    } else if (reusable &&
               (!p.waiters.empty() || static_cast<int>(p.idle.size()) < p.options.max_idle ||
                p.options.idle_linger.count() > 0)) {
      c->idle_since = std::chrono::steady_clock::now();
      p.idle.emplace_back(c);
      if (!p.waiters.empty()) {
        Impl::Waiter* w = p.waiters.front();
        p.waiters.pop_front();
        w->woken = true;
        w->cv.notify_one();
      } else if (p.reaper_waits_for_surplus && p.SurplusLocked()) {
        p.reaper_cv.notify_one();
      }
    } else {
      --p.open;
      drop.reset(c);
    }
  }
}

void Pool::Close() {
  if (!impl_) return;
  Impl& p = *impl_;
  std::vector<std::unique_ptr<Conn::Impl>> drop;
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    drop.swap(p.idle);
    p.open -= static_cast<int>(drop.size());
    for (Impl::Waiter* w : p.waiters) {
      w->closed = true;
      w->cv.notify_one();
    }
    p.waiters.clear();
    p.reaper_cv.notify_one();
  }
  if (p.reaper.joinable() && p.reaper.get_id() != std::this_thread::get_id()) p.reaper.join();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(impl_->mu);
  return Stats{impl_->open, static_cast<int>(impl_->idle.size()),
               static_cast<int>(impl_->waiters.size())};
}

}  // namespace db

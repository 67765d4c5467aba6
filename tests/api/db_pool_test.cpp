#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "db/db.hpp"
#include "db/record.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using core::ErrorKind;
using testsupport::TestDatabaseURL;
using testsupport::WithConnParam;

std::shared_ptr<db::Pool> MustConnect(db::PoolOptions options = {},
                                      std::string url = TestDatabaseURL()) {
  auto pool = db::Pool::Connect(std::move(url), std::move(options));
  if (!pool) {
    ADD_FAILURE() << pool.error().message();
    return nullptr;
  }
  return *pool;
}

std::string Scalar(db::Pool& pool, std::string_view sql, const db::Params& params = {}) {
  auto r = pool.Exec(sql, params);
  if (!r) return "error: " + r.error().message();
  if (r->size() != 1 || r->columns() != 1) return "not one value";
  return r->IsNull(0, 0) ? "NULL" : std::string(r->Text(0, 0));
}

// Server-side sessions with the given application name, waited for because a backend
// leaves pg_stat_activity only after its client has gone.
int SessionsSettleAt(db::Pool& admin, const std::string& app, int want) {
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = Scalar(admin, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app});
    if (got == std::to_string(want)) break;
    std::this_thread::sleep_for(20ms);
  }
  return got.empty() || got[0] < '0' || got[0] > '9' ? -1 : std::stoi(got);
}

// Waits until the pool holds `open` connections (idle surplus closes after its linger);
// returns how long that took, or nullopt when it did not happen within the limit.
std::optional<std::chrono::milliseconds> OpenSettlesAt(db::Pool& pool, int open,
                                                       std::chrono::milliseconds limit = 3s) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (pool.GetStats().open == open) return waited;
    if (waited > limit) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Leases n connections at once and gives them back; their backends' process ids.
std::vector<std::string> BackendsOf(db::Pool& pool, int n) {
  std::vector<db::Conn> held;
  std::vector<std::string> pids;
  for (int i = 0; i < n; ++i) {
    auto c = pool.Acquire();
    if (!c) break;
    auto r = c->Exec("SELECT pg_backend_pid()::text");
    if (!r) break;
    pids.emplace_back(r->Text(0, 0));
    held.push_back(std::move(*c));
  }
  return pids;
}

void WaitForWaiters(db::Pool& pool, int n) {
  for (int i = 0; i < 500 && pool.GetStats().waiting < n; ++i) std::this_thread::sleep_for(2ms);
}

// A small pool of the test database for each test.
class DbSession : public ::testing::Test {
 protected:
  // Runs the statements that make a suite's throw-away tables, in schema tarvo and found by
  // their unqualified names.
  static void Prepare(std::initializer_list<const char*> statements) {
    auto admin = MustConnect({.on_connect = ""});
    ASSERT_TRUE(admin);
    for (const char* sql : statements) {
      auto r = admin->Exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
  }

  void SetUp() override {
    admin_ = MustConnect({.max_open = 2});
    ASSERT_TRUE(admin_);
  }

  std::shared_ptr<db::Pool> admin_;
};

// The tables that most suites share. Every process recreates them, so the suites on them
// never run side by side (one ctest lock, CMakeLists.txt).
class DbTest : public DbSession {
 protected:
  static void SetUpTestSuite() {
    Prepare({
        "CREATE SCHEMA IF NOT EXISTS tarvo",
        "DROP TABLE IF EXISTS tarvo.dbt_items, tarvo.dbt_tx, tarvo.dbt_alter, tarvo.dbt_nul",
        "CREATE TABLE tarvo.dbt_items (id bigint PRIMARY KEY, name text NOT NULL UNIQUE)",
        "INSERT INTO tarvo.dbt_items VALUES (1, 'one'), (2, 'two'), (3, 'three')",
        "CREATE TABLE tarvo.dbt_tx (id int PRIMARY KEY)",
        "CREATE TABLE tarvo.dbt_alter (id int)",
        "CREATE TABLE tarvo.dbt_nul (id int PRIMARY KEY, body text NOT NULL)",
    });
  }
};

// The cancelled writes go to a table of their own, so that these slow cases run beside the
// suites on the shared tables.
class DbCancel : public DbSession {
 protected:
  static void SetUpTestSuite() {
    Prepare({
        "CREATE SCHEMA IF NOT EXISTS tarvo",
        "DROP TABLE IF EXISTS tarvo.dbt_cancel",
        "CREATE TABLE tarvo.dbt_cancel (id int PRIMARY KEY)",
    });
  }
};

using DbConnect = DbSession;
using DbRecord = DbSession;
using DbPool = DbTest;
using DbExec = DbTest;
using DbTx = DbTest;
using DbRestart = DbTest;
using DbPipeline = DbTest;

TEST_F(DbConnect, FailuresNameTheCauseButNeverThePassword) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> secrets;
    std::string cause;
  };
  const Case cases[] = {
      {"refused port",
       "postgresql://tarvo:Refused-Secret-1@127.0.0.1:1/tarvo",
       {"Refused-Secret-1"},
       "port 1 failed"},
      {"wrong password",
       WithConnParam(TestDatabaseURL(), "password", "Wrong-Secret-2"),
       {"Wrong-Secret-2"},
       "password authentication failed"},
      {"malformed escape in the password",
       "postgresql://tarvo:Bad%zzSecret3@127.0.0.1:1/x",
       {"Bad%zzSecret3", "zzSecret3"},
       "percent-encoded"},
      {"unencoded @ and / in the password",
       "postgresql://tarvo:p@ss/w@127.0.0.1:1/x",
       {"p@ss/w", "ss"},
       "percent-encode"},
      {"key=value form",
       "host=127.0.0.1 port=1 user=tarvo password=Kv-Secret-4 dbname=x",
       {"Kv-Secret-4"},
       "port 1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto pool = db::Pool::Connect(c.url);
    ASSERT_FALSE(pool);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::string& m = pool.error().message();
    EXPECT_EQ(pool.error().kind(), ErrorKind::kDatabase);
    EXPECT_TRUE(m.starts_with("connecting to database: ")) << m;
    EXPECT_NE(m.find(c.cause), std::string::npos) << m;
    for (const auto& s : c.secrets) EXPECT_EQ(m.find(s), std::string::npos) << m;
  }
}

TEST_F(DbConnect, FailingSessionSetupClosesThePool) {
  const std::string app = "dbt_setup_fails";
  auto pool = db::Pool::Connect(WithConnParam(TestDatabaseURL(), "application_name", app),
                                {.on_connect = "SET search_path TO tarvo; SET no_such_knob TO 1"});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(),
            "setting search_path: unrecognized configuration parameter \"no_such_knob\"");
  EXPECT_EQ(pool.error().sqlstate(), "42704");
  EXPECT_EQ(SessionsSettleAt(*admin_, app, 0), 0);
}

TEST_F(DbPool, EveryConnectionFindsTablesThroughTheSearchPath) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  constexpr int kThreads = 32;
  std::mutex mu;
  std::set<std::string> backends;
  std::vector<std::string> failures;
  std::atomic<int> peak_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto c = pool->Acquire();
        if (!c) {
          std::lock_guard lock(mu);
          failures.push_back(c.error().message());
          return;
        }
        int open = pool->GetStats().open;
        for (int p = peak_open.load(); open > p && !peak_open.compare_exchange_weak(p, open);) {
        }
        auto r = c->Exec(
            "SELECT pg_backend_pid()::text, count(*)::text, current_setting('datestyle') "
            "FROM dbt_items");
        std::lock_guard lock(mu);
        if (!r) {
          failures.push_back(r.error().message());
        } else {
          backends.insert(std::string(r->Text(0, 0)));
          if (r->Text(0, 1) != "3") failures.push_back("count " + std::string(r->Text(0, 1)));
          if (r->Text(0, 2) != "ISO, YMD") failures.push_back(std::string(r->Text(0, 2)));
        }
        std::this_thread::sleep_for(10ms);  // hold on, so that the pool opens more
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(backends.size(), 10u);
  EXPECT_LE(peak_open.load(), 25);
  // At rest the default linger shrinks the pool to its idle limit.
  EXPECT_TRUE(OpenSettlesAt(*pool, 5));
  EXPECT_EQ(pool->GetStats().idle, 5);
}

TEST_F(DbPool, WaitersAreServedByReleasesOrTimeOut) {
  auto pool = MustConnect({.max_open = 2, .acquire_timeout = 400ms});
  ASSERT_TRUE(pool);
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(a && b);

  auto start = std::chrono::steady_clock::now();
  auto late = pool->Acquire();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(late.error().message(), "database: timed out waiting for a connection");
  EXPECT_GE(waited, 390ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(pool->GetStats().waiting, 0);

  std::string served;
  std::thread waiter([&] {
    auto c = pool->Acquire();
    auto r = c ? c->Exec("SELECT 'served'") : std::unexpected(c.error());
    served = r ? std::string(r->Text(0, 0)) : r.error().message();
  });
  WaitForWaiters(*pool, 1);
  EXPECT_EQ(pool->GetStats().waiting, 1);
  *a = db::Conn();
  waiter.join();
  EXPECT_EQ(served, "served");
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(DbPool, UnderContentionEveryCallerIsServedInTime) {
  // Released connections go to whoever asks first and woken waiters may find nothing and
  // queue again: every caller must still be served well within the time-out, and the
  // counts must balance at the end.
  constexpr int kThreads = 12;
  constexpr int kRounds = 150;
  auto pool = MustConnect({.max_open = 2, .acquire_timeout = 2s});
  ASSERT_TRUE(pool);
  std::atomic<int> failures{0};
  std::atomic<long long> longest_wait_us{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto c = pool->Acquire();
        long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        for (long long m = longest_wait_us.load();
             us > m && !longest_wait_us.compare_exchange_weak(m, us);) {
        }
        auto r = c ? c->Query("SELECT $1::int", t) : std::unexpected(c.error());
        if (!r || r->Text(0, 0) != std::to_string(t)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(longest_wait_us.load(), 1000000);
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.idle, 2);
  EXPECT_EQ(stats.waiting, 0);
}

TEST_F(DbPool, SurplusIdleConnectionsLingerForReuseThenClose) {
  struct Case {
    const char* name;
    std::chrono::milliseconds linger;
  };
  const Case cases[] = {{"closed at once", 0ms}, {"kept for the linger", 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "dbt_idle_bound_" + std::to_string(c.linger.count());
    auto pool = MustConnect({.max_idle = 2, .idle_linger = c.linger},
                            WithConnParam(TestDatabaseURL(), "application_name", app));
    ASSERT_TRUE(pool);
    auto backends = BackendsOf(*pool, 5);
    ASSERT_EQ(backends.size(), 5u);
    auto released = std::chrono::steady_clock::now();
    if (c.linger == 0ms) {
      EXPECT_EQ(pool->GetStats().open, 2);
    } else {
      // Released within the linger, the same sessions serve again: nothing new is opened.
      EXPECT_EQ(pool->GetStats().idle, 5);
      auto again = BackendsOf(*pool, 5);
      released = std::chrono::steady_clock::now();
      std::sort(backends.begin(), backends.end());
      std::sort(again.begin(), again.end());
      EXPECT_EQ(again, backends);
      EXPECT_EQ(pool->GetStats().open, 5);
    }
    ASSERT_TRUE(OpenSettlesAt(*pool, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - released, c.linger);
    EXPECT_LT(std::chrono::steady_clock::now() - released, c.linger + 1s);
    EXPECT_EQ(pool->GetStats().idle, 2);
    EXPECT_EQ(SessionsSettleAt(*admin_, app, 2), 2);

    auto leased = pool->Acquire();
    ASSERT_TRUE(leased);
    pool->Close();
    auto after = pool->Acquire();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::kUnavailable);
    *leased = db::Conn();
    EXPECT_EQ(pool->GetStats().open, 0);
    EXPECT_EQ(SessionsSettleAt(*admin_, app, 0), 0);
  }
}

TEST_F(DbExec, ParametersTravelAsText) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto id = core::Uuid::NewV4();
  struct Case {
    const char* sql;
    db::Param param;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT $1::bool::text", db::ToParam(true), "true"},
      {"SELECT $1::bool::text", db::ToParam(false), "false"},
      {"SELECT $1::uuid::text", db::ToParam(id), id.ToString()},
      {"SELECT $1::float8::text", db::ToParam(0.1), "0.1"},
      {"SELECT $1::float8::text", db::ToParam(-1.5e300), "-1.5e+300"},
      {"SELECT $1::numeric::text", db::ToParam(1234.25), "1234.25"},
      {"SELECT $1::float8::text", db::ToParam(std::numeric_limits<double>::infinity()), "Infinity"},
      {"SELECT $1::bigint[]::text", db::ToParam(std::vector<std::int64_t>{1, -2, 9007199254740993}),
       "{1,-2,9007199254740993}"},
      {"SELECT cardinality($1::bigint[])::text", db::ToParam(std::vector<std::int64_t>{}), "0"},
      {"SELECT $1::jsonb::text", db::ToParam(core::json::Raw{R"({"b":1,"a":[true]})"}),
       R"({"a": [true], "b": 1})"},
      {"SELECT $1::text", db::ToParam("O'Brien \"q\" \\ ä"), "O'Brien \"q\" \\ ä"},
      {"SELECT $1::int", db::ToParam(std::nullopt), "NULL"},
      {"SELECT $1::int", db::ToParam(std::optional<int>()), "NULL"},
      {"SELECT $1::jsonb", db::ToParam(core::json::Raw{}), "NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scalar(*pool, c.sql, {c.param}), c.want) << c.sql;
  }
  auto sum = pool->Query("SELECT ($1::int + $2::bigint)::text, $3::text", 2, 40LL, "x");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Text(0, 0), "42");
  EXPECT_EQ(sum->Text(0, 1), "x");
}

TEST_F(DbExec, TextWithANulByteIsRefusedNeverCut) {
  auto pool = MustConnect({.max_open = 1});
  ASSERT_TRUE(pool);
  const char* insert = "INSERT INTO dbt_nul VALUES ($1, $2)";
  const std::string texts[] = {"Frist verlängert\0 NICHT bis 5.3."s, "\0hidden"s, "tail\0"s};
  auto refused = [](const db::Result<db::Rows>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    // The position, never the value: parameters may be secrets.
    EXPECT_EQ(r.error().message(), "database: parameter $2 holds a NUL byte");
  };
  int id = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, text.find('\0')));
    refused(pool->Exec(insert, db::MakeParams(++id, text)));
    for (const auto& r : pool->Pipeline(std::vector<db::Statement>{
             {insert, db::MakeParams(++id, "fine")}, {insert, db::MakeParams(++id, text)}})) {
      refused(r);  // refused before anything is sent: the first one is not stored either
    }
    // Nothing reached the server, so a transaction goes on unharmed.
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    refused(tx->Query(insert, ++id, text));
    ++id;
    ASSERT_TRUE(tx->Query(insert, id, "kept " + std::to_string(id)));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Scalar(*pool, "SELECT string_agg(id || '=' || body, ',' ORDER BY id) FROM dbt_nul"),
            "5=kept 5,10=kept 10,15=kept 15");
  // The statement text itself is checked likewise.
  auto bad_sql = pool->Exec("SELECT 1\0; DROP TABLE dbt_nul"s);
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().kind(), ErrorKind::kInternal);
}

TEST_F(DbExec, ErrorsCarryThePrimaryMessageAndSqlstate) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  struct Case {
    const char* sql;
    db::Params params;
    ErrorKind kind;
    const char* sqlstate;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT * FROM dbt_missing",
       {},
       ErrorKind::kDatabase,
       "42P01",
       "relation \"dbt_missing\" does not exist"},
      {"INSERT INTO dbt_items VALUES ($1, $2)", db::MakeParams(99, "one"), ErrorKind::kConflict,
       "23505", "duplicate key value violates unique constraint \"dbt_items_name_key\""},
      {"SELECT 1 / $1::int", db::MakeParams(0), ErrorKind::kDatabase, "22012", "division by zero"},
      {"SELECT $1::int", db::MakeParams("abc"), ErrorKind::kDatabase, "22P02",
       "invalid input syntax for type integer: \"abc\""},
      {"SELEC 1", {}, ErrorKind::kDatabase, "42601", "syntax error at or near \"SELEC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Exec(c.sql, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().sqlstate(), c.sqlstate);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Failed statements leave their connections usable.
  EXPECT_EQ(Scalar(*pool, "SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(2)), "two");
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(DbExec, CachedStatementsSurviveDeallocationAndTableChanges) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto c = pool->Acquire();
  ASSERT_TRUE(c);
  const char* select = "SELECT * FROM dbt_alter";
  ASSERT_TRUE(c->Exec(select));
  ASSERT_TRUE(c->Exec("DEALLOCATE ALL"));
  auto again = c->Exec(select);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(c->Exec("ALTER TABLE dbt_alter ADD COLUMN extra text"));
  auto changed = c->Exec(select);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->columns(), 2);
  // Inside a transaction the stale statement fails (the transaction is lost anyway), and
  // the next use afterwards prepares it afresh.
  ASSERT_TRUE(c->Exec("ALTER TABLE dbt_alter ADD COLUMN more int"));
  ASSERT_TRUE(c->Exec("BEGIN"));
  auto in_tx = c->Exec(select);
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().sqlstate(), "0A000");
  ASSERT_TRUE(c->Exec("ROLLBACK"));
  auto after = c->Exec(select);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->columns(), 3);

  // Distinct statements beyond the cache still run, unprepared.
  for (int i = 0; i < 600; ++i) {
    auto r = c->Exec("SELECT " + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Text(0, 0), std::to_string(i));
  }
  auto prepared = c->Exec("SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(prepared);
  EXPECT_LE(std::stoi(std::string(prepared->Text(0, 0))), 512);
}

// The server's list of prepared statements names each after its query constant (the first
// 40 bytes of it), so that its log and views say which statement ran; texts without a name
// get a number.
TEST_F(DbExec, PreparedStatementsAreNamedAfterTheirQuery) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto c = pool->Acquire();
  ASSERT_TRUE(c);
  const db::Query by_id{"item_by_id", "SELECT name FROM dbt_items WHERE id = $1"};
  const db::Query counted{"count_items_under_a_name_longer_than_what_is_kept",
                          "SELECT count(*) FROM dbt_items"};
  ASSERT_TRUE(db::Run(*c, by_id, 2));
  const std::array<db::Statement, 2> piped{
      {db::Piped(counted, {}), {"SELECT name FROM dbt_items WHERE id = 1", {}}}};
  for (const auto& r : c->Pipeline(piped)) ASSERT_TRUE(r) << r.error().message();

  struct Case {
    std::string_view sql, prefix;
  } cases[] = {
      {by_id.sql, "item_by_id_"},
      {counted.sql, "count_items_under_a_name_longer_than_wha_"},
      {"SELECT name FROM dbt_items WHERE id = 1", "s"},
  };
  for (const auto& k : cases) {
    auto r = c->Exec("SELECT name FROM pg_prepared_statements WHERE statement = $1",
                     db::MakeParams(k.sql));
    ASSERT_TRUE(r && r->size() == 1) << k.sql;
    std::string_view name = r->Text(0, 0);
    ASSERT_TRUE(name.starts_with(k.prefix)) << name;
    name.remove_prefix(k.prefix.size());
    EXPECT_TRUE(!name.empty() && std::ranges::all_of(name, [](char ch) {
      return ch >= '0' && ch <= '9';
    })) << r->Text(0, 0);
  }
}

TEST_F(DbTx, CommitKeepsAndEverythingElseDiscards) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto insert = [](db::Tx& tx, int id) {
    auto r = tx.Query("INSERT INTO dbt_tx VALUES ($1)", id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Affected(), 1);
  };
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    insert(*tx, 1);
    EXPECT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    insert(*tx, 2);
    EXPECT_TRUE(tx->Rollback());
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    insert(*tx, 3);
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    insert(*tx, 4);
    ASSERT_FALSE(tx->Exec("SELECT 1 / 0"));
    auto done = tx->Commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "database: transaction was rolled back");
  }
  {
    // A connection given back inside a transaction is rolled back, not handed on.
    auto c = pool->Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec("BEGIN"));
    ASSERT_TRUE(c->Query("INSERT INTO dbt_tx VALUES ($1)", 5));
  }
  EXPECT_EQ(Scalar(*pool, "SELECT string_agg(id::text, ',' ORDER BY id) FROM dbt_tx"), "1");
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.open, stats.idle);
}

struct Item {
  core::Uuid id;
  std::string name;
  std::optional<std::string> note;
  double amount = 0;
  bool active = false;
  int count = 0;
  long long big = 0;
  core::Timestamp created_at;
  std::optional<core::Timestamp> deleted_at;
  std::string due;
  core::json::Raw data;
  std::vector<std::int64_t> tags;
  std::string not_selected = "default";

  static constexpr auto Fields() {
    using T = Item;
    return std::make_tuple(TARVO_FIELD(id), TARVO_FIELD(name), TARVO_FIELD(note),
                           TARVO_FIELD(amount), TARVO_FIELD(active), TARVO_FIELD(count),
                           TARVO_FIELD(big), TARVO_FIELD(created_at), TARVO_FIELD(deleted_at),
                           TARVO_FIELD(due), TARVO_FIELD(data), TARVO_FIELD(tags),
                           TARVO_FIELD(not_selected));
  }
};

constexpr const char* kItemsSql = R"(
  SELECT 'A8098C1A-F86E-11DA-BD1A-00112444BE1E'::uuid AS id, 'first' AS name, NULL::text AS note,
         12.50::numeric AS amount, true AS active, 7 AS count, 9007199254740993 AS big,
         '2025-03-30 10:15:00.5+00'::timestamptz AS created_at, NULL::timestamptz AS deleted_at,
         '2025-03-30'::date AS due, '{"b": 1, "a": [true]}'::jsonb AS data,
         ARRAY[3, 1, 2]::bigint[] AS tags
  UNION ALL
  SELECT gen_random_uuid(), 'second', 'n', 0.1, false, -1, -2,
         '2025-01-15 08:00:00+00', '2025-01-15 08:00:00.123+00', '2024-02-29', NULL, NULL)";

TEST_F(DbRecord, RowsFillRecordsByColumnName) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto tx = pool->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("SET LOCAL TIME ZONE 'Europe/Helsinki'"));
  auto rows = tx->Exec(kItemsSql);
  ASSERT_TRUE(rows) << rows.error().message();
  auto items = db::ReadAll<Item>(*rows);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);

  const Item& a = (*items)[0];
  EXPECT_EQ(a.id.ToString(), "a8098c1a-f86e-11da-bd1a-00112444be1e");
  EXPECT_EQ(a.name, "first");
  EXPECT_FALSE(a.note);
  EXPECT_EQ(a.amount, 12.5);
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.count, 7);
  EXPECT_EQ(a.big, 9007199254740993LL);
  EXPECT_EQ(a.created_at.text, "2025-03-30T13:15:00.5+03:00");
  EXPECT_FALSE(a.deleted_at);
  EXPECT_EQ(a.due, "2025-03-30");
  EXPECT_EQ(a.data.text, R"({"a": [true], "b": 1})");
  EXPECT_EQ(a.tags, (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(a.not_selected, "default");

  const Item& b = (*items)[1];
  EXPECT_EQ(b.note, "n");
  EXPECT_EQ(b.amount, 0.1);
  EXPECT_EQ(b.count, -1);
  EXPECT_EQ(b.created_at.text, "2025-01-15T10:00:00+02:00");
  ASSERT_TRUE(b.deleted_at);
  EXPECT_EQ(b.deleted_at->text, "2025-01-15T10:00:00.123+02:00");
  EXPECT_EQ(b.due, "2024-02-29");
  EXPECT_EQ(b.data.text, "");
  EXPECT_TRUE(b.tags.empty());

  auto one = db::ReadOne<Item>(*rows);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "first");
  auto none = tx->Exec("SELECT 'x' AS name WHERE false");
  ASSERT_TRUE(none);
  auto empty = db::ReadOne<Item>(*none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(DbRecord, MismatchedColumnsFailTheRead) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  struct Case {
    const char* sql;
    bool exact;
    const char* error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"SELECT NULL::text AS name", false, "reading column name: unexpected NULL"},
      {"SELECT NULL::int AS count", false, "reading column count: unexpected NULL"},
      {"SELECT 'abc' AS count", false, "reading column count: invalid value \"abc\""},
      {"SELECT 3000000000::bigint AS count", false,
       "reading column count: invalid value \"3000000000\""},
      {"SELECT 'x' AS name, 1 AS extra", false, ""},
      {"SELECT 'x' AS name, 1 AS extra", true,
       "reading column extra: the record has no such field"},
      {"SELECT 'x' AS name, 1 AS \"Count\"", true,
       "reading column Count: the record has no such field"},
      {"SELECT 'x' AS name, 1 AS count", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = pool->Exec(c.sql);
    ASSERT_TRUE(rows) << rows.error().message();
    auto items = c.exact ? db::ReadAllExact<Item>(*rows) : db::ReadAll<Item>(*rows);
    if (*c.error == '\0') {
      EXPECT_TRUE(items) << items.error().message();
    } else {
      ASSERT_FALSE(items);
      EXPECT_EQ(items.error().message(), c.error);
    }
  }
}

void Terminate(db::Pool& admin, const std::vector<std::string>& pids) {
  for (const auto& pid : pids) {
    // Waits until the backend is gone, as after a server restart.
    EXPECT_EQ(Scalar(admin, "SELECT pg_terminate_backend($1::int, 5000)::text", {pid}), "true");
  }
}

TEST_F(DbRestart, IdleSessionsKilledByTheServerAreReplaced) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto pids = BackendsOf(*pool, 3);
  ASSERT_EQ(pids.size(), 3u);
  ASSERT_EQ(pool->GetStats().idle, 3);
  Terminate(*admin_, pids);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Scalar(*pool, "SELECT count(*)::text FROM dbt_items"), "3");
  }
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(DbRestart, BrokenLeasedSessionIsDiscardedAndItsPlaceGoesToAWaiter) {
  auto pool = MustConnect({.max_open = 1, .acquire_timeout = 5s});
  ASSERT_TRUE(pool);
  auto leased = pool->Acquire();
  ASSERT_TRUE(leased);
  auto pid = leased->Exec("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid);
  Terminate(*admin_, {std::string(pid->Text(0, 0))});

  std::string waiter_saw;
  std::thread waiter([&] {
    auto c = pool->Acquire();
    if (!c) {
      waiter_saw = c.error().message();
      return;
    }
    auto r = c->Exec("SELECT name FROM dbt_items WHERE id = 1");
    waiter_saw = r ? std::string(r->Text(0, 0)) : r.error().message();
  });
  WaitForWaiters(*pool, 1);
  auto failed = leased->Exec("SELECT 1");
  ASSERT_FALSE(failed);  // not re-run behind the caller's back
  EXPECT_EQ(failed.error().kind(), ErrorKind::kDatabase);
  EXPECT_FALSE(failed.error().message().empty());
  *leased = db::Conn();
  waiter.join();
  EXPECT_EQ(waiter_saw, "one");
  EXPECT_EQ(pool->GetStats().open, 1);
}

// Each result as a line of text: its values joined by "|", or "error <sqlstate>: <message>".
std::vector<std::string> Texts(const std::vector<db::Result<db::Rows>>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (!r) {
      out.push_back("error " + r.error().sqlstate() + ": " + r.error().message());
      continue;
    }
    std::string line;
    for (int row = 0; row < r->size(); ++row) {
      for (int col = 0; col < r->columns(); ++col) {
        if (!line.empty()) line += "|";
        line += r->IsNull(row, col) ? "NULL" : std::string(r->Text(row, col));
      }
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> OneByOne(db::Conn& conn, const std::vector<db::Statement>& statements) {
  std::vector<db::Result<db::Rows>> results;
  for (const auto& st : statements) results.push_back(conn.Exec(st.sql, st.params));
  return Texts(results);
}

TEST_F(DbPipeline, ResultsMatchStatementsRunOneByOne) {
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto c = pool->Acquire();
  ASSERT_TRUE(c);
  const std::vector<db::Statement> statements = {
      {"SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(2)},
      {"SELECT count(*) FROM dbt_items", {}},
      {"SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(3)},
      {"SELECT id, name FROM dbt_items WHERE id > $1 ORDER BY id", db::MakeParams(1)},
      {"SELECT $1::text, $2::int", db::MakeParams(std::nullopt, 7)},
      {"SELECT name FROM dbt_items WHERE false", {}},
      {"", {}},
  };
  const std::vector<std::string> want = {"two", "3", "three", "2|two|3|three", "NULL|7", "", ""};
  // The first run prepares inside the pipeline, the second uses the cache.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(Texts(c->Pipeline(statements)), want);
  }
  EXPECT_EQ(OneByOne(*c, statements), want);
  // Each distinct text prepared once (five, and this query itself).
  auto prepared = c->Exec("SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->Text(0, 0), "6");
  EXPECT_TRUE(c->Pipeline({}).empty());
}

TEST_F(DbPipeline, AFailingStatementFailsTheRestAndLeavesTheSessionUsable) {
  auto pool = MustConnect({.max_open = 1});
  ASSERT_TRUE(pool);
  const std::string not_run =
      "error : database: statement not run: an earlier statement of its pipeline failed";
  struct Case {
    const char* name;
    db::Statement failing;
  };
  const Case cases[] = {
      {"fails when run", {"SELECT 1 / $1::int", db::MakeParams(0)}},
      {"fails when prepared", {"SELECT * FROM dbt_missing WHERE id = $1", db::MakeParams(1)}},
      {"bad parameter", {"SELECT $1::int + 1", db::MakeParams("abc")}},
      {"conflict", {"INSERT INTO dbt_items VALUES ($1, $2)", db::MakeParams(99, "one")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn);
    const std::vector<db::Statement> statements = {
        {"SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(1)},
        c.failing,
        {"SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(2)},
        {"SELECT 'never prepared here'", {}},
    };
    // Twice: once preparing, once from the cache, so that both paths are out of step if
    // a result is misattributed.
    for (int run = 0; run < 2; ++run) {
      auto results = conn->Pipeline(statements);
      auto one = conn->Exec(c.failing.sql, c.failing.params);
      ASSERT_FALSE(one);
      ASSERT_EQ(results.size(), 4u);
      ASSERT_FALSE(results[1]);
      EXPECT_EQ(results[1].error().kind(), one.error().kind());
      EXPECT_EQ(Texts(results),
                (std::vector<std::string>{
                    "one", "error " + one.error().sqlstate() + ": " + one.error().message(),
                    not_run, not_run}));
    }
    EXPECT_EQ(OneByOne(*conn, {statements[2], statements[3]}),
              (std::vector<std::string>{"two", "never prepared here"}));
  }
  EXPECT_EQ(Scalar(*pool, "SELECT count(*)::text FROM dbt_items"), "3");
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(DbPipeline, StaleStatementsArePreparedAgain) {
  ASSERT_TRUE(admin_->Exec("CREATE TABLE IF NOT EXISTS dbt_palter (id int)"));
  auto pool = MustConnect();
  ASSERT_TRUE(pool);
  auto c = pool->Acquire();
  ASSERT_TRUE(c);
  const std::vector<db::Statement> statements = {
      {"SELECT count(*) FROM dbt_items", {}},
      {"SELECT * FROM dbt_palter", {}},
      {"SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(3)},
  };
  ASSERT_EQ(Texts(c->Pipeline(statements)), (std::vector<std::string>{"3", "", "three"}));
  for (const char* change : {"DEALLOCATE ALL", "ALTER TABLE dbt_palter ADD COLUMN extra text"}) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(c->Exec(change));
    auto results = c->Pipeline(statements);
    EXPECT_EQ(Texts(results), (std::vector<std::string>{"3", "", "three"}));
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(results[1]->columns(), std::string_view(change).starts_with("ALTER") ? 2 : 1);
  }
  ASSERT_TRUE(admin_->Exec("DROP TABLE dbt_palter"));
}

TEST_F(DbPipeline, BrokenSessionFailsEveryStatementAndIsDiscarded) {
  const std::vector<db::Statement> tail = {
      {"SELECT name FROM dbt_items WHERE id = $1", db::MakeParams(1)},
      {"SELECT count(*) FROM dbt_items", {}},
  };
  struct Case {
    const char* name;
    bool before;  // killed before the pipeline is sent, else by its first statement
  };
  for (const Case c : {Case{"killed while leased", true}, Case{"killed mid-pipeline", false}}) {
    SCOPED_TRACE(c.name);
    auto pool = MustConnect({.max_open = 1});
    ASSERT_TRUE(pool);
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn);
    auto pid = conn->Exec("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid);
    std::vector<db::Statement> statements = tail;
    if (c.before) {
      Terminate(*admin_, {std::string(pid->Text(0, 0))});
    } else {
      statements.insert(statements.begin(),
                        {"SELECT pg_terminate_backend(pg_backend_pid())", db::Params{}});
    }
    auto results = conn->Pipeline(statements);
    ASSERT_EQ(results.size(), statements.size());
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
      EXPECT_FALSE(r.error().message().empty());
    }
    *conn = db::Conn();
    EXPECT_EQ(pool->GetStats().open, 0);
    auto fresh = pool->Pipeline(tail);
    EXPECT_EQ(Texts(fresh), (std::vector<std::string>{"one", "3"}));
    auto other = pool->Exec("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(other);
    EXPECT_NE(other->Text(0, 0), pid->Text(0, 0));
  }
}

// How a test's cancel fires: at its deadline, by a stop request from another thread, or
// before the work begins.
enum class Fire { kDeadline, kStop, kBefore };

const char* NameOf(Fire fire) {
  switch (fire) {
    case Fire::kDeadline:
      return "deadline";
    case Fire::kStop:
      return "stop";
    case Fire::kBefore:
      return "fired before";
  }
  return "";
}

// Runs work with a cancel installed that fires 200 ms after it starts (or at once).
template <class F>
void UnderCancel(Fire fire, F work) {
  constexpr auto kAfter = 200ms;
  std::stop_source source;
  core::Cancel cancel{source.get_token()};
  if (fire == Fire::kDeadline) cancel.deadline = core::Cancel::Clock::now() + kAfter;
  if (fire == Fire::kBefore) source.request_stop();
  std::jthread stopper;
  if (fire == Fire::kStop) {
    stopper = std::jthread([&source, kAfter] {
      std::this_thread::sleep_for(kAfter);
      source.request_stop();
    });
  }
  core::ScopedCancel scope(cancel);
  work();
}

std::string StateOf(db::Pool& admin, const std::string& pid) {
  return Scalar(admin, "SELECT state FROM pg_stat_activity WHERE pid = $1::int", {pid});
}

void ExpectCancelled(const db::Result<db::Rows>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().message();
}

TEST_F(DbCancel, StatementsEndAtTheCancelAndTheSessionServesAgain) {
  struct Case {
    Fire fire;
    bool pipeline;
  };
  const Case cases[] = {
      {Fire::kDeadline, false}, {Fire::kStop, false}, {Fire::kDeadline, true}, {Fire::kStop, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.fire)) + (c.pipeline ? ", pipeline" : ", one statement"));
    auto pool = MustConnect({.max_open = 1});
    ASSERT_TRUE(pool);
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn);
    auto pid = conn->Exec("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid);
    const std::string backend(pid->Text(0, 0));

    const auto start = std::chrono::steady_clock::now();
    UnderCancel(c.fire, [&] {
      if (!c.pipeline) {
        ExpectCancelled(conn->Exec("SELECT pg_sleep(30)"));
        return;
      }
      auto results = conn->Pipeline(std::vector<db::Statement>{
          {"SELECT 1", {}}, {"SELECT pg_sleep(30)", {}}, {"SELECT 2", {}}});
      ASSERT_EQ(results.size(), 3u);
      EXPECT_TRUE(results[0]);  // done before the cancel fired
      ExpectCancelled(results[1]);
      ExpectCancelled(results[2]);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);

    // The server stopped the statement: its backend is idle and serves the same session.
    EXPECT_EQ(StateOf(*admin_, backend), "idle");
    auto again = conn->Exec("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Text(0, 0), backend);
    *conn = db::Conn();
    EXPECT_EQ(pool->GetStats().idle, 1);
  }
}

TEST_F(DbCancel, AnInterruptedTransactionLeavesNoWrites) {
  struct Case {
    Fire fire;
    bool commit;  // else the transaction is dropped
  };
  const Case cases[] = {{Fire::kDeadline, true},
                        {Fire::kStop, true},
                        {Fire::kDeadline, false},
                        {Fire::kStop, false},
                        {Fire::kBefore, false}};
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NameOf(c.fire)) + (c.commit ? ", commit" : ", dropped"));
    auto pool = MustConnect({.max_open = 1});
    ASSERT_TRUE(pool);
    auto pid = Scalar(*pool, "SELECT pg_backend_pid()::text");
    const int first = ++id, second = ++id;
    UnderCancel(c.fire, [&] {
      auto tx = pool->Begin();
      if (c.fire == Fire::kBefore) {
        ASSERT_FALSE(tx);  // nothing starts once the cancel has fired
        EXPECT_EQ(tx.error().kind(), ErrorKind::kTimeout);
        return;
      }
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->Query("INSERT INTO dbt_cancel VALUES ($1)", first));
      ExpectCancelled(tx->Exec("SELECT pg_sleep(30)"));
      ExpectCancelled(tx->Query("INSERT INTO dbt_cancel VALUES ($1)", second));
      if (c.commit) {
        auto done = tx->Commit();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), ErrorKind::kTimeout);
      }
    });
    EXPECT_EQ(Scalar(*admin_, "SELECT count(*)::text FROM dbt_cancel WHERE id IN ($1, $2)",
                     db::MakeParams(first, second)),
              "0");
    // Rolled back and back in the pool: the same session, outside any transaction.
    EXPECT_EQ(StateOf(*admin_, pid), "idle");
    EXPECT_EQ(Scalar(*pool, "SELECT pg_backend_pid()::text"), pid);
    auto stats = pool->GetStats();
    EXPECT_EQ(stats.open, 1);
    EXPECT_EQ(stats.idle, 1);
  }
}

TEST_F(DbCancel, WaitingForAConnectionEndsAtTheCancel) {
  auto pool = MustConnect({.max_open = 1, .acquire_timeout = 20s});
  ASSERT_TRUE(pool);
  for (Fire fire : {Fire::kDeadline, Fire::kStop, Fire::kBefore}) {
    SCOPED_TRACE(NameOf(fire));
    // Fired before, the call fails even with a connection free.
    std::optional<db::Conn> held;
    if (fire != Fire::kBefore) {
      auto c = pool->Acquire();
      ASSERT_TRUE(c);
      held = std::move(*c);
    }
    const auto start = std::chrono::steady_clock::now();
    UnderCancel(fire, [&] {
      auto c = pool->Acquire();
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().kind(), ErrorKind::kTimeout);
      EXPECT_EQ(c.error().message(),
                "database: cancelled while waiting for a connection: the deadline passed or "
                "the work was stopped");
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(pool->GetStats().waiting, 0);
    held.reset();
    EXPECT_EQ(Scalar(*pool, "SELECT 'served'"), "served");
    EXPECT_EQ(pool->GetStats().open, 1);
  }
}

// A peer that accepts connections (the kernel completes them) and never says a word.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Url(int connect_timeout) const {
    return "postgresql://tarvo:Silent-Secret@127.0.0.1:" + std::to_string(port_) +
           "/x?connect_timeout=" + std::to_string(connect_timeout);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(DbCancel, ConnectingEndsAtTheCancelOrTheConnectTimeout) {
  SilentPeer peer;
  struct Case {
    const char* name;
    std::optional<Fire> fire;
    int connect_timeout;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"deadline", Fire::kDeadline, 60, ErrorKind::kTimeout,
       "connecting to database: cancelled: the deadline passed or the work was stopped"},
      {"stop", Fire::kStop, 60, ErrorKind::kTimeout,
       "connecting to database: cancelled: the deadline passed or the work was stopped"},
      {"no cancel", std::nullopt, 2, ErrorKind::kDatabase,
       "connecting to database: timeout expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    std::optional<db::Result<std::shared_ptr<db::Pool>>> pool;
    auto connect = [&] { pool = db::Pool::Connect(peer.Url(c.connect_timeout)); };
    if (c.fire) {
      UnderCancel(*c.fire, connect);
    } else {
      connect();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(pool && !*pool);
    EXPECT_EQ((*pool).error().kind(), c.kind);
    EXPECT_EQ((*pool).error().message(), c.message);
  }
}

}  // namespace

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text_enum.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

// libpq stays behind this header: results are held through the opaque pg_result.
struct pg_result;

namespace db {

using core::Error;
using core::Result;
using core::Status;

// One positional parameter in text form; nullopt is SQL NULL. PostgreSQL text cannot hold a
// NUL byte: a statement with such a parameter is refused (kInvalid) before it is sent.
using Param = std::optional<std::string>;

inline Param ToParam(std::nullopt_t) { return std::nullopt; }
inline Param ToParam(const std::string& s) { return s; }
inline Param ToParam(std::string_view s) { return std::string(s); }
inline Param ToParam(const char* s) { return std::string(s); }
inline Param ToParam(bool b) { return std::string(b ? "true" : "false"); }
inline Param ToParam(int v) { return std::to_string(v); }
inline Param ToParam(long v) { return std::to_string(v); }
inline Param ToParam(long long v) { return std::to_string(v); }
Param ToParam(double v);
inline Param ToParam(core::Decimal d) { return core::FormatDecimalFixed(d); }
inline Param ToParam(const core::Uuid& u) { return u.ToString(); }
inline Param ToParam(const core::Timestamp& t) { return t.text; }
inline Param ToParam(const core::json::Raw& r) { return r.text.empty() ? Param{} : Param{r.text}; }
// A bigint[] array literal ("{1,2,3}").
Param ToParam(const std::vector<std::int64_t>& v);
// A text[] array literal, each element quoted, its quotes and backslashes escaped: {"a","b\"c"}.
Param TextArray(std::span<const std::string> v);
// "YYYY-MM-DD", which a date column takes as it is.
inline Param ToParam(const core::Date& d) { return d.ToString(); }
template <core::TextEnum E>
Param ToParam(E e) {
  return std::string(core::TextOf(e));
}
template <class T>
Param ToParam(const std::optional<T>& o) {
  return o ? ToParam(*o) : Param{};
}
// A checked body member: its value, NULL when it has none.
template <class T>
Param ToParam(const core::json::Checked<T>& c) {
  return ToParam(c.value);
}

using Params = std::vector<Param>;

// One statement of a pipeline; name as for Exec.
struct Statement {
  std::string_view sql;
  Params params;
  std::string_view name = {};
};

template <class... A>
Params MakeParams(const A&... args) {
  return Params{ToParam(args)...};
}

class Rows;

// One row of a result; columns by index or name. Text values view the result's memory.
class Row {
 public:
  Row(const Rows* rows, int index) : rows_(rows), index_(index) {}
  bool IsNull(int col) const;
  std::string_view Text(int col) const;
  int Column(std::string_view name) const;  // -1 when the result has no such column

 private:
  const Rows* rows_;
  int index_;
};

// A complete result set (owns the libpq result).
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  int size() const;
  int columns() const;
  std::string_view ColumnName(int col) const;
  int Column(std::string_view name) const;
  Row operator[](int i) const { return Row(this, i); }
  // Rows affected by an INSERT, UPDATE or DELETE.
  std::int64_t Affected() const;
  // The command tag ("INSERT 0 1", "ROLLBACK"); empty for an empty result.
  std::string_view CommandTag() const;

  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;

 private:
  pg_result* res_ = nullptr;
};

struct PoolOptions {
  int max_open = 25;
  // What the pool keeps open at rest.
  int max_idle = 5;
  // How long a released connection beyond max_idle stays open for reuse before it is
  // closed: under load that keeps sessions alive, at rest the pool shrinks to max_idle.
  std::chrono::milliseconds idle_linger{1000};
  // How long a caller waits for a free connection before the call fails.
  std::chrono::milliseconds acquire_timeout{10000};
  // Sent on every new connection before its first query.
  std::string on_connect = "SET search_path TO tarvo, public";
};

class Pool;

// A connection leased from the pool; returned (or discarded when broken) on destruction.
//
// Every statement honours the thread's core::CurrentCancel(): once it fires nothing more is
// sent, a statement in flight is cancelled on the server, and the call fails with kTimeout.
// The session stays usable (inside a transaction, the transaction has failed); one whose
// server does not answer the cancel promptly is discarded on return.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Runs one statement with positional parameters; statements are prepared once per
  // connection and reused. A statement prepared here is named after name (the query
  // constant's, when given), so that the server's list and log of prepared statements say
  // which one it is.
  Result<Rows> Exec(std::string_view sql, const Params& params = {}, std::string_view name = {});
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return Exec(sql, MakeParams(args...));
  }

  // Sends the statements in one round trip and returns one result each, in order. Outside
  // a transaction they run as one implicit transaction: a statement that fails ends it, and
  // the ones after it fail unrun. Meant for independent reads with small parameters. A NUL
  // byte in any statement's text or parameters fails them all unsent.
  std::vector<Result<Rows>> Pipeline(std::span<const Statement> statements);

  // Runs a script of statements without parameters (a schema or seed file) in the simple
  // protocol, in order; the first failure ends the script with its error. A transaction the
  // script opened and did not finish is left open: the caller rolls it back.
  Status RunScript(std::string_view sql);

  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;  // the libpq session, opaque outside the pool

 private:
  friend class Pool;
  friend class Tx;
  Conn(Pool* pool, Impl* impl) : pool_(pool), impl_(impl) {}
  Pool* pool_ = nullptr;
  Impl* impl_ = nullptr;
};

// A transaction on one leased connection; rolled back on destruction unless committed.
// The rollback runs even after the thread's cancel has fired.
class Tx {
 public:
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  Tx(Tx&&) noexcept = default;
  ~Tx();
  Result<Rows> Exec(std::string_view sql, const Params& params = {}, std::string_view name = {}) {
    return conn_.Exec(sql, params, name);
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return conn_.Exec(sql, MakeParams(args...));
  }
  // Both return the connection to the pool; a COMMIT that the server answers with
  // ROLLBACK (the transaction had failed) is an error.
  Status Commit();
  Status Rollback();

 private:
  Conn conn_;
  bool done_ = false;
};

// The process-wide pool. Safe for concurrent use: a caller waits while max_open
// connections are in use, at most acquire_timeout and never past the thread's cancel. Broken
// connections are discarded and replaced, so the pool recovers by itself after a database restart.
// The pool must outlive every Conn and Tx leased from it.
class Pool {
 public:
  // Opens the first connection and pings it; errors are "connecting to database: ..." and
  // "setting search_path: ..." (the pool is then closed).
  static Result<std::shared_ptr<Pool>> Connect(std::string url, PoolOptions options = {});
  ~Pool();

  Result<Conn> Acquire();
  Status Ping();
  Result<Rows> Exec(std::string_view sql, const Params& params = {}, std::string_view name = {});
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return Exec(sql, MakeParams(args...));
  }
  // Conn::Pipeline on one leased connection; an Acquire failure is every statement's result.
  std::vector<Result<Rows>> Pipeline(std::span<const Statement> statements);
  // Sends BEGIN on a leased connection.
  Result<Tx> Begin();
  // Closes the idle connections; leased ones are closed when returned, and every later
  // Acquire fails.
  void Close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;
  };
  Stats GetStats() const;

  struct Impl;

 private:
  friend class Conn;
  Pool() = default;
  void Release(Conn::Impl* c);
  std::unique_ptr<Impl> impl_;
};

}  // namespace db

#include "core/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace core::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

// Set while a sink is installed, so the usual path takes no lock for it.
std::atomic<bool> has_sink{false};

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

class BatchWriter;
BatchWriter& Batches();

// Lines for standard output are written by one thread in batches, so a request does not pay a
// system call and the threads do not queue on one. While lines keep coming the writer wakes
// on its own every kFlushEvery instead of being woken for each line: a wake-up per line
// costs a switch between threads, on one core as much as the request itself. Writers wait
// when the backlog is full; the backlog is written out at exit.
class BatchWriter {
 public:
  static constexpr std::size_t kMaxBacklog = 1 << 20;
  // A backlog this large wakes the writer before its time.
  static constexpr std::size_t kEarlyBatch = 64 << 10;
  static constexpr auto kFlushEvery = std::chrono::milliseconds(5);
  // Rounds without a line after which the writer sleeps until the next line wakes it.
  static constexpr int kIdleRounds = 20;

  // Writes the backlog and ends the thread; later lines are written directly.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    has_data_.notify_one();
    thread_.join();
  }

  void Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { Run(); });
    std::atexit([] { Batches().Stop(); });
  }

  // False when no writer thread runs (not started, or at exit): the caller writes itself.
  bool Push(std::string_view line) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable() || stopping_) return false;
    has_room_.wait(lock, [&] { return backlog_.size() < kMaxBacklog || stopping_; });
    const std::size_t before = backlog_.size();
    backlog_.append(line);
    const bool wake =
        (asleep_ && before == 0) || (before < kEarlyBatch && backlog_.size() >= kEarlyBatch);
    lock.unlock();
    if (wake) has_data_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::string batch;
    std::unique_lock lock(mu_);
    int idle = kIdleRounds;
    for (;;) {
      if (idle >= kIdleRounds) {
        asleep_ = true;
        has_data_.wait(lock, [&] { return !backlog_.empty() || stopping_; });
        asleep_ = false;
      } else {
        has_data_.wait_for(lock, kFlushEvery,
                           [&] { return backlog_.size() >= kEarlyBatch || stopping_; });
      }
      if (backlog_.empty()) {
        if (stopping_) return;
        ++idle;
        continue;
      }
      idle = 0;
      batch.swap(backlog_);
      lock.unlock();
      has_room_.notify_all();
      WriteStdout(batch);
      batch.clear();
      if (batch.capacity() > kMaxBacklog) batch.shrink_to_fit();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable has_data_;
  std::condition_variable has_room_;
  std::string backlog_;
  bool stopping_ = false;
  bool asleep_ = false;  // waits for the next line without a time-out
  std::thread thread_;
};

// Never destroyed, so lines logged late in the exit still find it.
BatchWriter& Batches() {
  static auto* writer = new BatchWriter;
  return *writer;
}

// The local time stamp with milliseconds; the part up to the second is formatted once per
// second per thread.
void AppendTime(std::string& out) {
  auto now = DefaultClock().Now();
  auto second = std::chrono::floor<std::chrono::seconds>(now);
  thread_local Clock::TimePoint cached_second{};
  thread_local std::string cached;
  if (cached.empty() || second != cached_second) {
    cached = FormatRFC3339LocalMillis(second);
    cached_second = second;
  }
  // "YYYY-MM-DDTHH:MM:SS.mmm...": only years of four digits have the fraction at 19.
  if (cached.size() < 23 || cached[19] != '.') {
    json::AppendQuoted(out, FormatRFC3339LocalMillis(now));
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - second).count();
  std::size_t at = out.size() + 1 + 20;
  json::AppendQuoted(out, cached);
  out[at] = static_cast<char>('0' + ms / 100);
  out[at + 1] = static_cast<char>('0' + ms / 10 % 10);
  out[at + 2] = static_cast<char>('0' + ms % 10);
}

constexpr std::size_t kKeptLineBytes = 4096;

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(x) ? fmt::format("{}", x) : "null";
        } else {
          json::AppendQuoted(out, x);
        }
      },
      v.data());
}

bool HasKey(std::initializer_list<Attr> attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return true;
  }
  return false;
}

// What ties a line to its request: the id the client was answered, the tenant and the user
// (null until known). A key the line names itself keeps the line's value.
void AppendRequest(std::string& out, const RequestContext& ctx, std::initializer_list<Attr> attrs) {
  auto append = [&](std::string_view key, const Value& value) {
    if (HasKey(attrs, key)) return;
    out.push_back(',');
    json::AppendQuoted(out, key);
    out.push_back(':');
    AppendValue(out, value);
  };
  append("request_id", ctx.request_id);
  append("tenant_id", ctx.tenant_id);
  append("user_id", ctx.user_id);
}

}  // namespace

void Setup() {
  {
    std::lock_guard lock(SinkMutex());
    Sink() = nullptr;
    has_sink = false;
  }
  Batches().Start();
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
  has_sink = static_cast<bool>(Sink());
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Each thread builds its lines in one buffer of its own (a line a request is logged); one
  // that grew for a long line is let go again.
  thread_local std::string line;
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  line.clear();
  line += "{\"time\":";
  AppendTime(line);
  line += ",\"level\":";
  line += level == Level::kInfo ? "\"INFO\"" : level == Level::kWarn ? "\"WARN\"" : "\"ERROR\"";
  line += ",\"msg\":";
  json::AppendQuoted(line, msg);
  if (const RequestContext* request = CurrentRequest()) AppendRequest(line, *request, attrs);
  for (const auto& a : attrs) {
    line.push_back(',');
    json::AppendQuoted(line, a.key);
    line.push_back(':');
    AppendValue(line, a.value);
  }
  line += "}\n";
  if (has_sink) {
    std::lock_guard lock(SinkMutex());
    if (Sink()) {
      Sink()(line);
      return;
    }
  }
  if (!Batches().Push(line)) {
    std::lock_guard lock(SinkMutex());
    WriteStdout(line);
  }
}

}  // namespace core::log

// Threads of the server: one event loop per CPU, spare threads for loops held up in
// handlers, the handler slots, and the monitor that hands out spares and stops handlers
// whose request ended.
#include <malloc.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "http/server_internal.hpp"

namespace http {
namespace detail {

// How often (in monitor ticks) the sockets of running handlers are asked whether their
// clients are still there.
constexpr int kPeerCheckTicks = 10;
// Quiet time after which the memory that a burst of requests freed goes back to the system.
constexpr auto kTrimAfter = std::chrono::milliseconds(300);

bool ThreadPool::Assign(Loop* loop) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || idle_ <= static_cast<int>(assigned_.size())) return false;
    assigned_.push_back(loop);
  }
  cv_.notify_one();
  return true;
}

Loop* ThreadPool::Take() {
  std::unique_lock lock(mu_);
  ++idle_;
  cv_.wait(lock, [&] { return stopped_ || !assigned_.empty(); });
  --idle_;
  if (stopped_) return nullptr;
  Loop* l = assigned_.front();
  assigned_.pop_front();
  return l;
}

void ThreadPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void ThreadPool::Reset() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

void Loop::HandOff(void* arg) {
  auto* loop = static_cast<Loop*>(arg);
  if (Loop::Free(loop->threads.load()) <= 0) loop->spares->Assign(loop);
}

}  // namespace detail

int UsableCpus() {
  int n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  // cgroup v2: "max 100000" or "<quota> <period>" in microseconds.
  std::ifstream quota_file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (quota_file >> quota >> period && quota != "max" && period > 0) {
    long long q = std::atoll(quota.c_str());
    if (q > 0) n = std::min<long long>(n, std::max<long long>(1, (q + period - 1) / period));
  }
  return std::max(1, n);
}

int DefaultThreads() { return std::clamp(4 * UsableCpus(), 32, 256); }

Server::Impl::Impl(const ServerOptions& o, Handler h)
    : options(o),
      handler(std::move(h)),
      header_budget(o.header_budget_bytes),
      body_budget(o.body_budget_bytes),
      client_bodies(o.body_bytes_per_client),
      answer_budget(o.answer_budget_bytes) {
  // One loop per CPU, each run by one thread that also runs its handlers, with no hand-off
  // between threads for a request that does not wait: faster than one io_context shared by
  // all threads (its lock, strands and wake-ups), and far faster than handing each request
  // to a worker pool (a thread switch per request). More loops than CPUs only add switches
  // between them and the tail latency of the requests that queue behind. A handler about to
  // wait on the database hands its loop to a spare thread first (Loop::HandOff, through
  // core::BeforeWait), so `threads` requests can wait at once while the loops go on. Other
  // waits (outbound calls) do not say so: a monitor gives a spare thread to a loop whose
  // threads have all been inside handlers for a tick (kStuckTick). There are `threads`
  // spares besides the loops' own threads, so one is always left while a handler slot is.
  int n = o.loops > 0 ? o.loops : UsableCpus();
  n = std::clamp(n, 1, handler_limit);
  for (int i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<Loop>());
    loops.back()->spares = &pool;
  }
}

void Server::Impl::EnterHandler() {
  std::unique_lock lock(slots_mu, std::defer_lock);
  for (int n = handlers.load();;) {
    if (n < handler_limit) {
      if (handlers.compare_exchange_weak(n, n + 1)) break;
      continue;
    }
    if (!lock.owns_lock()) lock.lock();
    slot_free.wait_for(lock, detail::kStuckTick);
    n = handlers.load();
  }
  // Pairs with the monitor's going to sleep: either it sees this handler or this sees it
  // asleep.
  if (monitor_asleep.load()) WakeMonitor();
}

void Server::Impl::LeaveHandler() {
  if (handlers.fetch_sub(1) == handler_limit) slot_free.notify_one();
}

void Server::Impl::Track(Loop& loop, detail::Running& r) {
  std::lock_guard lock(loop.running_mu);
  r.next = loop.running;
  if (r.next != nullptr) r.next->prev = &r;
  loop.running = &r;
}

void Server::Impl::Untrack(Loop& loop, detail::Running& r) {
  std::lock_guard lock(loop.running_mu);
  if (r.prev != nullptr) {
    r.prev->next = r.next;
  } else {
    loop.running = r.next;
  }
  if (r.next != nullptr) r.next->prev = r.prev;
}

void Server::Impl::StopHandlers() {
  for (auto& l : loops) {
    std::lock_guard lock(l->running_mu);
    for (auto* r = l->running; r != nullptr; r = r->next) r->stop.request_stop();
  }
}

void Server::Impl::CheckRunning(detail::SteadyClock::time_point now, bool poll_peers) {
  std::vector<pollfd> fds;
  std::vector<detail::Running*> polled;
  for (auto& l : loops) {
    std::lock_guard lock(l->running_mu);
    fds.clear();
    polled.clear();
    for (auto* r = l->running; r != nullptr; r = r->next) {
      if (r->stop.stop_requested()) continue;
      if (now >= r->deadline) {
        r->stop.request_stop();
      } else if (poll_peers) {
        fds.push_back(pollfd{r->fd, POLLRDHUP, 0});
        polled.push_back(r);
      }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) continue;
    // A peer that closed (or reset) the connection is not waiting for the answer.
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) polled[i]->stop.request_stop();
    }
  }
}

void Server::Impl::StopLoops() {
  accept_ioc.stop();
  for (auto& l : loops) l->ioc.stop();
  pool.Stop();
  StopHandlers();
  {
    std::lock_guard lock(mu);
    monitor_stop = true;
  }
  monitor_cv.notify_all();
}

void Server::Impl::Drive(Loop& loop) {
  for (;;) {
    try {
      if (loop.ioc.run_one() == 0) break;
    } catch (const std::exception& e) {
      core::log::Error("http: event loop failed", {{"error", e.what()}});
    }
    if (loop.ioc.stopped()) break;
    // With more than one thread free on this loop, this one goes back to the spares.
    auto t = loop.threads.load();
    while (Loop::Free(t) > 1) {
      if (loop.threads.compare_exchange_weak(t, t - 1)) return;
    }
  }
  loop.threads.fetch_sub(1);
}

void Server::Impl::WakeMonitor() {
  {
    std::lock_guard lock(mu);
    monitor_asleep = false;
  }
  monitor_cv.notify_all();
}

void Server::Impl::Monitor() {
  std::unique_lock lock(mu);
  int tick = 0;
  bool quiet = false;    // no handler ran during the last tick
  bool trimmed = false;  // no handler ran since the heap was last trimmed
  while (!monitor_stop) {
    if (quiet) {
      // Nothing to watch until a handler starts; it wakes the monitor.
      monitor_asleep = true;
      auto woken = [&] { return monitor_stop || !monitor_asleep.load(); };
      if (handlers.load() == 0 && !trimmed &&
          !monitor_cv.wait_for(lock, detail::kTrimAfter, woken)) {
        // Freed chunks stay resident in the allocator's heaps after a burst; an idle
        // server gives them back (a few MiB), once per quiet spell.
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        trimmed = true;
      }
      if (handlers.load() == 0) monitor_cv.wait(lock, woken);
      monitor_asleep = false;
      if (monitor_stop) break;
      trimmed = false;
    } else {
      monitor_cv.wait_for(lock, detail::kStuckTick);
    }
    bool active = handlers.load() > 0;
    for (auto& l : loops) {
      auto t = l->threads.load();
      auto started = l->handlers_started.load(std::memory_order_relaxed);
      if (started != l->seen_started) active = true;
      // Stuck: no thread free now and at the last look, and no handler started since.
      bool stuck = Loop::Free(t) <= 0;
      if (stuck && l->seen_stuck && started == l->seen_started) {
        Loop* loop = l.get();
        if (pool.Assign(loop)) stuck = false;
      } else if (Loop::Free(t) > 1) {
        // Wakes an idle thread of the loop so that it sees it can leave.
        detail::asio::post(l->ioc, [] {});
      }
      l->seen_stuck = stuck;
      l->seen_started = started;
    }
    quiet = !active;
    if (active) {
      tick = (tick + 1) % detail::kPeerCheckTicks;
      lock.unlock();
      CheckRunning(detail::SteadyClock::now(), tick == 0);
      lock.lock();
    }
  }
}

}  // namespace http

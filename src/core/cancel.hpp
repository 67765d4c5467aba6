#pragma once

#include <chrono>
#include <stop_token>

namespace core {

// When the work of one request or job round must end: a stop signal (the client left, the
// deadline passed, the server is stopping) and the deadline itself. Every wait on a peer
// (a database statement, an outbound call) bounds itself by it.
struct Cancel {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();

  bool Stopped() const { return stop.stop_requested() || Clock::now() >= deadline; }
  // Time left before the deadline; zero once it has passed.
  Clock::duration Remaining() const;
};

// The cancel of the work running on this thread: the server installs the request's around
// its handler, a job its round's, so statements and outbound calls honour it without each
// layer passing it on. Without one installed it never stops.
const Cancel& CurrentCancel();

// Installs a cancel for the current thread until the end of the scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(const Cancel& cancel);
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  const Cancel* previous_;
};

// What the current thread does before it waits on a peer: a thread that runs an event loop
// hands the loop to another thread, so that the loop's other connections are served while
// this one's handler waits. The hook runs at most once per installation.
using BeforeWaitHook = void (*)(void* arg);
void SetBeforeWait(BeforeWaitHook hook, void* arg);
// Called by waits that may block (a statement's answer, a pooled connection).
void BeforeWait();

}  // namespace core

#include "core/clock.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace core {
namespace {

// Every request reads the clock, often from many threads at once, so reading must not
// take a lock. Clocks once installed are kept to the end of the process: a reader may go
// on using the clock it loaded while a test installs another.
struct Installed {
  std::mutex mu;
  std::vector<std::shared_ptr<const Clock>> kept{std::make_shared<SystemClock>()};
  std::atomic<const Clock*> current{kept.front().get()};
};

Installed& Slot() {
  static Installed installed;
  return installed;
}

}  // namespace

Clock::TimePoint SettableClock::Now() const {
  auto fixed = fixed_.load(std::memory_order_acquire);
  if (fixed == kReal) return std::chrono::system_clock::now();
  return TimePoint(TimePoint::duration(fixed));
}

const Clock& DefaultClock() { return *Slot().current.load(std::memory_order_acquire); }

void SetDefaultClock(std::shared_ptr<const Clock> clock) {
  Installed& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.current.store(clock.get(), std::memory_order_release);
  slot.kept.push_back(std::move(clock));
}

}  // namespace core

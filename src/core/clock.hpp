#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace core {

// The one source of "now"; tests install a fixed clock.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint t) : now_(t) {}
  TimePoint Now() const override { return now_; }
  void Set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

// The system clock until a fixed "now" is set, and again after Reset: the clock that the
// test-control door moves. Safe to read while another thread sets it.
class SettableClock final : public Clock {
 public:
  TimePoint Now() const override;
  void Set(TimePoint t) { fixed_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Reset() { fixed_.store(kReal, std::memory_order_release); }

 private:
  static constexpr TimePoint::rep kReal = TimePoint::duration::min().count();
  std::atomic<TimePoint::rep> fixed_{kReal};
};

// The process clock (system clock unless a test replaced it).
const Clock& DefaultClock();
void SetDefaultClock(std::shared_ptr<const Clock> clock);

}  // namespace core

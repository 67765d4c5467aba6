#include "core/clock.hpp"

#include <atomic>

namespace core {
namespace {

std::shared_ptr<const Clock>& Slot() {
  static std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace

const Clock& DefaultClock() { return *std::atomic_load(&Slot()); }

void SetDefaultClock(std::shared_ptr<const Clock> clock) {
  std::atomic_store(&Slot(), std::move(clock));
}

}  // namespace core

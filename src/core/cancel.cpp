#include "core/cancel.hpp"

#include <utility>

namespace core {
namespace {

const Cancel kNever{};
thread_local const Cancel* current = &kNever;
thread_local BeforeWaitHook before_wait = nullptr;
thread_local void* before_wait_arg = nullptr;

}  // namespace

Cancel::Clock::duration Cancel::Remaining() const {
  if (deadline == Clock::time_point::max()) return Clock::duration::max();
  auto now = Clock::now();
  return now >= deadline ? Clock::duration::zero() : deadline - now;
}

const Cancel& CurrentCancel() { return *current; }

ScopedCancel::ScopedCancel(const Cancel& cancel) : previous_(current) { current = &cancel; }
ScopedCancel::~ScopedCancel() { current = previous_; }

void SetBeforeWait(BeforeWaitHook hook, void* arg) {
  before_wait = hook;
  before_wait_arg = arg;
}

void BeforeWait() {
  if (before_wait == nullptr) return;
  auto hook = std::exchange(before_wait, nullptr);
  hook(before_wait_arg);
}

}  // namespace core

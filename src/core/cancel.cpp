#include "core/cancel.hpp"

namespace core {
namespace {

const Cancel kNever{};
thread_local const Cancel* current = &kNever;

}  // namespace

Cancel::Clock::duration Cancel::Remaining() const {
  if (deadline == Clock::time_point::max()) return Clock::duration::max();
  auto now = Clock::now();
  return now >= deadline ? Clock::duration::zero() : deadline - now;
}

const Cancel& CurrentCancel() { return *current; }

ScopedCancel::ScopedCancel(const Cancel& cancel) : previous_(current) { current = &cancel; }
ScopedCancel::~ScopedCancel() { current = previous_; }

}  // namespace core

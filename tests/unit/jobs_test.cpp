// Periodic tasks and their registry, without a database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "jobs/periodic_task.hpp"
#include "jobs/registry.hpp"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Waits until the round's cancel stops it, at most 20 s; whether it did.
bool WaitForStop() {
  auto give_up = SteadyClock::now() + 20s;
  while (!core::CurrentCancel().Stopped()) {
    if (SteadyClock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(PeriodicTask, RunOnceReadsTheClockAndRunsUnderTheRoundsBound) {
  auto fixed = core::Clock::TimePoint(std::chrono::seconds(1767254400));
  core::SetDefaultClock(std::make_shared<core::FixedClock>(fixed));
  core::Clock::TimePoint seen{};
  SteadyClock::duration remaining{};
  bool fail = false;
  jobs::PeriodicTask task({.name = "digest", .period = 1h, .bound = 2min},
                          [&](core::Clock::TimePoint now) -> core::Status {
                            seen = now;
                            remaining = core::CurrentCancel().Remaining();
                            if (fail) return core::Fail(core::ErrorKind::kUnavailable, "smtp down");
                            return {};
                          });
  EXPECT_TRUE(task.RunOnce().has_value());
  core::SetDefaultClock(std::make_shared<core::SystemClock>());
  EXPECT_EQ(seen, fixed);
  EXPECT_GT(remaining, 1min);
  EXPECT_LE(remaining, 2min);
  EXPECT_EQ(core::CurrentCancel().Remaining(), SteadyClock::duration::max());  // scope ended
  fail = true;
  auto failed = task.RunOnce();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "smtp down");
}

TEST(PeriodicTask, RoundsRepeatAndNeverOverlap) {
  std::atomic<int> inside{0}, overlaps{0}, rounds{0};
  jobs::PeriodicTask task({.name = "tick", .period = 5ms, .bound = 1s, .first_delay = 0ms},
                          [&](core::Clock::TimePoint) -> core::Status {
                            if (inside.fetch_add(1) != 0) ++overlaps;
                            std::this_thread::sleep_for(2ms);
                            inside.fetch_sub(1);
                            ++rounds;
                            return {};
                          });
  task.Start();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(task.RunOnce().has_value());
  auto give_up = SteadyClock::now() + 20s;
  while (rounds < 40 && SteadyClock::now() < give_up) std::this_thread::sleep_for(5ms);
  task.Stop();
  EXPECT_GE(rounds, 40);
  EXPECT_EQ(overlaps, 0);
  int after_stop = rounds;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rounds, after_stop);
}

TEST(PeriodicTask, StopEndsTheRunningRoundAndTheBoundEndsALongOne) {
  std::atomic<bool> began{false}, stopped_by_signal{false};
  jobs::PeriodicTask task({.name = "sync", .period = 1h, .bound = 1h, .first_delay = 0ms},
                          [&](core::Clock::TimePoint) -> core::Status {
                            began = true;
                            if (WaitForStop())
                              stopped_by_signal = core::CurrentCancel().stop.stop_requested();
                            return {};
                          });
  task.Start();
  while (!began) std::this_thread::sleep_for(1ms);
  auto t0 = SteadyClock::now();
  task.Stop();
  EXPECT_LT(SteadyClock::now() - t0, 10s);
  EXPECT_TRUE(stopped_by_signal);

  bool ended = false;
  jobs::PeriodicTask bounded({.name = "bounded", .bound = 50ms},
                             [&](core::Clock::TimePoint) -> core::Status {
                               ended = WaitForStop();
                               return {};
                             });
  EXPECT_TRUE(bounded.RunOnce().has_value());
  EXPECT_TRUE(ended);
}

TEST(Registry, StartsInOrderStopsInReverseAndFindsByName) {
  std::mutex mu;
  std::vector<std::string> ended;
  std::atomic<int> began{0};
  jobs::Registry registry;
  for (const char* name : {"reminders", "digest", "caldav"}) {
    registry.Add(std::make_shared<jobs::PeriodicTask>(
        jobs::TaskOptions{.name = name, .period = 1h, .bound = 1h, .first_delay = 0ms},
        [&, name = std::string(name)](core::Clock::TimePoint) -> core::Status {
          ++began;
          WaitForStop();
          std::lock_guard lock(mu);
          ended.push_back(name);
          return {};
        }));
  }
  ASSERT_NE(registry.Find("digest"), nullptr);
  EXPECT_EQ(registry.Find("digest")->name(), "digest");
  EXPECT_EQ(registry.Find("nope"), nullptr);
  registry.Start();
  while (began < 3) std::this_thread::sleep_for(1ms);
  registry.Stop();
  EXPECT_EQ(ended, (std::vector<std::string>{"caldav", "digest", "reminders"}));
}

// A module's own threads start after the tasks and stop after them, once per Start: the
// destructor's Stop after main's finds nothing left to stop.
TEST(Registry, HooksRunAfterTheTasksInTheOrderAddedOncePerStart) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  {
    jobs::Registry registry;
    registry.Add(std::make_shared<jobs::PeriodicTask>(
        jobs::TaskOptions{.name = "sync", .period = 1h, .bound = 1h, .first_delay = 0ms},
        [&](core::Clock::TimePoint) -> core::Status {
          note("round");
          WaitForStop();
          note("round ended");
          return {};
        }));
    registry.AddHooks([&] { note("start sync"); }, [&] { note("stop sync"); });
    registry.AddHooks(nullptr, [&] { note("stop mail"); });
    registry.Start();
    registry.Start();
    auto began = [&] {
      std::lock_guard lock(mu);
      return std::find(events.begin(), events.end(), "round") != events.end();
    };
    while (!began()) std::this_thread::sleep_for(1ms);
    registry.Stop();
  }
  // The round may begin before or after the start hook; the rest is ordered.
  std::erase(events, "round");
  EXPECT_EQ(events,
            (std::vector<std::string>{"start sync", "round ended", "stop sync", "stop mail"}));
}

}  // namespace

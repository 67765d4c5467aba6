// Micro-benchmarks of the deadline engine once the years in use are cached: one period
// end, and the dating of a whole 30-step timeline.
#include <benchmark/benchmark.h>

#include "services/deadline_calculator.hpp"
#include "services/determine_service.hpp"

namespace {

using services::Date;

std::shared_ptr<services::DeadlineCalculator> Calculator() {
  auto holidays = std::make_shared<services::HolidayService>(std::shared_ptr<db::Pool>{});
  for (int y = 2020; y <= 2035; ++y) holidays->LoadHolidaysForYear(y);
  return std::make_shared<services::DeadlineCalculator>(holidays);
}

void BM_CalculateEndDate(benchmark::State& state) {
  auto calc = Calculator();
  const char* units[] = {"days", "weeks", "months"};
  const Date start = std::chrono::year{2026} / 1 / 1;
  int i = 0;
  for (auto _ : state) {
    // Events over three years, so that weekends, holidays and month ends all come up.
    Date event{std::chrono::sys_days{start} + std::chrono::days{i % 1096}};
    services::Period p{1 + i % 4, units[i % 3], i % 5 == 0 ? "before" : ""};
    benchmark::DoNotOptimize(calc->CalculateEndDate(event, p));
    ++i;
  }
}
BENCHMARK(BM_CalculateEndDate);

// Ten roots with two levels of children each, a spawn and a conditional alternative.
std::vector<models::DeadlineRule> ThirtyRules() {
  std::vector<models::DeadlineRule> rules;
  const char* units[] = {"days", "weeks", "months"};
  for (int i = 0; i < 30; ++i) {
    models::DeadlineRule r;
    r.id = core::Uuid::NewV4();
    r.name = "Schritt " + std::to_string(i);
    r.code = "step_" + std::to_string(i);
    r.rule_code = "R. " + std::to_string(100 + i);
    r.duration_value = 1 + i % 3;
    r.duration_unit = units[i % 3];
    r.sequence_order = i;
    if (i % 3 != 0) r.parent_id = rules[i - 1].id;
    if (i % 7 == 0) r.timing = "before";
    rules.push_back(std::move(r));
  }
  rules[4].is_spawn = true;
  rules[8].condition_rule_id = rules[4].id;
  rules[8].alt_duration_value = 15;
  rules[8].alt_duration_unit = "days";
  return rules;
}

void BM_DetermineThirtyRules(benchmark::State& state) {
  services::DetermineService service(nullptr, Calculator());
  const auto rules = ThirtyRules();
  // Dating overwrites the dates of the same events on every round.
  auto events = services::BuildTimelineTree(rules);
  services::Conditions conditions;
  conditions.values[rules[4].id.ToString()] = true;
  const Date trigger = std::chrono::year{2026} / 1 / 30;
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.CalculateDates(events, trigger, conditions));
  }
}
BENCHMARK(BM_DetermineThirtyRules);

// The same including the assembly of the tree from the rows, as one request does it.
void BM_BuildAndDetermineThirtyRules(benchmark::State& state) {
  services::DetermineService service(nullptr, Calculator());
  const auto rules = ThirtyRules();
  services::Conditions conditions;
  const Date trigger = std::chrono::year{2026} / 1 / 30;
  for (auto _ : state) {
    auto events = services::BuildTimelineTree(rules);
    benchmark::DoNotOptimize(service.CalculateDates(events, trigger, conditions));
  }
}
BENCHMARK(BM_BuildAndDetermineThirtyRules);

}  // namespace

BENCHMARK_MAIN();

// Micro-benchmarks of the per-request work above HTTP and the database: the deadline engine
// once the years in use are cached, token verification, and JSON encoding of the answers.
#include <benchmark/benchmark.h>

#include <chrono>

#include "auth/auth_gate.hpp"
#include "auth/jwt_sign.hpp"
#include "core/json.hpp"
#include "models/deadline.hpp"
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

// Workers dating timelines at once over one shared calendar, as the server's threads do.
void BM_DetermineThirtyRulesShared(benchmark::State& state) {
  static const auto calculator = Calculator();
  services::DetermineService service(nullptr, calculator);
  const auto rules = ThirtyRules();
  auto events = services::BuildTimelineTree(rules);
  services::Conditions conditions;
  const Date trigger = std::chrono::year{2026} / 1 / 30;
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.CalculateDates(events, trigger, conditions));
  }
}
BENCHMARK(BM_DetermineThirtyRulesShared)->Threads(1)->Threads(3)->UseRealTime();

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

// The same from rows the request owns, as the route has them: the texts are moved, not
// copied (the copy of the rows stands outside the timing).
void BM_BuildOwnedAndDetermineThirtyRules(benchmark::State& state) {
  services::DetermineService service(nullptr, Calculator());
  const auto rules = ThirtyRules();
  services::Conditions conditions;
  const Date trigger = std::chrono::year{2026} / 1 / 30;
  for (auto _ : state) {
    state.PauseTiming();
    auto owned = rules;
    state.ResumeTiming();
    auto events = services::BuildTimelineTree(std::move(owned));
    benchmark::DoNotOptimize(service.CalculateDates(events, trigger, conditions));
  }
}
BENCHMARK(BM_BuildOwnedAndDetermineThirtyRules);

// The determine answer of thirty dated steps, as the route writes it.
void BM_EncodeDetermineResponse(benchmark::State& state) {
  services::DetermineService service(nullptr, Calculator());
  const auto rules = ThirtyRules();
  services::DetermineResponse out;
  out.proceeding_type = "upc_infringement";
  out.proceeding_name = "UPC infringement action";
  out.proceeding_color = "#1f6feb";
  out.trigger_event_date = "2026-01-30";
  out.timeline = services::BuildTimelineTree(rules);
  out.total_deadlines = service.CalculateDates(*out.timeline, std::chrono::year{2026} / 1 / 30, {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = core::json::Encode(out);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeDetermineResponse);

models::Deadline SampleDeadline() {
  models::Deadline d;
  d.id = core::Uuid::NewV4();
  d.tenant_id = core::Uuid::NewV4();
  d.case_id = core::Uuid::NewV4();
  d.title = "Klageerwiderung einreichen";
  d.description = "Frist nach Zustellung der Klageschrift; Verlängerung beantragt <siehe Akte>";
  d.due_date = *core::Date::Parse("2026-03-16");
  d.original_due_date = core::Date::Parse("2026-03-14");
  d.source = "calculated";
  d.rule_id = core::Uuid::NewV4();
  d.status = models::DeadlineStatus::kPending;
  d.created_at.text = "2026-01-30T09:15:02.25Z";
  d.updated_at.text = "2026-01-30T09:15:02.25Z";
  return d;
}

void BM_EncodeDeadline(benchmark::State& state) {
  const auto d = SampleDeadline();
  for (auto _ : state) benchmark::DoNotOptimize(core::json::Encode(d));
}
BENCHMARK(BM_EncodeDeadline);

// A page of twenty deadlines, as a list answer carries them.
void BM_EncodeDeadlinePage(benchmark::State& state) {
  const std::vector<models::Deadline> page(20, SampleDeadline());
  for (auto _ : state) benchmark::DoNotOptimize(core::json::Encode(page));
}
BENCHMARK(BM_EncodeDeadlinePage);

constexpr std::string_view kSecret = "bench-secret-with-more-than-thirty-two-bytes";

std::string BenchToken(long long exp) {
  return auth::SignJWT(
      "HS256", R"({"alg":"HS256","typ":"JWT"})",
      R"({"sub":"7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d","role":"authenticated","exp":)" +
          std::to_string(exp) + "}",
      kSecret);
}

long long InAnHour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

// One client's token on every request, as a browser session sends it.
void BM_VerifyJWT(benchmark::State& state) {
  auth::Middleware mw{std::string(kSecret), *auth::TrustedProxies::Parse("127.0.0.1")};
  const std::string token = BenchToken(InAnHour());
  for (auto _ : state) benchmark::DoNotOptimize(mw.VerifyJWT(token));
}
BENCHMARK(BM_VerifyJWT);

// Workers checking the same client's token at once over one middleware.
void BM_VerifyJWTShared(benchmark::State& state) {
  static const auth::Middleware mw{std::string(kSecret), *auth::TrustedProxies::Parse("127.0.0.1")};
  static const std::string token = BenchToken(InAnHour());
  for (auto _ : state) benchmark::DoNotOptimize(mw.VerifyJWT(token));
}
BENCHMARK(BM_VerifyJWTShared)->Threads(1)->Threads(3)->UseRealTime();

// A new token on every request: the full check each time.
void BM_VerifyJWTEachNew(benchmark::State& state) {
  auth::Middleware mw{std::string(kSecret), *auth::TrustedProxies::Parse("127.0.0.1")};
  std::vector<std::string> tokens;
  for (int i = 0; i < 20000; ++i) tokens.push_back(BenchToken(InAnHour() + i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mw.VerifyJWT(tokens[i]));
    if (++i == tokens.size()) i = 0;
  }
}
BENCHMARK(BM_VerifyJWTEachNew);

}  // namespace

BENCHMARK_MAIN();

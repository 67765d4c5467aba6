// Request bodies read by our JSON reader beside RapidJSON, which is built only for this
// comparison. Ours stays the server's reader for what it guarantees: every node keeps the
// exact source span of its value (raw members are stored as sent), of duplicate members the
// last wins, U+0000 in a string or name is refused instead of cut short, and nesting is
// bounded (kMaxDepth) on a heap stack. RapidJSON runs with UTF-8 validation and stops after
// the first value, as ours does. Numbers of one run: bench/README.md.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/case.hpp"

namespace {

std::string CaseBody() {
  return R"({"case_number":"AZ 12/26","title":"Müller ./. Schmidt GmbH & Co. KG",)"
         R"("case_type":"civil","court":"Landgericht Berlin II","court_ref":"2 O 345/26",)"
         R"("status":"active"})";
}

// Twenty chosen steps of a determined timeline, as the batch route receives them.
std::string BatchBody() {
  std::string s = R"({"deadlines":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += R"({"title":"Klageerwiderung \u00fcber \"Frist\" )" + std::to_string(i) +
         R"(","due_date":"2026-03-)" + std::to_string(10 + i) +
         R"(","original_due_date":"2026-03-08","rule_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
         R"("rule_code":"§ 276 ZPO","notes":"Zustellung am 2026-01-02; Verlängerung beantragt"})";
  }
  return s + "]}";
}

// A determination with conditions and a settings-like nested document.
std::string DetermineBody() {
  std::string s = R"({"proceeding_type":"civil-first-instance","trigger_event_date":"2026-01-02",)"
                  R"("conditions":{)";
  for (int i = 0; i < 12; ++i) {
    if (i) s += ',';
    s += "\"7c9e6679-7425-40de-944b-e07fc1f9" + std::to_string(1000 + i) +
         "\":" + (i % 2 ? "true" : "false");
  }
  s += R"(},"metadata":{"source":"wizard","steps":[1,2,3,4,5],"weights":[0.5,1.25,2e3],)"
       R"("client":{"name":"Dr. Weiß","phone":"+49 30 1234567","tags":["eilig","Berufung"]}}})";
  return s;
}

// A long note: 48 KiB of text with umlauts, escapes and line breaks.
std::string NoteBody() {
  std::string text;
  while (text.size() < 48 * 1024) {
    text += R"(Die Beklagte hat mit Schriftsatz vom 2. Januar \"Fristverlängerung\" beantragt; )"
            R"(Gründe: Urlaub des Sachbearbeiters.\n)";
  }
  return R"({"content":")" + text + R"(","case_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
}

const std::vector<std::string>& Bodies() {
  static const std::vector<std::string> bodies{CaseBody(), BatchBody(), DetermineBody(),
                                               NoteBody()};
  return bodies;
}

void Label(benchmark::State& state, const std::string& body) {
  static const char* kNames[] = {"case", "batch", "determine", "note"};
  state.SetLabel(std::string(kNames[state.range(0)]) + " " + std::to_string(body.size()) + " B");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OursParse(benchmark::State& state) {
  const std::string& body = Bodies()[state.range(0)];
  for (auto _ : state) {
    auto node = core::json::ParseText(body);
    if (!node) state.SkipWithError("refused");
    benchmark::DoNotOptimize(node);
  }
  Label(state, body);
}
BENCHMARK(BM_OursParse)->DenseRange(0, 3);

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& body = Bodies()[state.range(0)];
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<kFlags>(body.data(), body.size());
    if (doc.HasParseError()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(doc);
  }
  Label(state, body);
}
BENCHMARK(BM_RapidJsonParse)->DenseRange(0, 3);

// The whole read of a case body into its record: ours through the field list, RapidJSON
// by hand, each string copied out once.
void BM_OursDecodeCase(benchmark::State& state) {
  const std::string body = CaseBody();
  for (auto _ : state) {
    models::CreateCaseInput in;
    if (!core::json::Decode(body, in)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_OursDecodeCase);

void BM_RapidJsonDecodeCase(benchmark::State& state) {
  const std::string body = CaseBody();
  auto text = [](const rapidjson::Document& d, const char* name) -> std::optional<std::string> {
    auto it = d.FindMember(name);
    if (it == d.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
  };
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag>(
        body.data(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) state.SkipWithError("refused");
    models::CreateCaseInput in;
    in.case_number = text(doc, "case_number").value_or("");
    in.title = text(doc, "title").value_or("");
    in.case_type = text(doc, "case_type");
    in.court = text(doc, "court");
    in.court_ref = text(doc, "court_ref");
    in.status = text(doc, "status").value_or("");
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RapidJsonDecodeCase);

}  // namespace

BENCHMARK_MAIN();

// What calendar servers send back, on arbitrary input: the iCalendar reader and the
// multistatus reader never crash and stay within their bounds, and any text the writer
// folds and escapes reads back as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/caldav_client.hpp"
#include "clients/ical.hpp"
#include "core/log.hpp"
#include "fuzz_check.hpp"

namespace {

namespace ical = clients::ical;

std::size_t Depth(const ical::Component& c) {
  std::size_t d = 0;
  for (const auto& child : c.components) d = std::max(d, Depth(child));
  return d + 1;
}

std::string Normalized(std::string_view s) { return ical::NormalizeLineBreaks(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Skipped objects are logged; the fuzzer's output stays readable without them.
  static const bool quiet = [] {
    core::log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto cal = ical::Parse(input)) {
    FUZZ_CHECK(Depth(*cal) <= ical::kMaxDepth);
    for (const auto& p : cal->properties) {
      FUZZ_CHECK(p.value.size() <= ical::kMaxLineBytes);
      std::string text = ical::UnescapeText(p.value);
      FUZZ_CHECK(ical::UnescapeText(ical::EscapeText(text)) == Normalized(text));
    }
  }

  (void)clients::ParseMultistatus(input);

  // The input as a text value: folded and escaped, it reads back unchanged.
  ical::Writer w;
  w.Begin("VCALENDAR").Text("DESCRIPTION", input).End("VCALENDAR");
  auto back = ical::Parse(w.str());
  FUZZ_CHECK(back.has_value() || input.size() > ical::kMaxLineBytes / 2);
  if (back) FUZZ_CHECK(back->Text("DESCRIPTION") == Normalized(input));
  return 0;
}

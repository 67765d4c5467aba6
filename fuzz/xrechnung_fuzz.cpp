// The electronic invoice writer on arbitrary texts: whatever the names, addresses and
// descriptions hold, the document is well-formed XML whose texts XML 1.0 can carry.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "services/xrechnung.hpp"

namespace {

namespace xr = services::xrechnung;

// Every text below an element: only characters that XML 1.0 allows.
void CheckTexts(const pugi::xml_node& node) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata) {
      std::string_view t = child.value();
      FUZZ_CHECK(core::IsStorableText(t));
      for (char c : t) {
        auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 || c == '\t' || c == '\n' || c == '\r');
      }
      FUZZ_CHECK(t.find("\xEF\xBF\xBE") == std::string_view::npos);
      FUZZ_CHECK(t.find("\xEF\xBF\xBF") == std::string_view::npos);
    }
    CheckTexts(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields separated by the record separator byte, in the order used below.
  std::vector<std::string> f;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0;;) {
    auto end = input.find('\x1e', start);
    f.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  f.resize(8);
  xr::Document d;
  d.number = f[0];
  d.issue_date = "2026-01-15";
  d.note = f[1];
  d.payment_terms = f[2];
  d.exemption_reason = f[3];
  d.seller.legal_name = f[4];
  d.seller.contact_email = f[5];
  d.buyer.name = f[6];
  d.buyer.address.street = f[7];
  d.lines = {{f[1], 15000, std::string(xr::kUnitHours), 25000, 37500, {"S", 1900}},
             {f[6], 10000, std::string(xr::kUnitPiece), -500, -500, {"E", 0}}};
  auto xml = xr::Write(d);
  FUZZ_CHECK(xml.has_value());
  pugi::xml_document doc;
  FUZZ_CHECK(
      doc.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata));
  CheckTexts(doc);
  return 0;
}

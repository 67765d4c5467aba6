// The tenant settings document on arbitrary input: masking never lets a CalDAV password
// through, preparing stores none in the clear, and field extraction never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "services/settings.hpp"

namespace {

using core::json::Node;

constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

const services::SettingsCipher& Cipher() {
  static const services::SettingsCipher* c = [] {
    auto cipher = services::SettingsCipher::FromHexKey(kKey);
    if (!cipher) std::abort();
    return new services::SettingsCipher(std::move(*cipher));
  }();
  return *c;
}

// Calls f on every string "password" member of every object "caldav" member, duplicates too.
template <class F>
void ForEachPassword(const Node& doc, F f) {
  if (doc.kind != Node::Kind::kObject) return;
  for (const auto& top : doc.members) {
    if (top.first != "caldav" || top.second.kind != Node::Kind::kObject) continue;
    for (const auto& inner : top.second.members) {
      if (inner.first == "password" && inner.second.kind == Node::Kind::kString) {
        f(inner.second.text);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = core::json::Parse(input);

  std::string masked = services::MaskSettingsPassword(input);
  if (masked != input) {
    auto out = core::json::Parse(masked);
    FUZZ_CHECK(out.has_value() && out->kind == Node::Kind::kObject);
    ForEachPassword(*out, [](const std::string& p) { FUZZ_CHECK(p == services::kPasswordMask); });
  }

  auto prepared = services::PrepareSettingsInput(input, Cipher());
  if (prepared) {
    auto out = core::json::Parse(prepared->document);
    FUZZ_CHECK(out.has_value() && out->kind == Node::Kind::kObject);
    ForEachPassword(*out, [](const std::string& p) {
      FUZZ_CHECK(p == services::kPasswordMask || services::SettingsCipher::IsEncrypted(p));
      if (p != services::kPasswordMask) FUZZ_CHECK(Cipher().Decrypt(p).has_value());
    });
  }

  // Invoicing data that passes its check reads back in the form invoices carry.
  if (services::CheckInvoicingSettings(input)) {
    auto invoicing = services::ReadInvoicingSettings(input);
    if (!invoicing.iban.empty()) FUZZ_CHECK(services::IsValidIban(invoicing.iban));
    if (!invoicing.country.empty()) FUZZ_CHECK(services::IsCountryCode(invoicing.country));
  }

  for (std::string_view field : {"caldav", "timezone", "language", ""}) {
    std::string v = services::ExtractSettingsField(input, field);
    if (!v.empty()) FUZZ_CHECK(doc.has_value());
  }
  return 0;
}

#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/einvoice.hpp"

namespace {

using namespace testsupport;

constexpr std::string_view kSeller =
    R"({"invoicing":{"legal_name":"Kanzlei Beispiel Rechtsanwälte PartG mbB","street":"Hauptstraße 1",)"
    R"("postal_code":"80331","city":"München","country":"DE","vat_id":"DE123456789",)"
    R"("contact_name":"Erika Mustermann","contact_phone":"+49 89 123456",)"
    R"("contact_email":"rechnung@kanzlei.example","iban":"DE89 3704 0044 0532 0130 00",)"
    R"("bic":"COBADEFFXXX","payment_terms_days":14}})";

std::string SettingsPath(const core::Uuid& tenant) {
  return "/api/tenants/" + tenant.ToString() + "/settings";
}

TEST(XRechnung, SellerDataIsCheckedWhenSaved) {
  auto& api = Api::Get();
  auto firm = NewFirm("xr-settings");
  const std::string path = SettingsPath(firm.tenant);
  struct Case {
    std::string body, error;
  } refused[] = {
      {R"({"invoicing":{"iban":"DE88370400440532013000"}})",
       "invalid invoicing.iban: check digits do not match"},
      {R"({"invoicing":{"country":"Deutschland"}})",
       "invalid invoicing.country: not an ISO 3166-1 alpha-2 code"},
      {R"({"invoicing":{"contact_email":"rechnung(at)kanzlei.example"}})",
       "invalid invoicing.contact_email: not an e-mail address"},
      {R"({"invoicing":"Kanzlei"})", "invalid invoicing: must be an object"},
  };
  for (const auto& c : refused) {
    auto r = api.Call("PUT", path, &firm.owner, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body;
  }
  EXPECT_EQ(Scalar("SELECT settings::text FROM tenants WHERE id = $1", db::MakeParams(firm.tenant)),
            "{}");

  auto saved = api.Call("PUT", path, &firm.owner, kSeller);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Scalar("SELECT settings->'invoicing'->>'iban' FROM tenants WHERE id = $1",
                   db::MakeParams(firm.tenant)),
            "DE89 3704 0044 0532 0130 00");
}

}  // namespace

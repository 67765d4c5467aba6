#include <gtest/gtest.h>

#include <algorithm>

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

constexpr std::string_view kBuyer =
    R"("client_street":"Industrieweg 5","client_postal_code":"10115","client_city":"Berlin",)"
    R"("client_country":"DE","client_email":"buchhaltung@muster.example",)"
    R"("buyer_reference":"04011000-12345-34")";

// A firm whose invoicing data is complete, with one case to bill.
struct Billing {
  Firm firm;
  std::string case_id;
};

Billing NewBilling(std::string_view name) {
  Billing b{NewFirm(name), {}};
  auto saved = Api::Get().Call("PUT", SettingsPath(b.firm.tenant), &b.firm.owner, kSeller);
  EXPECT_EQ(saved.status, 200) << saved.body;
  b.case_id = InsertCase(b.firm.tenant).ToString();
  return b;
}

// The invoice created from the members given (case and buyer filled in); its answer.
Response CreateInvoice(const Billing& b, std::string_view members, bool with_buyer = true) {
  std::string body = R"({"case_id":")" + b.case_id + R"(","client_name":"Muster GmbH",)";
  if (with_buyer) body += std::string(kBuyer) + ",";
  body += std::string(members) + "}";
  return Api::Get().Call("POST", "/api/invoices", &b.firm.owner, body);
}

std::string XmlValue(const std::string& xml, std::string_view element) {
  std::string open = "<" + std::string(element) + ">";
  auto at = xml.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return xml.substr(at, xml.find('<', at) - at);
}

// The dates of the billing period, "start end", or "" without one.
std::string PeriodDates(const std::string& xml) {
  auto from = xml.find("<ram:BillingSpecifiedPeriod>");
  auto to = xml.find("</ram:BillingSpecifiedPeriod>");
  if (from == std::string::npos || to == std::string::npos) return {};
  std::string out;
  const std::string mark = "format=\"102\">";
  for (auto at = xml.find(mark, from); at < to; at = xml.find(mark, at + 1)) {
    out += (out.empty() ? "" : " ") + xml.substr(at + mark.size(), 8);
  }
  return out;
}

TEST(XRechnung, InvoicesDownloadAsValidDocuments) {
  auto& api = Api::Get();
  auto b = NewBilling("xr-download");
  const std::string long_text =
      Repeat("Schriftsatz „Berufung“ – Prüfung der Anlagen K1 & K2 <vertraulich> ", 60);
  // Billed time entries give the period of the work.
  std::string entries;
  for (std::string date : {"2026-01-12", "2026-01-05"}) {
    auto e = api.Call("POST", "/api/cases/" + b.case_id + "/time-entries", &b.firm.owner,
                      R"({"date":")" + date + R"(","duration_minutes":90,"description":"x"})");
    ASSERT_EQ(e.status, 201) << e.body;
    entries += (entries.empty() ? "\"" : ",\"") + IdOf(e).ToString() + "\"";
  }
  struct Case {
    std::string name, members, total, period;
  } cases[] = {
      {"19 %, hours and a flat amount",
       R"("items":[{"description":"Klageschrift","duration_minutes":90,"hourly_rate":250,"amount":375},)"
       R"({"description":"Auslagenpauschale","amount":20},)"
       R"({"description":"Telefonat","duration_minutes":20,"hourly_rate":300,"amount":100}],)"
       R"("issued_at":"2026-01-15","time_entry_ids":[)" +
           entries + "]",
       "589.05", "20260105 20260112"},
      {"7 %",
       R"("items":[{"description":"Fachbuch","amount":49.99}],"tax_rate":7,)"
       R"("issued_at":"2026-01-15","due_at":"2026-02-15")",
       "53.49", ""},
      {"exempt",
       R"("items":[{"description":"Beratung","amount":300}],"tax_rate":0,)"
       R"("vat_exemption_reason":"Steuerfrei nach § 4 Nr. 11 UStG","issued_at":"2026-01-15")",
       "300.00", ""},
      {"zero rated",
       R"("items":[{"description":"Leistung","amount":80}],"tax_rate":0,)"
       R"("vat_category":"Z","issued_at":"2026-01-15")",
       "80.00", ""},
      {"long texts, umlauts and XML characters",
       R"("items":[{"description":")" + long_text +
           R"(","amount":1234.56},)"
           R"({"description":"Müller & Söhne \"GbR\" <Anlage> ']]>'","amount":0.05}],)"
           R"("notes":")" +
           long_text + R"(","issued_at":"2026-01-15")",
       "1469.19", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = CreateInvoice(b, c.members);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string number = Text(At(created.Json(), "invoice_number"));
    auto r =
        api.Call("GET", "/api/invoices/" + IdOf(created).ToString() + "/xrechnung", &b.firm.owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/xml");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + number + ".xml\"");
    EXPECT_NE(r.body.find("<ram:ID>" + number + "</ram:ID>"), std::string::npos);
    EXPECT_EQ(XmlValue(r.body, "ram:GrandTotalAmount"), c.total);
    EXPECT_EQ(PeriodDates(r.body), c.period);
    auto result = ValidateCii(r.body);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(GermanRuleFailures(r.body), std::vector<std::string>{});
  }
}

TEST(XRechnung, IncompleteInvoicesNameWhatTheyLack) {
  auto& api = Api::Get();
  auto firm = NewFirm("xr-incomplete");
  Billing b{firm, InsertCase(firm.tenant).ToString()};
  auto created =
      CreateInvoice(b, R"("items":[{"description":"x","amount":10}],"tax_rate":0)", false);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = IdOf(created).ToString();
  const std::string path = "/api/invoices/" + id + "/xrechnung";
  auto missing = [&] {
    auto r = api.Call("GET", path, &firm.owner);
    EXPECT_EQ(r.status, 422) << r.body;
    auto body = r.Json();
    EXPECT_EQ(Text(At(body, "error")), "invoice incomplete for XRechnung");
    std::vector<std::string> names;
    for (const auto& n : At(body, "missing").items) names.push_back(n.text);
    return names;
  };
  EXPECT_EQ(missing(),
            (std::vector<std::string>{
                "invoicing.legal_name", "invoicing.street", "invoicing.postal_code",
                "invoicing.city", "invoicing.country", "invoicing.vat_id", "invoicing.contact_name",
                "invoicing.contact_phone", "invoicing.contact_email", "invoicing.iban", "issued_at",
                "due_at", "client_street", "client_postal_code", "client_city", "client_country",
                "client_email", "buyer_reference", "vat_exemption_reason"}));

  ASSERT_EQ(api.Call("PUT", SettingsPath(firm.tenant), &firm.owner, kSeller).status, 200);
  auto updated = api.Call("PUT", "/api/invoices/" + id, &firm.owner,
                          "{" + std::string(kBuyer) + R"(,"issued_at":"2026-03-02"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Text(At(updated.Json(), "buyer_reference")), "04011000-12345-34");
  EXPECT_EQ(missing(), std::vector<std::string>{"vat_exemption_reason"});

  ASSERT_EQ(api.Call("PUT", "/api/invoices/" + id, &firm.owner,
                     R"({"vat_exemption_reason":"Kleinunternehmer nach § 19 UStG"})")
                .status,
            200);
  auto r = api.Call("GET", path, &firm.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ValidateCii(r.body).status, 0);
}

TEST(XRechnung, BuyerMembersAreCheckedAndTheRouteGuarded) {
  auto& api = Api::Get();
  auto b = NewBilling("xr-guard");
  struct Case {
    std::string members, error;
  } refused[] = {
      {R"("client_country":"Germany")", "invalid client_country"},
      {R"("client_email":"buchhaltung")", "invalid client_email"},
      {R"("vat_category":"S")", "invalid vat_category"},
  };
  for (const auto& c : refused) {
    auto r = CreateInvoice(b, R"("items":[],)" + c.members, false);
    EXPECT_EQ(r.status, 400) << c.members;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.members;
  }
  auto created =
      CreateInvoice(b, R"("items":[{"description":"x","amount":10}],"issued_at":"2026-01-15")");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/api/invoices/" + IdOf(created).ToString() + "/xrechnung";
  auto bad = api.Call("PUT", "/api/invoices/" + IdOf(created).ToString(), &b.firm.owner,
                      R"({"client_country":"de"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrorBody("invalid client_country"));

  EXPECT_EQ(api.Call("GET", "/api/invoices/nope/xrechnung", &b.firm.owner).body,
            ErrorBody("invalid invoice ID"));
  auto other = NewFirm("xr-other");
  auto foreign = api.Call("GET", path, &other.owner);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, ErrorBody("invoice not found"));
  auto paralegal = api.NewUser("xr-paralegal");
  ASSERT_TRUE(Join(paralegal, b.firm.tenant, "paralegal"));
  EXPECT_EQ(api.Call("GET", path, &paralegal).status, 403);
}

}  // namespace

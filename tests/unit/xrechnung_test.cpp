#include "services/xrechnung.hpp"

#include <gtest/gtest.h>

#include "support/einvoice.hpp"

namespace {

namespace xr = services::xrechnung;

const xr::VatCategory kStandard{"S", 1900};
const xr::VatCategory kReduced{"S", 700};

xr::Line Hours(std::string description, std::int64_t quantity_e4, std::int64_t rate_cents,
               std::int64_t net_cents, xr::VatCategory vat = kStandard) {
  return {std::move(description), quantity_e4, std::string(xr::kUnitHours), rate_cents, net_cents,
          std::move(vat)};
}

xr::Line Flat(std::string description, std::int64_t cents, xr::VatCategory vat = kStandard) {
  return {std::move(description), 10000, std::string(xr::kUnitPiece), cents, cents, std::move(vat)};
}

// A document with every element the German profile asks for.
xr::Document Complete() {
  xr::Document d;
  d.number = "RE-2026-007";
  d.issue_date = "2026-01-15";
  d.due_date = "2026-01-29";
  d.payment_terms = "Zahlbar innerhalb von 14 Tagen ohne Abzug.";
  d.seller = {.legal_name = "Kanzlei Beispiel Rechtsanwälte PartG mbB",
              .address = {"Hauptstraße 1", "80331", "München", "DE"},
              .vat_id = "DE123456789",
              .tax_number = "143/123/12345",
              .contact_name = "Erika Mustermann",
              .contact_phone = "+49 89 123456",
              .contact_email = "rechnung@kanzlei.example",
              .iban = "DE89370400440532013000",
              .bic = "COBADEFFXXX"};
  d.buyer = {.name = "Muster GmbH",
             .address = {"Industrieweg 5", "10115", "Berlin", "DE"},
             .email = "buchhaltung@muster.example",
             .reference = "04011000-12345-34"};
  d.lines = {Hours("Klageschrift", 15000, 25000, 37500), Flat("Gerichtskostenvorschuss", 12345)};
  return d;
}

TEST(XRechnungSums, TaxRoundsHalfAwayFromZeroToTheCent) {
  struct Case {
    std::int64_t taxable, rate_bp, tax;
  } cases[] = {
      {150, 1900, 29},                       // 0.285 up
      {-150, 1900, -29},                     // and down, symmetrically
      {149, 1900, 28},                       // 0.2831
      {15050, 1900, 2860},                   // 28.595
      {100, 700, 7},       {5, 700, 0},      // 0.0035
      {1000000, 0, 0},     {333, 1650, 55},  // 16.5 %: 0.54945
      // The largest stored subtotals: the product leaves 64 bits.
      {99'999'999'999'999'999, 1950, 19'500'000'000'000'000},
      {-100'000'000'000'000'000, 10000, -100'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xr::TaxCents(c.taxable, c.rate_bp), c.tax) << c.taxable << " at " << c.rate_bp;
  }
  EXPECT_EQ(xr::FormatCents(-5), "-0.05");
  EXPECT_EQ(xr::FormatCents(123456), "1234.56");
}

TEST(XRechnungSums, BreakdownPerCategoryAndTotalsAddUp) {
  auto t = xr::Summarize(
      {Flat("a", 1050), Flat("b", 1050, kReduced), Flat("c", 1050), Flat("d", 1, {"E", 0})});
  ASSERT_EQ(t.breakdown.size(), 3u);
  EXPECT_EQ(t.breakdown[0].vat, kStandard);
  EXPECT_EQ(t.breakdown[0].taxable_cents, 2100);
  EXPECT_EQ(t.breakdown[0].tax_cents, 399);  // rounded once per category, not per line
  EXPECT_EQ(t.breakdown[1].tax_cents, 74);   // 0.735
  EXPECT_EQ(t.breakdown[2].tax_cents, 0);
  EXPECT_EQ(t.line_total_cents, 3151);
  EXPECT_EQ(t.tax_total_cents, 473);
  EXPECT_EQ(t.grand_total_cents, 3624);
  EXPECT_EQ(t.due_payable_cents, 3624);
}

// Every document must pass the EN 16931 validator and the German profile's own rules.
TEST(XRechnungWriter, DocumentsPassTheValidator) {
  struct Case {
    std::string name;
    xr::Document doc;
  };
  std::vector<Case> cases;
  cases.push_back({"standard rate, hours and a flat amount", Complete()});
  {
    auto d = Complete();
    d.lines = {Hours("Beratung", 3333, 18000, 6000, kReduced), Flat("Auslagen", 2000, kReduced)};
    cases.push_back({"reduced rate, a third of an hour", d});
  }
  {
    auto d = Complete();
    d.lines = {Hours("Termin", 20000, 20000, 40000), Flat("Buch", 2999, kReduced),
               Flat("Gutschrift Vorschuss", -5000)};
    d.period_start = "2025-12-01";
    d.period_end = "2025-12-31";
    cases.push_back({"two rates, a negative line and a billing period", d});
  }
  {
    auto d = Complete();
    d.lines = {Hours("Beratung", 10000, 30000, 30000, {"E", 0})};
    d.exemption_reason = "Steuerfrei gemäß § 4 Nr. 11 UStG";
    cases.push_back({"exempt with reason", d});
  }
  {
    auto d = Complete();
    d.lines = {Flat("Ausfuhr", 10000, {"Z", 0})};
    cases.push_back({"zero rated", d});
  }
  {
    auto d = Complete();
    std::string long_text;
    while (long_text.size() < 6000) long_text += "Schriftsatz „Berufung“ – Überprüfung & <Anlage> ";
    d.note = "Hinweis: \"A\" & 'B' <c> ]]> \x01 Ende";
    d.seller.legal_name = "Müller & Söhne <Rechtsanwälte>";
    d.buyer.name = "Straßenbau Öztürk & Partner \"GbR\"";
    d.payment_terms = long_text;
    d.lines = {Hours(long_text, 12500, 21000, 26250),
               Flat("Zeichen: ä ö ü ß € ½ 🙂", 100)};
    cases.push_back({"special characters and long texts", d});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xml = xr::Write(c.doc);
    ASSERT_TRUE(xml.has_value()) << xml.error().message();
    auto result = testsupport::ValidateCii(*xml);
    EXPECT_EQ(result.status, 0) << result.output << "\n" << *xml;
    EXPECT_EQ(testsupport::GermanRuleFailures(*xml), std::vector<std::string>{});
  }
}

TEST(XRechnungWriter, TextIsEscapedAndControlCharactersDropped) {
  auto d = Complete();
  d.buyer.name = "Müller & Söhne <GmbH>";
  d.note =
      "a\x01"
      "b\x1f"
      "c\tx";
  auto xml = xr::Write(d);
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("Müller &amp; Söhne &lt;GmbH&gt;"), std::string::npos);
  EXPECT_NE(xml->find("abc\tx"), std::string::npos);
  EXPECT_EQ(xml->find('\x01'), std::string::npos);
  d.note = "a\xff\xc3(b\xef\xbf\xbe";  // not UTF-8, and a non-character
  xml = xr::Write(d);
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<ram:Content>a(b</ram:Content>"), std::string::npos);
}

// The checks themselves must see faults: a tampered sum fails the validator, a document
// without the German elements fails the German rules.
TEST(XRechnungWriter, FaultsAreSeen) {
  auto xml = xr::Write(Complete());
  ASSERT_TRUE(xml.has_value());
  std::string tampered = *xml;
  auto at = tampered.find("<ram:GrandTotalAmount>");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(tampered.find('>', at) + 1, 1, "9");
  auto result = testsupport::ValidateCii(tampered);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("BR-CO-15"), std::string::npos) << result.output;

  auto bare = Complete();
  bare.buyer.reference.clear();
  bare.seller.contact_phone.clear();
  bare.seller.iban.clear();
  auto bare_xml = xr::Write(bare);
  ASSERT_TRUE(bare_xml.has_value());
  auto failures = testsupport::GermanRuleFailures(*bare_xml);
  for (std::string rule : {"BR-DE-1:", "BR-DE-6:", "BR-DE-15:"}) {
    EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](const std::string& f) {
      return f.starts_with(rule);
    })) << rule;
  }
}

xr::InvoiceFacts CompleteInvoice() {
  xr::InvoiceFacts f;
  f.number = "RE-2026-012";
  f.issued_at = "2026-02-20";
  f.client_name = "Muster GmbH";
  f.client_street = "Industrieweg 5";
  f.client_postal_code = "10115";
  f.client_city = "Berlin";
  f.client_country = "DE";
  f.client_email = "buchhaltung@muster.example";
  f.buyer_reference = "991-01234-44";
  f.tax_rate_bp = 1900;
  f.items = {{"Schriftsatz", 20, 30000, 10000}, {"Auslagenpauschale", 0, 0, 2000}};
  return f;
}

TEST(XRechnungFromInvoice, NamesEveryMissingMember) {
  xr::InvoiceFacts bare;
  bare.number = "RE-2026-001";
  auto built = xr::BuildDocument(bare, {});
  EXPECT_EQ(built.missing, (std::vector<std::string>{"invoicing.legal_name",
                                                     "invoicing.street",
                                                     "invoicing.postal_code",
                                                     "invoicing.city",
                                                     "invoicing.country",
                                                     "invoicing.vat_id",
                                                     "invoicing.contact_name",
                                                     "invoicing.contact_phone",
                                                     "invoicing.contact_email",
                                                     "invoicing.iban",
                                                     "issued_at",
                                                     "due_at",
                                                     "client_name",
                                                     "client_street",
                                                     "client_postal_code",
                                                     "client_city",
                                                     "client_country",
                                                     "client_email",
                                                     "buyer_reference",
                                                     "items",
                                                     "vat_exemption_reason"}));

  xr::SellerFacts seller{Complete().seller, 14};
  seller.seller.vat_id.clear();  // the tax number alone serves
  auto f = CompleteInvoice();
  f.buyer_reference.clear();
  EXPECT_EQ(xr::BuildDocument(f, seller).missing, std::vector<std::string>{"buyer_reference"});
  f = CompleteInvoice();
  f.tax_rate_bp = 0;
  f.vat_category = "Z";  // zero rated needs no reason
  EXPECT_EQ(xr::BuildDocument(f, seller).missing, std::vector<std::string>{});
}

TEST(XRechnungFromInvoice, TimeBilledByTheHourAndTermsFromTheSettings) {
  struct Case {
    std::string name;
    std::int64_t rate_bp;
    std::string reason;
    std::int64_t terms_days;
    std::string due_at, want_due, want_terms;
  } cases[] = {
      {"19 %, due from the terms", 1900, "", 14, "", "20260306",
       "Zahlbar innerhalb von 14 Tagen ohne Abzug."},
      {"exempt, due date given", 0, "Steuerbefreit nach § 4 Nr. 11 UStG", 14, "2026-03-31",
       "20260331", "Zahlbar ohne Abzug bis zum 31.03.2026."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = CompleteInvoice();
    f.tax_rate_bp = c.rate_bp;
    f.vat_exemption_reason = c.reason;
    f.due_at = c.due_at;
    auto built = xr::BuildDocument(f, {Complete().seller, c.terms_days});
    ASSERT_EQ(built.missing, std::vector<std::string>{});
    const auto& line = built.document.lines[0];
    EXPECT_EQ(line.unit_code, "HUR");
    EXPECT_EQ(line.quantity_e4, 3333);  // 20 minutes
    EXPECT_EQ(line.unit_price_cents, 30000);
    EXPECT_EQ(line.net_cents, 10000);
    EXPECT_EQ(built.document.lines[1].unit_code, "C62");
    auto xml = xr::Write(built.document);
    ASSERT_TRUE(xml.has_value());
    EXPECT_NE(xml->find(c.want_due), std::string::npos);
    EXPECT_NE(xml->find(c.want_terms), std::string::npos);
    auto result = testsupport::ValidateCii(*xml);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(testsupport::GermanRuleFailures(*xml), std::vector<std::string>{});
  }
}

TEST(XRechnungWriter, RefusesDocumentsNoRecipientAccepts) {
  auto d = Complete();
  d.lines.clear();
  EXPECT_FALSE(xr::Write(d).has_value());
  d = Complete();
  d.lines[0].vat.code.clear();
  EXPECT_FALSE(xr::Write(d).has_value());
}

}  // namespace

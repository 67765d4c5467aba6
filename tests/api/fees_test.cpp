#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/einvoice.hpp"

namespace {

using namespace testsupport;

// The fee lines of a calculation as "vv:amount" (with "@rate" where the line has one), then
// net, VAT and total.
std::string Summary(const core::json::Node& calc) {
  std::string out;
  auto line = [&](const core::json::Node& l) {
    out += Text(At(l, "vv"));
    if (At(l, "rate").kind != core::json::Node::Kind::kNull) out += "@" + Text(At(l, "rate"));
    out += ":" + Text(At(l, "amount")) + " ";
  };
  for (const auto& l : At(calc, "fees").items) line(l);
  if (At(calc, "credit").kind != core::json::Node::Kind::kNull) line(At(calc, "credit"));
  for (const auto& l : At(calc, "expenses").items) line(l);
  out += "| " + Text(At(calc, "net"));
  if (At(calc, "vat").kind != core::json::Node::Kind::kNull) {
    out += " + " + Text(At(At(calc, "vat"), "amount"));
  }
  return out + " = " + Text(At(calc, "total"));
}

constexpr std::string_view kSeller =
    R"({"invoicing":{"legal_name":"Kanzlei Beispiel Rechtsanwälte PartG mbB","street":"Hauptstraße 1",)"
    R"("postal_code":"80331","city":"München","country":"DE","vat_id":"DE123456789",)"
    R"("contact_name":"Erika Mustermann","contact_phone":"+49 89 123456",)"
    R"("contact_email":"rechnung@kanzlei.example","iban":"DE89 3704 0044 0532 0130 00",)"
    R"("bic":"COBADEFFXXX","payment_terms_days":14}})";

constexpr std::string_view kBuyer =
    R"("client_street":"Industrieweg 5","client_postal_code":"10115","client_city":"Berlin",)"
    R"("client_country":"DE","client_email":"buchhaltung@muster.example","issued_at":"2026-01-15",)"
    R"("buyer_reference":"04011000-12345-34")";

// A firm with complete invoicing data and a case to bill.
struct Billing {
  Firm firm;
  core::Uuid case_id;
};

Billing NewBilling(std::string_view name) {
  Billing b{NewFirm(name), {}};
  auto saved = Api::Get().Call("PUT", "/api/tenants/" + b.firm.tenant.ToString() + "/settings",
                               &b.firm.owner, kSeller);
  EXPECT_EQ(saved.status, 200) << saved.body;
  b.case_id = InsertCase(b.firm.tenant);
  return b;
}

Response CreateInvoice(const Billing& b, std::string_view members) {
  return Api::Get().Call("POST", "/api/invoices", &b.firm.owner,
                         R"({"case_id":")" + b.case_id.ToString() +
                             R"(","client_name":"Muster GmbH",)" + std::string(kBuyer) + "," +
                             std::string(members) + "}");
}

// The invoice's electronic form checked by the EN 16931 validator and the German rules.
void ExpectValidDocument(const Billing& b, const Response& invoice) {
  auto r = Api::Get().Call("GET", "/api/invoices/" + IdOf(invoice).ToString() + "/xrechnung",
                           &b.firm.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  auto result = ValidateCii(r.body);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(GermanRuleFailures(r.body), std::vector<std::string>{});
}

// Units and quantities of the document's lines, "C62 1, HUR 1.5, ...".
std::string LineUnits(const std::string& xml) {
  std::string out;
  const std::string mark = "<ram:BilledQuantity unitCode=\"";
  for (auto at = xml.find(mark); at != std::string::npos; at = xml.find(mark, at + 1)) {
    auto unit_end = xml.find('"', at + mark.size());
    auto value_end = xml.find('<', unit_end);
    out += (out.empty() ? "" : ", ") + xml.substr(at + mark.size(), unit_end - at - mark.size()) +
           " " + xml.substr(unit_end + 2, value_end - unit_end - 2);
  }
  return out;
}

// Hand-computed matters: the calculation, and the same request as the fees of an invoice,
// whose amounts must agree and whose electronic form must be valid.
TEST(Fees, HandComputedMattersAndTheirInvoices) {
  auto& api = Api::Get();
  auto b = NewBilling("fees-matters");
  struct Case {
    std::string name, request, lines;
    std::string first_item = {};  // the text of the invoice's first item, where checked
  } const cases[] = {
      {"first instance, no settlement",
       R"({"value":5000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"},{"vv":"3104"}]})",
       "3100@1.3:460.85 3104@1.2:425.4 7002:20 | 906.25 + 172.19 = 1078.44"},
      {"first instance with settlement",
       R"({"value":5000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"},{"vv":"3104"},)"
       R"({"vv":"1003"}]})",
       "3100@1.3:460.85 3104@1.2:425.4 1003@1:354.5 7002:20 | 1260.75 + 239.54 = 1500.29"},
      {"out of court with settlement",
       R"({"value":5000,"mandate_date":"2025-07-01","positions":[{"vv":"2300","rate":1.3},)"
       R"({"vv":"1000"}]})",
       "2300@1.3:460.85 1000@1.5:531.75 7002:20 | 1012.6 + 192.39 = 1204.99"},
      {"credit of a pre-court business fee of 1.3",
       R"({"value":10000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"},{"vv":"3104"}],)"
       R"("credit_business_fee_rate":1.3})",
       "3100@1.3:847.6 3104@1.2:782.4 Vorbem. 3 Abs. 4@0.65:-423.8 7002:20 | 1226.2 + 232.98 "
       "= 1459.18"},
      {"credit capped at 0.75",
       R"({"value":10000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}],)"
       R"("credit_business_fee_rate":2.0,"vat":false})",
       "3100@1.3:847.6 Vorbem. 3 Abs. 4@0.75:-489 7002:20 | 378.6 = 378.6"},
      {"three clients",
       R"({"value":5000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"},{"vv":"3104"}],)"
       R"("clients":3})",
       "3100@1.3:460.85 1008@0.6:212.7 3104@1.2:425.4 7002:20 | 1118.95 + 212.6 = 1331.55",
       "1,3 Verfahrensgebühr, Nr. 3100 VV RVG, Gegenstandswert 5.000,00 €"},
      {"increase capped at 2.0 for nine clients",
       R"({"value":1000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}],"clients":9,)"
       R"("expenses_flat":false,"vat":false})",
       "3100@1.3:120.9 1008@2:186 | 306.9 = 306.9"},
      {"a value above 500,000 €",
       R"({"value":600000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"},{"vv":"3104"}]})",
       "3100@1.3:5332.6 3104@1.2:4922.4 7002:20 | 10275 + 1952.25 = 12227.25"},
      {"the value capped at 30 M €",
       R"({"value":45000000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"},)"
       R"({"vv":"3104"}]})",
       "3100@1.3:139102.6 3104@1.2:128402.4 7002:20 | 267525 + 50829.75 = 318354.75",
       "1,3 Verfahrensgebühr, Nr. 3100 VV RVG, Gegenstandswert 30.000.000,00 €"},
      {"flat expenses of 20 % below 100 €",
       R"({"value":300,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}]})",
       "3100@1.3:66.95 7002:13.39 | 80.34 + 15.26 = 95.6"},
      {"mandate before June 2025: the previous table",
       R"({"value":5000,"mandate_date":"2025-05-31","positions":[{"vv":"3100"},{"vv":"3104"}]})",
       "3100@1.3:434.2 3104@1.2:400.8 7002:20 | 855 + 162.45 = 1017.45"},
      {"half a cent rounds up",
       R"({"value":1500,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}],)"
       R"("credit_business_fee_rate":1.3,"expenses_flat":false,"vat":false})",
       "3100@1.3:174.85 Vorbem. 3 Abs. 4@0.65:-87.43 | 87.42 = 87.42"},
      {"appeal: one flat rate per matter",
       R"({"value":20000,"mandate_date":"2025-07-01","positions":[{"vv":"3200"},{"vv":"3202"}],)"
       R"("vat":false})",
       "3200@1.6:1395.2 3202@1.2:1046.4 7002:20 | 2461.6 = 2461.6"},
      {"business fee and default judgment: a flat rate for each matter",
       R"({"value":100,"mandate_date":"2025-07-01","positions":[{"vv":"2300","rate":0.5},)"
       R"({"vv":"3105"}],"vat":false})",
       "2300@0.5:25.75 3105@0.5:25.75 7002:5.15 7002:5.15 | 61.8 = 61.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calc = api.Call("POST", "/api/fees/calculate", &b.firm.owner, c.request);
    ASSERT_EQ(calc.status, 200) << calc.body;
    auto calc_json = calc.Json();
    EXPECT_EQ(Summary(calc_json), c.lines);

    auto inv = CreateInvoice(b, R"("fees":)" + c.request);
    ASSERT_EQ(inv.status, 201) << inv.body;
    auto inv_json = inv.Json();
    EXPECT_EQ(Text(At(inv_json, "subtotal")), Text(At(calc_json, "net")));
    EXPECT_EQ(Text(At(inv_json, "total")), Text(At(calc_json, "total")));
    const bool vat = At(calc_json, "vat").kind != core::json::Node::Kind::kNull;
    EXPECT_EQ(Text(At(inv_json, "tax_rate")), vat ? "19" : "0");
    // Each fee line is an item with its number and rate.
    const auto& items = At(inv_json, "items").items;
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(Text(At(items[0], "vv")), Text(At(At(calc_json, "fees").items[0], "vv")));
    EXPECT_EQ(Text(At(items[0], "rate")), Text(At(At(calc_json, "fees").items[0], "rate")));
    if (!c.first_item.empty()) {
      EXPECT_EQ(Text(At(items[0], "description")), c.first_item);
    }
    if (vat) ExpectValidDocument(b, inv);
  }
}

TEST(Fees, BadRequestsNameTheMember) {
  auto& api = Api::Get();
  auto b = NewBilling("fees-refusals");
  const std::string date = R"("mandate_date":"2025-07-01")";
  auto body = [&](std::string_view members) {
    return "{" + date + "," + std::string(members) + "}";
  };
  struct Case {
    std::string body, error;
  } const cases[] = {
      {"{", "invalid JSON body"},
      {R"({"value":"5000"})", "invalid JSON body"},
      {body(R"("positions":[{"vv":"3100"}])"), "value is required"},
      {body(R"("value":-1,"positions":[{"vv":"3100"}])"), "value must not be negative"},
      {body(R"("value":10.005,"positions":[{"vv":"3100"}])"),
       "value must have at most two decimals"},
      {R"({"value":5000,"positions":[{"vv":"3100"}]})", "mandate_date is required"},
      {R"({"value":5000,"mandate_date":"1.7.2025","positions":[{"vv":"3100"}]})",
       "invalid mandate_date (use YYYY-MM-DD)"},
      {R"({"value":5000,"mandate_date":"2013-07-31","positions":[{"vv":"3100"}]})",
       "mandate_date before 2013-08-01 is not covered by the fee tables"},
      {body(R"("value":5000,"positions":[])"), "positions is required"},
      {body(R"("value":5000,"positions":[{"vv":"3100"},{"vv":"9999"}])"),
       "positions[1].vv: unknown fee position 9999"},
      {body(R"("value":5000,"positions":[{"rate":1.3}])"), "positions[0].vv is required"},
      {body(R"("value":5000,"positions":[{"vv":"3100","rate":1.5}])"),
       "positions[0].rate must be 1.3 for 3100"},
      {body(R"("value":5000,"positions":[{"vv":"2300","rate":2.6}])"),
       "positions[0].rate must be between 0.5 and 2.5 for 2300"},
      {body(R"("value":5000,"positions":[{"vv":"2300","rate":0.4}])"),
       "positions[0].rate must be between 0.5 and 2.5 for 2300"},
      {body(R"("value":5000,"positions":[{"vv":"2300","rate":1.333}])"),
       "positions[0].rate must have at most two decimals"},
      {body(R"("value":5000,"positions":[{"vv":"2300","rate":1.5}])"),
       "positions[0].reason is required for a rate above 1.3 (extensive or difficult work)"},
      {body(R"("value":5000,"positions":[{"vv":"2300","rate":1.5,"reason":"  "}])"),
       "positions[0].reason is required for a rate above 1.3 (extensive or difficult work)"},
      {body(R"("value":5000,"positions":[{"vv":"3100"},{"vv":"3100"}])"),
       "positions[1].vv: 3100 is listed twice"},
      {body(R"("value":5000,"positions":[{"vv":"1008"}])"),
       "positions[0].vv: 1008 follows from clients"},
      {body(R"("value":5000,"positions":[{"vv":"7002"}])"),
       "positions[0].vv: 7002 follows from expenses_flat"},
      {body(R"("value":5000,"positions":[{"vv":"3100"}],"clients":0)"),
       "clients must be at least 1"},
      {body(R"("value":5000,"positions":[{"vv":"3104"}],"credit_business_fee_rate":1.3)"),
       "credit_business_fee_rate needs a procedure fee among the positions"},
      {body(R"("value":5000,"positions":[{"vv":"3100"}],"credit_business_fee_rate":5)"),
       "credit_business_fee_rate must be between 0.5 and 4.5"},
  };
  for (const auto& c : cases) {
    auto r = api.Call("POST", "/api/fees/calculate", &b.firm.owner, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body;
  }
  // A stated reason admits the higher rate.
  auto r = api.Call(
      "POST", "/api/fees/calculate", &b.firm.owner,
      body(R"("value":5000,"positions":[{"vv":"2300","rate":1.8,"reason":"umfangreich"}])"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Text(At(At(r.Json(), "fees").items[0], "amount")), "638.1");

  // On an invoice the members are named within fees, and nothing is created.
  struct InvoiceCase {
    std::string members, error;
  } const on_invoice[] = {
      {R"("fees":{"value":5000,"mandate_date":"2025-07-01","positions":[{"vv":"3100","rate":2}]})",
       "fees.positions[0].rate must be 1.3 for 3100"},
      {R"("fees":{"value":-5,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}]})",
       "fees.value must not be negative"},
      {R"("fees":{"value":5000,"positions":[{"vv":"3100"}]})", "fees.mandate_date is required"},
      {R"("fees":{"value":5000,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}]},)"
       R"("tax_rate":7)",
       "tax_rate must be 19 as fees.vat says, or left out"},
  };
  for (const auto& c : on_invoice) {
    auto made = CreateInvoice(b, c.members);
    EXPECT_EQ(made.status, 400) << c.members;
    EXPECT_EQ(made.body, ErrorBody(c.error)) << c.members;
  }
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM invoices WHERE tenant_id = $1", db::MakeParams(b.firm.tenant)),
      "0");
}

TEST(Fees, CourtFee) {
  auto& api = Api::Get();
  auto firm = NewFirm("fees-court");
  struct Case {
    std::string body;
    int status;
    std::string answer;  // amount, or the error
  } const cases[] = {
      {R"({"value":5000,"fee_rate":3.0,"filing_date":"2025-07-01"})", 200, "511.5"},
      {R"({"value":5000,"filing_date":"2025-05-01"})", 200, "483"},
      {R"({"value":40000000,"fee_rate":3,"filing_date":"2025-07-01"})", 200, "384114"},
      {R"({"value":5000,"fee_rate":0})", 400, "fee_rate must be above 0 and at most 10"},
      {R"({"fee_rate":3})", 400, "value is required"},
      {R"({"value":5000,"filing_date":"gestern"})", 400, "invalid filing_date (use YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    auto r = api.Call("POST", "/api/fees/court", &firm.owner, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Text(At(r.Json(), "amount")), c.answer) << c.body;
    } else {
      EXPECT_EQ(r.body, ErrorBody(c.answer)) << c.body;
    }
  }
}

// Without items each billed entry becomes an item: its minutes at its rate, to the cent.
TEST(Fees, InvoicesFromTimeEntriesAndFees) {
  auto& api = Api::Get();
  auto b = NewBilling("fees-time");
  auto entry = [&](std::string_view members) {
    auto r = api.Call("POST", "/api/cases/" + b.case_id.ToString() + "/time-entries", &b.firm.owner,
                      "{" + std::string(members) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return IdOf(r).ToString();
  };
  auto general_rate = api.Call("PUT", "/api/billing-rates", &b.firm.owner,
                               R"({"rate":199.99,"valid_from":"2026-01-01"})");
  ASSERT_EQ(general_rate.status, 200) << general_rate.body;
  const std::string e1 =
      entry(R"("date":"2026-01-05","duration_minutes":50,"description":"Klageentwurf")");
  const std::string e2 = entry(
      R"("date":"2026-01-07","duration_minutes":7,"description":"Telefonat","hourly_rate":250)");
  const std::string e3 =
      entry(R"("date":"2026-01-08","duration_minutes":30,"description":"Akte","billable":false)");

  auto made =
      CreateInvoice(b, R"("time_entry_ids":[")" + e2 + R"(",")" + e1 + R"(",")" + e3 + R"("])");
  ASSERT_EQ(made.status, 201) << made.body;
  auto inv = made.Json();
  std::string items;
  for (const auto& item : At(inv, "items").items) {
    items += Text(At(item, "date")) + " " + Text(At(item, "description")) + " " +
             Text(At(item, "duration_minutes")) + "@" + Text(At(item, "hourly_rate")) + "=" +
             Text(At(item, "amount")) + "; ";
  }
  // 7 min at 250 = 29.1666…; 50 min at 199.99 = 166.658…; not billable: 0.
  EXPECT_EQ(items,
            "2026-01-07 Telefonat 7@250=29.17; 2026-01-05 Klageentwurf 50@199.99=166.66; "
            "2026-01-08 Akte 30@199.99=0; ");
  EXPECT_EQ(Text(At(inv, "subtotal")), "195.83");
  EXPECT_EQ(Text(At(inv, "total")), "233.04");
  ExpectValidDocument(b, made);

  // Fees and time together: fee lines as pieces, time as hours.
  const std::string e4 =
      entry(R"("date":"2026-01-09","duration_minutes":90,"description":"Termin")");
  auto both = CreateInvoice(
      b, R"("fees":{"value":300,"mandate_date":"2025-07-01","positions":[{"vv":"3100"}],)"
         R"("credit_business_fee_rate":0.5},"time_entry_ids":[")" +
             e4 + R"("])");
  ASSERT_EQ(both.status, 201) << both.body;
  // 66.95 - 12.88 (0.25 × 51.50) + 13.39 + 299.99 (90 min at 199.99 = 299.985)
  EXPECT_EQ(Text(At(both.Json(), "subtotal")), "367.45");
  auto xml =
      api.Call("GET", "/api/invoices/" + IdOf(both).ToString() + "/xrechnung", &b.firm.owner);
  ASSERT_EQ(xml.status, 200) << xml.body;
  EXPECT_EQ(LineUnits(xml.body), "C62 1, C62 -1, C62 1, HUR 1.5");
  std::vector<std::string> descriptions;
  const auto both_json = both.Json();
  for (const auto& item : At(both_json, "items").items) {
    descriptions.push_back(Text(At(item, "description")));
  }
  EXPECT_EQ(descriptions,
            (std::vector<std::string>{
                "1,3 Verfahrensgebühr, Nr. 3100 VV RVG, Gegenstandswert 300,00 €",
                "abzüglich Anrechnung der Geschäftsgebühr (0,25), Vorbem. 3 Abs. 4 VV RVG, "
                "Gegenstandswert 300,00 €",
                "Pauschale für Post- und Telekommunikationsentgelte, Nr. 7002 VV RVG", "Termin"}));
  ExpectValidDocument(b, both);
}

// Rates in another currency are not added up as euros: such an entry is refused, and billed
// once its rate is given anew.
TEST(Fees, EntriesAtRatesInAnotherCurrencyAreRefused) {
  auto& api = Api::Get();
  auto b = NewBilling("fees-currency");
  auto rate = api.Call("PUT", "/api/billing-rates", &b.firm.owner,
                       R"({"rate":300,"currency":"USD","valid_from":"2026-01-01"})");
  ASSERT_EQ(rate.status, 200) << rate.body;
  auto created =
      api.Call("POST", "/api/cases/" + b.case_id.ToString() + "/time-entries", &b.firm.owner,
               R"({"date":"2026-01-05","duration_minutes":60,"description":"x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Text(At(created.Json(), "currency")), "USD");
  const std::string id = IdOf(created).ToString();
  for (std::string members :
       {R"("time_entry_ids":[")" + id + R"("])",
        R"("items":[{"description":"x","amount":1}],"time_entry_ids":[")" + id + R"("])"}) {
    auto r = CreateInvoice(b, members);
    EXPECT_EQ(r.status, 400) << members;
    EXPECT_EQ(r.body,
              ErrorBody("time entry " + id + " is billed at a rate in USD; invoices are in EUR"));
  }
  EXPECT_EQ(Scalar("SELECT billed::text FROM time_entries WHERE id = $1::uuid", db::MakeParams(id)),
            "false");
  auto changed =
      api.Call("PUT", "/api/time-entries/" + id, &b.firm.owner, R"({"hourly_rate":280})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(At(changed.Json(), "currency").kind, core::json::Node::Kind::kNull);
  auto billed = CreateInvoice(b, R"("time_entry_ids":[")" + id + R"("])");
  ASSERT_EQ(billed.status, 201) << billed.body;
  EXPECT_EQ(Text(At(billed.Json(), "subtotal")), "280");
}

}  // namespace

#include "support/einvoice.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>

namespace testsupport {
namespace {

std::string Value(const pugi::xml_node& root, const char* xpath) {
  return root.select_node(xpath).node().text().as_string();
}

bool Has(const pugi::xml_node& root, const char* xpath) {
  return static_cast<bool>(root.select_node(xpath));
}

// ISO 13616: the country code and check digits moved to the end, letters as 10..35, mod 97.
bool IbanValid(std::string_view iban) {
  if (iban.size() < 15 || iban.size() > 34) return false;
  std::string moved = std::string(iban.substr(4)) + std::string(iban.substr(0, 4));
  int rest = 0;
  for (char c : moved) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'Z') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    rest = (v >= 10 ? rest * 100 + v : rest * 10 + v) % 97;
  }
  return rest == 1;
}

}  // namespace

Validation ValidateCii(std::string_view xml) {
  Validation out;
  const std::filesystem::path tool = std::filesystem::path(TARVO_VALIDATORS_DIR) / "validate-cii";
  if (!std::filesystem::exists(tool)) {
    out.output = "validator not found: " + tool.string();
    return out;
  }
  char name[] = "/tmp/einvoice-XXXXXX.xml";
  int fd = mkstemps(name, 4);
  if (fd < 0) {
    out.output = "cannot create a temporary file";
    return out;
  }
  close(fd);
  std::ofstream(name, std::ios::binary) << xml;
  std::string cmd = "'" + tool.string() + "' '" + name + "' 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
    int rc = pclose(p);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::filesystem::remove(name);
  return out;
}

std::vector<std::string> GermanRuleFailures(std::string_view xml) {
  std::vector<std::string> bad;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return {"document is not well-formed XML"};
  auto root = doc.document_element();
  auto fail = [&](bool ok, const char* rule) {
    if (!ok) bad.emplace_back(rule);
  };
  const char* tx = "/rsm:CrossIndustryInvoice/rsm:SupplyChainTradeTransaction";
  const std::string agreement = std::string(tx) + "/ram:ApplicableHeaderTradeAgreement";
  const std::string seller = agreement + "/ram:SellerTradeParty";
  const std::string buyer = agreement + "/ram:BuyerTradeParty";
  const std::string contact = seller + "/ram:DefinedTradeContact";
  const std::string settlement = std::string(tx) + "/ram:ApplicableHeaderTradeSettlement";
  const std::string means = settlement + "/ram:SpecifiedTradeSettlementPaymentMeans";
  auto at = [&](const std::string& base, const char* rest) {
    return Value(root, (base + rest).c_str());
  };

  fail(Has(root, means.c_str()), "BR-DE-1: no payment instructions");
  fail(Has(root, contact.c_str()), "BR-DE-2: no seller contact");
  fail(!at(seller, "/ram:PostalTradeAddress/ram:CityName").empty(), "BR-DE-3: no seller city");
  fail(!at(seller, "/ram:PostalTradeAddress/ram:PostcodeCode").empty(),
       "BR-DE-4: no seller post code");
  fail(!at(contact, "/ram:PersonName").empty(), "BR-DE-5: no seller contact name");
  const std::string phone = at(contact, "/ram:TelephoneUniversalCommunication/ram:CompleteNumber");
  fail(!phone.empty(), "BR-DE-6: no seller contact telephone");
  const std::string email = at(contact, "/ram:EmailURIUniversalCommunication/ram:URIID");
  fail(!email.empty(), "BR-DE-7: no seller contact e-mail");
  fail(!at(buyer, "/ram:PostalTradeAddress/ram:CityName").empty(), "BR-DE-8: no buyer city");
  fail(!at(buyer, "/ram:PostalTradeAddress/ram:PostcodeCode").empty(),
       "BR-DE-9: no buyer post code");
  for (auto tax : root.select_nodes((settlement + "/ram:ApplicableTradeTax").c_str())) {
    fail(!std::string(tax.node().child("ram:RateApplicablePercent").text().as_string()).empty(),
         "BR-DE-14: VAT breakdown without rate");
  }
  fail(!at(agreement, "/ram:BuyerReference").empty(), "BR-DE-15: no buyer reference");
  fail(Has(root, (seller + "/ram:SpecifiedTaxRegistration/ram:ID[@schemeID='VA' or "
                           "@schemeID='FC']")
                     .c_str()),
       "BR-DE-16: no seller VAT identifier or tax number");
  const std::string type =
      Value(root, "/rsm:CrossIndustryInvoice/rsm:ExchangedDocument/ram:TypeCode");
  fail(type == "326" || type == "380" || type == "384" || type == "389" || type == "381" ||
           type == "875" || type == "876" || type == "877",
       "BR-DE-17: invoice type code not allowed");
  fail(Value(root,
             "/rsm:CrossIndustryInvoice/rsm:ExchangedDocumentContext/"
             "ram:GuidelineSpecifiedDocumentContextParameter/ram:ID") ==
           "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0",
       "BR-DE-21: wrong profile identifier");
  if (at(means, "/ram:TypeCode") == "58") {
    const std::string iban = at(means, "/ram:PayeePartyCreditorFinancialAccount/ram:IBANID");
    fail(!iban.empty() &&
             !Has(root, (means + "/ram:ApplicableTradeSettlementFinancialCard").c_str()) &&
             !Has(root, (means + "/ram:PayerPartyDebtorFinancialAccount").c_str()),
         "BR-DE-23: credit transfer without a payee account alone");
    fail(IbanValid(iban), "BR-DE-19: IBAN check digits do not match");
  }
  int digits = 0;
  for (char c : phone) digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
  fail(digits >= 3, "BR-DE-27: telephone number with fewer than three digits");
  auto at_sign = email.find('@');
  fail(at_sign != std::string::npos && at_sign > 0 &&
           email.find('@', at_sign + 1) == std::string::npos &&
           email.find_first_of(" \t\r\n") == std::string::npos &&
           email.find('.', at_sign) != std::string::npos && email.back() != '.',
       "BR-DE-28: seller contact e-mail malformed");
  // Both parties carry an electronic address in the 3.0 profile.
  fail(!at(seller, "/ram:URIUniversalCommunication/ram:URIID").empty(),
       "BR-DE: no seller electronic address");
  fail(!at(buyer, "/ram:URIUniversalCommunication/ram:URIID").empty(),
       "BR-DE: no buyer electronic address");
  return bad;
}

}  // namespace testsupport

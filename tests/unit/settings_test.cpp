#include "services/settings.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace {

using services::MaskSettingsPassword;

TEST(MaskSettingsPassword, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"null", "null"},
      {"[1,2]", "[1,2]"},
      {R"({"demo": true,  "b": 1})", R"({"demo": true,  "b": 1})"},  // no caldav: unchanged
      {R"({"caldav":"x","a":1})", R"({"caldav":"x","a":1})"},        // caldav not an object
      {R"({"z":1,"caldav":{"url":"https://c.example","password":"s3cret","username":"u"},"a":[1, 2]})",
       R"({"a":[1,2],"caldav":{"password":"********","url":"https://c.example","username":"u"},"z":1})"},
      {R"({"caldav":{"password":null}})", R"({"caldav":{"password":"********"}})"},
      {R"({"caldav":{"password":""}})", R"({"caldav":{"password":"********"}})"},
      {R"({"caldav":{"url":"a<b"}})", R"({"caldav":{"url":"a\u003cb"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSettingsPassword(c.in), c.out) << c.in;
}

TEST(ExtractSettingsField, Table) {
  struct Case {
    std::string doc;
    std::string field;
    std::string out;
  } cases[] = {
      {"", "address", ""},
      {"[]", "address", ""},
      {R"({"address":"Hauptstr. 1"})", "address", "Hauptstr. 1"},
      {R"({"address":42})", "address", ""},
      {R"({"other":"x"})", "address", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::ExtractSettingsField(c.doc, c.field), c.out) << c.doc;
  }
}

constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(SettingsCipher, RoundTripAndTamper) {
  auto cipher = services::SettingsCipher::FromHexKey(kKey);
  ASSERT_TRUE(cipher.has_value());
  auto enc = cipher->Encrypt("pässwörd");
  ASSERT_TRUE(enc.has_value());
  EXPECT_TRUE(services::SettingsCipher::IsEncrypted(*enc));
  EXPECT_EQ(enc->find("pässwörd"), std::string::npos);
  EXPECT_NE(*enc, *cipher->Encrypt("pässwörd"));  // fresh nonce each time
  EXPECT_EQ(*cipher->Decrypt(*enc), "pässwörd");
  EXPECT_EQ(*cipher->Decrypt("plain-old"), "plain-old");

  std::string tampered = *enc;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(cipher->Decrypt(tampered).has_value());
  auto other = services::SettingsCipher::FromHexKey(
      "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_FALSE(other->Decrypt(*enc).has_value());

  for (auto bad : {"abc", "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}) {
    EXPECT_FALSE(services::SettingsCipher::FromHexKey(bad).has_value()) << bad;
  }
  auto none = services::SettingsCipher::FromHexKey("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Encrypt("x").has_value());
}

TEST(PrepareSettingsInput, EncryptsOnlyARealPassword) {
  auto cipher = *services::SettingsCipher::FromHexKey(kKey);
  auto plain = services::PrepareSettingsInput(R"({"demo":true})", cipher);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->document, R"({"demo":true})");
  EXPECT_FALSE(plain->password_masked);

  auto masked = services::PrepareSettingsInput(R"({"caldav":{"password":"********"}})", cipher);
  ASSERT_TRUE(masked.has_value());
  EXPECT_TRUE(masked->password_masked);

  auto secret = services::PrepareSettingsInput(
      R"({"a": 1, "caldav": {"url": "u", "password": "hunter2"}})", cipher);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->document.find("hunter2"), std::string::npos);
  auto doc = core::json::Parse(secret->document);
  ASSERT_TRUE(doc.has_value());
  const auto& caldav = doc->members.at(1).second;
  EXPECT_EQ(caldav.members.at(0).first, "url");
  EXPECT_EQ(*cipher.Decrypt(caldav.members.at(1).second.text), "hunter2");

  EXPECT_FALSE(services::PrepareSettingsInput("[1]", cipher).has_value());
  // jsonb cannot hold U+0000: refused, never shortened.
  for (auto nul : {R"({"address":"a\u0000b"})", R"({"\u0000":1})", R"({"x":[[{"y":"\u0000"}]]})",
                   R"({"caldav":{"password":"pw\u0000"}})"}) {
    auto refused = services::PrepareSettingsInput(nul, cipher);
    ASSERT_FALSE(refused.has_value()) << nul;
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::kInvalid) << nul;
  }
}

TEST(AutoAssignDomains, Table) {
  using List = std::vector<std::string>;
  struct Case {
    std::string doc;
    std::optional<List> out;
  } cases[] = {
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"auto_assign_domains":["Kanzlei.Example","b.example","kanzlei.example"]})",
       List{"kanzlei.example", "b.example"}},
      {R"({"auto_assign_domains":{"A.example":true,"b.example":1}})",
       List{"a.example", "b.example"}},
      {R"({"auto_assign_domains":["a.example",7,null]})", List{"a.example"}},
      {R"({"auto_assign_domains":"a.example"})", List{}},
      {R"({"auto_assign_domains":null})", List{}},
      {R"({"auto_assign_domains":["a.example"],"auto_assign_domains":[]})", List{}},
  };
  for (const auto& c : cases) EXPECT_EQ(services::AutoAssignDomains(c.doc), c.out) << c.doc;
}

// The calendar URL as the sync reads it: any letter case of "url", each one given.
TEST(CalDAVUrlSetting, IsCheckedWhereverTheSyncWouldReadIt) {
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"demo":true})", ""},
      {R"({"caldav":null})", ""},
      {R"({"caldav":{"url":""}})", ""},
      {R"({"caldav":{"url":null,"username":"u"}})", ""},
      {R"({"caldav":{"url":"https://dav.example/cal/"}})", ""},
      {R"({"caldav":{"url":"http://[::1"}})", "invalid caldav.url: unclosed IPv6 address"},
      {R"({"caldav":{"url":"http://h.example:99999"}})",
       "invalid caldav.url: port must be a number from 1 to 65535"},
      {R"({"caldav":{"url":"http://h.example:8x"}})",
       "invalid caldav.url: port must be a number from 1 to 65535"},
      {R"({"caldav":{"URL":"http://h.example:8x"}})",
       "invalid caldav.url: port must be a number from 1 to 65535"},
      {R"({"caldav":{"url":"http://h.example:8x","url":"https://dav.example/"}})",
       "invalid caldav.url: port must be a number from 1 to 65535"},
      {R"({"caldav":{"url":"https://dav.example/"},"caldav":{"url":"ftp://dav.example/"}})",
       "invalid caldav.url: scheme must be http or https"},
      {R"({"caldav":{"url":5}})", "invalid caldav.url: must be a text"},
  };
  for (const auto& c : cases) {
    auto checked = services::CheckCalDAVSettings(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.doc << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.doc;
      EXPECT_EQ(checked.error().kind(), core::ErrorKind::kInvalid) << c.doc;
      EXPECT_EQ(checked.error().message(), c.error) << c.doc;
    }
  }
}

}  // namespace

namespace invoicing {

TEST(InvoicingSettings, ChecksNameTheMemberAtFault) {
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"demo":true})", ""},
      {R"({"invoicing":null})", ""},
      {R"({"invoicing":{"legal_name":"Kanzlei Ö & Partner","street":"Hauptstraße 1","postal_code":"80331","city":"München","country":"DE","vat_id":"DE123456789","tax_number":"143/123/12345","contact_name":"Erika M.","contact_phone":"+49 (89) 123-456","contact_email":"rechnung@kanzlei.example","iban":"DE89 3704 0044 0532 0130 00","bic":"COBADEFFXXX","payment_terms_days":14}})",
       ""},
      {R"({"invoicing":{"iban":"de89370400440532013000","bic":"cobadeff","country":"","vat_id":null}})",
       ""},
      {R"({"invoicing":{"iban":"GB82WEST12345698765432","vat_id":"ATU12345678"}})", ""},
      {R"({"invoicing":[]})", "invalid invoicing: must be an object"},
      {R"({"invoicing":{"iban":"DE88370400440532013000"}})",
       "invalid invoicing.iban: check digits do not match"},
      {R"({"invoicing":{"iban":"DE89"}})", "invalid invoicing.iban: check digits do not match"},
      {R"({"invoicing":{"iban":"XX89370400440532013000"}})",
       "invalid invoicing.iban: check digits do not match"},
      {R"({"invoicing":{"country":"de"}})",
       "invalid invoicing.country: not an ISO 3166-1 alpha-2 code"},
      {R"({"invoicing":{"country":"XY"}})",
       "invalid invoicing.country: not an ISO 3166-1 alpha-2 code"},
      {R"({"invoicing":{"contact_email":"rechnung.kanzlei.example"}})",
       "invalid invoicing.contact_email: not an e-mail address"},
      {R"({"invoicing":{"contact_email":"a b@kanzlei.example"}})",
       "invalid invoicing.contact_email: not an e-mail address"},
      {R"({"invoicing":{"contact_email":"a@localhost"}})",
       "invalid invoicing.contact_email: not an e-mail address"},
      {R"({"invoicing":{"contact_phone":"12"}})",
       "invalid invoicing.contact_phone: not a telephone number"},
      {R"({"invoicing":{"vat_id":"DE12345678"}})",
       "invalid invoicing.vat_id: not a VAT identification number"},
      {R"({"invoicing":{"bic":"COBA1EFF"}})", "invalid invoicing.bic: not a BIC"},
      {R"({"invoicing":{"city":42}})", "invalid invoicing.city: must be a text"},
      {R"({"invoicing":{"city":"a\u0007b"}})", "invalid invoicing.city: holds control characters"},
      {R"({"invoicing":{"payment_terms_days":14.5}})",
       "invalid invoicing.payment_terms_days: must be a whole number of days from 0 to 365"},
      {R"({"invoicing":{"payment_terms_days":-1}})",
       "invalid invoicing.payment_terms_days: must be a whole number of days from 0 to 365"},
      {R"({"invoicing":{"iabn":"DE89370400440532013000"}})",
       "invalid invoicing.iabn: unknown member"},
      {R"({"invoicing":{"legal_name":")" + std::string(301, 'x') + R"("}})",
       "invalid invoicing.legal_name: too long"},
  };
  for (const auto& c : cases) {
    auto checked = services::CheckInvoicingSettings(c.doc);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.doc;
  }
}

TEST(InvoicingSettings, ReadGivesTheFormInvoicesCarry) {
  auto s = services::ReadInvoicingSettings(
      R"({"invoicing":{"iban":"de89 3704 0044 0532 0130 00","bic":"cobadeffxxx","city":7,)"
      R"("payment_terms_days":30,"legal_name":"Kanzlei"}})");
  EXPECT_EQ(s.iban, "DE89370400440532013000");
  EXPECT_EQ(s.bic, "COBADEFFXXX");
  EXPECT_EQ(s.city, "");  // of another kind: not given
  EXPECT_EQ(s.legal_name, "Kanzlei");
  EXPECT_EQ(s.payment_terms_days, 30);
  EXPECT_FALSE(services::ReadInvoicingSettings(R"({"invoicing":"x"})").payment_terms_days);
}

}  // namespace invoicing

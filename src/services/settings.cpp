#include "services/settings.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "clients/caldav_client.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace services {
namespace {

using core::ErrorKind;
using core::json::Node;

constexpr std::string_view kPrefix = "enc:v1:";

// Of duplicate members the last counts.
const Node* Member(const Node& obj, std::string_view name) { return obj.Find(name); }

// Members by name, the last duplicate winning, in ascending order.
std::map<std::string, const Node*> Sorted(const Node& obj) {
  std::map<std::string, const Node*> out;
  for (const auto& [k, v] : obj.members) out[k] = &v;
  return out;
}

// Whether a text or member name anywhere in the value holds U+0000, which jsonb cannot store.
bool HoldsNul(const Node& root) {
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n->kind == Node::Kind::kString && n->text.find('\0') != std::string::npos) return true;
    for (const auto& item : n->items) todo.push_back(&item);
    for (const auto& [k, v] : n->members) {
      if (k.find('\0') != std::string::npos) return true;
      todo.push_back(&v);
    }
  }
  return false;
}

}  // namespace

core::Result<SettingsCipher> SettingsCipher::FromHexKey(std::string_view hex) {
  SettingsCipher c;
  if (hex.empty()) return c;
  if (hex.size() != 64) {
    return core::Fail(ErrorKind::kInvalid, "settings key must be 64 hexadecimal digits");
  }
  auto key = std::make_shared<std::array<std::uint8_t, 32>>();
  for (std::size_t i = 0; i < 32; ++i) {
    int h = core::HexDigit(hex[2 * i]), l = core::HexDigit(hex[2 * i + 1]);
    if (h < 0 || l < 0) {
      return core::Fail(ErrorKind::kInvalid, "settings key must be 64 hexadecimal digits");
    }
    (*key)[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  c.key_ = std::move(key);
  return c;
}

bool SettingsCipher::IsEncrypted(std::string_view stored) { return stored.starts_with(kPrefix); }

core::Result<std::string> SettingsCipher::Encrypt(std::string_view plain) const {
  if (!key_) return core::Fail(ErrorKind::kInternal, "no settings encryption key configured");
  auto sealed = core::crypto::Seal(*key_, plain);
  if (!sealed) return core::Fail(sealed.error().Wrap("encrypting password"));
  return std::string(kPrefix) + core::Base64Encode(*sealed);
}

core::Result<std::string> SettingsCipher::Decrypt(std::string_view stored) const {
  if (!IsEncrypted(stored)) return std::string(stored);
  if (!key_) return core::Fail(ErrorKind::kInternal, "no settings encryption key configured");
  auto raw = core::Base64Decode(stored.substr(kPrefix.size()));
  if (!raw) return core::Fail(ErrorKind::kInvalid, "decrypting password: malformed value");
  auto plain = core::crypto::Open(*key_, *raw);
  if (!plain) return core::Fail(plain.error().Wrap("decrypting password"));
  return plain;
}

core::Result<PreparedSettings> PrepareSettingsInput(std::string_view input,
                                                    const SettingsCipher& cipher) {
  PreparedSettings out;
  auto doc = core::json::Parse(input);
  if (!doc) return core::Fail(doc.error());
  if (doc->kind != Node::Kind::kObject) {
    return core::Fail(ErrorKind::kInvalid, "settings must be a JSON object");
  }
  if (HoldsNul(*doc)) return core::Fail(ErrorKind::kInvalid, "settings text holds U+0000");
  const Node* caldav = Member(*doc, "caldav");
  const Node* password =
      caldav && caldav->kind == Node::Kind::kObject ? Member(*caldav, "password") : nullptr;
  // Earlier duplicates of "caldav" or its "password" are never read but would be stored
  // as sent, in the clear: the document is rewritten without them.
  auto repeated = [](const Node& obj, std::string_view name, const Node* winner) {
    for (const auto& [k, v] : obj.members) {
      if (k == name && &v != winner) return true;
    }
    return false;
  };
  bool repeats = (caldav && repeated(*doc, "caldav", caldav)) ||
                 (password && repeated(*caldav, "password", password));
  bool has_password = password != nullptr && password->kind == Node::Kind::kString;
  if (!has_password && !repeats) {
    out.document = std::string(doc->raw);
    return out;
  }
  std::optional<std::string> encrypted;
  if (has_password && password->text == kPasswordMask) {
    out.password_masked = true;
  } else if (has_password) {
    auto e = cipher.Encrypt(password->text);
    if (!e) return core::Fail(e.error().Wrap("encrypting caldav password"));
    encrypted = std::move(*e);
  }
  core::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : doc->members) {
    if (k == "caldav" && &v != caldav) continue;
    w.Key(k);
    if (&v != caldav || caldav->kind != Node::Kind::kObject) {
      w.RawValue(v.raw);
      continue;
    }
    w.BeginObject();
    for (const auto& [ck, cv] : v.members) {
      if (ck == "password" && &cv != password) continue;
      w.Key(ck);
      if (&cv == password && encrypted) {
        w.String(*encrypted);
      } else {
        w.RawValue(cv.raw);
      }
    }
    w.EndObject();
  }
  w.EndObject();
  if (!w.ok()) return core::Fail(ErrorKind::kInvalid, "settings could not be encoded");
  out.document = w.Take();
  return out;
}

std::string MaskSettingsPassword(std::string_view settings) {
  if (settings.empty()) return std::string(settings);
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return std::string(settings);
  const Node* caldav = Member(*doc, "caldav");
  if (caldav == nullptr || caldav->kind != Node::Kind::kObject) return std::string(settings);
  core::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : Sorted(*doc)) {
    w.Key(k);
    if (k != "caldav") {
      w.RawValue(v->raw);
      continue;
    }
    w.BeginObject();
    for (const auto& [ck, cv] : Sorted(*v)) {
      w.Key(ck);
      if (ck == "password") {
        w.String(kPasswordMask);
      } else {
        w.RawValue(cv->raw);
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return w.ok() ? w.Take() : std::string(settings);
}

std::string DomainKey(std::string_view domain) {
  std::string out(domain);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::vector<std::string>> AutoAssignDomains(std::string_view settings) {
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return std::nullopt;
  const Node* member = Member(*doc, "auto_assign_domains");
  if (member == nullptr) return std::nullopt;
  std::vector<std::string> out;
  auto add = [&](std::string_view domain) {
    std::string key = DomainKey(domain);
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  };
  if (member->kind == Node::Kind::kArray) {
    for (const auto& item : member->items) {
      if (item.kind == Node::Kind::kString) add(item.text);
    }
  } else if (member->kind == Node::Kind::kObject) {
    for (const auto& [k, v] : member->members) add(k);
  }
  return out;
}

std::string ExtractSettingsField(std::string_view settings, std::string_view field) {
  if (settings.empty()) return {};
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return {};
  const Node* v = Member(*doc, field);
  return v && v->kind == Node::Kind::kString ? v->text : std::string();
}

}  // namespace services

namespace services {
namespace {

constexpr std::string_view kCountryCodes =
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ "
    "BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM "
    "DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS "
    "GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN "
    "KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ "
    "MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM "
    "PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV "
    "SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI "
    "VN VU WF WS YE YT ZA ZM ZW";

// Texts of the member longer than this are refused: no address line or name needs more.
constexpr std::size_t kMaxInvoicingText = 300;
constexpr std::int64_t kMaxPaymentTermsDays = 365;

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperAlnum(char c) { return IsUpper(c) || IsDigit(c); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CompactIban(std::string_view iban) {
  std::string out;
  for (char c : Upper(iban)) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// VAT identifiers begin with the country's code (Greece uses EL); German ones are DE and
// nine digits.
bool IsVatId(std::string_view id) {
  if (id.size() < 4 || id.size() > 15) return false;
  std::string_view prefix = id.substr(0, 2);
  if (prefix != "EL" && !IsCountryCode(prefix)) return false;
  if (!std::all_of(id.begin() + 2, id.end(), IsUpperAlnum)) return false;
  if (prefix == "DE") return id.size() == 11 && std::all_of(id.begin() + 2, id.end(), IsDigit);
  return true;
}

bool IsBic(std::string_view bic) {
  if (bic.size() != 8 && bic.size() != 11) return false;
  return std::all_of(bic.begin(), bic.begin() + 4, IsUpper) && IsCountryCode(bic.substr(4, 2)) &&
         std::all_of(bic.begin() + 6, bic.end(), IsUpperAlnum);
}

// One address as mail systems take it: a local part, "@", a domain of dotted labels; no
// spaces, controls or the characters that delimit addresses in headers.
bool IsEmail(std::string_view e) {
  if (e.size() > 254) return false;
  auto at = e.find('@');
  if (at == 0 || at == std::string_view::npos || at > 64) return false;
  std::string_view domain = e.substr(at + 1);
  for (char c : e) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f ||
        std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos) {
    return false;
  }
  return !domain.starts_with('.') && !domain.ends_with('.') &&
         domain.find("..") == std::string_view::npos && !domain.starts_with('-');
}

// Digits and the usual separators, with at least three digits.
bool IsPhone(std::string_view p) {
  int digits = 0;
  for (char c : p) {
    if (IsDigit(c)) {
      ++digits;
    } else if (std::string_view(" +-/().").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return digits >= 3;
}

bool HoldsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

using Check = bool (*)(std::string_view);

struct InvoicingMember {
  std::string_view name;
  std::string InvoicingSettings::*field;  // null for payment_terms_days
  Check check;                            // null when any text serves
  std::string_view fault;                 // what the check found wrong
};

bool IsCountryText(std::string_view s) { return IsCountryCode(s); }
bool IsVatText(std::string_view s) { return IsVatId(s); }
bool IsBicText(std::string_view s) { return IsBic(Upper(s)); }

const InvoicingMember kInvoicingMembers[] = {
    {"legal_name", &InvoicingSettings::legal_name, nullptr, ""},
    {"street", &InvoicingSettings::street, nullptr, ""},
    {"postal_code", &InvoicingSettings::postal_code, nullptr, ""},
    {"city", &InvoicingSettings::city, nullptr, ""},
    {"country", &InvoicingSettings::country, IsCountryText, "not an ISO 3166-1 alpha-2 code"},
    {"vat_id", &InvoicingSettings::vat_id, IsVatText, "not a VAT identification number"},
    {"tax_number", &InvoicingSettings::tax_number, nullptr, ""},
    {"contact_name", &InvoicingSettings::contact_name, nullptr, ""},
    {"contact_phone", &InvoicingSettings::contact_phone, IsPhone, "not a telephone number"},
    {"contact_email", &InvoicingSettings::contact_email, IsEmail, "not an e-mail address"},
    {"iban", &InvoicingSettings::iban, IsValidIban, "check digits do not match"},
    {"bic", &InvoicingSettings::bic, IsBicText, "not a BIC"},
    {"payment_terms_days", nullptr, nullptr, ""},
};

std::unexpected<core::Error> Invalid(std::string_view member, std::string_view why) {
  std::string m = "invalid invoicing";
  if (!member.empty()) m.append(".").append(member);
  if (!why.empty()) m.append(": ").append(why);
  return core::Fail(ErrorKind::kInvalid, std::move(m));
}

std::optional<std::int64_t> WholeNumber(const Node& n) {
  if (n.kind != Node::Kind::kNumber) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool IsCountryCode(std::string_view code) {
  if (code.size() != 2 || !IsUpper(code[0]) || !IsUpper(code[1])) return false;
  for (std::size_t i = 0; i + 1 < kCountryCodes.size(); i += 3) {
    if (kCountryCodes.substr(i, 2) == code) return true;
  }
  return false;
}

bool IsEmailAddress(std::string_view email) { return IsEmail(email); }

bool IsValidIban(std::string_view iban) {
  std::string s = CompactIban(iban);
  if (s.size() < 15 || s.size() > 34 || !IsCountryCode(s.substr(0, 2)) || !IsDigit(s[2]) ||
      !IsDigit(s[3]) || !std::all_of(s.begin(), s.end(), IsUpperAlnum)) {
    return false;
  }
  // Country and check digits move to the end; letters count as 10..35; the rest mod 97 is 1.
  std::rotate(s.begin(), s.begin() + 4, s.end());
  int rest = 0;
  for (char c : s) {
    int v = IsDigit(c) ? c - '0' : c - 'A' + 10;
    rest = (v >= 10 ? rest * 100 + v : rest * 10 + v) % 97;
  }
  return rest == 1;
}

core::Status CheckInvoicingSettings(std::string_view settings) {
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return {};  // refused elsewhere
  const Node* inv = Member(*doc, "invoicing");
  if (inv == nullptr || inv->kind == Node::Kind::kNull) return {};
  if (inv->kind != Node::Kind::kObject) return Invalid("", "must be an object");
  for (const auto& member : inv->members) {
    const std::string& name = member.first;
    const Node& value = member.second;
    auto known = std::find_if(std::begin(kInvoicingMembers), std::end(kInvoicingMembers),
                              [&](const InvoicingMember& m) { return m.name == name; });
    if (known == std::end(kInvoicingMembers)) return Invalid(name, "unknown member");
    if (value.kind == Node::Kind::kNull) continue;
    if (known->field == nullptr) {
      auto days = WholeNumber(value);
      if (!days || *days < 0 || *days > kMaxPaymentTermsDays) {
        return Invalid(name, "must be a whole number of days from 0 to 365");
      }
      continue;
    }
    if (value.kind != Node::Kind::kString) return Invalid(name, "must be a text");
    if (value.text.empty()) continue;  // a field left blank
    if (core::Utf8RuneCount(value.text) > kMaxInvoicingText) return Invalid(name, "too long");
    if (HoldsControl(value.text)) return Invalid(name, "holds control characters");
    if (known->check != nullptr && !known->check(value.text)) return Invalid(name, known->fault);
  }
  return {};
}

core::Status CheckCalDAVSettings(std::string_view settings) {
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return {};  // refused elsewhere
  const Node* caldav = Member(*doc, "caldav");
  if (caldav == nullptr || caldav->kind != Node::Kind::kObject) return {};
  // The sync reads "url" in any letter case and the last one given: every one is checked.
  for (const auto& [name, url] : caldav->members) {
    if (!core::EqualFoldASCII(name, "url") || url.kind == Node::Kind::kNull) continue;
    if (url.kind != Node::Kind::kString) {
      return core::Fail(ErrorKind::kInvalid, "invalid caldav.url: must be a text");
    }
    if (url.text.empty()) continue;  // no calendar configured
    if (auto parsed = clients::ParseCalDAVUrl(url.text); !parsed) {
      return core::Fail(parsed.error().Wrap("invalid caldav.url"));
    }
  }
  return {};
}

core::Status CheckConflictSettings(std::string_view settings) {
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return {};  // refused elsewhere
  const Node* conflict = Member(*doc, "conflict_check");
  if (conflict == nullptr || conflict->kind == Node::Kind::kNull) return {};
  if (conflict->kind != Node::Kind::kObject) {
    return core::Fail(ErrorKind::kInvalid, "invalid conflict_check: must be an object");
  }
  const Node* threshold = Member(*conflict, "threshold");
  if (threshold == nullptr || threshold->kind == Node::Kind::kNull) return {};
  double v = 0;
  if (threshold->kind != Node::Kind::kNumber || !core::json::DecodeValue(*threshold, v) ||
      !(v >= 0.05 && v <= 1)) {
    return core::Fail(ErrorKind::kInvalid,
                      "invalid conflict_check.threshold: a number from 0.05 to 1");
  }
  return {};
}

InvoicingSettings ReadInvoicingSettings(std::string_view settings) {
  InvoicingSettings out;
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return out;
  const Node* inv = Member(*doc, "invoicing");
  if (inv == nullptr || inv->kind != Node::Kind::kObject) return out;
  for (const auto& m : kInvoicingMembers) {
    const Node* v = Member(*inv, m.name);
    if (v == nullptr) continue;
    if (m.field == nullptr) {
      out.payment_terms_days = WholeNumber(*v);
    } else if (v->kind == Node::Kind::kString) {
      out.*m.field = v->text;
    }
  }
  out.iban = CompactIban(out.iban);
  out.bic = Upper(out.bic);
  return out;
}

namespace {

core::Status InvalidControl(std::string_view member, std::string_view why) {
  return core::Fail(ErrorKind::kInvalid,
                    "invalid deadline_control." + std::string(member) + ": " + std::string(why));
}

// A number of pre-deadline days, or null; nullopt for anything else.
std::optional<std::optional<int>> PreDeadlineDays(const Node& n) {
  std::optional<std::optional<int>> out;
  if (n.kind == Node::Kind::kNull) {
    out.emplace(std::nullopt);
    return out;
  }
  auto days = WholeNumber(n);
  if (!days || *days < 0 || *days > kMaxPreDeadlineDays) return out;
  out.emplace(static_cast<int>(*days));
  return out;
}

}  // namespace

core::Status CheckDeadlineControlSettings(std::string_view settings) {
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return {};  // refused elsewhere
  const Node* dc = Member(*doc, "deadline_control");
  if (dc == nullptr || dc->kind == Node::Kind::kNull) return {};
  if (dc->kind != Node::Kind::kObject) {
    return core::Fail(ErrorKind::kInvalid, "invalid deadline_control: must be an object");
  }
  constexpr std::string_view kDays = "must be a whole number of days from 0 to 365, or null";
  for (const auto& [name, value] : dc->members) {
    if (name == "require_proof") {
      if (value.kind != Node::Kind::kBool) return InvalidControl(name, "must be true or false");
    } else if (name == "manual_pre_deadline_days") {
      if (!PreDeadlineDays(value)) return InvalidControl(name, kDays);
    } else if (name == "pre_deadline_days") {
      if (value.kind == Node::Kind::kNull) continue;
      if (value.kind != Node::Kind::kObject) {
        return InvalidControl(name, "must be an object of rule ids");
      }
      for (const auto& [rule, days] : value.members) {
        auto id = core::ParseUUID(rule);
        if (!id || id->ToString() != rule) {
          return InvalidControl(name, "keys must be rule ids in lower case");
        }
        if (!PreDeadlineDays(days)) return InvalidControl(std::string(name) + "." + rule, kDays);
      }
    } else {
      return InvalidControl(name, "unknown member");
    }
  }
  return {};
}

core::Status CheckSettings(std::string_view settings) {
  for (auto check : {CheckInvoicingSettings, CheckCalDAVSettings, CheckDeadlineControlSettings,
                     CheckConflictSettings}) {
    if (auto checked = check(settings); !checked) return checked;
  }
  return {};
}

DeadlineControlSettings ReadDeadlineControlSettings(std::string_view settings) {
  DeadlineControlSettings out;
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return out;
  const Node* dc = Member(*doc, "deadline_control");
  if (dc == nullptr || dc->kind != Node::Kind::kObject) return out;
  if (const Node* v = Member(*dc, "require_proof"); v && v->kind == Node::Kind::kBool) {
    out.require_proof = v->boolean;
  }
  if (const Node* v = Member(*dc, "manual_pre_deadline_days")) {
    if (auto days = PreDeadlineDays(*v)) out.manual_pre_deadline_days = *days;
  }
  if (const Node* v = Member(*dc, "pre_deadline_days"); v && v->kind == Node::Kind::kObject) {
    for (const auto& [rule, days] : v->members) {
      if (auto d = PreDeadlineDays(days)) out.pre_deadline_days.insert_or_assign(rule, *d);
    }
  }
  return out;
}

}  // namespace services

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace services {

// What answers and audit entries show in place of a CalDAV password.
inline constexpr std::string_view kPasswordMask = "********";

// Encrypts the CalDAV password of the settings document with AES-256-GCM. The stored form
// is "enc:v1:" followed by Base64 of nonce, ciphertext and tag.
class SettingsCipher {
 public:
  // The key as 64 hexadecimal digits; empty text gives a cipher that cannot encrypt.
  static core::Result<SettingsCipher> FromHexKey(std::string_view hex);

  bool HasKey() const { return key_ != nullptr; }
  core::Result<std::string> Encrypt(std::string_view plain) const;
  // A stored value that is not in the encrypted form is returned as it is.
  core::Result<std::string> Decrypt(std::string_view stored) const;
  static bool IsEncrypted(std::string_view stored);

 private:
  std::shared_ptr<const std::array<std::uint8_t, 32>> key_;
};

// The settings input with its "caldav" password encrypted, and whether the input carried
// the mask in its place (the stored password is then kept).
struct PreparedSettings {
  std::string document;
  bool password_masked = false;
};
core::Result<PreparedSettings> PrepareSettingsInput(std::string_view input,
                                                    const SettingsCipher& cipher);

// The document with "caldav"."password" replaced by the mask, members sorted at both
// levels; any other document is returned unchanged.
std::string MaskSettingsPassword(std::string_view settings);

// A domain as domains are compared and claimed: in ASCII lower case.
std::string DomainKey(std::string_view domain);

// The domains of the top-level member "auto_assign_domains" (a list of texts, or an object
// whose member names are domains) as DomainKey gives them, each once, in order; other list
// items are skipped, and any other value names none. nullopt when the member is absent.
std::optional<std::vector<std::string>> AutoAssignDomains(std::string_view settings);

// The seller's data for electronic invoices: the member "invoicing" of the settings.
struct InvoicingSettings {
  std::string legal_name;
  std::string street;
  std::string postal_code;
  std::string city;
  std::string country;  // ISO 3166-1 alpha-2
  std::string vat_id;
  std::string tax_number;
  std::string contact_name;
  std::string contact_phone;
  std::string contact_email;
  std::string iban;  // compact and in upper case, as written on invoices
  std::string bic;
  std::optional<std::int64_t> payment_terms_days;
};

// Checks the member "invoicing" of a settings input before it is stored: an object (or
// null) of the known members, texts where texts belong, a country code of ISO 3166-1, an
// IBAN with matching check digits, an e-mail address of the usual form. The failure
// (kInvalid) names the member: "invalid invoicing.iban: check digits do not match".
core::Status CheckInvoicingSettings(std::string_view settings);

// Checks the member "caldav" of a settings input before it is stored: a "url" that is given
// and not empty must be one the calendar client can call (clients::ParseCalDAVUrl). The
// failure (kInvalid) names the member: "invalid caldav.url: missing host".
core::Status CheckCalDAVSettings(std::string_view settings);

// Checks the member "conflict_check" of a settings input: an object (or null) whose
// "threshold", when given, is the least trigram similarity of a hit, a number from 0.05 to 1.
core::Status CheckConflictSettings(std::string_view settings);

// The stored member "invoicing"; members of another kind, or none, count as not given.
InvoicingSettings ReadInvoicingSettings(std::string_view settings);

// Whether the text is an officially assigned ISO 3166-1 alpha-2 code (upper case).
bool IsCountryCode(std::string_view code);

// Whether the text is one e-mail address of the usual form (local part, "@", dotted domain).
bool IsEmailAddress(std::string_view email);

// Whether the IBAN (spaces allowed between groups, letters in either case) has the form
// and the check digits of ISO 13616.
bool IsValidIban(std::string_view iban);

// The member "deadline_control" of the settings: whether a completion needs its proof, the
// pre-deadline of deadlines without a rule, and the firm's own pre-deadlines per rule.
struct DeadlineControlSettings {
  bool require_proof = false;
  std::optional<int> manual_pre_deadline_days;  // calendar days; none by default
  // Rule id (lower-case UUID text) -> days, counted as the rule counts them; null: none.
  std::map<std::string, std::optional<int>, std::less<>> pre_deadline_days;
};
inline constexpr int kMaxPreDeadlineDays = 365;

// Checks the member "deadline_control" of a settings input before it is stored: an object
// (or null) with "require_proof" a boolean, "manual_pre_deadline_days" a whole number of
// days from 0 to 365 or null, "pre_deadline_days" an object of rule ids to such numbers or
// null. The failure (kInvalid) names the member.
core::Status CheckDeadlineControlSettings(std::string_view settings);

// Every check above, in turn, on a whole settings document (a PUT's body, or a merged
// patch): the first failure, which names the member at fault.
core::Status CheckSettings(std::string_view settings);

// The stored member "deadline_control"; members of another kind count as not given.
DeadlineControlSettings ReadDeadlineControlSettings(std::string_view settings);

// The top-level member field when it is a JSON text, else "".
std::string ExtractSettingsField(std::string_view settings, std::string_view field);

}  // namespace services

#pragma once

#include <array>
#include <cstdint>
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

// The top-level member field when it is a JSON text, else "".
std::string ExtractSettingsField(std::string_view settings, std::string_view field);

}  // namespace services

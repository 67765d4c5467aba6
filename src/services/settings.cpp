#include "services/settings.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace services {
namespace {

using core::ErrorKind;
using core::json::Node;

constexpr std::string_view kPrefix = "enc:v1:";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Node* Member(const Node& obj, std::string_view name) {
  const Node* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == name) found = &v;  // the last of duplicate members counts
  }
  return found;
}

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
    int h = Hex(hex[2 * i]), l = Hex(hex[2 * i + 1]);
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

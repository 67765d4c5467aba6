#include "services/settings.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/json.hpp"

namespace services {
namespace {

using core::ErrorKind;
using core::json::Node;

constexpr std::string_view kPrefix = "enc:v1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Of duplicate members the last counts.
const Node* Member(const Node& obj, std::string_view name) { return obj.Find(name); }

// Members by name, the last duplicate winning, in ascending order.
std::map<std::string, const Node*> Sorted(const Node& obj) {
  std::map<std::string, const Node*> out;
  for (const auto& [k, v] : obj.members) out[k] = &v;
  return out;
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
  std::string buf(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(out, kNonceSize) != 1) {
    return core::Fail(ErrorKind::kInternal, "encrypting password: no random source");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plain.size()) != 1) {
    return core::Fail(ErrorKind::kInternal, "encrypting password failed");
  }
  return std::string(kPrefix) + core::Base64Encode(buf);
}

core::Result<std::string> SettingsCipher::Decrypt(std::string_view stored) const {
  if (!IsEncrypted(stored)) return std::string(stored);
  if (!key_) return core::Fail(ErrorKind::kInternal, "no settings encryption key configured");
  auto raw = core::Base64Decode(stored.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return core::Fail(ErrorKind::kInvalid, "decrypting password: malformed value");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(ct_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), in + kNonceSize + ct_len, kTagSize);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        in + kNonceSize, static_cast<int>(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
          1) {
    return core::Fail(ErrorKind::kInvalid, "decrypting password: authentication failed");
  }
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

std::string ExtractSettingsField(std::string_view settings, std::string_view field) {
  if (settings.empty()) return {};
  auto doc = core::json::Parse(settings);
  if (!doc || doc->kind != Node::Kind::kObject) return {};
  const Node* v = Member(*doc, field);
  return v && v->kind == Node::Kind::kString ? v->text : std::string();
}

}  // namespace services

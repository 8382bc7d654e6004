#include "page/link_signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "page/url_encoded.hpp"
#include "support/base64url.hpp"

namespace pw::page {
namespace {

constexpr std::size_t kSignatureBytes = 16;

std::string signatureWith(const std::string& secret, std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(id.data()),
       id.size(), digest, &length);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), kSignatureBytes));
}

}  // namespace

Result<LinkSigner> LinkSigner::FromSetting(std::string_view setting) {
  std::vector<std::string> secrets;
  while (!setting.empty()) {
    std::size_t space = setting.find(' ');
    std::string_view secret = setting.substr(0, space);
    setting = space == std::string_view::npos ? std::string_view() : setting.substr(space + 1);
    if (secret.empty()) continue;
    if (secret.size() < kMinLinkSecretBytes) {
      return Error{"secret number " + std::to_string(secrets.size() + 1) + " is shorter than " +
                   std::to_string(kMinLinkSecretBytes) + " bytes"};
    }
    secrets.emplace_back(secret);
  }
  if (secrets.empty()) return Error{"no secret"};
  return LinkSigner(std::move(secrets));
}

std::string LinkSigner::Sign(std::string_view id) const { return signatureWith(secrets_.front(), id); }

bool LinkSigner::Accepts(std::string_view id, std::string_view k) const {
  bool accepted = false;
  for (const std::string& secret : secrets_) {
    std::string expected = signatureWith(secret, id);
    // The length of a signature is no secret; its bytes are compared in constant time.
    if (k.size() == expected.size() && CRYPTO_memcmp(k.data(), expected.data(), expected.size()) == 0) {
      accepted = true;
    }
  }
  return accepted;
}

std::string LinkSignatureOf(std::string_view rawQuery) {
  for (auto& [name, value] : ParseURLEncoded(rawQuery)) {
    if (name == kLinkSignatureParameter) return std::move(value);
  }
  return {};
}

}  // namespace pw::page

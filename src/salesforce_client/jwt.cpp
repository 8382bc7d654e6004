#include "salesforce_client/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "support/base64url.hpp"
#include "support/json_writer.hpp"
#include "support/redactor.hpp"

namespace pw::salesforce_client {
namespace {

// An encrypted key would make OpenSSL ask for a pass phrase on the terminal: refuse instead.
int noPassphrase(char*, int, int, void*) { return -1; }

// A key file is a few kilobytes; a larger file is no key of ours.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

// The lines of the key itself (not the "-----BEGIN" ones) become secrets of the log.
void keepOutOfTheLog(std::string_view pem) {
  while (!pem.empty()) {
    std::size_t end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("-----") && line.find(':') == std::string_view::npos) log::AddSecret(line);
    pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
  }
}

// A private key that group or others can read is refused, as ssh refuses one. A credential that
// systemd hands over (LoadCredential=) is exempt: its folder is open to the service's user alone,
// and systemd may grant that user read access by an ACL, which shows as the group's bits.
std::optional<std::string> tooOpen(const std::string& path, std::FILE* file) {
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (credentials && *credentials && path.starts_with(std::string(credentials) + "/") &&
      path.find("/../") == std::string::npos) {
    return std::nullopt;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("can be read by group or others (mode ") + mode +
         "): a private key must be readable by its owner alone (chmod 600)";
}

}  // namespace

Result<PrivateKey> LoadPrivateKey(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error{"cannot be read: " + std::string(std::strerror(errno))};
  std::string pem(kMaxKeyFile + 1, '\0');
  pem.resize(std::fread(pem.data(), 1, pem.size(), file.get()));
  if (std::ferror(file.get())) return Error{"cannot be read: " + std::string(std::strerror(errno))};
  if (pem.size() > kMaxKeyFile) return Error{"holds no PEM private key (or an encrypted one)"};
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr;
  if (!raw) return Error{"holds no PEM private key (or an encrypted one)"};
  keepOutOfTheLog(pem);
  PrivateKey key;
  key.key_.reset(raw, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) return Error{"is not an RSA private key"};
  if (int bits = EVP_PKEY_get_bits(raw); bits < 2048) {
    return Error{"is an RSA key of " + std::to_string(bits) + " bits; 2048 or more are needed"};
  }
  if (std::optional<std::string> refusal = tooOpen(path, file.get())) return Error{std::move(*refusal)};
  return key;
}

Result<std::string> JWTAssertion(const JWTClaims& claims, const PrivateKey& key) {
  std::string payload = "{\"iss\":";
  json::AppendString(payload, claims.iss);
  payload += ",\"sub\":";
  json::AppendString(payload, claims.sub);
  payload += ",\"aud\":";
  json::AppendString(payload, claims.aud);
  payload += ",\"exp\":" + std::to_string(claims.exp) + "}";
  std::string signingInput = Base64UrlEncode(R"({"alg":"RS256"})") + "." + Base64UrlEncode(payload);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return Error{"the JWT could not be signed"};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    return Error{"the JWT could not be signed"};
  }
  signature.resize(length);
  return signingInput + "." + Base64UrlEncode(signature);
}

}  // namespace pw::salesforce_client

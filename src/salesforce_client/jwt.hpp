// The JWT bearer assertion of Salesforce's OAuth JWT flow, signed RS256 with the
// integration's RSA private key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/result.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace pw::salesforce_client {

// An RSA private key of 2048 bits or more, read once at start and only read afterwards.
class PrivateKey {
 public:
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend Result<PrivateKey> LoadPrivateKey(const std::string& path);
  std::shared_ptr<evp_pkey_st> key_;
};

// Reads a PEM private key. The error says what is wrong with the file (unreadable, not a
// private key, not RSA, too short) and never shows its content.
Result<PrivateKey> LoadPrivateKey(const std::string& path);

struct JWTClaims {
  std::string iss;       // the consumer key
  std::string sub;       // the user name
  std::string aud;       // the login host
  std::int64_t exp = 0;  // seconds since the epoch
};

// base64url(header) "." base64url(claims) "." base64url(RS256 signature), with the
// header {"alg":"RS256"}.
Result<std::string> JWTAssertion(const JWTClaims& claims, const PrivateKey& key);

}  // namespace pw::salesforce_client

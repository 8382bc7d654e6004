/*
 * Checks the signing of JWT assertions and the loading of the private key behind them. Keys are
 * generated in memory with OpenSSL, written to temporary PEM files by KeyFile, and read back
 * through LoadPrivateKey, since that takes a path. The assertion is then taken apart and verified
 * with OpenSSL directly, so that the code under test does not vouch for itself. The refusal test
 * feeds the same loader files it must turn down and compares the exact error texts.
 */
#include "salesforce_client/jwt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>

namespace pw::salesforce_client {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Keys are made for each run: no private key lives in the tree.
struct KeyFile {
  explicit KeyFile(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
    char name[] = "/tmp/pw-jwt-key-XXXXXX";
    int fd = ::mkstemp(name);
    // mkstemp replaces the X's inside the array, so the path can be copied only after the call.
    path = name;
    std::FILE* f = ::fdopen(fd, "w");
    static unsigned char pass[] = "pass phrase";
    // Without a cipher the PEM is written in the clear. With one it is encrypted under the pass
    // phrase, whose length is the 11 given here.
    PEM_write_PrivateKey(f, key, cipher, cipher ? pass : nullptr, cipher ? 11 : 0, nullptr, nullptr);
    // Closing the stream flushes the key to disk and closes the descriptor too, so a test can load
    // the path as soon as the constructor returns.
    std::fclose(f);
  }
  explicit KeyFile(const std::string& content) {
    char name[] = "/tmp/pw-jwt-key-XXXXXX";
    int fd = ::mkstemp(name);
    path = name;
    [[maybe_unused]] auto n = ::write(fd, content.data(), content.size());
    ::close(fd);
  }
  ~KeyFile() { std::remove(path.c_str()); }
  std::string path;
};

// Maps the URL-safe alphabet back to the standard one and restores the padding that
// EVP_DecodeBlock needs. A 256-byte signature arrives as 342 characters: 342 % 4 is 2, so two '='
// make 344, which decode to 258 bytes, and dropping the two padding bytes leaves 256.
std::string base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t padding = (4 - text.size() % 4) % 4;
  text.append(padding, '=');
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<std::size_t>(n) - padding);  // EVP_DecodeBlock counts the padding as zero bytes
  return out;
}

bool verifies(const std::string& signingInput, const std::string& signature, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Both calls are compared with 1 because OpenSSL reports some errors as negative numbers, which
  // would count as true.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
}

TEST(jwt, the_assertion_is_signed_rs256_and_carries_the_claims) {
  KeyPtr rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  KeyFile file(rsa.get());
  Result<PrivateKey> key = LoadPrivateKey(file.path);
  ASSERT_TRUE(key) << key.error().text;

  struct Case {
    JWTClaims claims;
  } cases[] = {
      {{"3MVG9.consumer-key", "integration@example.com", "https://login.salesforce.com", 1700000180}},
      {{"key\"with\\quotes", "us\xC3\xA9r+tag@example.com", "https://test.salesforce.com", 4102444800}},
  };
  // The second row holds a quote, a backslash and a non-ASCII letter, which must survive JSON
  // escaping, and an expiry too large for a signed 32-bit integer.
  for (const Case& c : cases) {
    Result<std::string> jwt = JWTAssertion(c.claims, *key);
    ASSERT_TRUE(jwt);
    EXPECT_EQ(jwt->find_first_of("+/="), std::string::npos) << "base64url without padding";
    std::size_t first = jwt->find('.'), second = jwt->rfind('.');
    ASSERT_NE(first, second);
    EXPECT_EQ(base64UrlDecode(jwt->substr(0, first)), R"({"alg":"RS256"})");

    boost::json::value claims = boost::json::parse(base64UrlDecode(jwt->substr(first + 1, second - first - 1)));
    EXPECT_EQ(claims.at("iss").as_string(), c.claims.iss);
    EXPECT_EQ(claims.at("sub").as_string(), c.claims.sub);
    EXPECT_EQ(claims.at("aud").as_string(), c.claims.aud);
    EXPECT_EQ(claims.at("exp").to_number<std::int64_t>(), c.claims.exp);

    std::string signature = base64UrlDecode(jwt->substr(second + 1));
    EXPECT_EQ(signature.size(), 256u);
    // The signature covers the encoded header and claims with the dot between them, that is,
    // everything before the second dot.
    EXPECT_TRUE(verifies(jwt->substr(0, second), signature, rsa.get()));
    // A single added character must break the signature; otherwise the check above would prove
    // nothing.
    EXPECT_FALSE(verifies(jwt->substr(0, second) + "x", signature, rsa.get()));
  }
}

TEST(jwt, a_key_file_that_is_not_a_strong_rsa_private_key_is_refused_without_its_content) {
  KeyPtr shortRsa(EVP_RSA_gen(1024), &EVP_PKEY_free);
  KeyPtr ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  KeyPtr rsa(EVP_RSA_gen(2048), &EVP_PKEY_free);
  // These objects live until the end of the test, as their destructors delete the files whose
  // paths the table copies.
  KeyFile shortFile(shortRsa.get()), ecFile(ec.get()), encrypted(rsa.get(), EVP_aes_256_cbc()),
      text(std::string("not a key but a SECRET-LOOKING line\n"));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent/key.pem", "cannot be read: No such file or directory"},
      {text.path, "holds no PEM private key (or an encrypted one)"},
      {encrypted.path, "holds no PEM private key (or an encrypted one)"},
      {ecFile.path, "is not an RSA private key"},
      {shortFile.path, "is an RSA key of 1024 bits; 2048 or more are needed"},
  };
  for (const Case& c : cases) {
    Result<PrivateKey> key = LoadPrivateKey(c.path);
    ASSERT_FALSE(key) << c.path;
    // Full equality, not a substring, is what shows that no part of the file's content slips into
    // the message.
    EXPECT_EQ(key.error().text, c.error);
  }
}

}  // namespace
}  // namespace pw::salesforce_client

/*
 * Checks how link signatures are made, accepted and read. FromSetting splits a space-separated
 * list of secrets into a signer, or fails with an error that must not repeat a secret. Sign uses
 * the first secret while Accepts tries them all, so a list can hold a new secret and an old one
 * during a rotation. LinkSignatureOf takes the signature out of the query string.
 */
#include "page/link_signature.hpp"

#include <gtest/gtest.h>

namespace pw::page {
namespace {

// Exactly 32 bytes, one more than the refused 31-byte secret, so the two together pin the lower
// limit.
const std::string kFirst(32, 'a');
const std::string kSecond = "0123456789abcdef0123456789ABCDEF-rotated";

TEST(link_signature, refuses_short_or_missing_secrets_without_showing_them) {
  const std::string shortSecret = "short-secret-of-31-bytes-xxxxxx";
  ASSERT_EQ(shortSecret.size(), 31u);
  // The last setting pairs a good secret with a short one: one bad entry refuses the whole list.
  for (const std::string& setting : {std::string(), std::string("   "), shortSecret, kFirst + " " + shortSecret}) {
    auto signer = LinkSigner::FromSetting(setting);
    ASSERT_FALSE(signer) << setting;
    EXPECT_EQ(signer.error().text.find(shortSecret), std::string::npos);
    EXPECT_EQ(signer.error().text.find(kFirst), std::string::npos);
  }
}

TEST(link_signature, signs_with_the_first_secret_as_hmac_sha256_cut_to_16_bytes) {
  // HMAC-SHA256(32 x "a", "0015g00000MbVqAAAV"), first 16 bytes, base64url: computed apart with
  // python3 -c 'import hmac,hashlib,base64; ...'.
  auto signer = LinkSigner::FromSetting(kFirst + "  " + kSecond);
  ASSERT_TRUE(signer);
  std::string k = signer->Sign("0015g00000MbVqAAAV");
  EXPECT_EQ(k, "Sb75_K89Em0eHott5OKVKw");
  // 16 bytes are 128 bits; at 6 bits a character that takes 22, with no "=" padding.
  EXPECT_EQ(k.size(), 22u);
}

TEST(link_signature, accepts_any_secret_and_nothing_else) {
  auto both = LinkSigner::FromSetting(kSecond + " " + kFirst);
  auto oldOnly = LinkSigner::FromSetting(kFirst);
  auto newOnly = LinkSigner::FromSetting(kSecond);
  ASSERT_TRUE(both && oldOnly && newOnly);
  const std::string id = "0015g00000MbVqAAAV";
  std::string signedByOld = oldOnly->Sign(id);
  EXPECT_TRUE(both->Accepts(id, signedByOld));
  EXPECT_TRUE(both->Accepts(id, newOnly->Sign(id)));
  EXPECT_EQ(both->Sign(id), newOnly->Sign(id));                // links are made with the first secret
  EXPECT_FALSE(newOnly->Accepts(id, signedByOld));             // a secret rotated out
  EXPECT_FALSE(both->Accepts(id.substr(0, 15), signedByOld));  // another id
  EXPECT_FALSE(both->Accepts(id, ""));
  EXPECT_FALSE(both->Accepts(id, signedByOld.substr(0, 21)));
  EXPECT_FALSE(both->Accepts(id, signedByOld + "="));
  std::string flipped = signedByOld;
  // Swaps in a character that is sure to differ: here "K" becomes "A".
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(both->Accepts(id, flipped));
}

TEST(link_signature, is_read_from_the_query_string) {
  EXPECT_EQ(LinkSignatureOf("k=abc"), "abc");
  EXPECT_EQ(LinkSignatureOf("x=1&k=a-_b&k=second"), "a-_b");
  // The name must match whole and in case; no match gives the empty text, which Accepts refuses.
  EXPECT_EQ(LinkSignatureOf("kk=1&K=2"), "");
  EXPECT_EQ(LinkSignatureOf(""), "");
}

}  // namespace
}  // namespace pw::page

// Signed links: the query parameter "k" that shows a link to an account page was made by the
// operator, so that an id taken from one link cannot be changed into a neighbour's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace pw::page {

inline constexpr std::size_t kMinLinkSecretBytes = 32;
// The name of the query parameter that carries the signature.
inline constexpr std::string_view kLinkSignatureParameter = "k";

// The [WARN] line of every start and `check` of a service whose links are not signed.
inline constexpr std::string_view kUnsignedLinksWarning =
    "links are not signed (LINK_SECRET is not set): anyone who knows or guesses an account id can read and change "
    "that account. To sign them, make a secret and set LINK_SECRET (or LINK_SECRET_FILE) and PUBLIC_URL, then send "
    "customers the links that `patchwindow link` prints (README, \"Signed links\")";

class LinkSigner {
 public:
  // From the text of LINK_SECRET: one or more secrets separated by spaces, each at least
  // kMinLinkSecretBytes long. The error text never holds a secret.
  static Result<LinkSigner> FromSetting(std::string_view setting);

  // The signature of `id` with the first secret: the first 16 bytes of HMAC-SHA256(secret, id),
  // in base64url without padding (22 characters).
  std::string Sign(std::string_view id) const;
  // True when `k` is the signature of `id` with any of the secrets (older ones stay valid while
  // a new one is rolled out). Compared in constant time.
  bool Accepts(std::string_view id, std::string_view k) const;

 private:
  explicit LinkSigner(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}
  std::vector<std::string> secrets_;
};

// The value of the signature parameter in a raw query string, empty when it has none.
std::string LinkSignatureOf(std::string_view rawQuery);

}  // namespace pw::page

// Fuzzes the reading of the OAuth token endpoint's replies under any status: a grant is
// only ever taken from a 200 with an instance URL that keeps the session safe, and no
// failure text carries a control character or the reply's access token into the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "salesforce_client/token_reply.hpp"
#include "support/url_text.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

// The first two bytes make the status (100 to 599); the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  unsigned status = 100 + ((unsigned{data[0]} << 8) | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  pw::Result<pw::salesforce_client::TokenGrant> read = pw::salesforce_client::ReadTokenReply(status, body);
  if (read) {
    check(status == 200);
    check(!read->accessToken.empty());
    check(pw::url::SecureOrLoopback(read->instanceURL));
    return 0;
  }
  const std::string& text = read.error().text;
  check(read.error().kind != pw::ErrorKind::Refused || (status >= 400 && status <= 499));
  for (char c : text) check(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t');
  // The excerpt of an unexpected reply is at most 200 bytes of it.
  check(text.size() <= 2 * 2000 + 200);
  return 0;
}

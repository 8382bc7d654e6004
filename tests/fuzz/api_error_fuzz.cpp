// Fuzzes the reading of Salesforce's error replies (a JSON list of errors, a SOAP fault, or
// anything else) under any status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "salesforce_client/client.hpp"
#include "support/log_text.hpp"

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
  pw::salesforce_client::SalesforceAPIError error = pw::salesforce_client::ParseAPIError(status, body);
  check(error.status == status);
  // Either the error was read from the body, and its text says so, or the text is the body
  // as a log line may show it.
  if (error.text != pw::log::ReplyExcerpt(body)) {
    check(error.text.starts_with(pw::salesforce_client::kLogTag));
    check(error.text.find("http code: " + std::to_string(status)) != std::string::npos);
    check(error.text.find(pw::log::ReplyExcerpt(error.errorMessage)) != std::string::npos);
  } else {
    check(error.errorCode.empty() || error.text.starts_with(pw::salesforce_client::kLogTag));
  }
  // No control character but line feed and tab reaches a log line from a reply.
  for (char c : error.text) check(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t');
  return 0;
}

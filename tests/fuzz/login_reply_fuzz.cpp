// Fuzzes the reading of Salesforce's login replies: the XML reader, the scan for the first
// element, the fault reader, and the instance URL taken from the reply's server URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "salesforce_client/client.hpp"
#include "salesforce_client/soap_reader.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // The element is a piece of the body itself, from its "<" to its ">".
  if (std::optional<std::string_view> element = pw::salesforce_client::FirstElement(body)) {
    check(element->data() >= body.data() && element->data() + element->size() <= body.data() + body.size());
    check(element->size() >= 3 && element->front() == '<' && element->back() == '>');
  }

  if (auto reply = pw::salesforce_client::ReadLoginReply(body)) {
    std::string instance = pw::salesforce_client::InstanceURLFrom(reply->serverUrl);
    check(instance == "Failed to parse URL input" || instance.find("://") != std::string::npos);
  } else {
    check(!reply.error().text.empty());
  }
  (void)pw::salesforce_client::ReadSoapFault(body);

  std::string instance = pw::salesforce_client::InstanceURLFrom(body);
  check(instance == "Failed to parse URL input" || instance.find("://") != std::string::npos);
  return 0;
}

// Fuzzes the reading of a record: a logged-in client fetches an Account whose body is the
// input, then writes the record back. The update always sends JSON that parses strictly and
// leaves out the fields an update must never send.
#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fakes/fake_transport.hpp"
#include "salesforce_client/client.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// The body the next GET answers with; PATCH answers 204 with no body, as Salesforce does.
std::string_view gFetched;

std::shared_ptr<pw::fakes::FakeTransport> transport() {
  static auto fake = std::make_shared<pw::fakes::FakeTransport>([](const pw::outbound::OutgoingRequest& request) {
    if (request.method == "PATCH") return pw::Result<pw::outbound::Reply>(pw::outbound::Reply{204, "", {}});
    return pw::Result<pw::outbound::Reply>(pw::outbound::Reply{200, std::string(gFetched), {}});
  });
  return fake;
}

const pw::salesforce_client::SalesforceClient& client() {
  static const pw::salesforce_client::SalesforceClient logged = [] {
    pw::log::SetSinkForTesting([](std::string_view) {});  // the client logs every failure
    auto fake = transport();
    fake->Reply(200, pw::fakes::ReadTestData("soap-login-success.xml"));
    auto made = pw::salesforce_client::NewSalesforceClient("https://login.salesforce.com", "fuzz", "51.0", fake);
    if (!pw::fakes::Await(made.LoginWithPassword("user@example.com", "password", "token"))) std::abort();
    return made;
  }();
  return logged;
}

void checkUpdateBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  check(!ec && parsed.is_object());
  for (const auto& member : parsed.get_object()) {
    std::string_view name = member.key();
    check(name != "attributes" && name != "Id");
    check(std::find(pw::salesforce_client::ExcludedUpdateFields.begin(),
                    pw::salesforce_client::ExcludedUpdateFields.end(),
                    name) == pw::salesforce_client::ExcludedUpdateFields.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pw::salesforce_client::SalesforceClient& sf = client();
  auto fake = transport();
  gFetched = std::string_view(reinterpret_cast<const char*>(data), size);
  fake->requests.clear();

  pw::Result<pw::salesforce_client::SalesforceRecord> record =
      pw::fakes::Await(sf.FetchRecord("Account", "001D000000K0fXOIAZ"));
  if (!record) return 0;
  checkUpdateBody(record->UpdateBody());
  bool sent = pw::fakes::Await(sf.UpdateRecord(*record)).has_value();
  check(sent == (!record->ObjectType().empty() && !record->RecordId().empty()));
  if (sent) {
    check(fake->requests.size() == 2 && fake->requests.back().method == "PATCH");
    check(fake->requests.back().body.has_value());
    checkUpdateBody(*fake->requests.back().body);
  }
  return 0;
}

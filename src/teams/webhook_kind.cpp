#include "teams/webhook_kind.hpp"

#include <array>
#include <string>

#include "support/url_text.hpp"

namespace pw::teams {
namespace {

// The host is the one libcurl connects to: a name such as "prod-1.logic.azure.com.evil.example"
// or "127.0.0.1.nip.io" is judged by its real last labels.
bool under(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

NoticeFormat FormatForHost(std::string_view url) {
  constexpr std::array<std::string_view, 3> kWorkflowsDomains = {"logic.azure.com", "powerplatform.com",
                                                                 "powerautomate.com"};
  std::optional<std::string> host = url::Host(url);
  if (!host) return NoticeFormat::Connector;
  for (std::string_view domain : kWorkflowsDomains) {
    if (under(*host, domain)) return NoticeFormat::Workflows;
  }
  return NoticeFormat::Connector;
}

bool RetiredConnector(std::string_view url) {
  std::optional<std::string> host = url::Host(url);
  return host && (*host == "outlook.office.com" || under(*host, "webhook.office.com"));
}

}  // namespace pw::teams

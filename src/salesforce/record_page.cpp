#include "salesforce/record_page.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace pw::salesforce {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kMyDomain = ".my.salesforce.com";
constexpr std::string_view kSandbox = ".sandbox";

// A My Domain name is made of letters, digits and hyphens ("acme", "acme--uat").
bool domainName(std::string_view name) {
  return !name.empty() && name.front() != '-' && name.back() != '-' &&
         std::all_of(name.begin(), name.end(), [](char c) { return ascii::IsAlnum(c) || c == '-'; });
}

bool recordID(std::string_view id) {
  return (id.size() == 15 || id.size() == 18) && std::all_of(id.begin(), id.end(), ascii::IsAlnum);
}

}  // namespace

std::string LightningRecordURL(std::string_view instanceURL, std::string_view accountID) {
  if (!recordID(accountID)) return {};
  std::string lowered = ascii::ToLower(instanceURL);
  std::string_view host = lowered;
  if (host.ends_with('/')) host.remove_suffix(1);
  if (!host.starts_with(kScheme) || !host.ends_with(kMyDomain)) return {};
  host.remove_prefix(kScheme.size());
  host.remove_suffix(kMyDomain.size());
  const bool sandbox = host.ends_with(kSandbox);
  if (sandbox) host.remove_suffix(kSandbox.size());
  // A sandbox's name is the org's and the sandbox's, joined by "--".
  if (!domainName(host) || sandbox != (host.find("--") != std::string_view::npos)) return {};
  std::string url(kScheme);
  url += host;
  if (sandbox) url += kSandbox;
  url += ".lightning.force.com/lightning/r/Account/";
  url += accountID;
  url += "/view";
  return url;
}

}  // namespace pw::salesforce

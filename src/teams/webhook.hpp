// A Teams webhook's address: its URL, whose path is the webhook's secret, and what the log and
// the error texts may show of it instead.
#pragma once

#include <string>
#include <string_view>

#include "support/redactor.hpp"

namespace pw::teams {

// The webhook address as the log may show it: scheme "://" host[:port], never the path,
// which is the webhook's secret.
std::string RedactedAddress(std::string_view url);

class Webhook {
 public:
  explicit Webhook(std::string url);

  const std::string& URL() const { return url_; }
  // RedactedAddress(URL()).
  const std::string& Address() const { return address_; }
  // `text` with the URL, in every form a peer may echo it in, shown as its address, and its
  // path and query taken out.
  std::string Scrubbed(std::string text) const;

 private:
  std::string url_;
  std::string address_;
  log::Redactor secret_;
};

}  // namespace pw::teams

#include "teams/webhook.hpp"

#include <boost/url/parse.hpp>

#include "support/url_text.hpp"

namespace pw::teams {

std::string RedactedAddress(std::string_view url) { return url::SchemeHostPort(url).value_or("(unparsable URL)"); }

Webhook::Webhook(std::string url) : url_(std::move(url)), address_(RedactedAddress(url_)) {
  // The whole URL first (the longer form goes first), then what is left of its secret parts.
  secret_.Add(url_, address_);
  if (auto parsed = boost::urls::parse_uri_reference(url_)) {
    if (std::string_view path = parsed->encoded_path(); path.size() > 1) secret_.Add(path, "");
    secret_.Add(parsed->encoded_query(), "");
  }
}

std::string Webhook::Scrubbed(std::string text) const {
  secret_.Scrub(text);
  return text;
}

}  // namespace pw::teams

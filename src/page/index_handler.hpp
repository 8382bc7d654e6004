// The page behind "/{id}" and "/": a GET shows the customer's account, a POST records
// the chosen schedule in Salesforce and tells the Teams channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "page/index_response.hpp"
#include "page/link_signature.hpp"
#include "page/lookup_limiter.hpp"
#include "salesforce/session.hpp"
#include "support/http_client.hpp"
#include "teams/notice.hpp"
#include "template/template.hpp"
#include "web/http_types.hpp"

namespace pw::page {

// The shipped page loads its style sheet and nothing else, and posts only to itself.
inline constexpr std::string_view kDefaultContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

struct PageContext {
  std::string appName;
  const tmpl::TemplateSet* tpl = nullptr;
  salesforce::LoginSettings login;
  std::string teamsURLNotif;
  salesforce::SalesforceSession* session = nullptr;
  std::shared_ptr<http::Transport> transport;  // for the Teams notice
  teams::NoticeFormat teamsFormat = teams::NoticeFormat::Connector;
  teams::Outbox* outbox = nullptr;  // where a notice goes when its first try fails for a passing reason
  // Signed links: none when they are off and an id alone opens its page.
  std::shared_ptr<const LinkSigner> signer{};
  // Failed lookups per client: none when the limit is off.
  std::shared_ptr<FailedLookupLimiter> limiter{};
  std::string contentSecurityPolicy = std::string(kDefaultContentSecurityPolicy);
};

enum class Flow { None, Get, Post };

// Which flow a request runs: only GET and POST (case-sensitive) of an id of 15 to 18
// bytes other than "favicon.ico".
Flow AcceptedFlow(std::string_view method, std::string_view id);

// The page for one request: the flow of an accepted GET or POST, then template "base".
// The flow's lookup is abandoned at the request's deadline; a write, once sent, runs to its
// end and its notice is posted. An accepted request is not looked up when its client has
// failed too many lookups of late (429 and the base page), when its link's signature is
// refused (the base page, as for an unknown id), or when nobody waits for it any more; an
// unknown id and a refused signature count as failed lookups of the client. Every response
// carries the page's security headers.
boost::asio::awaitable<web::Response> ServeIndex(const PageContext& context, const web::Request& r, std::string_view id,
                                                 web::BodySource& body);

// The two flows fill `results` and give false when the lookup failed (it is logged and counted).
// GET: looks the account up.
boost::asio::awaitable<bool> GetFlow(const PageContext& context, std::string_view id,
                                     salesforce_client::Deadline deadline, IndexResponse& results);
// POST: looks the account up and only then reads the body; a valid schedule is written to the
// account (renewing an ended session once) and the Teams notice is posted, also when the write
// was refused.
boost::asio::awaitable<bool> PostFlow(const PageContext& context, const web::Request& r, std::string_view id,
                                      web::BodySource& body, IndexResponse& results);

class IndexHandler final : public web::PageHandler {
 public:
  explicit IndexHandler(PageContext context) : context_(std::move(context)) {}
  // Only a request that will be looked up: a refused or limited one runs no flow.
  bool RunsFlow(const web::Request& request, std::string_view id) const override;
  boost::asio::awaitable<web::Response> Serve(const web::Request& request, std::string_view id,
                                              web::BodySource& body) const override {
    return ServeIndex(context_, request, id, body);
  }
  // A short French text asking to come back in a few seconds.
  web::Response Busy() const override;

 private:
  PageContext context_;
};

}  // namespace pw::page

// The page behind "/{id}" and "/": a GET shows the customer's account, a POST records
// the chosen schedule in Salesforce and tells the Teams channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "salesforce/session.hpp"
#include "support/http_client.hpp"
#include "support/template.hpp"
#include "teams/notice.hpp"
#include "web/http_types.hpp"

namespace pw::page {

struct PageContext {
  std::string appName;
  const tmpl::TemplateSet* tpl = nullptr;
  salesforce::LoginSettings login;
  std::string teamsURLNotif;
  salesforce::SalesforceSession* session = nullptr;
  std::shared_ptr<http::Transport> transport;  // for the Teams notice
  teams::NoticeFormat teamsFormat = teams::NoticeFormat::Connector;
  teams::Outbox* outbox = nullptr;  // where a notice goes when its first try fails for a passing reason
};

enum class Flow { None, Get, Post };

// Which flow a request runs: only GET and POST (case-sensitive) of an id of 15 to 18
// bytes other than "favicon.ico".
Flow AcceptedFlow(std::string_view method, std::string_view id);

// The page for one request: the flow of an accepted GET or POST, then template "base".
// The flow's lookup is abandoned at the request's deadline; a write, once sent, runs to its
// end and its notice is posted.
boost::asio::awaitable<web::Response> indexHandler(const PageContext& context, const web::Request& r,
                                                   std::string_view id, web::BodySource& body);

class IndexHandler final : public web::PageHandler {
 public:
  explicit IndexHandler(PageContext context) : context_(std::move(context)) {}
  bool RunsFlow(const web::Request& request, std::string_view id) const override {
    return AcceptedFlow(request.method, id) != Flow::None;
  }
  boost::asio::awaitable<web::Response> Serve(const web::Request& request, std::string_view id,
                                              web::BodySource& body) const override {
    return indexHandler(context_, request, id, body);
  }

 private:
  PageContext context_;
};

}  // namespace pw::page

// The page behind "/{id}" and "/": a GET shows the customer's account, a POST records
// the chosen schedule in Salesforce and tells the Teams channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "choices/choice_outbox.hpp"
#include "page/calendar.hpp"
#include "page/index_response.hpp"
#include "page/link_signature.hpp"
#include "page/page_guards.hpp"
#include "salesforce/session.hpp"
#include "support/replaceable.hpp"
#include "teams/notifier.hpp"
#include "template/template.hpp"
#include "web/http_types.hpp"

namespace pw::page {

// The shipped page loads its style sheet and its one script, which shows the times in the
// visitor's own zone, from the service alone, and posts only to itself. Its script fetches
// nothing, but a page that may fetch nothing of its own site hides "/robots.txt" from the audit
// tools that read it from inside the page (Lighthouse), hence connect-src 'self'.
inline constexpr std::string_view kDefaultContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// How long a busy page asks clients to wait before they try again.
inline constexpr std::chrono::seconds kBusyRetryAfter{5};

// What the page works with; the session and the notifier are the start-up's, and outlive it.
struct PageContext {
  std::string appName;
  std::shared_ptr<const tmpl::TemplateSet> tpl;
  salesforce::SalesforceSession* session = nullptr;  // every exchange with Salesforce
  teams::Notifier* notifier = nullptr;               // every notice to the Teams channel
  // The choices Salesforce could not take yet; none keeps none (a refused write is not recorded).
  choices::ChoiceOutbox* choices = nullptr;
  // Signed links: none when they are off and an id alone opens its page.
  std::shared_ptr<const LinkSigner> signer{};
  // The limits and their counts, shared by every request.
  std::shared_ptr<PageGuards> guards = std::make_shared<PageGuards>();
  // The page's headers: its Content-Security-Policy.
  std::string contentSecurityPolicy = std::string(kDefaultContentSecurityPolicy);
  // The zone that the schedules' hours are given in, and the length of the window in a calendar.
  CalendarOptions calendar{};
};

enum class Flow { None, Get, Post };

// What the per-account tables key an id by: its first 15 characters, which an 18-character id
// shares with the 15-character form of the same account.
std::string AccountKey(std::string_view id);

// Which flow a request runs: only GET and POST (case-sensitive) of an id of 15 to 18
// bytes other than "favicon.ico".
Flow AcceptedFlow(std::string_view method, std::string_view id);

// How a flow ended, for what the page shows and what the failed-lookup limit charges.
enum class Outcome {
  Found,        // the account was found (whatever became of a choice)
  NotFound,     // Salesforce has no such account: the only outcome charged as a failed lookup
  Unavailable,  // Salesforce could not be asked or did not answer: the page says so
  Busy,         // the request body could not be held in memory now: 503
};

// The page for one request, everything about it decided here once: an accepted GET or POST
// runs its flow, then template "base" is rendered. An id that ends in web::kCalendarPath asks for
// that account's calendar file instead: a GET alone, which runs the GET flow under the same
// limits as the page and answers "text/calendar", or a short French text where the page would
// show a state of its own (no account, no weekly window, a limit, an outage). Before any Salesforce call, in order: the
// client's page rate (429), the link's signature (refused: the base page, charged as a failed
// lookup), the client's failed lookups unless the signature verified (429), the failed lookups
// of all clients unless the signature verified or the account was found of late (503, the
// unavailable state, nothing charged), the account's reads (429, the unavailable state), the
// flows at once in all (503) and per client (429), and a request nobody waits for any more
// (503). A flow's lookup is abandoned at the request's deadline; a write, once sent, runs to its
// end and its notice is posted. Every response carries the page's security headers. What the
// handler leaves of the body unread is the server's.
boost::asio::awaitable<web::Response> ServeIndex(const PageContext& context, const web::Request& r, std::string_view id,
                                                 web::BodySource& body);

// The texts of the staff's notice of the account's choice (template "teams-message", which also
// sees `previous` as .PreviousPatchUpdatePreference): as rendered, and for the Workflows card
// with every value escaped for Markdown. None when the template fails.
std::optional<teams::NoticeTexts> NoticeText(const PageContext& context, const salesforce::Account& account,
                                             std::string_view previous);

class Grant;

// The two flows fill `results`. With a `grant` of the shared limits, its lookup's call, write and
// write's call are the ones it was given; without, the instance's own guards decide them.
// GET: looks the account up.
boost::asio::awaitable<Outcome> GetFlow(const PageContext& context, std::string_view id,
                                        salesforce_client::Deadline deadline, IndexResponse& results,
                                        Grant* grant = nullptr);
// POST: looks the account up and only then reads the body; a valid schedule is written to the
// account (renewing an ended session once) within the account's write limit, and the Teams
// notice is posted, also when the write was refused.
boost::asio::awaitable<Outcome> PostFlow(const PageContext& context, const web::Request& r, std::string_view id,
                                         web::BodySource& body, IndexResponse& results, Grant* grant = nullptr);

// The page with the context of the moment: a reload replaces the context for the requests that
// follow, while those under way keep the one they began with.
class IndexHandler final : public web::PageHandler {
 public:
  explicit IndexHandler(PageContext context) : context_(std::make_shared<const PageContext>(std::move(context))) {}
  boost::asio::awaitable<web::Response> Serve(const web::Request& request, std::string_view id,
                                              web::BodySource& body) const override {
    std::shared_ptr<const PageContext> context = Current();
    co_return co_await ServeIndex(*context, request, id, body);
  }

  std::shared_ptr<const PageContext> Current() const { return context_.Get(); }
  void Reload(PageContext context) { context_.Replace(std::make_shared<const PageContext>(std::move(context))); }

 private:
  Replaceable<PageContext> context_;
};

}  // namespace pw::page

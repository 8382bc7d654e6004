#include "page/index_handler.hpp"

#include <algorithm>
#include <optional>

#include "metrics/metrics.hpp"
#include "page/index_response.hpp"
#include "page/shared_limits.hpp"
#include "salesforce/schedule.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/percent_encoding.hpp"
#include "web/client_key.hpp"
#include "web/mime_sniff.hpp"
#include "web/router.hpp"

namespace pw::page {
namespace {

void addPageHeaders(const PageContext& context, web::Response& response) {
  // The link is a credential: it must not leak to other sites, no shared cache may keep an
  // account's page, and no search engine may index it or follow its links.
  response.headers.reserve(response.headers.size() + 7);  // these and a Retry-After
  web::AddNosniff(response.headers);
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Robots-Tag", "noindex, nofollow");
  response.headers.emplace_back("Content-Security-Policy", context.contentSecurityPolicy);
}

web::Response render(const PageContext& context, IndexResponse results) {
  // The shipped page comes to some 3.3 KB: it is written into one allocation, not grown into it.
  constexpr std::size_t kUsualPage = 4096;
  results.TimeZone = context.calendar.timeZone;
  results.TimeZoneLabel = ZoneLabel(context.calendar.timeZone);
  std::string buf;
  buf.reserve(kUsualPage);
  web::Response response;
  if (auto rendered = context.tpl->Execute("base", tmpl::Value(results), buf, tmpl::Escape::Html); !rendered) {
    // Nothing of a half-rendered page reaches the client.
    response = web::PlainError(500, rendered.error().text);
  } else {
    if (!buf.empty()) response.headers.emplace_back("Content-Type", std::string(web::SniffContentType(buf)));
    response.body = std::move(buf);
  }
  addPageHeaders(context, response);
  return response;
}

// What a request asks for: the account's page, or its calendar file.
enum class Target { Page, Calendar };

// A calendar request's answer where the page would show one of its states: a short French text.
web::Response calendarText(const PageContext& context, unsigned status, std::string_view text) {
  web::Response response = web::PlainError(status, text);
  addPageHeaders(context, response);
  return response;
}

constexpr std::string_view kCalendarInvalidLink =
    "Lien non valide : ce lien ne m\xC3\xA8ne \xC3\xA0 aucun compte. V\xC3\xA9rifiez que vous avez ouvert le lien "
    "complet re\xC3\xA7u par e-mail.";
constexpr std::string_view kCalendarUnavailable =
    "Service momentan\xC3\xA9ment indisponible : merci de r\xC3\xA9"
    "essayer un peu plus tard.";

// The base page, or for a calendar the invalid link's text (404): no account behind the link.
web::Response invalidLink(const PageContext& context, Target target) {
  if (target == Target::Calendar) return calendarText(context, 404, kCalendarInvalidLink);
  return render(context, BaseIndexResponse(context.appName));
}

// The account's links as its page shows them: its path, with "k" when the link is signed, and
// its calendar file when the schedule is a weekly window.
void linkAccount(std::string_view id, std::string_view signature, IndexResponse& results) {
  if (!results.Found && !results.Success) return;
  const std::string path = "/" + url::PercentEncode(id);
  const std::string query = signature.empty() ? std::string() : "?k=" + url::PercentEncode(signature);
  results.PageURL = path + query;
  results.Schedule = results.Success ? results.Recorded : results.Account.PatchUpdatePreference;
  if (auto window = WindowOf(results.Schedule)) {
    results.CalendarURL = path + std::string(web::kCalendarPath) + query;
    results.WindowWeekday = window->weekday;
    results.WindowTime = window->Time();
  }
}

// The account's calendar file after its GET flow, or the text of the state the page would show.
web::Response calendar(const PageContext& context, Outcome outcome, const IndexResponse& results) {
  switch (outcome) {
    case Outcome::Found: break;
    case Outcome::NotFound: return calendarText(context, 404, kCalendarInvalidLink);
    case Outcome::Unavailable:
    case Outcome::Busy: return calendarText(context, 503, kCalendarUnavailable);
  }
  const salesforce::Account& account = results.Account;
  std::optional<WeeklyWindow> window = WindowOf(account.PatchUpdatePreference);
  if (!window) {
    // A schedule of no strategy, none yet, or a text the page does not offer: no window to keep.
    return calendarText(context, 404,
                        "Aucune plage hebdomadaire de mise \xC3\xA0 jour n'est enregistr\xC3\xA9"
                        "e pour ce compte : il n'y a rien \xC3\xA0 ajouter \xC3\xA0 un agenda.");
  }
  CalendarEvent event{AccountKey(account.ID), account.Name, account.PatchUpdatePreference, *window};
  Result<std::string> file = CalendarFile(context.calendar, event, std::chrono::system_clock::now());
  if (!file) {
    log::Error("[ERROR]", file.error().text);
    return calendarText(context, 500, "500 Internal Server Error");
  }
  web::Response response;
  response.headers.emplace_back("Content-Type", "text/calendar; charset=utf-8");
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"plage-de-mise-a-jour.ics\"");
  response.body = std::move(*file);
  addPageHeaders(context, response);
  return response;
}

// The base page with status 429: the client has made too many requests of late.
web::Response limited(const PageContext& context, std::chrono::seconds retryAfter, Target target) {
  metrics::CountFlow(metrics::FlowOutcome::Limited);
  // Either answer is made as a 200, which becomes the 429 below (a failed rendering stays a 500).
  web::Response response = target == Target::Calendar
                               ? calendarText(context, 200,
                                              "Trop de demandes en peu de temps : merci de r\xC3\xA9"
                                              "essayer dans quelques instants.")
                               : render(context, BaseIndexResponse(context.appName));
  if (response.status == 200) {
    response.status = 429;
    response.headers.emplace_back("Retry-After", std::to_string(std::max<long>(retryAfter.count(), 1)));
  }
  return response;
}

// A short French text asking to come back in a few seconds.
web::Response busy(const PageContext& context) {
  web::Response response =
      web::PlainError(503, "Le service est momentanément très sollicité. Merci de réessayer dans quelques secondes.");
  addPageHeaders(context, response);
  response.headers.emplace_back("Retry-After", std::to_string(kBusyRetryAfter.count()));
  return response;
}

// The unavailable state, with `status` and Retry-After: a budget that the client does not hold
// alone is spent (the account's, or the one all failed lookups share), so the link may well
// be valid.
web::Response unavailable(const PageContext& context, unsigned status, std::chrono::seconds retryAfter, Target target) {
  metrics::CountFlow(metrics::FlowOutcome::Limited);
  IndexResponse results = BaseIndexResponse(context.appName);
  results.Unavailable = true;
  web::Response response = target == Target::Calendar ? calendarText(context, 200, kCalendarUnavailable)
                                                      : render(context, std::move(results));
  if (response.status == 200) {
    response.status = status;
    response.headers.emplace_back("Retry-After", std::to_string(std::max<long>(retryAfter.count(), 1)));
  }
  return response;
}

// The tokens of the failed lookups (the client's, and the one all clients share), taken before
// a lookup and given back unless Salesforce says that there is no such account: concurrent
// lookups can never overdraw the limits.
class FailedLookupReservation {
 public:
  FailedLookupReservation() = default;
  FailedLookupReservation(const FailedLookupReservation&) = delete;
  FailedLookupReservation& operator=(const FailedLookupReservation&) = delete;
  ~FailedLookupReservation() {
    if (perClient_) perClient_->Give(*client_);
    if (shared_) shared_->Give();
  }
  void TakenFrom(TokenBuckets& perClient, const std::string& client) {
    perClient_ = &perClient;
    client_ = &client;
  }
  void TakenFrom(SharedBucket& shared) { shared_ = &shared; }
  void Charge() {
    perClient_ = nullptr;
    shared_ = nullptr;
  }

 private:
  TokenBuckets* perClient_ = nullptr;
  const std::string* client_ = nullptr;
  SharedBucket* shared_ = nullptr;
};

}  // namespace

std::string AccountKey(std::string_view id) { return std::string(id.substr(0, 15)); }

Flow AcceptedFlow(std::string_view method, std::string_view id) {
  if (!web::IsAccountLink(method, id)) return Flow::None;
  return method == "GET" ? Flow::Get : Flow::Post;
}

boost::asio::awaitable<web::Response> ServeIndex(const PageContext& context, const web::Request& r, std::string_view id,
                                                 web::BodySource& body) {
  Target target = Target::Page;
  if (id.ends_with(web::kCalendarPath)) {
    target = Target::Calendar;
    id.remove_suffix(web::kCalendarPath.size());
  }
  Flow flow = AcceptedFlow(r.method, id);
  if (target == Target::Calendar && flow != Flow::Get) {
    if (r.method != "GET" && web::IsAccountLink("GET", id)) {
      web::Response response = calendarText(context, 405, "405 Method Not Allowed");
      response.headers.emplace_back("Allow", "GET");
      co_return response;
    }
    co_return invalidLink(context, target);
  }
  if (flow == Flow::None) co_return render(context, BaseIndexResponse(context.appName));
  PageGuards& guards = *context.guards;
  const std::string client = web::ClientKey(r.remote);
  const std::string account = AccountKey(id);
  FailedLookupReservation reserved;
  std::optional<Grant> grant;
  // A link whose signature verifies is never charged as a failed lookup, so that others'
  // mistakes behind the same address cannot lock its customer out.
  bool signedLink = false;
  std::string signature;
  if (context.signer) signature = LinkSignatureOf(r.rawQuery);
  // With shared limits, the same checks in the same order, all in one call; the instance's own
  // buckets decide when the shared ones cannot be reached.
  std::optional<Admission> admission;
  if (guards.shared) {
    AdmissionAsk ask{client, account};
    if (context.signer) {
      ask.signedLink = signedLink = context.signer->Accepts(id, signature);
      ask.signatureRefused = !ask.signedLink;
    }
    ask.known = ask.signedLink || guards.known.Known(account);
    ask.post = flow == Flow::Post;
    admission = co_await guards.shared->Admit(ask, guards.Limits());
    if (admission) {
      switch (admission->verdict) {
        case Admission::Verdict::Admitted: break;
        case Admission::Verdict::PageRate:
        case Admission::Verdict::FailedLookups: co_return limited(context, admission->wait, target);
        case Admission::Verdict::SharedFailedLookups: co_return unavailable(context, 503, kBusyRetryAfter, target);
        case Admission::Verdict::AccountReads: co_return unavailable(context, 429, admission->wait, target);
        case Admission::Verdict::SignatureRefused:
          log::Error("[ERROR] link signature refused for id", log::Escaped(id), "from", r.remote);
          co_return invalidLink(context, target);
      }
      grant.emplace(*guards.shared, ask, *admission);
    }
  }
  if (!admission) {
    if (auto wait = guards.pages.Take(client)) co_return limited(context, *wait, target);
    if (context.signer) {
      signedLink = context.signer->Accepts(id, signature);
      if (!signedLink) {
        if (auto wait = guards.failedLookups.Take(client)) co_return limited(context, *wait, target);
        log::Error("[ERROR] link signature refused for id", log::Escaped(id), "from", r.remote);
        co_return invalidLink(context, target);
      }
    }
    // A link that a verified signature names, or an account found of late, is no guess: its
    // account's own budget bounds it, whatever the addresses it comes from. Any other id is
    // looked up within the budget that all lookups of unknown ids share, and its account's too,
    // so that a link hammered before its first lookup has ended costs no more.
    bool known = signedLink || guards.known.Known(account);
    if (!signedLink) {
      if (auto wait = guards.failedLookups.Take(client)) co_return limited(context, *wait, target);
      reserved.TakenFrom(guards.failedLookups, client);
    }
    if (!known) {
      if (guards.sharedFailedLookups.Take()) co_return unavailable(context, 503, kBusyRetryAfter, target);
      reserved.TakenFrom(guards.sharedFailedLookups);
    }
    if (auto wait = guards.accountReads.Take(account)) co_return unavailable(context, 429, *wait, target);
  }
  std::optional<FlowSlots::Slot> slot;
  switch (guards.flows.Take(client, slot)) {
    case FlowSlots::Refusal::None: break;
    case FlowSlots::Refusal::Busy: {
      web::Response response = busy(context);
      co_return response;
    }
    case FlowSlots::Refusal::ClientBusy: co_return limited(context, kBusyRetryAfter, target);
  }
  // Nobody waits for this page any more: it costs Salesforce nothing.
  if (body.Abandoned()) {
    web::Response response = web::PlainError(503, "503 Service Unavailable");
    addPageHeaders(context, response);
    co_return response;
  }

  metrics::FlowInFlight inFlight;
  IndexResponse results = BaseIndexResponse(context.appName);
  // Two statements, not a conditional expression: g++ 12 mishandles co_await inside them.
  Outcome outcome = Outcome::NotFound;
  Grant* granted = grant ? &*grant : nullptr;
  if (flow == Flow::Get) {
    outcome = co_await GetFlow(context, id, r.deadline, results, granted);
  } else {
    outcome = co_await PostFlow(context, r, id, body, results, granted);
  }
  if (outcome == Outcome::NotFound) {
    reserved.Charge();
    if (grant) grant->ChargeFailedLookup();
  }
  if (target == Target::Calendar) co_return calendar(context, outcome, results);
  if (outcome == Outcome::Busy) co_return busy(context);
  linkAccount(id, signedLink ? std::string_view(signature) : std::string_view(), results);
  web::Response response = render(context, std::move(results));
  co_return response;
}

IndexResponse BaseIndexResponse(const std::string& appName) {
  IndexResponse results;
  results.AppName = appName;
  results.ScheduleList.assign(salesforce::ScheduleList.begin(), salesforce::ScheduleList.end());
  return results;
}

}  // namespace pw::page

// The service's Prometheus metrics: counters and timings that the rest of the code records
// with one call each. Until Enable() they record nothing and cost a test of one pointer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/result.hpp"

namespace pw::metrics {

enum class RequestKind { Page, AccountLink, Static, Other };
// Unavailable: Salesforce could not be asked or did not answer (an outage, or a guard of the
// organisation's allowance); Limited: a per-client limit answered 429; WriteLimited: the
// account's write limit kept the choice from being written.
enum class FlowOutcome {
  Found,
  NotFound,
  Written,
  RefusedWrite,
  RefusedChoice,
  Unavailable,
  Limited,
  WriteLimited,
  Pending,  // kept in the choice outbox: Salesforce could not take it now
};
// How a choice left the choice outbox.
enum class PendingChoiceEnd { Written, GivenUp };
enum class SalesforceExchange { SignIn, Read, Write };
enum class SignInKind { SignIn, Renewal };
enum class SignInMode { Soap, ClientCredentials, JWT };

// Turns recording on and sets patchwindow_build_info; called once at start, before serving.
void Enable(std::string_view version, std::string_view commit);
bool Enabled();

// One response sent, by the kind of request and its status.
void CountRequest(RequestKind kind, unsigned status);
// One response written whole (or given up), `headRead` being when its request's head was read.
void ObserveRequest(RequestKind kind, std::chrono::steady_clock::time_point headRead);
// How a page flow ended.
void CountFlow(FlowOutcome outcome);
// One exchange with Salesforce: its outcome (ok, refused by a status outside 2xx, or failed with
// no reply) from what the transport gave, and how long it took since `started`.
void CountSalesforce(SalesforceExchange kind, const Result<outbound::Reply>& sent,
                     std::chrono::steady_clock::time_point started);
// A sign-in of the session in its mode, the first one or a renewal.
void CountSignIn(SignInMode mode, SignInKind kind, bool ok);
// A Teams notice: delivered or failed.
void CountTeamsNotice(bool delivered);
// A notice whose first try failed and that could not be queued for another: the spool was full
// or could not be written.
void CountTeamsNoticeDropped(bool spoolFull);
// A notice of the spool that left it: delivered by a later try, or given up.
void CountSpooledNotice(bool delivered);
// The notices waiting in a spool, and when the oldest of them was queued (none when empty).
struct NoticeSpoolReading {
  std::size_t waiting = 0;
  std::optional<std::chrono::system_clock::time_point> oldestQueued;
};
// The spool whose figures the scrapes show: `read` is called at each scrape (the age of the
// oldest notice is reckoned then), on the metrics listener's thread, so it must be cheap. The
// spool is the outbox's, which keeps its own figures: another outbox changes nothing here.
void ShowNoticeSpool(std::function<NoticeSpoolReading()> read);

// The choice outbox whose figures the scrapes show (patchwindow_choices_pending and the age of
// the oldest), read at each scrape as ShowNoticeSpool's.
void ShowChoiceOutbox(std::function<NoticeSpoolReading()> read);
// A choice that left the choice outbox: written late, or given up.
void CountPendingChoice(PendingChoiceEnd end);

// The most page flows under way at once, beside the count of those under way.
void SetFlowsMax(std::size_t max);

// Whether the limits are shared through Redis now (1) or kept by this instance alone (0);
// the figure is shown from its first setting on.
void SetRedisUp(bool up);

// The organisation's API usage and allowance as Salesforce last reported them.
void SetSalesforceAPIUsage(std::uint32_t used, std::uint32_t max);
// The calls of the organisation's current burst window and their bound, as Salesforce last reported them.
void SetSalesforceAPIBursts(std::uint32_t used, std::uint32_t max);

// A page flow under way, for as long as the object lives.
class FlowInFlight {
 public:
  FlowInFlight();
  ~FlowInFlight();
  FlowInFlight(const FlowInFlight&) = delete;
  FlowInFlight& operator=(const FlowInFlight&) = delete;

 private:
  bool counted_;
};

// Everything recorded, in the Prometheus text format (version 0.0.4).
std::string Scrape();

// The content type of Scrape()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pw::metrics

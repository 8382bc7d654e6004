#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "support/process_metrics.hpp"

namespace pw::metrics {
namespace {

using prometheus::Counter;

constexpr std::array<const char*, 4> kRequestKinds = {"page", "account_link", "static", "other"};
constexpr std::array<const char*, 9> kFlowOutcomes = {"found",         "not_found",      "written",
                                                      "refused_write", "refused_choice", "unavailable",
                                                      "limited",       "write_limited",  "pending"};
constexpr std::array<const char*, 3> kExchanges = {"sign_in", "read", "write"};
constexpr std::array<const char*, 3> kExchangeOutcomes = {"ok", "refused", "failed"};
constexpr std::array<const char*, 2> kSignInKinds = {"sign_in", "renewal"};
constexpr std::array<const char*, 3> kSignInModes = {"soap", "client_credentials", "jwt"};
constexpr unsigned kStatuses = 600;

// The exchanges are bounded by a minute: the buckets reach that far.
const prometheus::Histogram::BucketBoundaries kExchangeBuckets = {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// A static file takes milliseconds, a page that asks Salesforce up to seconds.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                 0.5,   1,    2.5,   5,    10};

template <class T>
std::size_t index(T value) {
  return static_cast<std::size_t>(value);
}

// Every series is made when recording starts, except the requests' statuses, which are made
// on first use and then found by index: a response never takes a lock to be counted.
struct Recorder {
  explicit Recorder(std::string_view version, std::string_view commit)
      : requestFamily(prometheus::BuildCounter()
                          .Name("patchwindow_http_requests_total")
                          .Help("HTTP requests answered, by kind of request and status")
                          .Register(registry)) {
    auto& requestDurations = prometheus::BuildHistogram()
                                 .Name("patchwindow_http_request_duration_seconds")
                                 .Help("Time from a request's head read to its response written, by kind of request")
                                 .Register(registry);
    for (std::size_t k = 0; k < kRequestKinds.size(); ++k)
      requestHistograms[k] = &requestDurations.Add({{"kind", kRequestKinds[k]}}, kRequestBuckets);

    auto& flows = prometheus::BuildCounter()
                      .Name("patchwindow_page_flows_total")
                      .Help("Account lookups and schedule changes of the page, by outcome")
                      .Register(registry);
    for (std::size_t i = 0; i < kFlowOutcomes.size(); ++i)
      flowCounters[i] = &flows.Add({{"outcome", kFlowOutcomes[i]}});

    auto& exchanges = prometheus::BuildCounter()
                          .Name("patchwindow_salesforce_exchanges_total")
                          .Help(
                              "Exchanges with Salesforce, by kind and outcome (refused: a status outside 2xx; "
                              "failed: no reply)")
                          .Register(registry);
    auto& durations = prometheus::BuildHistogram()
                          .Name("patchwindow_salesforce_exchange_duration_seconds")
                          .Help("How long exchanges with Salesforce took, by kind")
                          .Register(registry);
    for (std::size_t k = 0; k < kExchanges.size(); ++k) {
      for (std::size_t o = 0; o < kExchangeOutcomes.size(); ++o) {
        exchangeCounters[k][o] = &exchanges.Add({{"kind", kExchanges[k]}, {"outcome", kExchangeOutcomes[o]}});
      }
      exchangeDurations[k] = &durations.Add({{"kind", kExchanges[k]}}, kExchangeBuckets);
    }

    auto& signIns = prometheus::BuildCounter()
                        .Name("patchwindow_salesforce_sign_ins_total")
                        .Help("Sign-ins of the Salesforce session: the first one and renewals, by mode and outcome")
                        .Register(registry);
    for (std::size_t m = 0; m < kSignInModes.size(); ++m) {
      for (std::size_t k = 0; k < kSignInKinds.size(); ++k) {
        signInCounters[m][k][0] =
            &signIns.Add({{"mode", kSignInModes[m]}, {"kind", kSignInKinds[k]}, {"outcome", "ok"}});
        signInCounters[m][k][1] =
            &signIns.Add({{"mode", kSignInModes[m]}, {"kind", kSignInKinds[k]}, {"outcome", "failed"}});
      }
    }

    auto& notices = prometheus::BuildCounter()
                        .Name("patchwindow_teams_notices_total")
                        .Help("Notices posted to the Teams webhook, by outcome")
                        .Register(registry);
    noticeDelivered = &notices.Add({{"outcome", "delivered"}});
    noticeFailed = &notices.Add({{"outcome", "failed"}});
    auto& dropped = prometheus::BuildCounter()
                        .Name("patchwindow_teams_notices_dropped_total")
                        .Help("Notices whose first try failed that could not be queued for another, by reason")
                        .Register(registry);
    noticeDroppedFull = &dropped.Add({{"reason", "spool_full"}});
    noticeDroppedError = &dropped.Add({{"reason", "spool_error"}});
    auto& spooled = prometheus::BuildCounter()
                        .Name("patchwindow_teams_spool_notices_total")
                        .Help("Notices that left the spool: delivered by a later try, or given up (moved to failed/)")
                        .Register(registry);
    spoolDelivered = &spooled.Add({{"outcome", "delivered"}});
    spoolGivenUp = &spooled.Add({{"outcome", "given_up"}});
    spoolWaiting = &prometheus::BuildGauge()
                        .Name("patchwindow_teams_spool_notices")
                        .Help("Notices waiting in the spool for another try")
                        .Register(registry)
                        .Add({});
    spoolOldestAge = &prometheus::BuildGauge()
                          .Name("patchwindow_teams_spool_oldest_notice_age_seconds")
                          .Help("How long ago the oldest notice waiting in the spool was queued (0 when none waits)")
                          .Register(registry)
                          .Add({});

    auto& choiceCounts = prometheus::BuildCounter()
                             .Name("patchwindow_choices_total")
                             .Help("Choices that left the choice outbox: written late, or given up")
                             .Register(registry);
    choiceWritten = &choiceCounts.Add({{"outcome", "written_late"}});
    choiceGivenUp = &choiceCounts.Add({{"outcome", "given_up"}});
    choicesPending = &prometheus::BuildGauge()
                          .Name("patchwindow_choices_pending")
                          .Help("Choices kept in the choice outbox until Salesforce takes them")
                          .Register(registry)
                          .Add({});
    choicesOldestAge = &prometheus::BuildGauge()
                            .Name("patchwindow_choices_oldest_pending_seconds")
                            .Help("How long ago the oldest pending choice was made (0 when none is pending)")
                            .Register(registry)
                            .Add({});

    auto& usage = prometheus::BuildGauge()
                      .Name("patchwindow_salesforce_api_usage")
                      .Help("The organisation's API calls of the last 24 hours, as Salesforce last reported them")
                      .Register(registry);
    apiUsed = &usage.Add({});
    apiMax = &prometheus::BuildGauge()
                  .Name("patchwindow_salesforce_api_limit")
                  .Help("The organisation's daily API allowance, as Salesforce last reported it")
                  .Register(registry)
                  .Add({});
    apiBursts = &prometheus::BuildGauge()
                     .Name("patchwindow_salesforce_api_bursts")
                     .Help("The organisation's API calls of the current burst window, as Salesforce last reported them")
                     .Register(registry)
                     .Add({});
    apiBurstsMax =
        &prometheus::BuildGauge()
             .Name("patchwindow_salesforce_api_bursts_limit")
             .Help("The bound of the organisation's API calls in a burst window, as Salesforce last reported it")
             .Register(registry)
             .Add({});
    flowsInFlight = &prometheus::BuildGauge()
                         .Name("patchwindow_flows_in_flight")
                         .Help("Page flows under way (each waits on Salesforce or Teams)")
                         .Register(registry)
                         .Add({});
    flowsMax = &prometheus::BuildGauge()
                    .Name("patchwindow_flows_max")
                    .Help("The most page flows under way at once; more are answered 503")
                    .Register(registry)
                    .Add({});
    prometheus::BuildGauge()
        .Name("patchwindow_build_info")
        .Help("The version and commit this binary was built from")
        .Register(registry)
        .Add({{"version", std::string(version)}, {"commit", commit.empty() ? "unknown" : std::string(commit)}})
        .Set(1);
  }

  Counter& request(RequestKind kind, unsigned status) {
    if (status >= kStatuses) status = 0;
    std::atomic<Counter*>& slot = requestCounters[index(kind)][status];
    Counter* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
      // Family::Add gives the same series to two threads that race here.
      counter = &requestFamily.Add({{"kind", kRequestKinds[index(kind)]}, {"code", std::to_string(status)}});
      slot.store(counter, std::memory_order_release);
    }
    return *counter;
  }

  prometheus::Registry registry;
  prometheus::Family<Counter>& requestFamily;
  std::array<std::array<std::atomic<Counter*>, kStatuses>, kRequestKinds.size()> requestCounters{};
  std::array<Counter*, kFlowOutcomes.size()> flowCounters{};
  std::array<std::array<Counter*, kExchangeOutcomes.size()>, kExchanges.size()> exchangeCounters{};
  std::array<prometheus::Histogram*, kExchanges.size()> exchangeDurations{};
  std::array<prometheus::Histogram*, kRequestKinds.size()> requestHistograms{};
  std::array<std::array<std::array<Counter*, 2>, kSignInKinds.size()>, kSignInModes.size()> signInCounters{};
  Counter* noticeDelivered = nullptr;
  Counter* noticeFailed = nullptr;
  Counter* noticeDroppedFull = nullptr;
  Counter* noticeDroppedError = nullptr;
  Counter* spoolDelivered = nullptr;
  Counter* spoolGivenUp = nullptr;
  prometheus::Gauge* spoolWaiting = nullptr;
  prometheus::Gauge* spoolOldestAge = nullptr;
  // The spool that the scrapes show, read at each of them.
  std::mutex spoolMutex;  // guards the two readers below
  std::function<NoticeSpoolReading()> spool;
  std::function<NoticeSpoolReading()> choices;
  Counter* choiceWritten = nullptr;
  Counter* choiceGivenUp = nullptr;
  prometheus::Gauge* choicesPending = nullptr;
  prometheus::Gauge* choicesOldestAge = nullptr;
  prometheus::Gauge* flowsMax = nullptr;
  ProcessCollector process;
  prometheus::Gauge* flowsInFlight = nullptr;
  prometheus::Gauge* apiUsed = nullptr;
  prometheus::Gauge* apiMax = nullptr;
  prometheus::Gauge* apiBursts = nullptr;
  prometheus::Gauge* apiBurstsMax = nullptr;
  // Made by the first reading, so that a service without Redis shows no such figure.
  std::once_flag redisOnce;
  prometheus::Gauge* redisUp = nullptr;
};

// Set once at start, before any thread records; never freed, so that a late recording on a
// thread still running at exit finds it.
std::atomic<Recorder*> recorder{nullptr};

Recorder* active() { return recorder.load(std::memory_order_acquire); }

}  // namespace

void Enable(std::string_view version, std::string_view commit) {
  if (active()) return;
  recorder.store(new Recorder(version, commit), std::memory_order_release);
}

bool Enabled() { return active() != nullptr; }

void CountRequest(RequestKind kind, unsigned status) {
  if (Recorder* r = active()) r->request(kind, status).Increment();
}

void ObserveRequest(RequestKind kind, std::chrono::steady_clock::time_point headRead) {
  Recorder* r = active();
  if (!r) return;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - headRead;
  r->requestHistograms[index(kind)]->Observe(took.count());
}

void CountFlow(FlowOutcome outcome) {
  if (Recorder* r = active()) r->flowCounters[index(outcome)]->Increment();
}

void CountSalesforce(SalesforceExchange kind, const Result<outbound::Reply>& sent,
                     std::chrono::steady_clock::time_point started) {
  Recorder* r = active();
  if (!r) return;
  std::size_t outcome = !sent ? 2 : (sent->status >= 200 && sent->status <= 299) ? 0 : 1;
  r->exchangeCounters[index(kind)][outcome]->Increment();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  r->exchangeDurations[index(kind)]->Observe(took.count());
}

void CountSignIn(SignInMode mode, SignInKind kind, bool ok) {
  if (Recorder* r = active()) r->signInCounters[index(mode)][index(kind)][ok ? 0 : 1]->Increment();
}

void CountTeamsNotice(bool delivered) {
  if (Recorder* r = active()) (delivered ? r->noticeDelivered : r->noticeFailed)->Increment();
}

void CountTeamsNoticeDropped(bool spoolFull) {
  if (Recorder* r = active()) (spoolFull ? r->noticeDroppedFull : r->noticeDroppedError)->Increment();
}

void CountSpooledNotice(bool delivered) {
  if (Recorder* r = active()) (delivered ? r->spoolDelivered : r->spoolGivenUp)->Increment();
}

void ShowNoticeSpool(std::function<NoticeSpoolReading()> read) {
  if (Recorder* r = active()) {
    std::lock_guard lock(r->spoolMutex);
    r->spool = std::move(read);
  }
}

void ShowChoiceOutbox(std::function<NoticeSpoolReading()> read) {
  if (Recorder* r = active()) {
    std::lock_guard lock(r->spoolMutex);
    r->choices = std::move(read);
  }
}

void CountPendingChoice(PendingChoiceEnd end) {
  if (Recorder* r = active()) (end == PendingChoiceEnd::Written ? r->choiceWritten : r->choiceGivenUp)->Increment();
}

void SetFlowsMax(std::size_t max) {
  if (Recorder* r = active()) r->flowsMax->Set(static_cast<double>(max));
}

void SetRedisUp(bool up) {
  Recorder* r = active();
  if (!r) return;
  std::call_once(r->redisOnce, [r] {
    r->redisUp = &prometheus::BuildGauge()
                      .Name("patchwindow_redis_up")
                      .Help("1 while the limits are shared through Redis, 0 while this instance keeps its own share")
                      .Register(r->registry)
                      .Add({});
  });
  r->redisUp->Set(up ? 1 : 0);
}

void SetSalesforceAPIUsage(std::uint32_t used, std::uint32_t max) {
  if (Recorder* r = active()) {
    r->apiUsed->Set(used);
    r->apiMax->Set(max);
  }
}

void SetSalesforceAPIBursts(std::uint32_t used, std::uint32_t max) {
  if (Recorder* r = active()) {
    r->apiBursts->Set(used);
    r->apiBurstsMax->Set(max);
  }
}

FlowInFlight::FlowInFlight() : counted_(active() != nullptr) {
  if (counted_) active()->flowsInFlight->Increment();
}

FlowInFlight::~FlowInFlight() {
  if (counted_) active()->flowsInFlight->Decrement();
}

std::string Scrape() {
  Recorder* r = active();
  if (!r) return {};
  NoticeSpoolReading spool, choices;
  {
    std::lock_guard lock(r->spoolMutex);
    if (r->spool) spool = r->spool();
    if (r->choices) choices = r->choices();
  }
  auto show = [](const NoticeSpoolReading& reading, prometheus::Gauge* waiting, prometheus::Gauge* oldestAge) {
    double age = 0;
    if (reading.oldestQueued) {
      std::chrono::duration<double> waited = std::chrono::system_clock::now() - *reading.oldestQueued;
      age = std::max(waited.count(), 0.0);
    }
    waiting->Set(static_cast<double>(reading.waiting));
    oldestAge->Set(age);
  };
  show(spool, r->spoolWaiting, r->spoolOldestAge);
  show(choices, r->choicesPending, r->choicesOldestAge);
  std::vector<prometheus::MetricFamily> families = r->registry.Collect();
  std::vector<prometheus::MetricFamily> process = r->process.Collect();
  families.insert(families.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace pw::metrics

#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace pw::metrics {
namespace {

// The value of the series written exactly as `series` (name and labels), or -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

// Recording is process-wide: each test reads what it added.
class metrics : public testing::Test {
 protected:
  void SetUp() override { Enable("1.2.3", ""); }
  double added(const std::string& before, const std::string& series) {
    double was = valueOf(before, series);
    return valueOf(Scrape(), series) - (was < 0 ? 0 : was);
  }
};

// Recording, once on, stays on for the process: the check runs in a process of its own, started
// afresh (not a fork of this one), whatever ran before it here.
TEST(metrics_disabled, record_nothing_and_scrape_nothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool enabled = Enabled();
        CountRequest(RequestKind::Page, 200);
        CountFlow(FlowOutcome::Found);
        { FlowInFlight inFlight; }
        std::string scraped = Scrape();
        std::fprintf(stderr, "enabled %d, scraped [%s]\n", enabled, scraped.c_str());
        std::exit(!enabled && scraped.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "enabled 0, scraped \\[\\]");
}

TEST_F(metrics, requests_are_counted_concurrently_by_kind_and_status) {
  std::string before = Scrape();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) CountRequest(RequestKind::AccountLink, 200);
      CountRequest(RequestKind::Static, 404);
    });
  }
  for (auto& t : threads) t.join();
  CountRequest(RequestKind::Other, 999);  // outside the statuses HTTP knows: counted as 0
  EXPECT_EQ(added(before, R"(patchwindow_http_requests_total{code="200",kind="account_link"})"), 4000);
  EXPECT_EQ(added(before, R"(patchwindow_http_requests_total{code="404",kind="static"})"), 4);
  EXPECT_EQ(added(before, R"(patchwindow_http_requests_total{code="0",kind="other"})"), 1);
}

TEST_F(metrics, salesforce_outcomes_from_the_transport_reply) {
  std::string before = Scrape();
  auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(300);
  CountSalesforce(SalesforceExchange::Read, outbound::Reply{200, "{}", {}}, started);
  CountSalesforce(SalesforceExchange::Read, outbound::Reply{404, "[]", {}}, started);
  CountSalesforce(SalesforceExchange::Write, Error{"Could not connect"}, started);
  EXPECT_EQ(added(before, R"(patchwindow_salesforce_exchanges_total{kind="read",outcome="ok"})"), 1);
  EXPECT_EQ(added(before, R"(patchwindow_salesforce_exchanges_total{kind="read",outcome="refused"})"), 1);
  EXPECT_EQ(added(before, R"(patchwindow_salesforce_exchanges_total{kind="write",outcome="failed"})"), 1);
  // Each took at least 300 ms: none lands in the buckets below it.
  EXPECT_EQ(added(before, R"(patchwindow_salesforce_exchange_duration_seconds_bucket{kind="read",le="0.25"})"), 0);
  EXPECT_EQ(added(before, R"(patchwindow_salesforce_exchange_duration_seconds_bucket{kind="read",le="0.5"})"), 2);
  EXPECT_GE(added(before, R"(patchwindow_salesforce_exchange_duration_seconds_sum{kind="write"})"), 0.3);
}

TEST_F(metrics, flows_in_flight_while_they_run) {
  const std::string gauge = "patchwindow_flows_in_flight";
  double idle = valueOf(Scrape(), gauge);
  {
    FlowInFlight one;
    FlowInFlight two;
    EXPECT_EQ(valueOf(Scrape(), gauge), idle + 2);
  }
  EXPECT_EQ(valueOf(Scrape(), gauge), idle);
}

TEST_F(metrics, spool_age_is_reckoned_at_each_scrape) {
  const std::string age = "patchwindow_teams_spool_oldest_notice_age_seconds";
  NoticeSpoolReading reading{3, std::chrono::system_clock::now() - std::chrono::seconds(90)};
  ShowNoticeSpool([&reading] { return reading; });
  std::string text = Scrape();
  EXPECT_EQ(valueOf(text, "patchwindow_teams_spool_notices"), 3);
  EXPECT_GE(valueOf(text, age), 90);
  EXPECT_LT(valueOf(text, age), 120);
  reading = NoticeSpoolReading{};
  EXPECT_EQ(valueOf(Scrape(), age), 0);
  EXPECT_EQ(valueOf(Scrape(), "patchwindow_teams_spool_notices"), 0);
  ShowNoticeSpool({});
}

TEST_F(metrics, build_info_and_unknown_commit) {
  EXPECT_EQ(valueOf(Scrape(), R"(patchwindow_build_info{commit="unknown",version="1.2.3"})"), 1);
}

}  // namespace
}  // namespace pw::metrics

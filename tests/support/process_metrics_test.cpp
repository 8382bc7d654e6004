#include "support/process_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace pw::metrics {
namespace {

// Fields 3 to 24 of a stat line: utime 11, stime 7, starttime 4242, vsize 123456789, rss 2500.
constexpr const char* kTail =
    " S 1 2 3 0 -1 4194560 100 0 0 0 11 7 0 0 20 0 4 0 4242 123456789 2500 18446744073709551615 1";

TEST(process_metrics, stat_fields_are_counted_from_the_last_parenthesis) {
  for (std::string name : {"(patchwindow)", "(a b c)", "(x) S 9 9 (y)", "()", "(:))"}) {
    SCOPED_TRACE(name);
    auto stat = ParseProcStat("4711 " + name + kTail + "\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->userTicks, 11u);
    EXPECT_EQ(stat->systemTicks, 7u);
    EXPECT_EQ(stat->startTicks, 4242u);
    EXPECT_EQ(stat->virtualBytes, 123456789u);
    EXPECT_EQ(stat->residentPages, 2500u);
  }
}

TEST(process_metrics, a_stat_line_cut_short_or_garbled_gives_nothing) {
  for (std::string text :
       {"", "4711 patchwindow S 1 2 3", "4711 (pw) S 1 2 3 0 -1 4194560 100 0 0 0 11 7 0 0 20 0 4 0 4242",
        "4711 (pw) S 1 2 3 0 -1 4194560 100 0 0 0 x 7 0 0 20 0 4 0 4242 1 2 3"}) {
    EXPECT_FALSE(ParseProcStat(text)) << text;
  }
}

TEST(process_metrics, boot_time_from_the_btime_line) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5 6\nctxt 77\nbtime 1700000000\nprocesses 12\n"), 1700000000u);
  EXPECT_EQ(ParseBootTime("cpu 1\nbtime 1700000001"), 1700000001u);
  EXPECT_FALSE(ParseBootTime("cpu 1\nnobtime 5\n"));
  EXPECT_FALSE(ParseBootTime("btime soon\n"));
}

TEST(process_metrics, this_process_reads_plausibly) {
  std::map<std::string, double> values;
  for (const auto& family : ProcessCollector().Collect()) {
    ASSERT_EQ(family.metric.size(), 1u) << family.name;
    const auto& metric = family.metric[0];
    values[family.name] = family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
  }
  ASSERT_EQ(values.size(), 6u);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
}

}  // namespace
}  // namespace pw::metrics

// The standard process_* series (CPU time, memory, descriptors, start time), read from /proc at
// each scrape.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pw::metrics {

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  std::uint64_t userTicks = 0;    // utime
  std::uint64_t systemTicks = 0;  // stime
  std::uint64_t startTicks = 0;   // starttime: clock ticks after the boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

// Reads the text of /proc/<pid>/stat. The command name in parentheses may hold spaces and
// parentheses itself: the fields are counted from its last closing one.
std::optional<ProcStat> ParseProcStat(std::string_view text);
// The boot time in seconds since the epoch: the btime line of /proc/stat.
std::optional<std::uint64_t> ParseBootTime(std::string_view text);

class ProcessCollector final : public prometheus::Collectable {
 public:
  ProcessCollector();
  // A series whose source cannot be read is left out.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  double ticksPerSecond_;
  double pageBytes_;
  std::optional<double> startTime_;  // read once: it does not change
};

}  // namespace pw::metrics

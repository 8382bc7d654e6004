#include "support/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace pw::metrics {
namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The descriptors open in this process, less the one that reads their folder.
std::optional<double> openDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return std::nullopt;
  std::string own = std::to_string(::dirfd(folder));
  double count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(folder);
  return count;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type, double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {metric}};
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from the third (the state) on, one space apart.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // utime is the 14th field, rss the 24th; the list starts at the 3rd.
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3, kRss = 24 - 3;
  if (fields.size() <= kRss) return std::nullopt;
  auto utime = number(fields[kUtime]), stime = number(fields[kStime]), start = number(fields[kStart]),
       vsize = number(fields[kVsize]), rss = number(fields[kRss]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> ParseBootTime(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      return number(line.substr(0, line.find_last_not_of(" \r") + 1));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

ProcessCollector::ProcessCollector()
    : ticksPerSecond_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      pageBytes_(static_cast<double>(::sysconf(_SC_PAGESIZE))) {
  auto stat = readFile("/proc/self/stat");
  auto system = readFile("/proc/stat");
  std::optional<ProcStat> parsed = stat ? ParseProcStat(*stat) : std::nullopt;
  std::optional<std::uint64_t> boot = system ? ParseBootTime(*system) : std::nullopt;
  if (parsed && boot && ticksPerSecond_ > 0) {
    startTime_ = static_cast<double>(*boot) + static_cast<double>(parsed->startTicks) / ticksPerSecond_;
  }
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  auto stat = readFile("/proc/self/stat");
  if (std::optional<ProcStat> parsed = stat ? ParseProcStat(*stat) : std::nullopt; parsed && ticksPerSecond_ > 0) {
    families.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              MetricType::Counter,
                              static_cast<double>(parsed->userTicks + parsed->systemTicks) / ticksPerSecond_));
    families.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                              static_cast<double>(parsed->residentPages) * pageBytes_));
    families.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                              static_cast<double>(parsed->virtualBytes)));
  }
  if (auto open = openDescriptors()) {
    families.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                              static_cast<double>(limit.rlim_cur)));
  }
  if (startTime_) {
    families.push_back(family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                              MetricType::Gauge, *startTime_));
  }
  return families;
}

}  // namespace pw::metrics

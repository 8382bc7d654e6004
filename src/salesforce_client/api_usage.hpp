// The organisation's daily API allowance as Salesforce last reported it: every REST reply
// carries "Sforce-Limit-Info: api-usage=N/M; api-bursts=B/C", the calls made in the last 24
// hours and the allowance, shared by every integration of the organisation, and the calls of
// the current short burst window with its bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pw::salesforce_client {

struct APIUsageReading {
  std::uint32_t used = 0;
  std::uint32_t max = 0;
};

// What one Sforce-Limit-Info value says; an entry that is absent or does not parse is none.
struct LimitInfo {
  std::optional<APIUsageReading> usage;   // "api-usage"
  std::optional<APIUsageReading> bursts;  // "api-bursts"
};

// The latest reading, written by any exchange and read by the page's guard; safe from any thread.
class APIUsage {
 public:
  // Takes the "api-usage" and "api-bursts" entries of a Sforce-Limit-Info value; an entry
  // absent, or with figures that do not parse, changes nothing of its own reading.
  void Record(std::string_view limitInfo);
  std::optional<APIUsageReading> Latest() const;

 private:
  // Both figures in one word, so that a reader never sees one reading's use with another's allowance.
  std::atomic<std::uint64_t> packed_{0};
};

// The entries of a Sforce-Limit-Info value, separated by ";" or "," with blanks around them, as
// in "api-usage=10018/100000; api-bursts=1/750" or "api-usage=25/5000, per-app-api-usage=17/250(appName=x)".
// Other entries are skipped, and a malformed one never hides a good one.
LimitInfo ParseLimitInfo(std::string_view limitInfo);

}  // namespace pw::salesforce_client

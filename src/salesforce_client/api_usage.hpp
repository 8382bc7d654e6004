// The organisation's daily API allowance as Salesforce last reported it: every REST reply
// carries "Sforce-Limit-Info: api-usage=N/M", the calls made in the last 24 hours and the
// allowance, shared by every integration of the organisation.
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

// The latest reading, written by any exchange and read by the page's guard; safe from any thread.
class APIUsage {
 public:
  // Takes the "api-usage=N/M" entry of a Sforce-Limit-Info value; a value without one, or with
  // figures that do not parse, changes nothing.
  void Record(std::string_view limitInfo);
  std::optional<APIUsageReading> Latest() const;

 private:
  // Both figures in one word, so that a reader never sees one reading's use with another's allowance.
  std::atomic<std::uint64_t> packed_{0};
};

// The "api-usage=N/M" entry of a Sforce-Limit-Info value.
std::optional<APIUsageReading> ParseAPIUsage(std::string_view limitInfo);

}  // namespace pw::salesforce_client

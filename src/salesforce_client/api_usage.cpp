#include "salesforce_client/api_usage.hpp"

#include "metrics/metrics.hpp"
#include "support/ascii.hpp"

namespace pw::salesforce_client {
std::optional<APIUsageReading> ParseAPIUsage(std::string_view limitInfo) {
  // Entries are separated by commas: "api-usage=25/5000, per-app-api-usage=17/250(appName=x)".
  while (!limitInfo.empty()) {
    std::size_t comma = limitInfo.find(',');
    std::string_view entry = limitInfo.substr(0, comma);
    limitInfo = comma == std::string_view::npos ? std::string_view() : limitInfo.substr(comma + 1);
    entry = ascii::TrimBlanks(entry);
    constexpr std::string_view kName = "api-usage=";
    if (!entry.starts_with(kName)) continue;
    entry.remove_prefix(kName.size());
    std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto used = ascii::ParseNumber<std::uint32_t>(entry.substr(0, slash));
    auto max = ascii::ParseNumber<std::uint32_t>(entry.substr(slash + 1));
    if (!used || !max || *max == 0) return std::nullopt;
    return APIUsageReading{*used, *max};
  }
  return std::nullopt;
}

void APIUsage::Record(std::string_view limitInfo) {
  auto reading = ParseAPIUsage(limitInfo);
  if (!reading) return;
  packed_.store((std::uint64_t{reading->used} << 32) | reading->max, std::memory_order_relaxed);
  metrics::SetSalesforceAPIUsage(reading->used, reading->max);
}

std::optional<APIUsageReading> APIUsage::Latest() const {
  std::uint64_t packed = packed_.load(std::memory_order_relaxed);
  if (packed == 0) return std::nullopt;
  return APIUsageReading{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

}  // namespace pw::salesforce_client

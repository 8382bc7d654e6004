#include "salesforce_client/api_usage.hpp"

#include "metrics/metrics.hpp"
#include "support/ascii.hpp"

namespace pw::salesforce_client {
namespace {

// "N/M" with a positive M.
std::optional<APIUsageReading> figures(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto used = ascii::ParseNumber<std::uint32_t>(ascii::TrimBlanks(text.substr(0, slash)));
  auto max = ascii::ParseNumber<std::uint32_t>(ascii::TrimBlanks(text.substr(slash + 1)));
  if (!used || !max || *max == 0) return std::nullopt;
  return APIUsageReading{*used, *max};
}

}  // namespace

LimitInfo ParseLimitInfo(std::string_view limitInfo) {
  LimitInfo info;
  while (!limitInfo.empty()) {
    std::size_t end = limitInfo.find_first_of(";,");
    std::string_view entry = ascii::TrimBlanks(limitInfo.substr(0, end));
    limitInfo = end == std::string_view::npos ? std::string_view() : limitInfo.substr(end + 1);
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = ascii::TrimBlanks(entry.substr(0, equals));
    std::optional<APIUsageReading>* slot = name == "api-usage"    ? &info.usage
                                           : name == "api-bursts" ? &info.bursts
                                                                  : nullptr;
    // The first entry of a name that parses is the reading; a repeated or broken one is skipped.
    if (slot && !*slot) *slot = figures(entry.substr(equals + 1));
  }
  return info;
}

void APIUsage::Record(std::string_view limitInfo) {
  LimitInfo info = ParseLimitInfo(limitInfo);
  if (info.bursts) metrics::SetSalesforceAPIBursts(info.bursts->used, info.bursts->max);
  if (!info.usage) return;
  packed_.store((std::uint64_t{info.usage->used} << 32) | info.usage->max, std::memory_order_relaxed);
  metrics::SetSalesforceAPIUsage(info.usage->used, info.usage->max);
}

std::optional<APIUsageReading> APIUsage::Latest() const {
  std::uint64_t packed = packed_.load(std::memory_order_relaxed);
  if (packed == 0) return std::nullopt;
  return APIUsageReading{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

}  // namespace pw::salesforce_client

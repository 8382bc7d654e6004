// The shared limits kept in Redis: every bucket of a request's admission, and the organisation's
// allowance reading, taken atomically by one Lua script, so that the instances together allow
// what one would. When Redis cannot be reached each instance decides with its own share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "page/allowance_guard.hpp"
#include "page/shared_limits.hpp"
#include "redis/client.hpp"
#include "salesforce_client/api_usage.hpp"

namespace pw::page {

// The tokens handed back that wait for the next call; beyond, they are dropped (the buckets
// refill anyway).
inline constexpr std::size_t kMaxGiveBacks = 1024;

class RedisLimits final : public SharedLimits {
 public:
  // `shownAs` names Redis in the log (redis::Endpoint::Shown); `instances` is INSTANCES, the
  // share each falls back to. The allowance guard adopts the reading of all instances. A failure
  // within `settle` of an answer falls back without turning the instance (tests shorten it).
  RedisLimits(redis::Caller& redis, std::string shownAs, unsigned instances, AllowanceGuard& allowance,
              std::shared_ptr<const salesforce_client::APIUsage> usage,
              std::chrono::milliseconds settle = std::chrono::seconds(1));

  // Logs one "[WARN]" line when Redis cannot be reached (the instance falls back to its own
  // buckets) and one when it answers again, and shows which in patchwindow_redis_up.
  boost::asio::awaitable<std::optional<Admission>> Admit(const AdmissionAsk& ask, const PageLimits& limits) override;
  void GiveBack(Bucket bucket, std::string key) override;

  bool Up() const { return state_.load() == State::Up; }

 private:
  enum class State { Unknown, Up, Down };
  void reachable();
  void unreachable(const std::string& why);

  redis::Caller& redis_;
  const std::string shownAs_;
  const unsigned instances_;
  AllowanceGuard& allowance_;
  const std::shared_ptr<const salesforce_client::APIUsage> usage_;
  std::atomic<State> state_{State::Unknown};
  // The last reading of this instance's that Redis has: a new one goes with the next call.
  std::atomic<std::uint64_t> sentReading_{0};
  std::atomic<std::uint64_t> adoptedReading_{0};  // the last reading of all instances adopted
  // When Redis last answered, in steady_clock ticks: a failure within settle_ of it is one thread's.
  const std::chrono::steady_clock::duration settle_;
  std::atomic<std::chrono::steady_clock::rep> lastAnswer_{0};
  std::mutex mutex_;  // guards giveBacks_
  std::vector<std::pair<Bucket, std::string>> giveBacks_;
};

// What the admission script answers, read back; a reply of another form is an error.
struct ScriptAnswer {
  Admission admission;
  std::optional<salesforce_client::APIUsageReading> reading;  // the latest of all instances
};
Result<ScriptAnswer> ReadScriptAnswer(const redis::Reply& reply);

// The script itself, for the tests that run it in a real Redis.
const redis::Script& AdmissionScript();

}  // namespace pw::page

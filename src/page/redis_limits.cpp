#include "page/redis_limits.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include "metrics/metrics.hpp"
#include "support/log.hpp"

namespace pw::page {
namespace {

// The buckets are hashes of their tokens ("t") and when they were counted ("at", in ms of
// Redis's clock, which every instance shares), forgotten once full again. A bucket whose rate is
// 0 never refuses. The failed-lookup tokens are taken only when every check has passed, as the
// instance's own guards hand them back on any refusal that follows.
//
// KEYS: 1 the client's pages, 2 the client's failed lookups, 3 the failed lookups of all,
// 4 the account's reads, 5 the account's writes, 6 the calls of all, 7 the allowance's reading,
// 8 the allowance's probe, then one key per token handed back.
// ARGV: 1 flags (1 signature refused, 2 signed link, 4 account known, 8 POST); 2 to 19 the six
// rates (tokens a period, the period in s, the burst) in the order of KEYS 1 to 6; 20 the API
// share in percent; 21 to 23 this instance's new reading (used, allowance, when in ms; 0: none);
// 24 on, the bucket (1 to 6) of each token handed back.
// Reply: verdict (0 admitted, 1 page rate, 2 failed lookups, 3 failed lookups of all, 4 account
// reads, 5 signature refused and charged), the wait in s, the lookup's call, the write, the
// write's call (1 or 0), and the latest reading (used, allowance; 0 0: none).
constexpr const char* kAdmissionScript = R"lua(
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)
local flags = tonumber(ARGV[1])
local function flag(bit) return math.floor(flags / bit) % 2 == 1 end
local slack = 1e-9

local function rate(b)
  local i = 2 + (b - 1) * 3
  return tonumber(ARGV[i]), tonumber(ARGV[i + 1]), tonumber(ARGV[i + 2])
end
local function off(b)
  local per, period, burst = rate(b)
  return per <= 0 or burst <= 0
end
local function level(key, b)
  local per, period, burst = rate(b)
  local v = redis.call('HMGET', key, 't', 'at')
  local tokens, at = tonumber(v[1]), tonumber(v[2])
  if not tokens then return burst end
  return math.min(burst, tokens + math.max(now - at, 0) / 1000 * per / period)
end
local function store(key, b, tokens)
  local per, period, burst = rate(b)
  redis.call('HSET', key, 't', tostring(tokens), 'at', now)
  redis.call('PEXPIRE', key, math.ceil((burst - tokens) * period * 1000 / per) + 1000)
end
local function wait(b, tokens)
  local per, period = rate(b)
  return math.ceil((1 - tokens) * period / per - slack)
end
-- nil when a token was taken (or the bucket is off), otherwise the whole seconds until one is there
local function take(key, b)
  if off(b) then return nil end
  local tokens = level(key, b)
  if tokens + slack >= 1 then
    store(key, b, math.max(tokens - 1, 0))
    return nil
  end
  return wait(b, tokens)
end

for i = 24, #ARGV do
  local key, b = KEYS[8 + i - 23], tonumber(ARGV[i])
  if not off(b) and redis.call('EXISTS', key) == 1 then
    local per, period, burst = rate(b)
    store(key, b, math.min(burst, level(key, b) + 1))
  end
end

local w = take(KEYS[1], 1)
if w then return {1, w, 0, 0, 0, 0, 0} end
if flag(1) then
  w = take(KEYS[2], 2)
  if w then return {2, w, 0, 0, 0, 0, 0} end
  return {5, 0, 0, 0, 0, 0, 0}
end
local failed, shared, reads
if not flag(2) and not off(2) then
  failed = level(KEYS[2], 2)
  if failed + slack < 1 then return {2, wait(2, failed), 0, 0, 0, 0, 0} end
end
if not flag(2) and not flag(4) and not off(3) then
  shared = level(KEYS[3], 3)
  if shared + slack < 1 then return {3, wait(3, shared), 0, 0, 0, 0, 0} end
end
if not off(4) then
  reads = level(KEYS[4], 4)
  if reads + slack < 1 then return {4, wait(4, reads), 0, 0, 0, 0, 0} end
end
if failed then store(KEYS[2], 2, math.max(failed - 1, 0)) end
if shared then store(KEYS[3], 3, math.max(shared - 1, 0)) end
if reads then store(KEYS[4], 4, math.max(reads - 1, 0)) end

-- The newest reading of any instance decides; the guard closes when it passes the share, and
-- then lets one call a minute through, whose reply's reading may open it again.
local kept = redis.call('HMGET', KEYS[7], 'used', 'max', 'at', 'closed')
local used, max = tonumber(kept[1]), tonumber(kept[2])
if tonumber(ARGV[23]) > (tonumber(kept[3]) or 0) then
  used, max = tonumber(ARGV[21]), tonumber(ARGV[22])
  redis.call('HSET', KEYS[7], 'used', used, 'max', max, 'at', ARGV[23])
end
local closed = kept[4] == '1'
local share = tonumber(ARGV[20])
local past = share < 100 and max ~= nil and used * 100 > max * share
local function call()
  if past then
    if not closed then
      closed = true
      redis.call('HSET', KEYS[7], 'closed', '1')
      redis.call('SET', KEYS[8], '1', 'PX', 60000)
      return false
    end
    if not redis.call('SET', KEYS[8], '1', 'NX', 'PX', 60000) then return false end
  elseif closed then
    closed = false
    redis.call('HSET', KEYS[7], 'closed', '0')
  end
  return take(KEYS[6], 6) == nil
end
local lookupCall, write, writeCall = 0, 0, 0
if call() then lookupCall = 1 end
if flag(8) and take(KEYS[5], 5) == nil then
  write = 1
  if call() then writeCall = 1 end
end
return {0, 0, lookupCall, write, writeCall, used or 0, max or 0}
)lua";

constexpr std::string_view kPrefix = "patchwindow:";

std::string keyOf(Bucket bucket, std::string_view key) {
  static constexpr std::string_view kNames[] = {"pages:", "failed:", "failed-all", "reads:", "writes:", "calls"};
  std::string text(kPrefix);
  text += kNames[static_cast<std::size_t>(bucket)];
  text += key;
  return text;
}

std::string figure(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// ARGV 2 to 20 of the script for `limits`: the rates and the share, kept per thread for as long
// as the limits stay the same, which is until a reload.
const std::vector<std::string>& rateArguments(const PageLimits& limits) {
  thread_local std::optional<PageLimits> madeFor;
  thread_local std::vector<std::string> arguments;
  if (madeFor && *madeFor == limits) return arguments;
  arguments.clear();
  for (Bucket bucket : {Bucket::Pages, Bucket::FailedLookups, Bucket::SharedFailedLookups, Bucket::AccountReads,
                        Bucket::Writes, Bucket::Calls}) {
    Rate rate = RateOf(bucket, limits);
    arguments.push_back(figure(rate.perPeriod));
    arguments.push_back(std::to_string(rate.period.count()));
    arguments.push_back(figure(rate.burst));
  }
  arguments.push_back(std::to_string(limits.apiSharePercent));
  madeFor = limits;
  return arguments;
}

std::uint64_t packed(const salesforce_client::APIUsageReading& reading) {
  return (std::uint64_t{reading.used} << 32) | reading.max;
}

}  // namespace

const redis::Script& AdmissionScript() {
  static const redis::Script script{kAdmissionScript};
  return script;
}

Result<ScriptAnswer> ReadScriptAnswer(const redis::Reply& reply) {
  using Type = redis::Reply::Type;
  if (reply.type != Type::Array || reply.elements.size() != 7) return Error{"the admission script's reply has no form"};
  for (const redis::Reply& element : reply.elements) {
    if (element.type != Type::Integer || element.integer < 0) return Error{"the admission script's reply has no form"};
  }
  auto at = [&](std::size_t i) { return reply.elements[i].integer; };
  if (at(0) > 5) return Error{"the admission script's reply has no form"};
  ScriptAnswer answer;
  answer.admission.verdict = static_cast<Admission::Verdict>(at(0));
  answer.admission.wait = std::chrono::seconds(at(1));
  answer.admission.lookupCall = at(2) == 1;
  answer.admission.write = at(3) == 1;
  answer.admission.writeCall = at(4) == 1;
  if (at(6) > 0 && at(5) <= 0xFFFFFFFF && at(6) <= 0xFFFFFFFF) {
    answer.reading =
        salesforce_client::APIUsageReading{static_cast<std::uint32_t>(at(5)), static_cast<std::uint32_t>(at(6))};
  }
  return answer;
}

RedisLimits::RedisLimits(redis::Caller& redis, std::string shownAs, unsigned instances, AllowanceGuard& allowance,
                         std::shared_ptr<const salesforce_client::APIUsage> usage, std::chrono::milliseconds settle)
    : redis_(redis),
      shownAs_(std::move(shownAs)),
      instances_(std::max(instances, 1U)),
      allowance_(allowance),
      usage_(std::move(usage)),
      settle_(settle) {
  metrics::SetRedisUp(false);
}

void RedisLimits::GiveBack(Bucket bucket, std::string key) {
  std::lock_guard lock(mutex_);
  if (giveBacks_.size() < kMaxGiveBacks) giveBacks_.emplace_back(bucket, std::move(key));
}

boost::asio::awaitable<std::optional<Admission>> RedisLimits::Admit(const AdmissionAsk& ask, const PageLimits& limits) {
  std::vector<std::string> keys{keyOf(Bucket::Pages, ask.client),       keyOf(Bucket::FailedLookups, ask.client),
                                keyOf(Bucket::SharedFailedLookups, {}), keyOf(Bucket::AccountReads, ask.account),
                                keyOf(Bucket::Writes, ask.account),     keyOf(Bucket::Calls, {}),
                                std::string(kPrefix) + "allowance",     std::string(kPrefix) + "allowance-probe"};
  std::vector<std::string> args;
  args.reserve(24);
  args.push_back(std::to_string((ask.signatureRefused ? 1 : 0) | (ask.signedLink ? 2 : 0) | (ask.known ? 4 : 0) |
                                (ask.post ? 8 : 0)));
  const std::vector<std::string>& rates = rateArguments(limits);
  args.insert(args.end(), rates.begin(), rates.end());
  // A reading this instance has had since the last one Redis took goes with this call.
  std::optional<salesforce_client::APIUsageReading> own = usage_ ? usage_->Latest() : std::nullopt;
  std::uint64_t ownPacked = own ? packed(*own) : 0;
  bool newReading = own && ownPacked != sentReading_.load(std::memory_order_relaxed);
  args.push_back(std::to_string(newReading ? own->used : 0));
  args.push_back(std::to_string(newReading ? own->max : 0));
  auto stamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  args.push_back(newReading ? std::to_string(stamp.count()) : "0");
  {
    std::lock_guard lock(mutex_);
    for (auto& [bucket, key] : giveBacks_) {
      keys.push_back(keyOf(bucket, key));
      args.push_back(std::to_string(static_cast<int>(bucket) + 1));
    }
    giveBacks_.clear();
  }

  Result<redis::Reply> reply = co_await redis_.Eval(AdmissionScript(), std::move(keys), std::move(args));
  if (!reply) {
    unreachable(reply.error().text);
    co_return std::nullopt;
  }
  Result<ScriptAnswer> answer = ReadScriptAnswer(*reply);
  if (!answer) {
    unreachable("Redis at " + shownAs_ + ": " + answer.error().text);
    co_return std::nullopt;
  }
  reachable();
  if (newReading) sentReading_.store(ownPacked, std::memory_order_relaxed);
  // The same reading as the last one adopted changes nothing: the guard is spared its lock.
  if (answer->reading && packed(*answer->reading) != adoptedReading_.exchange(packed(*answer->reading))) {
    allowance_.Adopt(*answer->reading);
  }
  co_return answer->admission;
}

void RedisLimits::reachable() {
  lastAnswer_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  State was = state_.exchange(State::Up);
  if (was == State::Up) return;
  metrics::SetRedisUp(true);
  if (was == State::Down) {
    log::Warn("[WARN] Redis at", shownAs_, "answers again: the limits are shared by every instance again");
  } else {
    log::Println("[INFO] the limits are shared through Redis at", shownAs_);
  }
}

void RedisLimits::unreachable(const std::string& why) {
  // Each I/O thread has a connection of its own: one that fails just after another thread's call
  // was answered (a connection made while Redis was frozen, given up as it thaws) falls back for
  // its request but does not turn the whole instance: the next failure does, a second later.
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (state_.load() == State::Up && now - lastAnswer_.load(std::memory_order_relaxed) < settle_.count()) return;
  if (state_.exchange(State::Down) == State::Down) return;
  metrics::SetRedisUp(false);
  log::Warn("[WARN]", why + ": each instance keeps its own limits, at 1/" + std::to_string(instances_) +
                          " of the settings (INSTANCES), until Redis answers again");
}

}  // namespace pw::page

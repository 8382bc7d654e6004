#include "page/redis_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "fakes/fake_transport.hpp"

namespace pw::page {
namespace {

using Type = redis::Reply::Type;

redis::Reply replyOf(Type type, long long integer = 0, std::string text = {}) {
  redis::Reply reply;
  reply.type = type;
  reply.integer = integer;
  reply.text = std::move(text);
  return reply;
}

redis::Reply integers(const std::vector<long long>& values) {
  redis::Reply reply = replyOf(Type::Array);
  for (long long value : values) reply.elements.push_back(replyOf(Type::Integer, value));
  return reply;
}

// Answers each Eval with the next of its replies, and keeps what it was asked.
class FakeRedis final : public redis::Caller {
 public:
  boost::asio::awaitable<Result<redis::Reply>> Eval(const redis::Script& script, std::vector<std::string> keys,
                                                    std::vector<std::string> args) override {
    sha1 = script.sha1;
    calls.push_back({std::move(keys), std::move(args)});
    Result<redis::Reply> next = replies.front();
    replies.pop_front();
    co_return next;
  }
  std::deque<Result<redis::Reply>> replies;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> calls;
  std::string sha1;
};

const Error kDown{"Redis at 127.0.0.1:6379/0 is unreachable: Connection refused", ErrorKind::Transport};
const redis::Reply kAdmitted = integers({0, 0, 1, 0, 0, 0, 0});

struct Shared : ::testing::Test {
  fakes::LogCapture log;
  FakeRedis redis;
  std::shared_ptr<salesforce_client::APIUsage> usage = std::make_shared<salesforce_client::APIUsage>();
  AllowanceGuard allowance{usage, 80, 1200};
  RedisLimits limits{redis, "127.0.0.1:6379/0", 2, allowance, usage, std::chrono::milliseconds(0)};
  AdmissionAsk ask{"192.0.2.1", "001000000000001"};

  std::optional<Admission> admit() { return fakes::Await(limits.Admit(ask, PageLimits{})); }
};

TEST_F(Shared, an_unreachable_redis_falls_back_with_one_line_and_its_return_has_one_more) {
  redis.replies = {kDown, kDown, kAdmitted, kDown, replyOf(Type::Error, 0, "ERR oops"), kAdmitted, kAdmitted};
  EXPECT_FALSE(admit());
  EXPECT_FALSE(admit());
  EXPECT_FALSE(limits.Up());
  ASSERT_TRUE(admit());
  EXPECT_TRUE(limits.Up());
  EXPECT_FALSE(admit());
  EXPECT_FALSE(admit());  // a reply of another form is no answer either
  EXPECT_TRUE(admit());
  EXPECT_TRUE(admit());
  const std::string fallback =
      "[WARN] Redis at 127.0.0.1:6379/0 is unreachable: Connection refused: each instance keeps its own limits, at "
      "1/2 of the settings (INSTANCES), until Redis answers again";
  const std::string back =
      "[WARN] Redis at 127.0.0.1:6379/0 answers again: the limits are shared by every instance again";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{fallback, back, fallback, back}));
}

// One connection failing just after another's call was answered falls back for its request alone.
TEST_F(Shared, a_failure_right_after_an_answer_does_not_turn_the_instance) {
  RedisLimits settling{redis, "127.0.0.1:6379/0", 2, allowance, usage};
  redis.replies = {kAdmitted, kDown, kAdmitted};
  ASSERT_TRUE(fakes::Await(settling.Admit(ask, PageLimits{})));
  EXPECT_FALSE(fakes::Await(settling.Admit(ask, PageLimits{})));
  EXPECT_TRUE(settling.Up());
  ASSERT_TRUE(fakes::Await(settling.Admit(ask, PageLimits{})));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[INFO] the limits are shared through Redis at 127.0.0.1:6379/0"}));
}

TEST_F(Shared, one_call_carries_the_checks_the_tokens_handed_back_and_a_new_reading_once) {
  redis.replies = {kAdmitted, kAdmitted};
  ask.known = true;
  ask.post = true;
  usage->Record("api-usage=10/15000");
  limits.GiveBack(Bucket::FailedLookups, "192.0.2.7");
  limits.GiveBack(Bucket::Calls, "");
  PageLimits settings;
  settings.pagesPerMinute = 30;
  ASSERT_TRUE(fakes::Await(limits.Admit(ask, settings)));
  ASSERT_TRUE(fakes::Await(limits.Admit(ask, settings)));
  ASSERT_EQ(redis.calls.size(), 2u);
  EXPECT_EQ(redis.sha1, AdmissionScript().sha1);
  const auto& [keys, args] = redis.calls[0];
  EXPECT_THAT(
      keys, ::testing::ElementsAre("patchwindow:pages:192.0.2.1", "patchwindow:failed:192.0.2.1",
                                   "patchwindow:failed-all", "patchwindow:reads:001000000000001",
                                   "patchwindow:writes:001000000000001", "patchwindow:calls", "patchwindow:allowance",
                                   "patchwindow:allowance-probe", "patchwindow:failed:192.0.2.7", "patchwindow:calls"));
  ASSERT_EQ(args.size(), 25u);
  EXPECT_EQ(args[0], "12");  // known, POST
  EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.begin() + 4), ::testing::ElementsAre("30", "60", "15"));
  EXPECT_EQ(args[19], "50");  // SALESFORCE_API_SHARE
  EXPECT_EQ(args[20], "10");
  EXPECT_EQ(args[21], "15000");
  EXPECT_GT(std::stoll(args[22]), 0);
  EXPECT_THAT(std::vector<std::string>(args.begin() + 23, args.end()), ::testing::ElementsAre("2", "6"));
  // Taken by Redis: neither the reading nor the tokens go again.
  EXPECT_EQ(redis.calls[1].first.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(redis.calls[1].second.begin() + 20, redis.calls[1].second.end()),
              ::testing::ElementsAre("0", "0", "0"));
}

TEST_F(Shared, the_reading_of_all_instances_closes_and_opens_the_guard_here) {
  redis.replies = {integers({0, 0, 0, 0, 0, 90000, 100000}), integers({0, 0, 1, 0, 0, 1000, 100000})};
  EXPECT_TRUE(allowance.Admit());
  ASSERT_TRUE(admit());
  // This instance has read nothing itself, and yet no page calls Salesforce.
  EXPECT_FALSE(allowance.Admit());
  ASSERT_TRUE(admit());
  EXPECT_TRUE(allowance.Admit());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] the limits are shared through Redis at 127.0.0.1:6379/0",
                             "[ERROR] Salesforce API usage 90000/100000 is past SALESFORCE_API_SHARE (80 %): pages "
                             "make no Salesforce call until it falls",
                             "[ERROR] Salesforce API usage 1000/100000 is back under SALESFORCE_API_SHARE: pages call "
                             "Salesforce again"}));
  // A reading of its own made since is newer than the one adopted.
  usage->Record("api-usage=95000/100000");
  EXPECT_FALSE(allowance.Admit());
}

TEST(script_answer, only_the_scripts_form_is_an_answer) {
  for (const redis::Reply& reply :
       {replyOf(Type::Nil), replyOf(Type::Integer), integers({0, 0, 1, 0, 0, 0}), integers({6, 0, 0, 0, 0, 0, 0}),
        integers({0, -1, 0, 0, 0, 0, 0}), integers({0, 0, 0, 0, 0, 1LL << 33, 100})}) {
    if (reply.type == Type::Array && reply.elements.size() == 7 && reply.elements[5].integer > 0xFFFFFFFF) {
      // A figure beyond 32 bits is no reading, but the verdict stands.
      ASSERT_TRUE(ReadScriptAnswer(reply));
      EXPECT_FALSE(ReadScriptAnswer(reply)->reading);
      continue;
    }
    Result<ScriptAnswer> answer = ReadScriptAnswer(reply);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "the admission script's reply has no form");
  }
  Result<ScriptAnswer> refused = ReadScriptAnswer(integers({4, 7, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->admission.verdict, Admission::Verdict::AccountReads);
  EXPECT_EQ(refused->admission.wait, std::chrono::seconds(7));
  EXPECT_FALSE(refused->reading);
  Result<ScriptAnswer> admitted = ReadScriptAnswer(integers({0, 0, 1, 1, 0, 12, 15000}));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->admission.lookupCall);
  EXPECT_TRUE(admitted->admission.write);
  EXPECT_FALSE(admitted->admission.writeCall);
  ASSERT_TRUE(admitted->reading);
  EXPECT_EQ(admitted->reading->used, 12u);
  EXPECT_EQ(admitted->reading->max, 15000u);
}

// A grant hands back, when it ends, what its request took ahead and did not spend.
TEST(grant, unspent_tokens_go_back_and_a_failed_lookup_stays_charged) {
  struct Recording final : SharedLimits {
    boost::asio::awaitable<std::optional<Admission>> Admit(const AdmissionAsk&, const PageLimits&) override {
      co_return std::nullopt;
    }
    void GiveBack(Bucket bucket, std::string key) override { back.emplace_back(bucket, std::move(key)); }
    std::vector<std::pair<Bucket, std::string>> back;
  } shared;
  Admission all{.lookupCall = true, .write = true, .writeCall = true};
  AdmissionAsk unknown{"c", "a"};
  {
    Grant grant(shared, unknown, all);
    EXPECT_TRUE(grant.TakeLookupCall());
    EXPECT_FALSE(grant.TakeLookupCall());  // once
  }
  using P = std::pair<Bucket, std::string>;
  EXPECT_THAT(shared.back, ::testing::ElementsAre(P{Bucket::FailedLookups, "c"}, P{Bucket::SharedFailedLookups, ""},
                                                  P{Bucket::Writes, "a"}, P{Bucket::Calls, ""}));
  shared.back.clear();
  {
    Grant grant(shared, unknown, all);
    EXPECT_TRUE(grant.TakeLookupCall());
    EXPECT_TRUE(grant.TakeWrite());
    EXPECT_TRUE(grant.TakeWriteCall());
    grant.ChargeFailedLookup();
  }
  EXPECT_TRUE(shared.back.empty());
  // A signed link took no failed-lookup token; a refused write took no call.
  AdmissionAsk signedLink{"c", "a", false, true, true};
  { Grant grant(shared, signedLink, Admission{.lookupCall = true}); }
  EXPECT_THAT(shared.back, ::testing::ElementsAre(P{Bucket::Calls, ""}));
}

}  // namespace
}  // namespace pw::page

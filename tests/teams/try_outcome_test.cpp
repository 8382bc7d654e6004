#include "teams/try_outcome.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_transport.hpp"
#include "teams/notice.hpp"

namespace pw::teams {
namespace {

outbound::Reply reply(unsigned status, std::string body) { return outbound::Reply{status, std::move(body), {}}; }

TEST(try_outcome, replies_are_delivered_passing_or_refused_for_good) {
  using enum TryOutcome;
  using enum NoticeFormat;
  const std::string throttled = fakes::ReadTestData("teams-error-200-wrapped-429-throttled.txt");
  outbound::Reply cutShort = reply(200, "");
  cutShort.readError = Error{"Recv failure: Connection reset by peer"};
  struct Case {
    NoticeFormat format;
    Result<outbound::Reply> sent;
    TryOutcome outcome;
    std::string reason;
  } cases[] = {
      {Connector, reply(200, "1"), Delivered, ""},
      {Connector, reply(500, "1"), Delivered, ""},  // the body "1" is what tells
      {Workflows, reply(202, ""), Delivered, ""},
      {Workflows, reply(200, "anything"), Delivered, ""},
      // Passing: nothing came back, time-outs, throttling and server errors.
      {Connector, Error{"Failed to connect to 127.0.0.1 port 9: Connection refused"}, Transient,
       "Failed to connect to 127.0.0.1 port 9: Connection refused"},
      {Workflows, Error{"Operation timed out after 3001 milliseconds with 0 bytes received"}, Transient,
       "Operation timed out after 3001 milliseconds with 0 bytes received"},
      {Connector, reply(408, ""), Transient, "HTTP 408"},
      {Connector, reply(429, ""), Transient, "HTTP 429"},
      {Workflows, reply(429, "{}"), Transient, "HTTP 429"},
      {Connector, reply(500, "oops"), Transient, "HTTP 500"},
      {Workflows, reply(503, ""), Transient, "HTTP 503"},
      {Connector, reply(599, ""), Transient, "HTTP 599"},
      {Connector, reply(200, throttled), Transient, "HTTP 200 wrapping Teams error 429"},
      {Connector,
       reply(200,
             "Webhook message delivery failed with error: Microsoft Teams endpoint returned HTTP error 503 "
             "with ContextId x.."),
       Transient, "HTTP 200 wrapping Teams error 503"},
      {Connector, cutShort, Transient, "HTTP 200, reply cut short: Recv failure: Connection reset by peer"},
      // For good: refusals, other wrapped failures, and replies that make no sense.
      {Connector, reply(400, fakes::ReadTestData("teams-error-400-bad-payload.txt")), Permanent, "HTTP 400"},
      {Workflows, reply(400, "bad card"), Permanent, "HTTP 400"},
      {Connector, reply(403, ""), Permanent, "HTTP 403"},
      {Connector, reply(404, ""), Permanent, "HTTP 404"},
      {Connector, reply(410, ""), Permanent, "HTTP 410"},
      {Workflows, reply(413, ""), Permanent, "HTTP 413"},
      {Connector, reply(200, fakes::ReadTestData("teams-error-200-wrapped-400-channel-removed.txt")), Permanent,
       "HTTP 200 wrapping Teams error 400"},
      {Connector, reply(200, fakes::ReadTestData("teams-error-200-wrapped-403.txt")), Permanent,
       "HTTP 200 wrapping Teams error 403"},
      {Connector, reply(200, fakes::ReadTestData("teams-error-200-wrapped-413-too-large.txt")), Permanent,
       "HTTP 200 wrapping Teams error 413"},
      // Teams once answered a delivered notice so: sending it again would show it twice.
      {Connector, reply(200, fakes::ReadTestData("teams-success-anomaly-2022-2023.txt")), Permanent, "HTTP 200"},
      {Connector, reply(202, ""), Permanent, "HTTP 202"},
      {Connector, reply(200, "Webhook message delivery failed with error: something else"), Permanent,
       "HTTP 200 wrapping a Teams error"},
      {Workflows, reply(302, ""), Permanent, "HTTP 302"},
  };
  ASSERT_FALSE(throttled.empty());
  for (const auto& c : cases) {
    TryResult result = ClassifyReply(c.sent, c.format);
    std::string shown =
        c.sent ? std::to_string(c.sent->status) + " " + c.sent->body.substr(0, 60) : c.sent.error().text;
    EXPECT_EQ(result.outcome, c.outcome) << shown;
    EXPECT_EQ(result.reason, c.reason) << shown;
  }
}

TEST(try_outcome, the_retry_after_of_the_reply_is_kept) {
  outbound::Reply throttled = reply(429, "");
  throttled.retryAfter = "5";
  EXPECT_EQ(ClassifyReply(throttled, NoticeFormat::Workflows).retryAfter, "5");
  EXPECT_EQ(ClassifyReply(reply(503, ""), NoticeFormat::Workflows).retryAfter, std::nullopt);
}

}  // namespace
}  // namespace pw::teams

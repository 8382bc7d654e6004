#include "teams/webhook_kind.hpp"

#include <gtest/gtest.h>

namespace pw::teams {
namespace {

TEST(webhook_kind, the_format_comes_from_the_host_that_is_connected) {
  constexpr NoticeFormat W = NoticeFormat::Workflows;
  constexpr NoticeFormat C = NoticeFormat::Connector;
  struct Case {
    const char* url;
    NoticeFormat format;
    bool retired;
  } cases[] = {
      {"https://default0123.ab.environment.api.powerplatform.com:443/powerautomate/automations/direct/x?sig=S", W,
       false},
      {"https://prod-23.westeurope.logic.azure.com:443/workflows/x/triggers/manual/paths/invoke?sig=S", W, false},
      {"https://flow.POWERAUTOMATE.com./x", W, false},  // case and a final dot change nothing
      {"https://acme.webhook.office.com/webhookb2/x/IncomingWebhook/y/z", C, true},
      {"https://outlook.office.com/webhook/x/IncomingWebhook/y/z", C, true},
      {"https://outlook.office365.com/webhook/x", C, false},
      {"http://127.0.0.1:8080/webhookb2/x", C, false},  // the loopback stand-in
      {"https://relay.example.com/teams", C, false},    // a relay of the operator's own
      // Only the last labels count, and only whole ones.
      {"https://prod-1.logic.azure.com.evil.example/x", C, false},
      {"https://notpowerplatform.com/x", C, false},
      {"https://logic.azure.com/x", C, false},
      {"https://x.webhook.office.com@relay.example.com/x", C, false},  // user information, then the host
      {"https://relay.example.com/x?next=https://a.logic.azure.com", C, false},
      {"not a url", C, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatForHost(c.url), c.format) << c.url;
    EXPECT_EQ(RetiredConnector(c.url), c.retired) << c.url;
  }
}

}  // namespace
}  // namespace pw::teams

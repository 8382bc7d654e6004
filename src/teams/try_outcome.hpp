// How one try of a Teams notice ended: delivered, worth another try later, or refused for
// good. The first try and the outbox's retries decide it here, and only here.
#pragma once

#include <optional>
#include <string>

#include "support/http_client.hpp"
#include "support/result.hpp"
#include "teams/notice_format.hpp"

namespace pw::teams {

enum class TryOutcome { Delivered, Transient, Permanent };

struct TryResult {
  TryOutcome outcome = TryOutcome::Permanent;
  // Why it was not delivered, for the log: "HTTP 503", "HTTP 200 wrapping Teams error 429",
  // or the transport's error text (which the caller clears of the webhook's path).
  std::string reason;
  std::optional<std::string> retryAfter;  // the reply's Retry-After, when it sent one
  unsigned status = 0;                    // the reply's status; 0 when none came
};

// Delivered: the body "1" for a connector (whatever the status), any 2xx for Workflows.
// Transient: no reply at all (no connection, reset, TLS failure, time-out), 408, 429, 5xx, a
// reply cut short, and a connector's 2xx reply that wraps one of those codes in its body, as
// Teams does when it throttles ("... returned HTTP error 429 ..."). Everything else is
// permanent: 400, 403, 404, 410, 413, other wrapped failures, and any other unexpected reply.
TryResult ClassifyReply(const Result<outbound::Reply>& sent, NoticeFormat format);

}  // namespace pw::teams

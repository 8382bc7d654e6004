#include "teams/try_outcome.hpp"

#include <string_view>

namespace pw::teams {
namespace {

// The prefix of the body with which a connector reports, with status 200, a failure that came
// after it took the notice.
constexpr std::string_view kWrappedFailure = "Webhook message delivery failed with error:";
constexpr std::string_view kWrappedCode = "returned HTTP error ";

bool retryableStatus(unsigned status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The status that a wrapped failure names (0 when it names none), or none when the body is no
// such failure.
std::optional<unsigned> wrappedStatus(std::string_view body) {
  if (!body.starts_with(kWrappedFailure)) return std::nullopt;
  std::size_t at = body.find(kWrappedCode);
  if (at == std::string_view::npos) return 0u;
  std::string_view digits = body.substr(at + kWrappedCode.size(), 3);
  unsigned code = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0u;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  return digits.size() == 3 ? code : 0u;
}

}  // namespace

TryResult ClassifyReply(const Result<outbound::Reply>& sent, NoticeFormat format) {
  if (!sent) return {TryOutcome::Transient, sent.error().text, std::nullopt};
  const outbound::Reply& reply = *sent;
  TryResult result{TryOutcome::Permanent, "HTTP " + std::to_string(reply.status), reply.retryAfter, reply.status};
  bool success = reply.status >= 200 && reply.status <= 299;
  bool delivered = format == NoticeFormat::Connector ? reply.body == "1" : success;
  if (delivered) {
    result.outcome = TryOutcome::Delivered;
    result.reason.clear();
  } else if (!success) {
    if (retryableStatus(reply.status)) result.outcome = TryOutcome::Transient;
  } else if (reply.readError) {
    // The head said yes but the body was cut off: whether Teams took the notice is unknown.
    result.outcome = TryOutcome::Transient;
    result.reason += ", reply cut short: " + reply.readError->text;
  } else if (auto wrapped = wrappedStatus(reply.body)) {
    result.reason += *wrapped ? " wrapping Teams error " + std::to_string(*wrapped) : " wrapping a Teams error";
    if (retryableStatus(*wrapped)) result.outcome = TryOutcome::Transient;
  }
  return result;
}

}  // namespace pw::teams

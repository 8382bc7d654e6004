#include "web/conditional.hpp"

#include "support/ascii.hpp"
#include "support/http_date.hpp"

namespace pw::web {
namespace {

// True for "*" alone or within a list: we make no entity tags, so nothing else can match.
bool matchesAnyRepresentation(std::string_view field) {
  for (std::size_t start = 0; start <= field.size();) {
    std::size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    if (ascii::TrimBlanks(field.substr(start, end - start)) == "*") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Precondition EvaluatePreconditions(const StaticRequest& request, std::optional<std::int64_t> modified) {
  if (!request.ifMatch.empty()) {
    if (!matchesAnyRepresentation(request.ifMatch)) return Precondition::Failed;
  } else if (!request.ifUnmodifiedSince.empty() && modified) {
    auto since = ParseHttpDate(request.ifUnmodifiedSince);
    if (since && *modified > *since) return Precondition::Failed;
  }
  if (!request.ifNoneMatch.empty()) {
    if (matchesAnyRepresentation(request.ifNoneMatch)) {
      return IsGetOrHead(request.method) ? Precondition::NotModified : Precondition::Failed;
    }
  } else if (!request.ifModifiedSince.empty() && modified && IsGetOrHead(request.method)) {
    auto since = ParseHttpDate(request.ifModifiedSince);
    if (since && *modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

StaticReply PreconditionReply(Precondition outcome, std::optional<std::int64_t> modified) {
  StaticReply reply;
  if (modified) reply.headers.emplace_back("Last-Modified", FormatHttpDate(*modified));
  if (outcome == Precondition::NotModified) {
    reply.status = 304;  // no body, so neither its type nor its length
  } else {
    reply.status = 412;
    AddContentLength(reply);
  }
  return reply;
}

}  // namespace pw::web

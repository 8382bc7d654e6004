// Conditional requests on static files: If-Match, If-None-Match, If-Modified-Since and
// If-Unmodified-Since, and the replies when they stop a request. No entity tags are made,
// so only "*" matches one.
#pragma once

#include <cstdint>
#include <optional>

#include "web/static_reply.hpp"

namespace pw::web {

enum class Precondition { Proceed, NotModified, Failed };

// How the request's preconditions turn out for something last modified at `modified`
// (seconds since the epoch; none when it has no modification time worth promising).
Precondition EvaluatePreconditions(const StaticRequest& request, std::optional<std::int64_t> modified);

// The reply for NotModified (304, no body) or Failed (412, empty body).
StaticReply PreconditionReply(Precondition outcome, std::optional<std::int64_t> modified);

}  // namespace pw::web

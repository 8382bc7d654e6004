// Answers requests under "/public/" from a directory on disk: files with conditional and
// range requests, directory listings, and the redirects that keep relative links working.
#pragma once

#include <string>

#include "web/static_reply.hpp"

namespace pw::web {

// The reply to `request` from the files under `rootDir`. Files are opened, not read (beyond
// the first bytes when their type must be sniffed); the caller streams the segments. For HEAD
// the reply is that of GET; the caller leaves the body out. Nothing whose real path lies
// outside the real path of `rootDir` is ever served.
StaticReply ServeStatic(const std::string& rootDir, const StaticRequest& request);

}  // namespace pw::web

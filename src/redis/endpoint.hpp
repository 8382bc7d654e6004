// Where the Redis server is and how to sign in to it: REDIS_URL read into its parts, and the
// reduced form of it that the log may show.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace pw::redis {

struct Endpoint {
  std::string host;  // a name or an IP address, an IPv6 one without its brackets
  unsigned short port = 6379;
  std::string user;      // empty: the password alone (the "default" user)
  std::string password;  // a secret: never logged, never shown
  unsigned db = 0;

  // "host:port/db", with neither user nor password: what a log line may name.
  std::string Shown() const;
};

// "redis://[[user][:password]@]host[:port][/db]"; a user without a password takes it from elsewhere. The error's text
// says what is wrong and never holds the text itself, which may carry the password.
Result<Endpoint> ParseURL(std::string_view text);

}  // namespace pw::redis

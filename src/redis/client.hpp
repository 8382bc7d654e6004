// The Redis client: commands and Lua scripts awaited on the calling I/O thread through hiredis's
// asynchronous interface, each within a time-out, over one connection per I/O thread that signs
// in (AUTH, SELECT) when it connects and connects again after a failure, with a back-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "redis/endpoint.hpp"
#include "support/result.hpp"

namespace pw::redis {

// A reply, copied out of hiredis's.
struct Reply {
  enum class Type { Nil, Integer, String, Status, Error, Array };
  Type type = Type::Nil;
  long long integer = 0;
  std::string text;  // of a String, a Status or an Error
  std::vector<Reply> elements;
};

// A Lua script and its SHA-1, the name EVALSHA calls it by.
struct Script {
  explicit Script(std::string text);
  std::string text;
  std::string sha1;  // in lower-case hexadecimal, as Redis names it
};

struct ClientOptions {
  Endpoint endpoint;
  // The longest a call waits for its reply; past it the connection is given up.
  std::chrono::milliseconds timeout{50};
  // The waits before connecting again: the first, doubled after each failure up to the longest.
  std::chrono::milliseconds retryFirst{100};
  std::chrono::milliseconds retryLongest{2000};
};

// What the users of Redis see of it, so that unit tests can give them a fake.
class Caller {
 public:
  virtual ~Caller() = default;
  // Runs `script` by its hash, loading it on a connection that does not have it yet (also when
  // Redis has forgotten it: NOSCRIPT). Transport: Redis cannot be reached now, or the call had no
  // reply within the time-out; Refused: Redis answered with an error.
  virtual boost::asio::awaitable<Result<Reply>> Eval(const Script& script, std::vector<std::string> keys,
                                                     std::vector<std::string> args) = 0;
};

class Client final : public Caller {
 public:
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // While a connection is being made (after a failure, once its back-off has passed) a call
  // fails at once rather than waiting for it: no call waits longer than the time-out.
  boost::asio::awaitable<Result<Reply>> Eval(const Script& script, std::vector<std::string> keys,
                                             std::vector<std::string> args) override;
  // One command, as its words.
  boost::asio::awaitable<Result<Reply>> Command(std::vector<std::string> words);

  const ClientOptions& Options() const { return *options_; }

 private:
  const std::shared_ptr<const ClientOptions> options_;
  const std::uint64_t id_;  // which of the I/O thread's connections is this client's
};

}  // namespace pw::redis

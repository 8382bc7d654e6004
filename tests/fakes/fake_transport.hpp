// Test doubles: an outgoing transport that records requests and answers from a script,
// and a log capture.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/log.hpp"

namespace pw::fakes {

class FakeTransport final : public outbound::Transport {
 public:
  using Responder = std::function<Result<outbound::Reply>(const outbound::OutgoingRequest&)>;

  explicit FakeTransport(Responder responder = nullptr) : responder_(std::move(responder)) {}

  // Queues one reply; queued replies are used before the responder.
  void Reply(unsigned status, std::string body) { queued_.push_back(outbound::Reply{status, std::move(body), {}}); }
  void Reply(outbound::Reply response) { queued_.push_back(std::move(response)); }
  void Fail(std::string text) { queued_.push_back(Error{std::move(text), ErrorKind::Transport}); }

  // Answers at once from the queue or the responder: the fake never waits on anything (a
  // responder may hold the calling thread, as a test's way to hold an exchange).
  boost::asio::awaitable<Result<outbound::Reply>> SendAsync(const outbound::OutgoingRequest& request) override {
    co_return answer(request);
  }

  std::vector<outbound::OutgoingRequest> requests;

 private:
  Result<outbound::Reply> answer(const outbound::OutgoingRequest& request) {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (!queued_.empty()) {
      auto next = std::move(queued_.front());
      queued_.pop_front();
      return next;
    }
    if (responder_) return responder_(request);
    return Error{"no reply scripted"};
  }

  std::mutex mutex_;
  std::deque<Result<outbound::Reply>> queued_;
  Responder responder_;
};

// Runs an awaited operation to its end on a loop of its own, as a test's step. The value
// travels in an optional: a Result has no empty state for the spawn to start from.
template <class T>
T Await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context loop(1);
  auto held = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  };
  auto result = boost::asio::co_spawn(loop, held(std::move(operation)), boost::asio::use_future);
  loop.run();
  return *result.get();
}

inline void Await(boost::asio::awaitable<void> operation) {
  boost::asio::io_context loop(1);
  auto result = boost::asio::co_spawn(loop, std::move(operation), boost::asio::use_future);
  loop.run();
  result.get();
}

// Captures log lines (without their date prefix) and their priorities while alive; at its end
// the capture it replaced, if any, captures again.
class LogCapture {
 public:
  LogCapture() {
    replaced_ = log::SetSinkForTesting(log::Sink([this](log::Priority priority, std::string_view line) {
      std::lock_guard lock(mutex_);
      std::string text(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
      whole_ += text;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
      priorities_.push_back(priority);
    }));
  }
  ~LogCapture() { log::SetSinkForTesting(std::move(replaced_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return whole_;
  }
  // The priority of the first line that starts with `start`; none when no line does.
  std::optional<log::Priority> priorityOf(std::string_view start) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(start)) return priorities_[i];
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<log::Priority> priorities_;
  std::string whole_;
  log::Sink replaced_;
};

inline std::string ReadTestData(const std::string& name) {
  std::string path = std::string(PW_TEST_DATA) + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string data;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  return data;
}

}  // namespace pw::fakes

// A failure that the caller decides on, carried as a value: Result<T> holds
// either a T or an Error whose text is what the log would show.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pw {

// What kind of failure an error is, for callers that decide on it.
enum class ErrorKind {
  Other,
  Transport,       // nothing usable came back: no connection, reset, TLS, time-out, a reply too large
  Refused,         // the peer understood and refused (credentials, a permanent refusal)
  NotFound,        // the peer has no such thing (a record id it does not know)
  SessionRefused,  // the peer no longer accepts the session the request carried: only a new sign-in helps
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // The peer's own name for the failure and the HTTP status it answered with, when it did: what
  // a caller that tells people why (not the log) reads.
  std::string peerCode{};
  unsigned status = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace pw

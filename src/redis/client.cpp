#include "redis/client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace pw::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<std::uint64_t> nextClientId{1};

Reply copied(const redisReply* reply) {
  Reply copy;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      copy.type = Reply::Type::Integer;
      copy.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING: copy.type = Reply::Type::String; break;
    case REDIS_REPLY_STATUS: copy.type = Reply::Type::Status; break;
    case REDIS_REPLY_ERROR: copy.type = Reply::Type::Error; break;
    case REDIS_REPLY_ARRAY:
      copy.type = Reply::Type::Array;
      copy.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) copy.elements.push_back(copied(reply->element[i]));
      break;
    default: break;
  }
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_ERROR) {
    copy.text.assign(reply->str, reply->len);
  }
  return copy;
}

// One command sent: its coroutine waits on `done`, which the reply's callback cancels.
struct Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor, Clock::time_point::max()) {}
  std::optional<Reply> reply;  // none once answered: the connection ended first
  bool answered = false;
  asio::steady_timer done;
};

// The connection's socket as hiredis asks us to watch it. hiredis owns and closes the descriptor.
struct Socket {
  Socket(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  asio::posix::stream_descriptor descriptor;
  bool reading = false;
  bool writing = false;
  bool readWaiting = false;
  bool writeWaiting = false;
  bool forgotten = false;
};

// One client's connection on one I/O thread; used only from that thread.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, std::shared_ptr<const ClientOptions> options)
      : executor_(executor), options_(std::move(options)), backoff_(options_->retryFirst), handshakeTimer_(executor) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The pending calls end as failed, through hiredis's callbacks; gone() releases the socket.
  ~Connection() {
    if (context_) redisAsyncFree(context_);
  }

  asio::awaitable<Result<Reply>> Eval(const Script& script, const std::vector<std::string>& keys,
                                      const std::vector<std::string>& args) {
    Clock::time_point deadline = Clock::now() + options_->timeout;
    std::vector<std::string> words{"EVALSHA", script.sha1, std::to_string(keys.size())};
    words.insert(words.end(), keys.begin(), keys.end());
    words.insert(words.end(), args.begin(), args.end());
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!co_await ready(deadline)) co_return unreachable();
      // Loaded before its first call on a connection: in the same write, so no round trip is added.
      if (!loaded_.contains(script.sha1)) {
        if (!send({"SCRIPT", "LOAD", script.text}, nullptr)) co_return unreachable();
        loaded_.insert(script.sha1);
      }
      Result<Reply> reply = co_await call(words, deadline);
      // Redis forgets its scripts on a restart or a SCRIPT FLUSH: loaded again, then called again.
      if (reply && reply->type == Reply::Type::Error && reply->text.starts_with("NOSCRIPT")) {
        loaded_.erase(script.sha1);
        continue;
      }
      co_return refusedOnError(std::move(reply));
    }
    co_return Error{where() + ": the script could not be loaded", ErrorKind::Refused};
  }

  asio::awaitable<Result<Reply>> Command(const std::vector<std::string>& words) {
    Clock::time_point deadline = Clock::now() + options_->timeout;
    if (!co_await ready(deadline)) co_return unreachable();
    co_return refusedOnError(co_await call(words, deadline));
  }

 private:
  enum class State { Idle, Connecting, Ready };

  std::string where() const { return "Redis at " + options_->endpoint.Shown(); }
  Error unreachable() const { return Error{where() + " is unreachable: " + lastFailure_, ErrorKind::Transport}; }
  Result<Reply> refusedOnError(Result<Reply> reply) const {
    if (reply && reply->type == Reply::Type::Error)
      return Error{where() + " refused: " + reply->text, ErrorKind::Refused};
    return reply;
  }

  // True when commands can be sent. Otherwise a connection is begun once the back-off has passed,
  // and waited for until `deadline`: on a network near enough it takes a fraction of a millisecond.
  asio::awaitable<bool> ready(Clock::time_point deadline) {
    if (state_ == State::Idle && Clock::now() >= retryAt_) connect();
    if (state_ == State::Connecting) {
      auto waiter = std::make_shared<asio::steady_timer>(executor_, deadline);
      waiters_.push_back(waiter);
      co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
      if (state_ == State::Connecting) lastFailure_ = "no connection within the time-out";
    }
    co_return state_ == State::Ready;
  }

  // The calls waiting for the connection go on, whatever became of it.
  void wake() {
    for (const auto& waiter : waiters_) waiter->cancel();
    waiters_.clear();
  }

  asio::awaitable<Result<Reply>> call(const std::vector<std::string>& words, Clock::time_point deadline) {
    auto pending = std::make_shared<Pending>(executor_);
    if (!send(words, pending)) co_return unreachable();
    pending->done.expires_at(deadline);
    while (!pending->answered) {
      co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!pending->answered && Clock::now() >= deadline) {
        // A Redis that does not answer in time is taken for gone: the calls waiting behind this
        // one end now rather than each at its own time-out.
        std::string why = "no reply within " + std::to_string(options_->timeout.count()) + " ms";
        giveUp(why);
        co_return Error{where() + ": " + why, ErrorKind::Transport};
      }
    }
    if (!pending->reply) co_return unreachable();
    co_return std::move(*pending->reply);
  }

  // Queues a command; `pending`, when given, hears its reply. The command is written in Redis's
  // protocol here, in one string: hiredis's own formatting costs several times as much.
  bool send(const std::vector<std::string>& words, const std::shared_ptr<Pending>& pending) {
    if (!context_) return false;
    std::size_t size = 16;
    for (const std::string& word : words) size += word.size() + 16;
    std::string command;
    command.reserve(size);
    appendLength('*', words.size(), command);
    for (const std::string& word : words) {
      appendLength('$', word.size(), command);
      command += word;
      command += "\r\n";
    }
    auto* holder = pending ? new std::shared_ptr<Pending>(pending) : nullptr;
    if (redisAsyncFormattedCommand(context_, &Connection::onReply, holder, command.data(), command.size()) !=
        REDIS_OK) {
      delete holder;
      return false;
    }
    return true;
  }

  static void appendLength(char kind, std::size_t length, std::string& command) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    command += kind;
    command.append(digits, end);
    command += "\r\n";
  }

  static void onReply(redisAsyncContext*, void* reply, void* data) {
    if (!data) return;
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(data));
    Pending& pending = **holder;
    if (reply) pending.reply = copied(static_cast<redisReply*>(reply));
    pending.answered = true;
    pending.done.cancel();
  }

  void connect() {
    state_ = State::Connecting;
    ++generation_;
    // Given up when it takes too long, a host that drops what is sent to it among them.
    handshakeTimer_.expires_after(std::max(options_->timeout * 10, milliseconds(500)));
    handshakeTimer_.async_wait([this, generation = generation_](const boost::system::error_code& ec) {
      if (!ec && generation == generation_ && state_ == State::Connecting) giveUp("no connection within its time");
    });
    boost::system::error_code notLiteral;
    auto address = asio::ip::make_address(options_->endpoint.host, notLiteral);
    if (!notLiteral) {
      open(address.to_string());
      return;
    }
    // A name is looked up on Asio's resolver thread, never on this one.
    resolver_.emplace(executor_);
    resolver_->async_resolve(options_->endpoint.host, std::to_string(options_->endpoint.port),
                             [this, generation = generation_](const boost::system::error_code& ec,
                                                              const asio::ip::tcp::resolver::results_type& found) {
                               if (generation != generation_ || state_ != State::Connecting) return;
                               if (ec || found.empty()) {
                                 failed("the name " + options_->endpoint.host + " is not known");
                                 return;
                               }
                               open(found.begin()->endpoint().address().to_string());
                             });
  }

  void open(const std::string& ip) {
    redisAsyncContext* context = redisAsyncConnect(ip.c_str(), options_->endpoint.port);
    if (!context) {
      failed("out of memory");
      return;
    }
    if (context->err) {
      std::string why = context->errstr;
      redisAsyncFree(context);
      failed(why);
      return;
    }
    context_ = context;
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = [](void* self) { static_cast<Connection*>(self)->watch(true, true); };
    context->ev.delRead = [](void* self) { static_cast<Connection*>(self)->watch(true, false); };
    context->ev.addWrite = [](void* self) { static_cast<Connection*>(self)->watch(false, true); };
    context->ev.delWrite = [](void* self) { static_cast<Connection*>(self)->watch(false, false); };
    context->ev.cleanup = [](void* self) { static_cast<Connection*>(self)->gone(); };
    socket_ = std::make_shared<Socket>(executor_, context->c.fd);
    redisAsyncSetConnectCallback(context, [](const redisAsyncContext* c, int status) {
      if (status != REDIS_OK) static_cast<Connection*>(c->data)->lastFailure_ = c->errstr;
    });
    redisAsyncSetDisconnectCallback(context, [](const redisAsyncContext* c, int status) {
      if (status != REDIS_OK) static_cast<Connection*>(c->data)->lastFailure_ = c->errstr;
    });
    handshake();
  }

  // AUTH (a user and a password in Redis 6's ACL form, or the password alone) and SELECT, sent
  // at once; the connection is ready when both have answered.
  void handshake() {
    const Endpoint& endpoint = options_->endpoint;
    std::vector<std::vector<std::string>> steps;
    if (!endpoint.password.empty()) {
      steps.push_back(endpoint.user.empty() ? std::vector<std::string>{"AUTH", endpoint.password}
                                            : std::vector<std::string>{"AUTH", endpoint.user, endpoint.password});
    }
    steps.push_back({"SELECT", std::to_string(endpoint.db)});
    handshakeLeft_ = steps.size();
    handshakeFailed_ = false;
    for (const auto& step : steps) {
      auto* self = new std::pair<Connection*, std::uint64_t>(this, generation_);
      std::vector<const char*> argv;
      std::vector<std::size_t> lengths;
      for (const std::string& word : step) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
      }
      if (redisAsyncCommandArgv(context_, &Connection::onHandshake, self, static_cast<int>(step.size()), argv.data(),
                                lengths.data()) != REDIS_OK) {
        delete self;
      }
    }
  }

  static void onHandshake(redisAsyncContext*, void* reply, void* data) {
    std::unique_ptr<std::pair<Connection*, std::uint64_t>> self(
        static_cast<std::pair<Connection*, std::uint64_t>*>(data));
    Connection& connection = *self->first;
    if (self->second != connection.generation_ || connection.state_ != State::Connecting) return;
    auto* answer = static_cast<redisReply*>(reply);
    if (!answer) return;  // the connection ended: gone() follows
    if (answer->type == REDIS_REPLY_ERROR) {
      // The first refusal says why (AUTH's); those after it follow from it.
      if (connection.handshakeFailed_) return;
      connection.handshakeFailed_ = true;
      // Redis's text says what it refused ("WRONGPASS invalid username-password pair"), never the password.
      connection.lastFailure_ = std::string("the sign-in was refused: ") + std::string(answer->str, answer->len);
      // Not from inside hiredis's callback: it frees the context itself once it returns.
      asio::post(connection.executor_, [&connection, generation = self->second] {
        if (generation == connection.generation_) connection.giveUp(connection.lastFailure_);
      });
      return;
    }
    if (--connection.handshakeLeft_ == 0) {
      connection.state_ = State::Ready;
      connection.backoff_ = connection.options_->retryFirst;
      connection.handshakeTimer_.cancel();
      connection.wake();
    }
  }

  void watch(bool read, bool on) {
    if (!socket_) return;
    (read ? socket_->reading : socket_->writing) = on;
    if (on) arm(socket_, read);
  }

  // One wait of each direction at a time; a readiness no longer wanted is not handed on.
  void arm(const std::shared_ptr<Socket>& socket, bool read) {
    bool& waiting = read ? socket->readWaiting : socket->writeWaiting;
    if (waiting || socket->forgotten) return;
    waiting = true;
    auto direction = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    socket->descriptor.async_wait(direction, [this, socket, read](const boost::system::error_code&) {
      (read ? socket->readWaiting : socket->writeWaiting) = false;
      if (socket->forgotten || !(read ? socket->reading : socket->writing)) return;
      // An error on the socket is hiredis's to find when it reads or writes.
      if (read) {
        redisAsyncHandleRead(context_);
      } else {
        redisAsyncHandleWrite(context_);
      }
      if (!socket->forgotten && (read ? socket->reading : socket->writing)) arm(socket, read);
    });
  }

  // hiredis has freed the context (an error, the peer's close, or our giveUp): the pending
  // commands have had their callbacks. Connected again after the back-off.
  void gone() {
    context_ = nullptr;
    if (socket_) {
      socket_->forgotten = true;
      socket_->descriptor.release();  // pending waits end as aborted; hiredis closes the descriptor
      socket_.reset();
    }
    loaded_.clear();
    failed(lastFailure_.empty() ? "the connection ended" : lastFailure_);
  }

  void failed(std::string why) {
    lastFailure_ = std::move(why);
    state_ = State::Idle;
    ++generation_;
    handshakeTimer_.cancel();
    resolver_.reset();
    retryAt_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, options_->retryLongest);
    wake();
  }

  void giveUp(const std::string& why) {
    lastFailure_ = why;
    if (context_) {
      redisAsyncFree(context_);  // calls gone()
    } else if (state_ != State::Idle) {
      failed(why);
    }
  }

  const asio::any_io_executor executor_;
  const std::shared_ptr<const ClientOptions> options_;
  State state_ = State::Idle;
  std::uint64_t generation_ = 0;  // a callback of an earlier connection changes nothing
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Socket> socket_;
  std::size_t handshakeLeft_ = 0;
  bool handshakeFailed_ = false;
  std::unordered_set<std::string> loaded_;  // the scripts this connection has loaded
  std::string lastFailure_;
  Clock::time_point retryAt_{};
  milliseconds backoff_;
  asio::steady_timer handshakeTimer_;
  std::optional<asio::ip::tcp::resolver> resolver_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;  // calls waiting for the connection
};

// The connections of one io_context, a connection per client; closed with the io_context.
class ConnectionService final : public asio::execution_context::service {
 public:
  using key_type = ConnectionService;
  static inline asio::execution_context::id id;
  explicit ConnectionService(asio::execution_context& context) : service(context) {}

  Connection& For(std::uint64_t client, const asio::any_io_executor& executor,
                  const std::shared_ptr<const ClientOptions>& options) {
    auto& connection = connections_[client];
    if (!connection) connection = std::make_unique<Connection>(executor, options);
    return *connection;
  }

 private:
  void shutdown() override { connections_.clear(); }
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
};

asio::awaitable<Connection*> connectionOf(std::uint64_t client, const std::shared_ptr<const ClientOptions>& options) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& service = asio::use_service<ConnectionService>(asio::query(executor, asio::execution::context));
  co_return &service.For(client, executor, options);
}

std::string sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

Script::Script(std::string scriptText) : text(std::move(scriptText)), sha1(sha1Hex(text)) {}

Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))), id_(nextClientId++) {}

asio::awaitable<Result<Reply>> Client::Eval(const Script& script, std::vector<std::string> keys,
                                            std::vector<std::string> args) {
  Connection* connection = co_await connectionOf(id_, options_);
  co_return co_await connection->Eval(script, keys, args);
}

asio::awaitable<Result<Reply>> Client::Command(std::vector<std::string> words) {
  Connection* connection = co_await connectionOf(id_, options_);
  co_return co_await connection->Command(words);
}

}  // namespace pw::redis

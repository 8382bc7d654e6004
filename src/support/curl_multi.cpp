#include "support/curl_multi.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace pw::outbound::detail {
namespace {

namespace asio = boost::asio;

// Kept connections per io_context: every flow waiting on a peer may hold one.
constexpr long kCachedConnections = 1024;

// One transfer under way: its coroutine waits on `done`, which the loop cancels at the end.
struct Transfer {
  explicit Transfer(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
  std::optional<CURLcode> result;
  asio::steady_timer done;
};

// A socket that libcurl asked us to watch. It stays registered with the event loop while
// libcurl keeps its connection for a next exchange (libcurl stops asking for it in between),
// and is released when libcurl closes the socket, through our close callback.
struct Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t watched) : fd(watched), descriptor(executor, watched) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool forgotten = false;
};

class MultiService final : public asio::execution_context::service {
 public:
  using key_type = MultiService;
  static inline asio::execution_context::id id;

  explicit MultiService(asio::execution_context& context) : service(context), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiService::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiService::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kCachedConnections);
  }
  ~MultiService() override { curl_multi_cleanup(multi_); }

  // The executor of the io_context this service belongs to, known from the first transfer.
  void bind(const asio::any_io_executor& executor) {
    if (!timer_) timer_.emplace(executor);
    executor_ = executor;
  }

  // The sockets of the transfer's connections are opened and closed by this service.
  void track(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &MultiService::onOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiService::onClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }

  CURLMcode add(CURL* easy) { return curl_multi_add_handle(multi_, easy); }
  void remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

 private:
  void shutdown() override {
    for (auto& [fd, watch] : watches_) forget(*watch);
    watches_.clear();
    // The timer goes before the io_context's timer service does: services are destroyed in the
    // reverse order of their making, and that service was made after this one.
    timer_.reset();
    timerArmed_ = false;
  }

  // Sockets are opened and closed through these two, so that a registration never outlives its
  // socket: a socket given the number of one closed before is registered afresh.
  static curl_socket_t onOpen(void* self, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<MultiService*>(self)->drop(fd);
    return fd;
  }
  static int onClose(void* self, curl_socket_t fd) {
    static_cast<MultiService*>(self)->drop(fd);
    return ::close(fd);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* service = static_cast<MultiService*>(self);
    auto found = service->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // The connection rests in libcurl's cache: no wait for it until it is used again.
      if (found != service->watches_.end()) service->rest(*found->second);
      return 0;
    }
    std::shared_ptr<Watch> watch;
    if (found != service->watches_.end()) {
      watch = found->second;
    } else {
      watch = std::make_shared<Watch>(service->executor_, fd);
      service->watches_.emplace(fd, watch);
    }
    watch->what = what;
    service->arm(watch);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    auto* service = static_cast<MultiService*>(self);
    if (!service->timer_) return 0;  // shut down: libcurl is cleaning up
    std::uint64_t generation = ++service->timerGeneration_;
    if (service->timerArmed_) {
      service->timerArmed_ = false;
      service->timer_->cancel();
    }
    if (timeoutMs < 0) return 0;
    // A time-out of 0 is served from the loop, never from inside this callback; posted rather
    // than timed, since libcurl asks for it several times in each exchange and each timer that
    // becomes the earliest costs the reactor a system call.
    if (timeoutMs == 0) {
      asio::post(service->executor_, [service, generation] {
        if (generation == service->timerGeneration_) service->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    service->timerArmed_ = true;
    service->timer_->expires_after(std::chrono::milliseconds(timeoutMs));
    service->timer_->async_wait([service](const boost::system::error_code& ec) {
      if (ec) return;
      service->timerArmed_ = false;
      service->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for what libcurl wants of the socket; each readiness is handed back to libcurl.
  void arm(const std::shared_ptr<Watch>& watch) {
    using Direction = asio::posix::descriptor_base;
    if (watch->what & CURL_POLL_IN) await(watch, watch->reading, Direction::wait_read, CURL_CSELECT_IN);
    if (watch->what & CURL_POLL_OUT) await(watch, watch->writing, Direction::wait_write, CURL_CSELECT_OUT);
  }

  // One wait of one direction at a time; `pending` is the watch's flag for that direction.
  void await(const std::shared_ptr<Watch>& watch, bool& pending, asio::posix::descriptor_base::wait_type direction,
             int readiness) {
    if (pending) return;
    pending = true;
    watch->descriptor.async_wait(direction, [this, watch, &pending, readiness](const boost::system::error_code& ec) {
      pending = false;  // the flag lives in the watch, which this handler keeps alive
      if (watch->forgotten) return;
      // A wait ended by a rest: libcurl may have asked for the socket again since.
      if (ec != asio::error::operation_aborted) act(watch->fd, ec ? CURL_CSELECT_ERR : readiness);
      if (!watch->forgotten) arm(watch);
    });
  }

  void drop(curl_socket_t fd) {
    auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    forget(*found->second);
    watches_.erase(found);
  }

  // Ends the waits on a socket and keeps its registration.
  static void rest(Watch& watch) {
    watch.what = 0;
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);
  }

  static void forget(Watch& watch) {
    watch.forgotten = true;
    watch.descriptor.release();  // pending waits end as aborted; libcurl closes the socket
  }

  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi_, easy);
      transfer->result = result;
      transfer->done.cancel();
    }
  }

  CURLM* multi_;
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  bool timerArmed_ = false;
  std::uint64_t timerGeneration_ = 0;  // a posted time-out of 0 runs only if no later one replaced it
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace

asio::awaitable<CURLcode> Perform(CURL* easy) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& service = asio::use_service<MultiService>(asio::query(executor, asio::execution::context));
  service.bind(executor);
  Transfer transfer(executor);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  service.track(easy);
  if (service.add(easy) != CURLM_OK) co_return CURLE_FAILED_INIT;
  struct Remover {  // a coroutine destroyed before the end (its loop stopped) takes its transfer out
    MultiService& service;
    CURL* easy;
    Transfer& transfer;
    ~Remover() {
      if (!transfer.result) service.remove(easy);
    }
  } remover{service, easy, transfer};
  while (!transfer.result) co_await transfer.done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return *transfer.result;
}

}  // namespace pw::outbound::detail

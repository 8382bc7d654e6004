// The listener: the I/O threads, accepting connections, giving memory back, and the stop on a
// signal.
#include "web/server.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/listen_address.hpp"
#include "support/log.hpp"
#include "support/service_manager.hpp"
#include "web/client_key.hpp"
#include "web/connection.hpp"
#include "web/listener.hpp"
#include "web/server_state.hpp"

namespace pw::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// One single-threaded io_context per I/O thread, with the list of its waiting connections: a
// connection lives on one thread for its whole life, so it needs no strand and no thread
// wakes another to serve it. The acceptor and the signals have a thread of their own: what a
// connection keeps while it waits (made as it is accepted) then sits apart from what requests
// take and give back, and the memory of a burst goes back to the system once it has passed.
class IoPool {
 public:
  explicit IoPool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.push_back(std::make_unique<Thread>());
  }
  asio::io_context& Control() { return control_; }
  struct Thread {
    WaitMemory waits;  // before the context, which may still destroy waits when it goes
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
    IdleConnections idle{context, waits};
  };
  Thread& Next() { return *threads_[next_++ % threads_.size()]; }
  const std::vector<std::unique_ptr<Thread>>& Threads() const { return threads_; }
  // Runs every I/O context on a thread of its own, and the control context on the calling
  // thread, until Stop().
  void Run() {
    std::vector<std::thread> running;
    for (auto& thread : threads_) running.emplace_back([t = thread.get()] { t->context.run(); });
    control_.run();
    for (auto& t : running) t.join();
  }
  void Stop() {
    control_.stop();
    for (auto& t : threads_) t->context.stop();
  }

 private:
  asio::io_context control_{1};
  asio::executor_work_guard<asio::io_context::executor_type> controlGuard_{asio::make_work_guard(control_)};
  std::vector<std::unique_ptr<Thread>> threads_;
  std::size_t next_ = 0;  // used by the accepting coroutine only
};

// True at most once a second: a condition that lasts is one log line a second.
class OncePerSecond {
 public:
  bool Due() {
    auto now = Clock::now();
    if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
};

// Connections closed at once for one reason, told at most once a second with their count.
class Refusals {
 public:
  // Counts one; true when a line is due, which Told() then gives the count for.
  bool Due() {
    ++refused_;
    return logged_.Due();
  }
  std::string Told() { return "(refused: " + std::to_string(std::exchange(refused_, 0)) + ")"; }

 private:
  OncePerSecond logged_;
  std::size_t refused_ = 0;  // since the last line that told of them
};

// The client whose share a connection from `peer` takes (see ClientKey). None for a trusted
// proxy, which carries many customers.
std::optional<std::string> sharingClient(const asio::ip::address& peer, ServerState& state) {
  std::string address = peer.to_string();
  if (state.Trusted()->Contains(address)) return std::nullopt;
  return ClientKey(address);
}

// An error in accepting (descriptors, buffers or memory running out, a firewall's refusal)
// passes or does not; either way the connections being served go on, so the service never
// ends for one. The error is logged at most once a second and waited out, the pause growing
// from 50 ms to 1 s while it lasts. A connection beyond the bounds is closed at once: one that
// waited in the listen queue instead would hold its client without an answer.
asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string where, ServerState& state, IoPool& pool) {
  constexpr std::chrono::milliseconds kFirstPause{50};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  OncePerSecond acceptErrorLogged;
  Refusals beyondAll;
  Refusals beyondShare;
  asio::steady_timer timer(pool.Control());
  for (;;) {
    IoPool::Thread& thread = pool.Next();
    auto [ec, socket] = co_await acceptor.async_accept(thread.context, kTupleAwaitable);
    // The stop closed the acceptor. A connection accepted just before is served like those
    // before it: closed unread, its client would see a reset.
    if (ec && state.stopping) co_return;
    if (ec == asio::error::connection_aborted) continue;  // a client that gave up in the queue
    if (ec) {
      if (acceptErrorLogged.Due()) {
        log::Error("[ERROR] accept tcp " + where + ":", ec.message());
      }
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      timer.expires_after(pause);
      co_await timer.async_wait(kTupleAwaitable);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (state.connections.load() >= state.options.maxConnections) {
      socket.close(ec);
      if (beyondAll.Due()) {
        log::Error("[ERROR] connections: all", state.options.maxConnections,
                   "allowed by MAX_CONNECTIONS are open; new ones are closed at once " + beyondAll.Told());
      }
      continue;
    }
    tcp::endpoint peer = socket.remote_endpoint(ec);  // a peer gone already ends at its first read
    std::optional<std::string> client = ec ? std::nullopt : sharingClient(peer.address(), state);
    std::optional<ClientConnections::Slot> slot = client ? state.clients.Take(*client) : ClientConnections::Slot();
    if (!slot) {
      socket.close(ec);
      if (beyondShare.Due()) {
        log::Error("[ERROR] connections: client", *client, "holds all", state.options.connectionsPerClient,
                   "allowed by CONNECTIONS_PER_CLIENT; its new ones are closed at once " + beyondShare.Told());
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // The connection lives on its own thread from its first wait.
    asio::post(thread.context, [kept = std::make_unique<KeptConnection>(std::move(socket), state, thread.idle,
                                                                        std::move(*slot))]() mutable {
      RunConnection(std::move(kept));
    });
  }
}

// Requests take and give back a few kilobytes each, thousands of times a second: with glibc's
// defaults the heap of an I/O thread gives its top back to the system after a burst of frees
// and asks for it again at the next request (a system call and page faults each time). A
// little slack (1 MiB before the top is given back, 256 KiB more at each growth) ends that,
// and is small enough that memory still goes back once a flood has passed.
void keepHeapSlack() {
  constexpr int kTrimThreshold = 1024 * 1024;
  constexpr int kTopPad = 256 * 1024;
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_TOP_PAD, kTopPad);
}

// What a burst of connections held (up to 64 KiB of head each, spread over the threads' heaps)
// goes back to the system once they have ended or gone idle, instead of staying with the
// allocator: once a second at most, and only after such a change.
asio::awaitable<void> giveBackMemory(ServerState& state) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!state.stopping) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(kTupleAwaitable);
    if (state.memoryFreed.exchange(false)) ::malloc_trim(0);
  }
}

// A first SIGTERM or SIGINT stops gracefully: no new connections, idle kept-alive ones closed,
// requests in flight answered (a customer whose choice is being written still gets the
// confirmation), then the process ends with status 0 within kStopGrace. A second signal ends
// it at once.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, std::vector<tcp::acceptor>& acceptors, ServerState& state,
                                   IoPool& pool) {
  auto [ec, signal] = co_await signals.async_wait(kTupleAwaitable);
  if (ec) co_return;
  log::Println("[INFO] stop requested by signal", signal, "- finishing the requests in flight");
  service_manager::NotifyStopping();
  state.stopping = true;
  if (state.options.onStopping) state.options.onStopping();
  signals.async_wait([](boost::system::error_code error, int) {
    if (error) return;
    log::Println("[INFO] second signal: stopping at once");
    std::_Exit(1);
  });
  // A close, never a shutdown: a socket that systemd passed goes on listening for the next
  // process, and the connections that come meanwhile wait in its queue.
  boost::system::error_code ignored;
  for (tcp::acceptor& acceptor : acceptors) acceptor.close(ignored);
  auto deadline = Clock::now() + kStopGrace;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Connections that are serving close once their response is written; the waiting ones are
  // closed on their own threads, again until none is left (one may have been between the two).
  // The first pause comes before the first count: a connection accepted as the acceptor closed
  // is counted once the accepting coroutine has handed it on.
  do {
    for (const auto& thread : pool.Threads()) {
      asio::post(thread->context, [&idle = thread->idle] { idle.CloseAtStop(); });
    }
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(kTupleAwaitable);
  } while (state.connections.load() != 0 && Clock::now() < deadline);
  pool.Stop();
}

// SIGHUP reloads, as often as it comes, and never ends the process; systemd hears that a reload
// began and that it ended, whatever its outcome.
asio::awaitable<void> reloadOnSignal(asio::signal_set& hangups, ServerState& state) {
  for (;;) {
    auto [ec, signal] = co_await hangups.async_wait(kTupleAwaitable);
    if (ec) co_return;
    if (state.stopping || !state.options.onReload) continue;
    service_manager::NotifyReloading();
    if (std::optional<TrustedProxies> proxies = state.options.onReload()) state.Trust(std::move(*proxies));
    service_manager::NotifyReady();
  }
}

}  // namespace

Result<void> Serve(const ServerOptions& options, const PageHandler& page, std::vector<UniqueFd> passed) {
  keepHeapSlack();
  IoPool pool(options.ioThreads);
  auto& control = pool.Control();
  // Made in full before the coroutines that hold them start.
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::string> where;
  if (passed.empty()) {
    acceptors.emplace_back(control);
    if (auto opened = OpenListener(acceptors.back(), options.address, options.port); !opened) return opened;
    where.push_back(net::ShowListenAddress(options.address, options.port));
  }
  for (UniqueFd& fd : passed) {
    acceptors.emplace_back(control);
    where.push_back(ShowListening(fd.Get()));
    if (auto adopted = AdoptListener(acceptors.back(), std::move(fd)); !adopted) return adopted;
    log::Println("[INFO] listening on " + where.back() + ", a socket from systemd");
  }

  ServerState state(options, page);
  asio::signal_set signals(control, SIGINT, SIGTERM);
  asio::signal_set hangups(control, SIGHUP);
  asio::co_spawn(control, reloadOnSignal(hangups, state), asio::detached);
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    asio::co_spawn(control, accept(acceptors[i], where[i], state, pool), asio::detached);
  }
  asio::co_spawn(control, stopOnSignal(signals, acceptors, state, pool), asio::detached);
  asio::co_spawn(control, giveBackMemory(state), asio::detached);
  service_manager::NotifyReady();
  pool.Run();
  if (options.onStopped) options.onStopped();
  return {};
}

}  // namespace pw::web

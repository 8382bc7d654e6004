// What the service's HTTP client costs on its own for the exchange behind an account link:
// the GET of an Account record through the libcurl transport, with the headers a record read
// carries, as many at once as there are connections, spread over two io_contexts of a thread
// each, as over the service's two I/O threads. Nothing else of a page is done: no request is
// read, no JSON parsed, no page rendered or written.
//
//   record_exchange URL [CONNECTIONS=64] [SECONDS=5]
//
// After one second of warm-up it prints the exchanges per second, the CPU time the process
// spent per exchange (user and system) and its involuntary context switches per exchange,
// and the exchanges made in all, the warm-up's included, for a peer's CPU to be shared out.
// bench/nginx_compare.py runs it against its own Salesforce nginx, beside the service.
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kThreads = 2;
constexpr auto kWarmUp = std::chrono::seconds(1);

struct Counts {
  std::atomic<long> exchanges{0};
  std::atomic<long> failures{0};  // no reply, or a status other than 200
  std::atomic<bool> stop{false};
};

asio::awaitable<void> exchangeLoop(pw::outbound::Transport& transport, const pw::outbound::OutgoingRequest& request,
                                   Counts& counts) {
  while (!counts.stop.load(std::memory_order_relaxed)) {
    auto reply = co_await transport.SendAsync(request);
    if (!reply || reply->status != 200) counts.failures.fetch_add(1, std::memory_order_relaxed);
    counts.exchanges.fetch_add(1, std::memory_order_relaxed);
  }
}

struct Usage {
  double userSeconds;
  double systemSeconds;
  long involuntarySwitches;
};

Usage usageNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_nivcsw};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [CONNECTIONS=64] [SECONDS=5]\n", argv[0]);
    return 2;
  }
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (connections < 1 || seconds < 1) {
    std::fprintf(stderr, "CONNECTIONS and SECONDS must be positive\n");
    return 2;
  }
  // The headers a record read sends: the session, and the JSON type on every request.
  pw::outbound::OutgoingRequest request{
      "GET",
      argv[1],
      {{"Authorization", "Bearer 00D000000000001!BENCH"}, {"Content-Type", "application/json"}},
      std::nullopt,
      pw::outbound::Redirects::SameOrigin};
  request.wantedHeader = "Sforce-Limit-Info";
  std::shared_ptr<pw::outbound::Transport> transport = pw::outbound::NewTransport();
  Counts counts;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int c = 0; c < connections; ++c) {
    asio::co_spawn(*contexts[c % kThreads], exchangeLoop(*transport, request, counts), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

  std::this_thread::sleep_for(kWarmUp);
  const long startCount = counts.exchanges.load();
  const long startFailures = counts.failures.load();
  const Usage start = usageNow();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long count = counts.exchanges.load() - startCount;
  const long failures = counts.failures.load() - startFailures;
  const Usage end = usageNow();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  counts.stop = true;
  for (auto& thread : threads) thread.join();
  const long all = counts.exchanges.load();

  if (count == 0) {
    std::fprintf(stderr, "no exchange completed\n");
    return 1;
  }
  const double per = 1e6 / static_cast<double>(count);
  std::printf(
      "exchanges %ld in %.2f s (%ld with the warm-up): %.0f/s; failures %ld; CPU per exchange: user %.1f us, "
      "system %.1f us, total %.1f us; involuntary switches per exchange %.3f\n",
      count, elapsed, all, static_cast<double>(count) / elapsed, failures, (end.userSeconds - start.userSeconds) * per,
      (end.systemSeconds - start.systemSeconds) * per,
      (end.userSeconds - start.userSeconds + end.systemSeconds - start.systemSeconds) * per,
      static_cast<double>(end.involuntarySwitches - start.involuntarySwitches) / static_cast<double>(count));
  return failures == 0 ? 0 : 1;
}

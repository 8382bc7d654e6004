// What counting one response costs the server: the metrics call on every request, with
// recording off and on, on one thread and on two threads counting the same series.
#include <benchmark/benchmark.h>

#include "metrics/metrics.hpp"

namespace {

void BM_count_request_off(benchmark::State& state) {
  for (auto _ : state) pw::metrics::CountRequest(pw::metrics::RequestKind::Page, 200);
}
BENCHMARK(BM_count_request_off);

void BM_count_request_on(benchmark::State& state) {
  pw::metrics::Enable("bench", "");
  for (auto _ : state) pw::metrics::CountRequest(pw::metrics::RequestKind::Page, 200);
}
BENCHMARK(BM_count_request_on)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();

// How long the shipped page takes to render with the service's own record, in each of
// the states a customer sees.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "page/index_response.hpp"
#include "salesforce/schedule.hpp"
#include "template/template.hpp"

namespace {

const pw::tmpl::TemplateSet& shipped() {
  static const auto parsed = pw::tmpl::TemplateSet::ParseGlob(PW_SOURCE_DIR "/templates/*.html");
  if (!parsed) throw std::runtime_error(parsed.error().text);
  return *parsed;
}

void BM_RenderShippedBase(benchmark::State& state) {
  pw::page::IndexResponse page = pw::page::BaseIndexResponse("Halmerine | Patchs");
  if (state.range(0) == 1) {
    page.Found = true;
    page.Account = {"0015g00000MbVqAAAV", "Dupont & Fils <Ouest>", std::string(pw::salesforce::ScheduleList[1])};
  } else if (state.range(0) == 2) {
    page.Success = true;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto r = shipped().Execute("base", pw::tmpl::Value(page), out, pw::tmpl::Escape::Html); !r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel((state.range(0) == 0   ? "base state, "
                  : state.range(0) == 1 ? "account found, "
                                        : "success, ") +
                 std::to_string(out.size()) + " bytes");
}
BENCHMARK(BM_RenderShippedBase)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

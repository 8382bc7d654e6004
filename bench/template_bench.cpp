// How long one page takes to render: a page-like "base" template of about 3 KB, as the
// service serves it on every request, plus the one-off cost of parsing it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "template/template.hpp"

namespace bench {

struct Account {
  std::string ID, Name, PatchUpdatePreference;
};

struct IndexResponse {
  std::string AppName;
  bool Found = false;
  bool Success = false;
  std::vector<std::string> ScheduleList;
  bench::Account Account;
};

}  // namespace bench

template <>
struct pw::tmpl::Fields<bench::Account> {
  static constexpr auto list =
      std::make_tuple(MakeField("ID", &bench::Account::ID), MakeField("Name", &bench::Account::Name),
                      MakeField("PatchUpdatePreference", &bench::Account::PatchUpdatePreference));
};

template <>
struct pw::tmpl::Fields<bench::IndexResponse> {
  static constexpr auto list = std::make_tuple(MakeField("AppName", &bench::IndexResponse::AppName),
                                               MakeField("Found", &bench::IndexResponse::Found),
                                               MakeField("Success", &bench::IndexResponse::Success),
                                               MakeField("ScheduleList", &bench::IndexResponse::ScheduleList),
                                               MakeField("Account", &bench::IndexResponse::Account));
};

namespace {

constexpr std::string_view kPage = R"(
{{define "base"}}<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{.AppName}} - Patch window</title>
  <link rel="stylesheet" href="/public/css/bootstrap.min.css">
  <link rel="stylesheet" href="/public/css/site.css">
  <script src="/public/js/jquery.min.js"></script>
</head>
<body>
  <nav class="navbar navbar-expand-lg navbar-dark bg-dark">
    <a class="navbar-brand" href="/">{{.AppName}}</a>
    <button class="navbar-toggler" type="button" data-toggle="collapse" data-target="#nav" aria-controls="nav"
            aria-expanded="false" aria-label="Toggle navigation"><span class="navbar-toggler-icon"></span></button>
    <div class="collapse navbar-collapse" id="nav">
      <ul class="navbar-nav mr-auto">
        <li class="nav-item active"><a class="nav-link" href="/">Home</a></li>
        <li class="nav-item"><a class="nav-link" href="/help">Help</a></li>
      </ul>
    </div>
  </nav>
  <main class="container">
    <h1 class="mt-4">Choose your patch window</h1>
    <p class="lead">Servers are patched once a month. Pick the week that disturbs your customers the least;
      we will take care of everything else and tell you when it is done.</p>
    {{- if .Success}}
    <div class="alert alert-success" role="alert">Your preference was saved. Thank you!</div>
    {{- end}}
    {{- if .Found}}
    <div class="card">
      <div class="card-header">Account {{.Account.ID}}</div>
      <div class="card-body">
        <h5 class="card-title">{{.Account.Name}}</h5>
        <p class="card-text">Current preference: <strong>{{.Account.PatchUpdatePreference}}</strong></p>
        <form method="post" action="/">
          <input type="hidden" name="id" value="{{.Account.ID}}">
          <div class="form-group">
            <label for="schedule">Patch window</label>
            <select class="form-control" id="schedule" name="schedule">
              {{- range .ScheduleList}}
              <option{{if eq . $.Account.PatchUpdatePreference}} selected{{end}}>{{.}}</option>
              {{- end}}
            </select>
          </div>
          <button type="submit" class="btn btn-primary">Save</button>
        </form>
      </div>
    </div>
    {{- else}}
    <div class="alert alert-warning" role="alert">We could not find your account. Please use the link from
      the e-mail we sent you, or contact the service desk.</div>
    {{- end}}
  </main>
  <footer class="footer mt-auto py-3">
    <div class="container">
      <span class="text-muted">{{.AppName}} &middot; Questions? Write to the service desk and quote your
        account number. We answer within one working day.</span>
    </div>
  </footer>
  <script src="/public/js/bootstrap.bundle.min.js"></script>
</body>
</html>
{{end}}
)";

bench::IndexResponse samplePage() {
  bench::IndexResponse page;
  page.AppName = "Patch Window";
  page.Found = true;
  page.Success = true;
  page.ScheduleList = {"Week 1 - Monday night", "Week 1 - Saturday", "Week 2 - Monday night", "Week 2 - Saturday",
                       "Week 3 - Monday night", "Week 3 - Saturday", "Week 4 - Monday night", "Week 4 - Saturday"};
  page.Account = {"0015g00000XyZaBAAV", "Acme & Sons <Europe>", "Week 3 - Saturday"};
  return page;
}

void BM_RenderBasePage(benchmark::State& state) {
  pw::tmpl::TemplateSet set;
  if (auto r = set.AddFile("base.html", kPage); !r) {
    state.SkipWithError(r.error().text.c_str());
    return;
  }
  bench::IndexResponse page = samplePage();
  auto mode = state.range(0) == 0 ? pw::tmpl::Escape::Html : pw::tmpl::Escape::Text;
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();  // the buffer is reused, as a connection reuses its response body
    if (auto r = set.Execute("base", pw::tmpl::Value(page), out, mode); !r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(mode == pw::tmpl::Escape::Html ? "html, " : "text, ") + std::to_string(out.size()) +
                 " bytes");
}
BENCHMARK(BM_RenderBasePage)->Arg(0)->Arg(1);

void BM_RenderIntoFreshBuffer(benchmark::State& state) {
  pw::tmpl::TemplateSet set;
  if (auto r = set.AddFile("base.html", kPage); !r) {
    state.SkipWithError(r.error().text.c_str());
    return;
  }
  bench::IndexResponse page = samplePage();
  for (auto _ : state) {
    std::string out;
    if (auto r = set.Execute("base", pw::tmpl::Value(page), out, pw::tmpl::Escape::Html); !r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderIntoFreshBuffer);

void BM_ParsePage(benchmark::State& state) {
  for (auto _ : state) {
    pw::tmpl::TemplateSet set;
    auto r = set.AddFile("base.html", kPage);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage.size()));
}
BENCHMARK(BM_ParsePage);

}  // namespace

BENCHMARK_MAIN();

#include "page/index_handler.hpp"

#include <algorithm>

#include "page/form.hpp"
#include "page/index_response.hpp"
#include "salesforce/schedule.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/metrics.hpp"
#include "teams/notice.hpp"
#include "web/mime_sniff.hpp"

namespace pw::page {
namespace {

constexpr std::string_view kPreferenceField = "patch-preference";

class FormSink final : public web::BodySink {
 public:
  explicit FormSink(FormBodyReader& reader) : reader_(reader) {}
  void Feed(std::string_view chunk) override { reader_.Feed(chunk); }
  void Finish() override { reader_.Finish(); }

 private:
  FormBodyReader& reader_;
};

// Renews the session when due and reads the account; a failed lookup is logged and gives none.
boost::asio::awaitable<std::optional<salesforce::Account>> lookUp(const PageContext& context, std::string_view id,
                                                                  salesforce_client::Deadline deadline) {
  co_await context.session->LoginRunnerAsync(context.login, deadline);
  Result<salesforce::Account> account = co_await salesforce::WithSessionRenewal(
      *context.session, context.login, context.session->Client(),
      [&](const salesforce_client::SalesforceClient& client) { return salesforce::GetAccount(client, id, deadline); },
      deadline);
  if (!account) {
    log::Println("[ERROR]", log::Escaped(account.error().text));  // the text holds the id of the path
    metrics::CountFlow(metrics::FlowOutcome::NotFound);
    co_return std::nullopt;
  }
  co_return std::move(*account);
}

}  // namespace

boost::asio::awaitable<bool> GetFlow(const PageContext& context, std::string_view id,
                                     salesforce_client::Deadline deadline, IndexResponse& results) {
  std::optional<salesforce::Account> account = co_await lookUp(context, id, deadline);
  if (!account) co_return false;
  metrics::CountFlow(metrics::FlowOutcome::Found);
  results.Found = true;
  results.Account = std::move(*account);
  co_return true;
}

boost::asio::awaitable<bool> PostFlow(const PageContext& context, const web::Request& r, std::string_view id,
                                      web::BodySource& body, IndexResponse& results) {
  std::optional<salesforce::Account> account = co_await lookUp(context, id, r.deadline);
  if (!account) co_return false;
  // The body is read only now, after the lookup.
  FormBodyReader reader(r.Header("Content-Type"), kPreferenceField);
  if (reader.WantsBody()) {
    FormSink sink(reader);
    co_await body.ReadBody(sink);
  }
  std::string patchPref = FirstFormValue(kPreferenceField, r.rawQuery, &reader);
  if (!salesforce::ValidSchedule(patchPref)) {
    metrics::CountFlow(metrics::FlowOutcome::RefusedChoice);
    co_return true;
  }
  // Past the deadline nobody would see the outcome: no write starts then.
  if (std::chrono::steady_clock::now() >= r.deadline) co_return true;

  salesforce::Account MyAccount = std::move(*account);
  MyAccount.PatchUpdatePreference = std::move(patchPref);
  // A renewal during the lookup may have replaced the client: the write uses the current one.
  Result<void> written = co_await salesforce::WithSessionRenewal(
      *context.session, context.login, context.session->Client(),
      [&](const salesforce_client::SalesforceClient& c) { return MyAccount.Update(c); });
  results.Success = written.has_value();
  metrics::CountFlow(results.Success ? metrics::FlowOutcome::Written : metrics::FlowOutcome::RefusedWrite);
  // Staff hear of every choice, also one that Salesforce refused.
  co_await teams::SendTeamsNotif(context.teamsURLNotif, MyAccount, *context.tpl, *context.transport,
                                 context.teamsFormat, context.outbox);
  co_return true;
}

namespace {

// What an accepted request may do before anything is asked of Salesforce.
enum class Gate { None, Limited, Refused, Lookup };

Gate gateOf(const PageContext& context, const web::Request& r, std::string_view id,
            std::chrono::seconds* retryAfter = nullptr) {
  if (AcceptedFlow(r.method, id) == Flow::None) return Gate::None;
  if (context.limiter) {
    if (auto refusal = context.limiter->Refusal(r.remote)) {
      if (retryAfter) *retryAfter = *refusal;
      return Gate::Limited;
    }
  }
  if (context.signer && !context.signer->Accepts(id, LinkSignatureOf(r.rawQuery))) return Gate::Refused;
  return Gate::Lookup;
}

void addPageHeaders(const PageContext& context, web::Response& response) {
  // The link is a credential: it must not leak to other sites, and no shared cache may keep
  // an account's page.
  bool typed = std::any_of(response.headers.begin(), response.headers.end(),
                           [](const auto& header) { return header.first == "X-Content-Type-Options"; });
  response.headers.reserve(response.headers.size() + 6);  // these and a Retry-After
  if (!typed) response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Content-Security-Policy", context.contentSecurityPolicy);
}

web::Response render(const PageContext& context, const IndexResponse& results) {
  std::string buf;
  web::Response response;
  if (auto rendered = context.tpl->Execute("base", tmpl::Value(results), buf, tmpl::Escape::Html); !rendered) {
    // Nothing of a half-rendered page reaches the client.
    response = web::PlainError(500, rendered.error().text);
  } else {
    if (!buf.empty()) response.headers.emplace_back("Content-Type", std::string(web::SniffContentType(buf)));
    response.body = std::move(buf);
  }
  addPageHeaders(context, response);
  return response;
}

// The base page with status 429: the client has failed too many lookups of late.
web::Response limited(const PageContext& context, std::chrono::seconds retryAfter) {
  web::Response response = render(context, BaseIndexResponse(context.appName));
  if (response.status == 200) {
    response.status = 429;
    response.headers.emplace_back("Retry-After", std::to_string(std::max<long>(retryAfter.count(), 1)));
  }
  return response;
}

web::Response refused(const PageContext& context, const web::Request& r, std::string_view id) {
  log::Println("[ERROR] link signature refused for id", log::Escaped(id), "from", r.remote);
  if (context.limiter) context.limiter->RecordFailure(r.remote);
  return render(context, BaseIndexResponse(context.appName));
}

}  // namespace

Flow AcceptedFlow(std::string_view method, std::string_view id) {
  if (id.empty() || id == "favicon.ico" || id.size() < 15 || id.size() > 18) return Flow::None;
  if (method == "GET") return Flow::Get;
  if (method == "POST") return Flow::Post;
  return Flow::None;
}

boost::asio::awaitable<web::Response> ServeIndex(const PageContext& context, const web::Request& r, std::string_view id,
                                                 web::BodySource& body) {
  IndexResponse results = BaseIndexResponse(context.appName);
  metrics::FlowInFlight inFlight;
  std::chrono::seconds retryAfter{};
  switch (gateOf(context, r, id, &retryAfter)) {
    case Gate::None: break;
    case Gate::Limited: co_return limited(context, retryAfter);
    case Gate::Refused: co_return refused(context, r, id);
    case Gate::Lookup: {
      // Nobody waits for this page any more: it costs Salesforce nothing.
      if (body.Abandoned()) co_return web::PlainError(503, "503 Service Unavailable");
      // Two statements, not a conditional expression: g++ 12 mishandles co_await inside them.
      bool found = false;
      if (AcceptedFlow(r.method, id) == Flow::Get) {
        found = co_await GetFlow(context, id, r.deadline, results);
      } else {
        found = co_await PostFlow(context, r, id, body, results);
      }
      if (!found && context.limiter) context.limiter->RecordFailure(r.remote);
      break;
    }
  }
  co_return render(context, results);
}

bool IndexHandler::RunsFlow(const web::Request& request, std::string_view id) const {
  return gateOf(context_, request, id) == Gate::Lookup;
}

web::Response IndexHandler::Busy() const {
  web::Response response =
      web::PlainError(503, "Le service est momentanément très sollicité. Merci de réessayer dans quelques secondes.");
  addPageHeaders(context_, response);
  return response;
}

IndexResponse BaseIndexResponse(const std::string& appName) {
  IndexResponse results;
  results.AppName = appName;
  results.ScheduleList.assign(salesforce::ScheduleList.begin(), salesforce::ScheduleList.end());
  return results;
}

}  // namespace pw::page

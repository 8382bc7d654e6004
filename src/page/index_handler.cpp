#include "page/index_handler.hpp"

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
                                                                  sf::Deadline deadline) {
  co_await context.session->LoginRunnerAsync(context.login, deadline);
  auto [account, error] = co_await salesforce::WithSessionRenewal(
      *context.session, context.login, context.session->Client(),
      [&](const sf::SalesforceClient& client, bool* refused) {
        return salesforce::GetAccount(client, id, refused, deadline);
      },
      deadline);
  if (error) {
    log::Println("[ERROR]", log::Escaped(error->text));  // the text holds the id of the path
    metrics::CountFlow(metrics::FlowOutcome::NotFound);
    co_return std::nullopt;
  }
  co_return std::move(account);
}

boost::asio::awaitable<void> getFlow(const PageContext& context, std::string_view id, sf::Deadline deadline,
                                     IndexResponse& results) {
  std::optional<salesforce::Account> account = co_await lookUp(context, id, deadline);
  if (!account) co_return;
  metrics::CountFlow(metrics::FlowOutcome::Found);
  results.Found = true;
  results.Account = std::move(*account);
}

boost::asio::awaitable<void> postFlow(const PageContext& context, const web::Request& r, std::string_view id,
                                      web::BodySource& body, IndexResponse& results) {
  std::optional<salesforce::Account> account = co_await lookUp(context, id, r.deadline);
  if (!account) co_return;
  // The body is read only now, after the lookup.
  FormBodyReader reader(r.Header("Content-Type"), kPreferenceField);
  if (reader.WantsBody()) {
    FormSink sink(reader);
    co_await body.ReadBody(sink);
  }
  std::string patchPref = FirstFormValue(kPreferenceField, r.rawQuery, &reader);
  if (!salesforce::ValidSchedule(patchPref)) {
    metrics::CountFlow(metrics::FlowOutcome::RefusedChoice);
    co_return;
  }
  // Past the deadline nobody would see the outcome: no write starts then.
  if (std::chrono::steady_clock::now() >= r.deadline) co_return;

  salesforce::Account MyAccount = std::move(*account);
  MyAccount.PatchUpdatePreference = std::move(patchPref);
  // A renewal during the lookup may have replaced the client: the write uses the current one.
  results.Success = co_await salesforce::WithSessionRenewal(
      *context.session, context.login, context.session->Client(),
      [&](const sf::SalesforceClient& c, bool* refused) { return MyAccount.Update(c, refused); });
  metrics::CountFlow(results.Success ? metrics::FlowOutcome::Written : metrics::FlowOutcome::RefusedWrite);
  // Staff hear of every choice, also one that Salesforce refused.
  co_await teams::SendTeamsNotif(context.teamsURLNotif, MyAccount, *context.tpl, *context.transport,
                                 context.teamsFormat, context.outbox);
}

}  // namespace

Flow AcceptedFlow(std::string_view method, std::string_view id) {
  if (id.empty() || id == "favicon.ico" || id.size() < 15 || id.size() > 18) return Flow::None;
  if (method == "GET") return Flow::Get;
  if (method == "POST") return Flow::Post;
  return Flow::None;
}

boost::asio::awaitable<web::Response> indexHandler(const PageContext& context, const web::Request& r,
                                                   std::string_view id, web::BodySource& body) {
  std::string buf;
  IndexResponse results = BaseIndexResponse(context.appName);
  metrics::FlowInFlight inFlight;
  switch (AcceptedFlow(r.method, id)) {
    case Flow::Get: co_await getFlow(context, id, r.deadline, results); break;
    case Flow::Post: co_await postFlow(context, r, id, body, results); break;
    case Flow::None: break;
  }
  web::Response response;
  if (auto rendered = context.tpl->Execute("base", tmpl::Value(results), buf, tmpl::Escape::Html); !rendered) {
    // Nothing of a half-rendered page reaches the client.
    co_return web::PlainError(500, rendered.error().text);
  }
  if (!buf.empty()) response.headers.emplace_back("Content-Type", std::string(web::SniffContentType(buf)));
  response.body = std::move(buf);
  co_return response;
}

IndexResponse BaseIndexResponse(const std::string& appName) {
  IndexResponse results;
  results.AppName = appName;
  results.ScheduleList.assign(salesforce::ScheduleList.begin(), salesforce::ScheduleList.end());
  return results;
}

}  // namespace pw::page

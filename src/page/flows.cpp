// The GET and POST flows: the account's lookup, then for a POST the body, the write and the notice.
#include "choices/choice_outbox.hpp"
#include "metrics/metrics.hpp"
#include "page/account_template.hpp"
#include "page/form.hpp"
#include "page/index_handler.hpp"
#include "page/shared_limits.hpp"
#include "salesforce/record_page.hpp"
#include "salesforce/refusal_reason.hpp"
#include "salesforce/schedule.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/redactor.hpp"
#include "teams/markdown_escape.hpp"
#include "web/client_key.hpp"

namespace pw::page {
namespace {

constexpr std::string_view kPreferenceField = "patch-preference";

struct Lookup {
  Outcome outcome = Outcome::NotFound;
  salesforce::Account account;
};

// Renews the session when due and reads the account, when the organisation's allowance lets a
// page call Salesforce; a failed lookup is logged.
boost::asio::awaitable<Lookup> lookUp(const PageContext& context, std::string_view id,
                                      salesforce_client::Deadline deadline, Grant* grant) {
  if (!(grant ? grant->TakeLookupCall() : context.guards->allowance.Admit())) {
    metrics::CountFlow(metrics::FlowOutcome::Unavailable);
    co_return Lookup{Outcome::Unavailable, {}};
  }
  Result<salesforce::Account> account = co_await context.session->Exchange(
      [&](const salesforce_client::SalesforceClient& client) { return salesforce::GetAccount(client, id, deadline); },
      deadline);
  if (!account) {
    log::Error("[ERROR]", log::Escaped(account.error().text));  // the text holds the id of the path
    // Only Salesforce's word that there is no such record makes the link invalid: anything else
    // (no reply, 5xx, time-out, a refused session) is an outage that the customer is told of.
    bool missing = account.error().kind == ErrorKind::NotFound;
    metrics::CountFlow(missing ? metrics::FlowOutcome::NotFound : metrics::FlowOutcome::Unavailable);
    co_return Lookup{missing ? Outcome::NotFound : Outcome::Unavailable, {}};
  }
  context.guards->known.Found(AccountKey(id));
  co_return Lookup{Outcome::Found, std::move(*account)};
}

// Hands the notice of the account's choice to the notifier; nothing is posted when the
// template fails. `reason` is the staff's: a few French words, never a log line's text.
boost::asio::awaitable<void> notify(const PageContext& context, const salesforce::Account& account,
                                    teams::Recording recording, std::string reason, std::string previous) {
  std::optional<teams::NoticeTexts> texts = NoticeText(context, account, previous);
  if (!texts) {
    metrics::CountTeamsNotice(false);
    co_return;
  }
  // A named notice, not a braced temporary inside the co_await, which g++ 12 mishandles.
  teams::Notice notice{account.ID, account.Name,     account.PatchUpdatePreference, std::move(texts->text),
                       recording,  std::move(reason)};
  notice.previous = std::move(previous);
  notice.cardText = std::move(texts->cardText);
  if (salesforce::ClientPtr client = context.session->Client()) {
    notice.recordURL = salesforce::LightningRecordURL(client->InstanceURL(), account.ID);
  }
  notice.noStrategy = account.PatchUpdatePreference == salesforce::ScheduleList[0];
  co_await context.notifier->Send(std::move(notice));
}

// Keeps the account's choice in the choice outbox: the page then says that it is received and
// will be recorded, and the staff hear that it waits. Without an outbox, or when it cannot keep
// the choice, the choice is not recorded, as the page and the staff are told. `reason` is the
// log's and the outbox's, `staffReason` the notice's.
boost::asio::awaitable<Outcome> keepChoice(const PageContext& context, const salesforce::Account& account,
                                           std::string previous, std::string reason, std::string staffReason,
                                           bool tried, IndexResponse& results) {
  log::Scrub(reason);  // it is kept on disk: no secret a peer may have echoed into it
  bool kept = false;
  if (context.choices) {
    // A named choice, not a braced temporary inside the co_await, which g++ 12 mishandles.
    choices::NewChoice choice{account.ID, account.Name, account.PatchUpdatePreference, previous, reason, tried};
    kept = co_await context.choices->Keep(std::move(choice));
  }
  if (kept) {
    metrics::CountFlow(metrics::FlowOutcome::Pending);
    results.Found = true;  // a template that knows no Received shows the account
    results.Received = true;
    results.Pending = true;
    results.PendingChoice = account.PatchUpdatePreference;
  } else {
    metrics::CountFlow(metrics::FlowOutcome::RefusedWrite);
    results.Unavailable = true;
  }
  co_await notify(context, account, kept ? teams::Recording::Pending : teams::Recording::NotRecorded,
                  std::move(staffReason), std::move(previous));
  co_return kept ? Outcome::Found : Outcome::Unavailable;
}

// Feeds the form reader, which takes what it holds from the client's reservation as the body
// arrives: what a head declares reserves nothing.
class ReaderSink final : public web::BodySink {
 public:
  explicit ReaderSink(FormBodyReader& reader) : reader_(reader) {}
  void Feed(std::string_view chunk) override { reader_.Feed(chunk); }
  void Finish() override { reader_.Finish(); }

 private:
  FormBodyReader& reader_;
};

}  // namespace

std::optional<teams::NoticeTexts> NoticeText(const PageContext& context, const salesforce::Account& account,
                                             std::string_view previous) {
  NoticeRecord record{account.ID, account.Name, account.PatchUpdatePreference, std::string(previous)};
  teams::NoticeTexts texts;
  if (!context.tpl->Execute("teams-message", tmpl::Value(record), texts.text, tmpl::Escape::Text)) return std::nullopt;
  // The card's Markdown shows each value literally; the template's own text is the operator's
  // Markdown and keeps its marks.
  NoticeRecord escaped{teams::EscapeMarkdown(record.ID), teams::EscapeMarkdown(record.Name),
                       teams::EscapeMarkdown(record.PatchUpdatePreference),
                       teams::EscapeMarkdown(record.PreviousPatchUpdatePreference)};
  if (!context.tpl->Execute("teams-message", tmpl::Value(escaped), texts.cardText, tmpl::Escape::Text)) {
    return std::nullopt;
  }
  return texts;
}

boost::asio::awaitable<Outcome> GetFlow(const PageContext& context, std::string_view id,
                                        salesforce_client::Deadline deadline, IndexResponse& results, Grant* grant) {
  Lookup found = co_await lookUp(context, id, deadline, grant);
  if (found.outcome != Outcome::Found) {
    results.Unavailable = found.outcome == Outcome::Unavailable;
    co_return found.outcome;
  }
  metrics::CountFlow(metrics::FlowOutcome::Found);
  results.Found = true;
  results.Account = std::move(found.account);
  if (context.choices) {
    auto pending = context.choices->PendingFor(results.Account.ID);
    if (pending && pending->choice != results.Account.PatchUpdatePreference) {
      results.Pending = true;
      results.PendingChoice = std::move(pending->choice);
    }
  }
  co_return Outcome::Found;
}

boost::asio::awaitable<Outcome> PostFlow(const PageContext& context, const web::Request& r, std::string_view id,
                                         web::BodySource& body, IndexResponse& results, Grant* grant) {
  Lookup found = co_await lookUp(context, id, r.deadline, grant);
  if (found.outcome != Outcome::Found) {
    results.Unavailable = found.outcome == Outcome::Unavailable;
    co_return found.outcome;
  }
  // The body is read only now, after the lookup, within the memory of all bodies and of the
  // client's.
  BodyBudget::Reservation memory = context.guards->bodies.Open(web::ClientKey(r.remote));
  FormBodyReader reader(r.Header("Content-Type"), kPreferenceField, &memory);
  if (reader.WantsBody()) {
    ReaderSink sink(reader);
    co_await body.ReadBody(sink);
    if (reader.OverBudget()) co_return Outcome::Busy;
    // A body refused as malformed has had its answer already: nothing is written for it.
    if (body.Abandoned()) co_return Outcome::Found;
  }
  std::string patchPref = FirstFormValue(kPreferenceField, r.rawQuery, &reader);
  if (!salesforce::ValidSchedule(patchPref)) {
    metrics::CountFlow(metrics::FlowOutcome::RefusedChoice);
    co_return Outcome::Found;
  }
  // Past the deadline nobody would see the outcome: no write starts then.
  if (std::chrono::steady_clock::now() >= r.deadline) co_return Outcome::Found;

  salesforce::Account MyAccount = std::move(found.account);
  // Each write costs a Salesforce call and tells the staff: an account's writes are bounded, and
  // past the bound the page says that the choice was not recorded.
  if (grant ? !grant->TakeWrite() : context.guards->writes.Take(MyAccount.ID).has_value()) {
    log::Error("[ERROR] write limit reached for account", log::Escaped(MyAccount.ID) + ": the choice is not written");
    metrics::CountFlow(metrics::FlowOutcome::WriteLimited);
    co_return Outcome::Found;
  }
  std::string previous = MyAccount.PatchUpdatePreference;
  MyAccount.PatchUpdatePreference = std::move(patchPref);
  // An account with a choice still pending has its newer one join the outbox, which writes an
  // account's choices one at a time: a write made beside it could land before the older one.
  if (context.choices && context.choices->PendingFor(MyAccount.ID)) {
    co_return co_await keepChoice(context, MyAccount, std::move(previous), "un choix précédent est encore en attente",
                                  "un choix précédent est encore en attente", false, results);
  }
  if (!(grant ? grant->TakeWriteCall() : context.guards->allowance.Admit())) {
    co_return co_await keepChoice(context, MyAccount, std::move(previous),
                                  "the organisation's API allowance is closed to this service",
                                  std::string(salesforce::kAllowanceReason), false, results);
  }
  // A renewal during the lookup may have replaced the client: the write uses the current one.
  // Once sent, it runs to its end: it has no deadline.
  Result<void> written = co_await context.session->Exchange(
      [&](const salesforce_client::SalesforceClient& c) { return MyAccount.Update(c); });
  // A write that failed for a passing reason (no reply, a 5xx, read-only maintenance) is kept
  // and written once Salesforce takes it.
  if (!written && written.error().kind == ErrorKind::Transport) {
    co_return co_await keepChoice(context, MyAccount, std::move(previous), written.error().text,
                                  salesforce::RefusalReason(written.error()), true, results);
  }
  results.Success = written.has_value();
  // The confirmation repeats what was recorded.
  if (results.Success) results.Recorded = MyAccount.PatchUpdatePreference;
  metrics::CountFlow(results.Success ? metrics::FlowOutcome::Written : metrics::FlowOutcome::RefusedWrite);
  // Staff hear of every choice, also one that Salesforce refused, and then why, in their words.
  std::string reason;
  if (!written) reason = salesforce::RefusalReason(written.error());
  co_await notify(context, MyAccount, written ? teams::Recording::Recorded : teams::Recording::NotRecorded,
                  std::move(reason), std::move(previous));
  co_return Outcome::Found;
}

}  // namespace pw::page

#include "choices/choice_outbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "salesforce/record_page.hpp"
#include "salesforce/refusal_reason.hpp"
#include "salesforce/schedule.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace pw::choices {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSuffix = ".choice";
// The writer looks at its clock at least this often, so that a change of the system time does
// not leave it asleep.
constexpr std::chrono::seconds kLongestSleep{60};

std::string about(const PendingChoice& pending) {
  return "choice of account " + log::Escaped(pending.accountID) + " (" + log::Escaped(pending.choice) + ")";
}

std::int64_t millis(SystemTime t) { return t.time_since_epoch().count(); }

}  // namespace

std::string ChoiceKey(std::string_view accountID) { return std::string(accountID.substr(0, 15)); }

ChoiceOutbox::ChoiceOutbox(ChoiceOutboxOptions options, salesforce::SalesforceSession& session,
                           teams::Notifier& notifier)
    : options_(std::move(options)), session_(session), notifier_(notifier) {
  thread_ = std::thread([this] { context_.run(); });
}

// The writer stops; choices still being kept are written; then the thread has nothing to run.
ChoiceOutbox::~ChoiceOutbox() {
  try {
    Stop();
    work_.reset();
    thread_.join();
  } catch (const std::exception& e) {
    log::Fatal(std::string("choice outbox: its thread could not be stopped: ") + e.what());
  }
}

SystemTime ChoiceOutbox::now() const {
  if (options_.now) return options_.now();
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Result<void> ChoiceOutbox::prepare(bool starting) {
  if (lock_.Held()) return {};
  Result<files::FolderLock> claimed = files::ClaimSpoolFolder(options_.folder, "choice outbox", "CHOICE_SPOOL_DIR");
  if (!claimed) {
    if (starting && claimed.error().kind == ErrorKind::Refused) log::Fatal(claimed.error().text);
    return claimed.error();
  }
  lock_ = std::move(*claimed);
  return {};
}

void ChoiceOutbox::Open() {
  if (auto ready = prepare(true); !ready) {
    log::Error("[ERROR]", "choice outbox cannot be used:", ready.error().text);
    return;
  }
  resume();
}

void ChoiceOutbox::resume() {
  auto names = files::FileNames(options_.folder);
  if (!names) {
    log::Error("[ERROR]", "choice outbox cannot be read:", names.error().text);
    return;
  }
  std::map<std::string, Entry> found;
  const SystemTime at = now();
  for (const std::string& name : *names) {
    if (name.starts_with(".tmp-")) {
      (void)files::RemoveDurably(options_.folder, name);  // a write cut short: the older file stands
      continue;
    }
    if (!name.ends_with(kSuffix)) continue;
    auto contents = files::ReadWhole(options_.folder + "/" + name);
    Result<PendingChoice> parsed = contents ? ParseChoiceFile(*contents) : Result<PendingChoice>(contents.error());
    if (parsed) {
      if (auto times = CheckChoiceTimes(*parsed, at, options_.schedule.giveUpAfter); !times) parsed = times.error();
    }
    if (parsed && ChoiceKey(parsed->accountID) + std::string(kSuffix) != name) {
      parsed = Error{"its account is not the one its name gives"};
    }
    if (parsed) {
      std::string key = ChoiceKey(parsed->accountID);
      found[key] = Entry{std::move(*parsed), ++versions_};
      continue;
    }
    auto moved = files::EnsureFolder(failedFolder());
    if (moved) moved = files::MoveDurably(options_.folder, name, failedFolder());
    log::Error(
        "[ERROR]",
        "choice outbox file " + log::Escaped(name) + " cannot be read (" + parsed.error().text + "): " +
            (moved ? "moved to " + failedFolder() + "/" : "left in place, it cannot be moved: " + moved.error().text));
  }
  if (!found.empty()) {
    log::Println("[INFO]", found.size(), "choice(s) pending in",
                 options_.folder + "/:", "they are written once Salesforce takes them");
  }
  std::lock_guard lock(mutex_);
  pending_ = std::move(found);
  changed_ = true;
  publish();
}

void ChoiceOutbox::publish() {
  std::int64_t oldest = 0;
  for (const auto& [key, entry] : pending_) {
    std::int64_t at = std::max<std::int64_t>(millis(entry.choice.chosenAt), 1);
    if (oldest == 0 || at < oldest) oldest = at;
  }
  waiting_.store(pending_.size(), std::memory_order_relaxed);
  oldestMs_.store(oldest, std::memory_order_relaxed);
}

metrics::NoticeSpoolReading ChoiceOutbox::Reading() const {
  metrics::NoticeSpoolReading reading{waiting_.load(std::memory_order_relaxed), std::nullopt};
  if (std::int64_t ms = oldestMs_.load(std::memory_order_relaxed); ms != 0) {
    reading.oldestQueued = SystemTime(std::chrono::milliseconds(ms));
  }
  return reading;
}

std::size_t ChoiceOutbox::Pending() const { return waiting_.load(std::memory_order_relaxed); }

std::optional<PendingChoice> ChoiceOutbox::PendingFor(std::string_view accountID) const {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(ChoiceKey(accountID));
  if (found == pending_.end()) return std::nullopt;
  return found->second.choice;
}

asio::awaitable<bool> ChoiceOutbox::Keep(NewChoice choice) {
  // Runs on the outbox's thread, one at a time with the writer's steps; the caller resumes on its
  // own executor.
  return asio::co_spawn(context_, keep(std::move(choice)), asio::use_awaitable);
}

asio::awaitable<bool> ChoiceOutbox::keep(NewChoice choice) {
  PendingChoice pending;
  pending.accountID = std::move(choice.accountID);
  pending.accountName = std::move(choice.accountName);
  pending.choice = std::move(choice.choice);
  pending.previous = std::move(choice.previous);
  pending.lastFailure = std::move(choice.reason);
  pending.chosenAt = now();
  pending.tries = choice.tried ? 1 : 0;
  pending.nextTry = choice.tried ? pending.chosenAt + teams::BackoffAfter(1, options_.schedule) : pending.chosenAt;
  const std::string key = ChoiceKey(pending.accountID);
  bool replaces = false;
  {
    std::lock_guard lock(mutex_);
    replaces = pending_.contains(key);
    if (!replaces && pending_.size() >= options_.limit) {
      log::Error("[ERROR]", about(pending), "cannot be kept: the outbox holds", pending_.size(),
                 "choices, its limit (CHOICE_SPOOL_LIMIT)");
      co_return false;
    }
  }
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return ascii::IsAlnum(c); })) {
    log::Error("[ERROR]", about(pending), "cannot be kept: the id is not one Salesforce gives");
    co_return false;
  }
  Result<void> written = prepare(false);
  if (written) written = files::WriteDurably(options_.folder, key + std::string(kSuffix), EncodeChoiceFile(pending));
  written = health_.Note(std::move(written));
  if (!written) {
    log::Error("[ERROR]", about(pending), "cannot be kept:", written.error().text);
    co_return false;
  }
  log::Println("[INFO]", about(pending), replaces ? "kept in place of the one pending:" : "kept:",
               log::Escaped(pending.lastFailure) + "; next try in",
               log::SecondsText(pending.nextTry - now(), log::SecondsStyle::OneDecimal) + " s");
  {
    std::lock_guard lock(mutex_);
    pending_[key] = Entry{std::move(pending), ++versions_};
    changed_ = true;
    publish();
  }
  wake_.cancel();
  co_return true;
}

void ChoiceOutbox::done(const std::string& key, std::uint64_t version) {
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(key);
    // A newer choice kept during the try stays, with its own file.
    if (found == pending_.end() || found->second.version != version) return;
    pending_.erase(found);
    publish();
  }
  // Only the outbox's thread writes the folder: no newer file can appear before this removal.
  if (auto removed = files::RemoveDurably(options_.folder, key + std::string(kSuffix)); !removed) {
    log::Error("[ERROR]", "choice outbox: the file of account", log::Escaped(key),
               "cannot be removed, and will be tried again after a restart:", removed.error().text);
  }
}

void ChoiceOutbox::giveUp(const PendingChoice& pending, const std::string& reason, bool keepFile) {
  metrics::CountPendingChoice(metrics::PendingChoiceEnd::GivenUp);
  std::string where;
  if (keepFile) {
    std::string name = ChoiceKey(pending.accountID) + std::string(kSuffix);
    auto moved = files::EnsureFolder(failedFolder());
    if (moved) moved = files::MoveDurably(options_.folder, name, failedFolder());
    where = moved ? "; kept in " + failedFolder() + "/" + name
                  : "; its file cannot be moved to " + failedFolder() + ": " + moved.error().text;
  }
  // A refusal for good leaves no file to keep; a choice that waited a day is kept in failed/.
  log::Error("[ERROR]", about(pending), keepFile ? "given up after" : "refused by Salesforce, given up after",
             pending.tries, "tries:", log::Escaped(reason) + where);
}

asio::awaitable<void> ChoiceOutbox::tell(const PendingChoice& pending, teams::Recording recording, std::string reason) {
  salesforce::Account account{pending.accountID, pending.accountName, pending.choice};
  std::optional<teams::NoticeTexts> texts =
      options_.noticeText ? options_.noticeText(account, pending.previous) : std::nullopt;
  if (!texts) co_return;
  teams::Notice notice{pending.accountID,      pending.accountName, pending.choice,
                       std::move(texts->text), recording,           std::move(reason)};
  notice.previous = pending.previous;
  notice.cardText = std::move(texts->cardText);
  if (salesforce::ClientPtr client = session_.Client()) {
    notice.recordURL = salesforce::LightningRecordURL(client->InstanceURL(), pending.accountID);
  }
  notice.noStrategy = pending.choice == salesforce::ScheduleList[0];
  co_await notifier_.Send(std::move(notice));
}

asio::awaitable<ChoiceOutbox::Tried> ChoiceOutbox::tryOnce(PendingChoice& pending) {
  auto deadline = std::chrono::steady_clock::now() + options_.tryTimeout;
  Result<salesforce::Account> current = co_await session_.Exchange(
      [&](const salesforce_client::SalesforceClient& client) {
        return salesforce::GetAccount(client, pending.accountID, deadline);
      },
      deadline);
  if (!current) {
    pending.lastFailure = current.error().text;
    pending.staffReason = salesforce::RefusalReason(current.error());
    co_return current.error().kind == ErrorKind::NotFound ? Tried::Final : Tried::Passing;
  }
  if (current->PatchUpdatePreference == pending.choice) co_return Tried::Written;
  if (options_.admit && !options_.admit()) {
    pending.lastFailure = "the organisation's API allowance is closed to this service";
    co_return Tried::Passing;
  }
  salesforce::Account update = std::move(*current);
  update.PatchUpdatePreference = pending.choice;
  Result<void> written = co_await session_.Exchange(
      [&](const salesforce_client::SalesforceClient& client) { return update.Update(client); });
  if (written) co_return Tried::Written;
  pending.lastFailure = written.error().text;
  pending.staffReason = salesforce::RefusalReason(written.error());
  co_return written.error().kind == ErrorKind::Transport ? Tried::Passing : Tried::Final;
}

asio::awaitable<void> ChoiceOutbox::TryDue() {
  for (;;) {
    std::string key;
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
      const SystemTime at = now();
      auto due = std::find_if(pending_.begin(), pending_.end(), [&](const auto& item) {
        const PendingChoice& c = item.second.choice;
        return c.nextTry <= at || c.chosenAt + options_.schedule.giveUpAfter <= at;
      });
      if (due == pending_.end()) co_return;
      key = due->first;
      entry = due->second;
    }
    PendingChoice& pending = entry.choice;
    if (now() >= pending.chosenAt + options_.schedule.giveUpAfter) {
      {
        std::lock_guard lock(mutex_);
        pending_.erase(key);
        publish();
      }
      giveUp(pending, pending.lastFailure, true);
      co_await tell(pending, teams::Recording::GivenUp, "en attente depuis plus de 24 heures");
      continue;
    }
    // The allowance guard is Salesforce's pace for everyone: no try while it is closed.
    Tried tried = Tried::Passing;
    if (!options_.admit || options_.admit()) {
      tried = co_await tryOnce(pending);
      ++pending.tries;
    }
    if (tried == Tried::Written) {
      metrics::CountPendingChoice(metrics::PendingChoiceEnd::Written);
      log::Println("[INFO]", about(pending), "written after", pending.tries, "tries");
      done(key, entry.version);
      co_await tell(pending, teams::Recording::RecordedLate, "");
      continue;
    }
    if (tried == Tried::Final) {
      done(key, entry.version);
      giveUp(pending, pending.lastFailure, false);
      co_await tell(pending, teams::Recording::GivenUp, pending.staffReason);
      continue;
    }
    const SystemTime at = now();
    pending.nextTry = std::min(at + teams::BackoffAfter(std::max(pending.tries, 1u), options_.schedule),
                               pending.chosenAt + options_.schedule.giveUpAfter);
    {
      std::lock_guard lock(mutex_);
      auto found = pending_.find(key);
      if (found == pending_.end() || found->second.version != entry.version) continue;  // replaced meanwhile
      found->second.choice = pending;
    }
    // Only this thread writes the folder, and nothing is awaited since the check above.
    if (auto written =
            health_.Note(files::WriteDurably(options_.folder, key + std::string(kSuffix), EncodeChoiceFile(pending)));
        !written) {
      log::Error("[ERROR]", about(pending), "cannot be updated in the outbox:", written.error().text);
    }
  }
}

void ChoiceOutbox::Start() {
  std::lock_guard lock(mutex_);
  if (!writer_.valid() && !stopping_) writer_ = asio::co_spawn(context_, run(), asio::use_future);
}

void ChoiceOutbox::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  asio::post(context_, [this] { wake_.cancel(); });
  if (writer_.valid() && thread_.get_id() != std::this_thread::get_id()) writer_.wait();
}

asio::awaitable<void> ChoiceOutbox::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      changed_ = false;
    }
    if (health_.Faulty()) {
      if (Result<void> ready = prepare(false); ready) {
        health_.Probe(options_.folder);
      } else {
        (void)health_.Note(std::move(ready));
      }
    }
    co_await TryDue();
    std::chrono::milliseconds sleep = kLongestSleep;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
      if (changed_) continue;
      if (health_.Faulty()) sleep = std::min<std::chrono::milliseconds>(sleep, options_.schedule.first);
      for (const auto& [key, entry] : pending_) {
        SystemTime due = std::min(entry.choice.nextTry, entry.choice.chosenAt + options_.schedule.giveUpAfter);
        sleep = std::min(sleep, std::max(due - now(), std::chrono::milliseconds(0)));
      }
    }
    wake_.expires_after(sleep);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace pw::choices

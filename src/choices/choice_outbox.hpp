// The outbox of customers' choices that Salesforce could not take for a passing reason (no
// reply, a 5xx, its read-only maintenance, the allowance guard closed): one file per account in
// a folder of its own, written to the account when Salesforce takes writes again, at a pace
// that grows from kChoiceRetryFirst to kChoiceRetryLongest and never while the allowance guard
// is closed. A newer choice of the account replaces the pending one; a choice the account's
// field already holds is done; a refusal for good (an unknown account, a refused field or value)
// drops it, and a choice still pending after a day is given up (moved to failed/). The staff
// hear once when a choice is written and once when one is given up.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "choices/pending_choice.hpp"
#include "metrics/metrics.hpp"
#include "salesforce/account.hpp"
#include "salesforce/session.hpp"
#include "support/durable_file.hpp"
#include "teams/notifier.hpp"

namespace pw::choices {

inline constexpr std::chrono::seconds kChoiceRetryFirst{5};
// Once Salesforce takes writes again, a pending choice is written within this long.
inline constexpr std::chrono::seconds kChoiceRetryLongest{60};

struct ChoiceOutboxOptions {
  std::string folder = "choices";
  teams::RetrySchedule schedule{kChoiceRetryFirst, kChoiceRetryLongest, std::chrono::hours(24)};
  // The most accounts with a choice pending; a choice beyond it is not kept.
  std::size_t limit = 10000;
  // How long one read or write of a retry may take.
  std::chrono::milliseconds tryTimeout{std::chrono::seconds(30)};
  std::function<SystemTime()> now{};  // the system clock unless set
  // Whether a call to Salesforce may go out now (the page's allowance guard, which counts it);
  // always when unset.
  std::function<bool()> admit{};
  // The texts of the staff's notice of a choice, as the page renders them for the account and
  // the schedule it held before; none: no notice.
  std::function<std::optional<teams::NoticeTexts>(const salesforce::Account&, const std::string&)> noticeText{};
};

// A choice to keep, as the page knows it.
struct NewChoice {
  std::string accountID;
  std::string accountName;
  std::string choice;
  std::string previous;  // the schedule the account holds
  std::string reason;    // why Salesforce could not take it; no secret
  // Whether the page tried the write: then the next try waits; otherwise (an older choice of the
  // account is pending) it is due at once.
  bool tried = true;
};

class ChoiceOutbox {
 public:
  ChoiceOutbox(ChoiceOutboxOptions options, salesforce::SalesforceSession& session, teams::Notifier& notifier);
  ~ChoiceOutbox();
  ChoiceOutbox(const ChoiceOutbox&) = delete;
  ChoiceOutbox& operator=(const ChoiceOutbox&) = delete;

  // Creates (mode 0700) and locks the folder and reads the choices left pending there; a file that
  // does not parse goes to failed/ with one line. Another process holding the folder ends this one.
  void Open();
  // Starts the writer on the outbox's own thread; Stop waits for a try in flight and starts no other.
  void Start();
  void Stop();

  // Keeps `pending` as the account's pending choice, replacing an older one, and wakes the writer;
  // the caller resumes once it is on disk. False, with one "[ERROR]" line naming the account and
  // the choice, when the outbox is full or its folder cannot be written. Safe from any thread's
  // coroutine.
  boost::asio::awaitable<bool> Keep(NewChoice choice);

  // The account's pending choice, if any. Cheap, from any thread.
  std::optional<PendingChoice> PendingFor(std::string_view accountID) const;

  // Tries every choice that is due; returns once none is, or at a stop. The writer's step, awaited
  // on the outbox's thread (a test awaits it on a loop of its own).
  boost::asio::awaitable<void> TryDue();

  std::size_t Pending() const;
  // Why a choice cannot be kept now, none when it can: the error of the last write until one
  // succeeds (the writer then probes the folder at each first wait), or a folder that access(2)
  // finds not writable. Cheap, for every readiness probe.
  std::optional<std::string> Fault() const { return health_.Fault(options_.folder); }
  // The choices waiting and when the oldest was made, for the metrics' scrapes.
  metrics::NoticeSpoolReading Reading() const;

 private:
  struct Entry {
    PendingChoice choice;
    std::uint64_t version = 0;  // replaced by a newer choice while a try was under way
  };
  enum class Tried { Written, Passing, Final };

  SystemTime now() const;
  std::string failedFolder() const { return options_.folder + "/failed"; }
  Result<void> prepare(bool starting);
  void resume();
  boost::asio::awaitable<bool> keep(NewChoice choice);
  // One try of `pending`: the account's current field, then the write unless it holds the choice.
  boost::asio::awaitable<Tried> tryOnce(PendingChoice& pending);
  void done(const std::string& key, std::uint64_t version);
  void giveUp(const PendingChoice& pending, const std::string& reason, bool keepFile);
  boost::asio::awaitable<void> tell(const PendingChoice& pending, teams::Recording recording, std::string reason);
  void publish();
  boost::asio::awaitable<void> run();

  ChoiceOutboxOptions options_;
  salesforce::SalesforceSession& session_;
  teams::Notifier& notifier_;
  files::FolderLock lock_;
  files::WriteHealth health_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> pending_;  // by account key
  std::uint64_t versions_ = 0;
  bool stopping_ = false;
  bool changed_ = false;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::int64_t> oldestMs_{0};
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  boost::asio::steady_timer wake_{context_};
  std::future<void> writer_;
  std::thread thread_;
};

// The key of an account's pending choice and the name of its file: the id's first 15 characters,
// which its 15- and 18-character forms share.
std::string ChoiceKey(std::string_view accountID);

}  // namespace pw::choices

// The outbox of Teams notices: it makes the first try of each notice and keeps in the spool
// folder, one file each, those whose first try failed for a passing reason or has not ended by
// the time the page goes on. Its own thread delivers them in the order they fall due (a notice
// that Teams told to wait holds back no other), retried on the schedule of retry_schedule.hpp
// and given up (moved to failed/) after a day; the spool holds a bounded number of notices.
// Only a try that failed is made again: a try runs to its own end, never cut short while Teams
// may be taking the notice. A notice is sent twice only after a crash (or a kill) between the
// start of a try that reached Teams and the removal of its file.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "metrics/metrics.hpp"
#include "support/durable_file.hpp"
#include "support/http_client.hpp"
#include "teams/notice.hpp"
#include "teams/retry_schedule.hpp"
#include "teams/spool_file.hpp"

namespace pw::teams {

struct OutboxOptions {
  std::string folder = "spool";
  std::string url;  // the webhook: taken from the settings, never written to the spool
  std::shared_ptr<outbound::Transport> transport;
  RetrySchedule schedule;
  // Every try, the first one included, is bounded by the exchange's own bound and nothing
  // shorter: a try cut short may have reached Teams. A stop waits for the tries under way at
  // most this long. NOTICE_TRY_TIMEOUT_MS shortens it for tests.
  std::chrono::milliseconds tryTimeout{outbound::kExchangeTimeout};
  // How long the caller of SendFirst waits for the first try before it goes on.
  std::chrono::milliseconds firstTryWait{kFirstTryWait};
  std::function<SystemTime()> now{};  // the system clock unless set
  // The most notices the spool holds; a notice beyond it is not queued. Notices found at the
  // start are all kept, whatever their number.
  std::size_t limit = 10000;
};

class Outbox {
 public:
  explicit Outbox(OutboxOptions options);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Creates (mode 0700) and locks the folder, then reads the notices left pending there; a file
  // that does not parse goes to failed/ with one line. Another process holding the folder ends
  // this one. A folder that cannot be made or locked is logged, and tried again for each notice.
  // A file with an impossible time (see CheckSpoolTimes) goes to failed/ as well.
  void Open();
  // Starts the sender on the outbox's thread: its retries are awaited there, and it waits on a
  // timer for the next notice due.
  void Start();
  // Stops the sender between two tries: waits for the tries under way (first tries included),
  // starts no other. What is still pending stays on disk for the next start; a notice queued
  // later is still written.
  void Stop();

  // The first try of a new notice, made on the outbox's thread. The caller resumes once the try
  // has ended (and a notice that failed for a passing reason is in the spool, as Enqueue puts
  // it), or after firstTryWait: the try then goes on to its own end, the notice meanwhile kept
  // in the spool so that a crash does not lose it. True when Teams took the notice within the
  // wait. A failure is logged as the first try always is; counted in the metrics when the try
  // ends. Safe from any thread's coroutine.
  boost::asio::awaitable<bool> SendFirst(std::string body, NoticeFormat format, std::string accountID,
                                         std::string choice);

  // Queues a notice whose first try failed with `first`: the spool's writes (write, fsync,
  // rename) run on the outbox's thread, and the caller resumes on its own once the notice is on
  // disk. When the spool holds `limit` notices or cannot be written: false, one "[ERROR]" line
  // naming the account and the choice, and one more on the metrics' count of dropped notices.
  // Safe from any thread's coroutine.
  boost::asio::awaitable<bool> Enqueue(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                                       TryResult first);

  // Tries every notice that is due, earliest first, and gives up those past the day's limit;
  // returns once none is due, or at a stop. The sender's step, awaited on the outbox's thread
  // (a test awaits it on a loop of its own).
  boost::asio::awaitable<void> SendDue();

  // The notices in the spool: those waiting for another try, and those whose first try is
  // under way past the caller's wait.
  std::size_t Pending() const;

  // Why a notice cannot be written to the spool now, none when it can: the error of the last
  // write when it failed (a full disk: "... No space left on device"), until a write succeeds;
  // otherwise a folder that access(2) finds not writable. No write of its own: cheap enough for
  // every readiness probe. While a write has failed, the sender tries a small write of its own
  // at each first wait of the schedule, so that the fault clears once the disk has room again.
  std::optional<std::string> SpoolFault() const;
  bool SpoolWritable() const { return !SpoolFault(); }

  // The notices waiting and when the oldest was queued, as this outbox last changed them; no
  // lock, for the metrics' scrapes.
  metrics::NoticeSpoolReading Reading() const;

 private:
  // The queue's order: when a notice is due (its next try, or its give-up if sooner), then
  // its name, which orders the notices due together by the time they were queued.
  using Key = std::pair<SystemTime, std::string>;
  struct FirstTry;

  SystemTime now() const;
  Key keyOf(const PendingNotice& notice) const;
  std::string failedFolder() const { return options_.folder + "/failed"; }
  Result<void> prepare(bool starting);
  void resume();
  // Enqueue's work, on the outbox's thread.
  boost::asio::awaitable<bool> queue(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                                     TryResult first);
  // A notice as queued now after a failed first try `first`, named but not yet written.
  PendingNotice pendingNotice(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                              const TryResult& first);
  // Under enqueueMutex_: writes a notice to the spool (the folder made and locked first).
  Result<void> writeNotice(const PendingNotice& notice);
  // Every write's outcome goes through here: it sets or clears SpoolFault().
  Result<void> noted(Result<void> written);
  // Under enqueueMutex_: writes a notice queued after a failed try and tells the log, or says
  // why it could not.
  bool queueNow(PendingNotice notice);
  // Under enqueueMutex_, on the outbox's thread: a notice on disk joins the queue, and the log
  // says why it failed at `failedAt` and when it is tried next.
  void enter(PendingNotice notice, SystemTime failedAt);
  // SendFirst's work, on the outbox's thread: the caller's wait.
  boost::asio::awaitable<bool> firstTry(std::shared_ptr<FirstTry> state);
  // The first try's exchange, to its end; and what follows its end, once known.
  boost::asio::awaitable<void> firstExchange(std::shared_ptr<FirstTry> state);
  bool settleFirst(FirstTry& state);
  // The caller's wait is over and the first try still under way: the notice goes to the spool.
  void keepUnderWay(FirstTry& state);
  void endFirst();
  // A small write and its removal, to learn whether the spool can be written again.
  void probeSpool();
  void giveUp(const PendingNotice& notice, const std::string& reason);
  // Under mutex_, after each change of the queue: the figures that Reading() gives.
  void publish();
  // The sender: tries what is due, then sleeps on wake_ until the next notice is due, a notice is
  // queued, or a stop.
  boost::asio::awaitable<void> run();

  OutboxOptions options_;
  const Webhook webhook_{options_.url};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::int64_t> oldestQueuedMs_{0};  // milliseconds since the epoch; 0 when none waits
  files::FolderLock lock_;
  std::mutex enqueueMutex_;  // one notice written at a time, in the order of their names
  unsigned sequence_ = 0;
  mutable std::mutex mutex_;
  std::map<Key, PendingNotice> queue_;
  std::map<std::string, SystemTime> underWay_;  // spooled notices whose first try goes on, by name
  unsigned firstTries_ = 0;                     // first tries under way, spooled or not
  std::condition_variable firstTriesEnded_;
  files::WriteHealth health_;  // the last write's error, until a write succeeds
  bool stopping_ = false;
  bool changed_ = false;
  // The outbox's own loop and thread: the sender's retries and the spool's writes run there,
  // never on a page's I/O thread. It runs from the outbox's making to its end.
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  boost::asio::steady_timer wake_{context_};  // only touched on the outbox's thread
  std::future<void> sender_;                  // the sender's end, once started
  std::thread thread_;
};

}  // namespace pw::teams

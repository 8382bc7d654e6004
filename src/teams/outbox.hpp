// The outbox of Teams notices whose first try failed for a passing reason: each one a file in
// the spool folder, delivered by the outbox's own thread in the order they fall due (a notice that
// Teams told to wait holds back no other), retried on the schedule of retry_schedule.hpp and
// given up (moved to failed/) after a day. The spool holds a bounded number of notices.
// Delivery is at least once: a crash between a delivery and the removal of its file sends the
// notice again after the next start.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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
  // A retry has no customer waiting: it may take longer than the first try, and a stop waits
  // for a try in flight at most this long.
  std::chrono::milliseconds tryTimeout{std::chrono::seconds(10)};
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
  // Stops the sender between two tries: waits for a try in flight, starts no other. What is
  // still pending stays on disk for the next start; a notice queued later is still written.
  void Stop();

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

  std::size_t Pending() const;

  // Whether a notice could be written to the spool folder now: one access(2), no write.
  bool SpoolWritable() const;

  // The notices waiting and when the oldest was queued, as this outbox last changed them; no
  // lock, for the metrics' scrapes.
  metrics::NoticeSpoolReading Reading() const;

 private:
  // The queue's order: when a notice is due (its next try, or its give-up if sooner), then
  // its name, which orders the notices due together by the time they were queued.
  using Key = std::pair<SystemTime, std::string>;

  SystemTime now() const;
  Key keyOf(const PendingNotice& notice) const;
  std::string failedFolder() const { return options_.folder + "/failed"; }
  Result<void> prepare(bool starting);
  void resume();
  // Enqueue's work, on the outbox's thread.
  boost::asio::awaitable<bool> queue(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                                     TryResult first);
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

// The outbox of Teams notices whose first try failed for a passing reason: each one a file in
// the spool folder, delivered by one sender thread in the order they fall due (a notice that
// Teams told to wait holds back no other), retried on the schedule of retry_schedule.hpp and
// given up (moved to failed/) after a day. The spool holds a bounded number of notices.
// Delivery is at least once: a crash between a delivery and the removal of its file sends the
// notice again after the next start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/durable_file.hpp"
#include "support/http_client.hpp"
#include "teams/notice.hpp"
#include "teams/retry_schedule.hpp"
#include "teams/spool_file.hpp"

namespace pw::teams {

struct OutboxOptions {
  std::string folder = "spool";
  std::string url;  // the webhook: taken from the settings, never written to the spool
  std::shared_ptr<http::Transport> transport;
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
  // Starts the sender thread.
  void Start();
  // Stops the sender between two tries: waits for a try in flight, starts no other. What is
  // still pending stays on disk for the next start.
  void Stop();

  // Queues a notice whose first try failed with `first`. When the spool holds `limit` notices or
  // cannot be written: false, one "[ERROR]" line naming the account and the choice, and one more
  // on the metrics' count of dropped notices. Safe from any thread.
  bool Enqueue(const std::string& body, NoticeFormat format, const std::string& accountID, const std::string& choice,
               const TryResult& first);

  // Tries every notice that is due, earliest first, and gives up those past the day's limit;
  // returns once none is due, or at a stop. The sender's step.
  void SendDue();

  std::size_t Pending() const;

  // Whether a notice could be written to the spool folder now: one access(2), no write.
  bool SpoolWritable() const;

 private:
  // The queue's order: when a notice is due (its next try, or its give-up if sooner), then
  // its name, which orders the notices due together by the time they were queued.
  using Key = std::pair<SystemTime, std::string>;

  SystemTime now() const;
  Key keyOf(const PendingNotice& notice) const;
  std::string failedFolder() const { return options_.folder + "/failed"; }
  Result<void> prepare(bool starting);
  void resume();
  void giveUp(const PendingNotice& notice, const std::string& reason);
  // Under mutex_, after each change of the queue: the metrics' count and oldest notice.
  void publish() const;
  void run();

  OutboxOptions options_;
  files::FolderLock lock_;
  std::mutex enqueueMutex_;  // one notice written at a time, in the order of their names
  unsigned sequence_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, PendingNotice> queue_;
  bool stopping_ = false;
  bool changed_ = false;
  std::thread sender_;
};

}  // namespace pw::teams

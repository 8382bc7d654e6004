#include "teams/outbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>

#include "metrics/metrics.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"

namespace pw::teams {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSuffix = ".notice";
// The sender looks at its clock at least this often, so that a change of the system time
// does not leave it asleep.
constexpr std::chrono::seconds kLongestSleep{60};

std::string about(const PendingNotice& notice) {
  return "Teams notice for account " + notice.accountID + " (" + notice.choice + ")";
}

}  // namespace

Outbox::Outbox(OutboxOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { context_.run(); });
}

// The sender stops; notices still being queued are written; then the thread has nothing to run.
// A thread that cannot be stopped or joined leaves nothing sound to go on with.
Outbox::~Outbox() {
  try {
    Stop();
    work_.reset();
    thread_.join();
  } catch (const std::exception& e) {
    log::Fatal(std::string("Teams outbox: its thread could not be stopped: ") + e.what());
  }
}

Outbox::Key Outbox::keyOf(const PendingNotice& notice) const {
  return {std::min(notice.nextTry, notice.queuedAt + options_.schedule.giveUpAfter), notice.name};
}

SystemTime Outbox::now() const {
  if (options_.now) return options_.now();
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Result<void> Outbox::prepare(bool starting) {
  if (lock_.Held()) return {};
  if (auto made = files::EnsureFolder(options_.folder); !made) return made;
  auto locked = files::LockFolder(options_.folder);
  if (!locked) return locked.error();
  if (!*locked) {
    std::string text = "Teams notice spool \"" + options_.folder +
                       "\" is locked by another process: run one process per spool folder, or give each "
                       "instance its own NOTICE_SPOOL_DIR";
    if (starting) log::Fatal(text);
    return Error{text};
  }
  lock_ = std::move(**locked);
  return {};
}

void Outbox::Open() {
  std::lock_guard writing(enqueueMutex_);
  if (auto ready = prepare(true); !ready) {
    log::Println("[ERROR]", "Teams notice spool cannot be used:", ready.error().text);
    return;
  }
  resume();
}

void Outbox::resume() {
  auto names = files::FileNames(options_.folder);
  if (!names) {
    log::Println("[ERROR]", "Teams notice spool cannot be read:", names.error().text);
    return;
  }
  std::map<Key, PendingNotice> found;
  const SystemTime at = now();
  for (const std::string& name : *names) {
    if (name.starts_with(".tmp-")) {
      // A write cut short by a crash: its notice was never queued.
      (void)files::RemoveDurably(options_.folder, name);
      continue;
    }
    if (!name.ends_with(kSuffix)) continue;
    auto contents = files::ReadWhole(options_.folder + "/" + name);
    Result<PendingNotice> parsed = contents ? ParseSpoolFile(*contents) : Result<PendingNotice>(contents.error());
    if (parsed) {
      if (auto times = CheckSpoolTimes(*parsed, at, options_.schedule); !times) parsed = times.error();
    }
    if (parsed) {
      parsed->name = name;
      Key key = keyOf(*parsed);
      found.emplace(std::move(key), std::move(*parsed));
      continue;
    }
    std::string where = failedFolder() + "/";
    auto moved = files::EnsureFolder(failedFolder());
    if (moved) moved = files::MoveDurably(options_.folder, name, failedFolder());
    log::Println("[ERROR]",
                 "Teams notice spool file " + name + " cannot be read (" + parsed.error().text + "): " +
                     (moved ? "moved to " + where : "left in place, it cannot be moved: " + moved.error().text));
  }
  if (!found.empty()) {
    log::Println("[INFO]", found.size(), "Teams notice(s) pending in", options_.folder + "/,", "delivery resumes");
  }
  std::lock_guard lock(mutex_);
  queue_ = std::move(found);
  changed_ = true;
  publish();
}

void Outbox::publish() {
  std::optional<std::chrono::system_clock::time_point> oldest;
  for (const auto& [key, notice] : queue_) {
    if (!oldest || notice.queuedAt < *oldest) oldest = notice.queuedAt;
  }
  std::int64_t ms = 0;
  if (oldest)
    ms = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(oldest->time_since_epoch()).count(), 1);
  waiting_.store(queue_.size(), std::memory_order_relaxed);
  oldestQueuedMs_.store(ms, std::memory_order_relaxed);
}

metrics::NoticeSpoolReading Outbox::Reading() const {
  metrics::NoticeSpoolReading reading{waiting_.load(std::memory_order_relaxed), std::nullopt};
  if (std::int64_t ms = oldestQueuedMs_.load(std::memory_order_relaxed); ms != 0) {
    reading.oldestQueued = SystemTime(std::chrono::milliseconds(ms));
  }
  return reading;
}

asio::awaitable<bool> Outbox::Enqueue(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                                      TryResult first) {
  // Runs on the outbox's thread; the caller resumes on its own executor.
  return asio::co_spawn(context_,
                        queue(std::move(body), format, std::move(accountID), std::move(choice), std::move(first)),
                        asio::use_awaitable);
}

asio::awaitable<bool> Outbox::queue(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                                    TryResult first) {
  std::lock_guard writing(enqueueMutex_);  // the sender only ever takes notices away meanwhile
  PendingNotice notice;
  notice.format = format;
  notice.accountID = accountID;
  notice.choice = choice;
  notice.queuedAt = now();
  notice.tries = 1;
  std::optional<SystemTime> retryAfter;
  if (first.retryAfter) retryAfter = RetryAfterTime(*first.retryAfter, notice.queuedAt);
  notice.nextTry = NextTry(1, notice.queuedAt, notice.queuedAt, retryAfter, options_.schedule);
  notice.lastFailure = first.reason;
  notice.body = body;
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-%d-%06u%s",
                static_cast<long long>(notice.queuedAt.time_since_epoch().count()), static_cast<int>(::getpid()),
                sequence_++ % 1000000, kSuffix.data());
  notice.name = name;

  if (std::size_t pending = Pending(); pending >= options_.limit) {
    // Staff must still learn of the choice: this line is all that is left of the notice.
    log::Println("[ERROR]", about(notice), "could not be queued: the spool holds", pending,
                 "notices, its limit (NOTICE_SPOOL_LIMIT)");
    metrics::CountTeamsNoticeDropped(true);
    co_return false;
  }
  Result<void> written = prepare(false);
  if (written) written = files::WriteDurably(options_.folder, notice.name, EncodeSpoolFile(notice));
  if (!written) {
    log::Println("[ERROR]", about(notice), "could not be queued:", written.error().text);
    metrics::CountTeamsNoticeDropped(false);
    co_return false;
  }
  log::Println("[INFO]", about(notice), "queued:", notice.lastFailure + "; next try in",
               log::SecondsText(notice.nextTry - notice.queuedAt, log::SecondsStyle::OneDecimal) + " s");
  {
    std::lock_guard lock(mutex_);
    Key key = keyOf(notice);
    queue_.emplace(std::move(key), std::move(notice));
    changed_ = true;
    publish();
  }
  wake_.cancel();  // the sender, if asleep, looks at the queue again
  co_return true;
}

void Outbox::giveUp(const PendingNotice& notice, const std::string& reason) {
  metrics::CountSpooledNotice(false);
  auto moved = files::EnsureFolder(failedFolder());
  if (moved) moved = files::MoveDurably(options_.folder, notice.name, failedFolder());
  log::Println("[ERROR]", about(notice), "given up after", notice.tries, "tries:",
               reason + "; " +
                   (moved ? "kept in " + failedFolder() + "/" + notice.name
                          : "its file cannot be moved to " + failedFolder() + ": " + moved.error().text));
}

asio::awaitable<void> Outbox::SendDue() {
  for (;;) {
    PendingNotice notice;
    Key key;
    bool expired = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.empty()) co_return;
      const SystemTime at = now();
      auto first = queue_.begin();
      if (first->first.first > at) co_return;
      key = first->first;
      if (first->second.nextTry > at) {
        // Teams asked for a wait that ends past the day's limit.
        notice = std::move(first->second);
        queue_.erase(first);
        publish();
        expired = true;
      } else {
        // It stays queued while it is tried: a stop leaves it on disk, and it counts to the limit.
        notice = first->second;
      }
    }
    if (expired) {
      giveUp(notice, notice.lastFailure);
      continue;
    }
    TryResult result = co_await PostNotice(webhook_, notice.body, notice.format, *options_.transport,
                                           options_.tryTimeout, FailureLog::PermanentOnly);
    ++notice.tries;
    const SystemTime at = now();
    bool done = result.outcome != TryOutcome::Transient || at >= notice.queuedAt + options_.schedule.giveUpAfter;
    if (!done) {
      std::optional<SystemTime> retryAfter;
      if (result.retryAfter) retryAfter = RetryAfterTime(*result.retryAfter, at);
      notice.nextTry = NextTry(notice.tries, at, notice.queuedAt, retryAfter, options_.schedule);
      notice.lastFailure = result.reason;
      if (auto written = files::WriteDurably(options_.folder, notice.name, EncodeSpoolFile(notice)); !written) {
        log::Println("[ERROR]", about(notice), "cannot be updated in the spool:", written.error().text);
      }
    }
    {
      std::lock_guard lock(mutex_);
      queue_.erase(key);
      if (!done) queue_.emplace(keyOf(notice), notice);
      publish();
    }
    if (result.outcome == TryOutcome::Delivered) {
      metrics::CountSpooledNotice(true);
      log::Println("[INFO]", about(notice), "delivered after", notice.tries, "tries");
      if (auto removed = files::RemoveDurably(options_.folder, notice.name); !removed) {
        log::Println("[ERROR]", about(notice),
                     "was delivered but its file cannot be removed, so it will be sent "
                     "again after a restart:",
                     removed.error().text);
      }
    } else if (done) {
      giveUp(notice, result.reason);
    }
  }
}

std::size_t Outbox::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool Outbox::SpoolWritable() const { return ::access(options_.folder.c_str(), W_OK | X_OK) == 0; }

void Outbox::Start() {
  std::lock_guard lock(mutex_);
  if (!sender_.valid() && !stopping_) sender_ = asio::co_spawn(context_, run(), asio::use_future);
}

void Outbox::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The timer is the outbox thread's: the wake goes there. A sender that has not yet gone to
  // sleep sees stopping_ before it does.
  asio::post(context_, [this] { wake_.cancel(); });
  if (sender_.valid() && thread_.get_id() != std::this_thread::get_id()) sender_.wait();
}

asio::awaitable<void> Outbox::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      changed_ = false;
    }
    co_await SendDue();
    std::chrono::milliseconds sleep = kLongestSleep;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
      if (changed_) continue;  // a notice was queued during the tries
      if (!queue_.empty()) {
        SystemTime due = queue_.begin()->first.first;
        sleep = std::clamp(due - now(), std::chrono::milliseconds(0), std::chrono::milliseconds(kLongestSleep));
      }
    }
    wake_.expires_after(sleep);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace pw::teams

#include "teams/outbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
// What the file of a notice whose first try is still under way gives as its last failure: read
// back at a start, it is a notice whose try a crash cut short.
constexpr std::string_view kUnderWay = "the first try had not ended";
// The probe of a spool that could not be written: about the size of a notice. Its temporary file
// is removed at a start like any other, and no other file has its name.

std::string about(const PendingNotice& notice) {
  return "Teams notice for account " + notice.accountID + " (" + notice.choice + ")";
}

}  // namespace

// A first try under way, shared by the caller's wait and the exchange, both on the outbox's
// thread.
struct Outbox::FirstTry {
  FirstTry(asio::io_context& context, PendingNotice pending) : notice(std::move(pending)), wait(context) {}
  PendingNotice notice;     // its body, format, account and choice; its name and times once spooled
  asio::steady_timer wait;  // the caller's wait, cancelled by an exchange that ends within it
  std::optional<TryResult> result;
  bool callerGone = false;  // the caller went on: the exchange's end is the outbox's business
  bool spooled = false;
};

// The thread runs from construction, before Start, so Enqueue can write to the spool even when no
// sender is running.
Outbox::Outbox(OutboxOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { context_.run(); });
}

// The sender stops; notices still being queued are written; then the thread has nothing to run.
// A thread that cannot be stopped or joined leaves nothing sound to go on with.
Outbox::~Outbox() {
  // The order matters: a sender still looping would keep context_ busy after work_ is reset, and
  // join() would not return.
  try {
    Stop();
    work_.reset();
    thread_.join();
  } catch (const std::exception& e) {
    log::Fatal(std::string("Teams outbox: its thread could not be stopped: ") + e.what());
  }
}

// The map's order: the earlier of the next try and the give-up time, then the file name, which
// separates notices due in the same millisecond. The key depends on nextTry, so an entry must be
// erased under its old key before it is put back with a new time.
Outbox::Key Outbox::keyOf(const PendingNotice& notice) const {
  return {std::min(notice.nextTry, notice.queuedAt + options_.schedule.giveUpAfter), notice.name};
}

SystemTime Outbox::now() const {
  if (options_.now) return options_.now();
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Result<void> Outbox::prepare(bool starting) {
  if (lock_.Held()) return {};
  Result<files::FolderLock> claimed =
      files::ClaimSpoolFolder(options_.folder, "Teams notice spool", "NOTICE_SPOOL_DIR");
  if (!claimed) {
    if (starting && claimed.error().kind == ErrorKind::Refused) log::Fatal(claimed.error().text);
    return claimed.error();
  }
  lock_ = std::move(*claimed);
  return {};
}

void Outbox::Open() {
  std::lock_guard writing(enqueueMutex_);
  if (auto ready = prepare(true); !ready) {
    log::Error("[ERROR]", "Teams notice spool cannot be used:", ready.error().text);
    return;
  }
  resume();
}

void Outbox::resume() {
  auto names = files::FileNames(options_.folder);
  if (!names) {
    log::Error("[ERROR]", "Teams notice spool cannot be read:", names.error().text);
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
    log::Error("[ERROR]",
               "Teams notice spool file " + name + " cannot be read (" + parsed.error().text +
                   "): " + (moved ? "moved to " + where : "left in place, it cannot be moved: " + moved.error().text));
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

// The arguments are moved into queue()'s own parameters, so nothing there refers to the caller's
// strings while another thread works on them.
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
  co_return queueNow(pendingNotice(std::move(body), format, std::move(accountID), std::move(choice), first));
}

PendingNotice Outbox::pendingNotice(std::string body, NoticeFormat format, std::string accountID, std::string choice,
                                    const TryResult& first) {
  PendingNotice notice;
  notice.format = format;
  notice.accountID = std::move(accountID);
  notice.choice = std::move(choice);
  notice.queuedAt = now();
  notice.tries = 1;
  std::optional<SystemTime> retryAfter;
  if (first.retryAfter) retryAfter = RetryAfterTime(*first.retryAfter, notice.queuedAt);
  notice.nextTry = NextTry(1, notice.queuedAt, notice.queuedAt, retryAfter, options_.schedule);
  notice.lastFailure = first.reason;
  notice.body = std::move(body);
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-%d-%06u%s",
                static_cast<long long>(notice.queuedAt.time_since_epoch().count()), static_cast<int>(::getpid()),
                sequence_++ % 1000000, kSuffix.data());
  notice.name = name;
  return notice;
}

Result<void> Outbox::noted(Result<void> written) {
  bool newFault = false;
  written = health_.Note(std::move(written), &newFault);
  // The sender, perhaps asleep for a long while, starts probing the spool.
  if (newFault) asio::post(context_, [this] { wake_.cancel(); });
  return written;
}

Result<void> Outbox::writeNotice(const PendingNotice& notice) {
  Result<void> written = prepare(false);
  if (written) written = files::WriteDurably(options_.folder, notice.name, EncodeSpoolFile(notice));
  return noted(std::move(written));
}

bool Outbox::queueNow(PendingNotice notice) {
  if (std::size_t pending = Pending(); pending >= options_.limit) {
    // Staff must still learn of the choice: this line is all that is left of the notice.
    log::Error("[ERROR]", about(notice), "could not be queued: the spool holds", pending,
               "notices, its limit (NOTICE_SPOOL_LIMIT)");
    metrics::CountTeamsNoticeDropped(true);
    return false;
  }
  if (Result<void> written = writeNotice(notice); !written) {
    log::Error("[ERROR]", about(notice), "could not be queued:", written.error().text);
    metrics::CountTeamsNoticeDropped(false);
    return false;
  }
  const SystemTime failedAt = notice.queuedAt;
  enter(std::move(notice), failedAt);
  return true;
}

void Outbox::enter(PendingNotice notice, SystemTime failedAt) {
  log::Println("[INFO]", about(notice), "queued:", notice.lastFailure + "; next try in",
               log::SecondsText(notice.nextTry - failedAt, log::SecondsStyle::OneDecimal) + " s");
  {
    std::lock_guard lock(mutex_);
    Key key = keyOf(notice);
    queue_.emplace(std::move(key), std::move(notice));
    changed_ = true;
    publish();
  }
  wake_.cancel();  // the sender, if asleep, looks at the queue again
}

asio::awaitable<bool> Outbox::SendFirst(std::string body, NoticeFormat format, std::string accountID,
                                        std::string choice) {
  PendingNotice notice;
  notice.body = std::move(body);
  notice.format = format;
  notice.accountID = std::move(accountID);
  notice.choice = std::move(choice);
  auto state = std::make_shared<FirstTry>(context_, std::move(notice));
  // Runs on the outbox's thread; the caller resumes on its own executor.
  return asio::co_spawn(context_, firstTry(std::move(state)), asio::use_awaitable);
}

asio::awaitable<bool> Outbox::firstTry(std::shared_ptr<FirstTry> state) {
  {
    std::lock_guard lock(mutex_);
    ++firstTries_;
  }
  // The wait is set before the exchange starts: an exchange that ends at once finds it to cancel
  // or, already over, leaves a result that is seen before any wait.
  state->wait.expires_after(options_.firstTryWait);
  asio::co_spawn(context_, firstExchange(state), asio::detached);
  if (!state->result) co_await state->wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state->result) {
    state->callerGone = true;
    keepUnderWay(*state);
    co_return false;
  }
  bool delivered = settleFirst(*state);
  endFirst();
  co_return delivered;
}

asio::awaitable<void> Outbox::firstExchange(std::shared_ptr<FirstTry> state) {
  TryResult result = co_await PostNotice(webhook_, state->notice.body, state->notice.format, *options_.transport,
                                         options_.tryTimeout, FailureLog::All);
  state->result = std::move(result);
  if (!state->callerGone) {
    state->wait.cancel();  // the caller, still waiting, settles it
    co_return;
  }
  settleFirst(*state);
  endFirst();
}

void Outbox::keepUnderWay(FirstTry& state) {
  std::lock_guard writing(enqueueMutex_);
  // Should the process end before the try does, the next start tries the notice again: Teams
  // may then show it twice, which is better than never.
  TryResult underWay{TryOutcome::Transient, std::string(kUnderWay), std::nullopt};
  state.notice = pendingNotice(std::move(state.notice.body), state.notice.format, std::move(state.notice.accountID),
                               std::move(state.notice.choice), underWay);
  // A notice not kept is still sent; should its try fail, queueing it says why it cannot be.
  if (Pending() >= options_.limit || !writeNotice(state.notice)) return;
  state.spooled = true;
  std::lock_guard lock(mutex_);
  underWay_.emplace(state.notice.name, state.notice.queuedAt);
}

bool Outbox::settleFirst(FirstTry& state) {
  const TryResult& result = *state.result;
  const bool delivered = result.outcome == TryOutcome::Delivered;
  metrics::CountTeamsNotice(delivered);
  std::lock_guard writing(enqueueMutex_);
  PendingNotice& notice = state.notice;
  if (!state.spooled) {
    if (result.outcome == TryOutcome::Transient) {
      queueNow(pendingNotice(std::move(notice.body), notice.format, std::move(notice.accountID),
                             std::move(notice.choice), result));
    }
    return delivered;
  }
  {
    std::lock_guard lock(mutex_);
    underWay_.erase(notice.name);
  }
  if (result.outcome != TryOutcome::Transient) {
    // A refusal was logged by the try, as a first try's always is.
    if (auto removed = files::RemoveDurably(options_.folder, notice.name); !removed) {
      log::Error("[ERROR]", about(notice), delivered ? "was delivered" : "was refused",
                 "but its file cannot be removed, so it will be sent again after a restart:", removed.error().text);
    }
    return delivered;
  }
  const SystemTime at = now();
  std::optional<SystemTime> retryAfter;
  if (result.retryAfter) retryAfter = RetryAfterTime(*result.retryAfter, at);
  notice.nextTry = NextTry(1, at, notice.queuedAt, retryAfter, options_.schedule);
  notice.lastFailure = result.reason;
  if (auto written = noted(files::WriteDurably(options_.folder, notice.name, EncodeSpoolFile(notice))); !written) {
    log::Error("[ERROR]", about(notice), "cannot be updated in the spool:", written.error().text);
  }
  enter(std::move(notice), at);
  return false;
}

void Outbox::endFirst() {
  std::lock_guard lock(mutex_);
  --firstTries_;
  firstTriesEnded_.notify_all();
}

void Outbox::probeSpool() {
  std::lock_guard writing(enqueueMutex_);
  if (Result<void> ready = prepare(false); !ready) {
    (void)noted(std::move(ready));
    return;
  }
  health_.Probe(options_.folder);
}

void Outbox::giveUp(const PendingNotice& notice, const std::string& reason) {
  metrics::CountSpooledNotice(false);
  auto moved = files::EnsureFolder(failedFolder());
  if (moved) moved = files::MoveDurably(options_.folder, notice.name, failedFolder());
  log::Error("[ERROR]", about(notice), "given up after", notice.tries, "tries:",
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
      if (auto written = noted(files::WriteDurably(options_.folder, notice.name, EncodeSpoolFile(notice))); !written) {
        log::Error("[ERROR]", about(notice), "cannot be updated in the spool:", written.error().text);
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
        log::Error("[ERROR]", about(notice),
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
  return queue_.size() + underWay_.size();
}

std::optional<std::string> Outbox::SpoolFault() const { return health_.Fault(options_.folder); }

// A second call does nothing, and neither does one after Stop. The future lets Stop wait for the
// loop to end.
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
  if (thread_.get_id() == std::this_thread::get_id()) return;
  if (sender_.valid()) sender_.wait();
  // A first try ends within its own bound; its notice is then where it belongs.
  std::unique_lock lock(mutex_);
  firstTriesEnded_.wait(lock, [this] { return firstTries_ == 0; });
}

asio::awaitable<void> Outbox::run() {
  for (;;) {
    bool faulty = false;
    {
      std::lock_guard lock(mutex_);
      changed_ = false;
      faulty = health_.Faulty();
    }
    if (faulty) probeSpool();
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
      // A spool that could not be written is tried again as a notice would be.
      if (health_.Faulty()) sleep = std::min(sleep, options_.schedule.first);
    }
    wake_.expires_after(sleep);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace pw::teams

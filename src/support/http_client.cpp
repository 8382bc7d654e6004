#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/ascii.hpp"
#include "support/curl_multi.hpp"
#include "support/log_text.hpp"
#include "support/memory_budget.hpp"
#include "support/percent_encoding.hpp"
#include "support/url_text.hpp"

namespace pw::outbound {
namespace {

namespace asio = boost::asio;

// The DNS cache and TLS sessions are shared between easy handles; libcurl asks us to lock each
// kind of shared data around its use. Connections are not shared: libcurl's shared connection
// cache is not safe across threads. Each io_context's multi handle keeps the connections of
// the exchanges run on it instead (see curl_multi.cpp).
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 8;
  CURLSH* handle_;
  std::array<std::mutex, kLocks> mutexes_;
};

class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(list_); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  CurlHeaderList(CurlHeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept {
    if (this != &other) {
      curl_slist_free_all(list_);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using ParsedURL = std::unique_ptr<CURLU, URLDeleter>;

struct Exchange {
  std::string body;
  bool headComplete = false;  // the head of the latest reply has arrived whole
  unsigned status = 0;        // of the latest reply's head
  std::size_t maxBody = kMaxReplyBytes;
  bool tooLarge = false;  // the body passed maxBody and was dropped
  // The body's room, taken from what the replies of all exchanges may hold at once.
  MemoryBudget::Reservation memory;
  bool noMemory = false;  // the body could not grow within that budget and was dropped
  std::optional<std::string> retryAfter;
  std::string_view wanted;  // a further header whose value the caller wants (the request's text)
  std::optional<std::string> wantedValue;
};

// The value of a header line named `name` (compared without regard to case), blanks trimmed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !ascii::EqualsIgnoringCase(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (value.ends_with('\n') || value.ends_with('\r')) value.remove_suffix(1);
  return ascii::TrimBlanks(value);
}

// "4 MiB", "512 KiB", "100 bytes".
std::string shownSize(std::size_t bytes) {
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t needed = ex->body.size() + size * count;
  if (needed > ex->maxBody) {
    ex->tooLarge = true;
    std::string().swap(ex->body);
    return 0;  // libcurl ends the transfer with a write error
  }
  if (needed > ex->body.capacity()) {
    std::size_t room = std::min(std::max(needed, 2 * ex->body.capacity()), ex->maxBody);
    if (!ex->memory.Resize(room)) {
      ex->noMemory = true;
      std::string().swap(ex->body);
      return 0;
    }
    ex->body.reserve(room);
  }
  ex->body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headComplete = false;
    ex->body.clear();  // a redirect's or an interim reply's body is not the answer
    ex->retryAfter.reset();
    ex->wantedValue.reset();
    std::size_t space = line.find(' ');
    ex->status =
        space == std::string_view::npos ? 0 : ascii::ParseNumber<unsigned>(line.substr(space + 1, 3)).value_or(0);
  } else if (line == "\r\n" || line == "\n") {
    ex->headComplete = true;
  } else if (auto length = headerValue(line, "Content-Length")) {
    // A body announced beyond the bound is not waited for: the exchange ends before it is read
    // (a redirect's body, never read, may be of any length).
    auto bytes = ascii::ParseNumber<std::uint64_t>(*length);
    if (bytes && *bytes > ex->maxBody && (ex->status < 300 || ex->status >= 400)) {
      ex->tooLarge = true;
      return 0;  // libcurl ends the transfer
    }
  } else if (auto value = headerValue(line, "Retry-After")) {
    ex->retryAfter = std::string(*value);
  } else if (auto wanted = ex->wanted.empty() ? std::nullopt : headerValue(line, ex->wanted)) {
    ex->wantedValue = std::string(*wanted);
  }
  return size * count;
}

// Errors that happen before any reply could be read are sending failures even when
// a redirect's head had already arrived.
bool isSendFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_SEND_ERROR: return true;
    default: return false;
  }
}

constexpr long kReceiveBuffer = 4096;

// Whether the environment names a proxy for an http or https URL, as libcurl reads it. Left to
// itself libcurl looks for one in each exchange; with none named, a handle is told so once.
bool proxyNamed() {
  // Upper-case HTTP_PROXY is not libcurl's (a CGI host sets it from a request header); it
  // counts here all the same, so that libcurl alone decides whenever any of them is set.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (std::getenv(name)) return true;
  }
  return false;
}

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A pooled easy handle and the options that stay set on it from one exchange to the next:
// those that every exchange shares are set once, and its header list is built again only when
// an exchange's headers differ from the last one's (a session's requests all carry the same).
class PooledEasy {
 public:
  explicit PooledEasy(CURLSH* share) : easy_(curl_easy_init()) {
    if (easy_) configure(share);
  }
  PooledEasy(const PooledEasy&) = delete;
  PooledEasy& operator=(const PooledEasy&) = delete;
  CURL* get() const { return easy_.get(); }
  explicit operator bool() const { return easy_ != nullptr; }
  const char* errorText() const { return errorText_; }

  void setHeaders(const HeaderFields& headers) {
    if (list_.get() && headers == headersListed_) return;
    CurlHeaderList list;
    for (const auto& [name, value] : headers) list.add(name + ": " + value);
    // libcurl would add these on its own; the peers get only the headers we chose.
    list.add("Accept:");
    list.add("Expect:");
    curl_easy_setopt(get(), CURLOPT_HTTPHEADER, list.get());
    list_ = std::move(list);
    headersListed_ = headers;
  }

  // A method other than the one its body implies, or none.
  void setCustomMethod(const std::string* method) {
    if (!method && !customMethod_) return;
    curl_easy_setopt(get(), CURLOPT_CUSTOMREQUEST, method ? method->c_str() : nullptr);  // libcurl copies it
    customMethod_ = method != nullptr;
  }

  // The exchange's URL, parsed here into the handle's own URL object: given the text, libcurl
  // would take it apart and put it together again several times in each exchange. The object
  // is read as it is (libcurl never changes it), and a redirect followed by libcurl starts from
  // it as from the text. A URL that does not parse so is handed over as text, for libcurl to
  // refuse with its own error.
  // With `ownTarget` (the exchange follows no redirect itself and goes to the origin directly or
  // through a tunnel) a plain query is handed over with its path as the request's target:
  // libcurl would otherwise take the query apart and put it together several times in each
  // exchange, at a few hundred instructions a character.
  void setURL(const std::string& url, bool ownTarget) {
    ownTarget_ = ownTarget;
    clearTarget();
    if (!url_) url_.reset(curl_url());
    if (!url_) {
      curl_easy_setopt(get(), CURLOPT_URL, url.c_str());
      return;
    }
    if (!samePlace(url) && !parseWhole(url)) {
      curl_easy_setopt(get(), CURLOPT_CURLU, nullptr);
      curl_easy_setopt(get(), CURLOPT_URL, url.c_str());
      return;
    }
    curl_easy_setopt(get(), CURLOPT_CURLU, url_.get());
  }

  bool proxied() const { return proxied_; }

  // Each exchange starts with no error text: a later success must not show an earlier failure.
  void clearError() { errorText_[0] = '\0'; }

 private:
  void configure(CURLSH* share) {
    CURL* h = get();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    // Replies are small (a record, a token, "1"): a small receive buffer keeps each of the many
    // exchanges that can be in flight at once cheap.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    // "" is no proxy at all (the environment read now, as libcurl would have read it).
    proxied_ = proxyNamed();
    if (!proxied_) curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  bool parseWhole(const std::string& url) {
    origin_.clear();
    // The flags with which libcurl reads a URL given as text: any scheme (one it cannot send
    // fails as a sending failure), and a scheme guessed where there is none.
    constexpr unsigned int kAsLibcurl = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;
    if (curl_url_set(url_.get(), CURLUPART_URL, url.c_str(), kAsLibcurl) != CURLUE_OK) return false;
    std::size_t scheme = url.find("://");
    if (scheme != std::string::npos) origin_ = url.substr(0, url.find_first_of("/?#", scheme + 3));
    return true;
  }

  // A URL whose text starts as the last one parsed whole did, up to its path, and whose path is
  // plain takes only its path from the text: the rest of it would be read the same.
  bool samePlace(const std::string& url) {
    if (origin_.empty() || !url.starts_with(origin_)) return false;
    std::string_view rest = std::string_view(url).substr(origin_.size());
    std::size_t mark = rest.find('?');
    if (mark == std::string_view::npos) {
      return plainPath(rest) && curl_url_set(url_.get(), CURLUPART_PATH, rest.data(), 0) == CURLUE_OK &&
             curl_url_set(url_.get(), CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
             curl_url_set(url_.get(), CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
    }
    // The path is handed over on its own, without the query that follows it in the text.
    std::string path(rest.substr(0, mark));
    std::string_view query = rest.substr(mark + 1);
    if (!plainPath(path) || !plainQuery(query)) return false;
    if (ownTarget_) {
      // The same bytes as libcurl would send: the path and the query, both plain.
      curl_easy_setopt(get(), CURLOPT_REQUEST_TARGET, std::string(rest).c_str());  // libcurl copies it
      target_ = true;
      query = {};
    }
    return curl_url_set(url_.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
           curl_url_set(url_.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.data(), 0) == CURLUE_OK &&
           curl_url_set(url_.get(), CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
  }

  void clearTarget() {
    if (!target_) return;
    curl_easy_setopt(get(), CURLOPT_REQUEST_TARGET, nullptr);
    target_ = false;
  }

  // A query of unreserved characters, "=", "&" and ",", which a whole reading leaves as it is.
  static bool plainQuery(std::string_view query) {
    return !query.empty() && std::all_of(query.begin(), query.end(), [](char c) {
      return url::IsUnreserved(c) || c == '=' || c == '&' || c == ',';
    });
  }

  // A path that reading a whole URL leaves as it is: segments of unreserved characters, none
  // empty, none of dots alone (those a whole reading would resolve), no escapes.
  static bool plainPath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return false;
    std::size_t segment = 0;  // where the current segment starts
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '/') {
        std::string_view s = path.substr(segment + 1, i - segment - 1);
        if (s.empty() || s == "." || s == "..") return false;
        segment = i;
        continue;
      }
      if (!url::IsUnreserved(path[i])) return false;
    }
    return true;
  }

  // The handle goes first: what it points to outlives it.
  char errorText_[CURL_ERROR_SIZE] = {0};
  CurlHeaderList list_;
  HeaderFields headersListed_;  // the headers that list_ holds
  bool customMethod_ = false;
  bool proxied_ = false;  // the environment named a proxy when the handle was made
  bool ownTarget_ = false;
  bool target_ = false;  // a request target of ours is set
  ParsedURL url_;
  std::string origin_;  // the text before the path of the URL last parsed whole into url_; empty when none
  Easy easy_;
};

// The state of one exchange on a pooled handle, alive until its result is read.
class EasyExchange {
 public:
  // Sets what differs from one exchange to the next; with `keepLocation`, redirects are not
  // followed but their target is kept for result().
  EasyExchange(PooledEasy& handle, const OutgoingRequest& request, bool keepLocation, MemoryBudget& replies)
      : handle_(handle), keepLocation_(keepLocation) {
    CURL* h = handle.get();
    ex_.memory = replies.Open();
    ex_.wanted = request.wantedHeader;
    ex_.maxBody = std::min(request.maxReplyBytes, kMaxReplyBytes);
    handle.clearError();
    handle.setHeaders(request.headers);
    bool secure = ascii::EqualsIgnoringCase(std::string_view(request.url).substr(0, 6), "https:");
    // A plain-http proxy takes the whole URL as the target: the handle's own target is only for
    // a tunnel (https) or no proxy at all, and for exchanges whose redirects are followed here.
    handle.setURL(request.url, keepLocation && (secure || !handle.proxied()));
    bool noDowngrade = request.redirects == Redirects::NoDowngrade && secure;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, noDowngrade ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, keepLocation ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft(request).count()));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex_);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex_);
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      // The last exchange's body is not this one's: the handle keeps no pointer to it.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    bool custom = request.method != (request.body ? "POST" : "GET");
    handle.setCustomMethod(custom ? &request.method : nullptr);
  }

  // The exchange's whole time: the exchange bound, or less when the request has its own time-out or a deadline
  // (at least a millisecond: libcurl reads 0 as no limit).
  static std::chrono::milliseconds timeLeft(const OutgoingRequest& request) {
    std::chrono::milliseconds left =
        std::min<std::chrono::milliseconds>(kExchangeTimeout, request.timeout.value_or(kExchangeTimeout));
    if (request.deadline) {
      auto untilDeadline =
          std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
      left = std::clamp(untilDeadline, std::chrono::milliseconds(1), left);
    }
    return left;
  }

  Result<Reply> result(CURLcode code, std::string* location) {
    if (ex_.tooLarge) return Error{"reply body larger than " + shownSize(ex_.maxBody), ErrorKind::Transport};
    if (ex_.noMemory) {
      return Error{"the replies held at once passed " + shownSize(kReplyMemory), ErrorKind::Transport};
    }
    const char* error = handle_.errorText();
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    if (code != CURLE_OK && (!ex_.headComplete || isSendFailure(code))) {
      return Error{std::move(text), ErrorKind::Transport};
    }
    long status = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    char* target = nullptr;
    if (keepLocation_ && location && status >= 300 && status <= 399 &&
        curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      *location = target;
    }
    Reply response;
    response.status = static_cast<unsigned>(status);
    response.body = std::move(ex_.body);
    response.retryAfter = std::move(ex_.retryAfter);
    response.wantedHeader = std::move(ex_.wantedValue);
    if (code != CURLE_OK) response.readError = Error{std::move(text), ErrorKind::Transport};
    return response;
  }

 private:
  PooledEasy& handle_;
  bool keepLocation_;
  Exchange ex_;
};

// A redirect of a request that may only stay within its origin: none when it may be followed.
std::optional<Error> refusedRedirect(const std::string& from, const std::string& to, long redirects) {
  if (redirects == kMaxRedirects) {
    return Error{"stopped after " + std::to_string(kMaxRedirects) + " redirects", ErrorKind::Transport};
  }
  if (!url::SameOrigin(to, from)) {
    return Error{"redirect to another origin refused: " + log::Escaped(url::SchemeHostPort(to).value_or("(no URL)")),
                 ErrorKind::Transport};
  }
  return std::nullopt;
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  asio::awaitable<Result<Reply>> SendAsync(const OutgoingRequest& request) override {
    // libcurl cannot limit redirects to one origin: for a request that may only stay within its
    // origin they are followed here, the request sent again whole (its credentials are meant
    // for that origin only); libcurl follows the others itself.
    const bool sameOrigin = request.redirects == Redirects::SameOrigin;
    std::optional<OutgoingRequest> redirected;  // a copy of the request, made at its first redirect
    for (long redirects = 0;; ++redirects) {
      const OutgoingRequest& hop = redirected ? *redirected : request;
      std::string location;
      std::unique_ptr<PooledEasy> easy = acquire();
      if (!*easy) co_return Error{"cannot create an HTTP handle", ErrorKind::Transport};
      // Easy handles on a multi handle keep their connections in its cache, one per
      // io_context; DNS and TLS sessions are shared by all.
      EasyExchange exchange(*easy, hop, sameOrigin, replies_);
      CURLcode code = co_await detail::Perform(easy->get());
      Result<Reply> result = exchange.result(code, &location);
      if (code == CURLE_OK) release(std::move(easy));
      if (!result || location.empty()) co_return result;
      if (auto refused = refusedRedirect(hop.url, location, redirects)) co_return *refused;
      if (!redirected) redirected = request;
      redirected->url = std::move(location);
    }
  }

 private:
  // Handles are kept for reuse by the thread that ran them, whichever io_context that was (a
  // handle holds no connection of its own on a multi handle). A handle carries what libcurl
  // allocated for its last exchange until the next one frees it: on its own thread, that memory
  // goes back to the thread's own heap, and a thread's allocations never wait for another's.
  // The pools are the transport's, so that no handle outlives the share it uses.
  std::unique_ptr<PooledEasy> acquire() {
    {
      std::lock_guard lock(poolMutex_);
      auto& handles = pools_[std::this_thread::get_id()];
      if (!handles.empty()) {
        std::unique_ptr<PooledEasy> e = std::move(handles.back());
        handles.pop_back();
        return e;
      }
    }
    return std::make_unique<PooledEasy>(share_.get());
  }

  // Only a handle whose exchange ended well goes back: libcurl 7.88 leaves a handle that failed
  // early (a scheme it cannot send) in a state that breaks the next large reply read with it.
  // It keeps its options: the next exchange sets again every one that may differ.
  void release(std::unique_ptr<PooledEasy> easy) {
    std::lock_guard lock(poolMutex_);
    pools_[std::this_thread::get_id()].push_back(std::move(easy));
  }

  Share share_;
  std::mutex poolMutex_;
  std::unordered_map<std::thread::id, std::vector<std::unique_ptr<PooledEasy>>> pools_;
  MemoryBudget replies_{kReplyMemory};
};

}  // namespace

Result<void> CheckURL(const std::string& url) {
  ParsedURL u(curl_url());
  if (!u) return Error{"invalid URL: out of memory"};
  // Any scheme parses here; one that cannot be sent fails later, as a sending failure.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // The URL itself stays out of the text: a webhook's path is a secret.
  if (rc != CURLUE_OK) return Error{std::string("invalid URL: ") + curl_url_strerror(rc)};
  return {};
}

std::shared_ptr<Transport> NewTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace pw::outbound

#include "support/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <array>
#include <mutex>

namespace pw::http {
namespace {

// The connection cache, DNS cache and TLS sessions are shared between all easy
// handles; libcurl asks us to lock each kind of shared data around its use.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct Exchange {
  std::string body;
  bool headComplete = false;  // the head of the latest reply has arrived whole
  std::optional<std::string> retryAfter;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headComplete = false;
    ex->body.clear();  // a redirect's or an interim reply's body is not the answer
    ex->retryAfter.reset();
  } else if (line == "\r\n" || line == "\n") {
    ex->headComplete = true;
  } else if (line.size() > 12 && strncasecmp(line.data(), "Retry-After:", 12) == 0) {
    std::string_view value = line.substr(12);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
      value.remove_suffix(1);
    }
    ex->retryAfter = std::string(value);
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
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

constexpr long kCachedConnections = 128;

class CurlTransport final : public Transport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Result<Response> Send(const Request& request) override {
    Easy easy = acquire();
    Result<Response> result = perform(easy.get(), request);
    release(std::move(easy));
    return result;
  }

 private:
  Easy acquire() {
    {
      std::lock_guard lock(poolMutex_);
      if (!pool_.empty()) {
        Easy e = std::move(pool_.back());
        pool_.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }

  void release(Easy easy) {
    curl_easy_reset(easy.get());
    std::lock_guard lock(poolMutex_);
    pool_.push_back(std::move(easy));
  }

  Result<Response> perform(CURL* h, const Request& request) {
    if (!h) return Error{"cannot create an HTTP handle"};
    Exchange ex;
    char errorText[CURL_ERROR_SIZE] = {0};
    HeaderList headers;
    for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
    // libcurl would add these on its own; the peers get only the headers we chose.
    headers.add("Accept:");
    headers.add("Expect:");

    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MaxRedirects);
    // Every worker may hold a connection to each peer: the shared cache keeps them all for reuse.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kCachedConnections);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(ConnectTimeout).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(ExchangeTimeout).count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (request.method != (request.body ? "POST" : "GET")) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
    if (code != CURLE_OK && (!ex.headComplete || isSendFailure(code))) {
      return Error{std::move(text)};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Response response;
    response.status = static_cast<unsigned>(status);
    response.body = std::move(ex.body);
    response.retryAfter = std::move(ex.retryAfter);
    if (code != CURLE_OK) response.readError = Error{std::move(text)};
    return response;
  }

  Share share_;
  std::mutex poolMutex_;
  std::vector<Easy> pool_;
};

}  // namespace

Result<void> CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  // Any scheme parses here; one that cannot be sent fails later, as a sending failure.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  // The URL itself stays out of the text: a webhook's path is a secret.
  if (rc != CURLUE_OK) return Error{std::string("invalid URL: ") + curl_url_strerror(rc)};
  return {};
}

std::shared_ptr<Transport> SharedTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace pw::http

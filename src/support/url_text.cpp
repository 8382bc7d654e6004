#include "support/url_text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "support/ascii.hpp"

namespace pw::url {

namespace {

// A URL as libcurl reads it when it connects: the scheme in lower case, the host as libcurl
// takes it (an IPv4 address in its dotted form, "0x7f.1" as "127.0.0.1"; an IPv6 one in
// brackets), the port the URL names, if any, and the port connected to, the scheme's own when
// the URL names none.
struct Parts {
  std::string scheme;
  std::string host;
  std::string namedPort;
  std::string port;
};

std::optional<Parts> parts(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string got(value);
    curl_free(value);
    return got;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  // A scheme without a port of its own (not one libcurl sends) has no default: "" then.
  return Parts{ascii::ToLower(*scheme), std::move(*host), part(CURLUPART_PORT, 0).value_or(""),
               part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

bool loopbackHost(const std::string& host) {
  if (ascii::EqualsIgnoringCase(host, "localhost")) return true;
  unsigned char address[16];
  if (::inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), address) == 1 && IN6_IS_ADDR_LOOPBACK(address);
  }
  return false;
}

}  // namespace

std::optional<std::string> SchemeHostPort(std::string_view url) {
  auto parsed = parts(url);
  if (!parsed) return std::nullopt;
  std::string text = parsed->scheme + "://" + parsed->host;
  if (!parsed->namedPort.empty()) text += ":" + parsed->namedPort;
  return text;
}

bool SecureOrLoopback(std::string_view url) {
  auto parsed = parts(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && loopbackHost(parsed->host);
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto first = parts(a);
  auto second = parts(b);
  return first && second && first->scheme == second->scheme && ascii::EqualsIgnoringCase(first->host, second->host) &&
         first->port == second->port;
}

std::optional<std::string> Host(std::string_view url) {
  auto parsed = parts(url);
  if (!parsed) return std::nullopt;
  std::string host = ascii::ToLower(parsed->host);
  if (host.ends_with('.')) host.pop_back();  // "example.com." is the same host
  return host;
}

}  // namespace pw::url

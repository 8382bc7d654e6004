// Fuzzes path cleaning and routing: a clean path is its own clean form, holds no empty, "."
// or ".." segment, and routing never hands the static files a path that climbs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/router.hpp"

namespace {

using pw::web::Route;

void check(bool holds) {
  if (!holds) std::abort();
}

bool hasSegment(std::string_view path, std::string_view wanted) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// EscapePath writes only kept bytes and upper-case %XX escapes; this reads them back.
std::string unescape(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    check(i + 2 < escaped.size());
    int high = hexValue(escaped[i + 1]);
    int low = hexValue(escaped[i + 2]);
    check(high >= 0 && low >= 0);
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

void checkCleanPath(std::string_view path) {
  std::string clean = pw::web::CleanPath(path);
  check(clean.starts_with('/'));
  check(clean.find("//") == std::string::npos);
  check(!hasSegment(clean, ".") && !hasSegment(clean, ".."));
  check(pw::web::CleanPath(clean) == clean);
}

void checkEscapePath(std::string_view path) {
  std::string escaped = pw::web::EscapePath(path);
  for (char c : escaped) {
    auto byte = static_cast<unsigned char>(c);
    check(byte > 0x20 && byte < 0x7f && c != '?' && c != '#' && c != '"' && c != '<' && c != '>');
  }
  check(unescape(escaped) == path);
}

void checkRoute(std::string_view path, std::string_view query, bool hasQuery) {
  Route route = pw::web::MatchRoute(path, query, hasQuery);
  switch (route.kind) {
    case Route::Kind::Redirect: {
      // The target is clean, so following the redirect never redirects again.
      std::string_view location = route.location;
      std::size_t mark = location.find('?');
      std::string target = unescape(location.substr(0, mark));
      check(target == pw::web::CleanPath(target));
      check(pw::web::MatchRoute(target, query, hasQuery).kind != Route::Kind::Redirect);
      check(hasQuery == (mark != std::string_view::npos));
      if (hasQuery) check(location.substr(mark + 1) == query);
      break;
    }
    case Route::Kind::Static:
      check(route.rest.starts_with('/'));
      check(!hasSegment(route.rest, ".."));
      check(route.rest.find("//") == std::string::npos);
      // A file of the public folder under its own path there, or robots.txt at the root.
      check(std::string(pw::web::kPublicPrefix.substr(0, pw::web::kPublicPrefix.size() - 1)) + route.rest == path ||
            (path == pw::web::kRobotsPath && route.rest == pw::web::kRobotsPath));
      break;
    case Route::Kind::Page: {
      // An id, or an id's calendar file: one segment, or one and the calendar's suffix.
      std::string_view id = route.rest;
      if (id.ends_with(pw::web::kCalendarPath) && id.size() > pw::web::kCalendarPath.size()) {
        id.remove_suffix(pw::web::kCalendarPath.size());
      }
      check(id.find('/') == std::string_view::npos);
      check(path == "/" + route.rest);
      break;
    }
    case Route::Kind::NotFound: check(path.starts_with('/')); break;
  }
}

}  // namespace

// The first byte says whether the request had a query; the rest is the decoded path, then
// "?" and the raw query.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool hasQuery = (data[0] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t mark = input.find('?');
  std::string_view path = input.substr(0, mark);
  std::string_view query = mark == std::string_view::npos ? std::string_view() : input.substr(mark + 1);
  checkCleanPath(input);
  checkEscapePath(input);
  checkRoute(path, query, hasQuery);
  return 0;
}

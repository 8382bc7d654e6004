#include "web/router.hpp"

#include <vector>

#include "support/percent_encoding.hpp"

namespace pw::web {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    if (segment.empty() || segment == ".") {
      // dropped
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(segment);
    }
    i = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) { return url::PercentEncode(path, "$&+,/:;=@"); }

Route MatchRoute(std::string_view decodedPath, std::string_view rawQuery, bool hasQuery) {
  std::string path(decodedPath);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string clean = CleanPath(path);
  if (clean != decodedPath) {
    Route route{Route::Kind::Redirect, EscapePath(clean), {}};
    if (hasQuery) {
      route.location += '?';
      route.location += rawQuery;
    }
    return route;
  }
  if (clean.starts_with(kPublicPrefix)) {
    return {Route::Kind::Static, {}, clean.substr(kPublicPrefix.size() - 1)};
  }
  if (clean == kRobotsPath) return {Route::Kind::Static, {}, std::string(kRobotsPath)};
  if (clean == "/") return {Route::Kind::Page, {}, {}};
  std::string_view id = std::string_view(clean).substr(1);
  if (id.find('/') == std::string_view::npos) return {Route::Kind::Page, {}, std::string(id)};
  // An account's calendar file is the page's too: the page sees the id with its suffix.
  if (std::size_t slash = id.find('/'); slash > 0 && id.substr(slash) == kCalendarPath) {
    return {Route::Kind::Page, {}, std::string(id)};
  }
  return {Route::Kind::NotFound, {}, {}};
}

bool IsAccountLink(std::string_view method, std::string_view id) {
  if (id.size() < 15 || id.size() > 18) return false;  // "favicon.ico" among them
  return method == "GET" || method == "POST";
}

}  // namespace pw::web

// The routes: "/public/" and "/robots.txt" to the static files, "/{id}", "/{id}/calendar.ics"
// and "/" to the page; paths are cleaned first, and an unclean path is redirected to its clean form.
#pragma once

#include <string>
#include <string_view>

namespace pw::web {

inline constexpr std::string_view kPublicPrefix = "/public/";
// Served from the static files (public/robots.txt), not taken for an account id: it asks every
// crawler to keep away, since a page is reached by its customer's link alone.
inline constexpr std::string_view kRobotsPath = "/robots.txt";

// Below an account's path, its calendar file: the page's route hands it "{id}/calendar.ics".
inline constexpr std::string_view kCalendarPath = "/calendar.ics";

// Lexical cleaning: runs of "/" become one, "." and ".." segments are resolved, and a final
// "/" is kept only when the path had one.
std::string CleanPath(std::string_view path);

// A decoded path written back as the path of a URL, escaping what a path may not hold.
std::string EscapePath(std::string_view path);

struct Route {
  enum class Kind { Redirect, Static, Page, NotFound };
  Kind kind = Kind::NotFound;
  std::string location;  // Redirect: the clean path with the query
  std::string rest;      // Static: the path below "/public", starting with "/"; Page: the id (and kCalendarPath)
};

Route MatchRoute(std::string_view decodedPath, std::string_view rawQuery, bool hasQuery);

// An account link: a GET or POST (case-sensitive) of a page id of 15 to 18 bytes (which
// "favicon.ico" is not). Only such a request runs one of the page's flows, and the request
// metrics count it apart.
bool IsAccountLink(std::string_view method, std::string_view id);

}  // namespace pw::web

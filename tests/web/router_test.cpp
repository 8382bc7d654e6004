#include "web/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pw::web {
namespace {

TEST(router, clean_path_resolves_dots_and_slashes_lexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"//x", "/x"},      {"/./x", "/x"},          {"/a/../x", "/x"},
      {"/../x", "/x"},      {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},    {"/a/..", "/"},
      {"/a/../", "/"},      {"/x/.", "/x"},     {"/a/./b/../c", "/a/c"}, {"/..", "/"},
      {"/.../x", "/.../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(router, routes_in_order_with_redirects_for_unclean_paths) {
  using K = Route::Kind;
  struct Case {
    const char* path;  // decoded
    const char* query;
    bool hasQuery;
    K kind;
    const char* detail;  // location, static rest or id
  } cases[] = {
      {"/", "", false, K::Page, ""},
      {"/0011x00000AbCdEAAA", "", false, K::Page, "0011x00000AbCdEAAA"},
      {"/ab c", "", false, K::Page, "ab c"},
      {"/favicon.ico", "", false, K::Page, "favicon.ico"},
      {"/public", "", false, K::Page, "public"},
      {"/public/", "", false, K::Static, "/"},
      {"/public/css/site.css", "", false, K::Static, "/css/site.css"},
      {"/public/dir/", "", false, K::Static, "/dir/"},
      // The static files' robots.txt, whatever the query; only that exact path.
      {"/robots.txt", "", false, K::Static, "/robots.txt"},
      {"/robots.txt", "x=1", true, K::Static, "/robots.txt"},
      {"/ROBOTS.TXT", "", false, K::Page, "ROBOTS.TXT"},
      {"/robots.txt/", "", false, K::NotFound, ""},
      {"//robots.txt", "", false, K::Redirect, "/robots.txt"},
      {"/x/", "", false, K::NotFound, ""},
      {"/a/b", "", false, K::NotFound, ""},  // also what /a%2Fb decodes to
      // An account's calendar file is the page's, with its suffix; nothing else below an id.
      {"/0011x00000AbCdEAAA/calendar.ics", "k=x", true, K::Page, "0011x00000AbCdEAAA/calendar.ics"},
      {"/0011x00000AbCdEAAA/calendar.ics/", "", false, K::NotFound, ""},
      {"/0011x00000AbCdEAAA/Calendar.ics", "", false, K::NotFound, ""},
      {"/a/b/calendar.ics", "", false, K::NotFound, ""},
      {"//x", "", false, K::Redirect, "/x"},
      {"//x", "y=1", true, K::Redirect, "/x?y=1"},
      {"/./x", "", false, K::Redirect, "/x"},
      {"/a/../x", "", false, K::Redirect, "/x"},
      {"/a/../b", "", false, K::Redirect, "/b"},  // /a%2F..%2Fb once decoded
      {"/public/../x", "", false, K::Redirect, "/x"},
      {"//a b", "", false, K::Redirect, "/a%20b"},
      {"//x", "", true, K::Redirect, "/x?"},
  };
  for (const auto& c : cases) {
    Route route = MatchRoute(c.path, c.query, c.hasQuery);
    EXPECT_EQ(route.kind, c.kind) << c.path;
    std::string detail = c.kind == K::Redirect ? route.location : route.rest;
    EXPECT_EQ(detail, c.detail) << c.path;
  }
}

TEST(router, an_account_link_is_a_get_or_post_of_an_id_of_15_to_18_bytes) {
  struct Case {
    const char* method;
    std::string id;
    bool link;
  } cases[] = {
      {"GET", std::string(15, 'a'), true},  {"GET", std::string(18, 'a'), true},
      {"POST", std::string(16, 'a'), true}, {"GET", std::string(14, 'a'), false},
      {"GET", std::string(19, 'a'), false}, {"GET", "", false},  // the page at "/"
      {"GET", "favicon.ico", false},        {"HEAD", std::string(15, 'a'), false},
      {"get", std::string(15, 'a'), false},  // methods are case-sensitive
      {"PUT", std::string(15, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAccountLink(c.method, c.id), c.link) << c.method << " " << c.id;
}

}  // namespace
}  // namespace pw::web

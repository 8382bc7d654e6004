// Look-alikes of the records the pages render, and rendering a text in one call: what the
// template tests share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/template.hpp"

namespace lookalike {

// Look-alikes of the records the pages render.
struct Account {
  std::string ID, Name, PatchUpdatePreference;
};

struct IndexResponse {
  std::string AppName;
  bool Found = false;
  bool Success = false;
  std::vector<std::string> ScheduleList;
  lookalike::Account Account;
};

struct Numbers {
  int Zero = 0;
  int Seven = 7;
  unsigned Big = 4'000'000'000U;
  double Half = 0.5;
  std::vector<int> Empty;
  std::vector<int> Primes{2, 3, 5};
  std::vector<Account> Accounts;
  std::optional<std::string> Missing;
  const Account* Owner = nullptr;
};

}  // namespace lookalike

template <>
struct pw::tmpl::Fields<lookalike::Account> {
  static constexpr auto list =
      std::make_tuple(MakeField("ID", &lookalike::Account::ID), MakeField("Name", &lookalike::Account::Name),
                      MakeField("PatchUpdatePreference", &lookalike::Account::PatchUpdatePreference));
};

template <>
struct pw::tmpl::Fields<lookalike::IndexResponse> {
  static constexpr auto list = std::make_tuple(MakeField("AppName", &lookalike::IndexResponse::AppName),
                                               MakeField("Found", &lookalike::IndexResponse::Found),
                                               MakeField("Success", &lookalike::IndexResponse::Success),
                                               MakeField("ScheduleList", &lookalike::IndexResponse::ScheduleList),
                                               MakeField("Account", &lookalike::IndexResponse::Account));
};

template <>
struct pw::tmpl::Fields<lookalike::Numbers> {
  static constexpr auto list = std::make_tuple(
      MakeField("Zero", &lookalike::Numbers::Zero), MakeField("Seven", &lookalike::Numbers::Seven),
      MakeField("Big", &lookalike::Numbers::Big), MakeField("Half", &lookalike::Numbers::Half),
      MakeField("Empty", &lookalike::Numbers::Empty), MakeField("Primes", &lookalike::Numbers::Primes),
      MakeField("Accounts", &lookalike::Numbers::Accounts), MakeField("Missing", &lookalike::Numbers::Missing),
      MakeField("Owner", &lookalike::Numbers::Owner));
};

namespace lookalike {

using pw::tmpl::Escape;
using pw::tmpl::TemplateSet;
using pw::tmpl::Value;

inline IndexResponse samplePage() {
  IndexResponse page;
  page.AppName = "Patch <Window>";
  page.Found = true;
  page.Success = false;
  page.ScheduleList = {"Never", "Weekly", "Monthly"};
  page.Account = {"001", "Acme & \"Sons\"", "Weekly"};
  return page;
}

// Parses `text` as file "t.html" and renders it; the output, or the error text.
inline std::string render(std::string_view text, const Value& data, Escape mode = Escape::Text) {
  TemplateSet set;
  if (auto parsed = set.AddFile("t.html", text); !parsed) return "parse error: " + parsed.error().text;
  std::string out;
  if (auto run = set.Execute("t.html", data, out, mode); !run) return "exec error: " + run.error().text;
  return out;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

inline void expectRenders(const std::vector<Case>& cases, const Value& data) {
  for (const Case& c : cases) EXPECT_EQ(render(c.text, data), c.want) << "template: " << c.text;
}

}  // namespace lookalike

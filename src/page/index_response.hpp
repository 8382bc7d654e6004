// The record that template "base" receives.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "page/account_template.hpp"
#include "template/template.hpp"

namespace pw::page {

struct IndexResponse {
  std::string AppName;
  bool Found = false;
  bool Success = false;
  std::vector<std::string_view> ScheduleList;  // the texts of the fixed schedule list
  salesforce::Account Account;
  // Salesforce could not be asked or did not answer (an outage, or a guard of the organisation's
  // allowance): the page can say to come back later rather than that the link is invalid.
  bool Unavailable = false;
  // The choice just made is kept until Salesforce takes it: the page says it is received.
  bool Received = false;
  // The account has a choice that Salesforce has not taken yet: PendingChoice.
  bool Pending = false;
  std::string PendingChoice;
  // The schedule that a POST has just recorded, which the confirmation repeats.
  std::string Recorded;
  // The schedule that the page shows: the account's current one, or the one just recorded.
  std::string Schedule;
  // Where the form posts and the confirmation leads back: the account's own path, with the
  // link's "k" when links are signed. Empty without an account.
  std::string PageURL;
  // The account's calendar file ("/{id}/calendar.ics", with its "k"), when its schedule is a
  // weekly window; empty otherwise.
  std::string CalendarURL;
  std::string TimeZone;       // the schedules' IANA zone, "Europe/Paris"
  std::string TimeZoneLabel;  // how the page names it, "heure de Paris"
  // The account's weekly window, for the page's script: its ISO weekday (1 Monday to 7 Sunday,
  // 0 for none) and the "HH:MM" it begins at.
  unsigned WindowWeekday = 0;
  std::string WindowTime;
};

// The base state: the application's name and the eight schedules, nothing found, nothing changed.
IndexResponse BaseIndexResponse(const std::string& appName);

}  // namespace pw::page

template <>
struct pw::tmpl::Fields<pw::page::IndexResponse> {
  using R = pw::page::IndexResponse;
  static constexpr auto list = std::make_tuple(
      pw::tmpl::MakeField("AppName", &R::AppName), pw::tmpl::MakeField("Found", &R::Found),
      pw::tmpl::MakeField("Success", &R::Success), pw::tmpl::MakeField("ScheduleList", &R::ScheduleList),
      pw::tmpl::MakeField("Account", &R::Account), pw::tmpl::MakeField("Unavailable", &R::Unavailable),
      pw::tmpl::MakeField("Received", &R::Received), pw::tmpl::MakeField("Pending", &R::Pending),
      pw::tmpl::MakeField("PendingChoice", &R::PendingChoice), pw::tmpl::MakeField("Recorded", &R::Recorded),
      pw::tmpl::MakeField("Schedule", &R::Schedule), pw::tmpl::MakeField("PageURL", &R::PageURL),
      pw::tmpl::MakeField("CalendarURL", &R::CalendarURL), pw::tmpl::MakeField("TimeZone", &R::TimeZone),
      pw::tmpl::MakeField("TimeZoneLabel", &R::TimeZoneLabel), pw::tmpl::MakeField("WindowWeekday", &R::WindowWeekday),
      pw::tmpl::MakeField("WindowTime", &R::WindowTime));
};

// The window in a calendar: the zone that the schedules' hours are given in, and the iCalendar
// file of an account's weekly window, which a customer's team imports to keep it in view.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace pw::page {

// SCHEDULE_TIME_ZONE and CALENDAR_EVENT_HOURS, as the page and the calendar file use them.
struct CalendarOptions {
  std::string timeZone = "UTC";  // an IANA name that KnownTimeZone accepts
  std::chrono::hours eventLength{2};
};

// The weekly window that a schedule names: its ISO weekday (1 Monday to 7 Sunday) and the
// "HH:MM" it begins at. None for "Je ne souhaite pas appliquer de stratégie" and for any text
// that is not one of the schedules.
struct WeeklyWindow {
  unsigned weekday = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  std::string Time() const;  // "04:00"
};
std::optional<WeeklyWindow> WindowOf(std::string_view schedule);

// True when `name` is an IANA zone that the calendar file can describe (a VTIMEZONE is built
// in for it). The first call for a zone reads the system's zone data; later ones do not.
bool KnownTimeZone(std::string_view name);

// How the page names a zone: "heure de Paris" for Europe/Paris, "heure de New York" for
// America/New_York (the last part of the name, "_" read as a space), "heure UTC" for UTC or
// Etc/UTC, which name no place.
std::string ZoneLabel(std::string_view name);

struct CalendarEvent {
  std::string accountKey;  // the account's 15-character id: the event's UID stays the same across links
  std::string accountName;
  std::string schedule;  // the schedule's text, as recorded
  WeeklyWindow window;
};

// The iCalendar file of one weekly event at the window's weekday and hour in the options' zone,
// from the first such day on or after `now` (in that zone), with the zone's VTIMEZONE and an
// alarm the day before. An error only when the zone is unknown.
Result<std::string> CalendarFile(const CalendarOptions& options, const CalendarEvent& event,
                                 std::chrono::system_clock::time_point now);

}  // namespace pw::page

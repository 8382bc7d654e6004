#include "page/calendar.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "salesforce/schedule.hpp"

namespace pw::page {
namespace {

// libical keeps the zones it has loaded in tables of its own that nothing guards: every call
// into it goes under this lock. A file takes a few hundred microseconds to write.
std::mutex& libicalMutex() {
  static std::mutex mutex;
  return mutex;
}

// The component and property handles that the file is built of, each freed once.
struct ComponentDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

icaltimezone* builtinZone(const std::string& name) {
  // libical answers its own UTC zone for "UTC", which has no VTIMEZONE to send.
  if (name == "UTC") return icaltimezone_get_utc_timezone();
  return icaltimezone_get_builtin_timezone(name.c_str());
}

// The window's first day on or after `now`'s date in `zone`, at the window's hour, as a local
// time without a zone: the file names its zone by TZID.
icaltimetype firstStart(const WeeklyWindow& window, icaltimezone* zone, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  icaltimetype local = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, zone);
  // libical counts days of the week from Sunday (1) to Saturday (7).
  const int wanted = static_cast<int>(window.weekday % 7) + 1;
  const int ahead = (wanted - icaltime_day_of_week(local) + 7) % 7;
  local.hour = 0;
  local.minute = 0;
  local.second = 0;
  icaltime_adjust(&local, ahead, static_cast<int>(window.hour), static_cast<int>(window.minute), 0);
  local.zone = nullptr;
  return local;
}

icalrecurrencetype_weekday icalWeekday(unsigned isoWeekday) {
  static constexpr std::array<icalrecurrencetype_weekday, 7> kDays = {
      ICAL_MONDAY_WEEKDAY, ICAL_TUESDAY_WEEKDAY,  ICAL_WEDNESDAY_WEEKDAY, ICAL_THURSDAY_WEEKDAY,
      ICAL_FRIDAY_WEEKDAY, ICAL_SATURDAY_WEEKDAY, ICAL_SUNDAY_WEEKDAY};
  return kDays[(isoWeekday - 1) % 7];
}

// A local time of the zone named `tzid`, with its TZID parameter; UTC times carry their "Z".
icalproperty* zoned(icalproperty* property, const std::string& tzid) {
  if (!tzid.empty()) icalproperty_add_parameter(property, icalparameter_new_tzid(tzid.c_str()));
  return property;
}

std::string description(const CalendarEvent& event, std::string_view label, std::chrono::hours length) {
  std::string text = "Plage hebdomadaire de mise \xC3\xA0 jour des serveurs de " + event.accountName + " : " +
                     event.schedule + ", " + std::string(label) + ".\n";
  text += "Pendant ces " + std::to_string(length.count()) +
          " heures, nos \xC3\xA9quipes peuvent appliquer les mises \xC3\xA0 jour et red\xC3\xA9marrer vos serveurs : "
          "les services qu'ils h\xC3\xA9"
          "bergent peuvent \xC3\xAAtre momentan\xC3\xA9ment indisponibles.\n"
          "Pour changer de plage, rouvrez le lien re\xC3\xA7u par e-mail.";
  return text;
}

}  // namespace

std::string WeeklyWindow::Time() const {
  std::string text(5, '0');
  text[0] = static_cast<char>('0' + hour / 10);
  text[1] = static_cast<char>('0' + hour % 10);
  text[2] = ':';
  text[3] = static_cast<char>('0' + minute / 10);
  text[4] = static_cast<char>('0' + minute % 10);
  return text;
}

std::optional<WeeklyWindow> WindowOf(std::string_view schedule) {
  // The schedules after the first name the days from Monday to Sunday, each ending in "HH:MM".
  for (std::size_t i = 1; i < salesforce::ScheduleList.size(); ++i) {
    if (salesforce::ScheduleList[i] != schedule) continue;
    std::string_view time = schedule.substr(schedule.size() - 5);
    auto digit = [&](std::size_t at) { return static_cast<unsigned>(time[at] - '0'); };
    return WeeklyWindow{static_cast<unsigned>(i), digit(0) * 10 + digit(1), digit(3) * 10 + digit(4)};
  }
  return std::nullopt;
}

bool KnownTimeZone(std::string_view name) {
  // Only a name of the zone data's own form reaches libical, which reads files named after it.
  auto zoneCharacter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-' || c == '+';
  };
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
      !std::all_of(name.begin(), name.end(), zoneCharacter)) {
    return false;
  }
  std::lock_guard lock(libicalMutex());
  return builtinZone(std::string(name)) != nullptr;
}

std::string ZoneLabel(std::string_view name) {
  std::size_t slash = name.rfind('/');
  // "Etc/UTC" and "Etc/GMT+5" name no place.
  if (name.starts_with("Etc/")) return "heure " + std::string(name.substr(slash + 1));
  if (slash == std::string_view::npos) return "heure " + std::string(name);
  std::string city(name.substr(slash + 1));
  for (char& c : city) {
    if (c == '_') c = ' ';
  }
  return "heure de " + city;
}

Result<std::string> CalendarFile(const CalendarOptions& options, const CalendarEvent& event,
                                 std::chrono::system_clock::time_point now) {
  std::lock_guard lock(libicalMutex());
  icaltimezone* zone = builtinZone(options.timeZone);
  if (!zone) return Error{"the calendar's time zone \"" + options.timeZone + "\" is unknown to libical"};
  const bool utc = zone == icaltimezone_get_utc_timezone();
  // The zone's own name is its TZID, as calendars know it, rather than libical's prefixed one.
  const std::string tzid = utc ? std::string() : options.timeZone;

  Component calendar(icalcomponent_new_vcalendar());
  icalcomponent_add_property(calendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_prodid("-//patchwindow//calendrier//FR"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_calscale("GREGORIAN"));
  icalcomponent_add_property(calendar.get(), icalproperty_new_method(ICAL_METHOD_PUBLISH));

  icaltimetype start = firstStart(event.window, zone, now);
  if (!utc) {
    icalcomponent* vtimezone = icalcomponent_new_clone(icaltimezone_get_component(zone));
    icalproperty* id = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
    icalproperty_set_tzid(id, tzid.c_str());
    // The zone's rules from the first window on: its past changes would only weigh on the file.
    icaltimetype startUTC = start;
    startUTC.zone = zone;
    icaltimezone_truncate_vtimezone(vtimezone, icaltime_convert_to_zone(startUTC, icaltimezone_get_utc_timezone()),
                                    icaltime_null_time(), 0);
    icalcomponent_add_component(calendar.get(), vtimezone);
  } else {
    start.zone = zone;
  }

  icalcomponent* vevent = icalcomponent_new_vevent();
  icalcomponent_add_component(calendar.get(), vevent);
  const std::string uid = "plage-" + event.accountKey + "@patchwindow";
  icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  icalcomponent_add_property(vevent, icalproperty_new_dtstamp(icaltime_from_timet_with_zone(
                                         static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone())));
  icalcomponent_add_property(vevent, zoned(icalproperty_new_dtstart(start), tzid));
  icaltimetype end = start;
  icaltime_adjust(&end, 0, static_cast<int>(options.eventLength.count()), 0, 0);
  icalcomponent_add_property(vevent, zoned(icalproperty_new_dtend(end), tzid));
  icalrecurrencetype rule;
  icalrecurrencetype_clear(&rule);
  rule.freq = ICAL_WEEKLY_RECURRENCE;
  rule.by_day[0] = static_cast<short>(icalWeekday(event.window.weekday));
  rule.by_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
  icalcomponent_add_property(vevent, icalproperty_new_rrule(rule));
  const std::string label = ZoneLabel(options.timeZone);
  const std::string summary = "Plage de mise \xC3\xA0 jour des serveurs de " + event.accountName;
  icalcomponent_add_property(vevent, icalproperty_new_summary(summary.c_str()));
  icalcomponent_add_property(vevent,
                             icalproperty_new_description(description(event, label, options.eventLength).c_str()));
  // The window does not take the customer's own time: it shows as free.
  icalcomponent_add_property(vevent, icalproperty_new_transp(ICAL_TRANSP_TRANSPARENT));

  icalcomponent* alarm = icalcomponent_new_valarm();
  icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
  const std::string reminder =
      "Demain : " + event.schedule + ", " + label + ", mise \xC3\xA0 jour des serveurs de " + event.accountName;
  icalcomponent_add_property(alarm, icalproperty_new_description(reminder.c_str()));
  icaltriggertype trigger;
  trigger.time = icaltime_null_time();
  trigger.duration = icaldurationtype_null_duration();
  trigger.duration.is_neg = 1;
  trigger.duration.days = 1;
  icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
  icalcomponent_add_component(vevent, alarm);

  char* text = icalcomponent_as_ical_string_r(calendar.get());
  if (!text) return Error{"libical could not write the calendar"};
  std::string file(text);
  icalmemory_free_buffer(text);
  return file;
}

}  // namespace pw::page

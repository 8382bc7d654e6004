#include "page/calendar.hpp"

#include <gtest/gtest.h>

#include <string>

#include "salesforce/schedule.hpp"

namespace pw::page {
namespace {

using namespace std::chrono;

// The file's content lines, unfolded: a line break followed by a space continues the line.
std::string unfolded(std::string text) {
  for (std::size_t at = text.find("\r\n "); at != std::string::npos; at = text.find("\r\n ", at)) text.erase(at, 3);
  return text;
}

bool hasLine(const std::string& file, const std::string& line) {
  return unfolded(file).find("\r\n" + line + "\r\n") != std::string::npos;
}

// 2027-03-24 10:00 UTC, a Wednesday in Paris too.
const system_clock::time_point kWednesday = sys_days{year{2027} / 3 / 24} + hours{10};

CalendarEvent eventOn(unsigned schedule) {
  std::string text(salesforce::ScheduleList[schedule]);
  return {"0015g00000MbVqA", "Boulangerie, Lef\xC3\xA8vre; SARL", text, *WindowOf(text)};
}

TEST(calendar, the_window_of_each_schedule_is_its_day_at_four) {
  EXPECT_FALSE(WindowOf(salesforce::ScheduleList[0]));  // no strategy
  for (unsigned i = 1; i < salesforce::ScheduleList.size(); ++i) {
    auto window = WindowOf(salesforce::ScheduleList[i]);
    ASSERT_TRUE(window) << salesforce::ScheduleList[i];
    EXPECT_EQ(window->weekday, i);
    EXPECT_EQ(window->Time(), "04:00");
  }
  for (const char* other : {"", "lundi \xC3\xA0 partir de 04:00", "Lundi \xC3\xA0 partir de 04:00 ", "04:00"}) {
    EXPECT_FALSE(WindowOf(other)) << other;
  }
}

TEST(calendar, zones_are_the_names_of_the_zone_data_and_the_page_names_their_place) {
  for (const char* known : {"Europe/Paris", "America/Argentina/Buenos_Aires", "UTC", "Etc/UTC", "Etc/GMT+5"}) {
    EXPECT_TRUE(KnownTimeZone(known)) << known;
  }
  // Unknown, not a name of the zone data's form, or a path that would lead libical elsewhere.
  for (const char* unknown : {"", "Europe/Atlantis", "Europe", "Europe/Paris ", "europe/paris ", "../../etc/passwd",
                              "/usr/share/zoneinfo/Europe/Paris", "Europe/../Europe/Paris"}) {
    EXPECT_FALSE(KnownTimeZone(unknown)) << unknown;
  }
  struct {
    const char* zone;
    const char* label;
  } labels[] = {{"Europe/Paris", "heure de Paris"},
                {"America/New_York", "heure de New York"},
                {"America/Argentina/Buenos_Aires", "heure de Buenos Aires"},
                {"UTC", "heure UTC"},
                {"Etc/UTC", "heure UTC"}};
  for (const auto& row : labels) EXPECT_EQ(ZoneLabel(row.zone), row.label);
}

TEST(calendar, the_first_window_is_on_or_after_the_day_of_now_in_the_zone) {
  struct {
    unsigned schedule;
    system_clock::time_point now;
    const char* start;
  } cases[] = {
      {1, kWednesday, "20270329T040000"},  // the next Monday
      {3, kWednesday, "20270324T040000"},  // that same Wednesday, its window already begun
      {7, kWednesday, "20270328T040000"},  // the Sunday that clocks go forward, after the change
      // Sunday 23:30 UTC is already Monday in Paris: next Sunday, not that one.
      {7, sys_days{year{2027} / 3 / 28} + hours{23} + minutes{30}, "20270404T040000"},
  };
  for (const auto& c : cases) {
    Result<std::string> file = CalendarFile({"Europe/Paris", hours{2}}, eventOn(c.schedule), c.now);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_TRUE(hasLine(*file, std::string("DTSTART;TZID=Europe/Paris:") + c.start)) << *file;
  }
}

TEST(calendar, the_file_is_one_weekly_event_with_its_zone_its_length_and_an_alarm_the_day_before) {
  Result<std::string> file = CalendarFile({"Europe/Paris", hours{3}}, eventOn(2), kWednesday);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_TRUE(file->starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n")) << *file;
  EXPECT_TRUE(file->ends_with("END:VCALENDAR\r\n"));
  EXPECT_TRUE(hasLine(*file, "TZID:Europe/Paris"));
  EXPECT_TRUE(hasLine(*file, "DTSTART;TZID=Europe/Paris:20270330T040000"));
  EXPECT_TRUE(hasLine(*file, "DTEND;TZID=Europe/Paris:20270330T070000"));
  EXPECT_TRUE(hasLine(*file, "RRULE:FREQ=WEEKLY;BYDAY=TU"));
  EXPECT_TRUE(hasLine(*file, "UID:plage-0015g00000MbVqA@patchwindow"));
  EXPECT_TRUE(hasLine(*file, "DTSTAMP:20270324T100000Z"));
  EXPECT_TRUE(hasLine(*file, "TRIGGER:-P1D"));
  // Text values are escaped: the name's comma and semicolon stay text.
  EXPECT_TRUE(
      hasLine(*file, "SUMMARY:Plage de mise \xC3\xA0 jour des serveurs de Boulangerie\\, Lef\xC3\xA8vre\\; SARL"));
  EXPECT_NE(unfolded(*file).find("Pendant ces 3 heures"), std::string::npos);
  // The zone from the first window on: none of its changes of the last century.
  EXPECT_EQ(file->find("1996"), std::string::npos);
  EXPECT_EQ(file->find("/freeassociation"), std::string::npos);
}

TEST(calendar, a_utc_schedule_needs_no_vtimezone_and_an_unknown_zone_is_an_error) {
  Result<std::string> file = CalendarFile({"UTC", hours{2}}, eventOn(1), kWednesday);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_TRUE(hasLine(*file, "DTSTART:20270329T040000Z"));
  EXPECT_EQ(file->find("VTIMEZONE"), std::string::npos);

  Result<std::string> unknown = CalendarFile({"Europe/Atlantis", hours{2}}, eventOn(1), kWednesday);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find("\"Europe/Atlantis\""), std::string::npos);
}

}  // namespace
}  // namespace pw::page

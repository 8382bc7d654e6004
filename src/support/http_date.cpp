#include "support/http_date.hpp"

#include <cstdio>
#include <ctime>

#include "support/ascii.hpp"

namespace pw {
namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Up to four decimal digits.
std::optional<int> numberOf(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

template <std::size_t N>
std::optional<unsigned> indexOfName(std::string_view name, const char* const (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ascii::EqualsIgnoringCase(name, names[i])) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

struct DateParts {
  std::optional<int> year;
  std::optional<unsigned> month;  // 0 = January
  std::optional<int> day;
  std::string_view clock;  // "hh:mm:ss"
};

std::optional<std::int64_t> secondsOf(const DateParts& parts) {
  const std::string_view clock = parts.clock;
  if (!parts.year || !parts.month || !parts.day || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') {
    return std::nullopt;
  }
  const auto hour = numberOf(clock.substr(0, 2));
  const auto minute = numberOf(clock.substr(3, 2));
  const auto second = numberOf(clock.substr(6, 2));
  constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int day = *parts.day;
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60 || day < 1 ||
      day > kMonthDays[*parts.month] || (*parts.month == 1 && day == 29 && !isLeapYear(*parts.year))) {
    return std::nullopt;
  }
  return daysFromCivil(*parts.year, *parts.month + 1, static_cast<unsigned>(day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

// Two-digit years name the most recent year with those digits that is not over 50 years ahead.
int fullYearOf(int twoDigits) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int currentYear = utc.tm_year + 1900;
  int year = currentYear / 100 * 100 + twoDigits;
  return year > currentYear + 50 ? year - 100 : year;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  text = ascii::TrimBlanks(text);
  if (text.size() == 29 && text.substr(3, 2) == ", " && text[7] == ' ' && text[11] == ' ' && text[16] == ' ' &&
      text[25] == ' ' && indexOfName(text.substr(0, 3), kDayNames) &&
      ascii::EqualsIgnoringCase(text.substr(26), "GMT")) {
    return secondsOf({numberOf(text.substr(12, 4)), indexOfName(text.substr(8, 3), kMonthNames),
                      numberOf(text.substr(5, 2)), text.substr(17, 8)});
  }
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ' &&
      indexOfName(text.substr(0, 3), kDayNames)) {
    std::string_view day = text.substr(8, 2);
    if (day.front() == ' ') day.remove_prefix(1);
    return secondsOf(
        {numberOf(text.substr(20, 4)), indexOfName(text.substr(4, 3), kMonthNames), numberOf(day), text.substr(11, 8)});
  }
  const std::size_t comma = text.find(", ");
  if (comma != std::string_view::npos && indexOfName(text.substr(0, comma), kLongDayNames)) {
    std::string_view rest = text.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest[18] != ' ' ||
        !ascii::EqualsIgnoringCase(rest.substr(19), "GMT")) {
      return std::nullopt;
    }
    auto year = numberOf(rest.substr(7, 2));
    if (!year) return std::nullopt;
    return secondsOf({fullYearOf(*year), indexOfName(rest.substr(3, 3), kMonthNames), numberOf(rest.substr(0, 2)),
                      rest.substr(10, 8)});
  }
  return std::nullopt;
}

std::string FormatHttpDate(std::int64_t seconds) {
  auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[64];
  int length =
      std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[utc.tm_wday], utc.tm_mday,
                    kMonthNames[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace pw

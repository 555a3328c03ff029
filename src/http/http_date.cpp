/*
 * Splits Unix seconds into a day count and a second of the day, derives the calendar date from the
 * day count by integer arithmetic, and prints both as GMT text. The current time goes through the
 * same formatter, behind a thread-local copy that needs no lock.
 */
#include "http/http_date.h"

#include <chrono>
#include <cstdio>

namespace http {

std::string format_http_date(std::int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = unix_seconds / 86400;
  std::int64_t second_of_day = unix_seconds % 86400;
  // Division truncates toward zero: -1 gives day 0 and second -1, corrected here to day -1,
  // 23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar, eras of
  // 400 years); exact for every representable day, no OS call needed.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t day_of_era = z - era * 146097;
  std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Years here start in March, so a leap day comes last. 1970-01-01 has day_of_year 306, hence mp
  // 10, January, and the year goes up by one below.
  std::int64_t mp = (5 * day_of_year + 2) / 153;
  std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  std::int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday

  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday],
                static_cast<int>(day), kMonths[month - 1], static_cast<long long>(year),
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60));
  return text;
}

const std::string& current_http_date() {
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached_text;
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Any difference refreshes, so a clock set back is followed too. A reference returned earlier
  // sees the new text.
  if (now != cached_second) {
    cached_text = format_http_date(now);
    cached_second = now;
  }
  return cached_text;
}

}  // namespace http

/*
 * Converts between calendar fields, day counts and POSIX seconds, with integer arithmetic on
 * 400-year blocks for the date. POSIX seconds reach a TDateTime through the C library's local-time
 * fields; the way back rebuilds those fields from rounded milliseconds and hands them to mktime.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <ctime>

namespace vrlb {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic, exact
// for every year).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years start in March here, so a leap day comes last and January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of that shifted year: 1 March gives 0, 1 January gives 1532 / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365: day 1460, the 29 February that ends the fourth
  // year, gives 1459 / 365 = 3, not 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  const double days = static_cast<double>(DaysFromCivil(year, month, day)) + kUnixEpochDays;
  const double ms = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec;
  return days + ms / kMsPerDay;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec) {
  // Round to whole milliseconds first so that 12:00:00 never decodes as 11:59:59.999.
  const int64_t total = std::llround(dt * kMsPerDay);
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  // Division truncates toward zero, so dates before day 0 borrow a day: -0.25 becomes day -1 at
  // 18:00, as EncodeDateTime builds it.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  CivilFromDays(days - static_cast<int64_t>(kUnixEpochDays), year, month, day);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

TDateTime UnixToDateTime(int64_t unixSeconds, int32_t nanoseconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm lt {};
  localtime_r(&t, &lt);
  return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                        nanoseconds / 1000000);
}

struct tm CalendarFields(TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  struct tm fields {};
  fields.tm_year = y - 1900;
  fields.tm_mon = mo - 1;
  fields.tm_mday = d;
  fields.tm_hour = h;
  fields.tm_min = mi;
  fields.tm_sec = s;
  return fields;
}

int64_t DateTimeToUnix(TDateTime dt) {
  struct tm lt = CalendarFields(dt);
  // Lets mktime decide whether daylight saving applies; the 0 from CalendarFields would read
  // summer times as standard time.
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt));
}

TDateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToDateTime(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

int32_t StandardUtcOffsetMinutes() {
  // Sets `timezone` from the current zone settings before it is read.
  tzset();
  // `timezone` holds the seconds west of UTC of the zone's standard time.
  return static_cast<int32_t>(-(timezone / 60));
}

}  // namespace vrlb

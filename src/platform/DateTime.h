// TDateTime: days since 30 December 1899 as a double, the time of day as the
// fraction, in local time; conversions to and from POSIX file times.
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <ctime>

namespace vrlb {

using TDateTime = double;

// Day 0 of TDateTime lies 25569 days before the POSIX epoch (1970-01-01).
inline constexpr double kUnixEpochDays = 25569.0;

// Broken-down local time <-> TDateTime; no time zone involved.
VRLB_EXPORT TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec = 0);
VRLB_EXPORT void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second,
                                int& msec);

// POSIX seconds (UTC) <-> local TDateTime, through the local zone of that instant.
VRLB_EXPORT TDateTime UnixToDateTime(int64_t unixSeconds, int32_t nanoseconds = 0);
VRLB_EXPORT int64_t DateTimeToUnix(TDateTime dt);
// The proleptic Gregorian date of a day count since 1970-01-01 (exact for
// every year).
VRLB_EXPORT void CivilFromDays(int64_t days, int& year, int& month, int& day);
// The calendar fields of dt (milliseconds dropped), daylight flag 0.
VRLB_EXPORT struct tm CalendarFields(TDateTime dt);

// The current local date and time.
VRLB_EXPORT TDateTime Now();

// The local zone's standard offset from UTC in minutes (UTC+1 gives 60),
// daylight saving not applied.
VRLB_EXPORT int32_t StandardUtcOffsetMinutes();

}  // namespace vrlb

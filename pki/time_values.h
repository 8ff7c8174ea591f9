// libmvpki's time values: the clock, deadlines and remaining times, and the
// conversion between times and the ASN.1 GeneralizedTime and UTCTime texts.
// Calendar work is UTC in the proleptic Gregorian calendar on 64-bit seconds;
// only the 32-bit Zrpki_Time saturates at its ends (years 1901 and 2038).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mvpki_types.h"

extern "C" {

int zrpki_time_now(Zrpki_Time* now);
// -1, 0 or 1: seconds first, then microseconds.
int zrpki_time_cmp(const Zrpki_Time* a, const Zrpki_Time* b);
Zrpki_Time* zrpki_time_normalize(Zrpki_Time* time);
// Now, plus `relative` when given.
Zrpki_Time* zrpki_time_deadline(Zrpki_Time* time, const Zrpki_Time* relative);
// `left` becomes the deadline minus now (it may be the deadline's record):
// 1 time left, 0 exactly now, -1 passed.
int zrpki_time_remaining(Zrpki_Time* left, const Zrpki_Time* deadline);

// Clock 0 only; -1 with errno EINVAL for any other.
int zrpki_clock_gettime(int clock, Zrpki_TimeSpec* now);
Zrpki_TimeSpec* zrpki_timespec_deadline(Zrpki_TimeSpec* time, const Zrpki_TimeSpec* relative);
Zrpki_TimeSpec* zrpki_timespec_from_ms(int64_t milliseconds, Zrpki_TimeSpec* time);
Zrpki_Time* zrpki_timespec_to_time(const Zrpki_TimeSpec* spec, Zrpki_Time* time);

// Carries `sub` into `whole` (`units` sub-units a whole) so that |sub| <
// units with the sign of `whole`; returns the whole units.
int64_t zrpki_time_carry(int64_t* whole, int32_t* sub, int32_t units);

// Broken-down UTC time of `seconds`; null when its year does not fit.
struct tm* zrpki_gmtime(int64_t seconds, struct tm* out);
// Seconds of a broken-down UTC time; fields out of range count arithmetically.
int64_t zrpki_timegm(const struct tm* time);

// "YYYYMMDDHHMMSSZ", or "YYYYMMDDHHMMSS.mmmZ" with milliseconds; `text`
// holds 20 characters. The number of characters written; -1 and an empty
// text for a year outside 0 to 9999.
int zrpki_gentime_format(int64_t seconds, int32_t milliseconds, char* text);
int zrpki_time_to_gentime(const Zrpki_Time* time, char* text);
// "YYMMDDHHMMSSZ"; `text` holds 14 characters.
int zrpki_time_to_utctime(const Zrpki_Time* time, char* text);

// Parses `length` characters of a UTCTime (`utc` set) or GeneralizedTime
// text: 0 with the seconds and milliseconds, or -1 with both 0.
int zrpki_asn1time_parse(const char* text, size_t length, int utc, int64_t* seconds,
                         int32_t* milliseconds);
// The parsed time in `time`, or null with `time` untouched.
Zrpki_Time* zrpki_gentime_to_time(const char* text, size_t length, Zrpki_Time* time);
Zrpki_Time* zrpki_utctime_to_time(const char* text, size_t length, Zrpki_Time* time);

}  // extern "C"

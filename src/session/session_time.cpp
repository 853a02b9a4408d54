/*
 * Converts between tick counts, the system clock and date-time text. Parse checks the fixed
 * positions of date and time, then walks over an optional fraction and a required offset, and
 * turns the fields into UTC ticks at the end; ToText does the reverse and writes the offset as
 * +00:00. Both count days from 0001-01-01, so tick 0 is midnight on that day.
 */
#include "session/session_time.h"

#include <algorithm>
#include <cstdio>

#include "common/errors.h"

namespace scrivette::session {
namespace {

constexpr int64_t kTicksPerDay = SessionTime::kTicksPerSecond * 86'400;

// Days from 0001-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // 1970-01-01 gives 719162 days, which times kTicksPerDay is kUnixEpochTicks. The date must exist
  // in the calendar; Parse checks that before it calls this.
  return (std::chrono::sys_days(std::chrono::year(static_cast<int>(y)) / std::chrono::month(m) /
                                std::chrono::day(d)) -
          std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1))
      .count();
}

[[noreturn]] void Invalid(std::string_view text) {
  throw JsonError("The JSON value '" + std::string(text) + "' is not a valid date and time with an offset.");
}

// Reads exactly `count` ASCII digits; a sign or a blank fails. `value` counts only after a true
// result, as a failure can leave it untouched or half built.
bool Digits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

SessionTime SessionTime::FromSystemClock(std::chrono::system_clock::time_point time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // A tick is 100 ns; what is left over is cut off toward zero.
  int64_t ticks = kUnixEpochTicks + since_epoch / 100;
  return SessionTime(std::clamp<int64_t>(ticks, 0, kMaxTicks));
}

SessionTime SessionTime::Now() { return FromSystemClock(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point SessionTime::ToSystemClock() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks_ - kUnixEpochTicks) * 100)));
}

SessionTime SessionTime::AddSeconds(int64_t seconds) const {
  // Adding -1 second to tick 0 stays at 0 instead of turning negative.
  return SessionTime(std::clamp<int64_t>(ticks_ + seconds * kTicksPerSecond, 0, kMaxTicks));
}

std::string SessionTime::ToText() const {
  int64_t days = ticks_ / kTicksPerDay;
  int64_t in_day = ticks_ % kTicksPerDay;
  auto date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1) +
                                          std::chrono::days(days));
  int64_t seconds = in_day / kTicksPerSecond;
  int64_t fraction = in_day % kTicksPerSecond;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  std::string out = buffer;
  if (fraction != 0) {
    char digits[24];
    // Padded to seven digits so that leading zeros keep their weight: 500 ticks become 0000500
    // and, once the trailing zeros are cut, .00005.
    std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(fraction));
    std::string_view f(digits, 7);
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  out += "+00:00";
  return out;
}

SessionTime SessionTime::Parse(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index, so text[4] to text[16] exist when they
  // are read.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
      !Digits(text, 17, 2, second)) {
    Invalid(text);
  }
  size_t pos = 19;
  int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 1,000,000 ticks, so .25 adds 2,000,000 and then 500,000. After
    // seven digits the scale is 0 and further digits add nothing.
    int64_t scale = kTicksPerSecond / 10;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) Invalid(text);
  }
  int64_t offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 14 || om > 59) {
      Invalid(text);
    }
    // +02:00 gives 120 and is subtracted below, so 10:00+02:00 becomes 08:00 UTC.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    // A time without an offset is refused rather than taken as UTC.
    Invalid(text);
  }
  if (pos != text.size()) Invalid(text);
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) Invalid(text);
  auto ymd = std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
             std::chrono::day(static_cast<unsigned>(day));
  // Catches days that the month does not have, such as 30 February.
  if (!ymd.ok()) Invalid(text);
  int64_t ticks = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kTicksPerDay +
                  (hour * 3600 + minute * 60 + second) * kTicksPerSecond + fraction -
                  offset_minutes * 60 * kTicksPerSecond;
  // The offset can push a valid local time out of range: 0001-01-01T00:00:00+01:00 lies an hour
  // before tick 0.
  if (ticks < 0 || ticks > kMaxTicks) Invalid(text);
  return SessionTime(ticks);
}

}  // namespace scrivette::session

// Instants as the session files and the session pipe carry them: UTC, in
// 100-nanosecond ticks counted from 0001-01-01T00:00:00, so that a time
// that was never set is the earliest representable one and prints as
// 0001-01-01T00:00:00+00:00.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace scrivette::session {

class SessionTime {
 public:
  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kTicksPerMillisecond = 10'000;
  // 1970-01-01 in ticks.
  static constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;
  // 9999-12-31T23:59:59.9999999.
  static constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;

  constexpr SessionTime() = default;
  static constexpr SessionTime FromTicks(int64_t ticks) { return SessionTime(ticks); }
  static SessionTime FromSystemClock(std::chrono::system_clock::time_point time);
  static SessionTime Now();

  constexpr int64_t Ticks() const { return ticks_; }
  std::chrono::system_clock::time_point ToSystemClock() const;
  SessionTime AddSeconds(int64_t seconds) const;

  // "yyyy-MM-ddTHH:mm:ss", a point and 1-7 fraction digits without trailing
  // zeros (nothing when the fraction is zero), "+00:00".
  std::string ToText() const;
  // Reads that form, also with another offset ("+hh:mm", "-hh:mm" or "Z")
  // and with more than seven fraction digits (cut to ticks). Throws
  // JsonError for anything else.
  static SessionTime Parse(std::string_view text);

  friend constexpr auto operator<=>(SessionTime, SessionTime) = default;

 private:
  constexpr explicit SessionTime(int64_t ticks) : ticks_(ticks) {}
  int64_t ticks_ = 0;
};

// 24 hours: how long a session that stopped running keeps its files.
inline constexpr int64_t kSessionRetentionSeconds = 86'400;

}  // namespace scrivette::session

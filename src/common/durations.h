// Seconds given as doubles (command-line options, file contents) turned into
// clock durations without overflow. A double of seconds converted to the
// clock's nanoseconds wraps past about 292 years and then lands in the past,
// which would make a long wait end at once.
#pragma once

#include <chrono>
#include <cmath>

namespace scrivette {

// Waits longer than this are waits without end for every practical purpose,
// and a steady-clock time point this far ahead is still representable.
inline constexpr std::chrono::seconds kLongestWait{100LL * 365 * 24 * 3600};

// NaN and values at or below 0 give 0; values beyond kLongestWait give
// kLongestWait.
inline std::chrono::steady_clock::duration SaturatingSeconds(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  if (seconds >= static_cast<double>(kLongestWait.count())) return kLongestWait;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// Whether a wait of `seconds` is as good as endless (no timer needed).
inline bool IsEndlessWait(double seconds) {
  return std::isnan(seconds) || seconds >= static_cast<double>(kLongestWait.count());
}

}  // namespace scrivette

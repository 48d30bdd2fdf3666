#pragma once

#include <chrono>

namespace orvex::base {

// The time point d after from, saturated at the clock's range: a duration
// too large to add gives the largest time point (a wait that never ends by
// itself) instead of overflowing into the past, and one too negative gives
// the smallest.
template <class Clock, class Duration, class Rep, class Period>
std::chrono::time_point<Clock, Duration> SaturatingAdd(std::chrono::time_point<Clock, Duration> from,
                                                       std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, Duration>;
  using D = Duration;
  // A d beyond the clock's unit's range is beyond any time point from.
  if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(D::max())) return TP::max();
  if (d <= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(D::min())) return TP::min();
  const D step = std::chrono::duration_cast<D>(d);
  const D since = from.time_since_epoch();
  if (step.count() > 0 && since > D::max() - step) return TP::max();
  if (step.count() < 0 && since < D::min() - step) return TP::min();
  return from + step;
}

// The steady-clock deadline d from now, saturated (SaturatingAdd).
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  return SaturatingAdd(std::chrono::steady_clock::now(), d);
}

}  // namespace orvex::base

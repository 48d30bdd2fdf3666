#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "orvex/base/error.h"

namespace orvex::base {

// The errors a context ends with: "context canceled" and
// "context deadline exceeded". Match them with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// A cancellation context supplied by callers to bound a wait: cancelled by its
// cancel function, by its parent, or when its deadline passes. A cheap,
// copyable handle; safe to share across threads.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A context that never ends.
  static Context Background();

  // Raised when the context ends; pass it as an abort token to channel waits.
  std::stop_token Done() const;
  // The error the context ended with, or nothing while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child context ended by the returned function (idempotent) or by its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child context that also ends at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace orvex::base

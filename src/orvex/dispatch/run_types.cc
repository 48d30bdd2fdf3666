#include "orvex/dispatch/run_types.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "orvex/base/format.h"

namespace orvex::dispatch {

void runSubscription::close() const {
  if (unregisterRun) unregisterRun();
  if (unregisterNode) unregisterNode();
}

RunHandle::RunHandle(RunDispatch disp, RunStream stream, std::function<void()> closeAction)
    : RunDispatch(std::move(disp)), stream_(std::move(stream)), close_(std::move(closeAction)) {}

void RunHandle::Close() {
  std::call_once(closeOnce_, [this] {
    if (close_) close_();
  });
}

std::chrono::nanoseconds RunHandle::WaitTimeout() const { return waitTimeoutFor(TimeoutSec); }

std::shared_ptr<RunHandle> newRunHandle(RunDispatch disp, runSubscription sub) {
  RunStream stream{sub.runEvents, sub.nodeEvents};
  std::function<void()> closeAction;
  if (sub.unregisterRun || sub.unregisterNode) {
    closeAction = [sub = std::move(sub)] { sub.close(); };
  }
  return std::make_shared<RunHandle>(std::move(disp), std::move(stream), std::move(closeAction));
}

std::string NewRunID() {
  // The wall clock in nanoseconds, bumped past the last id handed out when
  // two calls read the same (or a clock that went back): an id is never
  // repeated within the process.
  static std::atomic<int64_t> last{0};
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next = 0;
  do {
    next = std::max(base::UnixNanos(), prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return fmt::format("manual-{}", next);
}

std::string NormalizeSessionID(const std::string& id) { return id.empty() ? std::string("default") : id; }

int64_t normalizeTimeoutSec(int64_t timeoutSec) { return timeoutSec > 0 ? timeoutSec : kDefaultTimeoutSec; }

int32_t wireTimeoutSec(int64_t timeoutSec) {
  return static_cast<int32_t>(
      std::min<int64_t>(normalizeTimeoutSec(timeoutSec), std::numeric_limits<int32_t>::max()));
}

std::chrono::nanoseconds waitTimeoutFor(int64_t timeoutSec) {
  return std::chrono::seconds(int64_t{wireTimeoutSec(timeoutSec)} + kWaitMarginSec);
}

}  // namespace orvex::dispatch

#include "orvex/dispatch/run_types.h"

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

std::string NewRunID() { return fmt::format("manual-{}", base::UnixNanos()); }

std::string NormalizeSessionID(const std::string& id) { return id.empty() ? std::string("default") : id; }

int64_t normalizeTimeoutSec(int64_t timeoutSec) { return timeoutSec > 0 ? timeoutSec : kDefaultTimeoutSec; }

std::chrono::nanoseconds waitTimeoutFor(int64_t timeoutSec) {
  return std::chrono::seconds(normalizeTimeoutSec(timeoutSec) + kWaitMarginSec);
}

}  // namespace orvex::dispatch

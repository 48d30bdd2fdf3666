/*
 * Builds the caller's handle on a submitted run, along with the id, session name and time-outs a
 * run is sent with. A subscription's queues go into the handle's stream, while its unregister
 * functions are wrapped in one closure that Close runs through closeOnce_. The time-out helpers
 * form a chain (default, 32-bit clamp, wait margin), so the wire value and the caller's wait start
 * from the same number.
 */
#include "orvex/dispatch/run_types.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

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
  closeOnce_.Run([this] {
    if (close_) close_();
  });
}

std::chrono::nanoseconds RunHandle::WaitTimeout() const { return waitTimeoutFor(TimeoutSec); }

std::shared_ptr<RunHandle> newRunHandle(RunDispatch disp, runSubscription sub) {
  // The queue pointers are copied before sub is moved into the closure below; built after that
  // move, the stream would hold null queues.
  RunStream stream{sub.runEvents, sub.nodeEvents};
  std::function<void()> closeAction;
  if (sub.unregisterRun || sub.unregisterNode) {
    closeAction = [sub = std::move(sub)] { sub.close(); };
  }
  return std::make_shared<RunHandle>(std::move(disp), std::move(stream), std::move(closeAction));
}

namespace {

// n random bytes from the kernel's CSPRNG; false when none could be had.
bool kernelRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return true;
  // Kernels without getrandom: the same generator through its device.
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return false;
  // Reads all n bytes from the start again, so a partial getrandom result is overwritten, not
  // completed.
  const bool ok = std::fread(out, 1, n, f) == n;
  std::fclose(f);
  return ok;
}

}  // namespace

std::string NewRunID() {
  unsigned char b[16];
  if (!kernelRandom(b, sizeof b)) {
    // No kernel source at all: std::random_device (never the wall clock).
    std::random_device rd;
    for (size_t i = 0; i < sizeof b; i += 4) {
      const uint32_t v = rd();
      std::memcpy(b + i, &v, 4);
    }
  }
  unsigned __int128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  // 2^128 has 39 decimal digits: fixed width, zero-padded.
  char digits[39];
  // Filling from the right leaves zeros in front of small values: 42 becomes 37 zeros followed by
  // 42.
  for (int i = 38; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return "manual-" + std::string(digits, sizeof digits);
}

std::string NormalizeSessionID(const std::string& id) { return id.empty() ? std::string("default") : id; }

int64_t normalizeTimeoutSec(int64_t timeoutSec) { return timeoutSec > 0 ? timeoutSec : kDefaultTimeoutSec; }

int32_t wireTimeoutSec(int64_t timeoutSec) {
  return static_cast<int32_t>(
      std::min<int64_t>(normalizeTimeoutSec(timeoutSec), std::numeric_limits<int32_t>::max()));
}

std::chrono::nanoseconds waitTimeoutFor(int64_t timeoutSec) {
  // The clamp also keeps the conversion to nanoseconds in range: the longest wait, 2147483652 s,
  // is about 2.1e18 ns and fits in 64 bits.
  return std::chrono::seconds(int64_t{wireTimeoutSec(timeoutSec)} + kWaitMarginSec);
}

}  // namespace orvex::dispatch

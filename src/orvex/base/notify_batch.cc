#include "orvex/base/notify_batch.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvex::base {

namespace {

struct batchState {
  int depth = 0;
  std::vector<NotifyBatch::Fn> held;
};

batchState& state() {
  thread_local batchState s;
  return s;
}

}  // namespace

NotifyBatch::NotifyBatch() { ++state().depth; }

NotifyBatch::~NotifyBatch() {
  // The outermost closes: what it held is told with no batch open, so a
  // function that puts into another channel notifies at once.
  if (--state().depth == 0) Flush();
}

void NotifyBatch::Flush() {
  batchState& s = state();
  if (s.held.empty()) return;
  std::vector<Fn> due;
  due.swap(s.held);
  for (const auto& fn : due) (*fn)();
}

bool NotifyBatch::Hold(const Fn& fn) {
  batchState& s = state();
  if (s.depth == 0) return false;
  // Frames of one read mostly go to one channel: the last one held first.
  if (!s.held.empty() && s.held.back() == fn) return true;
  if (std::find(s.held.begin(), s.held.end(), fn) == s.held.end()) s.held.push_back(fn);
  return true;
}

}  // namespace orvex::base

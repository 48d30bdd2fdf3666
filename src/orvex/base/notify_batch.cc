#include "orvex/base/notify_batch.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvex::base {

namespace {

struct batchState {
  int depth = 0;
  bool closing = false;  // the outermost batch is calling what it held
  std::vector<NotifyBatch::Fn> held;
};

batchState& state() {
  thread_local batchState s;
  return s;
}

}  // namespace

NotifyBatch::NotifyBatch() { ++state().depth; }

NotifyBatch::~NotifyBatch() {
  batchState& s = state();
  if (s.depth > 1) {
    --s.depth;
    return;
  }
  // The outermost closes. What it held is called with the batch still
  // counted open: what those functions put in turn is held as well and
  // called from here after them, never from under a lock of theirs.
  s.closing = true;
  while (!s.held.empty()) {
    std::vector<Fn> due;
    due.swap(s.held);
    for (const auto& fn : due) (*fn)();
  }
  s.closing = false;
  --s.depth;
}

bool NotifyBatch::Closing() { return state().closing; }

void NotifyBatch::Flush() {
  batchState& s = state();
  if (s.held.empty()) return;
  // Called before a wait, perhaps under the waiter's lock: not a close.
  const bool closing = s.closing;
  s.closing = false;
  std::vector<Fn> due;
  due.swap(s.held);
  for (const auto& fn : due) (*fn)();
  s.closing = closing;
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

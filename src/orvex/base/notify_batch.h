#pragma once

#include <functional>
#include <memory>

namespace orvex::base {

// Holds back, on the thread that opens it, the batched notify functions of
// the channels (Chan::SetNotify with batched set) that values are put into
// or that are closed, and calls each function once when the outermost batch
// on the thread closes. A link's reader opens one around the frames of one read, so a
// consumer woken by its channel's notify function finds every frame of that
// read queued: one wake-up and one pass instead of one per frame.
//
// Thread safety: a batch belongs to the thread that made it (it lives on
// that thread's stack); batches nest. The functions are called, in the order
// they were first held, with no lock held. While the outermost batch closes
// it still counts as open: what a called function puts into a channel is
// held too and its notify function called next, from the close, so that
// every function a close calls runs with no lock of any caller held
// (Closing says so). Open a batch with no lock held that a function could
// take.
class NotifyBatch {
 public:
  using Fn = std::shared_ptr<const std::function<void()>>;

  NotifyBatch();
  ~NotifyBatch();
  NotifyBatch(const NotifyBatch&) = delete;
  NotifyBatch& operator=(const NotifyBatch&) = delete;

  // Called by a channel in place of its notify function: true when a batch
  // is open on this thread and holds fn (once however often it is held),
  // false when the caller must call fn itself.
  static bool Hold(const Fn& fn);
  // Calls what this thread's batch holds now; the batch stays open. A thread
  // calls it before it waits (a channel does, before an Offer or a Take
  // waits), so that no consumer waits on a producer that is itself waiting.
  static void Flush();
  // True in a function called by the close of this thread's outermost
  // batch: no lock of any caller is held, so the function may do at once,
  // on this thread, what it would otherwise hand to another. False in one
  // called by Flush (before a wait, perhaps under the waiter's lock).
  static bool Closing();
};

}  // namespace orvex::base

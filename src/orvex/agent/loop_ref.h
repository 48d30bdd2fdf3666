#pragma once

#include <memory>
#include <thread>

namespace orvex::agent {

// How a piece of work refers to the loop that runs it (UpstreamLoop,
// CurlLoop): weakly, so that the work never keeps a loop from going.
//
// Lock gives the loop while the caller uses it. On the loop's own thread it
// gives the loop without owning it: the loop is alive for as long as its
// thread runs (its destructor joins the thread before any member goes), and
// an owner taken there could become the last one when the loop's real owner
// lets go on another thread at that moment; its release would then run the
// destructor on the loop's thread, which cannot join itself. Elsewhere Lock
// owns the loop until the caller drops what it returned (null once the loop
// is going). Immutable after construction: safe from any thread.
template <typename Loop>
class LoopRef {
 public:
  explicit LoopRef(std::weak_ptr<Loop> weak) : weak_(std::move(weak)) {
    if (auto loop = weak_.lock()) {
      raw_ = loop.get();
      thread_ = loop->ThreadId();
    }
  }

  std::shared_ptr<Loop> Lock() const {
    if (raw_ != nullptr && std::this_thread::get_id() == thread_) {
      return std::shared_ptr<Loop>(std::shared_ptr<Loop>(), raw_);  // not an owner
    }
    return weak_.lock();
  }

 private:
  std::weak_ptr<Loop> weak_;
  Loop* raw_ = nullptr;     // the loop while it was there at construction
  std::thread::id thread_;  // its thread
};

}  // namespace orvex::agent

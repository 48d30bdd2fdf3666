#pragma once

#include <functional>
#include <memory>

#include "orvex/base/result.h"

namespace orvex::link {

// One socket watched by a ReadLoop for a link that reads on the loop's
// thread instead of a reader thread of its own.
//
// Thread safety: every method may be called from any thread. The functions
// given to Arm and Post run on the loop's thread, one at a time; once Cancel
// has been called (or the loop has stopped) they are dropped unrun.
class ReadWatch {
 public:
  enum class Want { kRead, kWrite };
  virtual ~ReadWatch() = default;
  // Runs fn once, on the loop's thread, when the socket is ready for want
  // (bytes that came before the call count: a reader may arm after a read
  // that took less than it asked for without reading once more).
  virtual void Arm(Want want, std::function<void()> fn) = 0;
  // Runs fn once, on the loop's thread, soon: a reader that stopped to let
  // the loop's other work run goes on from there.
  virtual void Post(std::function<void()> fn) = 0;
  // Stops watching: an armed function is dropped. Idempotent.
  virtual void Cancel() = 0;
};

// An event loop that tells links when their sockets can be read (the edge
// reads node links on its HTTP I/O threads this way, so a frame for an HTTP
// response is read on the thread that writes it when the two share one).
//
// Thread safety: Watch may be called from any thread.
class ReadLoop {
 public:
  virtual ~ReadLoop() = default;
  // Watches fd, which stays the caller's (the watch keeps a duplicate of
  // its own). An error when the loop has stopped or the system refuses.
  virtual base::Result<std::shared_ptr<ReadWatch>> Watch(int fd) = 0;
};

}  // namespace orvex::link

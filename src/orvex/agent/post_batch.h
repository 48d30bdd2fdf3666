#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>

#include "orvex/base/error.h"
#include "orvex/link/communicator.h"

namespace orvex::agent {

class TunnelRelay;

// PostBatch lets a producer that makes several tunnel frames in one go (the
// HTTP client loop's callbacks for what one read brought) send them with one
// write. While a batch is open on a thread, relays hold back the frames they
// would post from it, and frames posted to a link from it are gathered; when
// the outermost batch on the thread closes, each held relay posts what it has
// queued, and each link's gathered envelopes are queued together
// (Communicator::SendEnvelopesAsync), in order. Write completions that post
// more while the batch closes join the next round, until nothing is left.
//
// Thread-local and re-entrant: batches nest on one thread and each thread's
// are its own. Close on the thread that opened it, with no lock held that a
// write completion takes.
class PostBatch {
 public:
  PostBatch();
  ~PostBatch();
  PostBatch(const PostBatch&) = delete;
  PostBatch& operator=(const PostBatch&) = delete;

  // Sends what this batch holds so far, as its close would, and keeps it
  // open: for a producer that knows nothing more will join (one exchange
  // under way), so that its frames need not wait for the rest of the turn.
  // Only the outermost batch sends; an inner one leaves it to the outer.
  void Flush();

  // For relays: true, and the relay kept for the close, when a batch is open
  // on this thread.
  static bool Hold(std::shared_ptr<TunnelRelay> relay);
  // For the link's poster: true, and m's envelope kept for the close (or
  // done run with the envelope's error), when a batch is open on this thread.
  static bool Gather(const std::shared_ptr<link::Communicator>& link, const google::protobuf::Message& m,
                     std::function<void(const base::Status&)>& done);

 private:
  // The outermost batch's sending (a relay's friend: it posts what relays hold).
  static void sendAll();
};

}  // namespace orvex::agent

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/runtime.pb.h"

namespace orvex::agent {

// Where the agent's messages go: the current link's Send. Returns the link's
// error when the link is gone.
using SendFn = std::function<base::Status(const google::protobuf::Message&)>;
// The same without waiting for the write: done runs once with its outcome,
// on the link's writing thread (it must not block) or at once when the
// message cannot be queued.
using PostFn =
    std::function<void(const google::protobuf::Message&, std::function<void(const base::Status&)> done)>;

// Who this node is, as the edge named it at registration.
struct NodeIdentity {
  std::string nodeId;
  std::string alias;
};

// Wall-clock time in Unix nanoseconds, the timestamp of events and frames.
int64_t NowUnixNanos();

// Text fields of the wire messages must be valid UTF-8 (a receiver drops a
// message whose string field is not). TakeUtf8 removes and returns the
// longest prefix of *buf that is complete UTF-8, invalid bytes replaced by
// U+FFFD; an incomplete sequence at the end stays in *buf for the next chunk
// unless final is set. SanitizeUtf8 is the same for a whole text.
std::string TakeUtf8(std::string* buf, bool final);
std::string SanitizeUtf8(std::string_view text);

// RunReporter sends the events of one run. Every event carries run_id,
// node_id, node_alias, session_id, background and a timestamp; the first
// terminal event ("complete", "error" or "cancelled") wins and every later
// event, terminal or not, is dropped, so a run ends exactly once.
//
// Two ways to send:
//  - blocking (SendFn): each event waits for its write, on the caller's
//    thread (a run on a thread of its own);
//  - event-driven (PostFn): nothing waits. Events leave in the order they
//    are made; HasRoom is false while kMaxUnwritten bytes or more of them
//    wait for their write, and onRoom then runs once they drop below it.
//    onDone runs once, with the terminal event's type, after its write has
//    completed (or failed). Both callbacks run with no lock held, on the thread that
//    completed a write (or that made the event, when the link is gone); the
//    reporter may be destroyed before they run.
// Safe from any thread.
class RunReporter {
 public:
  static constexpr size_t kMaxUnwritten = 256u << 10;

  RunReporter(SendFn send, const orvex::RunRequest& req, NodeIdentity id);
  RunReporter(PostFn post, const orvex::RunRequest& req, NodeIdentity id,
              std::function<void(const std::string& terminalType)> onDone);

  void Delta(const std::string& text);
  void Event(const std::string& type, const std::string& message);
  // Terminal events; each returns false when the run had already ended.
  // Complete with usage reports the program's token counts; without, the
  // event carries no usage at all (unknown, which is not zero).
  bool Complete(const orvex::Usage& usage);
  bool Complete();
  bool Fail(const std::string& error);
  bool Cancelled(const std::string& message);

  bool Finished() const { return finished_.load(); }
  // The terminal type sent ("" while running).
  std::string TerminalType() const;
  const std::string& RunID() const { return runId_; }
  // Event-driven only: the producer's room callback, set before HasRoom
  // can be false; and whether the producer may go on (false arms onRoom).
  void SetOnRoom(std::function<void()> onRoom);
  bool HasRoom();

 private:
  // What the write completions of an event-driven reporter share with it.
  struct Posted {
    base::Mutex mu;
    size_t unwritten GUARDED_BY(mu) = 0;  // bytes of events handed to the link, not yet written
    bool wantRoom GUARDED_BY(mu) = false;
    std::function<void()> onRoom GUARDED_BY(mu);
    std::function<void(const std::string&)> onDone GUARDED_BY(mu);
    // terminalType: "" for an event that does not end the run.
    void written(size_t n, const std::string& terminalType);
  };

  orvex::RunEvent base(const std::string& type) const;
  bool finish(orvex::RunEvent ev);
  void emit(const orvex::RunEvent& ev, bool terminal);

  const SendFn send_;
  const PostFn post_;
  const std::shared_ptr<Posted> posted_;  // event-driven only
  const std::string runId_;
  const std::string sessionId_;
  const bool background_;
  const NodeIdentity id_;
  std::atomic<bool> finished_{false};
  std::atomic<int> terminal_{0};  // 0 running, 1 complete, 2 error, 3 cancelled
};

// TunnelRelay is the state of one provider tunnel's frames on the link,
// owned jointly by the tunnel's work and by every write completion in
// flight: a completion holds a reference, never a pointer into a stack frame,
// so a tunnel may end while another tunnel's thread is still returning from
// a write that carried its frame.
//
// Frames get sequence numbers 0, 1, 2, ... in the order they are queued:
// RESPONSE_START, BODY..., USAGE, then one END or ERROR; anything after the
// terminal frame is dropped. Frames queued while none of the tunnel's is
// being written leave together; body bytes queued while some are being
// written are gathered into the next BODY frame, so the producer reads its
// source while the link writes. After a failed write the body bytes are
// dropped, and the other frames are still tried.
//
// Two ways to drive it:
//  - event-driven (Queue*): nothing blocks; frames leave through the PostFn
//    from the queuing thread or from the completion of the frames before
//    (or, while a PostBatch is open on the queuing thread, when it closes).
//    QueueBody reports when kMaxGathered or more bytes wait: the producer
//    pauses until the room callback runs. The done callback runs once, when
//    the terminal frame's write has completed.
//  - blocking (TunnelReporter): see there.
//
// Safe from any thread; callbacks run with no lock held, on the thread that
// queued the frame or completed a write. Build with New.
class TunnelRelay : public std::enable_shared_from_this<TunnelRelay> {
 public:
  static constexpr size_t kMaxGathered = 256u << 10;
  // A piece of body at least this large that starts a frame is taken for
  // the first of many: its frame gets room for kMaxGathered bytes at once.
  static constexpr size_t kBulkPiece = 16u << 10;

  static std::shared_ptr<TunnelRelay> New(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req,
                                          NodeIdentity id);
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  // The callbacks of the event-driven side; set them before queuing. onRoom
  // runs after QueueBody returned false, once fewer than kMaxGathered bytes
  // wait; onDone runs once the terminal frame was written (or failed).
  void SetCallbacks(std::function<void()> onRoom, std::function<void()> onDone);
  void SetOnRoom(std::function<void()> onRoom);

  // Event-driven side: queue a frame and return at once. QueueStart does
  // nothing after a first START; QueueBody returns false when the producer
  // should pause; the terminal ones return false when the tunnel had ended.
  void QueueStart(int32_t status, const std::map<std::string, std::string>& headers);
  bool QueueBody(std::string_view bytes);
  bool QueueBody(std::string&& bytes);
  void QueueUsage(const orvex::Usage& usage);
  bool QueueEnd();
  bool QueueError(const std::string& error);

  // The first failed write, if any.
  base::Status WriteError() const;
  bool Started() const;
  bool Finished() const;
  int64_t NextSequence() const;
  // Bytes queued and not yet handed to the link.
  size_t Gathered() const;

  // Blocking side, for the producer's own thread. Flush writes what is
  // queued and waits until it is written (the producer's thread writes it
  // itself when no frame of the tunnel is in flight); returns the first
  // failed write. WaitForRoom waits while kMaxGathered or more bytes wait.
  base::Status Flush();
  base::Status WaitForRoom();
  // Waits until no write completion of this tunnel is running or due.
  void WaitIdle();

 private:
  // Callbacks to run once the lock is released.
  struct Callbacks {
    std::function<void()> room;
    std::function<void()> done;
  };
  TunnelRelay(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req, NodeIdentity id);

  orvex::ProviderTunnelFrame newFrame(orvex::ProviderTunnelFrameKind kind) const;
  // Queues a frame unless the terminal frame is queued; a terminal frame ends it.
  bool queueLocked(orvex::ProviderTunnelFrame f) REQUIRES(mu_);
  bool queueFrame(orvex::ProviderTunnelFrame f);
  bool queueBodyLocked(const std::function<void(std::string&)>& add) REQUIRES(mu_);
  bool queueBody(const std::function<void(std::string&)>& add);
  // Takes the next frame to write, numbered, and marks it in flight.
  std::optional<orvex::ProviderTunnelFrame> takeLocked() REQUIRES(mu_);
  // The frames to post now: every queued one when none is in flight (one
  // body frame when a thread in Flush writes the others itself); none while
  // a PostBatch is open on this thread, which then posts them as it closes.
  std::vector<orvex::ProviderTunnelFrame> takeForPostLocked() REQUIRES(mu_);
  std::vector<orvex::ProviderTunnelFrame> takeAllLocked() REQUIRES(mu_);
  // Hands taken frames to the PostFn, in order. The caller holds a reference
  // to the relay and touches it no more afterwards.
  void post(const std::vector<orvex::ProviderTunnelFrame>& frames);
  // For PostBatch, as it closes: posts what was held back.
  void postHeld();
  void onWritten(const base::Status& st);
  Callbacks settleLocked(const base::Status& st) REQUIRES(mu_);
  Callbacks roomLocked() REQUIRES(mu_);
  // Flush, after queuing add (when given) as a flusher: this thread writes it.
  base::Status flush(std::optional<orvex::ProviderTunnelFrame> add, bool* queued);

  friend class TunnelReporter;
  friend class PostBatch;

  const SendFn send_;
  const PostFn post_;
  const std::string runId_;
  const std::string tunnelId_;
  const NodeIdentity id_;

  mutable base::Mutex mu_;
  std::condition_variable cv_;  // inFlight_ cleared, bytes taken, or writeErr_ set
  int64_t seq_ GUARDED_BY(mu_) = 0;
  std::deque<orvex::ProviderTunnelFrame> outbox_ GUARDED_BY(mu_);
  size_t gathered_ GUARDED_BY(mu_) = 0;   // body bytes in outbox_
  size_t inFlight_ GUARDED_BY(mu_) = 0;    // frames handed to the link, not yet written
  bool held_ GUARDED_BY(mu_) = false;      // frames held back for the thread's PostBatch
  bool inFlightTerminal_ GUARDED_BY(mu_) = false;
  int flushers_ GUARDED_BY(mu_) = 0;       // threads in Flush: they write the outbox themselves
  bool started_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;     // the terminal frame is queued
  bool done_ GUARDED_BY(mu_) = false;      // the terminal frame is written
  bool wantRoom_ GUARDED_BY(mu_) = false;  // QueueBody asked the producer to pause
  base::Status writeErr_ GUARDED_BY(mu_);
  std::function<void()> onRoom_ GUARDED_BY(mu_);
  std::function<void()> onDone_ GUARDED_BY(mu_);
};

// TunnelReporter is the blocking face of a TunnelRelay for a tunnel's worker
// thread: Body returns once the bytes are queued (the first bytes leave at
// once, later ones gather while a frame is being written) and waits only
// while kMaxGathered or more bytes wait; Start, Usage, End and Error wait
// until their frame (and everything before it) is written. Used by one
// thread at a time (the tunnel's worker); the relay it drives is shared with
// the link's write completions. The destructor waits until no completion of
// the tunnel runs or is due.
class TunnelReporter {
 public:
  static constexpr size_t kMaxGathered = TunnelRelay::kMaxGathered;

  // Without a PostFn every frame is sent with the SendFn and waited for.
  TunnelReporter(SendFn send, const orvex::ProviderTunnelRequest& req, NodeIdentity id);
  TunnelReporter(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req, NodeIdentity id);
  ~TunnelReporter();
  TunnelReporter(const TunnelReporter&) = delete;
  TunnelReporter& operator=(const TunnelReporter&) = delete;

  base::Status Start(int32_t status, const std::map<std::string, std::string>& headers);
  // Returns the error of an earlier body write, if one failed.
  base::Status Body(std::string bytes);
  // The same for bytes in a buffer the caller reuses: they are copied once,
  // into the frame being gathered.
  base::Status Body(std::string_view bytes);
  base::Status Usage(const orvex::Usage& usage);
  bool End();
  bool Error(const std::string& error);

  bool Started() const { return relay_->Started(); }
  bool Finished() const { return relay_->Finished(); }
  int64_t NextSequence() const { return relay_->NextSequence(); }
  const std::shared_ptr<TunnelRelay>& Relay() const { return relay_; }

 private:
  const bool posting_;  // body frames are posted, not sent and waited for
  const std::shared_ptr<TunnelRelay> relay_;
};

}  // namespace orvex::agent

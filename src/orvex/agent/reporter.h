#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
// Safe from any thread.
class RunReporter {
 public:
  RunReporter(SendFn send, const orvex::RunRequest& req, NodeIdentity id);

  void Delta(const std::string& text);
  void Event(const std::string& type, const std::string& message);
  // Terminal events; each returns false when the run had already ended.
  bool Complete(const orvex::Usage& usage);
  bool Fail(const std::string& error);
  bool Cancelled(const std::string& message);

  bool Finished() const { return finished_.load(); }
  // The terminal type sent ("" while running).
  std::string TerminalType() const;
  const std::string& RunID() const { return runId_; }

 private:
  orvex::RunEvent base(const std::string& type) const;
  bool finish(orvex::RunEvent ev);

  const SendFn send_;
  const std::string runId_;
  const std::string sessionId_;
  const bool background_;
  const NodeIdentity id_;
  std::atomic<bool> finished_{false};
  std::atomic<int> terminal_{0};  // 0 running, 1 complete, 2 error, 3 cancelled
};

// TunnelReporter sends the frames of one provider tunnel with sequence
// numbers 0, 1, 2, ... in order: RESPONSE_START, BODY..., USAGE, then one END
// or ERROR; anything after the terminal frame is dropped. Used by one thread
// at a time (the tunnel's worker); the link's writing thread calls back into
// it while a BODY frame is being written.
//
// With a PostFn, Body does not wait for the write: the first bytes leave at
// once, and bytes that arrive while a BODY frame is being written are
// gathered into the next one, so the worker reads its source while the link
// writes. At most kMaxGathered bytes wait; Body blocks beyond that. The other
// frames first wait for the body frames before them.
class TunnelReporter {
 public:
  static constexpr size_t kMaxGathered = 256u << 10;

  TunnelReporter(SendFn send, const orvex::ProviderTunnelRequest& req, NodeIdentity id);
  TunnelReporter(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req, NodeIdentity id);
  // Waits for the body frame being written.
  ~TunnelReporter();
  TunnelReporter(const TunnelReporter&) = delete;
  TunnelReporter& operator=(const TunnelReporter&) = delete;

  base::Status Start(int32_t status, const std::map<std::string, std::string>& headers);
  // Returns the error of an earlier body write, if one failed.
  base::Status Body(std::string bytes);
  // The same for bytes in a buffer the caller reuses: with a PostFn they are
  // copied once, into the frame being gathered.
  base::Status Body(std::string_view bytes);
  base::Status Usage(const orvex::Usage& usage);
  bool End();
  bool Error(const std::string& error);

  bool Started() const { return started_; }
  bool Finished() const { return finished_; }
  int64_t NextSequence() const;

 private:
  orvex::ProviderTunnelFrame frameLocked(orvex::ProviderTunnelFrameKind kind) REQUIRES(mu_);
  orvex::ProviderTunnelFrame frame(orvex::ProviderTunnelFrameKind kind);
  base::Status send(const orvex::ProviderTunnelFrame& f);
  // A BODY frame holding the gathered bytes, which it takes.
  orvex::ProviderTunnelFrame takeGatheredLocked() REQUIRES(mu_);
  // Posts the gathered bytes as one BODY frame; lk is released meanwhile.
  void postGathered(std::unique_lock<std::mutex>& lk) REQUIRES(mu_);
  void onBodyWritten(const base::Status& st);
  // Adds body bytes to the frame being gathered (add runs under mu_), posts
  // it when no body frame is being written, and waits while too much waits.
  base::Status gather(const std::function<void(std::string&)>& add);
  // Waits for the body frame being written and sends what is still gathered.
  void drain();

  const SendFn send_;
  const PostFn post_;
  const std::string runId_;
  const std::string tunnelId_;
  const NodeIdentity id_;
  bool started_ = false;
  bool finished_ = false;

  mutable base::Mutex mu_;
  std::condition_variable cv_;  // posting_ cleared, gathered_ shrunk or postErr_ set
  int64_t seq_ GUARDED_BY(mu_) = 0;
  std::string gathered_ GUARDED_BY(mu_);
  bool posting_ GUARDED_BY(mu_) = false;
  base::Status postErr_ GUARDED_BY(mu_);
};

}  // namespace orvex::agent

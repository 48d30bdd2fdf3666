#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/chan.h"
#include "orvex/base/error.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/link/link_thread.h"
#include "quarn/message_common.pb.h"

namespace orvex::link {

// One raw frame payload as read from the stream, numbered in arrival order
// (from 1).
struct InboundFrame {
  int64_t Seq = 0;
  std::string Bytes;
};

// One decoded envelope, still carrying its arrival number.
struct DecodedFrame {
  int64_t Seq = 0;
  std::string TypeName;
  std::string Data;
  int32_t IncomingNonce = 0;
  int32_t ResponseNonce = 0;
};

// A parallel envelope decoder a link may hand its raw frames to. Submit is
// called by the link's reader only; Close may be called from any thread.
class InboundGateway {
 public:
  virtual ~InboundGateway() = default;
  virtual void Submit(InboundFrame frame) = 0;
  virtual void Close() = 0;
};

using EnvelopeParser = std::function<base::Result<quarn::PacketBase>(std::string_view)>;
using FrameSink = std::function<void(DecodedFrame)>;
using FrameErrorSink = std::function<void(const base::Error&)>;

// WorkerGateway decodes envelopes on a pool of worker threads and delivers
// them, in arrival order, from one collector thread: a frame that fails to
// decode reports its error in its place. Submit blocks while the job queue is
// full (back-pressure to the reader) and gives up once Close is called. Close
// returns at once; the destructor closes and joins the threads, so the owner
// must not destroy it from one of its own workers, its collector, or inside
// sink/onError.
class WorkerGateway final : public InboundGateway {
 public:
  WorkerGateway(int workers, int queueSize, EnvelopeParser parse, FrameSink sink, FrameErrorSink onError);
  ~WorkerGateway() override;
  WorkerGateway(const WorkerGateway&) = delete;
  WorkerGateway& operator=(const WorkerGateway&) = delete;

  void Submit(InboundFrame frame) override;
  void Close() override;

  int Workers() const { return static_cast<int>(threads_.size()) - 1; }
  size_t QueueSize() const { return jobs_.Capacity(); }
  // Raised by the collector when it has ended (after Close).
  const base::Signal& CollectorDone() const { return collectorDone_; }
  // Workers still running.
  int Running() const { return wg_.load(); }

 private:
  struct workerResult {
    int64_t seq = 0;
    DecodedFrame frame;
    std::optional<base::Error> err;
  };
  void worker();
  void collector();

  base::Chan<InboundFrame> jobs_;
  base::Chan<workerResult> results_;
  base::Signal done_;
  base::Signal collectorDone_;
  std::atomic<int> wg_{0};
  const EnvelopeParser parse_;
  const FrameSink sink_;
  const FrameErrorSink onError_;
  std::vector<LinkThread> threads_;  // workers, then the collector
};

// newWorkerGateway starts a WorkerGateway. When the system refuses one of its
// threads, the threads already started are stopped and joined and the
// refusal is thrown (std::system_error). workers <= 0 means the number of
// logical processors available when the process started; queueSize <= 0 means 64.
std::shared_ptr<WorkerGateway> newWorkerGateway(int workers, int queueSize, EnvelopeParser parse, FrameSink sink,
                                                FrameErrorSink onError);

// The number of logical processors available when the process started.
int processorCount();

}  // namespace orvex::link

/*
 * Parses raw frames in parallel and still delivers them in order. Submit feeds jobs_, the workers
 * parse and feed results_, and one collector holds early results back until their turn before
 * calling the sinks. done_ is the shared stop flag: Close, the destructor and a failed constructor
 * raise it, and Submit and both loops test it. Frames still queued at that point may never be
 * delivered.
 */
#include "orvex/link/inbound_gateway.h"

#include <sched.h>

#include <map>
#include <thread>
#include <utility>

namespace orvex::link {
namespace {

int countProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Taken when the process starts.
const int kProcessorsAtStart = countProcessors();

size_t queueCapacity(int queueSize) { return queueSize <= 0 ? 64 : static_cast<size_t>(queueSize); }

}  // namespace

// During static initialization of another source file the constant may still be zero, so the count
// is then taken directly.
int processorCount() { return kProcessorsAtStart > 0 ? kProcessorsAtStart : countProcessors(); }

WorkerGateway::WorkerGateway(int workers, int queueSize, EnvelopeParser parse, FrameSink sink,
                             FrameErrorSink onError)
    : jobs_(queueCapacity(queueSize)),
      results_(queueCapacity(queueSize)),
      parse_(std::move(parse)),
      sink_(std::move(sink)),
      onError_(std::move(onError)) {
  if (workers <= 0) workers = processorCount();
  threads_.reserve(static_cast<size_t>(workers) + 1);
  try {
    for (int i = 0; i < workers; ++i) {
      // Counted before the thread starts, so the worker's own decrement cannot come first; a
      // refused start takes it back below.
      wg_.fetch_add(1);
      try {
        threads_.emplace_back(kWorkerStackSize, [this] { worker(); });
      } catch (...) {
        wg_.fetch_sub(1);
        throw;
      }
    }
    threads_.emplace_back(kWorkerStackSize, [this] { collector(); });
  } catch (...) {
    // A refused thread: stop and join the threads already started, then
    // report the refusal (they would otherwise wait for work forever).
    done_.Raise();
    for (auto& t : threads_) t.join();
    threads_.clear();
    collectorDone_.Raise();
    throw;
  }
}

WorkerGateway::~WorkerGateway() {
  Close();
  for (auto& t : threads_) t.join();
}

void WorkerGateway::Submit(InboundFrame frame) {
  if (done_.Raised()) return;
  (void)jobs_.Offer(frame, {done_.Token()});  // dropped when closed while waiting
}

void WorkerGateway::Close() { done_.Raise(); }

void WorkerGateway::worker() {
  InboundFrame f;
  while (!done_.Raised()) {
    if (jobs_.Take(f, {done_.Token()}) != base::ChanStatus::kOk) break;
    workerResult r;
    r.seq = f.Seq;
    auto pb = parse_(f.Bytes);
    // f outlives this pass, so the raw bytes are released here rather than held while waiting on
    // either queue.
    f.Bytes = std::string();
    if (pb.ok()) {
      r.frame.Seq = f.Seq;
      r.frame.TypeName = std::move(*pb->mutable_typename_());
      r.frame.Data = std::move(*pb->mutable_data());
      r.frame.IncomingNonce = pb->nonce();
      r.frame.ResponseNonce = pb->responsenonce();
    } else {
      r.err = pb.error();
    }
    if (done_.Raised()) break;
    if (results_.Offer(r, {done_.Token()}) != base::ChanStatus::kOk) break;
  }
  wg_.fetch_sub(1);
}

void WorkerGateway::collector() {
  int64_t next = 1;
  std::map<int64_t, workerResult> reorder;
  std::vector<workerResult> ready;
  while (!done_.Raised()) {
    workerResult r;
    if (results_.Take(r, {done_.Token()}) != base::ChanStatus::kOk) break;
    // Numbers below next were already handed out, so a late duplicate is dropped; emplace likewise
    // keeps the first of two still waiting.
    if (r.seq < next) continue;
    const int64_t seq = r.seq;
    reorder.emplace(seq, std::move(r));
    // With next at 1, results 2 and 3 stay in reorder; when 1 arrives, all three move to ready and
    // next becomes 4. A skipped number would hold back everything after it.
    for (auto it = reorder.find(next); it != reorder.end(); it = reorder.find(next)) {
      ready.push_back(std::move(it->second));
      reorder.erase(it);
      ++next;
    }
    for (auto& x : ready) {
      if (x.err) {
        if (onError_) onError_(*x.err);
      } else if (sink_) {
        sink_(std::move(x.frame));
      }
    }
    ready.clear();
  }
  collectorDone_.Raise();
}

std::shared_ptr<WorkerGateway> newWorkerGateway(int workers, int queueSize, EnvelopeParser parse, FrameSink sink,
                                                FrameErrorSink onError) {
  return std::make_shared<WorkerGateway>(workers, queueSize, std::move(parse), std::move(sink), std::move(onError));
}

}  // namespace orvex::link

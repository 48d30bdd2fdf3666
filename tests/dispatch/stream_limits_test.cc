// Flow control between node links and the readers of tunnels and runs: a
// reader that falls behind never holds up its node's link, the streams lose
// nothing while their readers keep up, and every stream ends with a terminal
// frame or event that says why.

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_node.h"
#include "common/wait.h"

namespace orvex::dispatch {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;
using base::ChanStatus;
using testing::TestEdge;
using testing::TestNode;

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// An event-driven reader of a queue: woken by the queue's notify function,
// it drains with TryTake on the test's thread, the way an event-driven HTTP
// front end reads. The notify function may still run after SetNotify(nullptr)
// returns, so what it touches is held by shared ownership.
template <class T>
class notifyReader {
 public:
  explicit notifyReader(std::shared_ptr<base::Chan<T>> q) : q_(std::move(q)) {
    q_->SetNotify([w = wake_] {
      std::lock_guard lk(w->mu);
      w->woken = true;
      w->cv.notify_one();
    });
  }
  ~notifyReader() { q_->SetNotify(nullptr); }

  // Reads until stop(value) holds (true: that value ended the stream), the
  // queue is closed and drained (true) or the time-out (false).
  template <class Stop>
  bool readUntil(Stop stop, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      T v;
      ChanStatus st;
      while ((st = q_->TryTake(v)) == ChanStatus::kOk) {
        got.push_back(v);
        if (stop(v)) return true;
      }
      if (st == ChanStatus::kClosed) return true;
      std::unique_lock lk(wake_->mu);
      if (!wake_->cv.wait_until(lk, deadline, [&] { return wake_->woken; })) return false;
      wake_->woken = false;
    }
  }

  std::vector<T> got;

 private:
  struct wake {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  std::shared_ptr<base::Chan<T>> q_;
  std::shared_ptr<wake> wake_ = std::make_shared<wake>();
};

// One node "n1" whose provider "p1" (capacity 4) serves the catalog model
// "llama"; tunnels and runs are answered by the test.
class StreamLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = edge_.addNode({.nodeID = "n1", .runMode = TestNode::RunMode::kHold,
                           .tunnelMode = TestNode::TunnelMode::kHold});
    config::AdaptersConf adapters;
    config::VllmInstanceConf inst;
    inst.Name = "vllm-a";
    inst.Enabled = true;
    adapters.VllmInstances.push_back(inst);
    auto store = testing::makeStore(
        {testing::makeRecord("n1", {testing::makeProvider("p1", "vllm", "vllm-a", {"llama-served"}, 4)}, adapters)});
    edge_.svc->SetRuntimeConfig(store, {testing::makeCatalogEntry("llama", {{"p1", "llama-served"}})}, {});
  }

  SubmitProviderTunnelRequest pooledTunnel(const std::string& runID) {
    SubmitProviderTunnelRequest req;
    req.RunID = runID;
    req.ModelGroupKey = "llama";
    req.ProviderPool = true;
    req.Method = "POST";
    req.Path = "/v1/completions";
    return req;
  }
  SubmitProviderTunnelRequest directTunnel(const std::string& runID) {
    SubmitProviderTunnelRequest req;
    req.NodeRef = "n1";
    req.RunID = runID;
    req.Adapter = "vllm";
    req.Target = "m";
    return req;
  }
  SubmitRunRequest directRun(const std::string& runID) {
    SubmitRunRequest req;
    req.NodeRef = "n1";
    req.RunID = runID;
    req.Adapter = "cli";
    req.Prompt = "p";
    return req;
  }
  int64_t inFlight() {
    auto r = edge_.svc->queue()->resourceState("n1", "p1");
    return r ? r->inFlight : 0;
  }
  std::shared_ptr<ProviderTunnelResult> open(const SubmitProviderTunnelRequest& req) {
    auto t = edge_.svc->SubmitProviderTunnel(base::Context::Background(), req);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : nullptr;
  }
  static std::string reasonOf(const std::shared_ptr<ProviderTunnelResult>& t) {
    return static_cast<ProviderTunnelHandle&>(*t).releaseReason();
  }

  TestEdge edge_;
  std::unique_ptr<TestNode> node_;
};

// ---- Tunnels ----

// A tunnel whose reader stalls while the node sends more than the watermark
// (and more frames than any frame queue held before) does not delay another
// tunnel or a run on the same link; it ends with the ERROR frame, its lease
// is released with its own reason, the node gets a cancel, and it is counted.
TEST_F(StreamLimitsTest, AStalledTunnelReaderDoesNotHoldUpTheOthersOnItsLink) {
  auto slow = open(pooledTunnel("slow"));
  auto fast = open(directTunnel("fast"));
  auto run = edge_.svc->SubmitRun(base::Context::Background(), directRun("r1"));
  ASSERT_TRUE(slow && fast && run.ok());
  ASSERT_TRUE(node_->waitTunnels(2));
  EXPECT_EQ(inFlight(), 1);

  constexpr int kSlowFrames = 10000;  // 10 MB of bodies, beyond the 4 MiB watermark
  const std::string body(1000, 'x');
  std::thread sender([&] {
    for (int i = 0; i < kSlowFrames; ++i) {
      if (!node_->sendFrame("slow", i, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, body).ok()) return;
    }
    (void)node_->sendFrame("fast", 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "", 200);
    (void)node_->sendFrame("fast", 1, orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
    (void)node_->sendRunEvent("r1", "complete");
  });
  const auto fastFrames = testing::readTunnel(*fast, 20s);
  const auto runEvents = testing::readRunUntilTerminal(**run, 20s);
  EXPECT_EQ(fastFrames.size(), 2u);
  EXPECT_EQ(runEvents, (std::vector<std::string>{"complete"}));
  if (fastFrames.size() != 2u) slow->Close();  // lets a blocked link go on, so that the sender ends
  sender.join();

  const auto slowFrames = testing::readTunnel(*slow, 5s);
  ASSERT_FALSE(slowFrames.empty());
  ASSERT_LT(slowFrames.size(), static_cast<size_t>(kSlowFrames));
  for (size_t i = 0; i + 1 < slowFrames.size(); ++i) ASSERT_EQ(slowFrames[i]->sequence(), static_cast<int64_t>(i));
  const auto& last = *slowFrames.back();
  EXPECT_EQ(last.kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(last.error(), "the client did not keep up with the stream");
  EXPECT_EQ(last.tunnel_id(), "slow-tunnel");
  EXPECT_EQ(reasonOf(slow), "tunnel-reader-behind");
  EXPECT_EQ(inFlight(), 0);
  ASSERT_TRUE(node_->waitCancels(1));
  EXPECT_EQ(node_->cancels()[0].run_id(), "slow");
  EXPECT_EQ(node_->cancels()[0].action(), orvex::CANCEL_ACTION_CANCEL_RUN);
  const auto stats = edge_.svc->GetStreamStats();
  EXPECT_EQ(stats.TunnelsReaderBehind, 1u);
  EXPECT_EQ(stats.ReaderBehindCancels, 1u);
  EXPECT_EQ(stats.RunStreamsReaderBehind, 0u);
  slow->Close();
  fast->Close();
  (*run)->Close();
}

// The watermark is the service's (SetStreamLimits) unless the request sets
// its own.
TEST_F(StreamLimitsTest, TheWatermarkComesFromTheServiceOrTheRequest) {
  EXPECT_EQ(edge_.svc->GetStreamLimits().TunnelWatermarkBytes, kDefaultTunnelWatermarkBytes);
  EXPECT_EQ(edge_.svc->GetStreamLimits().RunEventWatermarkBytes, events::kDefaultRunStreamMaxBytes);
  edge_.svc->SetStreamLimits({.TunnelWatermarkBytes = 20000, .RunEventWatermarkBytes = 30000});
  EXPECT_EQ(edge_.svc->GetStreamLimits().TunnelWatermarkBytes, 20000u);
  EXPECT_EQ(edge_.svc->GetStreamLimits().RunEventWatermarkBytes, 30000u);
  EXPECT_EQ(edge_.bus->RunStreamMaxBytes(), 30000u);

  auto bodyFrame = [](const std::string& tunnelID, int seq) {
    auto f = std::make_shared<orvex::ProviderTunnelFrame>();
    f->set_tunnel_id(tunnelID);
    f->set_sequence(seq);
    f->set_body(std::string(1000, 'x'));
    return f;
  };
  const size_t cost = bodyFrame("service-tunnel", 1)->ByteSizeLong() + kTunnelFrameOverheadBytes;
  const struct {
    const char* runID;  // both tunnel ids have the same length, so their frames count the same
    size_t requestWatermark;
    size_t fits;  // BODY frames queued before the ERROR
  } cases[] = {{"service", 0, 20000 / cost}, {"request", 5000, 5000 / cost}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runID);
    auto req = directTunnel(c.runID);
    req.WatermarkBytes = c.requestWatermark;
    auto t = open(req);
    ASSERT_TRUE(t);
    for (int i = 1; i <= 40; ++i) edge_.svc->RouteProviderTunnelFrame(bodyFrame(std::string(c.runID) + "-tunnel", i));
    const auto frames = testing::readTunnel(*t, 5s);
    ASSERT_EQ(frames.size(), c.fits + 1);
    EXPECT_EQ(frames.back()->error(), "the client did not keep up with the stream");
    t->Close();
  }
  edge_.svc->SetStreamLimits({.TunnelWatermarkBytes = 0, .RunEventWatermarkBytes = 0});  // back to the defaults
  EXPECT_EQ(edge_.svc->GetStreamLimits().TunnelWatermarkBytes, kDefaultTunnelWatermarkBytes);
  EXPECT_EQ(edge_.svc->GetStreamLimits().RunEventWatermarkBytes, events::kDefaultRunStreamMaxBytes);
}

// The lease of a tunnel is released with the reason that really ended it:
// the terminal frame's, also when an event-driven reader closes the handle
// from its notify function the moment it sees that frame (before the frame
// is even fully handed over); "tunnel-closed" only when the caller closed it
// first. The lease is gone by the time the reader sees the terminal frame.
TEST_F(StreamLimitsTest, LeaseReasonsOfCompletedAndAbandonedTunnels) {
  const struct {
    const char* name;
    orvex::ProviderTunnelFrameKind terminal;  // UNSPECIFIED: the caller closes first
    std::string want;
  } cases[] = {
      {"end", orvex::PROVIDER_TUNNEL_FRAME_KIND_END, "tunnel-PROVIDER_TUNNEL_FRAME_KIND_END"},
      {"error", orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR, "tunnel-PROVIDER_TUNNEL_FRAME_KIND_ERROR"},
      {"abandoned", orvex::PROVIDER_TUNNEL_FRAME_KIND_UNSPECIFIED, "tunnel-closed"},
  };
  int round = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i, ++round) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(i));
      const std::string runID = std::string(c.name) + std::to_string(i);
      auto t = open(pooledTunnel(runID));
      ASSERT_TRUE(t);
      ASSERT_TRUE(node_->waitTunnels(static_cast<size_t>(round + 1)));
      auto frames = t->Stream().Frames;
      // The notify function may still run after SetNotify(nullptr) returns:
      // it holds its state by shared ownership, the handle only weakly.
      struct readerState {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<ProviderTunnelFramePtr> got;
        bool ended = false;
        int64_t inFlightAtEnd = -1;
      };
      auto rs = std::make_shared<readerState>();
      std::weak_ptr<ProviderTunnelResult> weakHandle = t;
      // Everything happens inside the notify function, on the link's thread.
      frames->SetNotify([this, rs, frames, weakHandle] {
        ProviderTunnelFramePtr f;
        ChanStatus st;
        while ((st = frames->TryTake(f)) == ChanStatus::kOk) {
          bool closeNow = false;
          {
            std::lock_guard lk(rs->mu);
            rs->got.push_back(f);
            if (isTerminalProviderTunnelFrame(f.get()) && rs->inFlightAtEnd < 0) {
              rs->inFlightAtEnd = inFlight();
              closeNow = true;
            }
          }
          // Closing the queue runs this function again, nested.
          if (auto h = weakHandle.lock(); closeNow && h) h->Close();
        }
        if (st == ChanStatus::kClosed) {
          std::lock_guard lk(rs->mu);
          rs->ended = true;
          rs->cv.notify_all();
        }
      });
      ASSERT_TRUE(node_->sendFrame(runID, 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START, "", 200).ok());
      ASSERT_TRUE(node_->sendFrame(runID, 1, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "b").ok());
      size_t want = 2;
      if (c.terminal != orvex::PROVIDER_TUNNEL_FRAME_KIND_UNSPECIFIED) {
        ASSERT_TRUE(node_->sendFrame(runID, 2, c.terminal, "", 0, "boom").ok());
        want = 3;
      } else {
        ASSERT_TRUE(WaitUntil([&] {
          std::lock_guard lk(rs->mu);
          return rs->got.size() == 2;
        }));
        t->Close();
        // A terminal frame after the caller left changes nothing.
        ASSERT_TRUE(node_->sendFrame(runID, 2, orvex::PROVIDER_TUNNEL_FRAME_KIND_END).ok());
      }
      {
        std::unique_lock lk(rs->mu);
        ASSERT_TRUE(rs->cv.wait_for(lk, 10s, [&] { return rs->ended; }));
        ASSERT_EQ(rs->got.size(), want);
        if (want == 3) {
          EXPECT_EQ(rs->got.back()->kind(), c.terminal);
          EXPECT_EQ(rs->inFlightAtEnd, 0);
        }
      }
      EXPECT_EQ(reasonOf(t), c.want);
      EXPECT_EQ(inFlight(), 0);
      frames->SetNotify(nullptr);
      t->Close();
      EXPECT_EQ(reasonOf(t), c.want);
    }
  }
  EXPECT_EQ(edge_.svc->queue()->liveLeaseCount(), 0u);
}

// An open tunnel costs no thread: many tunnels open at once, each fed and
// read, leave the process's thread count where it was.
TEST_F(StreamLimitsTest, OpenTunnelsCostNoThread) {
  constexpr int kTunnels = 64;
  const size_t before = threadCount();
  std::vector<std::shared_ptr<ProviderTunnelResult>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(open(directTunnel("idle" + std::to_string(i))));
    ASSERT_TRUE(tunnels.back());
  }
  ASSERT_TRUE(node_->waitTunnels(kTunnels));
  for (int i = 0; i < kTunnels; ++i) {
    ASSERT_TRUE(node_->sendFrame("idle" + std::to_string(i), 0, orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY, "x").ok());
  }
  for (auto& t : tunnels) {
    ProviderTunnelFramePtr f;
    ASSERT_EQ(t->Stream().Frames->Take(f, {}, std::chrono::steady_clock::now() + 10s), ChanStatus::kOk);
  }
  EXPECT_LT(threadCount(), before + 8);
  for (auto& t : tunnels) t->Close();
}

// ---- Runs ----

// 50,000 events that the node sends faster than the reader reads all reach
// it, in order, with the terminal event, as long as they fit the limit in
// bytes; the reader is event-driven (notify + TryTake).
TEST_F(StreamLimitsTest, ARunsEventsAllArriveInOrderWhenTheReaderKeepsWithinTheLimit) {
  auto run = edge_.svc->SubmitRun(base::Context::Background(), directRun("chatty"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE(node_->waitRuns(1));
  constexpr int kLines = 50000;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(node_->sendRunEvent("chatty", "delta", "line " + std::to_string(i) + "\n").ok());
  }
  ASSERT_TRUE(node_->sendRunEvent("chatty", "complete").ok());
  // The reader starts only once everything is waiting for it.
  auto events = (*run)->Stream().Events;
  ASSERT_TRUE(WaitUntil([&] { return events->Size() == kLines + 1; }, 30s)) << events->Size();

  notifyReader<events::RunEventPtr> reader(events);
  ASSERT_TRUE(reader.readUntil([](const events::RunEventPtr& ev) { return ev->type() == "complete"; }));
  ASSERT_EQ(reader.got.size(), static_cast<size_t>(kLines + 1));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(reader.got[i]->delta(), "line " + std::to_string(i) + "\n");
  EXPECT_EQ(reader.got.back()->type(), "complete");
  EXPECT_EQ(edge_.svc->GetStreamStats().RunStreamsReaderBehind, 0u);
  EXPECT_EQ(edge_.bus->Stats().DroppedRunEvents, 0u);
  (*run)->Close();
}

// A reader that falls further behind gets the events that fit, then the
// closing "error" event and the end of the queue; the run is cancelled on
// its node and the overflow counted. The node's own end of the run still
// frees its slot.
TEST_F(StreamLimitsTest, ARunWhoseReaderFallsBehindEndsWithAnErrorEventAndIsCancelled) {
  edge_.svc->SetStreamLimits({.RunEventWatermarkBytes = 16 * 1024});
  SubmitRunRequest req;
  req.RunID = "flood";
  req.ModelGroupKey = "llama";
  req.ProviderPool = true;
  req.Prompt = "p";
  auto run = edge_.svc->SubmitRun(base::Context::Background(), req);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  ASSERT_TRUE(node_->waitRuns(1));
  EXPECT_EQ(inFlight(), 1);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(node_->sendRunEvent("flood", "delta", std::string(100, 'x')).ok());

  auto events = (*run)->Stream().Events;
  ASSERT_TRUE(WaitUntil([&] { return events->Closed(); }));
  ASSERT_TRUE(node_->waitCancels(1));
  EXPECT_EQ(node_->cancels()[0].run_id(), "flood");
  EXPECT_EQ(node_->cancels()[0].action(), orvex::CANCEL_ACTION_CANCEL_RUN);

  notifyReader<events::RunEventPtr> reader(events);
  ASSERT_TRUE(reader.readUntil([](const events::RunEventPtr&) { return false; }));
  // About 180 bytes each: some 90 fit 16 KiB.
  ASSERT_GT(reader.got.size(), 50u);
  ASSERT_LT(reader.got.size(), 150u);
  for (size_t i = 0; i + 1 < reader.got.size(); ++i) EXPECT_EQ(reader.got[i]->type(), "delta");
  const auto& last = *reader.got.back();
  EXPECT_EQ(last.type(), "error");
  EXPECT_EQ(last.error(), "the client did not keep up with the run's events");
  EXPECT_EQ(last.run_id(), "flood");
  const auto stats = edge_.svc->GetStreamStats();
  EXPECT_EQ(stats.RunStreamsReaderBehind, 1u);
  EXPECT_EQ(stats.ReaderBehindCancels, 1u);
  EXPECT_EQ(stats.TunnelsReaderBehind, 0u);

  // The node ends the run as cancelled: its slot is freed.
  EXPECT_EQ(inFlight(), 1);
  ASSERT_TRUE(node_->sendRunEvent("flood", "cancelled").ok());
  ASSERT_TRUE(WaitUntil([&] { return inFlight() == 0; }));
  (*run)->Close();
}

}  // namespace
}  // namespace orvex::dispatch

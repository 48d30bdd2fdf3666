/*
 * Exercises the gateway that decodes inbound frames on several workers and hands the results on in
 * arrival order. The first tests drive a bare gateway: Submit feeds numbered frames to a bounded
 * queue, workers decode them, and a shared log records what reaches the frame and error sinks. The
 * next ones put a gateway on a link and check ordering, request completion, closing on a bad frame
 * and the numbering a custom gateway sees. The last one refuses thread creation partway and
 * expects an exception, with the link still usable.
 */
#include "orvex/link/inbound_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "link_test_util.h"
#include "orvex/link/communicator.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;
using testing::ClientPair;
using testing::RawPeer;
using testing::Recorder;

// An envelope payload naming its own position.
std::string Payload(int64_t seq) {
  quarn::PacketBase pb;
  pb.set_typename_("orvex.RunEvent");
  // The nonce repeats the sequence number, so a log entry such as "frame 5 orvex.RunEvent 5" shows
  // that number and content stayed together.
  pb.set_nonce(static_cast<int32_t>(seq));
  pb.set_data(testing::Event(std::to_string(seq)).SerializeAsString());
  return pb.SerializeAsString();
}

// One log for frames and errors, in delivery order.
struct Log {
  // Both sinks write here, so the position of an error among the frames can be checked. The sinks
  // capture this, which is why the tests declare the log before the gateway.
  Recorder<std::string> entries;
  FrameSink Sink() {
    return [this](DecodedFrame f) {
      entries.Add(fmt::format("frame {} {} {}", f.Seq, f.TypeName, f.IncomingNonce));
    };
  }
  FrameErrorSink OnError() {
    return [this](const base::Error& e) { entries.Add("error " + e.Message()); };
  }
};

TEST(WorkerGateway, RestoresArrivalOrderWhateverTheDecodingTimes) {
  Log log;
  // Earlier frames take longer to decode, so workers finish out of order.
  auto gw = newWorkerGateway(
      4, 8,
      [](std::string_view raw) {
        auto pb = decodePacketBase(raw);
        // Frame 1 sleeps 200 * 7 = 1400 microseconds and frame 7 only 200, while frame 8 starts
        // the next round with 1600.
        if (pb.ok()) std::this_thread::sleep_for(std::chrono::microseconds(200 * (8 - pb->nonce() % 8)));
        return pb;
      },
      log.Sink(), log.OnError());
  EXPECT_EQ(gw->Workers(), 4);
  constexpr int kFrames = 64;
  // 64 frames are far more than the queue of 8 holds, so Submit may block here until the workers
  // catch up.
  for (int64_t seq = 1; seq <= kFrames; ++seq) gw->Submit(InboundFrame{seq, Payload(seq)});
  ASSERT_TRUE(log.entries.WaitSize(kFrames));
  auto items = log.entries.Items();
  for (int64_t seq = 1; seq <= kFrames; ++seq) {
    EXPECT_EQ(items[seq - 1], fmt::format("frame {} orvex.RunEvent {}", seq, seq));
  }
  gw->Close();
}

TEST(WorkerGateway, AFailedFrameReportsItsErrorInItsPlace) {
  Log log;
  auto gw = newWorkerGateway(3, 0, decodePacketBase, log.Sink(), log.OnError());
  // A requested queue size of 0 selects the default of 64.
  EXPECT_EQ(gw->QueueSize(), 64u);
  gw->Submit(InboundFrame{1, Payload(1)});
  gw->Submit(InboundFrame{2, "\x0a\x7fnot an envelope"});
  gw->Submit(InboundFrame{3, Payload(3)});
  ASSERT_TRUE(log.entries.WaitSize(3));
  // The error text carries no sequence number; only its place between frames 1 and 3 shows that it
  // was reported in order.
  EXPECT_EQ(log.entries.Items(),
            (std::vector<std::string>{"frame 1 orvex.RunEvent 1",
                                      "error cannot parse quarn.PacketBase: invalid wire-format data",
                                      "frame 3 orvex.RunEvent 3"}));
  gw->Close();
}

TEST(WorkerGateway, ZeroWorkersMeansOnePerProcessor) {
  Log log;
  auto gw = newWorkerGateway(0, 0, decodePacketBase, log.Sink(), nullptr);
  EXPECT_EQ(gw->Workers(), processorCount());
  EXPECT_GE(processorCount(), 1);
  EXPECT_EQ(gw->QueueSize(), 64u);
  // Errors without an error sink are dropped; later frames still flow.
  gw->Submit(InboundFrame{1, "\xff"});
  gw->Submit(InboundFrame{2, Payload(2)});
  // Frame 2 can arrive only if the failed frame 1 still counts as finished; otherwise ordered
  // delivery would wait for it forever.
  ASSERT_TRUE(log.entries.WaitSize(1));
  EXPECT_EQ(log.entries.Items()[0], "frame 2 orvex.RunEvent 2");
}

TEST(WorkerGateway, CloseReturnsAtOnceAndFreesABlockedSubmit) {
  base::Signal decoding;
  base::Signal release;
  Log log;
  // One worker and a queue of one make the state exact: frame 1 sits in the decoder, frame 2 fills
  // the queue and frame 3 has to block.
  auto gw = newWorkerGateway(
      1, 1,
      [&](std::string_view raw) {
        decoding.Raise();
        release.Wait();
        return decodePacketBase(raw);
      },
      log.Sink(), log.OnError());
  gw->Submit(InboundFrame{1, Payload(1)});  // taken by the worker, which blocks
  // Frame 1 must have left the queue before frame 2 is submitted, or that Submit would block the
  // test itself.
  ASSERT_TRUE(decoding.WaitFor(5s));
  gw->Submit(InboundFrame{2, Payload(2)});  // fills the job queue
  auto blocked = std::async(std::launch::async, [&] { gw->Submit(InboundFrame{3, Payload(3)}); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

  const auto start = std::chrono::steady_clock::now();
  gw->Close();
  // release is not raised yet, so a Close that joined the worker would hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the worker is still decoding
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  gw->Submit(InboundFrame{4, Payload(4)});  // after Close: dropped at once
  // The collector has to finish even though the worker is still stuck in the decoder.
  ASSERT_TRUE(gw->CollectorDone().WaitFor(5s));
  release.Raise();
  // The decoder refers to signals on this stack, so the test waits for the worker to get out
  // before they are destroyed.
  ASSERT_TRUE(testing::WaitUntil([&] { return gw->Running() == 0; }));
  EXPECT_EQ(log.entries.Size(), 0u);  // what was in flight is dropped
}

// ---------------------------------------------------------------------------
// The gateway on a link.

TEST(LinkGateway, MessagesStayInOrderAndResponsesCompleteTheirRequests) {
  auto p = ClientPair::Make();
  p.a->EnableInboundGateway(3, 4);
  p.b->EnableInboundGateway(0, 0);
  AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
      *p.b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
        orvex::NodeCommandResponse res;
        res.set_request_id(r.request_id());
        return res;
      });
  Recorder<std::string> got;
  AddListenerTyped<orvex::ProviderTunnelFrame>(*p.a, [&](const auto& f) { got.Add(f->tunnel_id()); });

  // The tunnel frames flow towards p.a while it is also waiting for responses, so its gateway
  // handles both kinds interleaved.
  std::thread sender([&] {
    for (int i = 0; i < 300; ++i) {
      orvex::ProviderTunnelFrame f;
      f.set_tunnel_id(std::to_string(i));
      // Body sizes cycle from 0 to 30000 bytes, which makes decoding times uneven and gives the
      // workers a chance to overtake each other.
      f.set_body(std::string((i % 7) * 5000, 'x'));
      ASSERT_TRUE(p.b->Send(f).ok());
    }
  });
  for (int i = 0; i < 20; ++i) {
    orvex::NodeCommandRequest req;
    req.set_request_id(std::to_string(i));
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p.a, req, 5s);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ((*res)->request_id(), req.request_id());
  }
  sender.join();
  ASSERT_TRUE(got.WaitSize(300));
  auto items = got.Items();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(items[i], std::to_string(i));
}

TEST(LinkGateway, UndecodableFrameClosesTheLinkAfterTheFramesBeforeIt) {
  auto peer = RawPeer::Make();
  peer.client->EnableInboundGateway(2, 2);
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunEvent>(*peer.client, [&](const auto& ev) { got.Add(ev->run_id()); });
  Recorder<std::string> reasons;
  peer.client->AddDisconnectListener([&](const auto& c) {
    auto info = c->DisconnectInfo();
    reasons.Add(info.Reason + ": " + info.Error);
  });
  // One write puts all three frames on the wire together. The last is valid, so its absence shows
  // that delivery stopped at the bad frame and not for lack of input.
  peer.Write(testing::Frame(testing::Envelope(testing::Event("before"))) + testing::Frame("\x0a\x60garbage") +
             testing::Frame(testing::Envelope(testing::Event("after"))));
  ASSERT_TRUE(reasons.WaitSize(1));
  EXPECT_EQ(reasons.Items()[0],
            "tcp_packet_parse_error: cannot parse quarn.PacketBase: invalid wire-format data");
  // Nothing after the bad frame is delivered ("before" may have been, unless
  // the close dropped it from the inbound queue first).
  for (const auto& item : got.Items()) EXPECT_EQ(item, "before");
}

TEST(LinkGateway, AttachedGatewayGetsNumberedFramesAndIsClosedWithTheLink) {
  // Stands in for the worker gateway without decoding or forwarding anything, so the test sees
  // exactly what the link passes to it.
  class Capture : public InboundGateway {
   public:
    void Submit(InboundFrame f) override { seqs.Add(f.Seq); }
    void Close() override { closed++; }
    Recorder<int64_t> seqs;
    std::atomic<int> closed{0};
  };
  auto capture = std::make_shared<Capture>();
  auto peer = RawPeer::Make();
  peer.client->AttachInboundGateway(capture);
  for (int i = 0; i < 3; ++i) peer.Write(testing::Frame(testing::Envelope(testing::Event("x"))));
  ASSERT_TRUE(capture->seqs.WaitSize(3));
  // The link numbers its frames from 1, without gaps.
  EXPECT_EQ(capture->seqs.Items(), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(peer.client->Close().ok());
  // Checked right after the link's Close returns: the gateway must already have been closed by
  // then, and exactly once.
  EXPECT_EQ(capture->closed.load(), 1);
}

}  // namespace
}  // namespace orvex::link

namespace orvex::link {
namespace {

TEST(WorkerGateway, ARefusedThreadUnwindsTheGatewayWithAnError) {
  // Three workers are requested, yet even three allowed threads end in an exception, so the
  // gateway needs at least one more. Each value makes the constructor fail with a different number
  // of threads already running, which must be ended before the exception gets out.
  for (int allowed : {0, 1, 2, 3}) {
    SCOPED_TRACE(fmt::format("{} threads started before the refusal", allowed));
    testing::Watchdog dog("gateway with a refused thread");
    Log log;
    testing::ThreadRefusal refusal([allowed](int n) { return n <= allowed; });
    EXPECT_THROW((void)newWorkerGateway(3, 0, decodePacketBase, log.Sink(), log.OnError()), std::system_error);
  }
  // A link whose gateway is refused goes on without one.
  auto p = testing::ClientPair::Make();
  {
    // The link is built beforehand, so the refusal hits the gateway's threads: one may start, the
    // second is refused. The inner scope lifts the refusal before the link is used again.
    testing::ThreadRefusal refusal([](int n) { return n <= 1; });
    EXPECT_THROW(p.b->EnableInboundGateway(2, 4), std::system_error);
  }
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto& ev) { got.Add(ev->run_id()); });
  ASSERT_TRUE(p.a->Send(testing::Event("after")).ok());
  // Delivery here shows that the failed call left no half-built gateway in the receiving path.
  ASSERT_TRUE(got.WaitSize(1));
  EXPECT_EQ(got.Items()[0], "after");
}

}  // namespace
}  // namespace orvex::link

#include "orvex/link/base_client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include "link_test_util.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;
using testing::ClientPair;
using testing::RawPeer;
using testing::Recorder;

// True when fd has bytes to read within the bound.
bool Readable(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

// ---------------------------------------------------------------------------
// Close, disconnect information and disconnect listeners.

TEST(LinkLifecycle, OpenLinkReportsUnknown) {
  auto p = ClientPair::Make();
  auto info = p.a->DisconnectInfo();
  EXPECT_EQ(info.Reason, "unknown");
  EXPECT_EQ(info.Error, "");
  EXPECT_TRUE(p.a->IsAlive());
}

TEST(LinkLifecycle, LocalCloseNotifiesEachListenerOnceInOrderWithTheClient) {
  auto p = ClientPair::Make();
  Recorder<std::string> calls;
  const auto closer = std::this_thread::get_id();
  std::atomic<bool> onCloserThread{true};
  for (const char* name : {"first", "second", "third"}) {
    p.a->AddDisconnectListener([&, name, expected = p.a.get()](const std::shared_ptr<TcpClient>& c) {
      EXPECT_EQ(c.get(), expected);
      if (std::this_thread::get_id() != closer) onCloserThread = false;
      calls.Add(name);
    });
  }
  ASSERT_TRUE(p.a->Close().ok());
  EXPECT_EQ(calls.Items(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(onCloserThread.load());
  EXPECT_EQ(p.a->DisconnectInfo().Reason, "local_close");
  EXPECT_FALSE(p.a->IsAlive());
  EXPECT_TRUE(base::Is(p.a->Send(testing::Event("x")).error(), ErrNotConnected));

  // A listener added now hears the recorded end at once; a second close
  // does nothing (nobody is called again).
  p.a->AddDisconnectListener([&](const auto&) { calls.Add("late"); });
  EXPECT_EQ(calls.Size(), 4u);
  EXPECT_TRUE(p.a->Close().ok());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.Items(), (std::vector<std::string>{"first", "second", "third", "late"}));
  EXPECT_EQ(p.a->DisconnectInfo().Reason, "local_close");

  // The far end sees the stream end.
  ASSERT_TRUE(testing::WaitUntil([&] { return !p.b->IsAlive(); }));
  EXPECT_EQ(p.b->DisconnectInfo().Reason, "remote_closed");
  EXPECT_EQ(p.b->DisconnectInfo().Error, "EOF");
}

TEST(LinkLifecycle, FirstReasonWinsAndALaterCloseRunsNoSecondShutdown) {
  auto peer = RawPeer::Make();
  Recorder<std::string> calls;
  peer.client->AddDisconnectListener([&](const auto& c) { calls.Add(c->DisconnectInfo().Reason); });
  peer.CloseRaw();
  ASSERT_TRUE(calls.WaitSize(1));
  EXPECT_TRUE(peer.client->Close().ok());
  EXPECT_EQ(calls.Items(), std::vector<std::string>{"remote_closed"});
  auto info = peer.client->DisconnectInfo();
  EXPECT_EQ(info.Reason, "remote_closed");
  EXPECT_EQ(info.Error, "EOF");
}

TEST(LinkLifecycle, LocalCloseRecordsNoErrorFromItsOwnReader) {
  // The reader's read fails on the stream this side closed; that is part of
  // the close, not a second fault.
  auto p = ClientPair::Make();
  ASSERT_TRUE(p.a->Close().ok());
  std::this_thread::sleep_for(50ms);
  auto info = p.a->DisconnectInfo();
  EXPECT_EQ(info.Reason, "local_close");
  EXPECT_EQ(info.Error, "");
}

TEST(LinkLifecycle, RemovedListenersAreNotCalled) {
  auto p = ClientPair::Make();
  std::atomic<int> calls{0};
  p.a->AddDisconnectListener([&](const auto&) { calls++; });
  p.a->AddDisconnectListener([&](const auto&) { calls++; });
  p.a->RemoveDisconnectListeners();
  ASSERT_TRUE(p.a->Close().ok());
  EXPECT_EQ(calls.load(), 0);
}

TEST(LinkLifecycle, ConcurrentClosesRunTheSequenceOnce) {
  for (int round = 0; round < 20; ++round) {
    auto p = ClientPair::Make();
    std::atomic<int> calls{0};
    p.a->AddDisconnectListener([&](const auto&) { calls++; });
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { (void)p.a->Close(); });
    (void)p.b->Close();  // and the far end at the same time
    for (auto& t : closers) t.join();
    EXPECT_EQ(calls.load(), 1);
    // Whichever came first: the local close or the far end's.
    const std::string reason = p.a->DisconnectInfo().Reason;
    EXPECT_TRUE(reason == "local_close" || reason == "remote_closed") << round << ": " << reason;
  }
}

TEST(LinkLifecycle, DisconnectListenerMayUseTheClient) {
  auto peer = RawPeer::Make();
  std::promise<std::string> seen;
  peer.client->AddDisconnectListener([&](const std::shared_ptr<TcpClient>& c) {
    // Sending on an ended link fails cleanly; closing again is harmless.
    base::Status st = c->Send(testing::Event("x"));
    (void)c->Close();
    seen.set_value(st.ok() ? "sent" : st.error().Message());
  });
  peer.CloseRaw();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(testing::kEventually), std::future_status::ready);
  EXPECT_EQ(f.get(), "not connected");
}

// ---------------------------------------------------------------------------
// Heartbeat.

TEST(LinkHeartbeat, DisabledHeartbeatSendsNothingAndNeverTimesOut) {
  auto peer = RawPeer::Make(testing::TestParsers(), /*interval=*/0, /*wait=*/1);
  EXPECT_FALSE(Readable(peer.fd, 1200ms));
  EXPECT_TRUE(peer.client->IsAlive());
}

TEST(LinkHeartbeat, SilentPeerGetsOneHeartbeatThenTheLinkTimesOut) {
  const auto start = std::chrono::steady_clock::now();  // before the link arms its idle timer
  auto peer = RawPeer::Make(testing::TestParsers(), /*interval=*/1, /*wait=*/1);
  Recorder<std::string> reasons;
  peer.client->AddDisconnectListener([&](const auto& c) { reasons.Add(c->DisconnectInfo().Reason); });

  auto hb = peer.Read();  // the peer reads but never writes
  const auto sentAfter = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->typename_(), "quarn.HeartBeat");
  EXPECT_GT(hb->nonce(), 0);
  EXPECT_GE(sentAfter, 900ms);

  EXPECT_FALSE(peer.Read());  // nothing more: the link closes its end
  const auto closedAfter = std::chrono::steady_clock::now() - start;
  EXPECT_GE(closedAfter, 1900ms);
  EXPECT_LT(closedAfter, 8s);
  ASSERT_TRUE(reasons.WaitSize(1));
  EXPECT_EQ(reasons.Items()[0], "heartbeat_timeout");
  EXPECT_EQ(peer.client->DisconnectInfo().Error, "no heartbeat response within 1s");
}

TEST(LinkHeartbeat, TwoEndsRunningHeartbeatsStayOpenWhileIdle) {
  auto p = ClientPair::Make(/*interval=*/1, /*wait=*/1);
  std::atomic<int> seenByA{0};
  std::atomic<int> seenByB{0};
  p.a->AddListener("quarn.HeartBeat", [&](const MessagePtr&) { seenByA++; });
  p.b->AddListener("quarn.HeartBeat", [&](const MessagePtr&) { seenByB++; });
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(p.a->IsAlive());
  EXPECT_TRUE(p.b->IsAlive());
  EXPECT_GT(seenByA.load() + seenByB.load(), 1);
  EXPECT_EQ(p.a->DisconnectInfo().Reason, "unknown");
}

TEST(LinkHeartbeat, AnyReceivedFrameCountsAsASignOfLife) {
  // The peer never answers heartbeats but keeps sending messages more often
  // than the interval: the link sends no heartbeat and stays open.
  auto peer = RawPeer::Make(testing::TestParsers(), /*interval=*/1, /*wait=*/1);
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    int i = 0;
    while (!stop) {
      peer.Write(testing::Frame(testing::Envelope(testing::Event(std::to_string(i++)))));
      std::this_thread::sleep_for(250ms);
    }
  });
  EXPECT_FALSE(Readable(peer.fd, 2000ms));
  stop = true;
  chatter.join();
  EXPECT_TRUE(peer.client->IsAlive());
  // Once the chatter stops, the heartbeat comes after one idle interval.
  auto hb = peer.Read();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->typename_(), "quarn.HeartBeat");
}

TEST(LinkHeartbeat, AnAnswerKeepsTheLinkOpenAndAPeersHeartbeatIsAnswered) {
  auto peer = RawPeer::Make(testing::TestParsers(), /*interval=*/1, /*wait=*/1);
  // Answer the link's heartbeats twice.
  for (int i = 0; i < 2; ++i) {
    auto hb = peer.Read();
    ASSERT_TRUE(hb);
    ASSERT_EQ(hb->typename_(), "quarn.HeartBeat");
    peer.Write(testing::Frame(testing::Envelope(quarn::HeartBeat(), 100 + i)));
  }
  EXPECT_TRUE(peer.client->IsAlive());

  // A heartbeat of the peer's own (no heartbeat of the link is waiting):
  // answered with one heartbeat. The link's next heartbeat is due about
  // a second after the answer above, so an immediate reply is the answer.
  peer.Write(testing::Frame(testing::Envelope(quarn::HeartBeat(), 200)));
  ASSERT_TRUE(Readable(peer.fd, 500ms));
  auto answer = peer.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->typename_(), "quarn.HeartBeat");
  EXPECT_EQ(answer->responsenonce(), 0);
}

TEST(LinkHeartbeat, OnlyTheLinksOwnHeartbeatTypeIsAnswered) {
  auto peer = RawPeer::Make(testing::TestParsers(), /*interval=*/0, /*wait=*/0);
  orvex::Heartbeat appLevel;
  appLevel.set_timestamp(1);
  peer.Write(testing::Frame(testing::Envelope(appLevel, 5)));
  EXPECT_FALSE(Readable(peer.fd, 300ms));
  peer.Write(testing::Frame(testing::Envelope(quarn::HeartBeat(), 6)));
  ASSERT_TRUE(Readable(peer.fd, 5000ms));
  auto answer = peer.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->typename_(), "quarn.HeartBeat");
}

}  // namespace
}  // namespace orvex::link

namespace orvex::link {
namespace {

// ---------------------------------------------------------------------------
// Closing links from each other's disconnect listeners.

TEST(LinkLifecycle, LinksClosingEachOtherInACycleDoNotDeadlock) {
  for (int n : {2, 3}) {
    SCOPED_TRACE(fmt::format("{} links in a cycle", n));
    testing::Watchdog dog("links closing each other");
    std::vector<ClientPair> pairs;
    for (int i = 0; i < n; ++i) pairs.push_back(ClientPair::Make());
    Recorder<int> closed;
    for (int i = 0; i < n; ++i) {
      // Link i's listener closes link i+1; the last closes the first again.
      auto next = pairs[static_cast<size_t>((i + 1) % n)].a;
      pairs[static_cast<size_t>(i)].a->AddDisconnectListener([&closed, i, next](const auto&) {
        closed.Add(i);
        EXPECT_TRUE(next->Close().ok());
      });
    }
    EXPECT_TRUE(pairs[0].a->Close().ok());
    std::vector<int> want;
    for (int i = 0; i < n; ++i) want.push_back(i);
    EXPECT_EQ(closed.Items(), want);
    for (auto& p : pairs) EXPECT_EQ(p.a->DisconnectInfo().Reason, "local_close");
  }
}

TEST(LinkLifecycle, DisconnectListenerAddedAfterTheEndIsCalledAtOnce) {
  auto p = ClientPair::Make();
  ASSERT_TRUE(p.a->Close().ok());
  std::thread::id calledOn;
  std::string reason;
  p.a->AddDisconnectListener([&](const std::shared_ptr<TcpClient>& c) {
    calledOn = std::this_thread::get_id();
    reason = c->DisconnectInfo().Reason;
    EXPECT_EQ(c, p.a);
  });
  EXPECT_EQ(calledOn, std::this_thread::get_id());
  EXPECT_EQ(reason, "local_close");
  // One added while the link was open and one added after: each once.
  Recorder<std::string> calls;
  auto q = ClientPair::Make();
  q.a->AddDisconnectListener([&](const auto&) { calls.Add("before"); });
  ASSERT_TRUE(q.a->Close().ok());
  q.a->AddDisconnectListener([&](const auto&) { calls.Add("after"); });
  ASSERT_TRUE(q.a->Close().ok());
  EXPECT_EQ(calls.Items(), (std::vector<std::string>{"before", "after"}));
}

// ---------------------------------------------------------------------------
// A heartbeat time-out when no thread can be had for the close.

TEST(LinkHeartbeat, TimeOutWithoutAThreadForTheCloseStillClosesTheLink) {
  testing::Watchdog dog("heartbeat time-out with refused threads");
  auto peer = RawPeer::Make(testing::TestParsers(), /*interval=*/1, /*wait=*/1);
  Recorder<std::string> reasons;
  peer.client->AddDisconnectListener([&](const auto& c) { reasons.Add(c->DisconnectInfo().Reason); });
  auto hb = peer.Read();  // the heartbeat went out (its writer thread runs); never answered
  ASSERT_TRUE(hb);
  {
    testing::ThreadRefusal refuseAll([](int) { return false; });
    EXPECT_FALSE(peer.Read());  // the link closes its end
    ASSERT_TRUE(reasons.WaitSize(1));
    EXPECT_GE(refuseAll.Starts(), 1);  // the closer thread was asked for
  }
  EXPECT_EQ(reasons.Items(), std::vector<std::string>{"heartbeat_timeout"});
  EXPECT_EQ(peer.client->DisconnectInfo().Error, "no heartbeat response within 1s");
  EXPECT_FALSE(peer.client->IsAlive());
  EXPECT_TRUE(base::Is(peer.client->Send(testing::Event("x")).error(), ErrNotConnected));
}

}  // namespace
}  // namespace orvex::link

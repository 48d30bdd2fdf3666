// Sends that never wait (SendAsync written at once on an idle link, the rest
// of a frame the socket took in part carried to the writer) and listeners
// that run on the reader thread.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link_test_util.h"
#include "orvex/base/chan.h"
#include "orvex/base/signal.h"
#include "orvex/link/tcp_client.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testing::Recorder;

TEST(SendAsyncNow, AnIdleLinkWritesOnTheSendersThreadBeforeReturning) {
  auto peer = RawPeer::Make();
  const auto self = std::this_thread::get_id();
  std::thread::id doneOn;
  bool doneBeforeReturn = false;
  bool returned = false;
  peer.client->SendAsync(testing::Event("now"), [&](const base::Status& st) {
    EXPECT_TRUE(st.ok());
    doneOn = std::this_thread::get_id();
    doneBeforeReturn = !returned;
  });
  returned = true;
  EXPECT_TRUE(doneBeforeReturn);
  EXPECT_EQ(doneOn, self);
  auto env = peer.Read();
  ASSERT_TRUE(env.has_value());
  orvex::RunEvent ev;
  ASSERT_TRUE(ev.ParseFromString(env->data()));
  EXPECT_EQ(ev.run_id(), "now");
}

// Envelopes queued together on an idle link are written by the sender's
// thread before the call returns, in order, each completion run once.
TEST(SendAsyncNow, EnvelopesQueuedTogetherLeaveInOrderFromTheSender) {
  auto peer = RawPeer::Make();
  std::vector<Communicator::PendingEnvelope> batch;
  std::vector<std::string> doneOrder;
  for (const char* id : {"e1", "e2", "e3"}) {
    auto env = peer.client->Envelope(testing::Event(id));
    ASSERT_TRUE(env.ok());
    batch.emplace_back(std::move(*env), [&doneOrder, id](const base::Status& st) {
      EXPECT_TRUE(st.ok());
      doneOrder.push_back(id);
    });
  }
  peer.client->SendEnvelopesAsync(std::move(batch));
  EXPECT_EQ(doneOrder, (std::vector<std::string>{"e1", "e2", "e3"}));
  for (const char* id : {"e1", "e2", "e3"}) {
    auto env = peer.Read();
    ASSERT_TRUE(env.has_value());
    orvex::RunEvent ev;
    ASSERT_TRUE(ev.ParseFromString(env->data()));
    EXPECT_EQ(ev.run_id(), id);
  }
}

// A peer that does not read fills the socket: the non-waiting write takes
// part of a frame and the writer thread finishes it later. Every frame must
// arrive whole and in order, whichever way each one left.
TEST(SendAsyncNow, FramesTakenInPartArriveWholeAndInOrder) {
  testing::SocketPair sp;
  int small = 4096;
  ASSERT_EQ(::setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::setsockopt(sp.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  const int raw = sp.Release(1);
  auto client = NewTcpClient(sp.Release(0), 0, 0, testing::TestParsers());

  // Sizes chosen to straddle the socket's room in every way: small frames
  // that fit, frames larger than the whole buffer, and everything between.
  std::vector<std::string> sent;
  for (int i = 0; i < 60; i++) {
    const size_t size = (i % 5 == 0) ? 300'000 : (i % 3 == 0 ? 7'000 : 40);
    sent.push_back(std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26)));
  }
  Recorder<bool> outcomes;
  std::thread sender([&] {
    for (const auto& body : sent) {
      orvex::RunEvent ev;
      ev.set_run_id(body);
      client->SendAsync(ev, [&](const base::Status& st) { outcomes.Add(st.ok()); });
    }
  });
  for (size_t i = 0; i < sent.size(); i++) {
    auto env = testing::ReadEnvelope(raw);
    ASSERT_TRUE(env.has_value()) << "frame " << i;
    orvex::RunEvent ev;
    ASSERT_TRUE(ev.ParseFromString(env->data())) << "frame " << i;
    ASSERT_EQ(ev.run_id(), sent[i]) << "frame " << i;
  }
  sender.join();
  ASSERT_TRUE(outcomes.WaitSize(sent.size()));
  for (bool ok : outcomes.Items()) EXPECT_TRUE(ok);
  client.reset();
  ::close(raw);
}

// Waiting sends and non-waiting sends from several threads share one
// stream: frames stay whole however the two kinds interleave.
TEST(SendAsyncNow, MixedWithWaitingSendsFromManyThreadsFramesStayWhole) {
  testing::SocketPair sp;
  int small = 8192;
  ASSERT_EQ(::setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const int raw = sp.Release(1);
  auto client = NewTcpClient(sp.Release(0), 0, 0, testing::TestParsers());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        orvex::RunEvent ev;
        ev.set_run_id(std::to_string(t) + "/" + std::to_string(i));
        ev.set_type(std::string(i % 7 == 0 ? 20'000 : 100, 'x'));
        if (i % 2 == 0) {
          client->SendAsync(ev, [](const base::Status&) {});
        } else {
          EXPECT_TRUE(client->Send(ev).ok());
        }
      }
    });
  }
  // Each thread's frames arrive whole and, per thread, in order.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; n++) {
    auto env = testing::ReadEnvelope(raw);
    ASSERT_TRUE(env.has_value()) << "frame " << n;
    orvex::RunEvent ev;
    ASSERT_TRUE(ev.ParseFromString(env->data()));
    const auto slash = ev.run_id().find('/');
    const int t = std::stoi(ev.run_id().substr(0, slash));
    const int i = std::stoi(ev.run_id().substr(slash + 1));
    // Sends of one thread leave in the order they were made, whatever their kind.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    EXPECT_EQ(ev.type().size(), i % 7 == 0 ? 20'000u : 100u);
  }
  for (auto& th : threads) th.join();
  client.reset();
  ::close(raw);
}

// A message whose listener runs inline is delivered while the receive
// thread is still busy with an earlier message of another type.
TEST(InlineListener, RunsWhileTheReceiveThreadIsBusy) {
  // Declared before the link, so that they outlive its threads.
  base::Signal release;
  Recorder<std::string> started;
  Recorder<std::string> inlineSeen;
  auto peer = RawPeer::Make();
  AddListenerTyped<orvex::RunEvent>(*peer.client, [&](const std::shared_ptr<const orvex::RunEvent>& ev) {
    started.Add(ev->run_id());
    release.WaitUntil(std::chrono::steady_clock::now() + testing::kEventually);
  });
  AddInlineListenerTyped<orvex::ProviderTunnelFrame>(
      *peer.client, [&](const std::shared_ptr<const orvex::ProviderTunnelFrame>& f) { inlineSeen.Add(f->tunnel_id()); });
  peer.Write(testing::Frame(testing::Envelope(testing::Event("slow"))));
  ASSERT_TRUE(started.WaitSize(1));
  orvex::ProviderTunnelFrame f;
  f.set_tunnel_id("t1");
  peer.Write(testing::Frame(testing::Envelope(f, 2)));
  EXPECT_TRUE(inlineSeen.WaitSize(1));  // the slow listener still holds the receive thread
  release.Raise();
  EXPECT_EQ(inlineSeen.Items(), std::vector<std::string>{"t1"});
}

// Frames that arrive in one read are delivered under one notify batch: the
// batched consumer of a channel the inline listener fills is told once,
// after the last of them, not once per frame.
TEST(InlineListener, FramesOfOneReadTellEachConsumerOnce) {
  struct queue {
    std::shared_ptr<base::Chan<int>> chan = std::make_shared<base::Chan<int>>(64);
    std::atomic<int> told{0};
  };
  queue t1;
  queue t2;
  t1.chan->SetNotify([&t1] { ++t1.told; }, /*batched=*/true);
  t2.chan->SetNotify([&t2] { ++t2.told; }, /*batched=*/true);
  auto peer = RawPeer::Make();
  AddInlineListenerTyped<orvex::ProviderTunnelFrame>(
      *peer.client, [&](const std::shared_ptr<const orvex::ProviderTunnelFrame>& f) {
        (void)(f->tunnel_id() == "t1" ? t1 : t2).chan->TryOffer(static_cast<int>(f->sequence()));
      });
  // A tunnel's head, body pieces and end, and another tunnel's frames
  // between them, in one write, ended by an empty frame (skipped: the
  // reader must not wait for the stream with the consumers still untold).
  std::string bytes;
  for (int i = 0; i < 8; i++) {
    orvex::ProviderTunnelFrame f;
    f.set_tunnel_id(i % 3 == 2 ? "t2" : "t1");
    f.set_sequence(i);
    bytes += testing::Frame(testing::Envelope(f, i + 1));
  }
  bytes += std::string(4, '\0');
  peer.Write(bytes);
  ASSERT_TRUE(testing::WaitUntil([&] { return t1.chan->Size() == 6 && t2.chan->Size() == 2 && t1.told > 0 && t2.told > 0; }));
  EXPECT_EQ(t1.told.load(), 1);
  EXPECT_EQ(t2.told.load(), 1);
  // A frame of a later read is told on its own.
  orvex::ProviderTunnelFrame f;
  f.set_tunnel_id("t1");
  peer.Write(testing::Frame(testing::Envelope(f, 9)));
  EXPECT_TRUE(testing::WaitUntil([&] { return t1.told.load() == 2; }));
}

TEST(InlineListener, ATypeIsEitherInlineOrQueued) {
  auto peer = RawPeer::Make();
  const std::string name = orvex::RunEvent::descriptor()->full_name();
  peer.client->AddInlineListener(name, [](const MessagePtr&) {});
  EXPECT_THROW(peer.client->AddListener(name, [](const MessagePtr&) {}), base::UsageError);
  const std::string other = orvex::ProviderTunnelFrame::descriptor()->full_name();
  peer.client->AddListener(other, [](const MessagePtr&) {});
  EXPECT_THROW(peer.client->AddInlineListener(other, [](const MessagePtr&) {}), base::UsageError);
}

}  // namespace
}  // namespace orvex::link

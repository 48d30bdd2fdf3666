// Links read on a loop (the edge's node links on its HTTP I/O threads):
// nothing a link does holds up the loop's other sockets, the loop's thread
// never runs a close sequence, and a stopped loop lets go of its links.

#include "orvex/link/asio_read_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "link_test_util.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testing::Recorder;
using testing::TestParsers;
using testing::TestReadLoop;
using testutil::WaitUntil;

RawPeer onLoop(TestReadLoop& loop) {
  RawPeer p = RawPeer::Make(TestParsers(), 0, 0, loop.loop);
  EXPECT_TRUE(p.client->ReadsOnLoop());
  return p;
}

// Answers NodeCommandRequests at once, on the receive thread.
void answerCommands(TcpClient& c) {
  AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
      c, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
        orvex::NodeCommandResponse res;
        res.set_request_id(r.request_id());
        return res;
      });
}

std::string command(const std::string& id, int32_t nonce) {
  orvex::NodeCommandRequest r;
  r.set_request_id(id);
  return testing::Frame(testing::Envelope(r, nonce));
}

// A link whose receive thread is stuck behind a slow listener fills its
// inbound queue: the link stops reading (its bytes wait in the socket)
// instead of making the loop wait, so another link on the same loop is
// answered meanwhile; once the listener goes on, every message arrives, in
// order.
TEST(AsioReadLoop, AFullInboundQueuePausesThatLinkAndNotTheLoop) {
  testing::Watchdog dog("a loop held up by one link's full inbound queue");
  TestReadLoop loop;
  auto slow = onLoop(loop);
  auto other = onLoop(loop);
  answerCommands(*other.client);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunEvent>(*slow.client, [&](const auto& ev) {
    open.wait();
    got.Add(ev->run_id());
  });
  std::string burst;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; i++) {
    want.push_back(std::to_string(i));
    burst += testing::Frame(testing::Envelope(testing::Event(want.back()), i + 1));
  }
  std::thread writer([&] { slow.Write(burst); });
  // The queue (64) and the held message are full long before 1,000 arrive.
  for (int i = 0; i < 3; i++) {
    other.Write(command("ping-" + std::to_string(i), i + 1));
    auto answer = other.Read();
    ASSERT_TRUE(answer.has_value());
    orvex::NodeCommandResponse res;
    ASSERT_TRUE(res.ParseFromString(answer->data()));
    EXPECT_EQ(res.request_id(), "ping-" + std::to_string(i));
  }
  EXPECT_EQ(got.Size(), 0u);
  gate.set_value();
  ASSERT_TRUE(got.WaitSize(want.size(), 60s));
  writer.join();
  EXPECT_EQ(got.Items(), want);
  EXPECT_TRUE(slow.client->IsAlive());
}

// A link read on a loop still writes as before: a message far larger than
// the socket takes waits for room (the loop's reactor makes the socket
// non-blocking) and reaches a peer that reads slowly whole.
TEST(AsioReadLoop, ALargeWriteWaitsForRoomOnAWatchedSocket) {
  TestReadLoop loop;
  auto peer = onLoop(loop);
  orvex::ProviderTunnelFrame f;
  f.set_tunnel_id("big");
  f.set_body(std::string(8 << 20, 'w'));
  auto sent = std::async(std::launch::async, [&] { return peer.client->Send(f); });
  auto got = peer.Read();
  ASSERT_TRUE(got.has_value());
  orvex::ProviderTunnelFrame back;
  ASSERT_TRUE(back.ParseFromString(got->data()));
  EXPECT_EQ(back.body().size(), size_t{8 << 20});
  auto st = sent.get();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(peer.client->IsAlive());
}

// The end of a link read on a loop is told on a thread of its own: its
// disconnect listeners may wait (here, for the loop to serve another link)
// without holding up the loop.
TEST(AsioReadLoop, TheCloseRunsOffTheLoop) {
  TestReadLoop loop;
  auto ending = onLoop(loop);
  auto other = onLoop(loop);
  answerCommands(*other.client);

  Recorder<std::thread::id> closedOn;
  std::atomic<bool> otherAnswered{false};
  ending.client->AddDisconnectListener([&](const std::shared_ptr<TcpClient>&) {
    other.Write(command("from-the-close", 7));
    auto answer = other.Read();
    otherAnswered.store(answer.has_value());
    closedOn.Add(std::this_thread::get_id());
  });
  ending.CloseRaw();
  ASSERT_TRUE(closedOn.WaitSize(1));
  EXPECT_NE(closedOn.Items()[0], loop.ThreadId());
  EXPECT_TRUE(otherAnswered.load());
  EXPECT_EQ(ending.client->DisconnectInfo().Reason, "remote_closed");
}

// A link whose last reference goes in its own inline listener, on the loop,
// is destroyed elsewhere (the reaper): the loop goes on serving.
TEST(AsioReadLoop, ALinkReleasedOnTheLoopIsDestroyedElsewhere) {
  TestReadLoop loop;
  auto other = onLoop(loop);
  answerCommands(*other.client);
  testing::SocketPair sp;
  std::shared_ptr<TcpClient> held;
  std::mutex mu;
  Recorder<std::thread::id> releasedOn;
  held = NewTcpClient(sp.Release(0), 0, 0, TestParsers(), [&](const std::shared_ptr<TcpClient>& c) {
    c->UseReadLoop(loop.loop);
    c->AddInlineListener("orvex.ProviderTunnelFrame", [&](const MessagePtr&) {
      std::shared_ptr<TcpClient> drop;
      {
        std::lock_guard lk(mu);
        drop.swap(held);
      }
      drop.reset();
      releasedOn.Add(std::this_thread::get_id());
    });
  });
  orvex::ProviderTunnelFrame f;
  f.set_tunnel_id("t");
  testing::WriteAll(sp.fds[1], testing::Frame(testing::Envelope(f)));
  ASSERT_TRUE(releasedOn.WaitSize(1));
  EXPECT_EQ(releasedOn.Items()[0], loop.ThreadId());
  other.Write(command("after", 3));
  EXPECT_TRUE(other.Read().has_value());
  ASSERT_TRUE(WaitUntil([&] { return loop.loop->Watched() == 1; }));
}

// A stopped loop closes its watches and lets go of them (nothing it held is
// left); a link started after it reads on a thread of its own instead.
TEST(AsioReadLoop, AStoppedLoopLetsGoAndLaterLinksKeepTheirReaderThreads) {
  TestReadLoop loop;
  auto watched = onLoop(loop);
  EXPECT_EQ(loop.loop->Watched(), 1u);
  loop.Stop();
  EXPECT_EQ(loop.loop->Watched(), 0u);
  // The link keeps its (stopped) watch until it goes; then nothing else
  // holds the loop: no callback was left behind in the contexts.
  (void)watched.client->Close();
  testing::ReleaseSettled(watched.client);
  EXPECT_EQ(loop.loop.use_count(), 1) << "a watch or a callback still holds the loop";

  auto later = RawPeer::Make(TestParsers(), 0, 0, loop.loop);
  EXPECT_FALSE(later.client->ReadsOnLoop());
  answerCommands(*later.client);
  later.Write(command("on-a-thread", 1));
  EXPECT_TRUE(later.Read().has_value());
}

// A watch may outlive the owner of the loop's contexts (a link let go of on
// another thread after the server stopped): the loop keeps what it was given
// to keep alive, so the watch's socket leaves a live reactor when it goes.
TEST(AsioReadLoop, AWatchThatOutlivesTheLoopsOwnerLetsGoSafely) {
  testing::SocketPair sp;
  std::shared_ptr<ReadWatch> watch;
  {
    TestReadLoop loop;
    auto w = loop.loop->Watch(sp.fds[0]);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    watch = std::move(*w);
    std::promise<void> armed;
    watch->Post([&] { armed.set_value(); });
    ASSERT_EQ(armed.get_future().wait_for(10s), std::future_status::ready);
  }
  // Under AddressSanitizer the old fixture's context was gone here.
  watch->Cancel();
  watch.reset();
}

}  // namespace
}  // namespace orvex::link

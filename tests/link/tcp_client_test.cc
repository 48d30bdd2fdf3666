/*
 * Drives TcpClient from the outside and checks what it delivers, how it ends and what it leaves
 * behind. Reader tests write raw bytes at the far end of a socket and watch the events and the
 * disconnect reason, once per reading mode. Writer tests put a stream with injected faults under
 * the client. The TCP tests use loopback connections to check that listeners registered before the
 * reader starts miss nothing, and the lifetime tests compare the process's thread count before and
 * after. Deliveries arrive on the link's own threads, so tests wait on a Recorder or a promise
 * before they assert.
 */
#include "orvex/link/tcp_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "link_test_util.h"
#include "orvex/base/timer.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;
using testing::ClientPair;
using testing::RawPeer;
using testing::Recorder;

using testing::Header;

// Records deliveries and the disconnect of one client.
struct Observed {
  Recorder<std::string> events;
  Recorder<TcpClient*> disconnects;
  // The listeners capture this, so the object must stay where it is once Watch has been called.
  // Disconnects are kept as raw pointers, for comparison only: a recorded shared_ptr would keep
  // the client alive.
  void Watch(TcpClient& c) {
    AddListenerTyped<orvex::RunEvent>(c, [this](const auto& ev) { events.Add(ev->run_id()); });
    c.AddDisconnectListener([this](const std::shared_ptr<TcpClient>& cl) { disconnects.Add(cl.get()); });
  }
};

// The reading side, run both ways: on the link's reader thread and on a read
// loop (the edge's node links), which must end, deliver and bound alike.
enum class Reading { kThread, kLoop };

// Each TEST_P below runs twice, once per Reading value, and its body has to hold for both.
class TcpClientReader : public ::testing::TestWithParam<Reading> {
 protected:
  void SetUp() override {
    if (GetParam() == Reading::kLoop) loop_ = std::make_unique<testing::TestReadLoop>();
  }
  // A null loop selects the link's own reader thread. The check on ReadsOnLoop makes sure the
  // parameter took effect; without it both runs could exercise the same mode unnoticed.
  RawPeer Peer() {
    RawPeer p = RawPeer::Make(testing::TestParsers(), 0, 0, loop_ ? loop_->loop : nullptr);
    EXPECT_EQ(p.client->ReadsOnLoop(), GetParam() == Reading::kLoop);
    return p;
  }

 private:
  // Null in the kThread runs. As a fixture member it outlives the peers, which are locals of the
  // test bodies and may still be reading on it.
  std::unique_ptr<testing::TestReadLoop> loop_;
};

// The generator supplies the last part of the test name, as in
// Both/TcpClientReader.EmptyFramesAreSkipped/Loop.
INSTANTIATE_TEST_SUITE_P(Both, TcpClientReader, ::testing::Values(Reading::kThread, Reading::kLoop),
                         [](const auto& info) { return info.param == Reading::kThread ? "Thread" : "Loop"; });

TEST_P(TcpClientReader, EveryWayTheStreamCanGoWrongEndsTheLinkWithItsReason) {
  const std::string good = testing::Frame(testing::Envelope(testing::Event("good")));
  const std::string env = testing::Envelope(testing::Event("cut"));
  // The rows fix where a clean end turns into an error. An end before any payload byte counts as
  // remote_closed, even after a complete header. Once part of a header or payload has arrived it
  // is an unexpected EOF: substr(0, 10) leaves the 4 header bytes and 6 of payload. Lengths are
  // unsigned, so 0xffffffff is reported as 4294967295, not as a negative number.
  const struct {
    std::string name;
    std::string bytes;  // written after one good frame was delivered; then the peer closes
    std::string reason;
    std::string error;
  } cases[] = {
      {"clean end between frames", "", "remote_closed", "EOF"},
      {"end inside a header", Header(10).substr(0, 2), "tcp_read_header_error", "unexpected EOF"},
      // The largest length is accepted: the reader goes on to read its payload.
      {"length of exactly the maximum", Header(67108864) + "partial", "tcp_read_payload_error", "unexpected EOF"},
      {"length one above the maximum", Header(67108865), "tcp_packet_too_large",
       "packet size 67108865 exceeds max 67108864"},
      {"largest length", Header(0xffffffffu) + "xx", "tcp_packet_too_large",
       "packet size 4294967295 exceeds max 67108864"},
      {"end right after a header", Header(static_cast<uint32_t>(env.size())), "remote_closed", "EOF"},
      {"end inside a payload", testing::Frame(env).substr(0, 10), "tcp_read_payload_error", "unexpected EOF"},
      {"payload that is not an envelope", testing::Frame("\x0a\x50garbage"), "tcp_packet_parse_error",
       "cannot parse quarn.PacketBase: invalid wire-format data"},
  };
  // Each row ends its link, so each one needs a fresh peer and a fresh Observed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer();
    Observed seen;
    seen.Watch(*peer.client);
    peer.Write(good);
    // Proves that the link worked before the faulty bytes, so the reason checked below comes from
    // those bytes.
    ASSERT_TRUE(seen.events.WaitSize(1));
    // (Written separately: messages still queued when a fatal frame arrives
    // are dropped by the close, so "good" is delivered first.)
    peer.Write(c.bytes);
    peer.CloseRaw();
    ASSERT_TRUE(seen.disconnects.WaitSize(1));
    EXPECT_EQ(seen.disconnects.Items()[0], peer.client.get());
    // Safe to read once the disconnect was recorded: the reason is already set when disconnect
    // listeners run, and other tests here read it inside them.
    auto info = peer.client->DisconnectInfo();
    EXPECT_EQ(info.Reason, c.reason);
    EXPECT_EQ(info.Error, c.error);
    EXPECT_EQ(seen.events.Items(), std::vector<std::string>{"good"});
    EXPECT_FALSE(peer.client->IsAlive());
    // Matched by error identity, not by text: a send on an ended link must report ErrNotConnected,
    // whatever ended it.
    EXPECT_TRUE(base::Is(peer.client->Send(testing::Event("x")).error(), ErrNotConnected));
  }
}

TEST_P(TcpClientReader, OversizedLengthClosesAtOnceWithoutWaitingForThePayload) {
  auto peer = Peer();
  Observed seen;
  seen.Watch(*peer.client);
  // No payload follows and the far end is not closed, so the length alone must end the link. A
  // reader that waited for the payload would time out here.
  peer.Write(Header(kMaxPacketSize + 1));  // and the peer stays open
  ASSERT_TRUE(seen.disconnects.WaitSize(1));
  EXPECT_EQ(peer.client->DisconnectInfo().Reason, "tcp_packet_too_large");
}

// The link's owner changes the frame limit while the reader runs (the
// edge: small until a node registers); each frame meets the limit in force
// when its length arrives.
TEST_P(TcpClientReader, OwnerAdjustsTheFrameLimitWhileTheLinkRuns) {
  auto peer = Peer();
  Observed seen;
  seen.Watch(*peer.client);
  peer.client->SetMaxFrameBytes(256);
  peer.Write(testing::Frame(testing::Envelope(testing::Event("small"))));
  // The limit may be raised only after this delivery; otherwise the small frame might be read
  // under the new limit and the 256-byte one would go untested.
  ASSERT_TRUE(seen.events.WaitSize(1));
  orvex::RunEvent big = testing::Event("big");
  // 4096 bytes of delta put the frame above 256 and far below kMaxPacketSize, so the same frame
  // passes or fails purely by the limit in force.
  big.set_delta(std::string(4096, 'x'));
  // The reader is already waiting for the next length: the raised limit
  // still applies to it.
  peer.client->SetMaxFrameBytes(kMaxPacketSize);
  peer.Write(testing::Frame(testing::Envelope(big)));
  // The first big frame must be through before the limit drops again, or it could be the one
  // refused.
  ASSERT_TRUE(seen.events.WaitSize(2));
  peer.client->SetMaxFrameBytes(256);
  peer.Write(testing::Frame(testing::Envelope(big)));
  ASSERT_TRUE(seen.disconnects.WaitSize(1));
  EXPECT_EQ(peer.client->DisconnectInfo().Reason, "tcp_packet_too_large");
  // The second big frame must not show up: it is refused at its length, before any delivery.
  EXPECT_EQ(seen.events.Items(), (std::vector<std::string>{"small", "big"}));
}

// A stream that hands out fixed bytes, then its end.
class BytesStream final : public Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands out at most n bytes and returns 0 once the bytes are used up, which the reader takes as
  // the end of the stream. It never blocks and never fails.
  base::Result<size_t> Read(void* buf, size_t n) override {
    n = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// A peer that announces the largest frame and sends a few bytes makes the
// reader hold memory for those bytes, not for the announced length; frames
// of every size around the growth steps still arrive whole.
TEST(FrameReader, PayloadMemoryFollowsTheBytesThatArrive) {
  {
    // Announces 64 MiB but carries 16 payload bytes before the end, so Next fails partway through
    // the payload.
    BytesStream s(Header(kMaxPacketSize) + "just a few bytes");
    FrameReader r(s);
    std::string payload;
    FrameEnd end;
    EXPECT_FALSE(r.Next(&payload, &end));
    EXPECT_EQ(end.reason, "tcp_read_payload_error");
    // The bound is 2 MiB, one thirty-second of the announced 64 MiB. A reader that reserved the
    // whole length up front would exceed it.
    EXPECT_LE(payload.capacity(), size_t{2} << 20);
  }
  // One byte, exactly 1 MiB, one byte more, and 3 MiB plus 7: on a step, just past it, and several
  // steps with an odd remainder.
  for (size_t n : {size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 7}) {
    SCOPED_TRACE(n);
    std::string body(n, '\0');
    // i * 131 alone repeats every 256 bytes. The shifted term adds one every 4096 bytes, so in the
    // larger bodies a piece that lands 256 or 4096 bytes off no longer matches.
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 131 + (i >> 12));
    // The short second frame shows that the reader consumed exactly n bytes: one byte too many or
    // too few and "ok" would not parse as a frame.
    BytesStream s(Header(static_cast<uint32_t>(n)) + body + Header(2) + "ok");
    FrameReader r(s);
    std::string payload;
    FrameEnd end;
    ASSERT_TRUE(r.Next(&payload, &end));
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both bodies, megabytes of
    // them, on a mismatch.
    EXPECT_TRUE(payload == body);
    ASSERT_TRUE(r.Next(&payload, &end));
    EXPECT_EQ(payload, "ok");
  }
}

TEST_P(TcpClientReader, EmptyFramesAreSkipped) {
  auto peer = Peer();
  Observed seen;
  seen.Watch(*peer.client);
  // A zero length has no payload, so Header(0) is a whole frame. Two in a row, in the same write
  // as real frames, check that skipping one leads straight to the next header.
  peer.Write(testing::Frame(testing::Envelope(testing::Event("1"))) + Header(0) + Header(0) +
             testing::Frame(testing::Envelope(testing::Event("2"))));
  ASSERT_TRUE(seen.events.WaitSize(2));
  EXPECT_EQ(seen.events.Items(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(peer.client->IsAlive());
}

TEST_P(TcpClientReader, LargeFrameIsDeliveredWhole) {
  auto peer = Peer();
  Recorder<size_t> sizes;
  AddListenerTyped<orvex::ProviderTunnelFrame>(*peer.client, [&](const auto& fr) { sizes.Add(fr->body().size()); });
  orvex::ProviderTunnelFrame f;
  f.set_body(std::string(8 << 20, 'b'));
  // Written from a second thread because 8 MiB is more than the socket normally buffers: the write
  // may block until the link has read part of the frame.
  std::thread writer([&] { peer.Write(testing::Frame(testing::Envelope(f))); });
  ASSERT_TRUE(sizes.WaitSize(1, 60s));
  writer.join();
  EXPECT_EQ(sizes.Items()[0], size_t{8 << 20});
}

TEST_P(TcpClientReader, ManyFramesInOneBurstAndFramesStraddlingReads) {
  auto peer = Peer();
  Recorder<std::string> got;
  AddListenerTyped<orvex::ProviderTunnelFrame>(*peer.client, [&](const auto& f) { got.Add(f->tunnel_id()); });
  std::string burst;
  std::vector<std::string> want;
  // A fixed seed gives the same body sizes on each run. The writer thread goes on using rng
  // without a lock, which holds because this thread does not touch it after starting the writer.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    orvex::ProviderTunnelFrame f;
    f.set_tunnel_id(std::to_string(i));
    // Bodies run from 0 to 39999 bytes, so one read may hold several small frames or just a part
    // of a large one.
    f.set_body(std::string(rng() % 40000, 'z'));
    burst += testing::Frame(testing::Envelope(f, i + 1));
    want.push_back(f.tunnel_id());
  }
  std::thread writer([&] {
    // Odd-sized pieces: frames straddle the reader's buffer in every way.
    for (size_t off = 0; off < burst.size();) {
      // Pieces are 1 to 9000 bytes long, cut without regard to frame borders, so headers can be
      // split as well as payloads.
      size_t n = std::min<size_t>(burst.size() - off, 1 + rng() % 9000);
      peer.Write(burst.substr(off, n));
      off += n;
    }
  });
  ASSERT_TRUE(got.WaitSize(want.size(), 60s));
  writer.join();
  // Compares the whole sequence, so a lost, repeated or reordered frame fails the test.
  EXPECT_EQ(got.Items(), want);
}

// ---------------------------------------------------------------------------
// Writing.

TEST(TcpClientWriter, ConcurrentWritePacketCallsProduceWholeFrames) {
  auto peer = RawPeer::Make();
  // Each packet carries 512 KiB of a single letter, so bytes of one frame inside another show up
  // as a second letter in the body.
  auto packet = [](char fill) {
    quarn::PacketBase pb;
    pb.set_typename_("orvex.ProviderTunnelFrame");
    orvex::ProviderTunnelFrame f;
    f.set_body(std::string(512 * 1024, fill));
    pb.set_data(f.SerializeAsString());
    return pb;
  };
  const auto a = packet('a');
  const auto b = packet('b');
  // Must run beside the writers: 20 frames of 512 KiB do not fit in the socket, and the writers
  // would block with nobody reading. 20 is the 10 frames of each writer.
  std::thread reader([&] {
    std::string seen;
    for (int i = 0; i < 20; ++i) {
      auto pb = peer.Read();
      ASSERT_TRUE(pb);
      orvex::ProviderTunnelFrame f;
      ASSERT_TRUE(f.ParseFromString(pb->data()));
      ASSERT_EQ(f.body().size(), 512u * 1024);
      // Holds if the body repeats its first byte throughout. Frames may alternate between the
      // writers in any order, so either letter is accepted.
      EXPECT_EQ(f.body().find_first_not_of(f.body()[0]), std::string::npos);
    }
  });
  std::thread w1([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(peer.client->WritePacket(a).ok());
  });
  std::thread w2([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(peer.client->WritePacket(b).ok());
  });
  w1.join();
  w2.join();
  reader.join();
}

// A socket stream with injected write faults. Reads pass through.
class FaultyStream : public Stream {
 public:
  // kPass writes through, kZero reports zero bytes written without an error, and kBlockThenFail
  // parks the writer until FailBlocked or Close and then returns an error.
  enum class Mode { kPass, kZero, kBlockThenFail };
  explicit FaultyStream(int fd) : inner_(fd) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return inner_.Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    if (auto r = fault(); r) return *r;
    return inner_.Write(buf, n);
  }
  // Faulted like Write, so the injected mode applies whichever of the two calls the client uses to
  // send.
  base::Result<size_t> WriteV(const struct iovec* iov, int cnt) override {
    if (auto r = fault(); r) return *r;
    return inner_.WriteV(iov, cnt);
  }
  // Wakes a parked writer before closing the inner stream. Without the wake-up, a write blocked in
  // fault() would outlast the close, and whoever waits for that write would hang. The lock is
  // released first, so inner_.Close runs without mu_.
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return inner_.Close();
  }
  // Takes effect for writes that start later. A write already parked stays parked until
  // FailBlocked or Close.
  void SetMode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
  }
  // Returns true once a write has entered the blocking branch, false on timeout. blocked_ is never
  // decremented, so it stays true after that write has failed.
  bool WaitBlocked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testing::kEventually, [&] { return blocked_ > 0; });
  }
  // The flag is never cleared: later writes in kBlockThenFail mode fail at once instead of
  // parking.
  void FailBlocked() {
    std::lock_guard lk(mu_);
    fail_ = true;
    cv_.notify_all();
  }

 private:
  // Returns nullopt when the real write should go ahead, otherwise the result to hand back in its
  // place.
  std::optional<base::Result<size_t>> fault() {
    std::unique_lock lk(mu_);
    switch (mode_) {
      case Mode::kPass:
        return std::nullopt;
      case Mode::kZero:
        return base::Result<size_t>(size_t{0});
      case Mode::kBlockThenFail:
        ++blocked_;
        cv_.notify_all();
        // The wait releases mu_ while parked, which lets SetMode, FailBlocked and Close get in.
        // The flags are part of the predicate, so a release that came before the wait is not lost.
        cv_.wait(lk, [&] { return fail_ || closed_; });
        return base::Result<size_t>(base::Error("write: broken pipe (injected)"));
    }
    return std::nullopt;
  }
  FdStream inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kPass;
  int blocked_ = 0;
  bool fail_ = false;
  bool closed_ = false;
};

// A client on a FaultyStream with the far end as a bare descriptor. The client owns the stream;
// the stream pointer is borrowed and valid only while the client lives, and fd belongs to this
// struct.
struct FaultyPeer {
  FaultyStream* stream = nullptr;
  std::shared_ptr<TcpClient> client;
  int fd = -1;
  FaultyPeer() {
    testing::SocketPair sp;
    auto s = std::make_unique<FaultyStream>(sp.Release(0));
    // Taken before the unique_ptr is moved into the client, since s is empty afterwards.
    stream = s.get();
    fd = sp.Release(1);
    client = NewTcpClient(std::move(s), 0, 0, testing::TestParsers());
  }
  ~FaultyPeer() {
    // Dropped before fd is closed, so the far end's close is not what ends the link.
    client.reset();
    ::close(fd);
  }
};

TEST(TcpClientWriter, ZeroByteWriteIsAShortWriteAndClosesTheLink) {
  FaultyPeer p;
  p.stream->SetMode(FaultyStream::Mode::kZero);
  quarn::PacketBase pb;
  pb.set_typename_("x.Y");
  base::Status st = p.client->WritePacket(pb);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrShortWrite));
  EXPECT_EQ(st.error().Message(), "short write");

  // The failed WritePacket did not end the link: the Send below still gets "short write", not
  // ErrNotConnected. It is the failed Send that closes the link with write_error, so a listener
  // added here is in time.
  Recorder<std::string> reasons;
  p.client->AddDisconnectListener([&](const auto& c) { reasons.Add(c->DisconnectInfo().Reason); });
  base::Status sent = p.client->Send(testing::Event("x"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "short write");
  ASSERT_TRUE(reasons.WaitSize(1));
  EXPECT_EQ(reasons.Items()[0], "write_error");
  EXPECT_EQ(p.client->DisconnectInfo().Error, "short write");
}

TEST(TcpClientWriter, WriteFailureWhileAListenerWaitsInSendDoesNotDeadlock) {
  // The application's send holds the stream in a blocked write; a listener
  // on the receive thread queues a send behind it; then the write fails.
  // The close requested by the failure waits for the receive thread, which
  // waits for the writer: both must finish.
  FaultyPeer p;
  std::promise<base::Status> listenerSend;
  AddListenerTyped<orvex::RunEvent>(*p.client, [&](const auto&) {
    // A promise takes one value and a second set_value would throw, so the test writes exactly one
    // trigger frame.
    listenerSend.set_value(p.client->Send(testing::Event("from listener")));
  });
  Recorder<std::string> reasons;
  p.client->AddDisconnectListener([&](const auto& c) { reasons.Add(c->DisconnectInfo().Reason); });

  p.stream->SetMode(FaultyStream::Mode::kBlockThenFail);
  auto appSend = std::async(std::launch::async, [&] { return p.client->Send(testing::Event("app")); });
  // The application's send must hold the stream before the trigger goes out; otherwise the
  // listener's send could be first and the roles would swap.
  ASSERT_TRUE(p.stream->WaitBlocked());
  // Reads are not faulted, so the trigger reaches the listener while writing is blocked.
  testing::WriteAll(p.fd, testing::Frame(testing::Envelope(testing::Event("trigger"))));
  std::this_thread::sleep_for(50ms);  // the listener is now waiting in Send
  p.stream->FailBlocked();

  ASSERT_EQ(appSend.wait_for(testing::kEventually), std::future_status::ready);
  EXPECT_EQ(appSend.get().error().Message(), "write: broken pipe (injected)");
  auto ls = listenerSend.get_future();
  ASSERT_EQ(ls.wait_for(testing::kEventually), std::future_status::ready);
  // Only failure is required. The listener's send was queued behind the failing write, and the
  // test does not fix which error it gets.
  EXPECT_FALSE(ls.get().ok());
  ASSERT_TRUE(reasons.WaitSize(1));
  // Two sends failed, yet there must be exactly one disconnect, carrying the error of the write
  // that broke.
  EXPECT_EQ(reasons.Items(), std::vector<std::string>{"write_error"});
  EXPECT_EQ(p.client->DisconnectInfo().Error, "write: broken pipe (injected)");
}

// ---------------------------------------------------------------------------
// TCP helpers.

TEST(TcpListenAndDial, RealTcpLinkWithRequestsBothWays) {
  Recorder<std::shared_ptr<TcpClient>> accepted;
  // Port 0 lets the kernel choose a free port, which is read back below through Port().
  auto listener = TcpListener::Listen("127.0.0.1", 0, TcpLinkOptions{0, 0, testing::TestParsers()},
                                      [&](std::shared_ptr<TcpClient> c) {
                                        AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
                                            *c, [](const orvex::NodeCommandRequest& r)
                                                    -> base::Result<orvex::NodeCommandResponse> {
                                              orvex::NodeCommandResponse res;
                                              // The prefix proves that the reply was made by the
                                              // accepting side's listener and is not the request
                                              // handed back.
                                              res.set_request_id("edge:" + r.request_id());
                                              return res;
                                            });
                                        accepted.Add(std::move(c));
                                      });
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const uint16_t port = (*listener)->Port();
  ASSERT_NE(port, 0);

  auto node = DialTcp("127.0.0.1", port, TcpLinkOptions{0, 0, testing::TestParsers()});
  ASSERT_TRUE(node.ok()) << node.error().Message();
  ASSERT_TRUE(accepted.WaitSize(1));
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  // The socket option needs the descriptor, which the Stream interface does not offer. The cast
  // also checks that a dialled link runs on an FdStream.
  auto* fs = dynamic_cast<FdStream*>(&(*node)->conn());
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(getsockopt(fs->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  orvex::NodeCommandRequest req;
  req.set_request_id("1");
  auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(**node, req, 5s);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)->request_id(), "edge:1");

  (*listener)->Close();
  // The listener is already closed here, but the accepted link still has to see the dialling
  // side's close as a clean remote end.
  EXPECT_TRUE((*node)->Close().ok());
  auto edgeSide = accepted.Items()[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return !edgeSide->IsAlive(); }));
  EXPECT_EQ(edgeSide->DisconnectInfo().Reason, "remote_closed");

  // Nothing listens on the port any more, so dialling must come back with an error.
  auto refused = DialTcp("127.0.0.1", port, TcpLinkOptions{});
  EXPECT_FALSE(refused.ok());
}

// ---------------------------------------------------------------------------
// Lifetime: a client dropped from any thread at any moment leaves nothing
// running.

size_t ThreadCount() {
  // On Linux /proc/self/task has one entry per thread of the process. The test on the first
  // character skips "." and "..".
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

class TcpClientLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)base::TimerService::Default();
    std::promise<void> ran;
    ReapLater([&] { ran.set_value(); });  // the reaper exists from now on
    // The baseline is taken after this wait, so the reaper's thread is already counted. The wait
    // also keeps ran alive until the posted work has used it.
    ran.get_future().wait();
    baseline_ = ThreadCount();
  }
  void TearDown() override {
    // Polls, since a link's threads may finish a little after its last reference is gone. Fewer
    // threads than before is fine; more means something was left running.
    EXPECT_TRUE(testing::WaitUntil([&] { return ThreadCount() <= baseline_; }))
        << ThreadCount() << " threads, " << baseline_ << " before";
  }
  size_t baseline_ = 0;
};

TEST_F(TcpClientLifetime, DroppedInItsOwnListeners) {
  // The last reference goes away on the link's own receive thread, reader
  // thread (disconnect listener) and timer thread.
  {
    auto p = ClientPair::Make();
    std::promise<void> done;
    std::shared_ptr<TcpClient> keep = p.b;
    AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto&) {
      keep.reset();
      done.set_value();
    });
    // Leaves keep as the test's last reference, and must come before the Send, so that the
    // listener's keep.reset() is the one that lets the client go.
    p.b.reset();
    ASSERT_TRUE(p.a->Send(testing::Event("drop")).ok());
    // The listener uses keep and done by reference, so the block must not end before it has run.
    done.get_future().wait();
  }
  {
    auto peer = RawPeer::Make();
    std::promise<void> done;
    std::shared_ptr<TcpClient> keep = peer.client;
    peer.client->AddDisconnectListener([&](const auto&) {
      keep.reset();
      done.set_value();
    });
    peer.client.reset();
    peer.CloseRaw();
    done.get_future().wait();
  }
}

TEST_F(TcpClientLifetime, DroppedWhileBusy) {
  // Drop clients while traffic, requests and heartbeats are in flight.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto p = ClientPair::Make(round % 2, 1);
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *p.b, [](const orvex::NodeCommandRequest&) -> base::Result<orvex::NodeCommandResponse> {
          return orvex::NodeCommandResponse();
        });
    std::atomic<bool> stop{false};
    // Each thread holds its own reference to the client, so p.a stays valid for it while the far
    // end is dropped or closed. Results are ignored because sends are expected to fail from then
    // on.
    std::thread sender([c = p.a, &stop] {
      while (!stop) (void)c->Send(testing::Event("x"));
    });
    std::thread requester([c = p.a, &stop] {
      while (!stop) {
        (void)SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
            *c, orvex::NodeCommandRequest(), 1s);
      }
    });
    // Waits 0 to 4 ms, so the drop hits different moments. With the three endings below there are
    // 15 combinations, and 20 rounds reach each of them at least once.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    // When round % 3 is 2 neither line applies, and the far end stays up until both references are
    // reset below.
    if (round % 3 == 0) p.b.reset();            // the far end vanishes first
    if (round % 3 == 1) (void)p.b->Close();     // or closes
    stop = true;
    sender.join();
    requester.join();
    p.a.reset();
    p.b.reset();
  }
}

}  // namespace
}  // namespace orvex::link

namespace orvex::link {
namespace {

// ---------------------------------------------------------------------------
// Set-up before the reader: the first frame and the link's end are never
// missed.

int ConnectLoopback(uint16_t port) {
  // Returns a connected descriptor that the caller must close, or -1. A failed socket call needs
  // no check of its own: connect then fails on descriptor -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpListenAndDial, ListenersRegisteredBeforeTheReaderSeeThePeersFirstFrameAndEnd) {
  const struct {
    std::string name;
    bool inSetup;  // register in the options' setup, else in the accept callback
  } cases[] = {{"setup", true}, {"accept callback", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Many connections, because a frame lost between accept and registration would depend on
    // timing and might not show in a single try.
    constexpr int kConnections = 150;
    Recorder<std::string> frames;
    Recorder<std::string> ends;
    std::mutex clientsMu;
    // Keeps the accepted links referenced after the callback returns, so that they live to see
    // their peers hang up.
    std::vector<std::shared_ptr<TcpClient>> clients;
    auto registerOn = [&](const std::shared_ptr<TcpClient>& c) {
      AddListenerTyped<orvex::RunEvent>(*c, [&](const auto& ev) { frames.Add(ev->run_id()); });
      c->AddDisconnectListener([&](const auto& cl) { ends.Add(cl->DisconnectInfo().Reason); });
    };
    TcpLinkOptions opts{0, 0, testing::TestParsers()};
    if (tc.inSetup) opts.setup = registerOn;
    auto listener = TcpListener::Listen("127.0.0.1", 0, opts, [&](std::shared_ptr<TcpClient> c) {
      // Must precede the move into clients, which leaves c empty.
      if (!tc.inSetup) registerOn(c);
      std::lock_guard lk(clientsMu);
      clients.push_back(std::move(c));
    });
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    // Each peer writes one frame the moment it is connected; once all have
    // arrived, the peers hang up. (A frame still queued when the peer's end
    // arrives is dropped: that close does not drain.)
    const std::string frame = testing::Frame(testing::Envelope(testing::Event("first")));
    std::vector<int> peers;
    for (int i = 0; i < kConnections; ++i) {
      int fd = ConnectLoopback((*listener)->Port());
      ASSERT_GE(fd, 0);
      peers.push_back(fd);
      testing::WriteAll(fd, frame);
    }
    // The result is kept and asserted after the loop, so the peers' descriptors are closed even
    // when frames are missing.
    const bool allFrames = frames.WaitSize(kConnections);
    for (int fd : peers) ::close(fd);
    ASSERT_TRUE(allFrames) << frames.Size() << " first frames of " << kConnections;
    ASSERT_TRUE(ends.WaitSize(kConnections)) << ends.Size() << " ends of " << kConnections;
    // Ends may come in any order; the reasons are expected to be equal, so comparing the whole
    // list still works.
    EXPECT_EQ(ends.Items(), std::vector<std::string>(kConnections, "remote_closed"));
    (*listener)->Close();
  }
}

TEST(TcpListenAndDial, DialSetupRunsBeforeTheReader) {
  // An edge that writes the moment it accepts.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(l, 64), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  constexpr int kDials = 50;
  std::vector<int> edgeEnds;
  std::thread edge([&] {
    const std::string frame = testing::Frame(testing::Envelope(testing::Event("hello")));
    for (int i = 0; i < kDials; ++i) {
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Filled by the edge thread and read by this one only after edge.join(), so it needs no
      // lock.
      edgeEnds.push_back(fd);
      testing::WriteAll(fd, frame);
    }
  });
  Recorder<std::string> frames;
  Recorder<std::string> ends;
  TcpLinkOptions opts{0, 0, testing::TestParsers()};
  // Registration happens in setup because the frame may arrive before DialTcp has returned; a
  // listener added to the returned client could miss it.
  opts.setup = [&](const std::shared_ptr<TcpClient>& c) {
    AddListenerTyped<orvex::RunEvent>(*c, [&](const auto& ev) { frames.Add(ev->run_id()); });
    c->AddDisconnectListener([&](const auto& cl) { ends.Add(cl->DisconnectInfo().Reason); });
  };
  std::vector<std::shared_ptr<TcpClient>> nodes;
  for (int i = 0; i < kDials; ++i) {
    auto node = DialTcp("127.0.0.1", port, opts);
    ASSERT_TRUE(node.ok()) << node.error().Message();
    nodes.push_back(*node);
  }
  edge.join();
  ::close(l);
  const bool allFrames = frames.WaitSize(kDials);
  for (int fd : edgeEnds) ::close(fd);
  ASSERT_TRUE(allFrames) << frames.Size();
  ASSERT_TRUE(ends.WaitSize(kDials)) << ends.Size();
}

// ---------------------------------------------------------------------------
// The accept loop ends only by Close.

// The listening descriptor of the listener on port (found among the
// process's descriptors).
int ListeningFd(uint16_t port) {
  // Starts at 3, past the standard streams. getsockopt fails on numbers that are closed or are not
  // sockets, and the loop moves on. The descriptor returned still belongs to the listener, so
  // callers must not close it.
  for (int fd = 3; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof(accepting);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) continue;
    sockaddr_in addr{};
    // len is both input and output and was last set for an int, so it is reset to the size of the
    // address.
    len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(TcpListenAndDial, AnUnexpectedAcceptErrorIsReportedAndAcceptingGoesOn) {
  testing::Watchdog dog("accept after an accept error");
  Recorder<std::string> errors;
  Recorder<std::shared_ptr<TcpClient>> accepted;
  TcpLinkOptions opts{0, 0, testing::TestParsers()};
  opts.onAcceptError = [&](const base::Error& e) { errors.Add(e.Message()); };
  auto listener = TcpListener::Listen("127.0.0.1", 0, opts, [&](std::shared_ptr<TcpClient> c) { accepted.Add(c); });
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const int fd = ListeningFd((*listener)->Port());
  ASSERT_GE(fd, 0);
  // Shutting the listening socket down makes accept fail (EINVAL) until it
  // listens again.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Listening again before this error was seen could let the accept loop miss the failure
  // altogether.
  ASSERT_TRUE(errors.WaitSize(1));
  // Looks at the first entry only, because accept can fail repeatedly until the socket listens
  // again.
  EXPECT_EQ(errors.Items()[0], "accept: Invalid argument");
  ASSERT_EQ(::listen(fd, 16), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  // The port is asked of the socket again, so the connection goes to wherever it listens now.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int peer = ConnectLoopback(ntohs(addr.sin_port));
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(accepted.WaitSize(1));
  ::close(peer);
  (*listener)->Close();  // and Close still ends the loop
}

}  // namespace
}  // namespace orvex::link

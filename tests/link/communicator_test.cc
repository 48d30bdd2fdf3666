/*
 * Tests the message layer of a link: type names and aliases, listener registration, sending
 * through the write queue, the receive path, and matching responses to requests by nonce. Many
 * tests join two clients with ClientPair, or face one client with a RawPeer whose frames the test
 * reads and writes by hand; others drive a Communicator directly over a fake Transport. Listeners
 * usually run on the link's own threads, so results go through a Recorder or a promise and are
 * waited for before they are compared. Races are made repeatable by holding a listener, parser or
 * write until the test releases it.
 */
#include "orvex/link/communicator.h"

#include <gtest/gtest.h>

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

// A parser map entry that counts how often it runs.
Parser CountingParser(std::atomic<int>* calls, Parser inner) {
  // The closure keeps a bare pointer to the counter, so the counter has to outlive the link that
  // uses this map entry. The inner parser is moved in and owned by the closure.
  return [calls, inner = std::move(inner)](std::string_view b) {
    // Counted before the inner parser runs, so an attempt that ends in a parse error counts as
    // well.
    calls->fetch_add(1);
    return inner(b);
  };
}

// A transport that records envelopes (for the core's own entry points; links
// themselves run over socketpairs in these tests).
class RecordingTransport : public Transport {
 public:
  // The packet is recorded before the failure flag is looked at, so a refused write also shows up
  // in Written(). A test with one good and one failing send therefore sees two entries.
  base::Status WritePacket(const quarn::PacketBase& p) override {
    std::lock_guard lk(mu_);
    written_.push_back(p);
    if (fail_) return base::Error("disk on fire");
    return base::OkStatus();
  }
  base::Status Close() override { return base::OkStatus(); }
  // Affects writes that start after it returns, and there is no way back. It takes the lock
  // because writes can come from another thread than the test's.
  void FailWrites() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  // Hands back a copy made under the lock, so the caller can look through it while further writes
  // are still being recorded.
  std::vector<quarn::PacketBase> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  // Guards written_ and fail_, which the test's thread and the writing thread share.
  std::mutex mu_;
  std::vector<quarn::PacketBase> written_;
  bool fail_ = false;
};

// Only the request id is filled in; the tests compare it to tell whose answer arrived.
orvex::NodeCommandResponse Response(const std::string& id) {
  orvex::NodeCommandResponse res;
  res.set_request_id(id);
  return res;
}

// The id does double duty: it identifies the exchange, and in RequestTest the values "fail" and
// "slow" pick how the handler behaves.
orvex::NodeCommandRequest Request(const std::string& id) {
  orvex::NodeCommandRequest req;
  req.set_request_id(id);
  return req;
}

// ---------------------------------------------------------------------------
// Naming.

TEST(CommunicatorNaming, ShortNames) {
  // The short name is what follows the last dot. When nothing follows it, as in "orvex.", the
  // whole name is kept, so a non-empty name does not shorten to an empty one.
  const struct {
    std::string_view name;
    std::string_view shortName;
  } cases[] = {
      {"orvex.RunRequest", "RunRequest"}, {"a.b.c.RunRequest", "RunRequest"}, {"RunRequest", "RunRequest"},
      {"orvex.", "orvex."},               {"", ""},                           {".X", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getShortTypeName(c.name), c.shortName);
  }
}

// The envelopes are built by hand because Send fills in the type name itself. The run_id repeats
// the name the message travelled under, so the recorded list shows directly which spellings
// reached the listener.
TEST(CommunicatorNaming, PeerMayNameAMessageByFullShortOrForeignName) {
  auto p = ClientPair::Make();
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunRequest>(*p.b, [&](const std::shared_ptr<const orvex::RunRequest>& r) {
    got.Add(r->run_id());
  });
  const std::string names[] = {"orvex.RunRequest", "RunRequest", "elsewhere.v2.RunRequest", "orvex.runrequest"};
  for (const auto& name : names) {
    orvex::RunRequest req;
    req.set_run_id(name);
    quarn::PacketBase pb;
    pb.set_typename_(name);
    pb.set_nonce(1);
    pb.set_data(req.SerializeAsString());
    ASSERT_TRUE(p.a->QueuePacket(pb).ok());
  }
  // A sentinel after them: everything before it has been dispatched.
  orvex::RunRequest last;
  last.set_run_id("sentinel");
  ASSERT_TRUE(p.a->Send(last).ok());
  // Four is the three names that match plus the sentinel. Were the lower-case name delivered too,
  // it would take the fourth place ahead of the sentinel and the comparison below would fail.
  ASSERT_TRUE(got.WaitSize(4));
  // Matching is case-sensitive: "orvex.runrequest" reaches nobody.
  EXPECT_EQ(got.Items(),
            (std::vector<std::string>{"orvex.RunRequest", "RunRequest", "elsewhere.v2.RunRequest", "sentinel"}));
}

TEST(CommunicatorNaming, DuplicateShortNameIsFatalAndStartsNothing) {
  ParserMap parsers = testing::TestParsers();
  // A second full name that also shortens to RunEvent. A peer may use the short form, so the link
  // could not tell which of the two parsers was meant.
  parsers["other.RunEvent"] = ParserFor<orvex::RunEvent>();
  RecordingTransport t;
  Communicator c;
  try {
    c.Initialize(&t, parsers);
    FAIL() << "expected a usage error";
  } catch (const base::UsageError& e) {
    EXPECT_STREQ(e.what(), "Duplicate alias mapping: RunEvent maps to both orvex.RunEvent and other.RunEvent");
  }
  // After the refused set-up the object has to act like a link that is not connected: sending
  // returns an error instead of waiting for a writer.
  EXPECT_FALSE(c.IsAlive());
  EXPECT_TRUE(base::Is(c.Send(testing::Event("x")).error(), ErrNotConnected));
  c.Close();  // returns: nothing was started

  // The same through NewTcpClient: the client (and its socket) go away cleanly.
  testing::SocketPair sp;
  EXPECT_THROW(NewTcpClient(sp.Release(0), 0, 0, parsers), base::UsageError);
}

// The two short names differ only in the case of one letter. If aliases ignored case, the map
// would look like it held a duplicate, or the message could go to the wrong type.
TEST(CommunicatorNaming, ShortNamesDifferingInCaseAreDistinct) {
  // orvex.Heartbeat sits next to the built-in quarn.HeartBeat.
  auto p = ClientPair::Make();
  Recorder<int64_t> got;
  AddListenerTyped<orvex::Heartbeat>(*p.b, [&](const std::shared_ptr<const orvex::Heartbeat>& hb) {
    got.Add(hb->timestamp());
  });
  orvex::Heartbeat hb;
  hb.set_timestamp(42);
  ASSERT_TRUE(p.a->Send(hb).ok());
  ASSERT_TRUE(got.WaitSize(1));
  EXPECT_EQ(got.Items()[0], 42);
}

// ---------------------------------------------------------------------------
// Listeners.

TEST(CommunicatorListeners, ConflictingRegistrationsAreFatalAndReleaseTheLock) {
  // A request listener is exclusive: once a type has one, a further listener of either kind is
  // refused. Ordinary listeners may share a type with each other, but not with a request listener.
  auto p = ClientPair::Make();
  auto noop = [](const MessagePtr&) {};
  auto noopReq = [](const MessagePtr&, int32_t) {};

  // The first two rows clash with this registration, one through the short name and one through
  // the same full name. The error quotes the name passed by the refused call, but the kind of
  // listener that was there first.
  p.b->AddRequestListener("orvex.NodeCommandRequest", noopReq);
  const struct {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {[&] { p.b->AddListener("NodeCommandRequest", noop); },
       "type NodeCommandRequest is already registered with AddRequestListener"},
      {[&] { p.b->AddRequestListener("orvex.NodeCommandRequest", noopReq); },
       "type orvex.NodeCommandRequest is already registered with AddRequestListener"},
      {[&] {
         // This first call has to succeed; the second is the one that throws. Different prefixes
         // do not help, since x.RunEvent and orvex.RunEvent are compared by their short name.
         p.b->AddListener("orvex.RunEvent", noop);
         p.b->AddRequestListener("x.RunEvent", noopReq);
       },
       "type x.RunEvent is already registered with AddListener"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      c.call();
      // ADD_FAILURE records the problem and carries on, where FAIL would leave the test and skip
      // the remaining rows.
      ADD_FAILURE() << "expected a usage error";
    } catch (const base::UsageError& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  // The lock was released: registrations and traffic still work.
  Recorder<std::string> got;
  // The third row's do-nothing listener for this type is still registered. Adding another ordinary
  // listener beside it is allowed, so this call does not throw.
  AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto& ev) { got.Add(ev->run_id()); });
  ASSERT_TRUE(p.a->Send(testing::Event("after")).ok());
  EXPECT_TRUE(got.WaitSize(1));
}

TEST(CommunicatorListeners, EveryListenerGetsEveryMessageInOrderParsedOnce) {
  std::atomic<int> parses{0};
  ParserMap parsers = testing::TestParsers();
  parsers["orvex.RunEvent"] = CountingParser(&parses, ParserFor<orvex::RunEvent>());
  // The counting map goes to b, the receiving end, because that is where the messages are parsed.
  // The two zeros turn heartbeats off.
  auto p = ClientPair::Make(0, 0, testing::TestParsers(), parsers);

  Recorder<std::pair<int, const google::protobuf::Message*>> got;
  // Only the address is kept, to compare identity later; the pointer is not followed after the
  // listener returns. One listener uses the full name and the other the short one, and both must
  // land on the same type.
  p.b->AddListener("orvex.RunEvent", [&](const MessagePtr& m) { got.Add({1, m.get()}); });
  p.b->AddListener("RunEvent", [&](const MessagePtr& m) { got.Add({2, m.get()}); });
  ASSERT_TRUE(p.a->Send(testing::Event("one")).ok());
  ASSERT_TRUE(p.a->Send(testing::Event("two")).ok());
  // Two messages for two listeners make four calls, in the order 1, 2, 1, 2. The parser still runs
  // only twice, because both listeners are handed the same object.
  ASSERT_TRUE(got.WaitSize(4));
  auto items = got.Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].first, 1);
  EXPECT_EQ(items[1].first, 2);
  EXPECT_EQ(items[0].second, items[1].second);  // one message object for both listeners
  EXPECT_EQ(items[2].first, 1);
  EXPECT_EQ(items[3].first, 2);
  EXPECT_EQ(parses.load(), 2);
}

TEST(CommunicatorListeners, RemovedOrUnlistenedOrBadMessagesAreDroppedUnparsedAndLaterOnesFlow) {
  std::atomic<int> parses{0};
  ParserMap parsers = testing::TestParsers();
  parsers["orvex.RunEvent"] = CountingParser(&parses, ParserFor<orvex::RunEvent>());
  auto p = ClientPair::Make(0, 0, testing::TestParsers(), parsers);

  Recorder<std::string> got;
  p.b->AddListener("orvex.RunEvent", [&](const MessagePtr& m) {
    got.Add(static_cast<const orvex::RunEvent&>(*m).run_id());
  });
  Recorder<std::string> tunnel;
  AddListenerTyped<orvex::ProviderTunnelFrame>(*p.b, [&](const auto& f) { tunnel.Add(f->tunnel_id()); });

  ASSERT_TRUE(p.a->Send(testing::Event("before")).ok());
  // The first message has to be delivered before the listeners are removed. Otherwise it might
  // still be queued at that moment and be dropped, leaving the parse count at 0 instead of 1.
  ASSERT_TRUE(got.WaitSize(1));
  // Registered under the full name but removed by the short one: both refer to the same list of
  // listeners.
  p.b->RemoveListeners("RunEvent");
  ASSERT_TRUE(p.a->Send(testing::Event("removed")).ok());

  // Bytes that do not parse as the named type, a type without a parser, and
  // a type without listeners: all dropped.
  quarn::PacketBase garbage;
  garbage.set_typename_("orvex.ProviderTunnelFrame");
  garbage.set_data("\xff\xff\xff");
  ASSERT_TRUE(p.a->QueuePacket(garbage).ok());
  quarn::PacketBase unknown;
  unknown.set_typename_("nowhere.Unknown");
  unknown.set_data("abc");
  ASSERT_TRUE(p.a->QueuePacket(unknown).ok());
  // This one is well formed and has a parser; it is dropped only because nobody on b listens for
  // the type.
  orvex::NodeCommandRequest unlistened;
  ASSERT_TRUE(p.a->Send(unlistened).ok());

  orvex::ProviderTunnelFrame f;
  f.set_tunnel_id("t-after");
  ASSERT_TRUE(p.a->Send(f).ok());
  // The last frame doubles as a marker: messages are handled in order, so once it arrives the four
  // before it have been dealt with and the checks below are final.
  ASSERT_TRUE(tunnel.WaitSize(1));
  EXPECT_EQ(tunnel.Items(), std::vector<std::string>{"t-after"});
  EXPECT_EQ(got.Items(), std::vector<std::string>{"before"});
  EXPECT_EQ(parses.load(), 1);  // the removed listener's message was never parsed
  EXPECT_TRUE(p.b->IsAlive());
}

TEST(CommunicatorListeners, ListenerMayRegisterFromInsideAListener) {
  // The listener added during message "1" does not hear that message; it starts with "2". That
  // gives one call for the first message and two for the second, three in all. Registering must
  // also be possible while a listener is running.
  auto p = ClientPair::Make();
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto& ev) {
    got.Add("first:" + ev->run_id());
    if (ev->run_id() == "1") {
      AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto& ev2) { got.Add("second:" + ev2->run_id()); });
    }
  });
  ASSERT_TRUE(p.a->Send(testing::Event("1")).ok());
  ASSERT_TRUE(p.a->Send(testing::Event("2")).ok());
  ASSERT_TRUE(got.WaitSize(3));
  EXPECT_EQ(got.Items(), (std::vector<std::string>{"first:1", "first:2", "second:2"}));
}

// ---------------------------------------------------------------------------
// Sending.

TEST(CommunicatorSend, NoncesCountUpAndWrapToOne) {
  // The raw peer shows the nonces as they go over the wire, which a listener on an ordinary client
  // would not be given.
  auto peer = RawPeer::Make();
  ASSERT_TRUE(peer.client->Send(testing::Event("a")).ok());
  ASSERT_TRUE(peer.client->Send(testing::Event("b")).ok());
  auto first = peer.Read();
  auto second = peer.Read();
  ASSERT_TRUE(first && second);
  EXPECT_GT(first->nonce(), 0);
  // Compared with the first nonce rather than with a fixed number, because the starting value is
  // not part of what is promised here.
  EXPECT_EQ(second->nonce(), first->nonce() + 1);
  EXPECT_EQ(first->typename_(), "orvex.RunEvent");
  EXPECT_EQ(first->responsenonce(), 0);

  // Sets the counter so that the next nonce is kMaxNonce and the one after it wraps to 1. Zero is
  // skipped because a responseNonce of 0 marks an ordinary message, so a request numbered 0 could
  // not be answered.
  peer.client->setNonceForTesting(kMaxNonce - 1);
  for (int32_t want : {kMaxNonce, 1, 2}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(peer.client->Send(testing::Event("w")).ok());
    auto pb = peer.Read();
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->nonce(), want);
  }
}

TEST(CommunicatorSend, AllocatorSkipsNoncesOfPendingRequests) {
  auto peer = RawPeer::Make();
  peer.client->setNonceForTesting(kMaxNonce - 1);
  // A request takes the last nonce and stays pending (the peer never answers).
  auto pending = std::async(std::launch::async, [&] {
    return peer.client->SendRequest(Request("q"), orvex::NodeCommandResponse(), 5s);
  });
  // Reading the request proves that its nonce has been taken. If the counter were wound back
  // earlier, the request itself might be given another number and the test would show nothing.
  auto req = peer.Read();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->nonce(), kMaxNonce);
  // Wind the counter back: the next send skips the pending nonce and wraps.
  peer.client->setNonceForTesting(kMaxNonce - 1);
  // The counter would give out kMaxNonce again, but the waiting request still owns it. Reusing it
  // could let an answer reach the wrong caller, so the allocator moves on, wraps and yields 1.
  ASSERT_TRUE(peer.client->Send(testing::Event("x")).ok());
  auto next = peer.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->nonce(), 1);
  // Closing ends the request with ErrNotConnected, so the test does not sit out its 5s time-out.
  ASSERT_TRUE(peer.client->Close().ok());
  EXPECT_TRUE(base::Is(pending.get().error(), ErrNotConnected));
}

TEST(CommunicatorSend, SendAfterShutdownFailsAtOnce) {
  auto p = ClientPair::Make();
  p.a->ForceShutdown();
  const auto start = std::chrono::steady_clock::now();
  base::Status st = p.a->Send(testing::Event("late"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNotConnected));
  EXPECT_EQ(st.error().Message(), "not connected");
  EXPECT_TRUE(base::Is(p.a->QueuePacket(quarn::PacketBase()).error(), ErrNotConnected));
  auto res = p.a->SendRequest(Request("q"), orvex::NodeCommandResponse(), 5s);
  EXPECT_TRUE(base::Is(res.error(), ErrNotConnected));
  // The bound is well below the 5s given to SendRequest, so a request that waited for its time-out
  // on a dead link would be caught here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Messages sent without waiting leave in order with waited sends, and each
// one's callback runs exactly once; after shutdown it runs at once, failed.
TEST(CommunicatorSend, SendAsyncReportsEveryWriteOnceInOrderWithSend) {
  auto p = ClientPair::Make();
  Recorder<std::string> got;
  p.b->AddListener("orvex.RunEvent", [&](const MessagePtr& m) {
    got.Add(dynamic_cast<const orvex::RunEvent&>(*m).run_id());
  });
  Recorder<std::string> outcomes;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "r" + std::to_string(i);
    want.push_back(id);
    // One message in ten goes through the waiting Send, so of 200 messages 20 are waited for and
    // 180 carry a callback. Mixing them shows that both kinds share one order.
    if (i % 10 == 9) {
      ASSERT_TRUE(p.a->Send(testing::Event(id)).ok());
    } else {
      // The id is captured by value because the callback may run after this loop pass has ended. A
      // failed write adds a colon and the error text, and the check below searches for that colon.
      p.a->SendAsync(testing::Event(id), [&outcomes, id](const base::Status& st) {
        outcomes.Add(id + (st.ok() ? "" : ":" + st.error().Message()));
      });
    }
  }
  ASSERT_TRUE(got.WaitSize(want.size()));
  EXPECT_EQ(got.Items(), want);
  ASSERT_TRUE(outcomes.WaitSize(180));
  // All expected callbacks have already come in. The pause gives a wrongly repeated one time to
  // appear before the count is checked.
  std::this_thread::sleep_for(20ms);
  auto done = outcomes.Items();
  EXPECT_EQ(done.size(), 180u);  // once each
  for (const auto& o : done) EXPECT_EQ(o.find(':'), std::string::npos) << o;

  p.a->ForceShutdown();
  std::optional<base::Status> late;
  p.a->SendAsync(testing::Event("late"), [&late](const base::Status& st) { late = st; });
  // There is no wait here: the callback has to have run, on this thread, by the time SendAsync
  // returned. That is also why a plain optional without a lock is enough.
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->ok());
  EXPECT_TRUE(base::Is(late->error(), ErrNotConnected));
}

TEST(CommunicatorSend, FullWriteQueueMakesSendersWaitNotFail) {
  // The peer does not read, so the socket fills and the writer blocks; more
  // senders than the queue holds all wait, then all succeed once the peer reads.
  auto peer = RawPeer::Make();
  orvex::ProviderTunnelFrame big;
  big.set_body(std::string(256 * 1024, 'x'));
  // Four more than the queue can hold, so that even with one packet in the writer's hands and the
  // queue full, some senders are left waiting for a place.
  constexpr int kSenders = static_cast<int>(kLinkQueueCapacity) + 4;
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      if (!peer.client->Send(big).ok()) failed.fetch_add(1);
      finished.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(200ms);
  // By now the senders have had time to pile up. Some must still be inside Send, and none may have
  // been given an error merely because the queue is full.
  EXPECT_LT(finished.load(), kSenders);  // blocked, not failed
  EXPECT_EQ(failed.load(), 0);
  // Reading has to start before the senders are joined, since they cannot all finish until the
  // peer empties the socket.
  std::thread reader([&] {
    for (int i = 0; i < kSenders; ++i) ASSERT_TRUE(peer.Read());
  });
  for (auto& t : senders) t.join();
  reader.join();
  EXPECT_EQ(finished.load(), kSenders);
  EXPECT_EQ(failed.load(), 0);
}

TEST(CommunicatorSend, ConcurrentSendersEachGetTheirOwnFrameIntact) {
  auto p = ClientPair::Make();
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto& ev) { got.Add(ev->run_id()); });
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The text names the sender and its position, so "3-17" is message 17 of thread 3.
        EXPECT_TRUE(p.a->Send(testing::Event(fmt::format("{}-{}", t, i))).ok());
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(got.WaitSize(kThreads * kEach));
  // Per sender, messages arrive in the order they were sent.
  std::vector<int> next(kThreads, 0);
  // Messages of different threads may interleave freely; only the order within one thread is
  // checked. For "3-17" the entry next[3] must be 17, and it then becomes 18.
  for (const auto& id : got.Items()) {
    int t = std::stoi(id.substr(0, id.find('-')));
    int i = std::stoi(id.substr(id.find('-') + 1));
    EXPECT_EQ(i, next[t]) << id;
    // Taken from the message rather than counted up, so that one lost message is reported once and
    // not again for all that follow it.
    next[t] = i + 1;
  }
}

TEST(CommunicatorSend, WriteErrorReachesTheSenderAndTheHandlerOnTheWriterThread) {
  RecordingTransport t;
  Communicator c;
  c.Initialize(&t, testing::TestParsers());
  Recorder<std::string> handled;
  std::atomic<bool> handlerOnCaller{false};
  const auto caller = std::this_thread::get_id();
  c.SetWriteErrorHandler([&](const base::Error& e) {
    // The flag is set before the message is recorded, so once WaitSize has seen the record, the
    // flag has its final value.
    if (std::this_thread::get_id() == caller) handlerOnCaller = true;
    handled.Add(e.Message());
  });
  ASSERT_TRUE(c.Send(testing::Event("ok")).ok());
  // The send before this was waited for, so its write is over and the failure can only hit the
  // next packet.
  t.FailWrites();
  base::Status st = c.Send(testing::Event("bad"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "disk on fire");
  ASSERT_TRUE(handled.WaitSize(1));
  EXPECT_EQ(handled.Items()[0], "disk on fire");
  EXPECT_FALSE(handlerOnCaller.load());
  c.ForceShutdown();
  auto written = t.Written();
  // The failed packet is in the list too, because the fake transport records before it refuses.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].typename_(), "orvex.RunEvent");
}

// ---------------------------------------------------------------------------
// Receiving entry points.

TEST(CommunicatorReceive, UndecodableEnvelopeReturnsItsErrorAndResponsesNeedAPositiveNonce) {
  RecordingTransport t;
  Communicator c;
  c.Initialize(&t, testing::TestParsers());
  Recorder<std::string> got;
  AddListenerTyped<orvex::RunEvent>(c, [&](const auto& ev) { got.Add(ev->run_id()); });

  base::Status st = c.OnReceivedFrame("\x0a\xff\xff\xff\xff\xff");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "cannot parse quarn.PacketBase: invalid wire-format data");

  // responseNonce 0 or negative: an ordinary message.
  ASSERT_TRUE(c.OnReceivedFrame(testing::Envelope(testing::Event("zero"), 1, 0)).ok());
  ASSERT_TRUE(c.OnReceivedFrame(testing::Envelope(testing::Event("negative"), 2, -5)).ok());
  // A positive responseNonce goes to response matching (nobody waits: dropped)...
  ASSERT_TRUE(c.OnReceivedFrame(testing::Envelope(testing::Event("response"), 3, 9)).ok());
  // ...unless it is put on the inbound queue directly.
  c.EnqueueInbound("orvex.RunEvent", testing::Event("enqueued").SerializeAsString(), 4, 9);
  // Three of the four well-formed messages arrive. The one with responseNonce 9 is treated as a
  // response with no request waiting, while "enqueued" carries the same number but skips that
  // matching. Because the queue keeps order, a wrongly delivered "response" would show up before
  // "enqueued".
  ASSERT_TRUE(got.WaitSize(3));
  EXPECT_EQ(got.Items(), (std::vector<std::string>{"zero", "negative", "enqueued"}));
  c.Close();
}

TEST(CommunicatorReceive, CloseDeliversWhatIsQueuedForceShutdownDropsIt) {
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "Close" : "ForceShutdown");
    RecordingTransport t;
    Communicator c;
    c.Initialize(&t, testing::TestParsers());
    // The two promises hold the receive thread still: entered reports that the listener has
    // message 0, and release lets it go on.
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseF = release.get_future().share();
    Recorder<std::string> got;
    AddListenerTyped<orvex::RunEvent>(c, [&](const auto& ev) {
      if (ev->run_id() == "0") {
        // A promise can be fulfilled only once. That holds because just one message per round has
        // the id "0".
        entered.set_value();
        releaseF.wait();
      }
      got.Add(ev->run_id());
    });
    for (int i = 0; i < 6; ++i) {
      c.OnReceivedData("orvex.RunEvent", testing::Event(std::to_string(i)).SerializeAsString(), i + 1, 0);
      // Waits until message 0 is inside the listener. The five that follow are then certain to sit
      // in the queue when the close begins.
      if (i == 0) entered.get_future().wait();
    }
    // The close needs a thread of its own: it waits for the receive thread, which is held in the
    // listener until this test releases it further down.
    std::thread closer([&] {
      if (drain) {
        c.Close();
      } else {
        c.ForceShutdown();
      }
    });
    // The shutdown must have begun before the listener is released. Released earlier, the receive
    // thread could work through the queue first, and ForceShutdown would have nothing left to
    // drop.
    ASSERT_TRUE(testing::WaitUntil([&] { return !c.IsAlive(); }));
    release.set_value();
    closer.join();  // returns once the receive thread has finished
    // Message 0 was already in the listener, so it is finished either way. Messages 1 to 5 are
    // delivered by Close, giving 6, and dropped by ForceShutdown, giving 1.
    EXPECT_EQ(got.Size(), drain ? 6u : 1u);
    // Nothing is delivered after the close returned.
    c.OnReceivedData("orvex.RunEvent", testing::Event("late").SerializeAsString(), 9, 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(got.Size(), drain ? 6u : 1u);
  }
}

TEST(CommunicatorReceive, ListenerMayCloseItsOwnLink) {
  auto p = ClientPair::Make();
  std::promise<base::Status> closed;
  // The listener runs on the link's receive thread, and a close from elsewhere waits for that
  // thread to finish. Called from here it must not wait, or it would be waiting for itself.
  AddListenerTyped<orvex::RunEvent>(*p.b, [&](const auto&) { closed.set_value(p.b->Close()); });
  ASSERT_TRUE(p.a->Send(testing::Event("bye")).ok());
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(testing::kEventually), std::future_status::ready);
  EXPECT_TRUE(f.get().ok());
  EXPECT_EQ(p.b->DisconnectInfo().Reason, "local_close");
  EXPECT_TRUE(base::Is(p.b->Send(testing::Event("x")).error(), ErrNotConnected));
}

// ---------------------------------------------------------------------------
// Requests and responses.

class RequestTest : public ::testing::Test {
 protected:
  // Sets up b to echo the id of the request it gets. The id "fail" makes the handler return an
  // error instead, and "slow" delays the answer by slow_.
  void SetUp() override {
    p_ = ClientPair::Make();
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *p_.b, [this](const orvex::NodeCommandRequest& req) -> base::Result<orvex::NodeCommandResponse> {
          if (req.request_id() == "fail") return base::Error("handler failed");
          if (req.request_id() == "slow") std::this_thread::sleep_for(slow_);
          return Response(req.request_id());
        });
  }
  ClientPair p_;
  // Read on the handler's thread without a lock, so a test has to set it before it sends a "slow"
  // request.
  std::chrono::milliseconds slow_{0};
};

TEST_F(RequestTest, TypedRequestGetsItsResponseFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The ids are unique, such as "2/17", so an answer matched to another thread's request would
      // be noticed.
      for (int i = 0; i < 50; ++i) {
        const std::string id = fmt::format("{}/{}", t, i);
        auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p_.a, Request(id), 5s);
        ASSERT_TRUE(res.ok()) << res.error().Message();
        EXPECT_EQ((*res)->request_id(), id);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(RequestTest, HandlerErrorSendsNothingAndTheRequesterTimesOut) {
  // A handler's error is not sent back, so the requester cannot tell it from a silent peer and
  // only its own time-out ends the wait. The time-out is short because the test sits through all
  // of it.
  auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p_.a, Request("fail"), 150ms);
  ASSERT_FALSE(res.ok());
  // The nonce is chosen inside the call and not known here, so only the fixed start of the message
  // is compared.
  EXPECT_TRUE(res.error().Message().starts_with("request timeout for nonce ")) << res.error().Message();
  // The link is fine afterwards.
  auto ok = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p_.a, Request("ok"), 5s);
  ASSERT_TRUE(ok.ok());
}

TEST_F(RequestTest, ZeroOrNegativeTimeoutMeansThirtySeconds) {
  // If 0 or -1 ns were taken literally, the request would end long before this 400ms answer.
  // Getting the answer shows that the default is used, without having to wait the full thirty
  // seconds.
  slow_ = 400ms;
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    SCOPED_TRACE(timeout.count());
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p_.a, Request("slow"), timeout);
    ASSERT_TRUE(res.ok()) << res.error().Message();
  }
}

// Requests started together are answered whatever order they are waited
// in; one that is never answered ends at the shared deadline, and the rest
// still get their responses after it. A request dropped unwaited, and a
// start after shutdown, leave the link as it was.
TEST_F(RequestTest, StartedRequestsAreWaitedWithOneDeadline) {
  // The request that gets no answer comes first on purpose: waiting for it uses up the whole
  // shared deadline, while the answers to the other three come in.
  std::vector<std::string> ids = {"fail", "a", "b", "c"};
  std::vector<std::unique_ptr<Communicator::OutstandingRequest>> reqs;
  for (const auto& id : ids) {
    auto r = p_.a->StartRequest(Request(id), orvex::NodeCommandResponse());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    reqs.push_back(std::move(*r));
  }
  {
    // The handle is destroyed at the end of this block without a Wait, while its answer may still
    // be on the way. That answer must then find nobody and do no harm.
    auto dropped = p_.a->StartRequest(Request("dropped"), orvex::NodeCommandResponse());
    ASSERT_TRUE(dropped.ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  auto unanswered = reqs[0]->Wait(deadline);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_TRUE(unanswered.error().Message().starts_with("request timeout for nonce ")) << unanswered.error().Message();
  for (size_t i = 1; i < ids.size(); i++) {
    SCOPED_TRACE(ids[i]);
    // The deadline has already passed when this is called. A response that is already there has to
    // win over the expired time, or these three would be reported as timed out.
    auto res = reqs[i]->Wait(deadline);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    // Wait returns a general message pointer. The checked cast gives null for another type, which
    // the next line turns into a failure.
    auto typed = std::dynamic_pointer_cast<const orvex::NodeCommandResponse>(*res);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->request_id(), ids[i]);
  }
  auto ok = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p_.a, Request("ok"), 5s);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->request_id(), "ok");

  p_.a->ForceShutdown();
  auto late = p_.a->StartRequest(Request("late"), orvex::NodeCommandResponse());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), ErrNotConnected));
}

TEST(RequestClose, ClosingTheLinkEndsAStartedRequestsWait) {
  auto peer = RawPeer::Make();  // never answers
  auto started = peer.client->StartRequest(Request("q"), orvex::NodeCommandResponse());
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(peer.Read());
  // The 20s deadline is far off, so what ends the wait is the close. The test does not force which
  // of the two tasks gets going first; the result has to be ErrNotConnected in either order.
  auto waiting = std::async(std::launch::async, [&] { return (*started)->Wait(std::chrono::steady_clock::now() + 20s); });
  auto closing = std::async(std::launch::async, [&] { return peer.client->Close(); });
  ASSERT_EQ(waiting.wait_for(testing::kEventually), std::future_status::ready);
  auto res = waiting.get();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrNotConnected));
  EXPECT_TRUE(closing.get().ok());
}

TEST(RequestClose, ClosingTheLinkEndsAWaitingRequestPromptly) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local close" : "remote close");
    auto peer = RawPeer::Make();  // never answers
    auto fut = std::async(std::launch::async, [&] {
      return peer.client->SendRequest(Request("q"), orvex::NodeCommandResponse(), 20s);
    });
    // Once the peer has read the request, it is known to be sent and waiting, so the close below
    // meets a request in progress.
    ASSERT_TRUE(peer.Read());
    const auto start = std::chrono::steady_clock::now();
    std::future<base::Status> closing;
    if (local) {
      closing = std::async(std::launch::async, [&] { return peer.client->Close(); });
    } else {
      peer.CloseRaw();
    }
    auto res = fut.get();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(base::Is(res.error(), ErrNotConnected));
    // Much less than the request's 20s, so this tells an end caused by the close from one caused
    // by the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (local) {
      EXPECT_TRUE(closing.get().ok());
    }
    EXPECT_EQ(peer.client->DisconnectInfo().Reason, local ? "local_close" : "remote_closed");
  }
}

TEST(RequestMatching, ResponsesFromARawPeer) {
  // The requester's side sees crafted responses; each row is one exchange.
  ParserMap parsers = testing::TestParsers();
  // Removed so that the last exchange of this test asks for a response type that the client has no
  // parser for.
  parsers.erase("orvex.ProviderTunnelFrame");
  auto peer = RawPeer::Make(parsers);

  const struct {
    std::string name;
    // A function rather than a ready frame, because the nonce to answer is known only after the
    // request has been read.
    std::function<std::string(int32_t nonce)> respond;  // the frame the peer sends back
    std::string want;                                    // empty: success
  } cases[] = {
      {"full name", [](int32_t n) { return testing::Envelope(Response("r"), 50, n); }, ""},
      {"short name", [](int32_t n) { return testing::Envelope(Response("r"), 51, n, "NodeCommandResponse"); }, ""},
      {"other type",
       [](int32_t n) { return testing::Envelope(testing::Event("e"), 52, n); },
       "response type mismatch for nonce {}: expected orvex.NodeCommandResponse, got orvex.RunEvent"},
      {"other type by short name",
       [](int32_t n) { return testing::Envelope(testing::Event("e"), 52, n, "RunEvent"); },
       "response type mismatch for nonce {}: expected orvex.NodeCommandResponse, got RunEvent"},
      {"bad bytes",
       [](int32_t n) {
         // Built by hand, because the data must not be a valid message while the type name and the
         // nonce are right. That gets it past the matching and on to the parser.
         quarn::PacketBase pb;
         pb.set_typename_("orvex.NodeCommandResponse");
         pb.set_data("\xff\xff");
         pb.set_responsenonce(n);
         return pb.SerializeAsString();
       },
       "cannot parse orvex.NodeCommandResponse: invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SendRequest blocks until it is answered, so it runs on another thread while this one plays
    // the peer.
    auto fut = std::async(std::launch::async, [&] {
      return peer.client->SendRequest(Request("q"), orvex::NodeCommandResponse(), 5s);
    });
    auto req = peer.Read();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->typename_(), "orvex.NodeCommandRequest");
    EXPECT_EQ(req->responsenonce(), 0);
    // An unknown nonce first: dropped without effect.
    peer.Write(testing::Frame(testing::Envelope(Response("stray"), 60, req->nonce() + 1000)));
    peer.Write(testing::Frame(c.respond(req->nonce())));
    auto res = fut.get();
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(static_cast<const orvex::NodeCommandResponse&>(**res).request_id(), "r");
    } else {
      ASSERT_FALSE(res.ok());
      // The pattern comes from the table, so it has to be passed as a run-time format. For nonce 7
      // the placeholder becomes "nonce 7"; the row without a placeholder simply ignores the
      // argument.
      EXPECT_EQ(res.error().Message(), fmt::format(fmt::runtime(c.want), req->nonce()));
    }
  }

  // A response type the requester cannot parse.
  auto fut = std::async(std::launch::async, [&] {
    return peer.client->SendRequest(Request("q"), orvex::ProviderTunnelFrame(), 5s);
  });
  auto req = peer.Read();
  ASSERT_TRUE(req);
  peer.Write(testing::Frame(testing::Envelope(orvex::ProviderTunnelFrame(), 70, req->nonce())));
  auto res = fut.get();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "protobuf parser is not registered for type orvex.ProviderTunnelFrame");
  // Bad answers end only the request they belong to. After several of them the link itself is
  // still open.
  EXPECT_TRUE(peer.client->IsAlive());
}

TEST(RequestMatching, LateResponseIsDroppedAndTheNextRequestIsUnaffected) {
  auto peer = RawPeer::Make();
  auto res = peer.client->SendRequest(Request("q1"), orvex::NodeCommandResponse(), 50ms);
  ASSERT_FALSE(res.ok());
  // The request was written before the time-out and has been waiting in the socket, so it can
  // still be read now to learn its nonce.
  auto first = peer.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(res.error().Message(), fmt::format("request timeout for nonce {}", first->nonce()));
  peer.Write(testing::Frame(testing::Envelope(Response("late"), 80, first->nonce())));

  auto fut = std::async(std::launch::async, [&] {
    return SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*peer.client, Request("q2"), 5s);
  });
  auto second = peer.Read();
  ASSERT_TRUE(second);
  // The new request must not reuse the old number. If it did, the late answer to q1, sent just
  // before, could be taken for the answer to q2.
  EXPECT_NE(second->nonce(), first->nonce());
  peer.Write(testing::Frame(testing::Envelope(Response("fresh"), 81, second->nonce())));
  auto got = fut.get();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->request_id(), "fresh");
}

TEST(RequestMatching, RequestListenerGetsTheNonceAndTheResponseCarriesIt) {
  auto peer = RawPeer::Make();
  Recorder<int32_t> nonces;
  // An untyped request listener gets the nonce but no help with answering: it has to build the
  // response itself and put the request's nonce in responseNonce, the field the requester matches
  // on.
  peer.client->AddRequestListener("orvex.NodeCommandRequest", [&](const MessagePtr& m, int32_t nonce) {
    nonces.Add(nonce);
    const auto& req = static_cast<const orvex::NodeCommandRequest&>(*m);
    auto res = Response(req.request_id());
    quarn::PacketBase pb;
    pb.set_typename_("orvex.NodeCommandResponse");
    pb.set_nonce(1000);
    pb.set_data(res.SerializeAsString());
    pb.set_responsenonce(nonce);
    (void)peer.client->QueuePacket(pb);
  });
  peer.Write(testing::Frame(testing::Envelope(Request("x"), 77)));
  auto res = peer.Read();
  ASSERT_TRUE(res);
  // The listener records the nonce before it queues the response, so with the response read there
  // is nothing left to wait for.
  EXPECT_EQ(nonces.Items(), std::vector<int32_t>{77});
  EXPECT_EQ(res->responsenonce(), 77);
}

TEST(RequestMatching, TypedResponseCarriesAFreshNonceAndTheRequestNonce) {
  auto peer = RawPeer::Make();
  AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
      *peer.client, [](const orvex::NodeCommandRequest& req) -> base::Result<orvex::NodeCommandResponse> {
        return Response(req.request_id());
      });
  peer.Write(testing::Frame(testing::Envelope(Request("x"), 1234)));
  auto res = peer.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->typename_(), "orvex.NodeCommandResponse");
  // Two different numbers are involved: responseNonce repeats the peer's 1234, while the
  // response's own nonce is taken from this link and need only be positive.
  EXPECT_EQ(res->responsenonce(), 1234);
  EXPECT_GT(res->nonce(), 0);
  orvex::NodeCommandResponse body;
  ASSERT_TRUE(body.ParseFromString(res->data()));
  EXPECT_EQ(body.request_id(), "x");
}

TEST(RequestMatching, TypedRequestRefusesAResponseOfAnotherConcreteType) {
  // A parser map whose entry for the response name yields another type.
  ParserMap parsers = testing::TestParsers();
  // The envelope will carry the expected type name, so the check by name passes. Only the check of
  // the parsed object's real type can notice the RunEvent.
  parsers["orvex.NodeCommandResponse"] = ParserFor<orvex::RunEvent>();
  auto peer = RawPeer::Make(parsers);
  auto fut = std::async(std::launch::async, [&] {
    return SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*peer.client, Request("q"), 5s);
  });
  auto req = peer.Read();
  ASSERT_TRUE(req);
  peer.Write(testing::Frame(testing::Envelope(Response("r"), 5, req->nonce())));
  auto res = fut.get();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "received orvex.RunEvent, expected orvex.NodeCommandResponse");
}

TEST(RequestMatching, ResponsesAreMatchedWhileTheReceiveThreadIsBusy) {
  // A listener that itself waits for a response: matching happens on the
  // reader, not behind the listener.
  auto p = ClientPair::Make();
  AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
      *p.b, [](const orvex::NodeCommandRequest& req) -> base::Result<orvex::NodeCommandResponse> {
        return Response(req.request_id());
      });
  std::promise<std::string> inner;
  AddListenerTyped<orvex::RunEvent>(*p.a, [&](const auto&) {
    // This runs on a's receive thread. If responses were queued behind listeners, the answer could
    // not be seen until this listener returned, and the request would time out after 5s.
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p.a, Request("inner"), 5s);
    // On failure the error text is passed on instead of the id, so the final comparison shows why
    // the inner request failed.
    inner.set_value(res.ok() ? (*res)->request_id() : res.error().Message());
  });
  ASSERT_TRUE(p.b->Send(testing::Event("go")).ok());
  auto f = inner.get_future();
  ASSERT_EQ(f.wait_for(testing::kEventually), std::future_status::ready);
  EXPECT_EQ(f.get(), "inner");
}

}  // namespace
}  // namespace orvex::link

namespace orvex::link {
namespace {

// ---------------------------------------------------------------------------
// A response racing the requester's end.

// A response parser that blocks until released, so that a response is
// certainly still being parsed when the requester's time-out passes or the
// link closes.
struct BlockingParser {
  // Tells the test that the first parse has begun. From then until release is fulfilled, the
  // response is neither delivered nor dropped.
  std::promise<void> started;
  std::promise<void> release;
  // Made from release, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::shared_future<void> released = release.get_future().share();
  // Only the first parse blocks. Without this, a second one would try to fulfil started again,
  // which throws.
  std::atomic<bool> once{false};
  // The returned parser points back to this object, which therefore must not be moved and has to
  // outlive the link using it.
  Parser Make() {
    return [this](std::string_view b) {
      if (!once.exchange(true)) {
        started.set_value();
        released.wait();
      }
      return ParserFor<orvex::NodeCommandResponse>()(b);
    };
  }
};

TEST(RequestRace, TimeOutOrCloseWhileTheResponseIsParsedEndsTheRequestAtOnce) {
  const struct {
    std::string name;
    // In the first row the time-out is what ends the request. In the second it is a full minute,
    // so that only the close can end it promptly.
    std::chrono::milliseconds timeout;
    bool closeWhileParsing;
    std::string want;  // the start of the requester's error
  } cases[] = {
      {"time-out passes while parsing", 200ms, false, "request timeout for nonce "},
      {"link closes while parsing", 60000ms, true, "not connected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::Watchdog dog(tc.name);
    // Declared ahead of the clients, so it is destroyed after them and the parser's pointer stays
    // valid while the link is up.
    BlockingParser parser;
    ParserMap pa = testing::TestParsers();
    pa["orvex.NodeCommandResponse"] = parser.Make();
    // The blocking map goes to a, the side that sends the request and so has to parse the
    // response.
    auto p = ClientPair::Make(0, 0, std::move(pa));
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *p.b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          return Response(r.request_id());
        });
    auto fut = std::async(std::launch::async, [&] {
      return SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(*p.a, Request("q"), tc.timeout);
    });
    parser.started.get_future().wait();
    std::future<base::Status> closing;
    if (tc.closeWhileParsing) closing = std::async(std::launch::async, [&] { return p.a->Close(); });
    // Must come before the release below: the request has to end while the parser is still stuck,
    // not because the parser finished.
    auto res = fut.get();  // the parser is still blocked
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().Message().starts_with(tc.want)) << res.error().Message();
    parser.release.set_value();  // the late result is dropped
    // The future is valid only in the row that closes the link. Its result is collected after the
    // release, since the close may have to wait for the thread held in the parser.
    if (closing.valid()) {
      EXPECT_TRUE(closing.get().ok());
    }
  }
}

TEST(RequestRace, ResponsesRacingTheirTimeOutsAlwaysEndTheRequest) {
  // Time-outs about as long as a round trip: every request ends with its
  // response or its time-out, never waits on.
  testing::Watchdog dog("racing requests");
  auto p = ClientPair::Make();
  AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
      *p.b, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
        return Response(r.request_id());
      });
  for (int i = 0; i < 300; ++i) {
    const std::string id = std::to_string(i);
    // The time-outs step through 20, 35, 50, 65, 80, 95 and 110 microseconds, so the answer falls
    // now before, now after the limit.
    auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *p.a, Request(id), std::chrono::microseconds(20 + (i % 7) * 15));
    if (res.ok()) {
      // Also guards against mix-ups: an answer to an earlier request that had timed out must not
      // be handed to this one.
      EXPECT_EQ((*res)->request_id(), id);
    } else {
      EXPECT_TRUE(res.error().Message().starts_with("request timeout for nonce ")) << res.error().Message();
    }
  }
}

TEST(RequestRace, TheLargestTimeOutWaitsUntilTheLinkCloses) {
  testing::Watchdog dog("request with the largest time-out");
  auto peer = RawPeer::Make();  // never answers
  auto fut = std::async(std::launch::async, [&] {
    // The current time plus this value is more than a time point can hold, so a deadline made by
    // plain addition would overflow. The link has to treat it as a wait without a practical end.
    return peer.client->SendRequest(Request("q"), orvex::NodeCommandResponse(), std::chrono::nanoseconds::max());
  });
  ASSERT_TRUE(peer.Read());
  // It has not ended by itself (it used to time out at once).
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(peer.client->Close().ok());
  auto res = fut.get();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrNotConnected)) << res.error().Message();
}

// ---------------------------------------------------------------------------
// A write that fails part-way.

// A transport whose first write waits for the test, whose writes from the
// third on fail (once, or for good), and that records what it was asked to
// write.
class BreakingTransport : public Transport {
 public:
  explicit BreakingTransport(bool failForGood) : failForGood_(failForGood) {}
  base::Status WritePacket(const quarn::PacketBase& p) override {
    int n;
    {
      // The lock covers only the recording and numbering. The wait at the gate happens outside it,
      // so Asked() can be called while the first write is held.
      std::lock_guard lk(mu_);
      asked_.push_back(p.typename_() + ":" + std::to_string(p.nonce()));
      n = static_cast<int>(asked_.size());
    }
    if (n == 1) {
      entered_.set_value();
      gate_.wait();
    }
    // With failForGood_ false only write 3 fails and a fourth would succeed. A link that went on
    // writing after the error would thus be found out by the fake accepting its packet.
    if (n == 3 || (failForGood_ && n > 3)) return base::Error("write: connection reset (injected)");
    return base::OkStatus();
  }
  base::Status Close() override { return base::OkStatus(); }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::promise<void> entered_;
  std::promise<void> open_;
  // Initialised from open_, so open_ has to be declared before it. Fulfilling open_ lets the first
  // write go on.
  std::shared_future<void> gate_ = open_.get_future().share();

 private:
  const bool failForGood_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Exposes the asynchronous queueing the heartbeat uses, to queue a batch.
class BatchingCommunicator : public Communicator {
 public:
  using Communicator::queuePacketAsync;
};

// The nonce serves as the packet's number in the recorded list. There is no payload, because the
// fake transport looks only at the name and the nonce.
quarn::PacketBase Packet(int32_t nonce) {
  quarn::PacketBase b;
  b.set_typename_("orvex.RunEvent");
  b.set_nonce(nonce);
  return b;
}

TEST(CommunicatorWriteFailure, NothingAfterAFailedWriteIsWrittenAndEveryFailureIsReported) {
  for (bool failForGood : {false, true}) {
    SCOPED_TRACE(failForGood ? "stream fails for good" : "stream fails once, then takes bytes again");
    testing::Watchdog dog("write failure");
    BreakingTransport t(failForGood);
    BatchingCommunicator c;
    c.Initialize(&t, testing::TestParsers());
    Recorder<std::string> handled;
    c.SetWriteErrorHandler([&](const base::Error& e) { handled.Add(e.Message()); });
    // The first sender writes on its own thread and waits at the transport;
    // four packets queue behind it and go out as one batch.
    auto first = std::async(std::launch::async, [&] { return c.QueuePacket(Packet(1)); });
    // Packet 1 has to be held in the transport before the others are queued. Otherwise one of them
    // might be written first and the count that triggers the failure would hit another packet.
    t.entered_.get_future().wait();
    Recorder<std::pair<int32_t, std::string>> outcomes;
    for (int32_t nonce = 2; nonce <= 5; ++nonce) {
      c.queuePacketAsync(Packet(nonce), [&outcomes, nonce](const base::Status& st) {
        outcomes.Add({nonce, st.ok() ? "" : st.error().Message()});
      });
    }
    t.open_.set_value();
    EXPECT_TRUE(first.get().ok());
    ASSERT_TRUE(outcomes.WaitSize(4));
    const std::string broken = "write: connection reset (injected)";
    // Packets 1 and 2 are written, 3 gets the injected error, and 4 and 5 are given the same error
    // without being tried. A packet that went out after a broken one could leave the far end with
    // a damaged stream.
    const std::vector<std::pair<int32_t, std::string>> want = {{2, ""}, {3, broken}, {4, broken}, {5, broken}};
    EXPECT_EQ(outcomes.Items(), want);
    // A later send fails the same way without reaching the stream.
    base::Status later = c.QueuePacket(Packet(6));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().Message(), broken);
    // Only three packets reached the transport, also in the round where it would have taken more.
    // So the link itself remembers the failure, and packets 4, 5 and 6 stop before the stream.
    const std::vector<std::string> asked = {"orvex.RunEvent:1", "orvex.RunEvent:2", "orvex.RunEvent:3"};
    EXPECT_EQ(t.Asked(), asked);
    // Every failed write reached the handler: three in the batch, one after.
    ASSERT_TRUE(handled.WaitSize(4));
    EXPECT_EQ(handled.Items(), std::vector<std::string>(4, broken));
    c.ForceShutdown();
  }
}

// ---------------------------------------------------------------------------
// A link set up without threads (what in-process fuzzing drives).

TEST(CommunicatorWithoutThreads, FramesAreDeliveredOnTheCallingThread) {
  RecordingTransport t;
  Communicator c;
  c.InitializeWithoutThreads(&t, testing::TestParsers());
  const auto caller = std::this_thread::get_id();
  // A plain vector is enough, because with no threads the listeners run inside DeliverFrameInline
  // on this thread.
  std::vector<std::string> got;
  AddListenerTyped<orvex::RunEvent>(c, [&](const auto& ev) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    got.push_back(ev->run_id());
  });
  AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
      c, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
        return Response(r.request_id());
      });
  ASSERT_TRUE(c.DeliverFrameInline(testing::Envelope(testing::Event("one"))).ok());
  ASSERT_TRUE(c.DeliverFrameInline(testing::Envelope(testing::Event("two"), 2, 0, "RunEvent")).ok());
  // The handler runs and its answer is written before this call returns, which is why the list of
  // written packets can be read below without waiting.
  ASSERT_TRUE(c.DeliverFrameInline(testing::Envelope(Request("r"), 7)).ok());
  // A frame that cannot be decoded is reported through the returned status; it reaches no listener
  // and causes no write.
  EXPECT_FALSE(c.DeliverFrameInline("\xff\xff").ok());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  // The request listener's answer was written at once, naming the request.
  auto written = t.Written();
  // Only the request leads to a packet; the two events and the bad frame leave the transport
  // untouched.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].responsenonce(), 7);
  c.ForceShutdown();  // returns: there is no receive thread to wait for
  EXPECT_FALSE(c.IsAlive());
}

}  // namespace
}  // namespace orvex::link

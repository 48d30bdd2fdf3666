// Node links over TLS: what a dialing node accepts as its edge, plain and TLS
// ends that do not match, frames both ways under load, the handshake
// deadline and certificates replaced for new links.

#include "orvex/link/tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "link_test_util.h"
#include "tls_test_certs.h"

namespace orvex::link {
namespace {

using testing::kEventually;
using testing::Recorder;
using testing::TestParsers;
using testutil::WaitUntil;
using namespace std::chrono_literals;

// A TLS server for one connection that counts the application bytes it
// reads: what a fake edge would learn from a node.
class CountingServer {
 public:
  // The socket listens before the thread starts, so a client may dial Port() as soon as the
  // constructor returns. The thread holds its own copy of ctx, which keeps the context alive while
  // the handshake runs.
  explicit CountingServer(std::shared_ptr<const TlsContext> ctx) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0 from the value-initialisation, so the kernel picks a free one. getsockname
    // reads it back for Port().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ctx] {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto s = TlsStream::Accept(fd, ctx, 5s);
      // A failed handshake skips the read loop and leaves bytes_ at 0. done_ is set either way, so
      // WaitDone() returns for a refused client just as for one that sent data and left.
      if (s.ok()) {
        char buf[4096];
        while (true) {
          auto r = (*s)->Read(buf, sizeof(buf));
          if (!r.ok() || *r == 0) break;
          bytes_ += *r;
        }
      }
      done_ = true;
    });
  }
  // The shutdown wakes an accept4 that is still blocked because nobody connected; without it the
  // join would hang. The descriptor is closed after the join, so the thread cannot end up using a
  // number that was already given to another socket.
  ~CountingServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  // Once this returns true the thread has stopped reading, so Bytes() is final. A count of 0 taken
  // earlier could still grow.
  bool WaitDone() {
    return static_cast<bool>(WaitUntil([&] { return done_.load(); }));
  }
  size_t Bytes() const { return bytes_.load(); }

 private:
  // These are set or read across two threads: bytes_ and done_ are atomic because the test polls
  // them while thread_ writes.
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A non-empty clientCA makes the server demand a client certificate from that authority. The check
// is an EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller gets nullptr.
std::shared_ptr<const TlsContext> serverContext(const orvex::testing::TestCerts& certs, const std::string& name,
                                                const std::string& clientCA = "") {
  auto ctx = TlsContext::NewServer({certs.Cert(name), certs.Key(name), clientCA});
  EXPECT_TRUE(ctx.ok()) << ctx.error().Message();
  return ctx.ok() ? *ctx : nullptr;
}

// The host given here is the name or address checked against the edge's certificate. It is
// separate from the address passed to DialTcp, so the two can differ.
TcpLinkOptions tlsDial(std::shared_ptr<const TlsContext> ctx, const std::string& host) {
  TcpLinkOptions o{0, 0, TestParsers()};
  o.wrap = TlsDialWrap(std::move(ctx), host, 5s);
  return o;
}

class TlsLink : public ::testing::Test {
 protected:
  // The authorities come first, because Issue throws for a CA it does not know. "edge" is valid
  // for both ways of dialing this machine, "wrong-host" has the same issuer but names other hosts,
  // and "self" has no issuer but itself. Each certificate thus fails for one reason at a time.
  void SetUp() override {
    certs_.MakeCA("ca");
    certs_.MakeCA("other-ca");
    certs_.Issue("edge", "ca", "edge.test", {"localhost", "edge.test"}, {"127.0.0.1"});
    certs_.Issue("wrong-host", "ca", "elsewhere.test", {"elsewhere.test"}, {"10.9.9.9"});
    certs_.Issue("self", "", "self.test", {"localhost"}, {"127.0.0.1"});
  }
  orvex::testing::TestCerts certs_;
};

// The accepting end read both ways: on its reader thread and on a read loop
// (the edge's node links), where the handshake still runs off the loop.
enum class Reading { kThread, kLoop };

class TlsLinkReading : public TlsLink, public ::testing::WithParamInterface<Reading> {
 protected:
  // The base set-up has to be called by hand, since this override replaces it and the tests need
  // its certificates.
  void SetUp() override {
    TlsLink::SetUp();
    if (GetParam() == Reading::kLoop) loop_ = std::make_unique<testing::TestReadLoop>();
  }
  // This runs after the test body has returned, so the links and listeners held in its locals are
  // released before the loop goes.
  void TearDown() override { loop_.reset(); }
  // In the accepting end's set-up.
  void Read(const std::shared_ptr<TcpClient>& c) {
    if (loop_) c->UseReadLoop(loop_->loop);
  }
  // Null in the kThread runs, where Read() then changes nothing and the link keeps its reader
  // thread.
  std::unique_ptr<testing::TestReadLoop> loop_;
};

// The generator supplies the last part of the test name, for example
// Both/TlsLinkReading.ConcurrentFramesBothWaysArriveWholeAndInOrder/Loop.
INSTANTIATE_TEST_SUITE_P(Both, TlsLinkReading, ::testing::Values(Reading::kThread, Reading::kLoop),
                         [](const auto& info) { return info.param == Reading::kThread ? "Thread" : "Loop"; });

// serverCert is the name of the certificate the server presents, and host is what the client
// checks it against. Fields of client that a case leaves out stay empty, so a case can set a CA, a
// pin or both.
struct DialCase {
  const char* name;
  std::string serverCert;
  std::string host;
  TlsClientConfig client;
  std::string wantError;  // "" for a link that works; else a part of the dial error
};

// A refusal has two halves here: the dial reports why, and the server has read no application
// byte. The cases that work show that the count does rise when a frame is sent.
TEST_F(TlsLink, ANodeSendsNothingToAnEdgeItCannotVerify) {
  // Fingerprint gives 32 bytes as 95 characters, such as "AB:CD:...". Dropping the 31 colons and
  // lowering the letters leaves the 64-digit form, "abcd...".
  const std::string edgePin = certs_.Fingerprint("edge");
  std::string lowerPin;
  for (char c : edgePin) {
    if (c != ':') lowerPin += static_cast<char>(std::tolower(c));
  }
  // Where both a CA and a wrong pin are given, the host is one the certificate does name, so the
  // CA and name checks pass and the pin alone is left to refuse it.
  const std::vector<DialCase> cases = {
      {"the right CA, an IP address", "edge", "127.0.0.1", {.caFile = certs_.Cert("ca")}, ""},
      {"the right CA, a host name", "edge", "localhost", {.caFile = certs_.Cert("ca")}, ""},
      {"a pin with colons", "self", "127.0.0.1", {.fingerprint = certs_.Fingerprint("self")}, ""},
      {"a pin in lower case without colons", "edge", "127.0.0.1", {.fingerprint = lowerPin}, ""},
      {"CA and pin", "edge", "127.0.0.1", {.caFile = certs_.Cert("ca"), .fingerprint = edgePin}, ""},
      {"another CA", "edge", "127.0.0.1", {.caFile = certs_.Cert("other-ca")},
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"a self-signed edge", "self", "127.0.0.1", {.caFile = certs_.Cert("ca")},
       "tls handshake: certificate verify failed: self-signed certificate"},
      {"a certificate for another IP address", "wrong-host", "127.0.0.1", {.caFile = certs_.Cert("ca")},
       "tls handshake: certificate verify failed: IP address mismatch"},
      {"a certificate for another host", "wrong-host", "localhost", {.caFile = certs_.Cert("ca")},
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"another pin", "self", "127.0.0.1", {.fingerprint = edgePin}, "does not match the pinned one"},
      {"the right CA but another pin", "wrong-host", "elsewhere.test",
       {.caFile = certs_.Cert("ca"), .fingerprint = edgePin}, "does not match the pinned one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingServer server(serverContext(certs_, c.serverCert));
    auto ctx = TlsContext::NewClient(c.client);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    // "elsewhere.test" does not resolve: the name checked is the one dialed,
    // so that case dials the address and checks the name through a wrap.
    TcpLinkOptions o = tlsDial(*ctx, c.host);
    auto link = DialTcp(c.host == "elsewhere.test" ? "127.0.0.1" : c.host, server.Port(), std::move(o));
    if (c.wantError.empty()) {
      ASSERT_TRUE(link.ok()) << link.error().Message();
      ASSERT_TRUE((*link)->Send(testing::Event("run-1")).ok());
      // The bytes are awaited before the link is closed, so the close cannot race with the frame's
      // arrival.
      ASSERT_TRUE(WaitUntil([&] { return server.Bytes() > 0; }));
      (void)(*link)->Close();
      EXPECT_TRUE(server.WaitDone());
      continue;
    }
    ASSERT_FALSE(link.ok());
    EXPECT_NE(link.error().Message().find(c.wantError), std::string::npos) << link.error().Message();
    // The count is compared after the server is done; otherwise a 0 might just mean that the bytes
    // had not arrived yet.
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Bytes(), 0u);
  }
}

// The two bad fingerprints fail for different reasons: "ab:cd" has 4 digits instead of 64, while
// 64 times "g" has the right length but is not hex.
TEST_F(TlsLink, BadClientSettingsAreRefusedWithTheirReason) {
  struct Case {
    TlsClientConfig cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "TLS client settings need a CA file or a pinned fingerprint"},
      {{.fingerprint = "ab:cd"}, "a SHA-256 fingerprint is 64 hex digits, with or without colons"},
      {{.fingerprint = std::string(64, 'g')}, "a SHA-256 fingerprint is 64 hex digits, with or without colons"},
      {{.caFile = certs_.dir() + "/missing.crt"}, "CA file " + certs_.dir() + "/missing.crt: "},
      {{.caFile = certs_.Cert("ca"), .certFile = certs_.Cert("edge")}, "a client certificate and its key go together"},
      {{.caFile = certs_.Cert("ca"), .certFile = certs_.Cert("edge"), .keyFile = certs_.Key("self")},
       "key file " + certs_.Key("self") + " does not match certificate file " + certs_.Cert("edge")},
  };
  for (const auto& c : cases) {
    auto ctx = TlsContext::NewClient(c.cfg);
    ASSERT_FALSE(ctx.ok()) << c.want;
    // Just the start of the message is compared, because the missing-file case ends in a reason
    // that is not spelled out here. A message shorter than want still fails, as substr then
    // returns all of it.
    EXPECT_EQ(ctx.error().Message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(TlsLink, PlainAndTlsEndsDoNotTalk) {
  // A node that expects TLS, at a plain listener: the dial fails.
  {
    // Declared before the listener because the callback refers to it: locals are destroyed in
    // reverse order, so the listener goes first. The same order is kept in the tests below.
    Recorder<std::shared_ptr<TcpClient>> accepted;
    auto plain = TcpListener::Listen("127.0.0.1", 0, TcpLinkOptions{0, 0, TestParsers()},
                                     [&](std::shared_ptr<TcpClient> c) { accepted.Add(std::move(c)); });
    ASSERT_TRUE(plain.ok());
    auto ctx = TlsContext::NewClient({.caFile = certs_.Cert("ca")});
    ASSERT_TRUE(ctx.ok());
    auto link = DialTcp("127.0.0.1", (*plain)->Port(), tlsDial(*ctx, "127.0.0.1"));
    ASSERT_FALSE(link.ok());
    // rfind with position 0 looks at the start alone, so this is a prefix test. What follows the
    // prefix is the TLS library's wording for bytes that are not TLS.
    EXPECT_EQ(link.error().Message().rfind("tls handshake: ", 0), 0u) << link.error().Message();
  }
  // A plain node at a TLS listener: no frame of it is taken, its link ends.
  {
    Recorder<std::string> frames;
    Recorder<std::shared_ptr<TcpClient>> accepted;
    TcpLinkOptions lo{0, 0, TestParsers()};
    auto ctx = serverContext(certs_, "edge");
    lo.wrap = TlsAcceptWrap([ctx] { return ctx; }, 5s);
    lo.setup = [&](const std::shared_ptr<TcpClient>& c) {
      c->AddListener("orvex.RunEvent", [&](const MessagePtr&) { frames.Add("run event"); });
    };
    auto tls = TcpListener::Listen("127.0.0.1", 0, lo, [&](std::shared_ptr<TcpClient> c) { accepted.Add(c); });
    ASSERT_TRUE(tls.ok());
    auto link = DialTcp("127.0.0.1", (*tls)->Port(), TcpLinkOptions{0, 0, TestParsers()});
    // The plain dial succeeds, as its side has no handshake to wait for. The mismatch shows when
    // the edge reads the frame as a TLS greeting. The result of Send is ignored, since the link's
    // end is what counts.
    ASSERT_TRUE(link.ok());
    (void)(*link)->Send(testing::Event("run-1"));
    ASSERT_TRUE(WaitUntil([&] { return !(*link)->IsAlive(); }));
    // The accept callback hands over the link even though its handshake fails, so the reason can
    // be read from the edge's own link.
    ASSERT_TRUE(accepted.WaitSize(1));
    auto edgeSide = accepted.Items()[0];
    ASSERT_TRUE(WaitUntil([&] { return !edgeSide->IsAlive(); }));
    EXPECT_EQ(edgeSide->DisconnectInfo().Error.rfind("tls handshake: ", 0), 0u) << edgeSide->DisconnectInfo().Error;
    EXPECT_EQ(frames.Size(), 0u);
  }
}

// Frames of several sizes sent from several threads on both ends at once
// arrive whole, each thread's in its order.
TEST_P(TlsLinkReading, ConcurrentFramesBothWaysArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 150;
  struct Seen {
    std::mutex mu;
    // A new sender starts at 0 through operator[]. The expected number goes up with every frame,
    // so after one lost frame the sender's later ones all count as bad: with 5 missing, 6 meets 5,
    // then 7 meets 6.
    std::map<std::string, int64_t> next;  // per sender: the sequence expected next
    std::atomic<int> total{0};
    std::atomic<int> bad{0};
    // Recomputes size and fill from the sequence alone: 7 gives 70000 bytes of 'h', 8 gives 108
    // bytes of 'i'. total is raised last, so whoever sees the full total also sees every bad frame
    // counted.
    void Add(const orvex::ProviderTunnelFrame& f) {
      std::lock_guard lk(mu);
      const size_t size = static_cast<size_t>(f.sequence() % 7 == 0 ? 70000 : 100 + f.sequence());
      const char fill = static_cast<char>('a' + f.sequence() % 26);
      if (f.sequence() != next[f.tunnel_id()]++ || f.body().size() != size ||
          f.body().find_first_not_of(fill) != std::string::npos) {
        bad++;
      }
      total++;
    }
  };
  // Size and fill must follow the same formulas as Seen::Add. A body of 70000 bytes is larger than
  // one TLS record, which holds at most 16384 bytes of plaintext, so it has to be put together
  // from at least five.
  auto frame = [](const std::string& sender, int64_t seq) {
    orvex::ProviderTunnelFrame f;
    f.set_tunnel_id(sender);
    f.set_sequence(seq);
    f.set_body(std::string(seq % 7 == 0 ? 70000 : 100 + seq, static_cast<char>('a' + seq % 26)));
    return f;
  };
  Seen atEdge, atNode;
  // Both ends use this set-up, so in the kLoop runs the dialing end asks for the loop too.
  auto listen = [this](Seen& seen) {
    return [this, &seen](const std::shared_ptr<TcpClient>& c) {
      Read(c);
      AddListenerTyped<orvex::ProviderTunnelFrame>(
          *c, [&seen](const std::shared_ptr<const orvex::ProviderTunnelFrame>& f) { seen.Add(*f); });
    };
  };
  Recorder<std::shared_ptr<TcpClient>> accepted;
  TcpLinkOptions lo{0, 0, TestParsers()};
  auto sctx = serverContext(certs_, "edge");
  lo.wrap = TlsAcceptWrap([sctx] { return sctx; }, 5s);
  lo.setup = listen(atEdge);
  auto listener = TcpListener::Listen("127.0.0.1", 0, lo, [&](std::shared_ptr<TcpClient> c) { accepted.Add(c); });
  ASSERT_TRUE(listener.ok());
  auto cctx = TlsContext::NewClient({.caFile = certs_.Cert("ca")});
  ASSERT_TRUE(cctx.ok());
  TcpLinkOptions dopts = tlsDial(*cctx, "127.0.0.1");
  dopts.setup = listen(atNode);
  auto node = DialTcp("127.0.0.1", (*listener)->Port(), dopts);
  ASSERT_TRUE(node.ok()) << node.error().Message();
  ASSERT_TRUE(accepted.WaitSize(1));
  auto edge = accepted.Items()[0];
  // The pointer form of the cast gives null if the link is not on TLS. ts is not owned; it relies
  // on edge staying in scope.
  auto* ts = dynamic_cast<TlsStream*>(&edge->conn());
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(edge->ReadsOnLoop(), GetParam() == Reading::kLoop);

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; i++) EXPECT_TRUE((*node)->Send(frame("node-" + std::to_string(t), i)).ok());
    });
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; i++) EXPECT_TRUE(edge->Send(frame("edge-" + std::to_string(t), i)).ok());
    });
  }
  for (auto& s : senders) s.join();
  // Each direction carries 600 frames. Of a thread's 150, 22 are large (0, 7, up to 147), which
  // makes about 6 MB each way and explains the longer wait.
  ASSERT_TRUE(WaitUntil([&] { return atEdge.total.load() == kThreads * kFrames; }, 60s)) << atEdge.total.load();
  ASSERT_TRUE(WaitUntil([&] { return atNode.total.load() == kThreads * kFrames; }, 60s)) << atNode.total.load();
  EXPECT_EQ(atEdge.bad.load(), 0);
  EXPECT_EQ(atNode.bad.load(), 0);
  // Checked after the frames have arrived, which proves that the handshake on the accepting end is
  // complete.
  EXPECT_EQ(ts->Protocol(), "TLSv1.3");
  (void)(*node)->Close();
  ASSERT_TRUE(WaitUntil([&] { return !edge->IsAlive(); }));
  EXPECT_EQ(edge->DisconnectInfo().Reason, "remote_closed");
}

// The accept callback runs before the handshake, so a link that says nothing is already visible
// and can be watched while another one is served.
TEST_P(TlsLinkReading, ASilentPeerIsCutAtTheHandshakeDeadlineWithoutHoldingUpOthers) {
  Recorder<std::shared_ptr<TcpClient>> accepted;
  TcpLinkOptions lo{0, 0, TestParsers()};
  auto sctx = serverContext(certs_, "edge");
  // The deadline is also the time the test has to dial the second node and get its answer, because
  // the silent link must still be alive after that.
  lo.wrap = TlsAcceptWrap([sctx] { return sctx; }, 3000ms);
  lo.setup = [this](const std::shared_ptr<TcpClient>& c) {
    Read(c);
    AddRequestListenerTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(
        *c, [](const orvex::NodeCommandRequest& r) -> base::Result<orvex::NodeCommandResponse> {
          orvex::NodeCommandResponse res;
          res.set_request_id(r.request_id());
          return res;
        });
  };
  auto listener = TcpListener::Listen("127.0.0.1", 0, lo, [&](std::shared_ptr<TcpClient> c) { accepted.Add(c); });
  ASSERT_TRUE(listener.ok());

  // A peer that connects and says nothing.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((*listener)->Port());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Waiting here fixes the order: the silent link is item 0 before the second node dials.
  ASSERT_TRUE(accepted.WaitSize(1));
  auto silentLink = accepted.Items()[0];

  // Another node is accepted and served while the first one still waits.
  auto cctx = TlsContext::NewClient({.caFile = certs_.Cert("ca")});
  ASSERT_TRUE(cctx.ok());
  auto node = DialTcp("127.0.0.1", (*listener)->Port(), tlsDial(*cctx, "127.0.0.1"));
  ASSERT_TRUE(node.ok()) << node.error().Message();
  orvex::NodeCommandRequest req;
  req.set_request_id("second");
  auto res = SendRequestTyped<orvex::NodeCommandRequest, orvex::NodeCommandResponse>(**node, req, 5s);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(silentLink->IsAlive());

  // At the deadline the silent one is cut.
  char b;
  // Blocks until the edge closes. A result of 0 on the first read means an orderly end with no
  // byte sent before it.
  EXPECT_EQ(::recv(silent, &b, 1, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return !silentLink->IsAlive(); }));
  EXPECT_EQ(silentLink->DisconnectInfo().Error, "tls handshake: no handshake within 3000ms");
  ::close(silent);
  EXPECT_TRUE((*node)->IsAlive());
}

// The wrap gets its context from a function, so storing a new one changes what later links are
// served without restarting the listener. The pointer is atomic because the listener may load it
// while the test stores.
TEST_F(TlsLink, ANewCertificateServesNewLinksAndOldLinksKeepTheirs) {
  certs_.Issue("edge-2", "ca", "edge.test", {"localhost"}, {"127.0.0.1"});
  std::atomic<std::shared_ptr<const TlsContext>> current(serverContext(certs_, "edge"));
  Recorder<std::shared_ptr<TcpClient>> accepted;
  TcpLinkOptions lo{0, 0, TestParsers()};
  lo.wrap = TlsAcceptWrap([&current] { return current.load(); }, 5s);
  auto listener = TcpListener::Listen("127.0.0.1", 0, lo, [&](std::shared_ptr<TcpClient> c) { accepted.Add(c); });
  ASSERT_TRUE(listener.ok());
  // A pin matches one certificate exactly, so whether this dial succeeds tells which certificate
  // the listener presented. A CA check would accept both.
  auto pinned = [&](const std::string& cert) {
    auto ctx = TlsContext::NewClient({.fingerprint = certs_.Fingerprint(cert)});
    EXPECT_TRUE(ctx.ok());
    return DialTcp("127.0.0.1", (*listener)->Port(), tlsDial(*ctx, "127.0.0.1"));
  };
  auto first = pinned("edge");
  ASSERT_TRUE(first.ok()) << first.error().Message();

  current.store(serverContext(certs_, "edge-2"));
  auto old = pinned("edge");
  ASSERT_FALSE(old.ok());
  EXPECT_NE(old.error().Message().find("does not match the pinned one"), std::string::npos);
  auto fresh = pinned("edge-2");
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  // The first link's handshake was done with the old certificate, and replacing the context must
  // not end it.
  EXPECT_TRUE((*first)->IsAlive());
  ASSERT_TRUE((*first)->Send(testing::Event("still-there")).ok());
}

TEST_F(TlsLink, TheEdgeReadsTheNamesOfANodesCertificate) {
  certs_.Issue("node-a", "ca", "node-a", {"node-a.nodes.test"}, {});
  Recorder<std::shared_ptr<TcpClient>> accepted;
  Recorder<std::vector<std::string>> names;
  TcpLinkOptions lo{0, 0, TestParsers()};
  auto sctx = serverContext(certs_, "edge", certs_.Cert("ca"));
  lo.wrap = TlsAcceptWrap([sctx] { return sctx; }, 5s);
  lo.setup = [&](const std::shared_ptr<TcpClient>& c) {
    // The names are read when a frame arrives, as the handshake is complete by then. The raw
    // pointer avoids a cycle: a shared one stored in the link's own listener would keep the link
    // alive.
    c->AddListener("orvex.RunEvent", [&, raw = c.get()](const MessagePtr&) {
      names.Add(dynamic_cast<TlsStream&>(raw->conn()).PeerNames());
    });
  };
  auto listener = TcpListener::Listen("127.0.0.1", 0, lo, [&](std::shared_ptr<TcpClient> c) { accepted.Add(c); });
  ASSERT_TRUE(listener.ok());

  auto withCert = TlsContext::NewClient(
      {.caFile = certs_.Cert("ca"), .certFile = certs_.Cert("node-a"), .keyFile = certs_.Key("node-a")});
  ASSERT_TRUE(withCert.ok()) << withCert.error().Message();
  auto node = DialTcp("127.0.0.1", (*listener)->Port(), tlsDial(*withCert, "127.0.0.1"));
  ASSERT_TRUE(node.ok()) << node.error().Message();
  ASSERT_TRUE((*node)->Send(testing::Event("run-1")).ok());
  ASSERT_TRUE(names.WaitSize(1));
  // The common name comes first, then the DNS names.
  EXPECT_EQ(names.Items()[0], (std::vector<std::string>{"node-a", "node-a.nodes.test"}));

  // Without a certificate the edge ends the link before any frame.
  auto without = TlsContext::NewClient({.caFile = certs_.Cert("ca")});
  ASSERT_TRUE(without.ok());
  auto bare = DialTcp("127.0.0.1", (*listener)->Port(), tlsDial(*without, "127.0.0.1"));
  // Both outcomes are allowed: in TLS 1.3 the client can finish its handshake before the server
  // has judged the client's certificate, so the dial may succeed and the link end a moment later.
  if (bare.ok()) {
    (void)(*bare)->Send(testing::Event("run-2"));
    ASSERT_TRUE(WaitUntil([&] { return !(*bare)->IsAlive(); }));
  }
  ASSERT_TRUE(accepted.WaitSize(2));
  ASSERT_TRUE(WaitUntil([&] { return !accepted.Items()[1]->IsAlive(); }));
  // Still the one entry from "run-1": the frame "run-2" did not reach the listener.
  EXPECT_EQ(names.Size(), 1u);
}

}  // namespace
}  // namespace orvex::link

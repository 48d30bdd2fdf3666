// The event-driven HTTP server on its own: limits and their statuses, slow
// clients, keep-alive, pipelining, streaming without buffering, TLS and the
// graceful stop, spoken to over raw loopback sockets so that every byte and
// every pause is the test's own.

#include "orvex/edge/http_server.h"
#include "orvex/edge/stream_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/wait.h"

namespace orvex::edge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::WaitUntil;

// A raw client socket with bounded reads.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until pred(all read so far) holds, the peer closes, or the time
  // passes. Returns what was read; closed() tells whether the peer closed.
  std::string ReadUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!pred(buf_) && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return buf_;
  }
  std::string ReadResponse(std::chrono::milliseconds limit = 10s) {
    return ReadUntil([](const std::string& b) { return completeResponse(b) > 0; }, limit);
  }
  // Takes the first complete response out of the buffer.
  std::string TakeResponse(std::chrono::milliseconds limit = 10s) {
    ReadResponse(limit);
    const size_t n = completeResponse(buf_);
    if (n == 0) return std::exchange(buf_, "");
    std::string r = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  bool WaitClosed(std::chrono::milliseconds limit = 10s) {
    ReadUntil([](const std::string&) { return false; }, limit);
    return closed_;
  }
  bool closed() const { return closed_; }

  // The length of the first complete response (Content-Length or chunked),
  // or 0.
  static size_t completeResponse(const std::string& b) {
    const size_t headEnd = b.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    const std::string head = b.substr(0, headEnd);
    const size_t bodyStart = headEnd + 4;
    const auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) {
      const size_t len = std::stoul(head.substr(cl + 16));
      return b.size() >= bodyStart + len ? bodyStart + len : 0;
    }
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      const size_t end = b.find("\r\n0\r\n\r\n", bodyStart - 2);
      return end == std::string::npos ? 0 : end + 7;
    }
    return 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

int statusOf(const std::string& response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string bodyOf(const std::string& response) {
  const size_t e = response.find("\r\n\r\n");
  return e == std::string::npos ? "" : response.substr(e + 4);
}

// The body of a chunked response with its framing undone; nothing when a
// chunk's size line is missing.
std::optional<std::string> chunkedBodyOf(const std::string& response) {
  std::string body;
  for (size_t at = response.find("\r\n\r\n") + 4;;) {
    const size_t eol = response.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    const size_t len = std::stoul(response.substr(at, eol - at), nullptr, 16);
    if (len == 0) return body;
    body += response.substr(eol + 2, len);
    at = eol + 2 + len + 2;
  }
}

// A server whose handler answers "ok <path> <body size>", except a few paths
// the tests use to hold or stream a response.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits = {}, std::string cert = "", std::string key = "") {
    HttpServer::Options o;
    o.port = 0;
    o.limits = limits;
    o.tlsCertFile = cert;
    o.tlsKeyFile = key;
    HttpServerHooks h;
    h.checkHead = [this](const HttpRequest& r) -> std::optional<HttpRefusal> {
      if (r.path == "/refuse") return HttpRefusal{401, "no", "authentication_error", {{"WWW-Authenticate", "Bearer"}}};
      return std::nullopt;
    };
    h.handle = [this](std::shared_ptr<HttpExchange> ex) { handle(std::move(ex)); };
    h.finished = [this](const HttpRequest&, int status, std::chrono::nanoseconds) {
      std::lock_guard lk(mu_);
      statuses_.push_back(status);
    };
    auto s = HttpServer::Start(std::move(o), std::move(h));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  void handle(std::shared_ptr<HttpExchange> ex) {
    const std::string path = ex->Request().path;
    if (path == "/stream") {
      // Two events now, the rest when the test says so (or the request ends).
      ex->StartStream(200, "text/event-stream; charset=utf-8");
      ex->Write("data: one\n\n");
      ex->Write("data: two\n\n");
      std::lock_guard lk(mu_);
      held_.push_back(ex);
      return;
    }
    if (path == "/hold") {
      std::lock_guard lk(mu_);
      held_.push_back(ex);
      // A request still open when the server stops ends cleanly on the
      // context's end: the relay's job, done here by hand.
      auto weak = std::weak_ptr<HttpExchange>(ex);
      stopCallbacks_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          ex->Context().Done(), std::function<void()>([weak] {
            if (auto e = weak.lock()) {
              if (!e->Gone()) e->Reply(503, "application/json", "{\"error\":\"stopping\"}");
            }
          })));
      return;
    }
    if (path == "/relay") {
      // The pieces the test queued, relayed as they are taken.
      ex->StartStream(200, "application/octet-stream");
      {
        std::lock_guard lk(mu_);
        held_.push_back(ex);
      }
      HttpExchange* const e = ex.get();  // the relay keeps it alive
      RelayHooks<std::string> hooks;
      hooks.onItem = [this, e](const std::string& piece) {
        e->Write(piece);
        ++relayTaken_;
        return false;
      };
      hooks.onEnd = [e](RelayEnd) { e->End(); };
      StreamRelay<std::string>::Start(ex, relayQueue_, std::chrono::nanoseconds::zero(), std::move(hooks));
      return;
    }
    if (path == "/big") {
      ex->Reply(200, "application/octet-stream", Pattern(0, kBig));
      return;
    }
    if (path == "/thread") {
      ex->Reply(200, "text/plain", fmt::format("{}", std::hash<std::thread::id>{}(std::this_thread::get_id())));
      return;
    }
    ex->Reply(200, "text/plain", fmt::format("ok {} {}", path, ex->Request().body.size()));
  }
  // Bytes that show a lost, doubled or reordered piece: each 8-byte cell
  // holds its own offset.
  static constexpr size_t kBig = 8u << 20;
  static std::string Pattern(size_t from, size_t n) {
    std::string s;
    s.reserve(n + 8);
    for (size_t off = from - from % 8; s.size() < n + (from % 8); off += 8) s += fmt::format("{:07x}.", off % 0x10000000);
    return s.substr(from % 8, n);
  }
  std::shared_ptr<HttpExchange> heldAt(size_t i) {
    std::shared_ptr<HttpExchange> ex;
    (void)WaitUntil([&] {
      std::lock_guard lk(mu_);
      if (held_.size() > i) ex = held_[i];
      return ex != nullptr;
    });
    return ex;
  }
  uint64_t hits(const std::string& limit) {
    for (const auto& [k, v] : server_->Stats().limitHits) {
      if (k == limit) return v;
    }
    return 0;
  }

  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::vector<std::shared_ptr<HttpExchange>> held_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> stopCallbacks_;
  std::vector<int> statuses_;
  std::shared_ptr<base::Chan<std::string>> relayQueue_;
  std::atomic<size_t> relayTaken_{0};
};

TEST_F(HttpServerTest, AnswersAndKeepsTheConnectionForTheNextRequest) {
  start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string r1 = c.TakeResponse();
  EXPECT_EQ(statusOf(r1), 200);
  EXPECT_EQ(bodyOf(r1), "ok /a 0");
  // Pipelined: both answered, in order, on the same connection.
  ASSERT_TRUE(c.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.TakeResponse()), "ok /b 3");
  EXPECT_EQ(bodyOf(c.TakeResponse()), "ok /c 0");
  EXPECT_FALSE(c.closed());
}

TEST_F(HttpServerTest, ARequestCutAnywhereIsReadWhole) {
  // What the first read brought is parsed at once and the rest is read
  // after it: wherever the bytes are cut, each request arrives whole, and a
  // pipelined one after it too.
  start();
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"length", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"},
      {"chunked", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
  };
  const std::string next = "GET /c HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& [name, request] : requests) {
    const std::string all = request + next;
    for (size_t cut = 1; cut < all.size(); cut++) {
      SCOPED_TRACE(fmt::format("{} cut at {}", name, cut));
      RawClient c(server_->Port());
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.Send(all.substr(0, cut)));
      ASSERT_TRUE(c.Send(all.substr(cut)));
      EXPECT_EQ(bodyOf(c.TakeResponse()), "ok /b 11");
      EXPECT_EQ(bodyOf(c.TakeResponse()), "ok /c 0");
      EXPECT_FALSE(c.closed());
    }
  }
}

TEST_F(HttpServerTest, ALongRunOfPipelinedRequestsIsAnsweredInOrder) {
  // Requests sent ahead arrive by the thousand in one read: each is
  // answered, in order, on the one connection, whatever part of the run
  // each read of the server brings.
  start();
  constexpr int kRequests = 30000;
  RawClient c(server_->Port());
  ASSERT_TRUE(c.connected());
  std::string all;
  for (int i = 0; i < kRequests; i++) all += fmt::format("GET /p{} HTTP/1.1\r\nHost: x\r\n\r\n", i);
  std::thread sender([&] { EXPECT_TRUE(c.Send(all)); });
  size_t seen = 0;
  size_t from = 0;
  const std::string got = c.ReadUntil(
      [&](const std::string& b) {
        for (size_t at; (at = b.find("HTTP/1.1 200", from)) != std::string::npos; from = at + 1) seen++;
        return seen == kRequests;
      },
      60s);
  sender.join();
  ASSERT_EQ(seen, static_cast<size_t>(kRequests));
  EXPECT_FALSE(c.closed());
  // In order: the last answer is the last request's.
  EXPECT_NE(got.rfind(fmt::format("ok /p{} 0", kRequests - 1)), std::string::npos);
  EXPECT_LT(got.find("ok /p0 0"), got.find("ok /p1 0"));
}

TEST_F(HttpServerTest, KeptAliveConnectionOutlivesCommonClientPools) {
  // Clients keep idle connections for several seconds; reusing one must not
  // meet a connection the server has just closed.
  start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(c.TakeResponse()), 200);
  // Nothing arrives for 3 s: the connection is still open.
  c.ReadUntil([](const std::string& b) { return !b.empty(); }, 3s);
  ASSERT_FALSE(c.closed());
  ASSERT_TRUE(c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(c.TakeResponse()), 200);
}

TEST_F(HttpServerTest, LimitsAreAnsweredWithTheirStatus) {
  HttpLimits l;
  l.maxHeaderBytes = 2048;
  l.maxHeaderCount = 10;
  l.maxBodyBytes = 1000;
  start(l);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string limit;
  };
  std::string manyHeaders = "GET /a HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20; i++) manyHeaders += fmt::format("X-H{}: v\r\n", i);
  manyHeaders += "\r\n";
  const std::vector<Case> cases = {
      {"head too large", "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431,
       "header_bytes"},
      {"too many headers", manyHeaders, 431, "header_count"},
      // Refused from the announced length, before any of the body is sent.
      {"announced body too large", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 413,
       "body_bytes"},
      {"chunked body too large",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'b') + "\r\n",
       413, "body_bytes"},
      {"malformed", "GARBAGE\r\n\r\n", 400, "malformed_request"},
      // Two Hosts could let a request pass the Host check for one site and
      // be taken for another; HTTP/1.1 requires one.
      {"two Host headers", "GET /a HTTP/1.1\r\nHost: x\r\nHost: evil.example\r\n\r\n", 400, "malformed_request"},
      {"no Host header", "GET /a HTTP/1.1\r\n\r\n", 400, "malformed_request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t before = hits(tc.limit);
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Send(tc.request));
    const std::string r = c.ReadResponse();
    EXPECT_EQ(statusOf(r), tc.status) << r;
    EXPECT_NE(bodyOf(r).find("\"error\""), std::string::npos) << r;
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(hits(tc.limit), before + 1);
  }
}

TEST_F(HttpServerTest, RefusalBeforeTheBodyIsAnsweredAndABodylessOneKeepsTheConnection) {
  start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string r = c.TakeResponse();
  EXPECT_EQ(statusOf(r), 401);
  EXPECT_NE(r.find("WWW-Authenticate: Bearer"), std::string::npos);
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(c.TakeResponse()), 200);
  // With a body announced, the connection is closed after the refusal (its
  // body is never read).
  RawClient d(server_->Port());
  ASSERT_TRUE(d.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  EXPECT_EQ(statusOf(d.ReadResponse()), 401);
  EXPECT_TRUE(d.WaitClosed());
  // A compressed body is refused before it is read, not taken as text.
  RawClient e(server_->Port());
  ASSERT_TRUE(e.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"));
  const std::string z = e.ReadResponse();
  EXPECT_EQ(statusOf(z), 415) << z;
  EXPECT_NE(z.find("Content-Encoding \\\"gzip\\\" are not supported"), std::string::npos) << z;
  EXPECT_TRUE(e.WaitClosed());
}

TEST_F(HttpServerTest, SlowHeadersAndBodiesTimeOutWhileOthersAreServed) {
  HttpLimits l;
  l.headerTimeout = 600ms;
  l.bodyTimeout = 600ms;
  start(l);
  // Many slow clients, each sending a byte now and then.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; i++) {
    slow.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_TRUE(slow.back()->Send("G"));
  }
  RawClient body(server_->Port());
  ASSERT_TRUE(body.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  // A legitimate client is answered meanwhile, at once.
  const auto t0 = Clock::now();
  RawClient ok(server_->Port());
  ASSERT_TRUE(ok.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(ok.TakeResponse(5s)), 200);
  EXPECT_LT(Clock::now() - t0, 500ms) << "served behind the slow clients";
  // A byte more does not extend the head's deadline: they are answered 408.
  for (auto& s : slow) (void)s->Send("E");
  for (auto& s : slow) {
    const std::string r = s->ReadResponse(5s);
    EXPECT_EQ(statusOf(r), 408) << r;
  }
  EXPECT_EQ(statusOf(body.ReadResponse(5s)), 408);
  EXPECT_GE(hits("header_timeout"), 200u);
  EXPECT_EQ(hits("body_timeout"), 1u);
}

// The connections of one I/O thread share one deadline timer: a busy
// connection's deadlines move later without closing it early, a deadline
// that comes before the one the timer waits for is still kept on time, and
// an idle connection is closed once its own idle time is up.
TEST_F(HttpServerTest, DeadlinesOfConnectionsOnOneThreadAreEachKept) {
  HttpLimits l;
  l.ioThreads = 1;
  l.headerTimeout = 200ms;
  l.keepAliveIdle = 2000ms;
  start(l);
  RawClient busy(server_->Port());
  ASSERT_TRUE(busy.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(statusOf(busy.TakeResponse()), 200);
  // Idle for longer than a head may take: the timer has gone on to the busy
  // connection's idle deadline by now.
  busy.ReadUntil([](const std::string& b) { return !b.empty(); }, 350ms);
  ASSERT_FALSE(busy.closed());
  // A slow head arrives: its deadline is before the idle one.
  const auto slowSent = Clock::now();
  RawClient slow(server_->Port());
  ASSERT_TRUE(slow.Send("G"));
  const std::string refused = slow.ReadResponse(5s);
  EXPECT_EQ(statusOf(refused), 408) << refused;
  EXPECT_LT(Clock::now() - slowSent, 1000ms) << "the slow head waited for the idle deadline";
  // The busy connection asks every 300 ms, for longer than its idle time:
  // it stays open all along.
  const auto busyFrom = Clock::now();
  while (Clock::now() - busyFrom < 2500ms) {
    busy.ReadUntil([](const std::string& b) { return !b.empty(); }, 300ms);
    ASSERT_FALSE(busy.closed()) << "closed while in use";
    ASSERT_TRUE(busy.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(statusOf(busy.TakeResponse()), 200);
  }
  // Then it idles: closed once its idle time is up, not before.
  const auto idleFrom = Clock::now();
  EXPECT_TRUE(busy.WaitClosed(5s));
  EXPECT_GE(Clock::now() - idleFrom, 1900ms);
  EXPECT_EQ(hits("header_timeout"), 1u);
}

// A new connection goes to the I/O thread with the fewest connections, the
// first on a tie, and node links are read on the threads in turn from the
// first: a lone client shares its thread with the first node link (a
// response's frames are read where it is written), and a thread a closed
// connection left takes the next one.
TEST_F(HttpServerTest, ANewConnectionGoesToTheLeastBusyIOThread) {
  HttpLimits l;
  l.ioThreads = 3;
  start(l);
  auto threadOf = [](RawClient& c) {
    EXPECT_TRUE(c.Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
    return bodyOf(c.TakeResponse());
  };
  auto openNow = [this](int64_t n) {
    return WaitUntil([&] { return server_->Stats().openConnections == n; });
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> threads;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    threads.push_back(threadOf(*clients.back()));
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
  clients[1].reset();
  ASSERT_TRUE(openNow(2));
  RawClient next(server_->Port());
  EXPECT_EQ(threadOf(next), threads[1]);

  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  auto watch = server_->NodeLinkLoop()->Watch(sp[0]);
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  std::promise<std::string> readOn;
  (*watch)->Post([&] { readOn.set_value(fmt::format("{}", std::hash<std::thread::id>{}(std::this_thread::get_id()))); });
  EXPECT_EQ(readOn.get_future().get(), threads[0]);
  (*watch)->Cancel();
  ::close(sp[0]);
  ::close(sp[1]);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapsAreAnswered503) {
  HttpLimits l;
  l.maxConnections = 4;
  l.maxConnectionsPerSource = 3;
  start(l);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 3; i++) {
    open.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_TRUE(open.back()->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(statusOf(open.back()->TakeResponse()), 200);
  }
  RawClient extra(server_->Port());
  const std::string r = extra.ReadResponse();
  EXPECT_EQ(statusOf(r), 503) << r;
  EXPECT_NE(r.find("Retry-After: 1"), std::string::npos);
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_EQ(hits("connections_per_source"), 1u);
  // One leaves: a new one is served.
  open.pop_back();
  EXPECT_TRUE(WaitUntil([&] {
    RawClient again(server_->Port());
    (void)again.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    return statusOf(again.TakeResponse()) == 200;
  }));
}

TEST_F(HttpServerTest, StreamedResponseIsWrittenAsItComesWhateverItsContentType) {
  // An event stream whose type carries parameters, to a client that accepts
  // gzip: nothing is held back or compressed.
  start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n"));
  const std::string first =
      c.ReadUntil([](const std::string& b) { return b.find("data: two") != std::string::npos; }, 5s);
  ASSERT_NE(first.find("data: two"), std::string::npos) << first;
  EXPECT_EQ(first.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  auto ex = heldAt(0);
  ASSERT_TRUE(ex);
  ex->Write("data: three\n\n");
  ex->End();
  const std::string all = c.ReadResponse();
  EXPECT_NE(all.find("data: three"), std::string::npos);
  EXPECT_GT(RawClient::completeResponse(all), 0u);
}

// Answers far larger than the socket's buffer, to a client that reads only
// after it has asked: what the socket does not take at once leaves as the
// client reads, whole and in order, and the connection then serves the next
// request; the same for a stream written faster than it is read.
TEST_F(HttpServerTest, LargeAnswersToALateReaderArriveWholeAndInOrder) {
  start();
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string big = c.TakeResponse(30s);
  ASSERT_EQ(statusOf(big), 200);
  EXPECT_TRUE(bodyOf(big) == Pattern(0, kBig)) << "the body differs from what was sent";
  const std::string after = c.TakeResponse();
  EXPECT_EQ(bodyOf(after), "ok /after 0");

  RawClient s(server_->Port());
  ASSERT_TRUE(s.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto ex = heldAt(0);
  ASSERT_TRUE(ex);
  constexpr size_t kPiece = 256u << 10;
  constexpr size_t kPieces = 24;  // 6 MiB
  for (size_t i = 0; i < kPieces; ++i) ex->Write(Pattern(i * kPiece, kPiece));
  ex->End();
  const std::string all = s.ReadResponse(30s);
  ASSERT_GT(RawClient::completeResponse(all), 0u);
  // Undo the chunked framing, then drop the two events written first.
  const auto body = chunkedBodyOf(all);
  ASSERT_TRUE(body.has_value()) << "broken chunked framing";
  const std::string events = "data: one\n\ndata: two\n\n";
  ASSERT_TRUE(body->starts_with(events));
  EXPECT_TRUE(body->substr(events.size()) == Pattern(0, kPiece * kPieces)) << "the stream differs from what was written";
}

// A relay whose client does not read: a pass takes from its queue only
// while the client's unsent bytes stay within the stream buffer, so what the
// client cannot take yet waits in the queue (bounded where it is filled),
// not in the connection's memory; once the client reads, all of it arrives
// whole and in order.
TEST_F(HttpServerTest, ARelayTakesNoMoreThanTheStreamBufferForAClientThatDoesNotRead) {
  HttpLimits limits;
  limits.streamBufferBytes = 64u << 10;
  start(limits);
  constexpr size_t kPiece = 64u << 10;
  constexpr size_t kPieces = 384;  // 24 MiB; the socket takes a few MiB at most
  auto piece = [](size_t i) { return fmt::format("{:08x}", i) + std::string(kPiece - 8, static_cast<char>('a' + i % 26)); };
  relayQueue_ = std::make_shared<base::Chan<std::string>>(kPieces);
  for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(relayQueue_->TryOffer(piece(i)), base::ChanStatus::kOk);
  relayQueue_->Close();

  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto ex = heldAt(0);
  ASSERT_TRUE(ex);
  ASSERT_TRUE(WaitUntil([&] { return relayTaken_.load() > 0; }));
  // Work posted now runs after the relay's first pass and what that pass
  // set going: the relay has then taken what it takes before the client reads.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(ex->Post([settled] { *settled = true; }));
  ASSERT_TRUE(WaitUntil([&] { return settled->load(); }));
  EXPECT_LE(relayTaken_.load(), kPieces / 2) << "the relay took more than the client could be sent";

  const std::string all = c.ReadResponse(60s);
  ASSERT_GT(RawClient::completeResponse(all), 0u);
  EXPECT_EQ(relayTaken_.load(), kPieces);
  const auto body = chunkedBodyOf(all);
  ASSERT_TRUE(body.has_value()) << "broken chunked framing";
  ASSERT_EQ(body->size(), kPiece * kPieces);
  for (size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(body->compare(i * kPiece, kPiece, piece(i)) == 0) << "piece " << i << " differs";
  }
}

TEST_F(HttpServerTest, ClientThatLeavesEndsTheRequestContext) {
  start();
  {
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(heldAt(0));
  }
  auto ex = heldAt(0);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(WaitUntil([&] { return ex->Context().Err().has_value(); }));
  EXPECT_TRUE(ex->Gone());
}

TEST_F(HttpServerTest, StopDrainsOpenRequestsThenEndsThem) {
  HttpLimits l;
  l.drain = 300ms;
  start(l);
  RawClient idle(server_->Port());
  ASSERT_TRUE(idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(statusOf(idle.TakeResponse()), 200);
  RawClient held(server_->Port());
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(heldAt(0));
  std::thread stopper([this] { server_->Stop(); });
  // The idle connection is closed at once; the open request gets its answer
  // when the drain period is over, with Connection: close.
  EXPECT_TRUE(idle.WaitClosed(5s));
  const std::string r = held.ReadResponse(5s);
  EXPECT_EQ(statusOf(r), 503) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  stopper.join();
  // No new connection is taken.
  RawClient late(server_->Port());
  EXPECT_TRUE(!late.connected() || late.WaitClosed(2s));
}

// ---- TLS ----

// A throwaway self-signed certificate for 127.0.0.1, written to files.
struct TestCert {
  std::string certFile;
  std::string keyFile;
  TestCert() {
    const std::string dir = fmt::format("/tmp/orvex-http-tls-{}", getpid());
    std::filesystem::create_directories(dir);
    certFile = dir + "/cert.pem";
    keyFile = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCert() { std::filesystem::remove_all(std::filesystem::path(certFile).parent_path()); }
};

// One TLS request over a blocking OpenSSL client; "" when the handshake fails.
std::string tlsRequest(uint16_t port, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = -1;
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      SSL_CTX_free(ctx);
      return "";
    }
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    while (RawClient::completeResponse(out) == 0) {
      const int n = SSL_read(ssl, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(HttpServerTest, TLSListenerServesOverTLSOnlyAndReloadsItsCertificate) {
  TestCert cert;
  start({}, cert.certFile, cert.keyFile);
  EXPECT_TRUE(server_->TLS());
  const std::string r = tlsRequest(server_->Port(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusOf(r), 200) << r;
  // Plain HTTP on the TLS port gets nothing served.
  RawClient plain(server_->Port());
  ASSERT_TRUE(plain.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string p = plain.ReadUntil([](const std::string&) { return false; }, 2s);
  EXPECT_EQ(p.find("ok /a"), std::string::npos);
  // A new certificate is taken by new connections; a bad file is refused and
  // the running one stays.
  TestCert next;
  EXPECT_TRUE(server_->SetTLS(next.certFile, next.keyFile).ok());
  EXPECT_FALSE(server_->SetTLS("/nonexistent.pem", next.keyFile).ok());
  EXPECT_EQ(statusOf(tlsRequest(server_->Port(), "GET /b HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
}

}  // namespace
}  // namespace orvex::edge

/*
 * Checks the upstream HTTP client against real loopback sockets: a scripted server sends chosen
 * raw bytes, and a recording receiver notes what the exchange made of them. In the fixture-based
 * tests the loop, the exchange and the receiver are tied together on one path: the URL is parsed,
 * the exchange is started on the loop, head and body arrive through the callbacks, and OnEnd
 * raises a signal. Callbacks and test body run on different threads, so a test waits for that
 * signal before it takes the recorder's lock and compares results. Server objects are declared
 * ahead of the loop that talks to them where the loop's state is checked at the end of a run.
 */
#include "orvex/agent/upstream_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "orvex/base/signal.h"
#include "common/wait.h"

namespace orvex::agent::testing {
namespace {

using testutil::WaitUntil;
using Outcome = UpstreamExchange::Outcome;

// A server speaking raw bytes: each request read on a connection (head and
// Content-Length body) is given to a script that returns what to write back
// and whether to close afterwards. An empty answer closes the connection
// without a word. One thread per connection, all joined by the destructor.
class ScriptedServer {
 public:
  // The close flag counts only when bytes is not empty; an empty answer ends the connection
  // whatever the flag says.
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  // conn: the connection's number (from 0); n: the request's number on it.
  using Script = std::function<Reply(int conn, int n, const std::string& request)>;

  // The port is left zero for bind, so the system picks a free one, and getsockname then reads it
  // back for Port and Url. The socket is already listening when the constructor returns, so a
  // client may connect at once, even before the acceptor thread first runs.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    // The acceptor has to end first: it still polls fd_, and it is the only thread that adds to
    // conns_. A thread waiting in readable notices stop_ after at most one 20 ms poll.
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Connections() const { return accepted_.load(); }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Waits in short polls so that stop_ is noticed on a silent socket. True can also mean that the
  // peer hung up or the socket failed, since poll reports those too; the recv that follows then
  // returns 0 or less and ends the connection.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void acceptLoop() {
    while (readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The number is taken on the acceptor's thread, so connections are numbered in the order
      // they were accepted, whichever serving thread runs first.
      const int n = accepted_++;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c, n] { serve(c, n); });
    }
  }
  // Serves one connection until the peer, the script or stop_ ends it. The buffer in lives across
  // requests, so bytes read beyond one request become the start of the next.
  void serve(int fd, int conn) {
    std::string in;
    char buf[65536];
    for (int n = 0;; ++n) {
      size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        // The comma expression closes the descriptor and yields void, so each early way out
        // releases it in the same statement.
        if (!readable(fd)) return ::close(fd), void();
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return ::close(fd), void();
        in.append(buf, got);
      }
      size_t length = 0;
      // The match is case-sensitive and must lie before the end of the head, so the same words
      // inside a body are not taken for a field. The 16 skipped characters are the name, the colon
      // and the space; without the field the body length is 0.
      if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < headEnd) {
        length = std::stoul(in.substr(cl + 16));
      }
      // The 4 is the blank line's CR LF CR LF. For a body of {"b":1} the length is 7, so reading
      // goes on until headEnd + 11 bytes are there.
      while (in.size() < headEnd + 4 + length) {
        if (!readable(fd)) return ::close(fd), void();
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return ::close(fd), void();
        in.append(buf, got);
      }
      const std::string request = in.substr(0, headEnd + 4 + length);
      in.erase(0, request.size());
      {
        // Recorded before the script answers, so a client that has its answer can count on finding
        // the request in Requests().
        std::lock_guard lk(mu_);
        requests_.push_back(request);
      }
      // Called without the lock on this connection's own thread, so scripts may run at the same
      // time for different connections and must guard what they change.
      Reply r = script_(conn, n, request);
      if (r.bytes.empty()) return ::close(fd), void();
      // A send may take only part of a large answer, so the rest is offered again from off.
      // MSG_NOSIGNAL makes a client that has gone show up as an error here instead of a SIGPIPE
      // that would end the test process.
      for (size_t off = 0; off < r.bytes.size();) {
        const ssize_t put = ::send(fd, r.bytes.data() + off, r.bytes.size() - off, MSG_NOSIGNAL);
        if (put <= 0) return ::close(fd), void();
        off += put;
      }
      if (r.close) return ::close(fd), void();
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;     // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
};

// Records what an exchange reports.
class Recorder final : public UpstreamExchange::Receiver {
 public:
  void OnHead(int s, std::map<std::string, std::string> f) override {
    std::lock_guard lk(mu_);
    status = s;
    fields = std::move(f);
  }
  bool OnBody(std::string_view b) override {
    std::lock_guard lk(mu_);
    body.append(b);
    return true;
  }
  // Answers true once after pauseOnce was set and clears it in the same atomic step. A test can
  // therefore watch the flag fall to learn that the exchange has asked.
  bool Full() override { return pauseOnce.exchange(false); }
  void OnEnd(Outcome o, const std::string& d) override {
    {
      std::lock_guard lk(mu_);
      outcome = o;
      detail = d;
      ++ends;
    }
    // Raised after the results are stored and the lock is released, so a thread woken by it finds
    // outcome, detail and ends already set.
    ended.Raise();
  }
  size_t BodySize() {
    std::lock_guard lk(mu_);
    return body.size();
  }

  // Guards the plain fields below; pauseOnce and ended do their own synchronising. The lock is not
  // recursive, so a test holding it must not call BodySize.
  std::mutex mu_;
  int status = 0;
  std::map<std::string, std::string> fields;
  std::string body;
  // kDone is also the starting value, so a test needs ends or the signal to tell a finished
  // exchange from one that never reported.
  Outcome outcome = Outcome::kDone;
  std::string detail;
  int ends = 0;
  std::atomic<bool> pauseOnce{false};
  base::Signal ended;
};

struct Fixture {
  std::shared_ptr<UpstreamLoop> loop = std::make_shared<UpstreamLoop>();

  // Returns the exchange for tests that call Resume or Cancel. Dropping the result does not stop
  // the exchange, which Run relies on.
  std::shared_ptr<UpstreamExchange> Start(const std::shared_ptr<Recorder>& rec, const std::string& url,
                                          std::string method = "GET", std::string body = "",
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto target = ParsePlainHttpUrl(url);
    EXPECT_TRUE(target.has_value()) << url;
    UpstreamExchange::Request req{.method = std::move(method),
                                  .target = *target,
                                  .headers = std::move(headers),
                                  .body = std::move(body),
                                  .timeout = timeout};
    auto x = std::make_shared<UpstreamExchange>(loop, rec, std::move(req));
    EXPECT_TRUE(x->Start());
    return x;
  }
  std::shared_ptr<Recorder> Run(const std::string& url, std::string method = "GET", std::string body = "") {
    auto rec = std::make_shared<Recorder>();
    Start(rec, url, std::move(method), std::move(body));
    // The wait is longer than the 10 second time-out Start gives by default, so a stuck exchange
    // reports its own time-out before the test gives up.
    EXPECT_TRUE(rec->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    return rec;
  }
};

TEST(ParsePlainHttpUrl, TakesPlainHttpAndLeavesTheRestToLibcurl) {
  struct Case {
    std::string url, host, port, authority, target;
  } ok[] = {
      {"http://127.0.0.1:8000/v1/chat/completions", "127.0.0.1", "8000", "127.0.0.1:8000", "/v1/chat/completions"},
      {"HTTP://Model-Host/api/tags?x=1", "Model-Host", "80", "Model-Host", "/api/tags?x=1"},
      {"http://h:81", "h", "81", "h:81", "/"},
      {"http://h:81?q", "h", "81", "h:81", "/?q"},
      {"http://[::1]:9000/v1#frag", "::1", "9000", "[::1]:9000", "/v1"},
      {"http://[fe80::1]/x", "fe80::1", "80", "[fe80::1]", "/x"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.url);
    auto t = ParsePlainHttpUrl(c.url);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->target, c.target);
  }
  // The refused ports sit just outside the range 1 to 65535 or carry a stray character, and the
  // bracket cases lack the closing bracket or have text after it.
  for (std::string other : {"https://h/v1", "ftp://h/", "http://user:pw@h/", "http:///x", "http://h:0/", "http://h:65536/",
                            "http://h:8x/", "http://[::1/", "http://[::1]x/", "http://h h/", "unix:/run/s"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParsePlainHttpUrl(other).has_value());
  }
}

// Answers of every framing reach the receiver decoded, and only a clean
// answer on a reusable connection leaves that connection kept.
TEST(UpstreamExchange, AnswersOfEveryFramingArriveDecoded) {
  // The field kept is the number of idle connections expected in the loop after the run. In the
  // case with extra bytes the two body bytes complete the answer, yet 17 more follow, so the
  // outcome is kDone and kept is 0. The HEAD answer announces 5 bytes that never come; waiting for
  // them would end in a time-out. A status of 0 means no head was reported, while a cut body still
  // delivers its status and the bytes that came.
  struct Case {
    std::string name, method, answer;
    bool close;
    Outcome outcome;
    int status;
    std::string body;
    size_t kept;
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", false,
       Outcome::kDone, 200, "hello", 1},
      {"chunked", "GET", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, Outcome::kDone, 201, "abcde", 1},
      {"to the close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil the close", true, Outcome::kDone, 200, "until the close", 0},
      {"connection close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true,
       Outcome::kDone, 200, "ok", 0},
      {"http/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, Outcome::kDone, 200, "ok", 0},
      {"100 first", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       Outcome::kDone, 200, "ok", 1},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, Outcome::kDone, 200, "", 1},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", false, Outcome::kDone, 204, "", 1},
      {"switching protocols", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
       false, Outcome::kDone, 101, "", 0},
      {"extra bytes", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", false,
       Outcome::kDone, 200, "ok", 0},
      {"error status", "GET", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", false, Outcome::kDone, 503, "busy",
       1},
      {"cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, Outcome::kFailed, 200, "abc", 0},
      {"cut chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, Outcome::kFailed, 200,
       "ab", 0},
      {"not http", "GET", "SSH-2.0-OpenSSH\r\n\r\n", true, Outcome::kFailed, 0, "", 0},
      {"head too large", "GET",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(UpstreamExchange::kHeadLimit, 'x') + "\r\n\r\n", true,
       Outcome::kFailed, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int, int, const std::string&) { return ScriptedServer::Reply{c.answer, c.close}; });
    // A new server and loop for each case, so Kept counts this case's connection alone. Declared
    // after the server, the loop goes first at the end of each turn.
    Fixture f;
    auto rec = f.Run(server.Url("/x"), c.method, c.method == "POST" ? "{}" : "");
    std::lock_guard lk(rec->mu_);
    EXPECT_EQ(rec->ends, 1);
    EXPECT_EQ(rec->outcome, c.outcome) << rec->detail;
    EXPECT_EQ(rec->status, c.status);
    EXPECT_EQ(rec->body, c.body);
    // Fields that only describe framing or the connection must not reach the receiver, since the
    // body it gets is already decoded.
    EXPECT_EQ(rec->fields.count("transfer-encoding") + rec->fields.count("content-length") +
                  rec->fields.count("connection"),
              0u);
    EXPECT_EQ(f.loop->Kept(), c.kept);
  }
}

TEST(UpstreamExchange, TheRequestCarriesItsFieldsAndNothingThatCouldSplitIt) {
  ScriptedServer server([](int, int, const std::string&) {
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n"};
  });
  Fixture f;
  auto rec = std::make_shared<Recorder>();
  f.Start(rec, server.Url("/v1/chat/completions?x=1"), "POST", "{\"b\":1}", std::chrono::seconds(10),
          {{"Content-Type", "application/json"},
           {"X-Api-Key", "k"},
           {"Connection", "upgrade"},
           {"Transfer-Encoding", "chunked"},
           {"X-Evil", "a\r\nX-Injected: 1"}});
  ASSERT_TRUE(rec->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_EQ(r.rfind("POST /v1/chat/completions?x=1 HTTP/1.1\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nX-Api-Key: k\r\n"), std::string::npos) << r;
  // The pattern runs from the length through the blank line to the body, so it also pins
  // Content-Length as the last field of the head.
  EXPECT_NE(r.find("\r\nContent-Length: 7\r\n\r\n{\"b\":1}"), std::string::npos) << r;
  // The caller's own framing fields are left out, and a field whose value holds a line break is
  // dropped whole, not cut at the break; otherwise X-Injected would arrive as a field of its own.
  for (const char* absent : {"Connection", "Transfer-Encoding", "X-Evil", "X-Injected"}) {
    EXPECT_EQ(r.find(absent), std::string::npos) << absent << " in " << r;
  }
  std::lock_guard lk(rec->mu_);
  // X-A and x-a meet under one lower-case name, with their values joined in order of arrival.
  EXPECT_EQ(rec->fields["x-a"], "1, 2");  // a repeated field is one list
}

// Exchanges in turn share one connection; when the server closes a kept
// connection as the next request arrives, that request goes once more on a
// new connection instead of failing.
TEST(UpstreamExchange, KeptConnectionsAreReusedAndAClosedOneIsRetriedAnew) {
  // Runs 0 and 1 are requests 0 and 1 on connection 0. Run 2 is request 2 there, gets no answer,
  // and is repeated as request 0 on connection 1; run 3 follows as request 1 on that one. That
  // makes 2 connections and 5 requests for 4 runs.
  ScriptedServer server([](int conn, int n, const std::string&) {
    if (conn == 0 && n == 2) return ScriptedServer::Reply{};  // read the request, then close unanswered
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  Fixture f;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto rec = f.Run(server.Url("/x"), "POST", "{}");
    std::lock_guard lk(rec->mu_);
    EXPECT_EQ(rec->outcome, Outcome::kDone) << rec->detail;
    EXPECT_EQ(rec->body, "ok");
  }
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 5u);  // the third was sent twice
  EXPECT_EQ(f.loop->Kept(), 1u);
  const auto counts = f.loop->Stats();
  EXPECT_EQ(counts.opened, 2u);
  EXPECT_EQ(counts.retried, 1u);
  // This counter is back at zero once the runs have ended, unlike opened and retried, which add
  // up.
  EXPECT_EQ(counts.exchanges, 0u);
}

// A receiver that asks for a pause gets no more bytes until Resume, and the
// whole body arrives in order after it.
TEST(UpstreamExchange, APausedExchangeReadsOnOnlyAfterResume) {
  std::string big;
  // Counting numbers make a piece that is lost, repeated or out of place show up in the
  // comparison, which a run of equal bytes would not.
  for (int i = 0; big.size() < (4u << 20); ++i) big += std::to_string(i) + ",";
  ScriptedServer server([&](int, int, const std::string&) {
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big};
  });
  Fixture f;
  auto rec = std::make_shared<Recorder>();
  // Set before Start, because the loop's thread may ask Full as soon as the first bytes arrive.
  rec->pauseOnce = true;
  auto x = f.Start(rec, server.Url("/big"));
  ASSERT_TRUE(WaitUntil([&] { return !rec->pauseOnce.load(); }));  // the first read asked
  const size_t atPause = rec->BodySize();
  // Body bytes are handed over before Full is asked, so something has arrived by now, but no more
  // than one read's worth.
  EXPECT_GT(atPause, 0u);
  EXPECT_LE(atPause, UpstreamExchange::kReadSize);
  // The loop's thread turns once more (a kept-connection sweep or any post
  // would do); nothing more arrives while paused.
  auto probe = std::make_shared<Recorder>();
  ScriptedServer other([](int, int, const std::string&) {
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  });
  f.Start(probe, other.Url());
  ASSERT_TRUE(probe->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(rec->BodySize(), atPause);
  EXPECT_FALSE(rec->ended.Raised());
  x->Resume();
  ASSERT_TRUE(rec->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  std::lock_guard lk(rec->mu_);
  EXPECT_EQ(rec->outcome, Outcome::kDone) << rec->detail;
  // Compared as a truth value so that a failure does not print megabytes of text.
  EXPECT_TRUE(rec->body == big);
}

// A silent server: the time-out, a cancel and the loop's end each end the
// exchange once, with its own outcome; a refused connect fails at once.
TEST(UpstreamExchange, SilentServersEndByTimeoutCancelOrTheLoopsEnd) {
  // Promises 100 bytes, sends 9 and keeps the connection open, so the exchange can neither finish
  // nor see a close.
  ScriptedServer silent([](int, int, const std::string&) {
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"};
  });
  Fixture f;
  auto timed = std::make_shared<Recorder>();
  f.Start(timed, silent.Url(), "GET", "", std::chrono::milliseconds(200));
  auto cancelled = std::make_shared<Recorder>();
  auto x = f.Start(cancelled, silent.Url());
  // Waiting for the first body bytes makes sure the cancel meets an exchange that is well under
  // way, not one still connecting.
  ASSERT_TRUE(WaitUntil([&] { return cancelled->BodySize() > 0; }));
  x->Cancel();
  auto orphan = std::make_shared<Recorder>();
  f.Start(orphan, silent.Url());
  ASSERT_TRUE(WaitUntil([&] { return orphan->BodySize() > 0; }));
  auto refused = std::make_shared<Recorder>();
  // Relies on nothing listening on port 1 of the loopback address.
  f.Start(refused, "http://127.0.0.1:1/x");

  // The orphan is left out: it is meant to be still running when the loop goes, which must happen
  // before its own 10 second time-out.
  for (auto* r : {timed.get(), cancelled.get(), refused.get()}) {
    ASSERT_TRUE(r->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }
  x.reset();        // nothing may hold an exchange past its loop
  f.loop.reset();  // the orphan's exchange still runs: the loop's end cancels it
  // Checked without waiting: letting go of the loop must not return before the orphan's end has
  // been reported.
  ASSERT_TRUE(orphan->ended.Raised());
  struct Want {
    Recorder* rec;
    Outcome outcome;
    std::string detail;
  } wants[] = {
      {timed.get(), Outcome::kTimedOut, ""},
      {cancelled.get(), Outcome::kCancelled, ""},
      {orphan.get(), Outcome::kCancelled, ""},
      {refused.get(), Outcome::kFailed, "cannot connect to 127.0.0.1:1: Connection refused"},
  };
  for (const auto& w : wants) {
    std::lock_guard lk(w.rec->mu_);
    EXPECT_EQ(w.rec->ends, 1);
    EXPECT_EQ(w.rec->outcome, w.outcome);
    EXPECT_EQ(w.rec->detail, w.detail);
  }
}

// The loop's owner may let go on its own thread at any moment, also while an
// exchange is ending on the loop's thread: the loop then goes on the owner's
// thread (a loop that went on its own thread could not join itself, and the
// process ended with "Resource deadlock avoided").
TEST(UpstreamExchange, TheLoopsOwnerMayLetGoWhileAnExchangeEnds) {
  // Ends only once the loop has no owner left, so that the owner lets go in
  // the middle of the exchange's end.
  class EndsAfterTheOwner final : public UpstreamExchange::Receiver {
   public:
    // Holds the loop weakly, because a strong reference here would make the receiver an owner and
    // expired() could never turn true.
    explicit EndsAfterTheOwner(std::weak_ptr<UpstreamLoop> loop) : loop_(std::move(loop)) {}
    void OnHead(int, std::map<std::string, std::string>) override {}
    bool OnBody(std::string_view) override { return true; }
    bool Full() override { return false; }
    void OnEnd(Outcome, const std::string&) override {
      ending.Raise();
      // Blocks the loop's thread inside the callback. The weak pointer expires when the last
      // strong reference is dropped, before the loop's destructor has finished, so this wait can
      // end while the owner's thread is still inside that destructor. If something else kept the
      // loop alive, ownerGone would be false after 10 seconds.
      ownerGone = static_cast<bool>(WaitUntil([&] { return loop_.expired(); }, std::chrono::seconds(10)));
      ended.Raise();
    }
    base::Signal ending, ended;
    std::atomic<bool> ownerGone{false};

   private:
    std::weak_ptr<UpstreamLoop> loop_;
  };
  ScriptedServer server(
      [](int, int, const std::string&) { return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; });
  auto loop = std::make_shared<UpstreamLoop>();
  auto rec = std::make_shared<EndsAfterTheOwner>(loop);
  auto x = std::make_shared<UpstreamExchange>(
      loop, rec, UpstreamExchange::Request{
                      .method = "GET", .target = *ParsePlainHttpUrl(server.Url("/x")), .headers = {}, .body = "", .timeout = {}});
  ASSERT_TRUE(x->Start());
  x.reset();
  // The owner may let go only after OnEnd has been entered; earlier, the loop's end could cancel
  // the exchange instead of meeting its normal end.
  ASSERT_TRUE(rec->ending.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  loop.reset();  // the loop goes here, once the exchange's end has returned
  ASSERT_TRUE(rec->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(rec->ownerGone);
}

TEST(UpstreamExchange, NamesAreResolved) {
  ScriptedServer server([](int, int, const std::string& req) {
    const bool named = req.find("\r\nHost: localhost:") != std::string::npos;
    return ScriptedServer::Reply{std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") + (named ? "ok" : "no")};
  });
  Fixture f;
  auto rec = f.Run("http://localhost:" + std::to_string(server.Port()) + "/x");
  std::lock_guard lk(rec->mu_);
  EXPECT_EQ(rec->outcome, Outcome::kDone) << rec->detail;
  EXPECT_EQ(rec->body, "ok");
}

}  // namespace
}  // namespace orvex::agent::testing

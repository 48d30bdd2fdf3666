#include "orvex/agent/curl_loop.h"

#include "orvex/agent/curl_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait.h"

namespace orvex::agent {
namespace {

using testutil::WaitUntil;

// 4 MiB in which every 8 bytes name their own offset.
std::string BigBody() {
  std::string b;
  for (size_t at = 0; at < (4u << 20); at += 8) {
    char word[9];
    std::snprintf(word, sizeof word, "%08zx", at);
    b.append(word, 8);
  }
  return b;
}

// A local server answering every GET with a short body (/x) or BigBody (/big).
class TinyServer {
 public:
  TinyServer() {
    svr_.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    svr_.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(BigBody(), "text/plain"); });
    // "part1", then "part2" once Release was called.
    svr_.Get("/gated", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("part1", 5);
          return true;
        }
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; })) return false;
        sink.write("part2", 5);
        sink.done();
        return true;
      });
    });
    // A thread for every exchange at once: the server holds one per kept connection.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    svr_.set_tcp_nodelay(true);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    WaitUntil([&] { return svr_.is_running(); });
    // One request on each route before any test's: what the server builds
    // lazily on its first requests (inside the uninstrumented library) is
    // then made before its workers run concurrently, so ThreadSanitizer sees
    // it ordered before them.
    httplib::Client warm("127.0.0.1", port_);
    for (const char* path : {"/x", "/big"}) (void)warm.Get(path);
  }
  ~TinyServer() {
    Release();
    svr_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path = "/x") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

// Holds every request until `round` requests are in, then answers them all,
// keeping each connection for the next request; counts the connections it
// accepted. A plain socket server: its listen backlog takes a whole round of
// connects at once.
class GatedServer {
 public:
  explicit GatedServer(int round) : round_(round) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1024) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~GatedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string Url(const std::string& path = "/x") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  size_t Connections() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  void acceptLoop() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    std::string buf;
    char tmp[4096];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4);  // a GET: no body
      {
        std::unique_lock lk(mu_);
        ++arrived_;
        const int target = (arrived_ + round_ - 1) / round_ * round_;
        cv_.notify_all();
        cv_.wait_for(lk, testutil::kWaitBound, [&] { return arrived_ >= target || stopping_; });
      }
      if (::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer.size())) return;
    }
  }

  const int round_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;                   // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_ (joined after the acceptor)
};

// One GET; counts its ends and may run something from its write callback.
class Get final : public CurlLoop::Transfer {
 public:
  Get(const std::string& url, std::atomic<int>* ended, std::atomic<int>* failed)
      : easy_(curl_easy_init()), ended_(ended), failed_(failed) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Get::write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  ~Get() override { curl_easy_cleanup(easy_); }
  CURL* Easy() override { return easy_; }
  void Finished(CURLcode rc) override {
    if (finishedOnce_.exchange(true)) ++*failed_;  // twice is a fault
    if (rc != CURLE_OK || body_ != "hello") ++*failed_;
    ++*ended_;
  }
  std::function<void()> onData;  // runs inside the loop's call

 private:
  static size_t write(char* p, size_t size, size_t n, void* ud) {
    auto* g = static_cast<Get*>(ud);
    g->body_.append(p, size * n);
    if (g->onData) std::exchange(g->onData, nullptr)();
    return size * n;
  }
  CURL* const easy_;
  std::atomic<int>* const ended_;
  std::atomic<int>* const failed_;
  std::string body_;
  std::atomic<bool> finishedOnce_{false};
};

// Adds from several threads at once, some finding the multi handle free
// (started on the adding thread) and some finding it busy (posted to the
// loop): every exchange ends exactly once, and well. Each thread waits for
// its exchange before the next, so the server (a short listen backlog) sees
// a few connections, kept and reused.
TEST(CurlLoop, ConcurrentAddsEachEndOnce) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TinyServer server;
  CurlLoop loop;
  constexpr int kThreads = 6;
  constexpr int kEach = 50;
  std::atomic<int> failed{0};
  std::atomic<int> stuck{0};
  std::vector<std::thread> adders;
  for (int i = 0; i < kThreads; ++i) {
    adders.emplace_back([&] {
      std::atomic<int> ended{0};
      for (int k = 0; k < kEach; ++k) {
        loop.Add(std::make_shared<Get>(server.Url(), &ended, &failed));
        if (!WaitUntil([&] { return ended.load() == k + 1; })) {
          ++stuck;
          return;
        }
      }
    });
  }
  for (auto& t : adders) t.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return loop.Active() == 0; }));
}

// As many exchanges at once as a busy node runs, twice: the second round
// reuses the first round's connections instead of opening new ones.
TEST(CurlLoop, ConnectionsOfConcurrentExchangesAreKeptForTheNext) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  constexpr int kAtOnce = 128;
  GatedServer server(kAtOnce);
  CurlLoop loop;
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < kAtOnce; ++i) loop.Add(std::make_shared<Get>(server.Url(), &ended, &failed));
    ASSERT_TRUE(WaitUntil([&] { return ended.load() == round * kAtOnce; })) << ended.load();
    ASSERT_TRUE(WaitUntil([&] { return loop.Active() == 0; }));
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(server.Connections(), static_cast<size_t>(kAtOnce)) << "connections opened again in the second round";
}

// A callback running inside the loop's own call may add another exchange
// (it is posted, never started under the lock its thread holds), and one
// added from outside while the loop sleeps starts without waiting for the
// loop's next wake-up.
TEST(CurlLoop, AddFromInsideACallbackAndFromAnIdleLoop) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TinyServer server;
  CurlLoop loop;
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
  auto first = std::make_shared<Get>(server.Url(), &ended, &failed);
  first->onData = [&] { loop.Add(std::make_shared<Get>(server.Url(), &ended, &failed)); };
  loop.Add(first);
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 2; })) << ended.load();
  for (int i = 0; i < 5; ++i) {
    loop.Add(std::make_shared<Get>(server.Url(), &ended, &failed));
    ASSERT_TRUE(WaitUntil([&] { return ended.load() == 3 + i; }, std::chrono::seconds(5)))
        << "an exchange added to an idle loop waited for the loop's own wake-up";
  }
  EXPECT_EQ(failed.load(), 0);
}

// Asks for a pause after every read (or only after the first) and records
// what it got.
class PausingReceiver final : public ExchangeReceiver {
 public:
  explicit PausingReceiver(bool everyRead = true) : everyRead_(everyRead) {}
  void OnHead(int status, std::map<std::string, std::string>) override {
    std::lock_guard lk(mu_);
    status_ = status;
  }
  bool OnBody(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (paused_) readWhilePaused_ = true;
    body_.append(bytes);
    return true;
  }
  bool Full() override {
    std::lock_guard lk(mu_);
    if (!everyRead_ && pauses_ > 0) return false;
    paused_ = true;
    ++pauses_;
    return true;
  }
  void OnEnd(ExchangeOutcome outcome, const std::string&) override {
    std::lock_guard lk(mu_);
    outcome_ = outcome;
    ended_ = true;
  }
  // The exchange is paused (or over): un-pauses the record, true if it was paused.
  bool TakePause() {
    std::lock_guard lk(mu_);
    return std::exchange(paused_, false);
  }
  bool PausedOrEnded() {
    std::lock_guard lk(mu_);
    return paused_ || ended_;
  }

  const bool everyRead_;
  std::mutex mu_;
  int status_ = 0;
  std::string body_;
  bool paused_ = false;
  bool readWhilePaused_ = false;
  int pauses_ = 0;
  bool ended_ = false;
  ExchangeOutcome outcome_ = ExchangeOutcome::kFailed;
};

// A receiver that is full after every read pauses the transfer until
// Resume: nothing is read meanwhile, and every byte arrives once, in order.
TEST(CurlExchange, PausesWhileTheReceiverIsFullAndLosesOrRepeatsNothing) {
  TinyServer server;
  auto loop = std::make_shared<CurlLoop>();
  auto receiver = std::make_shared<PausingReceiver>();
  CurlExchange::Request req{
      .method = "GET", .url = server.Url("/big"), .headers = {}, .body = "", .timeout = std::chrono::seconds(60)};
  auto x = CurlExchange::New(loop, receiver, std::move(req));
  ASSERT_TRUE(x->Start());
  for (;;) {
    ASSERT_TRUE(WaitUntil([&] { return receiver->PausedOrEnded(); }));
    if (!receiver->TakePause()) break;  // ended
    x->Resume();
  }
  std::lock_guard lk(receiver->mu_);
  EXPECT_EQ(receiver->outcome_, ExchangeOutcome::kDone);
  EXPECT_EQ(receiver->status_, 200);
  EXPECT_FALSE(receiver->readWhilePaused_);
  EXPECT_GT(receiver->pauses_, 2);
  EXPECT_TRUE(receiver->body_ == BigBody()) << receiver->body_.size() << " bytes";
}

// A Resume that arrives after the receiver asked for a pause but before the
// next bytes (the room came back at once) takes the pause back: the transfer
// is not left paused with nobody to resume it.
TEST(CurlExchange, AResumeBeforeThePauseTookEffectTakesItBack) {
  TinyServer server;
  auto loop = std::make_shared<CurlLoop>();
  auto receiver = std::make_shared<PausingReceiver>(/*everyRead=*/false);
  CurlExchange::Request req{
      .method = "GET", .url = server.Url("/gated"), .headers = {}, .body = "", .timeout = std::chrono::seconds(30)};
  auto x = CurlExchange::New(loop, receiver, std::move(req));
  ASSERT_TRUE(x->Start());
  ASSERT_TRUE(WaitUntil([&] { return receiver->PausedOrEnded(); }));  // "part1" read, a pause asked for
  ASSERT_TRUE(receiver->TakePause());
  x->Resume();
  // The loop applies what it is given in order: once a later exchange has
  // ended, the Resume has been applied, before "part2" was sent.
  auto probe = std::make_shared<PausingReceiver>(/*everyRead=*/false);
  CurlExchange::Request probeReq{
      .method = "GET", .url = server.Url("/x"), .headers = {}, .body = "", .timeout = std::chrono::seconds(30)};
  auto px = CurlExchange::New(loop, probe, std::move(probeReq));
  ASSERT_TRUE(px->Start());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(probe->mu_);
    return probe->ended_;
  }));
  server.Release();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(receiver->mu_);
    return receiver->ended_;
  }));
  std::lock_guard lk(receiver->mu_);
  EXPECT_EQ(receiver->outcome_, ExchangeOutcome::kDone);
  EXPECT_EQ(receiver->body_, "part1part2");
}

}  // namespace
}  // namespace orvex::agent

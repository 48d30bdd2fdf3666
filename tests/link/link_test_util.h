#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/wait.h"
#include "orvex/link/asio_read_loop.h"
#include "orvex/link/communicator.h"
#include "orvex/link/link_thread.h"
#include "orvex/link/tcp_client.h"
#include "orvex/runtime.pb.h"
#include "quarn/message_common.pb.h"

namespace orvex::link::testing {

using namespace std::chrono_literals;

// Generous bound for "eventually": the machine is shared and slow at times.
inline constexpr auto kEventually = testutil::kWaitBound;

using testutil::WaitUntil;

// A connected socketpair; each end is closed unless released.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Release(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

inline ParserMap TestParsers() {
  return MakeParserMap<orvex::RunRequest, orvex::RunEvent, orvex::NodeCommandRequest, orvex::NodeCommandResponse,
                       orvex::ProviderTunnelFrame, orvex::Heartbeat, quarn::TestData>();
}

// Drops a test's reference to a link. A link that has closed is dropped only
// once no thread of its own holds it any more (bounded: a link another part
// of the test still holds is simply dropped), so that the last reference goes
// here and the link is destroyed and its threads joined before the test
// returns: a link left to finish closing itself would be destroyed on the
// reaper after the test, and, after the last test, possibly not before the
// process exits. An open link is dropped at once: destroyed here, it closes
// without calling its disconnect listeners, which may watch objects of the
// test that are already gone.
inline void ReleaseSettled(std::shared_ptr<TcpClient>& c, std::chrono::milliseconds bound = 5000ms) {
  if (!c) return;
  if (!c->IsAlive()) (void)WaitUntil([&] { return c.use_count() == 1; }, bound);
  c.reset();
}

// Two clients joined back to back over a socketpair.
struct ClientPair {
  std::shared_ptr<TcpClient> a;
  std::shared_ptr<TcpClient> b;
  ClientPair() = default;
  ClientPair(ClientPair&&) noexcept = default;
  ClientPair& operator=(ClientPair&&) noexcept = default;
  ~ClientPair() {
    ReleaseSettled(b);
    ReleaseSettled(a);
  }
  static ClientPair Make(int64_t interval = 0, int64_t wait = 0, ParserMap pa = TestParsers(),
                         ParserMap pb = TestParsers()) {
    SocketPair sp;
    ClientPair p;
    p.a = NewTcpClient(sp.Release(0), interval, wait, std::move(pa));
    p.b = NewTcpClient(sp.Release(1), interval, wait, std::move(pb));
    return p;
  }
};

// Collects values delivered on other threads.
template <class T>
class Recorder {
 public:
  void Add(T v) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::vector<T> Items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  bool WaitSize(size_t n, std::chrono::milliseconds bound = kEventually) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
};

inline orvex::RunEvent Event(const std::string& runId, const std::string& type = "delta") {
  orvex::RunEvent ev;
  ev.set_run_id(runId);
  ev.set_type(type);
  return ev;
}

// A frame's 4-byte big-endian length.
inline std::string Header(uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

// Frames a payload the way the link does: 4-byte big-endian length, then the bytes.
inline std::string Frame(const std::string& payload) { return Header(static_cast<uint32_t>(payload.size())) + payload; }

inline std::string Envelope(const google::protobuf::Message& m, int32_t nonce = 1, int32_t responseNonce = 0,
                            const std::string& typeName = "") {
  quarn::PacketBase pb;
  pb.set_typename_(typeName.empty() ? m.GetDescriptor()->full_name() : typeName);
  pb.set_nonce(nonce);
  pb.set_data(m.SerializeAsString());
  pb.set_responsenonce(responseNonce);
  return pb.SerializeAsString();
}

inline void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

}  // namespace orvex::link::testing

namespace orvex::link::testing {

// Reads exactly n bytes from fd; false at the end of the stream or on error.
inline bool ReadAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads one frame from fd and decodes its envelope (empty optional on EOF).
inline std::optional<quarn::PacketBase> ReadEnvelope(int fd) {
  char h[4];
  if (!ReadAll(fd, h, 4)) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(h);
  const uint32_t n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
  std::string payload(n, '\0');
  if (n > 0 && !ReadAll(fd, payload.data(), n)) return std::nullopt;
  quarn::PacketBase pb;
  if (!pb.ParseFromString(payload)) return std::nullopt;
  return pb;
}

// A read loop for links as the edge runs one, in miniature: one Asio I/O
// context and its thread. Stop (or the destructor) ends the thread, refuses
// further posts, stops the loop's watches and lets go of what they held. As
// the edge's server does, the loop keeps the context (and what its posts
// use) alive for as long as a watch may touch it: a link let go of later,
// on another thread, still deregisters from a live reactor.
class TestReadLoop {
 public:
  TestReadLoop()
      : shared_(std::make_shared<Shared>()),
        work_(shared_->ioc.get_executor()),
        loop(std::make_shared<AsioReadLoop>(
            std::vector<boost::asio::io_context*>{&shared_->ioc},
            [s = shared_](const boost::asio::any_io_executor& ex, std::function<void()> fn) {
              std::lock_guard lk(s->mu);
              if (!s->accepting) return false;
              boost::asio::post(ex, std::move(fn));
              return true;
            },
            shared_)),
        thread_([this] {
          threadId_.store(std::this_thread::get_id());
          shared_->ioc.run();
        }) {}
  ~TestReadLoop() { Stop(); }
  TestReadLoop(const TestReadLoop&) = delete;
  TestReadLoop& operator=(const TestReadLoop&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    shared_->ioc.stop();
    thread_.join();
    {
      std::lock_guard lk(shared_->mu);
      shared_->accepting = false;
    }
    loop->Stop();
    shared_->ioc.restart();
    shared_->ioc.poll();
  }
  // The loop's thread, once it has started.
  std::thread::id ThreadId() const {
    (void)WaitUntil([&] { return threadId_.load() != std::thread::id(); }, kEventually);
    return threadId_.load();
  }

 private:
  struct Shared {
    boost::asio::io_context ioc{1};
    std::mutex mu;
    bool accepting = true;  // guarded by mu
  };
  const std::shared_ptr<Shared> shared_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<std::thread::id> threadId_{};

 public:
  const std::shared_ptr<AsioReadLoop> loop;

 private:
  std::thread thread_;
};

// A client on one end of a socketpair and the raw other end for the test to
// write crafted bytes to and read frames from; the client reads on loop when
// one is given, else on its reader thread.
struct RawPeer {
  std::shared_ptr<TcpClient> client;
  int fd = -1;
  static RawPeer Make(ParserMap parsers = TestParsers(), int64_t interval = 0, int64_t wait = 0,
                      std::shared_ptr<ReadLoop> loop = nullptr) {
    SocketPair sp;
    RawPeer p;
    p.fd = sp.Release(1);
    p.client = NewTcpClient(sp.Release(0), interval, wait, std::move(parsers), [loop](const std::shared_ptr<TcpClient>& c) {
      if (loop) c->UseReadLoop(loop);
    });
    return p;
  }
  RawPeer() = default;
  RawPeer(RawPeer&& o) noexcept : client(std::move(o.client)), fd(std::exchange(o.fd, -1)) {}
  ~RawPeer() {
    ReleaseSettled(client);
    CloseRaw();
  }
  void CloseRaw() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void Write(const std::string& bytes) { WriteAll(fd, bytes); }
  std::optional<quarn::PacketBase> Read() { return ReadEnvelope(fd); }
};

}  // namespace orvex::link::testing

namespace orvex::link::testing {

// Ends the whole test binary (abort, with a message) when the scope is not
// left within the bound: a test of a fault that used to hang fails instead
// of stopping the suite.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds bound = std::chrono::seconds(60))
      : what_(std::move(what)), thread_([this, bound] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, bound, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what_.c_str(),
                         static_cast<long long>(bound.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Refuses LinkThread starts while alive: allow(n) answers for the n-th start
// (counting from 1) after construction.
class ThreadRefusal {
 public:
  explicit ThreadRefusal(std::function<bool(int)> allow) {
    SetThreadStartHookForTesting([starts = starts_, allow = std::move(allow)] { return allow(++*starts); });
  }
  ~ThreadRefusal() { SetThreadStartHookForTesting(nullptr); }
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;
  int Starts() const { return starts_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace orvex::link::testing

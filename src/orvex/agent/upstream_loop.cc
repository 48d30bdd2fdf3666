#include "orvex/agent/upstream_loop.h"

#include <algorithm>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <vector>

#include "orvex/agent/post_batch.h"
#include "orvex/agent/upstream_exchange.h"

namespace orvex::agent {
namespace {

namespace asio = boost::asio;

// How often kept connections are looked over.
constexpr std::chrono::seconds kSweepEvery{5};

// True when a kept connection is still open with nothing to read: the server
// neither closed it nor sent bytes nobody asked for.
bool stillOpen(UpstreamLoop::Socket& s) {
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

UpstreamLoop::UpstreamLoop() : work_(asio::make_work_guard(ioc_)), sweepTimer_(ioc_) {
  sweepSoon();
  thread_ = std::thread([this] { run(); });
}

UpstreamLoop::~UpstreamLoop() {
  std::vector<std::shared_ptr<UpstreamExchange>> running;
  {
    base::MutexLock lk(mu_);
    for (auto& [p, weak] : active_) {
      if (auto x = weak.lock()) running.push_back(std::move(x));
    }
  }
  // Exchanges cannot reach a loop that is going (they hold it weakly): their
  // cancels are posted from here.
  for (auto& x : running) {
    asio::post(ioc_, [x = std::move(x)] { x->finish(UpstreamExchange::Outcome::kCancelled, ""); });
  }
  running.clear();
  asio::post(ioc_, [this] { sweepTimer_.cancel(); });
  work_.reset();  // the thread returns once the cancelled exchanges have ended
  thread_.join();
  base::MutexLock lk(mu_);
  kept_.clear();
  keptCount_ = 0;
}

void UpstreamLoop::run() {
  for (;;) {
    PostBatch batch;  // what one turn's handlers relay leaves together
    if (ioc_.run_one() == 0) return;
    // With one exchange under way nothing else can join what the first
    // handler made: it leaves now, not after the rest of the turn (that
    // exchange's next read is armed there).
    if (Active() <= 1) batch.Flush();
    ioc_.poll();
  }
}

std::optional<UpstreamLoop::Socket> UpstreamLoop::TakeKept(const std::string& key) {
  std::vector<KeptSocket> stale;  // closed outside the lock
  std::optional<Socket> out;
  {
    base::MutexLock lk(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    auto& q = it->second;
    while (!q.empty() && !out) {
      KeptSocket k = std::move(q.back());
      q.pop_back();
      --keptCount_;
      if (stillOpen(k.socket)) {
        out.emplace(std::move(k.socket));
      } else {
        stale.push_back(std::move(k));
      }
    }
    if (q.empty()) kept_.erase(it);
  }
  return out;
}

void UpstreamLoop::Keep(const std::string& key, Socket socket) {
  base::MutexLock lk(mu_);
  if (keptCount_ >= kKeptConnections) return;  // closed as it leaves
  kept_[key].push_back(KeptSocket{std::move(socket), Clock::now()});
  ++keptCount_;
}

size_t UpstreamLoop::Kept() const {
  base::MutexLock lk(mu_);
  return keptCount_;
}

UpstreamLoop::Counts UpstreamLoop::Stats() const {
  Counts c;
  {
    base::MutexLock lk(mu_);
    c.exchanges = active_.size();
    c.kept = keptCount_;
  }
  c.opened = opened_.load(std::memory_order_relaxed);
  c.retried = retried_.load(std::memory_order_relaxed);
  return c;
}

size_t UpstreamLoop::Active() const {
  base::MutexLock lk(mu_);
  return active_.size();
}

void UpstreamLoop::Register(const std::shared_ptr<UpstreamExchange>& x) {
  base::MutexLock lk(mu_);
  active_.emplace(x.get(), x);
}

void UpstreamLoop::Unregister(const UpstreamExchange* x) {
  base::MutexLock lk(mu_);
  active_.erase(x);
}

void UpstreamLoop::sweepSoon() {
  sweepTimer_.expires_after(kSweepEvery);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    sweep();
    sweepSoon();
  });
}

void UpstreamLoop::sweep() {
  std::vector<KeptSocket> closing;  // closed outside the lock
  const auto oldest = Clock::now() - kKeptFor;
  base::MutexLock lk(mu_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    auto& q = it->second;
    for (auto k = q.begin(); k != q.end();) {
      if (k->since < oldest || !stillOpen(k->socket)) {
        closing.push_back(std::move(*k));
        k = q.erase(k);
        --keptCount_;
      } else {
        ++k;
      }
    }
    it = q.empty() ? kept_.erase(it) : std::next(it);
  }
}

namespace {

std::vector<std::shared_ptr<UpstreamLoop>> makeLoops(size_t n) {
  std::vector<std::shared_ptr<UpstreamLoop>> out;
  for (size_t i = 0; i < std::max<size_t>(1, n); i++) out.push_back(std::make_shared<UpstreamLoop>());
  return out;
}

}  // namespace

UpstreamLoops::UpstreamLoops(size_t n) : loops_(makeLoops(n)) {}

size_t UpstreamLoops::DefaultCount() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLoops);
}

std::shared_ptr<UpstreamLoop> UpstreamLoops::Next() {
  size_t best = 0;
  size_t bestActive = loops_[0]->Active();
  for (size_t i = 1; i < loops_.size() && bestActive > 0; i++) {
    const size_t a = loops_[i]->Active();
    if (a < bestActive) {
      best = i;
      bestActive = a;
    }
  }
  return loops_[best];
}

UpstreamLoop::Counts UpstreamLoops::Stats() const {
  UpstreamLoop::Counts sum;
  for (const auto& l : loops_) {
    const auto c = l->Stats();
    sum.exchanges += c.exchanges;
    sum.kept += c.kept;
    sum.opened += c.opened;
    sum.retried += c.retried;
  }
  return sum;
}

}  // namespace orvex::agent

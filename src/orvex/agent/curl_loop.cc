#include "orvex/agent/curl_loop.h"

#include "orvex/agent/post_batch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace orvex::agent {
namespace {

// The loop wakes up at least this often, whatever libcurl's timer says.
constexpr std::chrono::seconds kLongestSleep{10};

int epollOrThrow() {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create the HTTP client's epoll set");
  return fd;
}

int eventFdOrThrow() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot create the HTTP client's wake-up event");
  return fd;
}

}  // namespace

CurlLoop::CurlLoop() : multi_(curl_multi_init()), epoll_(epollOrThrow()), wakeFd_(eventFdOrThrow()) {
  // Connections kept open for reuse, to all servers together. Beyond it, a
  // connection is closed when its exchange ends and the next exchange opens a
  // new one (a connect, a close and two changes of the epoll set each): it
  // stays above the exchanges a node runs at once in common use.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { loop(); });
}

CurlLoop::~CurlLoop() {
  {
    base::MutexLock lk(opsMu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  curl_multi_cleanup(multi_);
  close(wakeFd_);
  close(epoll_);
  base::MutexLock lk(easyMu_);
  for (CURL* e : spareEasy_) curl_easy_cleanup(e);
}

CURL* CurlLoop::TakeEasy() {
  {
    base::MutexLock lk(easyMu_);
    if (!spareEasy_.empty()) {
      CURL* e = spareEasy_.back();
      spareEasy_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void CurlLoop::GiveBackEasy(CURL* easy, bool reusable) {
  if (easy == nullptr) return;
  if (reusable) {
    curl_easy_reset(easy);
    base::MutexLock lk(easyMu_);
    if (spareEasy_.size() < kSpareHandles) {
      spareEasy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void CurlLoop::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void CurlLoop::post(Op op, std::shared_ptr<Transfer> t) {
  {
    base::MutexLock lk(opsMu_);
    ops_.emplace_back(op, std::move(t));
  }
  wake();
}

void CurlLoop::Add(std::shared_ptr<Transfer> t) {
  // On an idle loop the request leaves from this thread at once; a busy
  // loop (or a callback of this loop's own) gets it posted.
  if (holder_.load() == std::this_thread::get_id() || !multiMu_.TryLock()) {
    post(Op::kAdd, std::move(t));
    return;
  }
  holder_.store(std::this_thread::get_id());
  PostBatch batch;  // the frames this round makes leave together, after the lock
  Done done;
  applyLocked(Op::kAdd, t, done);
  const auto due = runDueLocked(done);  // a transfer just added is due at once
  // The new sockets are in the epoll set already; the loop's thread only
  // needs waking when libcurl wants to be called before it would wake.
  const bool wakeLoop = due && Clock::now() + *due < sleepsUntil_;
  countLocked();
  holder_.store(std::thread::id());
  multiMu_.Unlock();
  if (wakeLoop) wake();
  for (auto& [tr, rc] : done) tr->Finished(rc);
}

void CurlLoop::Resume(std::shared_ptr<Transfer> t) { post(Op::kResume, std::move(t)); }
void CurlLoop::Cancel(std::shared_ptr<Transfer> t) { post(Op::kCancel, std::move(t)); }

size_t CurlLoop::Active() const {
  base::MutexLock lk(opsMu_);
  return activeCount_;
}

int CurlLoop::onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* l = static_cast<CurlLoop*>(self);
  l->multiMu_.AssertHeld();
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(l->epoll_, EPOLL_CTL_DEL, s, nullptr);
    l->watched_.erase(s);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // A socket closed without being removed left the set by itself, and its
  // number may come back as a new socket: either operation may be the one.
  const bool known = l->watched_.count(s) != 0;
  if (epoll_ctl(l->epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
    epoll_ctl(l->epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
  }
  l->watched_[s] = what;
  return 0;
}

std::optional<CurlLoop::Clock::duration> CurlLoop::dueLocked() {
  // Asked each time rather than kept from libcurl's timer callback: that
  // callback is not called again for a deadline it already reported, so a
  // timer that fired a little early (libcurl rounds to whole milliseconds)
  // would be lost.
  long ms = -1;
  curl_multi_timeout(multi_, &ms);
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<CurlLoop::Clock::duration> CurlLoop::runDueLocked(Done& done) {
  auto due = dueLocked();
  if (!due || *due != Clock::duration::zero()) return due;
  actLocked(CURL_SOCKET_TIMEOUT, 0, done);
  return dueLocked();
}

void CurlLoop::countLocked() {
  base::MutexLock lk(opsMu_);
  activeCount_ = active_.size();
}

void CurlLoop::removeLocked(CURL* easy, CURLcode rc, Done& done) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  done.emplace_back(std::move(it->second), rc);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
}

void CurlLoop::actLocked(curl_socket_t s, int mask, Done& done) {
  int running = 0;
  curl_multi_socket_action(multi_, s, mask, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE) removeLocked(m->easy_handle, m->data.result, done);
  }
}

void CurlLoop::applyLocked(Op op, const std::shared_ptr<Transfer>& t, Done& done) {
  CURL* easy = t->Easy();
  switch (op) {
    case Op::kAdd:
      if (stopped_) {
        done.emplace_back(t, CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      active_[easy] = t;
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        active_.erase(easy);
        done.emplace_back(t, CURLE_FAILED_INIT);
      }
      return;
    case Op::kResume:
      if (active_.count(easy)) {
        t->Resuming();
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      return;
    case Op::kCancel:
      removeLocked(easy, CURLE_ABORTED_BY_CALLBACK, done);
      return;
  }
}

void CurlLoop::loop() {
  std::array<epoll_event, 256> events{};
  int ready = 0;
  while (true) {
    bool stopping = false;
    int sleepMs = 0;
    {
      // The frames one round's callbacks make leave together, once the
      // multi handle's lock is released and the ended exchanges are told.
      PostBatch batch;
      Done done;
      base::MutexLock lk(multiMu_);
      holder_.store(std::this_thread::get_id());
      sleepsUntil_ = Clock::time_point::min();  // awake: nobody needs to wake it
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd_) {
          uint64_t n = 0;
          [[maybe_unused]] ssize_t r = read(wakeFd_, &n, sizeof n);
          continue;
        }
        const uint32_t e = events[i].events;
        int mask = 0;
        if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
        if (e & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (e & EPOLLERR) mask |= CURL_CSELECT_ERR;
        actLocked(fd, mask, done);
      }
      std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops;
      {
        base::MutexLock ol(opsMu_);
        ops.swap(ops_);
        stopping = stopping_;
      }
      for (auto& [op, t] : ops) applyLocked(op, t, done);
      if (stopping) {
        stopped_ = true;
        while (!active_.empty()) removeLocked(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK, done);
      }
      // libcurl's due timeouts (a transfer just added is due at once).
      const auto due = stopping ? std::nullopt : runDueLocked(done);
      const auto now = Clock::now();
      auto until = now + kLongestSleep;
      if (due && now + *due < until) until = now + *due;
      sleepsUntil_ = until;
      sleepMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      countLocked();
      holder_.store(std::thread::id());
      lk.Unlock();
      for (auto& [t, rc] : done) t->Finished(rc);
    }
    if (stopping) return;
    ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), sleepMs);
    if (ready < 0) ready = 0;  // EINTR: look again
  }
}

}  // namespace orvex::agent

#include "orvex/agent/curl_loop.h"

namespace orvex::agent {

CurlLoop::CurlLoop() : multi_(curl_multi_init()) {
  // Kept connections per server: enough for the tunnels a node runs at once.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  thread_ = std::thread([this] { loop(); });
}

CurlLoop::~CurlLoop() {
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void CurlLoop::post(Op op, std::shared_ptr<Transfer> t) {
  {
    base::MutexLock lk(mu_);
    ops_.emplace_back(op, std::move(t));
  }
  curl_multi_wakeup(multi_);
}

void CurlLoop::Add(std::shared_ptr<Transfer> t) { post(Op::kAdd, std::move(t)); }
void CurlLoop::Resume(std::shared_ptr<Transfer> t) { post(Op::kResume, std::move(t)); }
void CurlLoop::Cancel(std::shared_ptr<Transfer> t) { post(Op::kCancel, std::move(t)); }

size_t CurlLoop::Active() const {
  base::MutexLock lk(mu_);
  return active_count_;
}

void CurlLoop::finish(CURL* easy, CURLcode rc) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  {
    base::MutexLock lk(mu_);
    active_count_ = active_.size();
  }
  t->Finished(rc);
}

void CurlLoop::loop() {
  bool stopping = false;
  while (true) {
    std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops;
    {
      base::MutexLock lk(mu_);
      ops.swap(ops_);
      stopping = stopping_;
    }
    for (auto& [op, t] : ops) {
      CURL* easy = t->Easy();
      switch (op) {
        case Op::kAdd:
          if (stopping) {
            t->Finished(CURLE_ABORTED_BY_CALLBACK);
            break;
          }
          active_[easy] = t;
          if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            active_.erase(easy);
            t->Finished(CURLE_FAILED_INIT);
          }
          break;
        case Op::kResume:
          if (active_.count(easy)) curl_easy_pause(easy, CURLPAUSE_CONT);
          break;
        case Op::kCancel:
          finish(easy, CURLE_ABORTED_BY_CALLBACK);
          break;
      }
    }
    {
      base::MutexLock lk(mu_);
      active_count_ = active_.size();
    }
    if (stopping) {
      while (!active_.empty()) finish(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
    }
    // Woken by a socket, a timer of libcurl's, or curl_multi_wakeup.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace orvex::agent

#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"

namespace orvex::agent {

// CurlLoop drives many HTTP exchanges with model servers from one thread: a
// libcurl multi handle in its socket mode, with the loop's thread waiting on
// every socket at once (epoll), so the number of threads does not grow with
// the number of open exchanges. Connections to a server are kept in the
// multi handle's connection cache and reused by the next exchange.
//
// A Transfer is an easy handle set up by its owner; its callbacks run inside
// the multi handle's calls (on the loop's thread, or on the thread that added
// it, see Add) and Finished runs once with no lock of the loop held. Add,
// Resume and Cancel are safe from any thread. Add starts the exchange on the
// caller's thread when the multi handle is free (an idle agent sends the
// request without waking the loop's thread first) and hands it to the loop
// otherwise. Resume unpauses a transfer that paused itself from its write
// callback; Cancel removes it and finishes it with CURLE_ABORTED_BY_CALLBACK.
// The destructor cancels what still runs and joins the thread; it must not
// run on the loop's thread, so transfers never own the loop.
class CurlLoop {
 public:
  class Transfer {
   public:
    virtual ~Transfer() = default;
    virtual CURL* Easy() = 0;
    // Called once, when the exchange has ended.
    virtual void Finished(CURLcode rc) = 0;
    // Called on the loop's thread, inside the multi handle's lock, just
    // before Resume unpauses the transfer: a transfer that decided to pause
    // before its next bytes (and has not yet) takes that back here.
    virtual void Resuming() {}
  };

  CurlLoop();
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  void Add(std::shared_ptr<Transfer> t);
  void Resume(std::shared_ptr<Transfer> t);
  void Cancel(std::shared_ptr<Transfer> t);
  // Exchanges running, for tests and status.
  size_t Active() const;
  // The loop's thread (see LoopRef).
  std::thread::id ThreadId() const { return thread_.get_id(); }

  // Easy handles for transfers: a spare one when there is one, else a new
  // one (nullptr when libcurl cannot make one). A handle given back after a
  // clean end is reset to its defaults and kept, with its receive buffer, for
  // the next transfer (up to kSpareHandles); any other is cleaned up. Give a
  // handle back only once no multi handle holds it. Safe from any thread.
  CURL* TakeEasy();
  void GiveBackEasy(CURL* easy, bool reusable);

  // Connections kept open for reuse once their exchange has ended.
  static constexpr long kKeptConnections = 512;
  // Easy handles kept for reuse (each keeps its receive buffer).
  static constexpr size_t kSpareHandles = 32;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Op { kAdd, kResume, kCancel };
  using Done = std::vector<std::pair<std::shared_ptr<Transfer>, CURLcode>>;

  void post(Op op, std::shared_ptr<Transfer> t);
  void wake();
  void loop();
  // With multiMu_ held: applies one operation, drives libcurl, gathers what ended.
  void applyLocked(Op op, const std::shared_ptr<Transfer>& t, Done& done) REQUIRES(multiMu_);
  void actLocked(curl_socket_t s, int mask, Done& done) REQUIRES(multiMu_);
  void removeLocked(CURL* easy, CURLcode rc, Done& done) REQUIRES(multiMu_);
  // When libcurl next wants CURL_SOCKET_TIMEOUT: 0 when due, nullopt when never.
  std::optional<Clock::duration> dueLocked() REQUIRES(multiMu_);
  // Runs libcurl's timeouts when due; returns when the next is due.
  std::optional<Clock::duration> runDueLocked(Done& done) REQUIRES(multiMu_);
  // Publishes the number of exchanges running for Active().
  void countLocked() REQUIRES(multiMu_);
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);

  CURLM* const multi_;
  const int epoll_;
  const int wakeFd_;  // an eventfd in the epoll set
  // Held while the multi handle is used: by the loop's thread between its
  // waits, and by a thread adding a transfer when it finds the lock free.
  // Transfers' callbacks run under it and may send on the node link (a send
  // that never waits) or post to the loop, never take it: only the loop's
  // thread ever waits for it, and only while an adder's non-blocking start
  // of one exchange runs.
  base::Mutex multiMu_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_ GUARDED_BY(multiMu_);
  std::unordered_map<curl_socket_t, int> watched_ GUARDED_BY(multiMu_);  // socket -> CURL_POLL_*
  // When the loop's thread wakes up by itself; an earlier timer set by
  // another thread wakes it.
  Clock::time_point sleepsUntil_ GUARDED_BY(multiMu_);
  bool stopped_ GUARDED_BY(multiMu_) = false;
  // The thread holding multiMu_ (a callback that adds a transfer posts it).
  std::atomic<std::thread::id> holder_{};

  base::Mutex easyMu_;
  std::vector<CURL*> spareEasy_ GUARDED_BY(easyMu_);

  mutable base::Mutex opsMu_;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops_ GUARDED_BY(opsMu_);
  bool stopping_ GUARDED_BY(opsMu_) = false;
  size_t activeCount_ GUARDED_BY(opsMu_) = 0;
  std::thread thread_;
};

}  // namespace orvex::agent

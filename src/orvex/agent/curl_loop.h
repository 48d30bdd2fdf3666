#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "orvex/base/mutex.h"
#include "orvex/base/thread_annotations.h"

namespace orvex::agent {

// CurlLoop drives many HTTP exchanges with model servers from one thread: a
// libcurl multi handle waits on every socket at once (curl_multi_poll), so
// the number of threads does not grow with the number of open exchanges.
// Connections to a server are kept in the multi handle's connection cache
// and reused by the next exchange.
//
// A Transfer is an easy handle set up by its owner; its callbacks and
// Finished run on the loop's thread. Add, Resume and Cancel are safe from
// any thread (the loop is woken with curl_multi_wakeup); Resume unpauses a
// transfer that paused itself from its write callback; Cancel removes it and
// finishes it with CURLE_ABORTED_BY_CALLBACK. The destructor cancels what
// still runs and joins the thread; it must not run on the loop's thread, so
// transfers never own the loop.
class CurlLoop {
 public:
  class Transfer {
   public:
    virtual ~Transfer() = default;
    virtual CURL* Easy() = 0;
    // Called once, on the loop's thread, when the exchange has ended.
    virtual void Finished(CURLcode rc) = 0;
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

 private:
  enum class Op { kAdd, kResume, kCancel };
  void post(Op op, std::shared_ptr<Transfer> t);
  void loop();
  void finish(CURL* easy, CURLcode rc);

  CURLM* const multi_;
  mutable base::Mutex mu_;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> ops_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t active_count_ GUARDED_BY(mu_) = 0;
  // Loop thread only.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace orvex::agent

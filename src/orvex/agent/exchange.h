#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvex/base/signal.h"

namespace orvex::agent {

// How an exchange with a model server ended.
enum class ExchangeOutcome {
  kDone,       // the whole answer was read
  kFailed,     // connect, write, read or framing failed; detail says what
  kTimedOut,   // the exchange's time ran out
  kCancelled,  // Cancel, or the client's loop stopped
  kRefused,    // the receiver refused body bytes (OnBody returned false)
};

// What an exchange reports, whichever client reads it: on the client's loop
// thread (or, for a libcurl exchange, the thread that started it, see
// CurlLoop::Add), one call at a time, never under a lock of the exchange.
class ExchangeReceiver {
 public:
  virtual ~ExchangeReceiver() = default;
  // The final head: its status and fields (names in lower case, hop-by-hop
  // fields left out). Comes before any body bytes and before a clean end.
  virtual void OnHead(int status, std::map<std::string, std::string> fields) = 0;
  // Body bytes, decoded from their framing; false ends the exchange
  // (ExchangeOutcome::kRefused).
  virtual bool OnBody(std::string_view bytes) = 0;
  // Asked after each OnBody: true pauses reading until Resume.
  virtual bool Full() = 0;
  // Once, at the end.
  virtual void OnEnd(ExchangeOutcome outcome, const std::string& detail) = 0;
};

// One exchange with a model server on one of the agent's HTTP clients (its
// own, UpstreamExchange; libcurl, CurlExchange). Start once; Resume and
// Cancel from any thread. Start returns false, reporting nothing, when the
// client is gone.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual bool Start() = 0;
  virtual void Resume() = 0;
  virtual void Cancel() = 0;
};

// Makes the exchange that a receiver reads, once: the request is the
// maker's and moves into the exchange.
using ExchangeMaker = std::function<std::shared_ptr<Exchange>(std::shared_ptr<ExchangeReceiver>)>;

// Lets a cancel signal reach one exchange until the exchange has ended: a
// receiver watches from its start and stops watching in OnEnd. Safe from
// any thread.
class ExchangeCancelHook {
 public:
  // Cancel raised from now on cancels x, unless Ended came first.
  void Watch(const std::shared_ptr<const base::Signal>& cancel, std::weak_ptr<Exchange> x);
  // No cancel reaches the exchange after this returns (it waits for a hook
  // running now).
  void Ended();

 private:
  std::mutex mu_;
  bool ended_ = false;                                              // guarded by mu_
  std::optional<std::stop_callback<std::function<void()>>> hook_;  // guarded by mu_
};

// Builds receiver's exchange with make and starts it. setOnRoom is given the
// exchange's resume before the start; cancel is watched through hook after
// it, so that a cancel always reaches the client after the start. False when
// the client is gone (nothing was reported).
bool StartExchange(const ExchangeMaker& make, std::shared_ptr<ExchangeReceiver> receiver, ExchangeCancelHook& hook,
                   const std::shared_ptr<const base::Signal>& cancel,
                   const std::function<void(std::function<void()>)>& setOnRoom);

}  // namespace orvex::agent

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvex/base/error.h"
#include "orvex/base/format.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/base/timer.h"
#include "orvex/link/communicator.h"
#include "orvex/link/heartbeat_timer.h"
#include "orvex/link/link_thread.h"
#include "quarn/message_common.pb.h"

namespace orvex::link {

// Why a link ended: the first reason recorded and the first non-empty error
// text. While the link is open: reason "unknown", empty error.
struct DisconnectInfo {
  std::string Reason;
  std::string Error;
};

// baseClient is the transport-independent part of a link endpoint: the
// Communicator plus heartbeat, the once-only close sequence, the recorded
// disconnect reason and the disconnect listeners. Self is the concrete client
// handed to disconnect listeners. All public operations are safe from any
// thread.
//
// Heartbeat: every received frame only records its arrival time; the one
// heartbeat timer re-checks that time when it fires and re-arms itself, which
// behaves like re-arming on every frame without touching a timer per frame.
//
// Lock order: closeMu_, then disconnectMu_ or hbMu_ (never both), then the
// Communicator's locks.
template <class Self>
class baseClient : public Communicator {
 public:
  using DisconnectListener = std::function<void(const std::shared_ptr<Self>&)>;

  // Local, draining close with reason "local_close". Returns the error of
  // closing the connection when this call performed the close. Safe from a
  // listener of the same link (it then does not wait for the receive thread).
  base::Status Close();

  // The recorded reason and error ("unknown" and "" while open).
  link::DisconnectInfo DisconnectInfo() const;

  // Disconnect listeners run once, in registration order, on the thread that
  // closes the link. A listener added after the link has ended is called at
  // once, on the adding thread, with the recorded end.
  void AddDisconnectListener(DisconnectListener handler);
  void RemoveDisconnectListeners();

  std::chrono::nanoseconds heartbeatInterval() const { return heartbeatInterval_; }
  std::chrono::nanoseconds heartbeatWait() const { return heartbeatWait_; }

 protected:
  baseClient(std::chrono::nanoseconds interval, std::chrono::nanoseconds wait,
             base::TimerService& timers = base::TimerService::Default());
  ~baseClient() override;

  // Sets the client's self reference (handed to disconnect listeners and
  // held weakly by timer callbacks); call once during construction.
  void setSelf(std::weak_ptr<Self> self);
  void setDoClose(std::function<base::Status()> doClose) { doClose_ = std::move(doClose); }
  const std::weak_ptr<Self>& weakSelf() const { return self_; }

  // Records the reason and cause, then runs the close sequence (once per
  // client) without draining. Returns the connection's close error if this
  // call performed the close.
  base::Status closeWithInfo(std::string_view reason, std::optional<base::Error> cause);
  // Arms the heartbeat idle timer (no-op when disabled or not alive).
  void sendHeartBeat();
  // The quarn.HeartBeat listener: an answer clears the wait, a peer's
  // heartbeat is answered.
  void onHeartBeat();
  void stopHeartbeat();
  void setDisconnectInfo(std::string_view reason, const std::optional<base::Error>& cause);
  void notifyDisconnected();
  // Marks a received frame as a sign of life (re-arms the idle timer).
  void noteFrameReceived() {
    if (heartbeatInterval_.count() > 0) lastRecv_.store(nowNanos(), std::memory_order_relaxed);
  }
  // For the concrete client's reader, when it ends: runs the close sequence
  // a heartbeat time-out could only begin (no thread for it).
  void finishHandedOverClose();
  // For a reader that must not wait (a link read on a loop): the close
  // sequence, with this reason, on a closer thread of its own (here when the
  // system refuses the thread). Nothing when a close is under way.
  void closeOnOwnThread(std::string reason, std::optional<base::Error> cause);
  // For the concrete client's destructor: closes without listeners (the
  // client is going away) and joins the heartbeat closer thread.
  void closeForDestroy();

 private:
  enum class hbPhase { kOff, kIdle, kSending, kWait };

  // The clients whose close sequences the current thread is running, outer
  // first: a close sequence's disconnect listener may close another link,
  // whose listener may close this one again.
  static std::vector<const void*>& closingOnThisThread() {
    static thread_local std::vector<const void*> clients;
    return clients;
  }
  bool closingOnThisThreadContains() const {
    const auto& v = closingOnThisThread();
    return std::find(v.begin(), v.end(), static_cast<const void*>(this)) != v.end();
  }
  static int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               base::TimerService::Clock::now().time_since_epoch())
        .count();
  }
  base::Status runCloseSequence(bool drain);
  void onHeartbeatTimer();
  void onHeartbeatWritten();
  void armIdleLocked(int64_t fromNanos) REQUIRES(hbMu_);
  void fireIdle(const std::shared_ptr<Self>& self);
  void closeOnHeartbeatTimeout(std::shared_ptr<Self> self);

  const std::chrono::nanoseconds heartbeatInterval_;
  const std::chrono::nanoseconds heartbeatWait_;

  base::Mutex closeMu_;
  bool closeStarted_ GUARDED_BY(closeMu_) = false;
  LinkThread closerThread_ GUARDED_BY(closeMu_);
  // A heartbeat time-out began the close without a closer thread.
  std::atomic<bool> closeHandedOver_{false};
  base::Signal closeFinished_;

  base::Mutex hbMu_ ACQUIRED_AFTER(closeMu_);
  bool waitingHBResponse_ GUARDED_BY(hbMu_) = false;
  hbPhase phase_ GUARDED_BY(hbMu_) = hbPhase::kOff;
  int64_t waitArmedAt_ GUARDED_BY(hbMu_) = 0;
  base::TimerService& timers_;
  std::unique_ptr<HeartbeatTimer> hbTimer_;  // constant after setSelf; thread-safe itself
  std::atomic<int64_t> lastRecv_{0};

  mutable base::Mutex disconnectMu_ ACQUIRED_AFTER(closeMu_);
  std::vector<DisconnectListener> disconnectListeners_ GUARDED_BY(disconnectMu_);
  bool notified_ GUARDED_BY(disconnectMu_) = false;
  std::optional<link::DisconnectInfo> disconnectInfo_ GUARDED_BY(disconnectMu_);

  std::weak_ptr<Self> self_;               // set once during construction
  std::function<base::Status()> doClose_;  // set once during construction
};

// ---------------------------------------------------------------------------
// Implementation.

template <class Self>
baseClient<Self>::baseClient(std::chrono::nanoseconds interval, std::chrono::nanoseconds wait,
                             base::TimerService& timers)
    : heartbeatInterval_(interval), heartbeatWait_(wait), timers_(timers) {}

template <class Self>
void baseClient<Self>::setSelf(std::weak_ptr<Self> self) {
  self_ = self;
  if (heartbeatInterval_.count() > 0) {
    // The callback holds the client weakly: a timer that fires while the
    // client is being destroyed finds nothing and does nothing.
    hbTimer_ = std::make_unique<HeartbeatTimer>(
        [weak = std::move(self)] {
          LinkCallbackScope scope;
          if (std::shared_ptr<Self> s = weak.lock()) static_cast<baseClient*>(s.get())->onHeartbeatTimer();
        },
        timers_);
  }
}

template <class Self>
baseClient<Self>::~baseClient() {
  // The concrete client has already closed and joined (closeForDestroy).
  if (hbTimer_) hbTimer_->Stop();
}

template <class Self>
base::Status baseClient<Self>::Close() {
  setDisconnectInfo("local_close", std::nullopt);
  return runCloseSequence(/*drain=*/true);
}

template <class Self>
base::Status baseClient<Self>::closeWithInfo(std::string_view reason, std::optional<base::Error> cause) {
  setDisconnectInfo(reason, cause);
  return runCloseSequence(/*drain=*/false);
}

template <class Self>
base::Status baseClient<Self>::runCloseSequence(bool drain) {
  {
    base::MutexLock lk(closeMu_);
    if (closeStarted_) {
      lk.Unlock();
      // A concurrent second caller waits until the first one has finished
      // (the writer keeps writing meanwhile; a listener of this link, or a
      // disconnect listener on the closing thread, does not wait).
      if (!closingOnThisThreadContains()) waitServicingWrites(closeFinished_);
      return base::OkStatus();
    }
    closeStarted_ = true;
  }
  struct closingMark {
    explicit closingMark(const void* c) { closingOnThisThread().push_back(c); }
    ~closingMark() { closingOnThisThread().pop_back(); }
    closingMark(const closingMark&) = delete;
    closingMark& operator=(const closingMark&) = delete;
  } mark(this);
  stopHeartbeat();
  base::Status st = doClose_ ? doClose_() : base::OkStatus();
  if (drain) {
    Communicator::Close();
  } else {
    ForceShutdown();
  }
  notifyDisconnected();
  closeFinished_.Raise();
  return st;
}

template <class Self>
void baseClient<Self>::closeForDestroy() {
  {
    base::MutexLock lk(closeMu_);
    if (!closeStarted_) {
      closeStarted_ = true;
      lk.Unlock();
      stopHeartbeat();
      (void)(doClose_ ? doClose_() : base::OkStatus());
      ForceShutdown();
      closeFinished_.Raise();
    }
  }
  closeFinished_.Wait();
  LinkThread closer;
  {
    base::MutexLock lk(closeMu_);
    closer = std::move(closerThread_);
  }
  closer.join();
}

template <class Self>
link::DisconnectInfo baseClient<Self>::DisconnectInfo() const {
  base::MutexLock lk(disconnectMu_);
  if (!disconnectInfo_) return link::DisconnectInfo{"unknown", ""};
  return *disconnectInfo_;
}

template <class Self>
void baseClient<Self>::setDisconnectInfo(std::string_view reason, const std::optional<base::Error>& cause) {
  base::MutexLock lk(disconnectMu_);
  if (!disconnectInfo_) {
    disconnectInfo_ = link::DisconnectInfo{reason.empty() ? std::string("unknown") : std::string(reason),
                                           cause ? cause->Message() : std::string()};
    return;
  }
  if (disconnectInfo_->Error.empty() && cause && !cause->Message().empty()) {
    disconnectInfo_->Error = cause->Message();
  }
}

template <class Self>
void baseClient<Self>::AddDisconnectListener(DisconnectListener handler) {
  {
    base::MutexLock lk(disconnectMu_);
    if (!notified_) {
      disconnectListeners_.push_back(std::move(handler));
      return;
    }
  }
  // The end has been reported already: this listener hears it now.
  if (std::shared_ptr<Self> self = self_.lock()) handler(self);
}

template <class Self>
void baseClient<Self>::RemoveDisconnectListeners() {
  std::vector<DisconnectListener> drop;  // destroyed outside the lock
  base::MutexLock lk(disconnectMu_);
  drop.swap(disconnectListeners_);
}

template <class Self>
void baseClient<Self>::notifyDisconnected() {
  std::vector<DisconnectListener> listeners;
  {
    base::MutexLock lk(disconnectMu_);
    notified_ = true;
    listeners.swap(disconnectListeners_);
  }
  std::shared_ptr<Self> self = self_.lock();
  if (!self) return;  // the client is being destroyed: nobody to hand over
  for (auto& fn : listeners) fn(self);
}

template <class Self>
void baseClient<Self>::stopHeartbeat() {
  if (!hbTimer_) return;
  base::MutexLock lk(hbMu_);
  phase_ = hbPhase::kOff;
  hbTimer_->Stop();
}

template <class Self>
void baseClient<Self>::sendHeartBeat() {
  if (!IsAlive() || !hbTimer_) return;
  base::MutexLock lk(hbMu_);
  armIdleLocked(nowNanos());
}

template <class Self>
void baseClient<Self>::armIdleLocked(int64_t fromNanos) {
  phase_ = hbPhase::kIdle;
  hbTimer_->Reset(base::TimerService::Clock::time_point(std::chrono::nanoseconds(fromNanos) + heartbeatInterval_));
}

template <class Self>
void baseClient<Self>::onHeartbeatTimer() {
  std::shared_ptr<Self> self = self_.lock();
  if (!self || !IsAlive()) return;
  enum { kNothing, kSendHeartbeat, kTimeout } action = kNothing;
  {
    base::MutexLock lk(hbMu_);
    const int64_t now = nowNanos();
    const int64_t last = lastRecv_.load(std::memory_order_relaxed);
    if (phase_ == hbPhase::kIdle || (phase_ == hbPhase::kWait && last > waitArmedAt_)) {
      // Idle timer, or a frame arrived while waiting (any frame re-arms the
      // idle timer): the idle time counts from the last frame received.
      if (last + heartbeatInterval_.count() > now) {
        armIdleLocked(last);
      } else {
        waitingHBResponse_ = true;
        phase_ = hbPhase::kSending;
        action = kSendHeartbeat;
      }
    } else if (phase_ == hbPhase::kWait) {
      const bool was = waitingHBResponse_;
      waitingHBResponse_ = false;
      if (was) {
        phase_ = hbPhase::kOff;
        action = kTimeout;
      } else {
        armIdleLocked(now);
      }
    }
  }
  if (action == kSendHeartbeat) fireIdle(self);
  if (action == kTimeout) closeOnHeartbeatTimeout(std::move(self));
}

template <class Self>
void baseClient<Self>::fireIdle(const std::shared_ptr<Self>& self) {
  // Send a heartbeat and, once it is written, wait for an answer. The send
  // never blocks this (timer) thread: the writing thread reports back.
  quarn::PacketBase p;
  p.set_typename_(quarn::HeartBeat::descriptor()->full_name());
  auto nonce = nextNonce();
  if (nonce.ok()) p.set_nonce(*nonce);
  std::weak_ptr<Self> weak = self;
  queuePacketAsync(std::move(p), [weak](const base::Status&) {
    if (std::shared_ptr<Self> s = weak.lock()) static_cast<baseClient*>(s.get())->onHeartbeatWritten();
  });
}

template <class Self>
void baseClient<Self>::onHeartbeatWritten() {
  if (!IsAlive()) return;
  base::MutexLock lk(hbMu_);
  if (phase_ != hbPhase::kSending) return;
  phase_ = hbPhase::kWait;
  waitArmedAt_ = nowNanos();
  hbTimer_->Reset(heartbeatWait_);
}

template <class Self>
void baseClient<Self>::onHeartBeat() {
  {
    base::MutexLock lk(hbMu_);
    if (waitingHBResponse_) {
      waitingHBResponse_ = false;
      return;
    }
  }
  quarn::HeartBeat hb;
  (void)Send(hb);
}

template <class Self>
void baseClient<Self>::closeOnHeartbeatTimeout(std::shared_ptr<Self> self) {
  // The close waits for the receive thread, which may be busy in a slow
  // listener: run it on a thread of its own instead of the timer thread.
  base::Error err(fmt::format("no heartbeat response within {}", base::FormatDuration(heartbeatWait_)));
  setDisconnectInfo("heartbeat_timeout", err);
  base::MutexLock lk(closeMu_);
  if (closeStarted_ || closerThread_.joinable() || closeHandedOver_.load()) return;
  try {
    closerThread_ = LinkThread(kWriterStackSize, [self = std::move(self), err] {
      (void)self->closeWithInfo("heartbeat_timeout", err);
    });
  } catch (const std::system_error&) {
    // No thread for the close: end the link here without waiting for
    // anything (the stream closes, which ends the reader; the core stops),
    // and leave the rest of the close sequence to the reader's exit
    // (finishHandedOverClose).
    closeHandedOver_.store(true);
    lk.Unlock();
    stopHeartbeat();
    if (doClose_) (void)doClose_();
    beginShutdown();
  }
}

template <class Self>
void baseClient<Self>::closeOnOwnThread(std::string reason, std::optional<base::Error> cause) {
  std::shared_ptr<Self> self = self_.lock();
  if (!self) return;
  {
    base::MutexLock lk(closeMu_);
    if (closeStarted_ || closerThread_.joinable()) return;
    try {
      closerThread_ = LinkThread(kWriterStackSize, [self, reason, cause] { (void)self->closeWithInfo(reason, cause); });
      return;
    } catch (const std::system_error&) {
      // No thread: the close runs here, as it would on a reader thread.
    }
  }
  (void)closeWithInfo(reason, cause);
}

template <class Self>
void baseClient<Self>::finishHandedOverClose() {
  if (closeHandedOver_.exchange(false)) (void)closeWithInfo("heartbeat_timeout", std::nullopt);
}

}  // namespace orvex::link

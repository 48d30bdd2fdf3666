/*
 * Ends contexts by one path: cancel functions, timers, a passed deadline seen in Err() and the
 * parent's stop callback all call State::Cancel, where the first error recorded stays. A child's
 * callback holds both states weakly, so neither keeps the other alive. Cancel stores the error
 * before it requests stop, so code woken by a Done() token finds Err() set.
 */
#include "orvex/base/context.h"

#include <mutex>

#include "orvex/base/timer.h"

namespace orvex::base {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

struct Context::State {
  std::stop_source src;
  std::mutex mu;
  std::optional<Error> err;                      // guarded by mu
  std::optional<Clock::time_point> deadline;     // constant after construction
  TimerService::Handle timer;                    // guarded by mu
  // Declared last, so destroyed first: its destructor unregisters from the parent, or waits for a
  // callback running on another thread.
  std::optional<std::stop_callback<std::function<void()>>> parent_cb;

  ~State() { timer.Stop(); }

  void Cancel(const Error& e) {
    TimerService::Handle t;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      t = timer;
    }
    t.Stop();
    // Runs callbacks on this thread, so mu must be free: a child's callback locks this same mu to
    // read err.
    src.request_stop();
  }
};

Context Context::Background() {
  static const Context bg(std::make_shared<State>());
  return bg;
}

std::stop_token Context::Done() const {
  return s_ ? s_->src.get_token() : std::stop_token();
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  {
    std::lock_guard lk(s_->mu);
    if (s_->err) return s_->err;
  }
  // The timer thread may lag behind the clock: a passed deadline counts now.
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    s_->Cancel(ErrDeadlineExceeded());
    // Another thread may have cancelled first, so the recorded error is read back.
    std::lock_guard lk(s_->mu);
    return s_->err;
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (parent) {
    child->deadline = parent->deadline;
    std::weak_ptr<Context::State> weak = child;
    std::weak_ptr<Context::State> pweak = parent;
    std::function<void()> propagate = [weak, pweak] {
      auto c = weak.lock();
      auto p = pweak.lock();
      if (!c) return;
      std::optional<Error> perr;
      if (p) {
        std::lock_guard lk(p->mu);
        perr = p->err;
      }
      c->Cancel(perr.value_or(ErrCanceled()));
    };
    // If the parent has already ended, this runs propagate at once and the child starts out
    // cancelled.
    child->parent_cb.emplace(parent->src.get_token(), std::move(propagate));
  }
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  CancelFunc cancel = [s] { s->Cancel(ErrCanceled()); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  // The earlier deadline wins: asking for 8 s under a parent ending at 5 s keeps 5 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  const auto when = *s->deadline;
  if (Context::Clock::now() >= when) {
    s->Cancel(ErrDeadlineExceeded());
  } else {
    std::weak_ptr<Context::State> weak = s;
    auto handle = TimerService::Default().At(when, [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
    });
    std::lock_guard lk(s->mu);
    // The parent may have ended the child before the timer was stored, when Cancel had no handle
    // to stop.
    if (s->err) {
      handle.Stop();
    } else {
      s->timer = handle;
    }
  }
  CancelFunc cancel = [s] { s->Cancel(ErrCanceled()); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

}  // namespace orvex::base

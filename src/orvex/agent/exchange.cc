/*
 * Connects one exchange to its cancel signal and to its reader's request for more, through weak
 * references, so neither callback keeps the exchange alive.
 */
#include "orvex/agent/exchange.h"

#include <utility>

namespace orvex::agent {

void ExchangeCancelHook::Watch(const std::shared_ptr<const base::Signal>& cancel, std::weak_ptr<Exchange> x) {
  std::lock_guard lk(mu_);
  // Start may run the exchange to its end before Watch is called; a hook registered then would
  // outlive the Ended call meant to remove it.
  if (ended_) return;
  hook_.emplace(cancel->Token(), [x = std::move(x)] {
    if (auto ex = x.lock()) ex->Cancel();
  });
}

void ExchangeCancelHook::Ended() {
  std::lock_guard lk(mu_);
  ended_ = true;
  hook_.reset();
}

bool StartExchange(const ExchangeMaker& make, std::shared_ptr<ExchangeReceiver> receiver, ExchangeCancelHook& hook,
                   const std::shared_ptr<const base::Signal>& cancel,
                   const std::function<void(std::function<void()>)>& setOnRoom) {
  std::shared_ptr<Exchange> x = make(std::move(receiver));
  std::weak_ptr<Exchange> weak = x;
  setOnRoom([weak] {
    if (auto ex = weak.lock()) ex->Resume();
  });
  if (!x->Start()) return false;
  hook.Watch(cancel, weak);
  return true;
}

}  // namespace orvex::agent

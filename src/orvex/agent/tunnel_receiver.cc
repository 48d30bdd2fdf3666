#include "orvex/agent/tunnel_receiver.h"

#include <fmt/format.h>

#include <utility>

#include "orvex/agent/tunnel_feed.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

// One tunnel's side of its exchange: what the exchange reads becomes the
// tunnel's frames. Its receiver calls run on the client's thread; the cancel
// hook and the relay's room callback only hand over to the exchange.
class TunnelReceiver final : public ExchangeReceiver {
 public:
  TunnelReceiver(const std::shared_ptr<TunnelRelay>& relay, std::shared_ptr<Adapter::Counters> counters,
                 std::chrono::milliseconds nominal)
      : feed_(relay, std::move(counters)), nominal_(nominal) {}

  ExchangeCancelHook& CancelHook() { return hook_; }

  void OnHead(int status, std::map<std::string, std::string> fields) override { feed_.Start(status, fields); }

  bool OnBody(std::string_view bytes) override {
    if (!feed_.Relay()->WriteError().ok()) return false;  // the link is gone: nobody reads on
    if (!feed_.Body(bytes)) full_ = true;
    return true;
  }

  bool Full() override { return std::exchange(full_, false); }

  void OnEnd(ExchangeOutcome outcome, const std::string& detail) override {
    hook_.Ended();
    using Outcome = ExchangeOutcome;
    switch (outcome) {
      case Outcome::kDone:
        feed_.End();
        return;
      case Outcome::kFailed:
        feed_.Fail("model server request failed: " + detail);
        return;
      case Outcome::kTimedOut:
        feed_.Fail(fmt::format("model server request timed out after {}", base::FormatDuration(nominal_)));
        return;
      case Outcome::kCancelled:
        feed_.Fail("tunnel cancelled");
        return;
      case Outcome::kRefused:
        feed_.Fail("link closed");
        return;
    }
  }

 private:
  TunnelFeed feed_;  // the loop's thread only
  const std::chrono::milliseconds nominal_;
  bool full_ = false;  // the relay asked for a pause; the loop's thread only
  ExchangeCancelHook hook_;
};

}  // namespace

bool StartTunnelExchange(const ExchangeMaker& make, const std::shared_ptr<TunnelRelay>& relay,
                         std::shared_ptr<Adapter::Counters> counters, std::shared_ptr<const base::Signal> cancel,
                         std::chrono::milliseconds nominal) {
  if (cancel->Raised()) {
    relay->QueueError("tunnel cancelled");
    return true;
  }
  auto tunnel = std::make_shared<TunnelReceiver>(relay, std::move(counters), nominal);
  return StartExchange(make, tunnel, tunnel->CancelHook(), cancel,
                       [&](std::function<void()> onRoom) { relay->SetOnRoom(std::move(onRoom)); });
}

}  // namespace orvex::agent

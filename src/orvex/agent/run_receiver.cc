/*
 * Turns a model server's streamed answer into a run's events and its end. StartRunExchange ends an
 * already cancelled run itself; otherwise it ties a RunReceiver to the exchange, the cancel signal
 * and the reporter's room callback. Head and body bytes pass to ChatStream, and OnEnd either
 * closes that stream or counts a failure and reports its reason.
 */
#include "orvex/agent/run_receiver.h"

#include <fmt/format.h>

#include <utility>

#include "orvex/agent/chat_stream.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

// One run's side of its exchange. Its receiver calls run on the client's
// thread; the cancel hook and the reporter's room callback only hand over to
// the exchange.
class RunReceiver final : public ExchangeReceiver {
 public:
  RunReceiver(bool ollama, std::shared_ptr<RunReporter> rep, std::shared_ptr<Adapter::Counters> counters,
              RunLimits limits)
      : rep_(std::move(rep)), counters_(std::move(counters)), limits_(std::move(limits)), chat_(ollama, *rep_) {}

  ExchangeCancelHook& CancelHook() { return hook_; }

  void OnHead(int status, std::map<std::string, std::string> /*fields*/) override { chat_.Head(status); }

  bool OnBody(std::string_view bytes) override {
    chat_.Body(bytes);
    if (!rep_->HasRoom()) full_ = true;
    return true;
  }

  // Reading the flag clears it, so several body pieces that found no room ask for one pause
  // together.
  bool Full() override { return std::exchange(full_, false); }

  void OnEnd(ExchangeOutcome outcome, const std::string& detail) override {
    hook_.Ended();
    using Outcome = ExchangeOutcome;
    if (outcome == Outcome::kDone) {
      chat_.End(*counters_);
      return;
    }
    counters_->failed += 1;
    // Once the run's deadline has passed, its own text replaces the request's error. With
    // byDeadline false, nominal 30 s and a deadline 60 s away, a time-out at 30 s names nominal;
    // one handled after 60 s gives timeoutText.
    const bool expired = std::chrono::steady_clock::now() >= limits_.deadline;
    switch (outcome) {
      case Outcome::kDone:
        return;
      case Outcome::kCancelled:
        rep_->Cancelled("run cancelled");
        return;
      case Outcome::kTimedOut:
        rep_->Fail(limits_.byDeadline || expired
                       ? limits_.timeoutText
                       : fmt::format("model server request timed out after {}", base::FormatDuration(limits_.nominal)));
        return;
      case Outcome::kFailed:
      case Outcome::kRefused:
        rep_->Fail(expired ? limits_.timeoutText : "model server request failed: " + detail);
        return;
    }
  }

 private:
  // Must stay declared before chat_, which is built from *rep_: members are initialised in
  // declaration order.
  const std::shared_ptr<RunReporter> rep_;
  const std::shared_ptr<Adapter::Counters> counters_;
  const RunLimits limits_;
  ChatStream chat_;    // the loop's thread only
  bool full_ = false;  // the reporter asked for a pause; the loop's thread only
  ExchangeCancelHook hook_;
};

}  // namespace

bool StartRunExchange(const ExchangeMaker& make, bool ollama, const std::shared_ptr<RunReporter>& rep,
                      std::shared_ptr<Adapter::Counters> counters, std::shared_ptr<const base::Signal> cancel,
                      RunLimits limits) {
  // True, since the run has ended through rep; false would mean that nothing was reported.
  if (cancel->Raised()) {
    counters->failed += 1;
    rep->Cancelled("run cancelled");
    return true;
  }
  auto run = std::make_shared<RunReceiver>(ollama, rep, std::move(counters), std::move(limits));
  return StartExchange(make, run, run->CancelHook(), cancel,
                       [&](std::function<void()> onRoom) { rep->SetOnRoom(std::move(onRoom)); });
}

}  // namespace orvex::agent

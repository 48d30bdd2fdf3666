#include "orvex/agent/plain_run.h"

#include <fmt/format.h>

#include <utility>

#include "orvex/agent/chat_stream.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

// One run's side of its exchange. Its Receiver calls run on the loop's
// thread; the cancel hook and the reporter's room callback only post to the
// exchange.
class PlainRun final : public UpstreamExchange::Receiver {
 public:
  PlainRun(bool ollama, std::shared_ptr<RunReporter> rep, std::shared_ptr<Adapter::Counters> counters,
           PlainRunLimits limits)
      : rep_(std::move(rep)), counters_(std::move(counters)), limits_(std::move(limits)), chat_(ollama, *rep_) {}

  void WatchCancel(const std::shared_ptr<const base::Signal>& cancel, std::weak_ptr<UpstreamExchange> x) {
    hook_.Watch(cancel, std::move(x));
  }

  void OnHead(int status, std::map<std::string, std::string> /*fields*/) override { chat_.Head(status); }

  bool OnBody(std::string_view bytes) override {
    chat_.Body(bytes);
    if (!rep_->HasRoom()) full_ = true;
    return true;
  }

  bool Full() override { return std::exchange(full_, false); }

  void OnEnd(UpstreamExchange::Outcome outcome, const std::string& detail) override {
    hook_.Ended();
    using Outcome = UpstreamExchange::Outcome;
    if (outcome == Outcome::kDone) {
      chat_.End(*counters_);
      return;
    }
    counters_->failed += 1;
    const bool expired = std::chrono::steady_clock::now() >= limits_.deadline;
    switch (outcome) {
      case Outcome::kDone:
        return;
      case Outcome::kCancelled:
        rep_->Cancelled("run cancelled");
        return;
      case Outcome::kTimedOut:
        rep_->Fail(limits_.byDeadline || expired ? limits_.timeoutText
                           : fmt::format("model server request timed out after {}",
                                         base::FormatDuration(limits_.nominal)));
        return;
      case Outcome::kFailed:
      case Outcome::kRefused:
        rep_->Fail(expired ? limits_.timeoutText : "model server request failed: " + detail);
        return;
    }
  }

 private:
  const std::shared_ptr<RunReporter> rep_;
  const std::shared_ptr<Adapter::Counters> counters_;
  const PlainRunLimits limits_;
  ChatStream chat_;    // the loop's thread only
  bool full_ = false;  // the reporter asked for a pause; the loop's thread only
  ExchangeCancelHook hook_;
};

}  // namespace

bool StartPlainRun(const std::shared_ptr<UpstreamLoop>& loop, UpstreamExchange::Request request, bool ollama,
                   const std::shared_ptr<RunReporter>& rep, std::shared_ptr<Adapter::Counters> counters,
                   std::shared_ptr<const base::Signal> cancel, PlainRunLimits limits) {
  if (cancel->Raised()) {
    counters->failed += 1;
    rep->Cancelled("run cancelled");
    return true;
  }
  auto run = std::make_shared<PlainRun>(ollama, rep, std::move(counters), std::move(limits));
  auto x = std::make_shared<UpstreamExchange>(loop, run, std::move(request));
  std::weak_ptr<UpstreamExchange> weak = x;
  rep->SetOnRoom([weak] {
    if (auto ex = weak.lock()) ex->Resume();
  });
  if (!x->Start()) return false;
  // Set after the start, so that a cancel always reaches the loop after it.
  run->WatchCancel(cancel, weak);
  return true;
}

}  // namespace orvex::agent

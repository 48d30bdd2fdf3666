#include "orvex/agent/post_batch.h"

#include <utility>
#include <vector>

#include "orvex/agent/reporter.h"

namespace orvex::agent {
namespace {

struct Gathered {
  std::shared_ptr<link::Communicator> link;
  link::Communicator::PendingEnvelope envelope;
};

struct BatchState {
  int depth = 0;
  std::vector<std::shared_ptr<TunnelRelay>> relays;
  std::vector<Gathered> gathered;
};

thread_local BatchState tlBatch;

}  // namespace

// Rounds until nothing is held or gathered. The depth stays 1 meanwhile, so
// what completions post joins the next round.
void PostBatch::sendAll() {
  for (;;) {
    auto relays = std::exchange(tlBatch.relays, {});
    for (auto& r : relays) r->postHeld();
    auto gathered = std::exchange(tlBatch.gathered, {});
    if (relays.empty() && gathered.empty()) break;
    for (size_t i = 0; i < gathered.size();) {
      // One link's envelopes in a row go together.
      std::vector<link::Communicator::PendingEnvelope> run;
      const auto& link = gathered[i].link;
      size_t j = i;
      for (; j < gathered.size() && gathered[j].link == link; ++j) run.push_back(std::move(gathered[j].envelope));
      link->SendEnvelopesAsync(std::move(run));
      i = j;
    }
  }
}

PostBatch::PostBatch() { ++tlBatch.depth; }

PostBatch::~PostBatch() {
  if (tlBatch.depth > 1) {
    --tlBatch.depth;
    return;
  }
  sendAll();
  tlBatch.depth = 0;
}

void PostBatch::Flush() {
  if (tlBatch.depth == 1) sendAll();
}

bool PostBatch::Hold(std::shared_ptr<TunnelRelay> relay) {
  if (tlBatch.depth == 0) return false;
  tlBatch.relays.push_back(std::move(relay));
  return true;
}

bool PostBatch::Gather(const std::shared_ptr<link::Communicator>& link, const google::protobuf::Message& m,
                       std::function<void(const base::Status&)>& done) {
  if (tlBatch.depth == 0) return false;
  auto envelope = link->Envelope(m);
  if (!envelope.ok()) {
    done(envelope.error());
    return true;
  }
  tlBatch.gathered.push_back({link, {std::move(*envelope), std::move(done)}});
  return true;
}

}  // namespace orvex::agent

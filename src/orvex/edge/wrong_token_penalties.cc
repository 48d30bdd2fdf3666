/*
 * Counts strikes per source in a map and keeps the sources in a recency list; each entry stores
 * its list position, so both must change together.
 */
#include "orvex/edge/wrong_token_penalties.h"

#include <algorithm>

namespace orvex::edge {

WrongTokenPenalties::WrongTokenPenalties(Options opts) : opts_(opts) {}

std::chrono::milliseconds WrongTokenPenalties::OnWrongToken(const std::string& source, Clock::time_point now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    // Without this, a zero limit would make the eviction loop read the front of an empty list.
    if (opts_.maxSources == 0) return opts_.delay;
    while (sources_.size() >= opts_.maxSources) {
      sources_.erase(order_.front());
      order_.pop_front();
      evicted_++;
    }
    order_.push_back(source);
    it = sources_.emplace(source, entry{0, now, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.order);
  }
  entry& e = it->second;
  if (now - e.last >= opts_.reset) e.strikes = 0;
  e.last = now;
  e.strikes = std::min<uint32_t>(e.strikes + 1, 64);
  std::chrono::milliseconds d = opts_.delay;
  // With the default options strike 3 gives 400 ms; strike 8 reaches 12800, cut to 10000 below.
  for (uint32_t i = 1; i < e.strikes && d < opts_.maxDelay; i++) d *= 2;
  return std::min(d, opts_.maxDelay);
}

void WrongTokenPenalties::Prune(Clock::time_point now) {
  while (!order_.empty()) {
    auto it = sources_.find(order_.front());
    // Sources behind this one were seen later, so the scan can stop.
    if (now - it->second.last < opts_.reset) return;
    sources_.erase(it);
    order_.pop_front();
  }
}

}  // namespace orvex::edge

#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace orvex::edge {

// The node listener's memory of wrong tokens, per source address: how long
// the refusal of the next wrong token from a source is held back. The delay
// starts at Options::delay and doubles with every wrong token up to
// Options::maxDelay; a source that sends none for Options::reset starts
// again from the first delay. The table holds at most Options::maxSources
// sources: a new source beyond that forgets the least recently seen one.
//
// Plain data with the time passed in: not thread-safe, the owner's lock
// guards it.
class WrongTokenPenalties {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds delay{100};
    std::chrono::milliseconds maxDelay{10000};
    std::chrono::milliseconds reset{60000};
    size_t maxSources = 4096;
  };

  explicit WrongTokenPenalties(Options opts);

  // Records a wrong token from source at now and returns how long its
  // refusal is to be held back.
  std::chrono::milliseconds OnWrongToken(const std::string& source, Clock::time_point now);
  // Forgets the sources that have been quiet for Options::reset.
  void Prune(Clock::time_point now);

  size_t Size() const { return sources_.size(); }
  // Sources forgotten to make room for new ones.
  uint64_t Evicted() const { return evicted_; }

 private:
  struct entry {
    uint32_t strikes = 0;  // wrong tokens since the source was last quiet
    Clock::time_point last;
    std::list<std::string>::iterator order;
  };
  const Options opts_;
  std::unordered_map<std::string, entry> sources_;
  std::list<std::string> order_;  // least recently seen first
  uint64_t evicted_ = 0;
};

}  // namespace orvex::edge

#pragma once

#include <string>
#include <string_view>

#include "orvex/agent/adapter.h"
#include "orvex/agent/reporter.h"
#include "orvex/agent/tunnel_feed.h"

namespace orvex::agent {

// ChatStream turns a model server's streamed chat answer into a run's
// events, whatever client read it: OpenAI-style server-sent events ("vllm",
// "openai_compat") or Ollama's JSON lines ("ollama"). Each piece of answer
// text becomes a "delta"; usage is taken from whatever event reports it. An
// answer with an error status is kept (its first 2 KiB) for the run's error.
// One thread at a time (the client's); the reporter outlives it.
class ChatStream {
 public:
  ChatStream(bool ollama, RunReporter& rep);

  // The answer's status, before its body.
  void Head(long status) { status_ = status; }
  bool HasHead() const { return status_ != 0; }
  void Body(std::string_view bytes);
  // The answer was read whole: ends the run ("complete" with the usage when
  // the server reported one, or "error") and counts it.
  void End(Adapter::Counters& counters);

 private:
  void event(std::string_view text);

  const bool ollama_;
  RunReporter& rep_;
  long status_ = 0;
  orvex::Usage usage_;
  bool haveUsage_ = false;  // a server that reports none leaves the run's usage unknown
  std::string errorBody_;
  std::string streamError_;
  LineScanner lines_;
};

}  // namespace orvex::agent

#pragma once

#include <string>
#include <vector>

#include "orvex/agent/adapter.h"

namespace orvex::agent {

// The prompt of a run: input["prompt"] when it is a string, else "".
std::string PromptOf(const orvex::RunRequest& req);
// Splits text into whitespace-separated words.
std::vector<std::string> SplitWords(const std::string& text);

// MockAdapter is the built-in adapter for demos and tests. A run streams its
// prompt back word by word as "delta" events (waiting the configured word
// delay before each), then "complete" with the words counted as tokens. A
// tunnel is answered by a tiny OpenAI-compatible endpoint: POST
// .../chat/completions (streamed as server-sent events or not) echoes the
// last user message, GET .../models lists the adapter's target.
// Safe from any thread.
class MockAdapter final : public Adapter {
 public:
  explicit MockAdapter(AdapterSpec spec) : Adapter(std::move(spec)) {}

  void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) override;
  void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) override;

 private:
  void chatCompletions(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx);
};

}  // namespace orvex::agent

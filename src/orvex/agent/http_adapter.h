#pragma once

#include <map>
#include <string>

#include "orvex/agent/adapter.h"

namespace orvex::agent {

// Joins a tunnel's path to an instance's base URL, avoiding a doubled "/v1"
// ("http://h/v1" + "/v1/chat/completions" gives "http://h/v1/chat/completions").
// The path must start with "/" and hold no white space or control bytes, so
// that it can never change the scheme, host or port of the base URL.
base::Result<std::string> JoinUrl(const std::string& base, const std::string& path);

// HttpAdapter drives a model server over HTTP with libcurl (types "ollama",
// "vllm" and "openai_compat"). A tunnel is forwarded to the instance's URL
// with its extra headers and streamed back frame by frame as the bytes arrive
// (RESPONSE_START, BODY..., USAGE when the response reports usage, END; a
// failure gives ERROR); nothing holds the whole body. A run calls the
// server's streaming chat API with the prompt and turns the streamed tokens
// into "delta" events and usage. Safe from any thread.
class HttpAdapter final : public Adapter {
 public:
  explicit HttpAdapter(AdapterSpec spec);

  void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) override;
  void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) override;

 private:
  std::map<std::string, std::string> extraHeaders() const;
};

}  // namespace orvex::agent

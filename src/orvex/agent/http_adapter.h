#pragma once

#include <map>
#include <string>

#include "orvex/agent/adapter.h"
#include "orvex/agent/curl_loop.h"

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
// failure gives ERROR); nothing holds the whole body. Tunnels run on a
// CurlLoop, no thread of their own: connections to the server are kept and
// reused, and a tunnel whose link is slower than its server is paused while
// TunnelRelay::kMaxGathered bytes wait for the link. A run calls the
// server's streaming chat API with the prompt and turns the streamed tokens
// into "delta" events and usage. Safe from any thread.
class HttpAdapter final : public Adapter {
 public:
  HttpAdapter(AdapterSpec spec, std::shared_ptr<CurlLoop> loop);

  void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) override;
  // Starts the tunnel on the loop and waits for its end.
  void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) override;
  bool TunnelsOnLoop() const override { return loop_ != nullptr; }
  bool StartTunnel(const orvex::ProviderTunnelRequest& req, const std::shared_ptr<TunnelRelay>& relay,
                   std::shared_ptr<const base::Signal> cancel, std::chrono::steady_clock::time_point deadline,
                   std::function<void()> done) override;

 private:
  std::map<std::string, std::string> extraHeaders() const;

  const std::shared_ptr<CurlLoop> loop_;
};

}  // namespace orvex::agent

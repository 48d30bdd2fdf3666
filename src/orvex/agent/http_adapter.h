#pragma once

#include <map>
#include <optional>
#include <string>

#include "orvex/agent/adapter.h"
#include "orvex/agent/curl_loop.h"
#include "orvex/agent/exchange.h"
#include "orvex/agent/upstream_exchange.h"

namespace orvex::agent {

// Joins a tunnel's path to an instance's base URL, avoiding a doubled "/v1"
// ("http://h/v1" + "/v1/chat/completions" gives "http://h/v1/chat/completions").
// The path must start with "/" and hold no white space or control bytes, so
// that it can never change the scheme, host or port of the base URL.
base::Result<std::string> JoinUrl(const std::string& base, const std::string& path);

// Whether libcurl's proxy variables for plain HTTP (http_proxy, all_proxy,
// ALL_PROXY) are set in the agent's environment, read once: tunnels then all
// go through libcurl, which honours them.
bool ProxyFromEnvironment();

// HttpAdapter drives a model server over HTTP (types "ollama", "vllm" and
// "openai_compat"). A tunnel is forwarded to the instance's URL with its
// extra headers and streamed back frame by frame as the bytes arrive
// (RESPONSE_START, BODY..., USAGE when the response reports usage, END; a
// failure gives ERROR); nothing holds the whole body. Tunnels take no thread
// of their own: a server over plain HTTP is reached by the agent's own client
// (UpstreamLoop), any other (HTTPS, a URL with user information, a proxy set
// in the environment) through libcurl on a CurlLoop. Connections to the server
// are kept and reused, and a tunnel whose link is slower than its server is
// paused while TunnelRelay::kMaxGathered bytes wait for the link. A run calls
// the server's streaming chat API with the prompt and turns the streamed
// tokens into "delta" events and usage (ChatStream): on the agent's own
// client without a thread when the server is over plain HTTP (paused while
// RunReporter::kMaxUnwritten bytes of events wait for the link), else
// through libcurl on the run's thread. Safe from any thread.
class HttpAdapter final : public Adapter {
 public:
  HttpAdapter(AdapterSpec spec, const HttpClients& clients);

  void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) override;
  // Runs need no thread on either client.
  bool RunsOnLoop() const override;
  void StartRun(const orvex::RunRequest& req, const std::shared_ptr<RunReporter>& rep,
                std::shared_ptr<const base::Signal> cancel, std::chrono::steady_clock::time_point deadline,
                const std::string& timeoutText) override;
  // Starts the tunnel on the loop and waits for its end.
  void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) override;
  bool TunnelsOnLoop() const override { return curl_ != nullptr || plain_ != nullptr; }
  bool StartTunnel(const orvex::ProviderTunnelRequest& req, const std::shared_ptr<TunnelRelay>& relay,
                   std::shared_ptr<const base::Signal> cancel, std::chrono::steady_clock::time_point deadline,
                   std::function<void()> done) override;

 private:
  std::map<std::string, std::string> extraHeaders() const;
  // A run's request: the server's streaming chat API with the run's prompt.
  struct ChatRequest {
    bool ollama = false;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  base::Result<ChatRequest> chatRequest(const orvex::RunRequest& req) const;
  // Where url points when the agent's own client can reach it.
  std::optional<UpstreamTarget> plainTarget(const std::string& url) const;
  // What builds an exchange for this request: on the agent's own client when
  // it can reach url, else through libcurl; nullptr when neither is there.
  ExchangeMaker exchangeMaker(const std::string& method, const std::string& url,
                              std::map<std::string, std::string> headers, std::string body,
                              std::chrono::milliseconds timeout) const;

  const std::shared_ptr<CurlLoop> curl_;
  const std::shared_ptr<UpstreamLoops> plain_;
};

}  // namespace orvex::agent

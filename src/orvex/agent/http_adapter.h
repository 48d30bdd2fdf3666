#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex/agent/adapter.h"
#include "orvex/base/mutex.h"

typedef void CURL;

namespace orvex::agent {

// Joins a tunnel's path to an instance's base URL, avoiding a doubled "/v1"
// ("http://h/v1" + "/v1/chat/completions" gives "http://h/v1/chat/completions").
// The path must start with "/" and hold no white space or control bytes, so
// that it can never change the scheme, host or port of the base URL.
base::Result<std::string> JoinUrl(const std::string& base, const std::string& path);

// CurlPool keeps idle libcurl handles, so that the next exchange with the
// model server reuses an open keep-alive connection instead of connecting
// again. Take gives an idle handle or a new one (null when libcurl cannot make
// one); Give resets the handle's options and keeps it, up to max idle ones.
// Thread-safe.
class CurlPool {
 public:
  explicit CurlPool(size_t max) : max_(max) {}
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;
  CURL* Take() EXCLUDES(mu_);
  void Give(CURL* h) EXCLUDES(mu_);

 private:
  const size_t max_;
  base::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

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
  ~HttpAdapter() override;

  void Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) override;
  void Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) override;

 private:
  std::map<std::string, std::string> extraHeaders() const;

  const std::unique_ptr<CurlPool> pool_;  // handles of this instance's exchanges
};

}  // namespace orvex::agent

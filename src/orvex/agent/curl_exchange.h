#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orvex/agent/curl_loop.h"
#include "orvex/agent/exchange.h"
#include "orvex/agent/loop_ref.h"

namespace orvex::agent {

// Reads one response header line as libcurl hands it over: a status line
// starts a new head (after 100 Continue), a field goes into *fields with its
// name in lower case unless it is hop-by-hop.
void ReadCurlHeaderLine(std::string_view line, std::map<std::string, std::string>* fields);

// CurlExchange is one exchange with a model server through libcurl on a
// CurlLoop (HTTPS, URLs with user information, proxies from the
// environment), reported to an ExchangeReceiver like the agent's own client:
// the head as soon as it is complete (the blank line after a final status,
// not with the first body bytes), body bytes as libcurl hands them over, then
// the end. A receiver that is Full pauses the transfer before its next bytes
// (libcurl keeps them) until Resume. The easy handle comes from the loop's
// spare handles and goes back to them, reusable after a clean end.
//
// Start once, from any thread; Resume and Cancel from any thread (both go
// through the loop). Callbacks run on the loop's thread or, for the start,
// on the starting thread (CurlLoop::Add). Holds the loop weakly; build with
// New.
class CurlExchange final : public Exchange, public std::enable_shared_from_this<CurlExchange>,
                           public CurlLoop::Transfer {
 public:
  struct Request {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
    std::chrono::milliseconds timeout{0};  // 0: none
  };

  static std::shared_ptr<CurlExchange> New(std::weak_ptr<CurlLoop> loop, std::shared_ptr<ExchangeReceiver> receiver,
                                           Request req);
  ~CurlExchange() override;

  bool Start() override;
  void Resume() override;
  void Cancel() override;

  CURL* Easy() override { return easy_; }
  void Finished(CURLcode rc) override;
  // A Resume that comes before the pause took effect cancels it.
  void Resuming() override { pauseNext_ = false; }

 private:
  CurlExchange(std::weak_ptr<CurlLoop> loop, std::shared_ptr<ExchangeReceiver> receiver, Request req);
  static size_t headerCb(char* p, size_t size, size_t n, void* ud);
  static size_t writeCb(char* p, size_t size, size_t n, void* ud);
  void sendHead();

  const LoopRef<CurlLoop> loop_;
  const std::shared_ptr<ExchangeReceiver> receiver_;
  const Request req_;
  CURL* const easy_;  // nullptr when libcurl could make none
  curl_slist* headerList_ = nullptr;
  // The loop's thread (or the starting thread inside Add) only.
  std::map<std::string, std::string> fields_;
  bool headSent_ = false;
  bool pauseNext_ = false;  // the receiver is full: the next bytes wait for Resume
  bool refused_ = false;    // the receiver refused bytes
  bool reusable_ = false;   // ended cleanly: the handle may serve the next exchange
};

}  // namespace orvex::agent

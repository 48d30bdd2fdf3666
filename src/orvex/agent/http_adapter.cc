/*
 * Turns runs and tunnel requests into HTTP exchanges with a model server. StartRun and StartTunnel
 * work out the URL, headers and time limit, let exchangeMaker choose between the plain client and
 * libcurl, and do not wait for the exchange to end; results travel through the reporter or relay.
 * Tunnel calls StartTunnel and blocks on a signal until it is done, while Run performs its own
 * libcurl transfer on the calling thread and feeds the bytes to a ChatStream. Both ways of running
 * share chatRequest, so they send the same body to the same URL.
 */
#include "orvex/agent/http_adapter.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <nlohmann/json.hpp>

#include "orvex/agent/chat_stream.h"
#include "orvex/agent/mock_adapter.h"
#include "orvex/agent/curl_exchange.h"
#include "orvex/agent/run_receiver.h"
#include "orvex/agent/tunnel_receiver.h"
#include "orvex/agent/tunnel_feed.h"
#include "orvex/agent/usage_scan.h"
#include "orvex/base/format.h"

namespace orvex::agent {
namespace {

using json = nlohmann::json;

// Adapters may be constructed on several threads; call_once lets one of them initialise libcurl
// while the others wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One run's request through libcurl on the run's own thread (a run waiting
// for a slot), with a body callback.
struct BlockingTransfer {
  const WorkContext* ctx = nullptr;
  long status = 0;
  std::function<bool(const char*, size_t)> onBody;  // false aborts the transfer
  // Set by progressCb before it aborts, because libcurl's own result code says only that a
  // callback stopped the transfer. perform returns this text ahead of any other failure, and Run
  // compares it with "cancelled".
  std::string abortReason;
  bool timedOut = false;  // the transfer's time-out ended it

  // libcurl also calls this while no bytes arrive, so a cancel is noticed even when the server is
  // silent.
  static int progressCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<BlockingTransfer*>(ud);
    if (x->ctx->cancel.Raised()) {
      x->abortReason = "cancelled";
      return 1;
    }
    return 0;
  }
};

// Runs one request; returns "" or the failure text.
std::string perform(const std::string& url, const std::string& method, const std::map<std::string, std::string>& headers,
                    const std::string& body, std::chrono::milliseconds timeout, std::chrono::milliseconds nominal,
                    BlockingTransfer& x, CURL* h) {
  if (h == nullptr) return "cannot create an HTTP client";
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) {
    // A field that fails one of these checks is dropped without an error; the request still goes
    // out, without it.
    if (HopByHopField(k) || !CleanFieldText(k) || !CleanFieldText(v) || k.empty()) continue;
    hl = curl_slist_append(hl, (k + ": " + v).c_str());
  }
  // A name with nothing after the colon removes the header libcurl would add itself. Otherwise a
  // larger body could be held back while waiting for the server's "100 Continue".
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  // This replaces only the method word. How libcurl treats the exchange follows from the options
  // below: without NOBODY, a HEAD request would wait for a body that never comes.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl keeps this pointer and does not copy the bytes, so body must stay unchanged until
    // curl_easy_perform returns. The explicit size lets it contain zero bytes, and an empty POST
    // still announces a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // The unary plus turns the lambda into a plain function pointer, which a variadic C function
  // needs. Returning 0 for a non-empty block makes libcurl end the transfer with a write error.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* xx = static_cast<BlockingTransfer*>(ud);
    return xx->onBody(p, size * n) ? size * n : 0;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Progress calls are off by default; without this line progressCb would not run and a cancel
  // would go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &BlockingTransfer::progressCb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);  // larger reads, fewer frames; never a wait
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
  // The list must outlive the transfer, since libcurl only borrows it.
  curl_slist_free_all(hl);
  if (rc == CURLE_OK) return "";
  if (!x.abortReason.empty()) return x.abortReason;
  x.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (x.timedOut) return fmt::format("model server request timed out after {}", base::FormatDuration(nominal));
  return fmt::format("model server request failed: {}", curl_easy_strerror(rc));
}

// One exchange's handle. Each exchange connects anew: a kept connection made
// large streamed bodies several times slower here, and a model server that
// delays its writes (Nagle) would stall every reuse by a delayed ACK.
struct CurlHandle {
  // curl_easy_init can return null; perform turns that into a failure text and the destructor
  // skips it.
  CurlHandle() : h(curl_easy_init()) {}
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* const h;
};

std::chrono::milliseconds remaining(const WorkContext& ctx) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  // Zero would mean "no limit" to perform and to libcurl, so an expired deadline becomes 1 ms. The
  // same happens with 0.4 ms left, which the cast cuts to 0.
  return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

}  // namespace

base::Result<std::string> JoinUrl(const std::string& base, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) {
    return base::Error(fmt::format("bad tunnel path {}: it must start with a single \"/\"", base::Quote(path)));
  }
  // Unsigned, so that bytes from 0x80 up do not turn negative and get caught by the control
  // character test; they pass.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return base::Error(fmt::format("bad tunnel path {}", base::Quote(path)));
  }
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string p = path;
  // A base ending in "/v1/" has lost its last slash by now, so "/v1/models" becomes "/models" and
  // the result has "/v1" once. "/v1beta" is a different segment and is kept whole.
  if (b.ends_with("/v1") && (p == "/v1" || p.starts_with("/v1/") || p.starts_with("/v1?"))) p.erase(0, 3);
  return b + p;
}

HttpAdapter::HttpAdapter(AdapterSpec spec, const HttpClients& clients)
    : Adapter(std::move(spec)), curl_(clients.curl), plain_(clients.plain) {
  globalInit();
}

// Worked out on the first call and kept for the life of the process, so later changes to the
// environment have no effect. A variable set to an empty value counts as unset. Uppercase
// HTTP_PROXY is not looked at, and libcurl ignores it too.
bool ProxyFromEnvironment() {
  static const bool set = [] {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != 0) return true;
    }
    return false;
  }();
  return set;
}

std::map<std::string, std::string> HttpAdapter::extraHeaders() const {
  std::map<std::string, std::string> h;
  if (spec_.config.has_openai_compat()) {
    for (const auto& [k, v] : spec_.config.openai_compat().headers()) h[k] = v;
  }
  return h;
}

// Returns true on every path: a bad URL or the lack of a client is reported through relay, not
// through the result.
bool HttpAdapter::StartTunnel(const orvex::ProviderTunnelRequest& req, const std::shared_ptr<TunnelRelay>& relay,
                              std::shared_ptr<const base::Signal> cancel,
                              std::chrono::steady_clock::time_point deadline, std::function<void()> done) {
  // Registered before anything can fail, because Tunnel blocks until done has run.
  relay->SetCallbacks(nullptr, std::move(done));
  auto url = JoinUrl(spec_.baseUrl, req.path());
  if (!url.ok()) {
    relay->QueueError(url.error().Message());
    return true;
  }
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : req.headers()) headers[k] = v;
  for (const auto& [k, v] : extraHeaders()) headers[k] = v;  // the instance's own headers win
  auto timeout = std::chrono::milliseconds(static_cast<int64_t>(req.timeout_sec() > 0 ? req.timeout_sec() : 30) * 1000);
  if (spec_.requestTimeout.count() > 0) timeout = std::min(timeout, spec_.requestTimeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  const std::string method = req.method().empty() ? "GET" : req.method();
  // With 120 s asked for, an instance limit of 60 s and 45 s left to the deadline, the exchange
  // gets 45 s, while StartTunnelExchange is passed 60 s.
  auto make = exchangeMaker(method, *url, std::move(headers), req.body(), std::min(timeout, left));
  if (!make || !StartTunnelExchange(make, relay, counters_, std::move(cancel), timeout)) {
    relay->QueueError("cannot create an HTTP client");
  }
  return true;
}

ExchangeMaker HttpAdapter::exchangeMaker(const std::string& method, const std::string& url,
                                         std::map<std::string, std::string> headers, std::string body,
                                         std::chrono::milliseconds timeout) const {
  if (auto target = plainTarget(url)) {
    UpstreamExchange::Request r{.method = method,
                                .target = std::move(*target),
                                .headers = {headers.begin(), headers.end()},
                                .body = std::move(body),
                                .timeout = timeout};
    // The request is moved out of the lambda, hence mutable; a second call would find it already
    // emptied.
    return [loops = plain_, r = std::move(r)](std::shared_ptr<ExchangeReceiver> receiver) mutable {
      return std::make_shared<UpstreamExchange>(loops->Next(), std::move(receiver), std::move(r));
    };
  }
  // An empty maker, which callers must test before use. It also comes back when only the plain
  // client exists and plainTarget turned the URL down.
  if (!curl_) return nullptr;
  CurlExchange::Request r{
      .method = method, .url = url, .headers = std::move(headers), .body = std::move(body), .timeout = timeout};
  return [loop = curl_, r = std::move(r)](std::shared_ptr<ExchangeReceiver> receiver) mutable {
    return CurlExchange::New(loop, std::move(receiver), std::move(r));
  };
}

std::optional<UpstreamTarget> HttpAdapter::plainTarget(const std::string& url) const {
  // With a proxy variable set the request is left to libcurl, which reads those variables itself.
  if (!plain_ || ProxyFromEnvironment()) return std::nullopt;
  return ParsePlainHttpUrl(url);
}

void HttpAdapter::Tunnel(const orvex::ProviderTunnelRequest& req, TunnelReporter& rep, const WorkContext& ctx) {
  // The work's thread waits while the loop relays; the cancel signal lives
  // in the work, which outlives this call, and the tunnel lets go of it
  // before its terminal frame is queued.
  auto ended = std::make_shared<base::Signal>();
  // Sharing an empty owner gives a pointer that owns nothing, so dropping its last copy does not
  // delete ctx.cancel.
  std::shared_ptr<const base::Signal> cancel(std::shared_ptr<void>(), &ctx.cancel);
  // The callback holds its own share of ended, as Raise may still be running when Wait returns and
  // this call's copy goes away.
  StartTunnel(req, rep.Relay(), cancel, ctx.deadline, [ended] { ended->Raise(); });
  ended->Wait();
}

base::Result<HttpAdapter::ChatRequest> HttpAdapter::chatRequest(const orvex::RunRequest& req) const {
  const bool ollama = spec_.type == "ollama";
  const std::string model = !req.target().empty() ? req.target() : spec_.target;
  json body = {{"model", model},
               {"messages", json::array({{{"role", "user"}, {"content", PromptOf(req)}}})},
               {"stream", true}};
  if (!ollama) body["stream_options"] = {{"include_usage", true}};
  if (ollama && spec_.config.ollama().context_size() > 0) {
    body["options"] = {{"num_ctx", spec_.config.ollama().context_size()}};
  }
  auto url = JoinUrl(spec_.baseUrl, ollama ? "/api/chat" : "/v1/chat/completions");
  if (!url.ok()) return url.error();
  ChatRequest out{.ollama = ollama, .url = std::move(*url), .headers = extraHeaders(), .body = body.dump()};
  // Set after the instance's headers are copied, so it replaces a value they give under this same
  // name.
  out.headers["Content-Type"] = "application/json";
  return out;
}

bool HttpAdapter::RunsOnLoop() const { return curl_ != nullptr || plain_ != nullptr; }

void HttpAdapter::StartRun(const orvex::RunRequest& req, const std::shared_ptr<RunReporter>& rep,
                           std::shared_ptr<const base::Signal> cancel, std::chrono::steady_clock::time_point deadline,
                           const std::string& timeoutText) {
  auto chat = chatRequest(req);
  if (!chat.ok()) {
    counters_->failed += 1;
    rep->Fail(chat.error().Message());
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  // With 20 s left, an instance limit of 30 s or none leaves 20 s and byDeadline true; a limit of
  // 5 s gives 5 s and false.
  const bool byDeadline = spec_.requestTimeout.count() <= 0 || spec_.requestTimeout >= left;
  if (!byDeadline) left = spec_.requestTimeout;
  // Only the URL's use, the headers and the body are settled here; chat->ollama is not moved from
  // and is read again below.
  auto make = exchangeMaker("POST", chat->url, std::move(chat->headers), std::move(chat->body), left);
  RunLimits limits{.deadline = deadline, .timeoutText = timeoutText, .nominal = left, .byDeadline = byDeadline};
  if (!make || !StartRunExchange(make, chat->ollama, rep, counters_, std::move(cancel), std::move(limits))) {
    counters_->failed += 1;
    rep->Fail("cannot create an HTTP client");
  }
}

void HttpAdapter::Run(const orvex::RunRequest& req, RunReporter& rep, const WorkContext& ctx) {
  auto chat = chatRequest(req);
  if (!chat.ok()) {
    rep.Fail(chat.error().Message());
    return;
  }
  ChatStream stream(chat->ollama, rep);
  BlockingTransfer x;
  x.ctx = &ctx;
  CurlHandle ch;
  x.onBody = [&](const char* p, size_t n) {
    // The status is known only once the response head has arrived, so the first body bytes fetch
    // it and pass it to the stream ahead of themselves.
    if (!stream.HasHead()) {
      long status = 0;
      curl_easy_getinfo(ch.h, CURLINFO_RESPONSE_CODE, &status);
      stream.Head(status);
    }
    stream.Body(std::string_view(p, n));
    return true;
  };
  auto timeout = remaining(ctx);
  // A time-out taken from the run's deadline ends the run with the run's
  // text, even when it fires a moment before the deadline.
  const bool byDeadline = spec_.requestTimeout.count() <= 0 || spec_.requestTimeout >= timeout;
  if (!byDeadline) timeout = spec_.requestTimeout;
  std::string failure = perform(chat->url, "POST", chat->headers, chat->body, timeout, timeout, x, ch.h);
  if (failure == "cancelled") {
    CountRun(false);
    rep.Cancelled("run cancelled");
    return;
  }
  if (!failure.empty()) {
    CountRun(false);
    // With 2000.7 ms left the limit is cut to 2000 ms, so libcurl can time out while Expired() is
    // still false; byDeadline then selects the run's text. A shorter instance limit keeps
    // perform's text unless the deadline has passed too.
    rep.Fail(ctx.Expired() || (x.timedOut && byDeadline) ? ctx.timeoutText : failure);
    return;
  }
  if (!stream.HasHead()) stream.Head(x.status);  // an answer without a body
  stream.End(*counters_);
}

}  // namespace orvex::agent

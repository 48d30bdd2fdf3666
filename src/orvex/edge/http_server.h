#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvex/base/context.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/edge/http_limits.h"
#include "orvex/link/read_loop.h"

namespace orvex::link {
class AsioReadLoop;
}

// The edge's event-driven HTTP/1.1 server: a few I/O threads run every
// connection (plain or TLS), each connection a session on its own strand;
// nothing waits on a thread for a client. Request heads and bodies are
// bounded by HttpLimits before any handler sees them.
namespace orvex::edge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as read from a client: plain data, copied once.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', undecoded
  unsigned version = 11;  // 10 or 11
  HeaderList headers;     // in arrival order, names as sent
  std::string body;
  std::string remoteAddress;  // the client's IP address
  bool tls = false;

  // The first value of a header, matched case-insensitively; "" if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The decoded value of a query parameter, or nothing.
  std::optional<std::string> Param(std::string_view name) const;
};

// A refusal made before a request's body is read (authentication, routing,
// the body's announced size): answered, then the connection is closed
// unless the body was empty.
struct HttpRefusal {
  int status = 400;
  std::string message;
  std::string type;
  HeaderList headers;
};

// The standard error body: {"error":{"message":...,"type":...}}.
std::string ErrorJSON(std::string_view message, std::string_view type);

class HttpSessionBase;

// The response side of one request, handed to the request's handler.
//
// Thread safety: every method may be called from any thread; each posts its
// work to the connection's strand, so calls from one thread take effect in
// order. Called on the strand (inside Post, or in the request's handler),
// Reply, StartStream, Write and End act at once and what they write leaves
// together when that work returns. Handlers that relay a stream do their
// work inside Post, where Unsent and OnWritable are meant to be used. Once the client has gone (or
// the server has ended the request) every write is ignored, Context() is
// cancelled and Gone() is true.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
 public:
  HttpExchange(std::shared_ptr<HttpSessionBase> session, HttpRequest request, base::Context ctx,
               base::CancelFunc cancel);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const HttpRequest& Request() const { return request_; }
  // Ends when the client goes away, when the response is complete, and
  // when the server stops (after its drain period).
  const base::Context& Context() const { return ctx_; }
  bool Gone() const { return gone_.load(); }

  // A whole response. The first of Reply and StartStream wins; later
  // calls are ignored.
  void Reply(int status, std::string contentType, std::string body, HeaderList headers = {});
  // A streamed response: the head now (chunked on HTTP/1.1, ended by
  // closing the connection on HTTP/1.0), then Write as data comes, then End.
  // Nothing in between buffers or compresses it.
  void StartStream(int status, std::string contentType, HeaderList headers = {});
  void Write(std::string data);
  void End();
  // Cuts the response short: the connection is closed without the last chunk
  // (the client sees an incomplete response, not a complete one).
  void Abort();
  // Runs fn on the connection's strand (never inline). False, and fn
  // dropped, once the server has stopped running work.
  bool Post(std::function<void()> fn);
  // As Post, but fn runs at once, before Dispatch returns, when the caller
  // is on the connection's I/O thread and its strand is free. Only where
  // the caller holds no lock that fn (a handler's work) could take.
  bool Dispatch(std::function<void()> fn);

  // On the strand only: bytes written by the handler and not yet taken by
  // the client's socket.
  size_t Unsent() const;
  // On the strand only: fn runs once, on the strand, when the unsent bytes
  // have fallen to half the stream buffer or less (at once if they already
  // have), or never if the client goes away.
  void OnWritable(std::function<void()> fn);
  // The stream buffer's size: a relay stops taking from its source while
  // Unsent() is above it.
  size_t StreamBuffer() const;
  // Ends the request's context (idempotent).
  void Cancel() { cancel_(); }

 private:
  friend class HttpSessionBase;
  template <class Stream>
  friend class HttpSession;
  void markGone();

  std::shared_ptr<HttpSessionBase> session_;
  const HttpRequest request_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;
  std::atomic<bool> gone_{false};
};

using HttpHandler = std::function<void(std::shared_ptr<HttpExchange>)>;

// What the server asks of the layer above it.
struct HttpServerHooks {
  // After the head is read, before the body: a refusal, or nothing to go on.
  std::function<std::optional<HttpRefusal>(const HttpRequest&)> checkHead;
  // A complete request, on the connection's strand; must not block.
  HttpHandler handle;
  // Each finished response: its request, status and duration.
  std::function<void(const HttpRequest&, int status, std::chrono::nanoseconds elapsed)> finished;
};

// Counters of the server, read by /metrics.
struct HttpServerStats {
  int64_t openConnections = 0;
  uint64_t acceptedConnections = 0;
  std::vector<std::pair<std::string, uint64_t>> limitHits;  // by limit name
};

// Thread safety: Start, SetTLS, Stats and Stop may be called from any
// thread. Stop is idempotent; it returns after every I/O thread is joined.
class HttpServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    HttpLimits limits;
    std::string tlsCertFile;  // both set: the listener speaks TLS only
    std::string tlsKeyFile;
  };

  static base::Result<std::unique_ptr<HttpServer>> Start(Options opts, HttpServerHooks hooks);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  bool TLS() const;
  // Loads a new certificate and key for connections accepted from now on;
  // on error the running ones stay.
  base::Status SetTLS(const std::string& certFile, const std::string& keyFile);
  HttpServerStats Stats() const;
  // Counts a limit enforced above the server (JSON depth, stream buffer).
  void CountLimit(const std::string& name);
  // A read loop over the I/O threads, for the node links
  // (link::AsioReadLoop): usable until Stop, which ends its watches.
  std::shared_ptr<link::ReadLoop> NodeLinkLoop() const;

  // Stops accepting; requests in progress may finish within the drain
  // period, idle connections are closed at once (a response finishing
  // meanwhile says Connection: close). Then every request still open has its
  // context cancelled, so that its handler can end it cleanly, and after a
  // short grace every connection is closed and the threads are joined.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the sessions
  std::shared_ptr<link::AsioReadLoop> linkLoop_;  // set by Start
};

}  // namespace orvex::edge

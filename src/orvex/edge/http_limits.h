#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The limits of the edge's HTTP front end. Everything a client sends is
// bounded by one of these before it is trusted; each limit that is hit is
// answered with its own status, logged and counted in /metrics
// (orvex_http_limit_hits_total{limit}). Every field is a key of the
// configuration's http section (named beside it) with the default shown.
namespace orvex::edge {

struct HttpLimits {
  // Bytes of the request line and headers together (431).
  size_t maxHeaderBytes = 32 * 1024;  // max_header_bytes
  // Header fields in one request (431).
  size_t maxHeaderCount = 100;  // max_header_count
  // From a request's first byte (or the connection's start) to the end of
  // its headers (408); a byte now and then does not extend it.
  std::chrono::milliseconds headerTimeout{10000};  // header_timeout_ms
  // From the end of the headers to the end of the body (408).
  std::chrono::milliseconds bodyTimeout{60000};  // body_timeout_ms
  // A body's size, checked against Content-Length before any of it is read
  // and against the bytes of a chunked body as they come (413).
  uint64_t maxBodyBytes = 32u << 20;  // max_body_bytes
  // Nesting of arrays and objects in a JSON body (400).
  int maxJSONDepth = 64;  // max_json_depth
  // Connections open at once, over all clients and per client address
  // (beyond either: 503 with Retry-After, then the connection is closed).
  int64_t maxConnections = 10000;          // max_connections
  int64_t maxConnectionsPerSource = 1000;  // max_connections_per_source
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keepAliveIdle{75000};  // keep_alive_idle_ms
  // How long a response may make no writing progress (a client that stops
  // reading) before the connection is closed.
  std::chrono::milliseconds sendTimeout{60000};  // send_timeout_ms
  // Unsent bytes of one streamed response above which the stream stops
  // taking more from its source until the client has read half of them.
  size_t streamBufferBytes = 1u << 20;  // stream_buffer_bytes
  // Bytes a tunnel's frames and a run's events may wait in the edge for a
  // client that reads slower than its node sends; beyond, the stream ends
  // with an error and is cancelled on its node (the node link never waits).
  size_t tunnelBufferBytes = size_t{4} << 20;    // tunnel_buffer_bytes
  size_t runEventBufferBytes = size_t{8} << 20;  // run_event_buffer_bytes
  // How long open requests may go on after SIGTERM before they are ended.
  std::chrono::milliseconds drain{10000};  // drain_ms
  // Threads running every connection (0: one per core) and threads for the
  // few blocking calls (node commands, sends that wait for a full link).
  int ioThreads = 0;         // io_threads
  int blockingThreads = 8;   // blocking_threads
  size_t blockingQueue = 4096;  // tasks waiting for a blocking thread (beyond: 503)
};

}  // namespace orvex::edge

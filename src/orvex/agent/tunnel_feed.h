#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orvex/agent/adapter.h"
#include "orvex/agent/reporter.h"

namespace orvex::agent {

// Whether a response or request field belongs to one connection only
// (Host, Content-Length, Transfer-Encoding, Connection and the like): such
// fields are never relayed. name in any case.
bool HopByHopField(std::string_view name);
// Whether a field's name or value is free of CR, LF and NUL, so that it can
// be written into a request as it is.
bool CleanFieldText(std::string_view text);

// LineScanner splits a byte stream into lines and hands each JSON object's
// text (an SSE "data:" line or an NDJSON line) to a callback. Partial lines
// are kept, bounded by kMaxLine. One thread at a time.
class LineScanner {
 public:
  explicit LineScanner(std::function<void(std::string_view)> onJson) : onJson_(std::move(onJson)) {}
  void Feed(std::string_view bytes);
  // The last line, when the stream did not end with a newline.
  void Finish();

  // A partial line longer than this is dropped: an endless line is no message.
  static constexpr size_t kMaxLine = 1 << 20;

 private:
  void line(std::string_view l);
  std::function<void(std::string_view)> onJson_;
  std::string buf_;
};

// TunnelFeed turns a model server's answer into a tunnel's frames, whatever
// client read it: the head once, body bytes as they arrive (scanned on the
// way for a usage report: each event of a stream, or the whole of a body up
// to LineScanner::kMaxLine), then USAGE when one was found and END, or an
// ERROR. Used by one thread at a time (the client's).
class TunnelFeed {
 public:
  TunnelFeed(std::shared_ptr<TunnelRelay> relay, std::shared_ptr<Adapter::Counters> counters);

  const std::shared_ptr<TunnelRelay>& Relay() const { return relay_; }
  bool Started() const { return relay_->Started(); }
  // The response's head; headers' names in lower case.
  void Start(long status, const std::map<std::string, std::string>& headers);
  // Relays body bytes, after Start. False when the producer should pause:
  // the relay calls its room callback once there is room again.
  bool Body(std::string_view bytes);
  // The answer ended cleanly, after Start: usage, if any, then END.
  void End();
  // The exchange failed: ERROR with this text.
  void Fail(const std::string& failure);

 private:
  const std::shared_ptr<TunnelRelay> relay_;
  const std::shared_ptr<Adapter::Counters> counters_;
  bool sse_ = false;
  std::string scanned_;  // a non-streamed body, up to LineScanner::kMaxLine
  bool scanTooLong_ = false;
  orvex::Usage usage_;
  bool haveUsage_ = false;
  LineScanner lines_;
};

}  // namespace orvex::agent

/*
 * Relays an answer to a tunnel while looking for token usage in it. Start picks the scan from the
 * content type, so it must come before Body: streams go line by line through LineScanner, other
 * bodies are gathered and read whole in End. Scanning never holds back or changes the relayed
 * bytes.
 */
#include "orvex/agent/tunnel_feed.h"

#include <algorithm>
#include <cctype>

#include "orvex/agent/usage_scan.h"

namespace orvex::agent {

bool HopByHopField(std::string_view name) {
  static constexpr std::string_view kSkip[] = {"host", "content-length", "transfer-encoding", "connection",
                                               "keep-alive", "upgrade", "te", "trailer", "proxy-connection",
                                               "expect"};
  for (std::string_view s : kSkip) {
    // Only name's characters are lowered, so kSkip's entries must be in lower case; the size test
    // keeps std::equal within name.
    if (s.size() == name.size() && std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

bool CleanFieldText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

void LineScanner::Feed(std::string_view bytes) {
  buf_.append(bytes);
  size_t start = 0;
  for (size_t nl = buf_.find('\n', start); nl != std::string::npos; nl = buf_.find('\n', start)) {
    line(std::string_view(buf_).substr(start, nl - start));
    start = nl + 1;
  }
  buf_.erase(0, start);
  // Checked after the whole lines are gone, so the limit applies to the unfinished tail alone.
  if (buf_.size() > kMaxLine) buf_.clear();
}

void LineScanner::Finish() {
  if (!buf_.empty()) line(buf_);
  buf_.clear();
}

void LineScanner::line(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
  if (l.starts_with("data:")) {
    l.remove_prefix(5);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  }
  // Blank lines, "event:" fields and a "data: [DONE]" mark all stop here.
  if (l.empty() || l.front() != '{') return;
  onJson_(l);
}

// ReadUsage stands left of || so that it runs for every event, even after a report was found. The
// callback holds this, so a feed must stay where it was built.
TunnelFeed::TunnelFeed(std::shared_ptr<TunnelRelay> relay, std::shared_ptr<Adapter::Counters> counters)
    : relay_(std::move(relay)),
      counters_(std::move(counters)),
      lines_([this](std::string_view text) { haveUsage_ = ReadUsage(text, &usage_) || haveUsage_; }) {}

void TunnelFeed::Start(long status, const std::map<std::string, std::string>& headers) {
  auto ct = headers.find("content-type");
  sse_ = ct != headers.end() &&
         (ct->second.find("event-stream") != std::string::npos || ct->second.find("ndjson") != std::string::npos);
  relay_->QueueStart(static_cast<int32_t>(status), headers);
}

bool TunnelFeed::Body(std::string_view bytes) {
  if (sse_) {
    lines_.Feed(bytes);
  } else if (!scanTooLong_ && scanned_.size() + bytes.size() <= LineScanner::kMaxLine) {
    scanned_.append(bytes);
  } else if (!scanTooLong_) {
    // With 1,000,000 bytes held, a piece of 50,000 would pass the limit of 1,048,576: the held
    // text is dropped and later pieces are only relayed.
    scanTooLong_ = true;  // too long for a usage object: not scanned at all
    scanned_.clear();
    scanned_.shrink_to_fit();
  }
  return relay_->QueueBody(bytes);
}

void TunnelFeed::End() {
  if (sse_) {
    // Finish may still find usage in an unterminated last line, so it runs before haveUsage_ is
    // tested.
    lines_.Finish();
  } else if (!scanned_.empty()) {
    haveUsage_ = ReadUsage(scanned_, &usage_);
  }
  if (haveUsage_) {
    relay_->QueueUsage(usage_);
    counters_->CountUsage(usage_);
  }
  relay_->QueueEnd();
}

void TunnelFeed::Fail(const std::string& failure) { relay_->QueueError(failure); }

}  // namespace orvex::agent

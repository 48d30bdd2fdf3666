#include "orvex/agent/reporter.h"

#include <chrono>

namespace orvex::agent {

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when invalid, -1 when it is
// cut off by the end of s.
int utf8Seq(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string TakeUtf8(std::string* buf, bool final) {
  std::string out;
  out.reserve(buf->size());
  size_t i = 0;
  while (i < buf->size()) {
    int n = utf8Seq(*buf, i);
    if (n == -1 && !final) break;  // wait for the rest of the sequence
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(*buf, i, static_cast<size_t>(n));
    i += static_cast<size_t>(n);
  }
  buf->erase(0, i);
  return out;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string buf(text);
  return TakeUtf8(&buf, true);
}

RunReporter::RunReporter(SendFn send, const orvex::RunRequest& req, NodeIdentity id)
    : send_(std::move(send)),
      runId_(req.run_id()),
      sessionId_(req.session_id()),
      background_(req.background()),
      id_(std::move(id)) {}

orvex::RunEvent RunReporter::base(const std::string& type) const {
  orvex::RunEvent ev;
  ev.set_run_id(runId_);
  ev.set_type(type);
  ev.set_timestamp(NowUnixNanos());
  ev.set_session_id(sessionId_);
  ev.set_background(background_);
  ev.set_node_id(id_.nodeId);
  ev.set_node_alias(id_.alias);
  return ev;
}

void RunReporter::Delta(const std::string& text) {
  if (finished_.load() || text.empty()) return;
  auto ev = base("delta");
  ev.set_delta(SanitizeUtf8(text));
  (void)send_(ev);
}

void RunReporter::Event(const std::string& type, const std::string& message) {
  if (finished_.load()) return;
  auto ev = base(type);
  ev.set_message(SanitizeUtf8(message));
  (void)send_(ev);
}

bool RunReporter::finish(orvex::RunEvent ev) {
  if (finished_.exchange(true)) return false;
  const std::string& t = ev.type();
  terminal_.store(t == "complete" ? 1 : t == "error" ? 2 : 3);
  (void)send_(ev);
  return true;
}

bool RunReporter::Complete(const orvex::Usage& usage) {
  auto ev = base("complete");
  *ev.mutable_usage() = usage;
  return finish(std::move(ev));
}

bool RunReporter::Fail(const std::string& error) {
  auto ev = base("error");
  ev.set_error(SanitizeUtf8(error));
  ev.set_message(SanitizeUtf8(error));
  return finish(std::move(ev));
}

bool RunReporter::Cancelled(const std::string& message) {
  auto ev = base("cancelled");
  ev.set_message(message);
  return finish(std::move(ev));
}

std::string RunReporter::TerminalType() const {
  switch (terminal_.load()) {
    case 1: return "complete";
    case 2: return "error";
    case 3: return "cancelled";
    default: return "";
  }
}

TunnelReporter::TunnelReporter(SendFn send, const orvex::ProviderTunnelRequest& req, NodeIdentity id)
    : TunnelReporter(std::move(send), nullptr, req, std::move(id)) {}

TunnelReporter::TunnelReporter(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req, NodeIdentity id)
    : send_(std::move(send)),
      post_(std::move(post)),
      runId_(req.run_id()),
      tunnelId_(req.tunnel_id()),
      id_(std::move(id)) {}

TunnelReporter::~TunnelReporter() {
  base::MutexLock lk(mu_);
  cv_.wait(lk.Native(), [&] {
    mu_.AssertHeld();
    return !posting_;
  });
}

int64_t TunnelReporter::NextSequence() const {
  base::MutexLock lk(mu_);
  return seq_;
}

orvex::ProviderTunnelFrame TunnelReporter::frameLocked(orvex::ProviderTunnelFrameKind kind) {
  orvex::ProviderTunnelFrame f;
  f.set_run_id(runId_);
  f.set_tunnel_id(tunnelId_);
  f.set_sequence(seq_++);
  f.set_kind(kind);
  f.set_timestamp(NowUnixNanos());
  f.set_node_id(id_.nodeId);
  f.set_node_alias(id_.alias);
  return f;
}

orvex::ProviderTunnelFrame TunnelReporter::frame(orvex::ProviderTunnelFrameKind kind) {
  base::MutexLock lk(mu_);
  return frameLocked(kind);
}

base::Status TunnelReporter::send(const orvex::ProviderTunnelFrame& f) { return send_(f); }

orvex::ProviderTunnelFrame TunnelReporter::takeGatheredLocked() {
  auto f = frameLocked(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY);
  f.set_body(std::move(gathered_));
  gathered_.clear();
  return f;
}

void TunnelReporter::postGathered(std::unique_lock<std::mutex>& lk) {
  posting_ = true;
  auto f = takeGatheredLocked();
  cv_.notify_all();  // room for more
  lk.unlock();
  post_(f, [this](const base::Status& st) { onBodyWritten(st); });
  lk.lock();
}

void TunnelReporter::onBodyWritten(const base::Status& st) {
  base::MutexLock lk(mu_);
  if (!st.ok()) {
    postErr_ = st;
    gathered_.clear();
  } else if (!gathered_.empty()) {
    postGathered(lk.Native());
    return;
  }
  posting_ = false;
  cv_.notify_all();
}

void TunnelReporter::drain() {
  base::MutexLock lk(mu_);
  cv_.wait(lk.Native(), [&] {
    mu_.AssertHeld();
    return !posting_;
  });
  if (gathered_.empty() || !postErr_.ok()) return;
  auto f = takeGatheredLocked();
  lk.Unlock();
  (void)send(f);
}

base::Status TunnelReporter::Start(int32_t status, const std::map<std::string, std::string>& headers) {
  if (finished_ || started_) return base::Status();
  drain();
  started_ = true;
  auto f = frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  f.set_status_code(status);
  for (const auto& [k, v] : headers) (*f.mutable_headers())[SanitizeUtf8(k)] = SanitizeUtf8(v);
  return send(f);
}

base::Status TunnelReporter::Body(std::string bytes) {
  if (finished_ || bytes.empty()) return base::Status();
  if (!post_) {
    auto f = frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY);
    f.set_body(std::move(bytes));
    return send(f);
  }
  return gather([&](std::string& into) {
    if (into.empty()) {
      into = std::move(bytes);
    } else {
      into.append(bytes);
    }
  });
}

base::Status TunnelReporter::Body(std::string_view bytes) {
  if (finished_ || bytes.empty()) return base::Status();
  if (!post_) return Body(std::string(bytes));
  return gather([&](std::string& into) {
    // Room for a whole frame up front: growing by doubling would copy the
    // bytes again at every step.
    if (into.capacity() < kMaxGathered) into.reserve(kMaxGathered + (64u << 10));
    into.append(bytes);
  });
}

base::Status TunnelReporter::gather(const std::function<void(std::string&)>& add) {
  base::MutexLock lk(mu_);
  if (!postErr_.ok()) return postErr_;
  add(gathered_);
  if (!posting_) postGathered(lk.Native());
  cv_.wait(lk.Native(), [&] {
    mu_.AssertHeld();
    return gathered_.size() < kMaxGathered || !postErr_.ok();
  });
  return postErr_;
}

base::Status TunnelReporter::Usage(const orvex::Usage& usage) {
  if (finished_) return base::Status();
  drain();
  auto f = frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  *f.mutable_usage() = usage;
  return send(f);
}

bool TunnelReporter::End() {
  if (finished_) return false;
  finished_ = true;
  drain();
  auto f = frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  f.set_end(true);
  (void)send(f);
  return true;
}

bool TunnelReporter::Error(const std::string& error) {
  if (finished_) return false;
  finished_ = true;
  drain();
  auto f = frame(orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  f.set_end(true);
  f.set_error(SanitizeUtf8(error));
  (void)send(f);
  return true;
}

}  // namespace orvex::agent

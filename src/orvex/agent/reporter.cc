#include "orvex/agent/reporter.h"

#include "orvex/agent/post_batch.h"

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

RunReporter::RunReporter(PostFn post, const orvex::RunRequest& req, NodeIdentity id,
                         std::function<void(const std::string& terminalType)> onDone)
    : post_(std::move(post)),
      posted_(std::make_shared<Posted>()),
      runId_(req.run_id()),
      sessionId_(req.session_id()),
      background_(req.background()),
      id_(std::move(id)) {
  base::MutexLock lk(posted_->mu);
  posted_->onDone = std::move(onDone);
}

void RunReporter::SetOnRoom(std::function<void()> onRoom) {
  if (!posted_) return;
  base::MutexLock lk(posted_->mu);
  posted_->onRoom = std::move(onRoom);
}

void RunReporter::Posted::written(size_t n, const std::string& terminalType) {
  std::function<void()> room;
  std::function<void(const std::string&)> done;
  {
    base::MutexLock lk(mu);
    unwritten -= n;
    if (wantRoom && unwritten < kMaxUnwritten) {
      wantRoom = false;
      room = onRoom;
    }
    if (!terminalType.empty()) {
      done = std::move(onDone);
      onDone = nullptr;
      onRoom = nullptr;  // nobody waits for room after the end
    }
  }
  if (room) room();
  if (done) done(terminalType);
}

bool RunReporter::HasRoom() {
  if (!posted_) return true;
  base::MutexLock lk(posted_->mu);
  if (posted_->unwritten < kMaxUnwritten) return true;
  posted_->wantRoom = true;
  return false;
}

void RunReporter::emit(const orvex::RunEvent& ev, bool terminal) {
  if (!posted_) {
    (void)send_(ev);
    return;
  }
  const size_t n = ev.ByteSizeLong();
  {
    base::MutexLock lk(posted_->mu);
    posted_->unwritten += n;
  }
  post_(ev, [p = posted_, n, type = terminal ? ev.type() : std::string()](const base::Status&) {
    p->written(n, type);
  });
}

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
  emit(ev, false);
}

void RunReporter::Event(const std::string& type, const std::string& message) {
  if (finished_.load()) return;
  auto ev = base(type);
  ev.set_message(SanitizeUtf8(message));
  emit(ev, false);
}

bool RunReporter::finish(orvex::RunEvent ev) {
  if (finished_.exchange(true)) return false;
  const std::string& t = ev.type();
  terminal_.store(t == "complete" ? 1 : t == "error" ? 2 : 3);
  emit(ev, true);
  return true;
}

bool RunReporter::Complete(const orvex::Usage& usage) {
  auto ev = base("complete");
  *ev.mutable_usage() = usage;
  return finish(std::move(ev));
}

bool RunReporter::Complete() { return finish(base("complete")); }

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

std::shared_ptr<TunnelRelay> TunnelRelay::New(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req,
                                              NodeIdentity id) {
  return std::shared_ptr<TunnelRelay>(new TunnelRelay(std::move(send), std::move(post), req, std::move(id)));
}

TunnelRelay::TunnelRelay(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req, NodeIdentity id)
    : send_(std::move(send)),
      post_(std::move(post)),
      runId_(req.run_id()),
      tunnelId_(req.tunnel_id()),
      id_(std::move(id)) {}

void TunnelRelay::SetCallbacks(std::function<void()> onRoom, std::function<void()> onDone) {
  base::MutexLock lk(mu_);
  onRoom_ = std::move(onRoom);
  onDone_ = std::move(onDone);
}

void TunnelRelay::SetOnRoom(std::function<void()> onRoom) {
  base::MutexLock lk(mu_);
  onRoom_ = std::move(onRoom);
}

orvex::ProviderTunnelFrame TunnelRelay::newFrame(orvex::ProviderTunnelFrameKind kind) const {
  orvex::ProviderTunnelFrame f;
  f.set_run_id(runId_);
  f.set_tunnel_id(tunnelId_);
  f.set_kind(kind);
  f.set_node_id(id_.nodeId);
  f.set_node_alias(id_.alias);
  return f;
}

bool TunnelRelay::queueLocked(orvex::ProviderTunnelFrame f) {
  if (ended_) return false;
  if (f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_END || f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR) {
    ended_ = true;
  }
  outbox_.push_back(std::move(f));
  return true;
}

bool TunnelRelay::queueBodyLocked(const std::function<void(std::string&)>& add) {
  if (ended_) return false;
  // Bytes join the BODY frame waiting at the end of the queue, if there is one.
  if (outbox_.empty() || outbox_.back().kind() != orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY) {
    outbox_.push_back(newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY));
  }
  std::string& into = *outbox_.back().mutable_body();
  const size_t before = into.size();
  add(into);
  gathered_ += into.size() - before;
  return true;
}

std::optional<orvex::ProviderTunnelFrame> TunnelRelay::takeLocked() {
  // After a failed write the body bytes are dropped; the other frames are still tried.
  while (!writeErr_.ok() && !outbox_.empty() && outbox_.front().kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY) {
    gathered_ -= outbox_.front().body().size();
    outbox_.pop_front();
  }
  if (outbox_.empty()) return std::nullopt;
  orvex::ProviderTunnelFrame f = std::move(outbox_.front());
  outbox_.pop_front();
  if (f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY) gathered_ -= f.body().size();
  f.set_sequence(seq_++);
  f.set_timestamp(NowUnixNanos());
  ++inFlight_;
  if (f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_END || f.kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR) {
    inFlightTerminal_ = true;
  }
  cv_.notify_all();  // room for more
  return f;
}

std::vector<orvex::ProviderTunnelFrame> TunnelRelay::takeForPostLocked() {
  std::vector<orvex::ProviderTunnelFrame> out;
  if (!post_ || inFlight_ > 0 || outbox_.empty()) return out;
  // A thread in Flush writes the frames other than body bytes itself.
  if (flushers_ > 0) {
    if (outbox_.front().kind() != orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY) return out;
    if (auto f = takeLocked()) out.push_back(std::move(*f));
    return out;
  }
  if (held_) return out;
  if (PostBatch::Hold(shared_from_this())) {
    held_ = true;
    return out;
  }
  return takeAllLocked();
}

std::vector<orvex::ProviderTunnelFrame> TunnelRelay::takeAllLocked() {
  std::vector<orvex::ProviderTunnelFrame> out;
  while (auto f = takeLocked()) out.push_back(std::move(*f));
  return out;
}

void TunnelRelay::post(const std::vector<orvex::ProviderTunnelFrame>& frames) {
  // Each completion holds the relay: it may run after the producer is gone.
  for (const auto& f : frames) {
    post_(f, [self = shared_from_this()](const base::Status& st) { self->onWritten(st); });
  }
}

void TunnelRelay::postHeld() {
  std::vector<orvex::ProviderTunnelFrame> frames;
  {
    base::MutexLock lk(mu_);
    held_ = false;
    if (!post_ || inFlight_ > 0 || flushers_ > 0) return;
    frames = takeAllLocked();
  }
  post(frames);
}

TunnelRelay::Callbacks TunnelRelay::settleLocked(const base::Status& st) {
  Callbacks cb;
  if (inFlight_ > 0) --inFlight_;
  if (!st.ok() && writeErr_.ok()) writeErr_ = st;
  if (inFlight_ == 0 && inFlightTerminal_) {
    inFlightTerminal_ = false;
    done_ = true;
    cb.done = std::move(onDone_);
    onDone_ = nullptr;
    onRoom_ = nullptr;
  }
  cv_.notify_all();
  return cb;
}

TunnelRelay::Callbacks TunnelRelay::roomLocked() {
  Callbacks cb;
  if (wantRoom_ && (gathered_ < kMaxGathered || !writeErr_.ok())) {
    wantRoom_ = false;
    cb.room = onRoom_;
  }
  return cb;
}

void TunnelRelay::onWritten(const base::Status& st) {
  Callbacks cb;
  std::vector<orvex::ProviderTunnelFrame> next;
  {
    base::MutexLock lk(mu_);
    cb = settleLocked(st);
    next = takeForPostLocked();
    cb.room = roomLocked().room;
  }
  // Nothing of this relay is touched under a lock from here on; the caller
  // (a write completion) holds it alive.
  if (cb.room) cb.room();
  if (cb.done) cb.done();
  post(next);
}

void TunnelRelay::QueueStart(int32_t status, const std::map<std::string, std::string>& headers) {
  auto f = newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  f.set_status_code(status);
  for (const auto& [k, v] : headers) (*f.mutable_headers())[SanitizeUtf8(k)] = SanitizeUtf8(v);
  std::vector<orvex::ProviderTunnelFrame> next;
  {
    base::MutexLock lk(mu_);
    if (started_ || ended_) return;
    started_ = true;
    queueLocked(std::move(f));
    next = takeForPostLocked();
  }
  post(next);
}

bool TunnelRelay::queueBody(const std::function<void(std::string&)>& add) {
  std::vector<orvex::ProviderTunnelFrame> next;
  bool room = true;
  {
    base::MutexLock lk(mu_);
    if (!queueBodyLocked(add)) return true;
    next = takeForPostLocked();
    if (gathered_ >= kMaxGathered && writeErr_.ok()) {
      wantRoom_ = true;
      room = false;
    }
  }
  post(next);
  return room;
}

bool TunnelRelay::QueueBody(std::string_view bytes) {
  if (bytes.empty()) return true;
  return queueBody([&](std::string& into) {
    // A small piece that starts a frame (a streamed token's event, the
    // common case) gets a block of its own size: the frame leaves at once.
    // Bytes that pile up (a large body, a link busy writing) get room for a
    // whole frame up front: growing by doubling would copy them again at
    // every step.
    if (into.empty() && bytes.size() < kBulkPiece) {
      into.assign(bytes);
      return;
    }
    if (into.capacity() < kMaxGathered) into.reserve(kMaxGathered + (64u << 10));
    into.append(bytes);
  });
}

bool TunnelRelay::QueueBody(std::string&& bytes) {
  if (bytes.empty()) return true;
  return queueBody([&](std::string& into) {
    if (into.empty()) {
      into = std::move(bytes);
    } else {
      into.append(bytes);
    }
  });
}

void TunnelRelay::QueueUsage(const orvex::Usage& usage) {
  auto f = newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  *f.mutable_usage() = usage;
  queueFrame(std::move(f));
}

bool TunnelRelay::queueFrame(orvex::ProviderTunnelFrame f) {
  std::vector<orvex::ProviderTunnelFrame> next;
  {
    base::MutexLock lk(mu_);
    if (!queueLocked(std::move(f))) return false;
    next = takeForPostLocked();
  }
  post(next);
  return true;
}

bool TunnelRelay::QueueEnd() {
  auto f = newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  f.set_end(true);
  return queueFrame(std::move(f));
}

bool TunnelRelay::QueueError(const std::string& error) {
  auto f = newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  f.set_end(true);
  f.set_error(SanitizeUtf8(error));
  return queueFrame(std::move(f));
}

base::Status TunnelRelay::WriteError() const {
  base::MutexLock lk(mu_);
  return writeErr_;
}

bool TunnelRelay::Started() const {
  base::MutexLock lk(mu_);
  return started_;
}

bool TunnelRelay::Finished() const {
  base::MutexLock lk(mu_);
  return ended_;
}

int64_t TunnelRelay::NextSequence() const {
  base::MutexLock lk(mu_);
  return seq_;
}

size_t TunnelRelay::Gathered() const {
  base::MutexLock lk(mu_);
  return gathered_;
}

base::Status TunnelRelay::Flush() { return flush(std::nullopt, nullptr); }

base::Status TunnelRelay::flush(std::optional<orvex::ProviderTunnelFrame> add, bool* queued) {
  Callbacks cb;
  base::Status err;
  {
    base::MutexLock lk(mu_);
    ++flushers_;
    if (add) {
      // Queued by a flusher: this thread writes it, it is never posted.
      const bool q = queueLocked(std::move(*add));
      if (queued) *queued = q;
    }
    for (;;) {
      cv_.wait(lk.Native(), [&] {
        mu_.AssertHeld();
        return inFlight_ == 0;
      });
      auto f = takeLocked();
      if (!f) break;
      lk.Unlock();
      base::Status st = send_(*f);
      lk.Lock();
      Callbacks got = settleLocked(st);
      if (got.done) cb.done = std::move(got.done);
    }
    --flushers_;
    cb.room = roomLocked().room;
    err = writeErr_;
  }
  if (cb.room) cb.room();
  if (cb.done) cb.done();
  return err;
}

base::Status TunnelRelay::WaitForRoom() {
  base::MutexLock lk(mu_);
  cv_.wait(lk.Native(), [&] {
    mu_.AssertHeld();
    return gathered_ < kMaxGathered || !writeErr_.ok();
  });
  wantRoom_ = false;
  return writeErr_;
}

void TunnelRelay::WaitIdle() {
  base::MutexLock lk(mu_);
  cv_.wait(lk.Native(), [&] {
    mu_.AssertHeld();
    return inFlight_ == 0;
  });
}

TunnelReporter::TunnelReporter(SendFn send, const orvex::ProviderTunnelRequest& req, NodeIdentity id)
    : TunnelReporter(std::move(send), nullptr, req, std::move(id)) {}

TunnelReporter::TunnelReporter(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req, NodeIdentity id)
    : posting_(post != nullptr), relay_(TunnelRelay::New(std::move(send), std::move(post), req, std::move(id))) {}

TunnelReporter::~TunnelReporter() { relay_->WaitIdle(); }

base::Status TunnelReporter::Start(int32_t status, const std::map<std::string, std::string>& headers) {
  auto f = relay_->newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  {
    base::MutexLock lk(relay_->mu_);
    if (relay_->started_ || relay_->ended_) return base::Status();
    relay_->started_ = true;
  }
  f.set_status_code(status);
  for (const auto& [k, v] : headers) (*f.mutable_headers())[SanitizeUtf8(k)] = SanitizeUtf8(v);
  return relay_->flush(std::move(f), nullptr);
}

base::Status TunnelReporter::Body(std::string bytes) {
  if (relay_->Finished() || bytes.empty()) return base::Status();
  if (auto err = relay_->WriteError(); !err.ok()) return err;
  const bool room = relay_->QueueBody(std::move(bytes));
  if (!posting_) return relay_->Flush();
  return room ? relay_->WriteError() : relay_->WaitForRoom();
}

base::Status TunnelReporter::Body(std::string_view bytes) {
  if (relay_->Finished() || bytes.empty()) return base::Status();
  if (auto err = relay_->WriteError(); !err.ok()) return err;
  const bool room = relay_->QueueBody(bytes);
  if (!posting_) return relay_->Flush();
  return room ? relay_->WriteError() : relay_->WaitForRoom();
}

base::Status TunnelReporter::Usage(const orvex::Usage& usage) {
  if (relay_->Finished()) return base::Status();
  auto f = relay_->newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  *f.mutable_usage() = usage;
  return relay_->flush(std::move(f), nullptr);
}

bool TunnelReporter::End() {
  auto f = relay_->newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  f.set_end(true);
  bool queued = false;
  (void)relay_->flush(std::move(f), &queued);
  return queued;
}

bool TunnelReporter::Error(const std::string& error) {
  auto f = relay_->newFrame(orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  f.set_end(true);
  f.set_error(SanitizeUtf8(error));
  bool queued = false;
  (void)relay_->flush(std::move(f), &queued);
  return queued;
}

}  // namespace orvex::agent

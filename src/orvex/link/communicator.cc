#include "orvex/link/communicator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orvex/base/deadline.h"

namespace orvex::link {
namespace {

// Which Communicator's writer or receive loop the current thread runs.
thread_local const Communicator* tlsWriterOf = nullptr;
thread_local const Communicator* tlsReceiverOf = nullptr;

const std::string& heartBeatName() {
  static const std::string name = quarn::HeartBeat::descriptor()->full_name();
  return name;
}


// How long a waiting thread yields before it sleeps: a wake-up of a sleeping
// thread costs about as much as a loopback round trip on a small machine, and
// the answer often comes sooner than that. Yielding (rather than spinning)
// leaves the core to the thread that is producing the answer.
constexpr auto kSpinFor = std::chrono::microseconds(20);
// Batches a sending thread writes for others after its own before it hands
// the rest to the writer thread.
constexpr int kCombineRounds = 4;
// Yielding pays only while the machine has a spare core. When one yield takes
// longer than kSlowYield, other runnable threads got the core for a whole time
// slice (milliseconds): every wait of the process then sleeps at once for
// kSpinPause before spinning is tried again.
constexpr auto kSlowYield = std::chrono::microseconds(100);
constexpr auto kSpinPause = std::chrono::milliseconds(200);
std::atomic<int64_t> spinPausedUntilNs{0};

// Yields while ready() is false, for at most kSpinFor; returns ready()'s last answer.
template <class Ready>
bool spinBriefly(Ready ready) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (now.time_since_epoch().count() < spinPausedUntilNs.load(std::memory_order_relaxed)) return ready();
  const auto until = now + kSpinFor;
  while (!ready()) {
    if (now >= until) return false;
    std::this_thread::yield();
    const auto after = Clock::now();
    if (after - now > kSlowYield) {
      spinPausedUntilNs.store((after + kSpinPause).time_since_epoch().count(), std::memory_order_relaxed);
      return ready();
    }
    now = after;
  }
  return true;
}

base::Error serializeError(std::string_view typeName) {
  return base::Error(fmt::format("failed to serialize {}", typeName));
}

}  // namespace

base::Error ParseError(std::string_view typeName) {
  return base::Error(fmt::format("cannot parse {}: invalid wire-format data", typeName));
}

std::string_view getShortTypeName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return name;
  return name.substr(dot + 1);
}

base::Result<quarn::PacketBase> decodePacketBase(std::string_view raw) {
  quarn::PacketBase pb;
  if (raw.size() > static_cast<size_t>(INT32_MAX) || !pb.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
    return ParseError(quarn::PacketBase::descriptor()->full_name());
  }
  return pb;
}

namespace {

// A varint of at most maxBytes bytes at raw[*pos], advancing *pos.
bool readVarint(std::string_view raw, size_t* pos, size_t maxBytes, uint64_t* v) {
  uint64_t result = 0;
  for (size_t i = 0; i < maxBytes && *pos < raw.size(); ++i) {
    const auto b = static_cast<uint8_t>(raw[(*pos)++]);
    if (i == 9 && b > 1) return false;  // beyond 64 bits: protobuf decides
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      *v = result;
      return true;
    }
  }
  return false;
}

// A length-delimited field's body at raw[*pos]: its offset and size.
bool readDelimited(std::string_view raw, size_t* pos, size_t* off, size_t* len) {
  uint64_t n = 0;
  if (!readVarint(raw, pos, 5, &n) || n > raw.size() - *pos) return false;
  *off = *pos;
  *len = static_cast<size_t>(n);
  *pos += *len;
  return true;
}

}  // namespace

bool decodeEnvelopeInPlace(std::string& raw, DecodedEnvelope* out) {
  // The wire tags of typeName (1), nonce (2), data (3) and responseNonce (4).
  constexpr uint8_t kTypeNameTag = 0x0a, kNonceTag = 0x10, kDataTag = 0x1a, kResponseNonceTag = 0x20;
  const std::string_view v(raw);
  size_t pos = 0;
  size_t typeOff = 0, typeLen = 0, dataOff = 0, dataLen = 0;
  uint64_t nonce = 0, responseNonce = 0;
  while (pos < v.size()) {
    // A later occurrence of a field replaces an earlier one, as protobuf reads it.
    switch (static_cast<uint8_t>(v[pos++])) {
      case kTypeNameTag:
        if (!readDelimited(v, &pos, &typeOff, &typeLen)) return false;
        // Every occurrence must be valid UTF-8, also one a later one
        // replaces; ASCII is, anything else is for protobuf to judge.
        if (const auto name = v.substr(typeOff, typeLen);
            std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<uint8_t>(ch) >= 0x80; })) {
          return false;
        }
        break;
      case kNonceTag:
        if (!readVarint(v, &pos, 10, &nonce)) return false;
        break;
      case kDataTag:
        if (!readDelimited(v, &pos, &dataOff, &dataLen)) return false;
        break;
      case kResponseNonceTag:
        if (!readVarint(v, &pos, 10, &responseNonce)) return false;
        break;
      default:
        return false;  // unknown fields, other encodings: protobuf decides
    }
  }
  out->typeName.assign(v.substr(typeOff, typeLen));
  out->nonce = static_cast<int32_t>(static_cast<uint32_t>(nonce));  // int32 keeps the low 32 bits
  out->responseNonce = static_cast<int32_t>(static_cast<uint32_t>(responseNonce));
  if (dataLen >= raw.size() / 2) {
    // The data is most of the frame: it keeps the frame's buffer.
    if (dataOff > 0) std::memmove(raw.data(), raw.data() + dataOff, dataLen);
    raw.resize(dataLen);
    out->data = std::move(raw);
  } else {
    out->data.assign(v.substr(dataOff, dataLen));
  }
  return true;
}

size_t Transport::WritePackets(std::span<const quarn::PacketBase* const> packets, std::optional<base::Error>* err) {
  for (size_t i = 0; i < packets.size(); ++i) {
    base::Status st = WritePacket(*packets[i]);
    if (!st.ok()) {
      *err = st.error();
      return i;
    }
  }
  return packets.size();
}

// ---------------------------------------------------------------------------
// Set-up and naming.

Communicator::Communicator() = default;

Communicator::~Communicator() { stopAndJoin(); }

bool Communicator::onReceiveThread() const { return tlsReceiverOf == this; }
bool Communicator::onWriterThread() const { return tlsWriterOf == this; }

void Communicator::Initialize(Transport* transport, ParserMap parserMap) {
  setUp(transport, std::move(parserMap));
  // The writer thread starts on first need (wakeWriterLocked): a lone
  // sender writes its own packets, and an idle link keeps one thread less.
  try {
    receiveThread_ = LinkThread(kReceiveStackSize, [this] {
      tlsReceiverOf = this;
      receiveLoop();
    });
  } catch (...) {
    // No receive thread: the link is finished before it started.
    isAlive_.store(false, std::memory_order_release);
    closed_.Raise();
    receiveDone_.Raise();
    throw;
  }
}

void Communicator::InitializeWithoutThreads(Transport* transport, ParserMap parserMap) {
  withoutThreads_ = true;
  setUp(transport, std::move(parserMap));
}

base::Status Communicator::DeliverFrameInline(std::string raw) {
  if (!withoutThreads_) throw base::UsageError("DeliverFrameInline needs a link set up without threads");
  if (!IsAlive()) return base::OkStatus();
  DecodedEnvelope env;
  if (!decodeEnvelopeInPlace(raw, &env)) {
    auto pb = decodePacketBase(raw);
    if (!pb.ok()) return pb.error();
    env.typeName = std::move(*pb->mutable_typename_());
    env.data = std::move(*pb->mutable_data());
    env.nonce = pb->nonce();
    env.responseNonce = pb->responsenonce();
  }
  if (env.responseNonce > 0) {
    handleResponse(env.typeName, env.data, env.responseNonce);
    return base::OkStatus();
  }
  inboundItem item{std::move(env.typeName), std::move(env.data), env.nonce, env.responseNonce};
  dispatchInbound(item);
  return base::OkStatus();
}

void Communicator::setUp(Transport* transport, ParserMap parserMap) {
  if (initialized_.load()) throw base::UsageError("Communicator is already initialized");
  // The built-in heartbeat parser replaces a caller's entry under the same name.
  parserMap[heartBeatName()] = ParserFor<quarn::HeartBeat>();

  NameMap<std::string> canonical;
  NameMap<std::string> shortClaims;
  for (const auto& [name, parser] : parserMap) {
    std::string_view shortName = getShortTypeName(name);
    auto it = shortClaims.find(shortName);
    if (it != shortClaims.end() && it->second != name) {
      throw base::UsageError(
          fmt::format("Duplicate alias mapping: {} maps to both {} and {}", shortName, it->second, name));
    }
    shortClaims.emplace(std::string(shortName), name);
  }
  for (const auto& [name, parser] : parserMap) {
    canonical[name] = name;
    canonical.emplace(std::string(getShortTypeName(name)), name);
  }
  NameMap<Parser> parsers;
  for (auto& [name, parser] : parserMap) parsers.emplace(name, std::move(parser));

  transport_ = transport;
  canonicalNameMap_ = std::move(canonical);
  parserMap_ = std::move(parsers);
  isAlive_.store(true, std::memory_order_release);
  initialized_.store(true);
}

std::string_view Communicator::canonicalize(std::string_view name) const {
  auto it = canonicalNameMap_.find(name);
  if (it != canonicalNameMap_.end()) return it->second;
  it = canonicalNameMap_.find(getShortTypeName(name));
  if (it != canonicalNameMap_.end()) return it->second;
  return name;
}

base::Result<MessagePtr> Communicator::parse(std::string_view typeName, std::string_view data) const {
  auto it = parserMap_.find(canonicalize(typeName));
  if (it == parserMap_.end()) {
    return base::Error(fmt::format("protobuf parser is not registered for type {}", typeName));
  }
  auto res = it->second(data);
  if (!res.ok()) return res.error();
  if (!*res) return ParseError(typeName);
  return MessagePtr(std::move(*res));
}

std::optional<size_t> Transport::TryWritePackets(std::span<const quarn::PacketBase* const>, bool*,
                                                std::optional<base::Error>*) {
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Listeners and handlers.

void Communicator::AddListener(const std::string& typeName, Listener fn) {
  std::string canon(canonicalize(typeName));
  base::WriterLock lk(mu_);
  if (reqHandlers_.contains(canon)) {
    throw base::UsageError(fmt::format("type {} is already registered with AddRequestListener", typeName));
  }
  if (inlineHandlers_.contains(canon)) {
    throw base::UsageError(fmt::format("type {} is already registered with AddInlineListener", typeName));
  }
  auto& list = handlers_[canon];
  auto next = std::make_shared<std::vector<Listener>>();
  if (list) *next = *list;
  next->push_back(std::move(fn));
  list = std::move(next);
}

void Communicator::AddRequestListener(const std::string& typeName, RequestListener fn) {
  std::string canon(canonicalize(typeName));
  base::WriterLock lk(mu_);
  auto it = handlers_.find(canon);
  if (it != handlers_.end() && it->second && !it->second->empty()) {
    throw base::UsageError(fmt::format("type {} is already registered with AddListener", typeName));
  }
  if (reqHandlers_.contains(canon)) {
    throw base::UsageError(fmt::format("type {} is already registered with AddRequestListener", typeName));
  }
  if (inlineHandlers_.contains(canon)) {
    throw base::UsageError(fmt::format("type {} is already registered with AddInlineListener", typeName));
  }
  reqHandlers_.emplace(std::move(canon), std::make_shared<const RequestListener>(std::move(fn)));
}

void Communicator::AddInlineListener(const std::string& typeName, Listener fn) {
  std::string canon(canonicalize(typeName));
  base::WriterLock lk(mu_);
  if (reqHandlers_.contains(canon)) {
    throw base::UsageError(fmt::format("type {} is already registered with AddRequestListener", typeName));
  }
  if (auto it = handlers_.find(canon); it != handlers_.end() && it->second && !it->second->empty()) {
    throw base::UsageError(fmt::format("type {} is already registered with AddListener", typeName));
  }
  auto& list = inlineHandlers_[canon];
  auto next = std::make_shared<std::vector<Listener>>();
  if (list) *next = *list;
  next->push_back(std::move(fn));
  list = std::move(next);
  hasInline_.store(true, std::memory_order_release);
}

void Communicator::RemoveListeners(const std::string& typeName) {
  std::string canon(canonicalize(typeName));
  ListenerList drop;  // destroyed outside the lock
  base::WriterLock lk(mu_);
  auto it = handlers_.find(canon);
  if (it == handlers_.end()) return;
  drop = std::move(it->second);
  handlers_.erase(it);
}

void Communicator::SetWriteErrorHandler(ErrorHandler fn) {
  auto next = fn ? std::make_shared<const ErrorHandler>(std::move(fn)) : nullptr;
  base::WriterLock lk(mu_);
  writeErrHandler_.swap(next);
}

void Communicator::SetFrameErrorHandler(ErrorHandler fn) {
  auto next = fn ? std::make_shared<const ErrorHandler>(std::move(fn)) : nullptr;
  base::WriterLock lk(mu_);
  frameErrHandler_.swap(next);
}

void Communicator::onFrameError(const base::Error& err) {
  std::shared_ptr<const ErrorHandler> h;
  {
    base::ReaderLock lk(mu_);
    h = frameErrHandler_;
  }
  if (h) (*h)(err);
}

void Communicator::reportWriteError(const base::Error& err) {
  std::shared_ptr<const ErrorHandler> h;
  {
    base::ReaderLock lk(mu_);
    h = writeErrHandler_;
  }
  if (h) (*h)(err);
}

// ---------------------------------------------------------------------------
// Sending.

base::Result<int32_t> Communicator::nextNonce() {
  for (int64_t attempt = 0; attempt < kMaxNonce; ++attempt) {
    int32_t v = nonce_.load(std::memory_order_relaxed);
    int32_t next;
    do {
      next = v >= kMaxNonce || v < 0 ? 1 : v + 1;
    } while (!nonce_.compare_exchange_weak(v, next, std::memory_order_relaxed));
    // With no request pending (the usual case) no nonce can be taken.
    if (pendingCount_.load(std::memory_order_acquire) == 0) return next;
    base::ReaderLock lk(mu_);
    if (!pendingRequests_.contains(next)) return next;
  }
  return base::Error("no available nonce: all positive int32 nonces are pending");
}

base::Status Communicator::Send(const google::protobuf::Message& m) {
  if (!IsAlive()) return ErrNotConnected;
  quarn::PacketBase b;
  if (!m.SerializeToString(b.mutable_data())) return serializeError(m.GetDescriptor()->full_name());
  auto nonce = nextNonce();
  if (!nonce.ok()) return nonce.error();
  b.set_typename_(m.GetDescriptor()->full_name());
  b.set_nonce(*nonce);
  return QueuePacket(std::move(b));
}

void Communicator::SendAsync(const google::protobuf::Message& m, std::function<void(const base::Status&)> done) {
  if (!IsAlive()) {
    done(ErrNotConnected);
    return;
  }
  auto b = Envelope(m);
  if (!b.ok()) {
    done(b.error());
    return;
  }
  queuePacketAsync(std::move(*b), std::move(done));
}

base::Result<quarn::PacketBase> Communicator::Envelope(const google::protobuf::Message& m) {
  quarn::PacketBase b;
  if (!m.SerializeToString(b.mutable_data())) return serializeError(m.GetDescriptor()->full_name());
  auto nonce = nextNonce();
  if (!nonce.ok()) return nonce.error();
  b.set_typename_(m.GetDescriptor()->full_name());
  b.set_nonce(*nonce);
  return b;
}

void Communicator::SendEnvelopesAsync(std::vector<PendingEnvelope> envelopes) {
  if (envelopes.empty()) return;
  std::vector<QueuedPtr> packets;
  packets.reserve(envelopes.size());
  for (auto& [b, done] : envelopes) {
    auto p = std::make_shared<queuedPacket>();
    p->base = std::move(b);
    p->onDone = std::move(done);
    packets.push_back(std::move(p));
  }
  if (!IsAlive()) {
    for (auto& p : packets) {
      if (p->onDone) p->onDone(ErrNotConnected);
    }
    return;
  }
  queueAsync(packets);
}

base::Status Communicator::QueuePacket(quarn::PacketBase base) {
  auto p = std::make_shared<queuedPacket>();
  p->base = std::move(base);
  return queueAndWait(p);
}

std::vector<Communicator::QueuedPtr> Communicator::takeBatchLocked() {
  std::vector<QueuedPtr> batch;
  batch.reserve(writeQueue_.size());
  while (!writeQueue_.empty()) {
    batch.push_back(std::move(writeQueue_.front()));
    writeQueue_.pop_front();
  }
  if (roomWaiters_ > 0) roomCv_.notify_all();  // the queue has room again
  inFlight_ = batch;
  return batch;
}

std::vector<base::Error> Communicator::writeBatch(const std::vector<QueuedPtr>& batch) {
  size_t failedFrom = 0;
  if (!brokenErr_) {
    std::vector<const quarn::PacketBase*> packets;
    packets.reserve(batch.size());
    for (const auto& p : batch) packets.push_back(&p->base);
    std::optional<base::Error> err;
    failedFrom = std::min(transport_->WritePackets(packets, &err), packets.size());
    if (failedFrom < packets.size() || (packets.empty() && err)) brokenErr_ = err ? *err : base::Error("write failed");
    // Only the carried rest of an earlier frame was written, and that failed.
    if (packets.empty() && err) return {*err};
  }
  std::vector<base::Error> errs;
  if (!brokenErr_) return errs;
  errs.reserve(batch.size() - failedFrom);
  for (size_t i = failedFrom; i < batch.size(); ++i) {
    batch[i]->err = *brokenErr_;
    errs.push_back(*brokenErr_);
  }
  return errs;
}

void Communicator::queueWriteErrorsLocked(std::vector<base::Error>& errs) {
  for (auto& e : errs) writeErrs_.push_back(std::move(e));
  errs.clear();
}

void Communicator::completeBatchLocked() {
  inFlight_.clear();
  writing_ = false;
}

void Communicator::wakeWriterLocked() {
  if (writerStarted_) {
    writerCv_.notify_one();
    return;
  }
  if (writerStopped_) return;
  try {
    writerThread_ = LinkThread(kWriterStackSize, [this] {
      tlsWriterOf = this;
      writeLoop();
    });
    writerStarted_ = true;
  } catch (const std::system_error&) {
    // Out of threads: the sender that found the queue keeps writing it
    // (queueAndWait), and the next call tries again.
  }
}

void Communicator::finishBatch(const std::vector<QueuedPtr>& batch) {
  for (const auto& p : batch) p->state.Settle(kWritten);
  for (const auto& p : batch) {
    if (p->onDone) {
      p->onDone(p->err ? base::Status(*p->err) : base::OkStatus());
      p->onDone = nullptr;
    }
  }
}

base::Status Communicator::queueAndWait(const QueuedPtr& p) {
  auto outcome = [&p]() -> base::Status { return p->err ? base::Status(*p->err) : base::OkStatus(); };
  base::MutexLock lk(wmu_);
  if (receiveDone_.Raised()) return ErrNotConnected;
  // A full queue makes the sender wait, never fail.
  while (writeQueue_.size() >= kLinkQueueCapacity) {
    ++roomWaiters_;
    roomCv_.wait(lk.Native());
    --roomWaiters_;
    if (receiveDone_.Raised()) return ErrNotConnected;
  }
  writeQueue_.push_back(p);
  if (!writing_) {
    // Nobody is writing: write what is queued (this packet last) on this
    // thread rather than waking the writer thread. Then write a few batches
    // that other senders queue meanwhile (their frames leave in one writev
    // each and nobody has to wake the writer thread), and go on for as long
    // as no writer thread can be had.
    for (int round = 0; writeOneBatch(lk.Native()); ++round) {
      if (round >= kCombineRounds && (writerStarted_ || writerStopped_)) break;
    }
    if (!writing_ && (!writeQueue_.empty() || flushCarry_)) wakeWriterLocked();
    std::vector<base::Error> reportHere;
    if (!writeErrs_.empty()) {
      // The write error handler runs on the writer thread (it closes the
      // link, which is best not done on a listener's thread).
      wakeWriterLocked();
      if (!writerStarted_) {
        // No writer thread to be had: report them here.
        reportHere.assign(std::make_move_iterator(writeErrs_.begin()), std::make_move_iterator(writeErrs_.end()));
        writeErrs_.clear();
      }
    }
    lk.Unlock();
    for (const auto& e : reportHere) {
      if (!closed_.Raised()) reportWriteError(e);
    }
    return outcome();
  }
  // Someone else writes it and wakes this thread when it is done.
  lk.Unlock();
  if (p->state.Wait() == kWritten) return outcome();
  // The receive thread finished first; the packet may still be written by
  // the writer's final drain.
  return ErrNotConnected;
}

void Communicator::queuePacketAsync(quarn::PacketBase base, std::function<void(const base::Status&)> done) {
  auto p = std::make_shared<queuedPacket>();
  p->base = std::move(base);
  p->onDone = std::move(done);
  queueAsync({&p, 1});
}

void Communicator::queueAsync(std::span<QueuedPtr> packets) {
  base::MutexLock lk(wmu_);
  if (receiveDone_.Raised()) {
    lk.Unlock();
    for (auto& p : packets) {
      if (p->onDone) p->onDone(ErrNotConnected);
    }
    return;
  }
  for (auto& p : packets) writeQueue_.push_back(std::move(p));
  if (writing_) return;
  if (!tryWriteNow(lk.Native())) wakeWriterLocked();
}

bool Communicator::tryWriteNow(std::unique_lock<std::mutex>& lk) {
  if (noWriteNow_ || writing_ || flushCarry_ || writeQueue_.empty() || !writeErrs_.empty()) return false;
  writing_ = true;
  std::vector<QueuedPtr> batch = takeBatchLocked();
  lk.unlock();
  std::vector<const quarn::PacketBase*> packets;
  packets.reserve(batch.size());
  for (const auto& p : batch) packets.push_back(&p->base);
  std::optional<size_t> taken;
  bool carried = false;
  std::optional<base::Error> err;
  std::vector<base::Error> errs;
  if (brokenErr_) {
    errs = writeBatch(batch);  // a broken stream: fails them all, writes nothing
    taken = batch.size();
  } else {
    taken = transport_->TryWritePackets(packets, &carried, &err);
    if (taken && err) {
      // The stream broke: the rest of the batch fails with its error.
      brokenErr_ = *err;
      for (size_t i = *taken; i < batch.size(); ++i) {
        batch[i]->err = *err;
        errs.push_back(*err);
      }
      taken = batch.size();
    }
  }
  const bool report = !closed_.Raised();
  lk.lock();
  if (!taken) {
    noWriteNow_ = true;
    taken = 0;
  }
  // What the transport did not take leaves first, before later packets.
  writeQueue_.insert(writeQueue_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(*taken), batch.end());
  batch.resize(*taken);
  completeBatchLocked();
  if (carried) flushCarry_ = true;
  if (report) queueWriteErrorsLocked(errs);
  if (!writeQueue_.empty() || flushCarry_ || !writeErrs_.empty()) wakeWriterLocked();
  lk.unlock();
  finishBatch(batch);
  lk.lock();
  return true;
}

bool Communicator::writeOneBatch(std::unique_lock<std::mutex>& lk) {
  if (writing_ || (writeQueue_.empty() && !flushCarry_)) return false;
  writing_ = true;
  flushCarry_ = false;  // WritePackets writes the carried rest first
  std::vector<QueuedPtr> batch = takeBatchLocked();
  lk.unlock();
  std::vector<base::Error> errs = writeBatch(batch);
  // A write that failed because the link is closing is not reported.
  const bool report = !closed_.Raised();
  lk.lock();
  completeBatchLocked();
  if (report) queueWriteErrorsLocked(errs);
  lk.unlock();
  finishBatch(batch);
  lk.lock();
  return true;
}

void Communicator::writeLoop() {
  base::MutexLock lk(wmu_);
  // Normal operation: write, and report write errors to the handler.
  while (!closed_.Raised()) {
    if (!writeErrs_.empty()) {
      // Each failed write reaches the handler, in order.
      base::Error err = std::move(writeErrs_.front());
      writeErrs_.pop_front();
      lk.Unlock();
      if (!closed_.Raised()) reportWriteError(err);
      lk.Lock();
      continue;
    }
    if (writeOneBatch(lk.Native())) continue;
    writerCv_.wait(lk.Native());
  }
  // Closing: keep writing until the receive thread has finished (its
  // listeners may still send), then write what is left and end.
  while (!receiveDone_.Raised()) {
    if (writeOneBatch(lk.Native())) continue;
    writerCv_.wait(lk.Native());
  }
  while (!writeQueue_.empty() || flushCarry_) {
    if (writeOneBatch(lk.Native())) continue;
    writerCv_.wait(lk.Native());  // a sender is writing; it hands the rest over
  }
  writeErrs_.clear();
}

bool Communicator::waitServicingWrites(const base::Signal& sig) {
  if (sig.Raised()) return true;
  if (onReceiveThread()) return false;
  if (!onWriterThread()) {
    sig.Wait();
    return true;
  }
  base::MutexLock lk(wmu_);
  while (!sig.Raised()) {
    if (writeOneBatch(lk.Native())) continue;
    writerCv_.wait_for(lk.Native(), std::chrono::milliseconds(2));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Requests.

bool Communicator::pendingRequest::deliver(MessagePtr m, std::optional<base::Error> e) {
  std::lock_guard lk(mu);
  if (abandoned || ready.load(std::memory_order_relaxed)) return false;
  msg = std::move(m);
  err = std::move(e);
  ready.store(true, std::memory_order_release);
  if (sleeping) cv.notify_one();
  return true;
}

void Communicator::pendingRequest::wake() {
  std::lock_guard lk(mu);
  if (sleeping) cv.notify_one();
}

Communicator::PendingPtr Communicator::removePending(int32_t nonce, const PendingPtr& expected) {
  base::WriterLock lk(mu_);
  auto it = pendingRequests_.find(nonce);
  if (it == pendingRequests_.end()) return nullptr;
  if (expected && it->second != expected) return nullptr;
  PendingPtr p = std::move(it->second);
  pendingRequests_.erase(it);
  pendingCount_.fetch_sub(1, std::memory_order_release);
  return p;
}

Communicator::PendingPtr Communicator::findPending(int32_t nonce) const {
  base::ReaderLock lk(mu_);
  auto it = pendingRequests_.find(nonce);
  return it == pendingRequests_.end() ? nullptr : it->second;
}

base::Result<MessagePtr> Communicator::SendRequest(const google::protobuf::Message& req,
                                                   const google::protobuf::Message& resType,
                                                   std::chrono::nanoseconds timeout) {
  if (!IsAlive()) return ErrNotConnected;
  auto nonce = nextNonce();
  if (!nonce.ok()) return nonce.error();
  auto p = std::make_shared<pendingRequest>();
  p->expectedTypeName = resType.GetDescriptor()->full_name();
  {
    // Registered before anything is sent: an immediate response finds it.
    base::WriterLock lk(mu_);
    pendingRequests_[*nonce] = p;
    pendingCount_.fetch_add(1, std::memory_order_release);
  }
  quarn::PacketBase b;
  if (!req.SerializeToString(b.mutable_data())) {
    removePending(*nonce, p);
    return serializeError(req.GetDescriptor()->full_name());
  }
  b.set_typename_(req.GetDescriptor()->full_name());
  b.set_nonce(*nonce);
  base::Status st = QueuePacket(std::move(b));
  if (!st.ok()) {
    removePending(*nonce, p);
    return st.error();
  }

  const auto deadline = base::DeadlineAfter(timeout.count() > 0 ? timeout : kDefaultRequestTimeout);
  return awaitResponse(*nonce, p, deadline, /*spin=*/true);
}

base::Result<std::unique_ptr<Communicator::OutstandingRequest>> Communicator::StartRequest(
    const google::protobuf::Message& req, const google::protobuf::Message& resType) {
  if (!IsAlive()) return ErrNotConnected;
  auto nonce = nextNonce();
  if (!nonce.ok()) return nonce.error();
  auto p = std::make_shared<pendingRequest>();
  p->expectedTypeName = resType.GetDescriptor()->full_name();
  quarn::PacketBase b;
  if (!req.SerializeToString(b.mutable_data())) return serializeError(req.GetDescriptor()->full_name());
  b.set_typename_(req.GetDescriptor()->full_name());
  b.set_nonce(*nonce);
  {
    // Registered before anything is sent: an immediate response finds it.
    base::WriterLock lk(mu_);
    pendingRequests_[*nonce] = p;
    pendingCount_.fetch_add(1, std::memory_order_release);
  }
  std::unique_ptr<OutstandingRequest> out(new OutstandingRequest(this, *nonce, p));
  // A write that fails settles the request with its error (unless the
  // response or the close came first).
  queuePacketAsync(std::move(b), [p](const base::Status& st) {
    if (!st.ok()) p->deliver(nullptr, st.error());
  });
  return out;
}

Communicator::OutstandingRequest::~OutstandingRequest() {
  if (waited_) return;
  {
    std::lock_guard lk(p_->mu);
    p_->abandoned = true;
  }
  c_->removePending(nonce_, p_);
}

base::Result<MessagePtr> Communicator::OutstandingRequest::Wait(std::chrono::steady_clock::time_point deadline) {
  waited_ = true;
  auto res = c_->awaitResponse(nonce_, p_, deadline, /*spin=*/false);
  // Settled by a failed write, the entry may still be in the table.
  c_->removePending(nonce_, p_);
  return res;
}

base::Result<MessagePtr> Communicator::awaitResponse(int32_t nonce, const PendingPtr& p,
                                                     std::chrono::steady_clock::time_point deadline, bool spin) {
  auto result = [&]() -> base::Result<MessagePtr> {
    if (p->err) return *p->err;
    return p->msg;
  };
  // Spin briefly: the response often arrives sooner than a sleep and wake-up.
  if (spin) spinBriefly([&] { return p->ready.load(std::memory_order_acquire) || closed_.Raised(); });
  if (p->ready.load(std::memory_order_acquire)) return result();

  std::unique_lock lk(p->mu);
  while (!p->ready.load(std::memory_order_acquire)) {
    // The close and the time-out end the wait whatever a delivery is doing:
    // abandoning the slot under its lock makes a later delivery drop its result.
    std::optional<base::Error> end;
    if (closed_.Raised()) {
      end = ErrNotConnected;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      end = base::Error(fmt::format("request timeout for nonce {}", nonce));
    }
    if (end) {
      p->abandoned = true;
      lk.unlock();
      removePending(nonce, p);
      return *end;
    }
    p->sleeping = true;
    p->cv.wait_until(lk, deadline);
    p->sleeping = false;
  }
  lk.unlock();
  return result();
}

void Communicator::handleResponse(std::string_view typeName, std::string_view data, int32_t responseNonce) {
  PendingPtr p = findPending(responseNonce);
  if (!p) return;  // unknown, timed out or cancelled: dropped
  std::string_view expected = canonicalize(p->expectedTypeName);
  std::string_view got = canonicalize(typeName);
  if (expected != got) {
    p->deliver(nullptr, base::Error(fmt::format("response type mismatch for nonce {}: expected {}, got {}",
                                                responseNonce, expected, typeName)));
  } else if (auto msg = parse(typeName, data); !msg.ok()) {
    p->deliver(nullptr, msg.error());
  } else {
    p->deliver(std::move(*msg), std::nullopt);
  }
  // Only now leaves the table: until here a shutdown could still wake the
  // requester (it returns at once, and this result is dropped).
  removePending(responseNonce, p);
}

void Communicator::cancelPendingRequests() {
  std::unordered_map<int32_t, PendingPtr> pending;
  {
    base::WriterLock lk(mu_);
    pending.swap(pendingRequests_);
    pendingCount_.store(0, std::memory_order_release);
  }
  for (auto& [nonce, p] : pending) p->deliver(nullptr, ErrNotConnected);
}

namespace internal {

void sendTypedResponse(Communicator& c, const google::protobuf::Message& res, int32_t requestNonce) {
  if (c.receiveDone_.Raised()) return;
  quarn::PacketBase b;
  if (!res.SerializeToString(b.mutable_data())) return;
  auto nonce = c.nextNonce();
  if (!nonce.ok()) return;
  b.set_typename_(res.GetDescriptor()->full_name());
  b.set_nonce(*nonce);
  b.set_responsenonce(requestNonce);
  (void)c.QueuePacket(std::move(b));
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Receiving.

base::Status Communicator::OnReceivedFrame(std::string raw) {
  if (!IsAlive()) return base::OkStatus();
  if (hasGateway_.load(std::memory_order_acquire)) {
    std::shared_ptr<InboundGateway> gw;
    {
      base::ReaderLock lk(mu_);
      gw = gateway_;
    }
    if (gw) {
      const int64_t seq = frameSeq_.fetch_add(1, std::memory_order_relaxed) + 1;
      gw->Submit(InboundFrame{seq, std::move(raw)});
      return base::OkStatus();
    }
  }
  DecodedEnvelope env;
  if (decodeEnvelopeInPlace(raw, &env)) {
    OnReceivedData(std::move(env.typeName), std::move(env.data), env.nonce, env.responseNonce);
    return base::OkStatus();
  }
  auto pb = decodePacketBase(raw);
  if (!pb.ok()) return pb.error();
  raw.clear();
  raw.shrink_to_fit();
  OnReceivedData(std::move(*pb->mutable_typename_()), std::move(*pb->mutable_data()), pb->nonce(),
                 pb->responsenonce());
  return base::OkStatus();
}

base::Status Communicator::OnReceivedFrameWithoutWaiting(std::string raw, bool* held) {
  *held = false;
  if (!IsAlive()) return base::OkStatus();
  if (hasGateway_.load(std::memory_order_acquire)) return OnReceivedFrame(std::move(raw));
  DecodedEnvelope env;
  std::string typeName;
  std::string data;
  int32_t nonce = 0;
  int32_t responseNonce = 0;
  if (decodeEnvelopeInPlace(raw, &env)) {
    typeName = std::move(env.typeName);
    data = std::move(env.data);
    nonce = env.nonce;
    responseNonce = env.responseNonce;
  } else {
    auto pb = decodePacketBase(raw);
    if (!pb.ok()) return pb.error();
    typeName = std::move(*pb->mutable_typename_());
    data = std::move(*pb->mutable_data());
    nonce = pb->nonce();
    responseNonce = pb->responsenonce();
  }
  if (responseNonce > 0) {
    handleResponse(typeName, data, responseNonce);
    return base::OkStatus();
  }
  if (hasInline_.load(std::memory_order_acquire) && deliverInline(typeName, data)) return base::OkStatus();
  inboundItem item{std::move(typeName), std::move(data), nonce, responseNonce};
  if (inboundQueue_.TryOffer(item) == base::ChanStatus::kFull) {
    heldInbound_ = std::move(item);
    *held = true;
  }
  return base::OkStatus();
}

void Communicator::QueueHeldInbound() {
  if (!heldInbound_) return;
  inboundItem item = std::move(*heldInbound_);
  heldInbound_.reset();
  if (!IsAlive()) return;
  (void)inboundQueue_.Offer(item, {closed_.Token()});
}

void Communicator::OnReceivedData(std::string typeName, std::string data, int32_t incomingNonce,
                                  int32_t responseNonce) {
  if (responseNonce > 0) {
    handleResponse(typeName, data, responseNonce);
    return;
  }
  if (hasInline_.load(std::memory_order_acquire) && deliverInline(typeName, data)) return;
  EnqueueInbound(std::move(typeName), std::move(data), incomingNonce, responseNonce);
}

void Communicator::EnqueueInbound(std::string typeName, std::string data, int32_t incomingNonce,
                                  int32_t responseNonce) {
  if (!IsAlive()) return;
  inboundItem item{std::move(typeName), std::move(data), incomingNonce, responseNonce};
  // Waits while the queue is full (back-pressure to the reader); dropped
  // when the link closes meanwhile.
  (void)inboundQueue_.Offer(item, {closed_.Token()});
}

bool Communicator::deliverInline(const std::string& typeName, const std::string& data) {
  ListenerList inl;
  {
    base::ReaderLock lk(mu_);
    auto it = inlineHandlers_.find(canonicalize(typeName));
    if (it == inlineHandlers_.end()) return false;
    inl = it->second;
  }
  if (!IsAlive() || !inl || inl->empty()) return true;
  auto msg = parse(typeName, data);
  if (!msg.ok()) return true;  // unparsable: dropped, as on the receive thread
  for (const auto& fn : *inl) fn(*msg);
  return true;
}

bool Communicator::takeInbound(inboundItem& out) {
  if (closed_.Raised()) return false;
  if (inboundQueue_.TryTake(out) == base::ChanStatus::kOk) return true;
  bool taken = false;
  spinBriefly([&] {
    if (closed_.Raised()) return true;
    taken = inboundQueue_.TryTake(out) == base::ChanStatus::kOk;
    return taken;
  });
  if (taken) return true;
  if (closed_.Raised()) return false;
  if (inboundQueue_.Take(out, {closed_.Token()}) != base::ChanStatus::kOk) return false;
  return true;
}

void Communicator::receiveLoop() {
  inboundItem item;
  while (takeInbound(item)) dispatchInbound(item);
  if (drainOnClose_.load(std::memory_order_acquire)) {
    while (inboundQueue_.TryTake(item) == base::ChanStatus::kOk) dispatchInbound(item);
  }
  finishReceiving();
}

void Communicator::finishReceiving() {
  if (!receiveDone_.Raise()) return;
  base::MutexLock lk(wmu_);
  writerCv_.notify_all();
  roomCv_.notify_all();
  // Senders still waiting for their packet stop waiting.
  auto abandon = [](const QueuedPtr& p) { p->state.Settle(kAbandoned); };
  for (const auto& p : writeQueue_) abandon(p);
  for (const auto& p : inFlight_) abandon(p);
}

void Communicator::dispatchInbound(inboundItem& item) {
  std::string_view canon = canonicalize(item.typeName);
  RequestListenerPtr req;
  ListenerList plain;
  {
    base::ReaderLock lk(mu_);
    if (auto it = reqHandlers_.find(canon); it != reqHandlers_.end()) req = it->second;
    if (!req) {
      if (auto it = handlers_.find(canon); it != handlers_.end()) plain = it->second;
    }
  }
  if (req) {
    auto msg = parse(item.typeName, item.data);
    if (!msg.ok()) return;  // unparsable: dropped
    (*req)(*msg, item.incomingNonce);
    return;
  }
  if (!plain || plain->empty()) return;  // nobody listens: not even parsed
  auto msg = parse(item.typeName, item.data);
  if (!msg.ok()) return;
  for (const auto& fn : *plain) fn(*msg);
}

// ---------------------------------------------------------------------------
// Gateway.

void Communicator::EnableInboundGateway(int workers, int queueSize) {
  auto gw = newWorkerGateway(
      workers, queueSize, decodePacketBase,
      [this](DecodedFrame f) {
        OnReceivedData(std::move(f.TypeName), std::move(f.Data), f.IncomingNonce, f.ResponseNonce);
      },
      [this](const base::Error& err) { onFrameError(err); });
  AttachInboundGateway(std::move(gw));
}

void Communicator::AttachInboundGateway(std::shared_ptr<InboundGateway> gateway) {
  base::WriterLock lk(mu_);
  // A replaced gateway is kept (not closed) until the link is destroyed.
  if (gateway_) retiredGateways_.push_back(std::move(gateway_));
  gateway_ = std::move(gateway);
  hasGateway_.store(gateway_ != nullptr, std::memory_order_release);
}

void Communicator::closeGateway() {
  std::shared_ptr<InboundGateway> gw;
  {
    base::WriterLock lk(mu_);
    gw = gateway_;
    if (gw) retiredGateways_.push_back(std::move(gateway_));
    gateway_.reset();
    hasGateway_.store(false, std::memory_order_release);
  }
  if (gw) gw->Close();
}

// ---------------------------------------------------------------------------
// Shutdown.

void Communicator::shutdown() {
  isAlive_.store(false, std::memory_order_release);
  if (!closed_.Raise()) return;
  {
    base::MutexLock lk(wmu_);
    writerCv_.notify_all();
  }
  // Wake requesters waiting for a response: they return ErrNotConnected.
  std::vector<PendingPtr> waiting;
  {
    base::ReaderLock lk(mu_);
    waiting.reserve(pendingRequests_.size());
    for (const auto& [nonce, p] : pendingRequests_) waiting.push_back(p);
  }
  for (const auto& p : waiting) p->wake();
}

void Communicator::beginShutdown() {
  if (!initialized_.load()) {
    isAlive_.store(false);
    closed_.Raise();
    return;
  }
  shutdown();
  closeGateway();
}

void Communicator::shutdownAndWait(bool drain) {
  if (!initialized_.load()) {
    isAlive_.store(false);
    closed_.Raise();
    return;
  }
  drainOnClose_.store(drain, std::memory_order_release);
  shutdown();
  closeGateway();
  if (withoutThreads_) finishReceiving();  // no receive thread does it
  waitServicingWrites(receiveDone_);
  cancelPendingRequests();
}

void Communicator::Close() { shutdownAndWait(/*drain=*/true); }

void Communicator::ForceShutdown() { shutdownAndWait(/*drain=*/false); }

void Communicator::stopAndJoin() {
  if (joined_.exchange(true)) return;
  if (initialized_.load()) {
    shutdownAndWait(/*drain=*/false);
    LinkThread writer;
    {
      base::MutexLock lk(wmu_);
      writerStopped_ = true;
      writer = std::move(writerThread_);
    }
    writer.join();
    receiveThread_.join();
    // Packets still queued had no writer thread to be had: they were never
    // written, and their callbacks learn it now.
    std::vector<QueuedPtr> left;
    {
      base::MutexLock lk(wmu_);
      left.assign(std::make_move_iterator(writeQueue_.begin()), std::make_move_iterator(writeQueue_.end()));
      writeQueue_.clear();
    }
    for (const auto& p : left) p->err = ErrNotConnected;
    finishBatch(left);
  }
  std::vector<std::shared_ptr<InboundGateway>> gateways;
  {
    base::WriterLock lk(mu_);
    gateways.swap(retiredGateways_);
    if (gateway_) gateways.push_back(std::move(gateway_));
    hasGateway_.store(false);
  }
  for (auto& gw : gateways) gw->Close();
  gateways.clear();  // joins their threads
}

}  // namespace orvex::link

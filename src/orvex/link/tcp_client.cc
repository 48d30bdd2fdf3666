#include "orvex/link/tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include "orvex/base/notify_batch.h"
#include "orvex/base/thread_cache.h"
#include "orvex/link/frame_cutter.h"

namespace orvex::link {
namespace {

// Whole seconds as a duration; absurdly large values are capped far beyond
// any real use instead of overflowing.
std::chrono::nanoseconds secondsToDuration(int64_t sec) {
  constexpr int64_t kMaxSec = int64_t{1} << 32;
  return std::chrono::seconds(std::clamp<int64_t>(sec, -kMaxSec, kMaxSec));
}

void putBigEndian32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getBigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void setNoDelay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails harmlessly on a socketpair
}

}  // namespace

TcpClient::TcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec)
    : baseClient<TcpClient>(secondsToDuration(intervalSec), secondsToDuration(waitSec)), conn_(std::move(conn)) {}

TcpClient::~TcpClient() {
  closeForDestroy();
  stopAndJoin();
  // A turn running on the loop holds the client: none runs now, and the
  // ones armed find it gone.
  if (watch_) watch_->Cancel();
  readerThread_.join();
}

void TcpClient::destroy(TcpClient* c) {
  // A link thread (or a link's timer callback) cannot wait for the link's
  // threads, one of which may be itself: the reaper destroys it instead.
  if (OnLinkThread()) {
    ReapLater([c] { delete c; });
  } else {
    delete c;
  }
}

std::shared_ptr<TcpClient> TcpClient::create(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                             ParserMap parserMap) {
  // 1. The client, its heartbeat settings, self reference and close hook.
  TcpClient* raw = new TcpClient(std::move(conn), intervalSec, waitSec);
  std::shared_ptr<TcpClient> c(raw, &TcpClient::destroy);
  c->setSelf(c);
  c->setDoClose([raw] { return raw->conn_->Close(); });
  // 2. The Communicator, with the client as its transport.
  c->Initialize(raw, std::move(parserMap));
  // 3. A failed write closes the link.
  c->SetWriteErrorHandler([raw](const base::Error& err) { (void)raw->closeWithInfo("write_error", err); });
  // 4. So does a frame the inbound gateway cannot decode.
  c->SetFrameErrorHandler([raw](const base::Error& err) { (void)raw->closeWithInfo("tcp_packet_parse_error", err); });
  // 5. Heartbeats from the peer.
  c->AddListener(quarn::HeartBeat::descriptor()->full_name(), [raw](const MessagePtr&) { raw->onHeartBeat(); });
  return c;
}

std::shared_ptr<TcpClient> TcpClient::create(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap) {
  setNoDelay(fd);
  return create(std::make_unique<FdStream>(fd), intervalSec, waitSec, std::move(parserMap));
}

void TcpClient::start() {
  // 6. The reader: the loop's turns, or a thread.
  if (startOnLoop()) {
    sendHeartBeat();
    return;
  }
  try {
    readerThread_ = LinkThread(kReaderStackSize, [this] { readLoop(); });
  } catch (const std::system_error& e) {
    (void)closeWithInfo("tcp_read_header_error", base::Error(fmt::format("cannot start the reader: {}", e.what())));
    throw;
  }
  // 7. The heartbeat idle timer.
  sendHeartBeat();
}

std::shared_ptr<TcpClient> TcpClient::NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec,
                                                   int64_t waitSec, ParserMap parserMap, const SetupFn& setup) {
  std::shared_ptr<TcpClient> c = create(std::move(conn), intervalSec, waitSec, std::move(parserMap));
  if (setup) setup(c);
  c->start();
  return c;
}

std::shared_ptr<TcpClient> TcpClient::NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap,
                                                   const SetupFn& setup) {
  setNoDelay(fd);
  return NewTcpClient(std::make_unique<FdStream>(fd), intervalSec, waitSec, std::move(parserMap), setup);
}

std::shared_ptr<TcpClient> TcpClient::NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec,
                                                   int64_t waitSec, ParserMap parserMap) {
  return NewTcpClient(std::move(conn), intervalSec, waitSec, std::move(parserMap), nullptr);
}

std::shared_ptr<TcpClient> TcpClient::NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec,
                                                   ParserMap parserMap) {
  return NewTcpClient(fd, intervalSec, waitSec, std::move(parserMap), nullptr);
}

std::shared_ptr<TcpClient> NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                        ParserMap parserMap) {
  return TcpClient::NewTcpClient(std::move(conn), intervalSec, waitSec, std::move(parserMap));
}

std::shared_ptr<TcpClient> NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap) {
  return TcpClient::NewTcpClient(fd, intervalSec, waitSec, std::move(parserMap));
}

std::shared_ptr<TcpClient> NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                        ParserMap parserMap, const TcpClient::SetupFn& setup) {
  return TcpClient::NewTcpClient(std::move(conn), intervalSec, waitSec, std::move(parserMap), setup);
}

std::shared_ptr<TcpClient> NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap,
                                        const TcpClient::SetupFn& setup) {
  return TcpClient::NewTcpClient(fd, intervalSec, waitSec, std::move(parserMap), setup);
}

// ---------------------------------------------------------------------------
// Writing.

base::Status TcpClient::WritePacket(const quarn::PacketBase& packet) {
  const quarn::PacketBase* one[] = {&packet};
  std::optional<base::Error> err;
  if (WritePackets(one, &err) == 1) return base::OkStatus();
  return err ? *err : base::Error("write failed");
}

namespace {

// FrameGather collects a batch of frames as a gather list for one writev:
// small pieces are copied into blocks it owns, while large byte fields stay
// where they are and are only referenced (protobuf's aliased writes), so a big
// payload is never copied before the write. The envelopes must outlive it.
class FrameGather final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  bool Next(void** data, int* size) override {
    if (blocks_.empty() || used_ == kBlockSize) {
      // Not zeroed: the serializer writes every byte that is sent.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
      used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    const size_t n = kBlockSize - used_;
    iov_.push_back({p, n});
    used_ = kBlockSize;
    bytes_ += n;
    *data = p;
    *size = static_cast<int>(n);
    return true;
  }
  void BackUp(int count) override {
    iov_.back().iov_len -= static_cast<size_t>(count);
    used_ -= static_cast<size_t>(count);
    bytes_ -= count;
  }
  int64_t ByteCount() const override { return bytes_; }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    iov_.push_back({const_cast<void*>(data), static_cast<size_t>(size)});
    bytes_ += size;
    return true;
  }
  std::vector<struct iovec>& iov() { return iov_; }

 private:
  static constexpr size_t kBlockSize = 8 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<struct iovec> iov_;
  size_t used_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

namespace {

// A batch of envelopes framed for one gathering write: ends[i] is the byte
// offset just past frame i; frames after a too-large envelope are left out
// (serializeErr says why).
struct framedBatch {
  FrameGather gather;
  std::vector<size_t> ends;
  size_t total = 0;
  std::optional<base::Error> serializeErr;
};

void frameBatch(std::span<const quarn::PacketBase* const> packets, framedBatch& b) {
  // Sizes first (cached for the serializer); a frame that cannot be framed
  // fails alone, the frames before it are still written.
  b.ends.reserve(packets.size());
  for (const auto* p : packets) {
    const size_t n = p->ByteSizeLong();
    if (n > static_cast<size_t>(INT32_MAX)) {
      b.serializeErr = base::Error(fmt::format("failed to serialize {}: {} bytes is too large",
                                               quarn::PacketBase::descriptor()->full_name(), n));
      break;
    }
    b.total += 4 + n;
    b.ends.push_back(b.total);
  }
  google::protobuf::io::CodedOutputStream out(&b.gather);
  out.EnableAliasing(true);
  for (size_t i = 0; i < b.ends.size(); ++i) {
    char header[4];
    putBigEndian32(header, static_cast<uint32_t>(b.ends[i] - (i == 0 ? 0 : b.ends[i - 1]) - 4));
    out.WriteRaw(header, sizeof(header));
    packets[i]->SerializeWithCachedSizes(&out);
  }
}

// Copies bytes [from, to) of the gathered buffers.
std::string gatheredRange(const std::vector<struct iovec>& iov, size_t from, size_t to) {
  std::string out;
  out.reserve(to - from);
  size_t at = 0;
  for (const auto& v : iov) {
    const size_t a = std::max(at, from);
    const size_t b = std::min(at + v.iov_len, to);
    if (a < b) out.append(static_cast<const char*>(v.iov_base) + (a - at), b - a);
    at += v.iov_len;
    if (at >= to) break;
  }
  return out;
}

}  // namespace

size_t TcpClient::WritePackets(std::span<const quarn::PacketBase* const> packets, std::optional<base::Error>* err) {
  framedBatch b;
  frameBatch(packets, b);
  const size_t framed = b.ends.size();
  size_t written = 0;
  base::Status st = base::OkStatus();
  {
    // writeMu keeps every frame's header and payload contiguous on the stream.
    base::MutexLock lk(writeMu_);
    if (!carry_.empty()) {
      st = WriteFull(*conn_, carry_.data(), carry_.size());
      carry_.clear();
      carry_.shrink_to_fit();
      if (!st.ok()) {
        *err = st.error();
        return 0;
      }
    }
    if (b.total > 0) {
      auto& iov = b.gather.iov();
      st = WriteFullV(*conn_, iov.data(), static_cast<int>(iov.size()), &written);
    }
  }
  if (!st.ok()) {
    *err = st.error();
    return static_cast<size_t>(std::upper_bound(b.ends.begin(), b.ends.end(), written) - b.ends.begin());
  }
  if (framed < packets.size()) *err = b.serializeErr;
  return framed;
}

std::optional<size_t> TcpClient::TryWritePackets(std::span<const quarn::PacketBase* const> packets, bool* carried,
                                                 std::optional<base::Error>* err) {
  if (!conn_->CanWriteNow()) return std::nullopt;
  framedBatch b;
  frameBatch(packets, b);
  const size_t framed = b.ends.size();
  base::MutexLock lk(writeMu_);
  // The rest of an earlier frame goes first, and only by a waiting write.
  if (!carry_.empty()) return size_t{0};
  size_t written = 0;
  if (b.total > 0) {
    const auto& iov = b.gather.iov();
    auto r = conn_->WriteVNow(iov.data(), static_cast<int>(std::min<size_t>(iov.size(), IOV_MAX)));
    if (!r.ok()) {
      *err = r.error();
      return size_t{0};
    }
    written = *r;
  }
  const size_t whole =
      static_cast<size_t>(std::upper_bound(b.ends.begin(), b.ends.end(), written) - b.ends.begin());
  if (whole == framed) {
    if (framed < packets.size()) *err = b.serializeErr;
    return framed;
  }
  const size_t frameStart = whole == 0 ? 0 : b.ends[whole - 1];
  if (written == frameStart) return whole;
  // Frame `whole` went out in part: its rest is this link's to finish.
  carry_ = gatheredRange(b.gather.iov(), written, b.ends[whole]);
  *carried = true;
  return whole + 1;
}

// ---------------------------------------------------------------------------
// Reading.

void TcpClient::readLoop() {
  readFrames();
  // A heartbeat time-out that had no thread for its close left the rest of
  // the close sequence to this thread.
  finishHandedOverClose();
}

void TcpClient::readFrames() {
  // The reader lives on this thread's stack: an idle link touches none of
  // its buffer, and no frame needs more than one allocation (its payload).
  FrameReader frames(*conn_, maxFrameBytes_);
  std::string payload;
  FrameEnd end;
  // The frames of one read are delivered under one notify batch: a consumer
  // of several of them (a tunnel's head, body and end) is woken once, after
  // the last. The batch closes before the reader waits for the stream.
  std::optional<base::NotifyBatch> batch;
  while (IsAlive()) {
    if (!frames.HasWholeFrame()) batch.reset();
    if (!frames.Next(&payload, &end)) {
      batch.reset();
      // A stream closed by this side: a close is already under way.
      if (!end.reason.empty()) (void)closeWithInfo(end.reason, end.error);
      return;
    }
    if (!batch) batch.emplace();
    base::Status frameSt = OnReceivedFrame(std::move(payload));
    if (!frameSt.ok()) {
      batch.reset();
      (void)closeWithInfo("tcp_packet_parse_error", frameSt.error());
      return;
    }
    noteFrameReceived();
  }
}

bool FrameReader::HasWholeFrame() const {
  // Empty frames are skipped by Next, which reads on after them: what counts
  // is the first non-empty frame, and with only empty ones buffered the
  // answer is false (Next would wait for the stream).
  for (size_t at = pos_; end_ - at >= 4; at += 4) {
    const uint32_t n = getBigEndian32(buf_ + at);
    if (n > 0) return end_ - at - 4 >= n;
  }
  return false;
}

size_t FrameReader::readExact(char* dst, size_t n, bool viaBuffer, base::Status* st) {
  size_t got = std::min(n, end_ - pos_);
  if (got > 0) std::memcpy(dst, buf_ + pos_, got);
  pos_ += got;
  while (got < n) {
    const bool buffered = viaBuffer || n - got < kReadBufferSize / 2;
    auto r = buffered ? s_.Read(buf_, kReadBufferSize) : s_.Read(dst + got, n - got);
    if (!r.ok()) {
      *st = r.error();
      return got;
    }
    if (*r == 0) {
      *st = got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return got;
    }
    if (buffered) {
      pos_ = 0;
      end_ = *r;
      const size_t take = std::min(n - got, end_);
      std::memcpy(dst + got, buf_, take);
      pos_ = take;
      got += take;
    } else {
      got += *r;
    }
  }
  return got;
}

bool FrameReader::Next(std::string* payload, FrameEnd* end) {
  auto fail = [end](const base::Error& err, size_t got, const char* cutReason) {
    if (base::Is(err, ErrClosedStream)) {
      *end = FrameEnd{};
    } else {
      const bool clean = got == 0 && base::Is(err, ErrEOF);
      *end = FrameEnd{clean ? "remote_closed" : cutReason, err};
    }
    return false;
  };
  while (true) {
    char header[4];
    base::Status st = base::OkStatus();
    size_t got = readExact(header, sizeof(header), /*viaBuffer=*/true, &st);
    if (!st.ok()) return fail(st.error(), got, "tcp_read_header_error");
    const uint32_t n = getBigEndian32(header);
    if (n == 0) continue;  // an empty frame: nothing delivered, no sign of life
    const uint32_t limit = maxPayload_->load(std::memory_order_relaxed);
    if (n > limit) {
      *end = FrameEnd{"tcp_packet_too_large", base::Error(fmt::format("packet size {} exceeds max {}", n, limit))};
      return false;
    }
    // The length is the peer's word, not yet its bytes: memory is taken as
    // the payload arrives (up to kPayloadStep at once, then doubling), so a
    // peer that announces a huge frame and sends little holds little.
    payload->clear();
    size_t have = 0;
    size_t size = std::min<size_t>(n, kPayloadStep);
    while (true) {
      // Grown without zero-filling; the bytes read so far are kept (the
      // callback returns the size itself: the length it is handed may be a
      // grown capacity).
      payload->resize_and_overwrite(size, [size](char*, size_t) { return size; });
      have += readExact(payload->data() + have, size - have, /*viaBuffer=*/false, &st);
      if (!st.ok()) return fail(st.error(), have, "tcp_read_payload_error");
      if (have == n) return true;
      size = std::min<size_t>(n, size * 2);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading on a loop.

bool TcpClient::startOnLoop() {
  if (!readLoop_ || !conn_->CanReadNow() || conn_->PollFd() < 0) return false;
  auto w = readLoop_->Watch(conn_->PollFd());
  if (!w.ok()) return false;
  cutter_ = std::make_unique<FrameCutter>(maxFrameBytes_);
  watch_ = std::move(*w);
  if (!conn_->Ready()) {
    getReadyThenRead();
    return true;
  }
  // The first look at once: the peer may have written with its connect.
  watch_->Post(turn());
  return true;
}

void TcpClient::getReadyThenRead() {
  std::shared_ptr<TcpClient> self = weakSelf().lock();
  if (!self) return;
  try {
    base::ThreadCache::Default().Run([self] {
      base::Status st = self->conn_->WaitReady();
      if (!st.ok()) {
        // As a reader thread's first read would end.
        if (!base::Is(st.error(), ErrClosedStream)) (void)self->closeWithInfo("tcp_read_header_error", st.error());
        self->finishHandedOverClose();
        return;
      }
      self->watch_->Post(self->turn());
    });
  } catch (const std::system_error& e) {
    (void)closeWithInfo("tcp_read_header_error", base::Error(fmt::format("cannot start the reader: {}", e.what())));
  }
}

std::function<void()> TcpClient::turn() {
  return [weak = weakSelf()] {
    // A client released here is destroyed on the reaper, not on the loop.
    LinkCallbackScope scope;
    if (std::shared_ptr<TcpClient> c = weak.lock()) c->readTurn();
  };
}

void TcpClient::readTurn() {
  // The frames of one turn are delivered under one notify batch, closed
  // before the turn ends (as a reader thread's before it waits).
  std::optional<base::NotifyBatch> batch;
  size_t taken = 0;
  std::string payload;
  FrameEnd end;
  // A short read of a plain socket took all it had: once its frames are
  // cut, the watch waits for more (arming it looks at the socket afresh)
  // without a read that would only say ErrWouldBlock.
  bool drained = false;
  while (IsAlive()) {
    const FrameCutter::Cut cut = cutter_->Next(&payload, &end);
    if (cut == FrameCutter::Cut::kTooLarge) {
      batch.reset();
      endTurns(end.reason, end.error);
      return;
    }
    if (cut == FrameCutter::Cut::kFrame) {
      if (!batch) batch.emplace();
      bool held = false;
      base::Status st = OnReceivedFrameWithoutWaiting(std::move(payload), &held);
      if (!st.ok()) {
        batch.reset();
        endTurns("tcp_packet_parse_error", st.error());
        return;
      }
      noteFrameReceived();
      if (held) {
        batch.reset();
        waitForInboundRoom();
        return;
      }
      continue;
    }
    if (taken >= kReadTurnBytes) {
      // Other sockets of the loop get their turn; this one goes on after.
      batch.reset();
      watch_->Post(turn());
      return;
    }
    if (drained) {
      batch.reset();
      watch_->Arm(ReadWatch::Want::kRead, turn());
      return;
    }
    const std::span<char> space = cutter_->Space();
    auto r = conn_->ReadNow(space.data(), space.size());
    if (!r.ok()) {
      batch.reset();
      if (base::Is(r.error(), ErrWouldBlock)) {
        watch_->Arm(ReadWatch::Want::kRead, turn());
      } else if (base::Is(r.error(), ErrWouldBlockWrite)) {
        watch_->Arm(ReadWatch::Want::kWrite, turn());
      } else {
        endTurns(cutter_->At() == FrameCutter::Where::kInPayload ? "tcp_read_payload_error" : "tcp_read_header_error",
                 r.error());
      }
      return;
    }
    if (*r == 0) {
      batch.reset();
      switch (cutter_->At()) {
        case FrameCutter::Where::kBetweenFrames:
          endTurns("remote_closed", ErrEOF);
          break;
        case FrameCutter::Where::kInHeader:
          endTurns("tcp_read_header_error", ErrUnexpectedEOF);
          break;
        case FrameCutter::Where::kInPayload:
          endTurns("tcp_read_payload_error", ErrUnexpectedEOF);
          break;
      }
      return;
    }
    cutter_->Filled(*r);
    taken += *r;
    drained = *r < space.size() && conn_->ShortReadDrains();
  }
  // Shut down: a heartbeat time-out that had no thread for its close left
  // the rest of the close sequence to the reading side.
  batch.reset();
  finishHandedOverClose();
}

void TcpClient::endTurns(std::string_view reason, std::optional<base::Error> cause) {
  // A stream closed by this side: a close is already under way (or a
  // heartbeat time-out that had no thread for it left the rest here).
  if (cause && base::Is(*cause, ErrClosedStream)) {
    finishHandedOverClose();
    return;
  }
  // The close waits for the receive thread and runs the disconnect
  // listeners: not on the loop, whose other sockets would wait with it.
  closeOnOwnThread(std::string(reason), std::move(cause));
}

void TcpClient::waitForInboundRoom() {
  // The receive thread is behind: the held message waits for room on a
  // thread that may wait, and reading goes on once it is queued. The bytes
  // read meanwhile stay in the socket (the peer's writes slow down).
  std::shared_ptr<TcpClient> self = weakSelf().lock();
  if (!self) return;
  auto queueHeld = [self] {
    self->QueueHeldInbound();
    self->watch_->Post(self->turn());
  };
  try {
    base::ThreadCache::Default().Run(queueHeld);
  } catch (const std::system_error&) {
    queueHeld();  // no thread to be had: the loop waits instead
  }
}

// ---------------------------------------------------------------------------
// Listening and dialing.

namespace {

base::Result<addrinfo*> resolve(const std::string& host, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return base::Error(fmt::format("resolve {}: {}", host, gai_strerror(rc)));
  return res;
}

}  // namespace

TcpListener::TcpListener(int fd, uint16_t port, TcpLinkOptions opts, AcceptCallback onClient)
    : fd_(fd), port_(port), opts_(std::move(opts)), onClient_(std::move(onClient)) {}

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host, uint16_t port,
                                                              TcpLinkOptions opts, AcceptCallback onClient) {
  auto addrs = resolve(host, port, /*passive=*/true);
  if (!addrs.ok()) return addrs.error();
  std::optional<base::Error> lastErr;
  int fd = -1;
  for (addrinfo* a = *addrs; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = SysError("socket", errno);
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    lastErr = SysError("listen", errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(*addrs);
  if (fd < 0) return lastErr ? *lastErr : base::Error(fmt::format("listen {}: no address", host));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    base::Error err = SysError("getsockname", errno);
    ::close(fd);
    return err;
  }
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::unique_ptr<TcpListener> l(new TcpListener(fd, bound, std::move(opts), std::move(onClient)));
  {
    base::MutexLock lk(l->closeMu_);
    TcpListener* raw = l.get();
    l->acceptThread_ = LinkThread(kReaderStackSize, [raw] { raw->acceptLoop(); });
  }
  return l;
}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
}

void TcpListener::Close() {
  LinkThread t;
  {
    base::MutexLock lk(closeMu_);
    if (!closing_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    closed_.Raise();
    t = std::move(acceptThread_);
  }
  t.join();
}

namespace {

// Errors accept() passes on from a new connection, or a shortage that
// passes: retried like EAGAIN (see accept(2)). Shortages get a short pause.
bool retryAtOnce(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall refused the connection
      return true;
    default:
      return false;
  }
}

bool isShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

void TcpListener::acceptLoop() {
  // Only Close ends this loop: a listener that stops by itself would leave
  // the process looking up while it accepts nothing.
  while (!closing_.load()) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (closing_.load()) return;
      if (retryAtOnce(err)) continue;
      if (!isShortage(err) && opts_.onAcceptError) opts_.onAcceptError(SysError("accept", err));
      // Out of descriptors or memory, or something unexpected: back off
      // instead of spinning, and try again.
      (void)closed_.WaitFor(isShortage(err) ? std::chrono::milliseconds(10) : kAcceptErrorPause);
      continue;
    }
    if (closing_.load()) {
      ::close(fd);
      return;
    }
    handOver(fd);
  }
}

void TcpListener::handOver(int fd) {
  std::shared_ptr<TcpClient> client;
  try {
    if (opts_.wrap) {
      setNoDelay(fd);
      auto stream = opts_.wrap(fd);
      if (!stream.ok()) {
        if (opts_.onAcceptError) opts_.onAcceptError(stream.error());
        return;
      }
      client = TcpClient::create(std::move(*stream), opts_.intervalSec, opts_.waitSec, opts_.parserMap);
    } else {
      client = TcpClient::create(fd, opts_.intervalSec, opts_.waitSec, opts_.parserMap);
    }
  } catch (const std::system_error&) {
    return;  // out of threads: this connection is dropped (its socket closed)
  }
  // Set-up and callback before the reader: nothing the peer writes at once
  // can pass unheard.
  if (opts_.setup) opts_.setup(client);
  if (onClient_) onClient_(client);
  try {
    client->start();
  } catch (const std::system_error&) {
    // Out of threads: the link is closed with the error, and its disconnect
    // listeners have heard it.
  }
}

base::Result<std::shared_ptr<TcpClient>> DialTcp(const std::string& host, uint16_t port, TcpLinkOptions opts) {
  auto addrs = resolve(host, port, /*passive=*/false);
  if (!addrs.ok()) return addrs.error();
  std::optional<base::Error> lastErr;
  int fd = -1;
  for (addrinfo* a = *addrs; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = SysError("socket", errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    lastErr = SysError("dial", errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(*addrs);
  if (fd < 0) return lastErr ? *lastErr : base::Error(fmt::format("dial {}: no address", host));
  try {
    if (opts.wrap) {
      setNoDelay(fd);
      auto stream = opts.wrap(fd);
      if (!stream.ok()) return stream.error();
      return TcpClient::NewTcpClient(std::move(*stream), opts.intervalSec, opts.waitSec, std::move(opts.parserMap),
                                     opts.setup);
    }
    return TcpClient::NewTcpClient(fd, opts.intervalSec, opts.waitSec, std::move(opts.parserMap), opts.setup);
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("dial {}: {}", host, e.what()));
  }
}

}  // namespace orvex::link

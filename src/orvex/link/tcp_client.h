#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvex/base/error.h"
#include "orvex/base/mutex.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/link/base_client.h"
#include "orvex/link/communicator.h"
#include "orvex/link/link_thread.h"
#include "orvex/link/read_loop.h"
#include "orvex/link/stream.h"
#include "quarn/message_common.pb.h"

namespace orvex::link {

// The largest accepted frame payload: 64 MiB. A larger length ends the link.
inline constexpr uint32_t kMaxPacketSize = 67108864;

// Why a stream of frames ended: the disconnect reason and error the link
// closes with. An empty reason: the stream was closed by this side.
struct FrameEnd {
  std::string reason;
  std::optional<base::Error> error;
};

// FrameReader cuts frames (a 4-byte big-endian length, then the payload) out
// of a stream: a burst of small frames costs one read of its buffer, large
// payloads are read straight into their own string. Empty frames are
// skipped. Used by one thread at a time (the link's reader; fuzzing).
class FrameReader {
 public:
  // maxPayload: the largest payload taken (a larger length ends the frames
  // with "tcp_packet_too_large"); the link uses kMaxPacketSize.
  explicit FrameReader(Stream& s, uint32_t maxPayload = kMaxPacketSize)
      : s_(s), ownLimit_(maxPayload), maxPayload_(&ownLimit_) {}
  // The same with a limit another thread may change: it is read as each
  // frame's length arrives. maxPayload must outlive the reader.
  FrameReader(Stream& s, const std::atomic<uint32_t>& maxPayload) : s_(s), maxPayload_(&maxPayload) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next frame's payload into *payload. Returns false at the end
  // of the frames, with *end saying why. A payload's memory grows with the
  // bytes that arrive, never all at once from the announced length.
  bool Next(std::string* payload, FrameEnd* end);
  // True when the next frame (or an empty one) is already whole in the
  // buffer, so that Next returns it without reading the stream.
  bool HasWholeFrame() const;

 private:
  static constexpr size_t kReadBufferSize = 16 * 1024;
  // The payload memory taken before any of its bytes arrived.
  static constexpr size_t kPayloadStep = 1 << 20;
  // Fills dst from the buffer, then from the stream. Returns the bytes
  // copied before an error or the end of the stream (*st).
  size_t readExact(char* dst, size_t n, bool viaBuffer, base::Status* st);

  Stream& s_;
  const std::atomic<uint32_t> ownLimit_{kMaxPacketSize};
  const std::atomic<uint32_t>* const maxPayload_;
  char buf_[kReadBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// TcpClient is one link endpoint bound to one byte stream (a TCP connection,
// one end of a socketpair(), or any Stream). It is a Communicator (send,
// listeners, requests) with heartbeat and disconnect reporting, and it runs
// a reader thread that reads frames (a 4-byte big-endian length, then one
// serialized PacketBase) and hands them to the Communicator; or, given a
// ReadLoop (UseReadLoop), it reads them on the loop's thread whenever its
// socket is readable, without a thread of its own.
//
// Created only by NewTcpClient and owned through std::shared_ptr. All
// operations are safe from any thread. Dropping the last reference shuts the
// link down without calling its disconnect listeners and joins its threads
// (on the dropping thread, or on a process-wide reaper thread when that is
// one of the link's own threads or timer callbacks).
class TcpClient final : public baseClient<TcpClient>, public Transport {
 public:
  // Runs on a new client before its reader starts: listeners and disconnect
  // listeners registered here see the first frame and the link's end.
  using SetupFn = std::function<void(const std::shared_ptr<TcpClient>&)>;

  // NewTcpClient returns a running client over conn. intervalSec <= 0 turns the
  // heartbeat off; waitSec is how long a heartbeat may go unanswered.
  static std::shared_ptr<TcpClient> NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                                 ParserMap parserMap);
  // The same over a connected socket descriptor (TCP or socketpair end); the
  // client owns and closes it. TCP sockets get TCP_NODELAY.
  static std::shared_ptr<TcpClient> NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap);
  // The same, running setup (when set) on the client before its reader starts.
  static std::shared_ptr<TcpClient> NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                                 ParserMap parserMap, const SetupFn& setup);
  static std::shared_ptr<TcpClient> NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap,
                                                 const SetupFn& setup);

  ~TcpClient() override;

  // Transport: frames and writes one envelope (writeMu keeps it contiguous).
  base::Status WritePacket(const quarn::PacketBase& packet) override;
  size_t WritePackets(std::span<const quarn::PacketBase* const> packets, std::optional<base::Error>* err) override;
  std::optional<size_t> TryWritePackets(std::span<const quarn::PacketBase* const> packets, bool* carried,
                                        std::optional<base::Error>* err) override;
  // Transport::Close closes the stream only; the link's Close is baseClient's.
  base::Status Close() override { return baseClient<TcpClient>::Close(); }

  Stream& conn() { return *conn_; }

  // The largest frame payload the reader takes from now on (kMaxPacketSize
  // unless set); a larger frame ends the link with "tcp_packet_too_large".
  // Set it before the reader starts (in a listener's set-up or accept
  // callback) to bound the first frame. Any thread.
  void SetMaxFrameBytes(uint32_t n) { maxFrameBytes_.store(std::min(n, kMaxPacketSize), std::memory_order_relaxed); }

  // Reads on loop instead of a reader thread, when the stream can read
  // without waiting (a socket, plain or TLS; otherwise, or when the loop
  // refuses the socket, the link keeps its reader thread). Call before the
  // reader starts (in set-up or a listener's accept callback). A stream
  // that must get ready first (a TLS handshake) does so on a thread of its
  // own, as a reader thread would, so the loop never runs a peer's
  // handshake. On the loop nothing waits: what the socket holds is read in turns of at most
  // kReadTurnBytes, frames are handed over as a reader thread hands them
  // (inline listeners and responses at once, the rest to the receive
  // thread; a full inbound queue pauses the reading until it has room), and
  // the close sequence a read's end starts runs on a thread of its own.
  void UseReadLoop(std::shared_ptr<ReadLoop> loop) { readLoop_ = std::move(loop); }
  // True when the link reads on a loop.
  bool ReadsOnLoop() const { return watch_ != nullptr; }
  static constexpr size_t kReadTurnBytes = 256 * 1024;

 private:
  friend class TcpListener;
  TcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec);
  static void destroy(TcpClient* c);
  // A client with everything but its reader and heartbeat (start()).
  static std::shared_ptr<TcpClient> create(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                           ParserMap parserMap);
  static std::shared_ptr<TcpClient> create(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap);
  // Starts the reader and the heartbeat. Throws std::system_error when the
  // system refuses the reader thread, after closing the link with that error.
  void start();
  void readLoop();
  void readFrames();
  // Reading on a loop: one turn on the loop's thread; and what ends it.
  bool startOnLoop();
  void getReadyThenRead();
  std::function<void()> turn();
  void readTurn();
  void endTurns(std::string_view reason, std::optional<base::Error> cause);
  void waitForInboundRoom();

  const std::unique_ptr<Stream> conn_;
  base::Mutex writeMu_;  // serializes whole-frame writes
  // The rest of a frame that a non-waiting write took in part: written
  // before anything else by the next WritePackets.
  std::string carry_ GUARDED_BY(writeMu_);
  std::atomic<uint32_t> maxFrameBytes_{kMaxPacketSize};
  LinkThread readerThread_;
  std::shared_ptr<ReadLoop> readLoop_;  // set before start
  std::shared_ptr<ReadWatch> watch_;    // set by start when reading on a loop
  // Reading on a loop: touched by one turn at a time (or the task queueing
  // a held message, while the turns are paused).
  std::unique_ptr<class FrameCutter> cutter_;
};

// Free-function form of TcpClient::NewTcpClient.
std::shared_ptr<TcpClient> NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                        ParserMap parserMap);
std::shared_ptr<TcpClient> NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap);
std::shared_ptr<TcpClient> NewTcpClient(std::unique_ptr<Stream> conn, int64_t intervalSec, int64_t waitSec,
                                        ParserMap parserMap, const TcpClient::SetupFn& setup);
std::shared_ptr<TcpClient> NewTcpClient(int fd, int64_t intervalSec, int64_t waitSec, ParserMap parserMap,
                                        const TcpClient::SetupFn& setup);

// Options of the listen and dial helpers: heartbeat settings and the parser
// map every client gets.
struct TcpLinkOptions {
  int64_t intervalSec = 0;
  int64_t waitSec = 0;
  ParserMap parserMap;
  // Runs on each new client before its reader starts (for a listener, before
  // the accept callback): register listeners and disconnect listeners here
  // to see the first frame and the link's end.
  std::function<void(const std::shared_ptr<TcpClient>&)> setup{};
  // Listeners only: called on the accept thread with each unexpected accept
  // error; accepting goes on after a pause.
  std::function<void(const base::Error&)> onAcceptError{};
  // Wraps each socket in the stream its link runs over (TLS): a listener's
  // accepted sockets (on the accept thread: it must not wait for the peer)
  // and a dialed one. It owns the descriptor from the call on and closes it
  // when it fails; a listener reports the failure to onAcceptError. Empty:
  // the link runs on the socket itself.
  std::function<base::Result<std::unique_ptr<Stream>>(int fd)> wrap{};
};

// TcpListener accepts TCP connections (the edge side) and hands each new
// client to a callback, on the accept thread, in accept order. The options'
// setup and then the callback run before the client's reader starts, so
// listeners registered there miss no frame. Only Close ends accepting:
// transient accept errors are retried at once, anything else is reported to
// onAcceptError and retried after a pause. Close stops accepting and joins
// the accept thread; it does not close clients already handed out. Safe from
// any thread, but Close must not be called from the callback.
class TcpListener {
 public:
  using AcceptCallback = std::function<void(std::shared_ptr<TcpClient>)>;
  // The pause after an unexpected accept error.
  static constexpr std::chrono::milliseconds kAcceptErrorPause{100};

  // Binds host:port (port 0 picks a free port, see Port()) and starts the accept thread.
  static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, uint16_t port, TcpLinkOptions opts,
                                                           AcceptCallback onClient);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t Port() const { return port_; }
  void Close();

 private:
  TcpListener(int fd, uint16_t port, TcpLinkOptions opts, AcceptCallback onClient);
  void acceptLoop();
  void handOver(int fd);

  const int fd_;
  const uint16_t port_;
  const TcpLinkOptions opts_;
  const AcceptCallback onClient_;
  std::atomic<bool> closing_{false};
  base::Signal closed_;  // raised by Close: ends a pause after an accept error
  base::Mutex closeMu_;
  LinkThread acceptThread_ GUARDED_BY(closeMu_);
};

// Dials host:port over TCP (the node side) and returns a running client;
// opts.setup runs on it before its reader starts.
base::Result<std::shared_ptr<TcpClient>> DialTcp(const std::string& host, uint16_t port, TcpLinkOptions opts);

}  // namespace orvex::link

#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "orvex/base/chan.h"
#include "orvex/base/error.h"
#include "orvex/base/mutex.h"
#include "orvex/base/outcome_word.h"
#include "orvex/base/result.h"
#include "orvex/base/signal.h"
#include "orvex/base/thread_annotations.h"
#include "orvex/link/inbound_gateway.h"
#include "orvex/link/link_thread.h"
#include "quarn/message_common.pb.h"

namespace orvex::link {

// Returned by every send on a link that is shut down or shutting down.
inline const base::Error ErrNotConnected{"not connected"};

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;
// A parser turns the bytes of one message into a new message of its type.
using Parser = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(std::string_view)>;
// Message name (normally the full protobuf name) to parser.
using ParserMap = std::map<std::string, Parser>;
using Listener = std::function<void(const MessagePtr&)>;
using RequestListener = std::function<void(const MessagePtr&, int32_t nonce)>;
using ErrorHandler = std::function<void(const base::Error&)>;

// Capacity of a link's write and inbound queues.
inline constexpr size_t kLinkQueueCapacity = 64;
// Time-out of a request whose given time-out is zero or negative.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
// The largest nonce; the counter wraps from it to 1.
inline constexpr int32_t kMaxNonce = 2147483647;

// The error of a message whose bytes do not parse as typeName.
base::Error ParseError(std::string_view typeName);

// A parser for the concrete protobuf message type T.
template <class T>
Parser ParserFor() {
  static_assert(std::is_base_of_v<google::protobuf::Message, T> && !std::is_abstract_v<T>,
                "protobuf type parameter must be a pointer message type");
  return [](std::string_view bytes) -> base::Result<std::unique_ptr<google::protobuf::Message>> {
    auto m = std::make_unique<T>();
    if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
        !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return ParseError(T::descriptor()->full_name());
    }
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// A parser map holding ParserFor<T> under the full name of each T.
template <class... T>
ParserMap MakeParserMap() {
  ParserMap m;
  (m.emplace(T::descriptor()->full_name(), ParserFor<T>()), ...);
  return m;
}

// The short name of a message name: the part after the last point; a name
// with no point, or ending in one, is its own short name.
std::string_view getShortTypeName(std::string_view name);

// decodePacketBase decodes one frame payload into an envelope, or returns the
// decoding error.
base::Result<quarn::PacketBase> decodePacketBase(std::string_view raw);

// An envelope decoded by decodeEnvelopeInPlace.
struct DecodedEnvelope {
  std::string typeName;
  std::string data;
  int32_t nonce = 0;
  int32_t responseNonce = 0;
};

// Decodes the envelopes this link's peers write (the four envelope fields,
// one-byte tags, an ASCII type name) without copying the data field out of
// the frame: on success the frame's buffer becomes out->data. Returns false,
// leaving raw untouched, for any frame it does not take on; such frames are
// for decodePacketBase, whose outcome is then the frame's.
bool decodeEnvelopeInPlace(std::string& raw, DecodedEnvelope* out);

// Where a Communicator writes envelopes. WritePacket frames and writes one
// envelope, whole; Close closes the endpoint.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status WritePacket(const quarn::PacketBase& packet) = 0;
  virtual base::Status Close() = 0;

  // Writes several envelopes in order, each whole. Returns how many were
  // written; when that is fewer than packets.size(), *err holds the error of
  // the first packet not written. The default calls WritePacket for each;
  // stream transports override it to gather the frames into one write.
  virtual size_t WritePackets(std::span<const quarn::PacketBase* const> packets, std::optional<base::Error>* err);

  // Writes envelopes in order as far as the endpoint takes them at once,
  // never waiting for room. Returns std::nullopt when this transport cannot
  // (the caller then writes them with WritePackets). Otherwise the number of
  // envelopes taken: written whole, or the last one written in part with
  // its rest kept by the transport (*carried is then set), which writes that
  // rest before anything else at its next WritePackets. On a write error
  // *err is set and the count is of the envelopes before it.
  virtual std::optional<size_t> TryWritePackets(std::span<const quarn::PacketBase* const> packets, bool* carried,
                                                std::optional<base::Error>* err);
};

class Communicator;
namespace internal {
void sendTypedResponse(Communicator& c, const google::protobuf::Message& res, int32_t requestNonce);
}  // namespace internal

// Communicator is the transport-independent core of a link: it frames
// messages as envelopes and hands them, one at a time and in order, to its
// Transport; it turns received envelopes back into messages and calls the
// listeners registered for their names; it matches responses to requests.
//
// It runs two threads from Initialize on: the writer (writes queued packets;
// an idle link lets a sender write its own packet directly, so a lone sender
// costs no hand-off) and the receive thread (calls listeners, one message at a
// time, in stream order). All public operations are safe from any thread.
// Close and ForceShutdown wait for the receive thread, so a listener of the
// same link that calls them does not wait for itself (it returns without
// waiting instead). A Communicator must not be destroyed from one of its own
// threads or listeners (TcpClient arranges that for links it owns).
//
// Lock order: mu_ before wmu_; pending request locks are taken last (never
// while taking another).
class Communicator {
 public:
  Communicator();
  virtual ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // Sets the link up and starts its threads. Must run once, before any other
  // operation. Throws base::UsageError "Duplicate alias mapping: %s maps to
  // both %s and %s" when two parsed names share a short name.
  void Initialize(Transport* transport, ParserMap parserMap);

  // For fuzzing and tests: sets the link up as Initialize does but starts no
  // receive thread; frames are then delivered with DeliverFrameInline.
  void InitializeWithoutThreads(Transport* transport, ParserMap parserMap);
  // On a link set up without threads: decodes one frame payload and delivers
  // it on the calling thread (a response to its request, anything else to
  // its listeners). Returns the envelope's decoding error.
  base::Status DeliverFrameInline(std::string raw);

  // True from Initialize until shutdown.
  bool IsAlive() const { return isAlive_.load(std::memory_order_acquire); }

  // Sends one message and waits until it has been written; returns the write's
  // outcome, ErrNotConnected after shutdown, or a serialization/nonce error.
  // A full write queue makes it wait, never fail.
  base::Status Send(const google::protobuf::Message& m);
  // Sends a ready-made envelope and waits until it has been written.
  base::Status QueuePacket(quarn::PacketBase base);
  // Sends one message without waiting for it: done runs exactly once with
  // the write's outcome, on the thread that wrote it (it must not block), or
  // at once on this thread when the message cannot be queued. When nobody
  // is writing and the transport can write without waiting, this thread
  // writes it (and done runs here, before SendAsync returns): so done must
  // not take a lock the caller holds. Packets queued
  // this way leave in order with every other send. The caller bounds how many
  // it has outstanding: the write queue's capacity does not hold them back.
  void SendAsync(const google::protobuf::Message& m, std::function<void(const base::Status&)> done);
  // For a sender that gathers several messages before sending: the envelope
  // SendAsync would queue for m (serialized, with a fresh nonce), and a way to
  // queue such envelopes all at once, in order, as SendAsync does each: a
  // link nobody is writing to writes them together, in one write.
  base::Result<quarn::PacketBase> Envelope(const google::protobuf::Message& m);
  using PendingEnvelope = std::pair<quarn::PacketBase, std::function<void(const base::Status&)>>;
  void SendEnvelopesAsync(std::vector<PendingEnvelope> envelopes);

  // Listener registration (any thread, any time after Initialize). Mixing
  // AddListener and AddRequestListener for one type throws base::UsageError.
  void AddListener(const std::string& typeName, Listener fn);
  void AddRequestListener(const std::string& typeName, RequestListener fn);
  // Removes every plain listener of the type; a request listener stays.
  void RemoveListeners(const std::string& typeName);
  // An inline listener runs on the thread that received the frame (the
  // link's reader), before the inbound queue: messages of its type skip the
  // receive thread, saving a hand-off each. Only for handling that never
  // waits (no blocking send, no lock held by anything that waits on this
  // link). Messages of the type keep their order among themselves; relative
  // to other types they may overtake queued ones. A type has either inline
  // listeners or the other kinds (mixing throws base::UsageError).
  void AddInlineListener(const std::string& typeName, Listener fn);

  // Sends req as a request and waits for the response whose envelope names its
  // nonce, for at most timeout (30 s when zero or negative).
  base::Result<MessagePtr> SendRequest(const google::protobuf::Message& req, const google::protobuf::Message& resType,
                                       std::chrono::nanoseconds timeout);

  class OutstandingRequest;
  // Sends req as a request without waiting for it to be written or
  // answered; the returned request's Wait takes the response. One thread can
  // so have requests out on many links and wait for all of them with one
  // deadline. Fails at once with ErrNotConnected after shutdown, or with a
  // serialization or nonce error; a failed write is Wait's error.
  base::Result<std::unique_ptr<OutstandingRequest>> StartRequest(const google::protobuf::Message& req,
                                                                 const google::protobuf::Message& resType);

  // Entry for a raw frame payload from the transport; returns the envelope's
  // decoding error (the transport then closes the link). With a gateway
  // attached the frame is submitted to it and no error is returned.
  base::Status OnReceivedFrame(std::string raw);
  // The same for a reader that must not wait (a link read on a loop): a
  // message for the receive thread that finds the inbound queue full is
  // held back (*held set) instead, and the reader reads nothing more until
  // it has queued it with QueueHeldInbound, which waits for room (on a
  // thread that may wait). One reading side at a time.
  base::Status OnReceivedFrameWithoutWaiting(std::string raw, bool* held);
  void QueueHeldInbound();
  // Entry for a decoded envelope: responses go to response matching on the
  // calling thread, everything else to the inbound queue.
  void OnReceivedData(std::string typeName, std::string data, int32_t incomingNonce, int32_t responseNonce);
  // Puts a decoded envelope on the inbound queue without response matching.
  void EnqueueInbound(std::string typeName, std::string data, int32_t incomingNonce, int32_t responseNonce);

  void SetWriteErrorHandler(ErrorHandler fn);
  void SetFrameErrorHandler(ErrorHandler fn);

  // Decodes envelopes on a WorkerGateway from now on (enable it once, before
  // traffic starts). Throws std::system_error when the system refuses the
  // gateway's threads; the link then goes on without a gateway.
  void EnableInboundGateway(int workers, int queueSize);
  void AttachInboundGateway(std::shared_ptr<InboundGateway> gateway);

  // Draining shutdown of the core: messages already received are delivered,
  // then pending requests fail with ErrNotConnected. Returns once the
  // receive thread has finished.
  void Close();
  // The same without delivering what is still queued.
  void ForceShutdown();

  // For tests: sets the last nonce handed out.
  void setNonceForTesting(int32_t v) { nonce_.store(v); }

 protected:
  // Reports a frame decoding error to the frame error handler (the gateway's
  // collector calls it).
  void onFrameError(const base::Error& err);

  // Queues an envelope without waiting for it; done (if set) runs on the
  // writing thread with the outcome. Used for heartbeats from timer threads.
  // The packet may exceed the queue's capacity by a few: it never waits.
  void queuePacketAsync(quarn::PacketBase base, std::function<void(const base::Status&)> done);

  // A fresh nonce (nextNonce).
  base::Result<int32_t> nextNonce();

  // Waits until sig is raised. On the writer thread it keeps writing queued
  // packets meanwhile (a close requested by the writer must not wait for a
  // sender that waits for the writer); on the receive thread it does not
  // wait at all. Returns whether it waited to the end.
  bool waitServicingWrites(const base::Signal& sig);

  // Starts a non-draining shutdown without waiting for anything: raises
  // closed, wakes waiting requesters and senders, closes the gateway. The
  // rest (waiting for the receive thread, failing pending requests) is left
  // to a later Close or ForceShutdown.
  void beginShutdown();

  // Shuts the core down (draining or not) and joins its threads; a
  // subclass whose transport is itself calls it from its destructor.
  void stopAndJoin();

  bool onReceiveThread() const;
  bool onWriterThread() const;
  const base::Signal& closedSignal() const { return closed_; }
  const base::Signal& receiveDoneSignal() const { return receiveDone_; }

 private:
  friend void internal::sendTypedResponse(Communicator& c, const google::protobuf::Message& res,
                                          int32_t requestNonce);

  // Transparent hashing so that lookups by string_view allocate nothing.
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using NameMap = std::unordered_map<std::string, V, nameHash, std::equal_to<>>;

  // One packet waiting to be written. The sender waits for done (async
  // sends set onDone instead).
  struct queuedPacket;
  struct queuedPacket {
    quarn::PacketBase base;
    std::function<void(const base::Status&)> onDone;
    std::optional<base::Error> err;  // the write's error; written before state
    // kPending until written (or failed: see err), or abandoned when the
    // receive thread has finished first. Senders wait on it directly.
    base::OutcomeWord state;
  };
  static constexpr int kPending = base::OutcomeWord::kOpen;
  static constexpr int kWritten = 1;
  static constexpr int kAbandoned = 2;
  using QueuedPtr = std::shared_ptr<queuedPacket>;
  // Queues packets (in order, after every earlier one) without waiting; the
  // sender writes them at once when nobody is writing. On a closed link each
  // fails with ErrNotConnected.
  void queueAsync(std::span<QueuedPtr> packets);

  struct inboundItem {
    std::string typeName;
    std::string data;
    int32_t incomingNonce = 0;
    int32_t responseNonce = 0;
  };

  // One request awaiting its response: a one-slot result (the message or the
  // error). Delivery and the requester's own end (time-out or close) race
  // under mu: whichever comes first settles it, the other finds it settled.
  // The entry stays in pendingRequests_ while its response is parsed, so a
  // shutdown still reaches the requester.
  struct pendingRequest {
    std::string expectedTypeName;
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> ready{false};  // set under mu
    bool sleeping = false;           // guarded by mu
    bool abandoned = false;          // guarded by mu: the requester has returned
    MessagePtr msg;                  // written once before ready
    std::optional<base::Error> err;  // written once before ready
    // Fills the slot unless it is filled or abandoned; returns whether it did.
    bool deliver(MessagePtr m, std::optional<base::Error> e);
    void wake();
  };
  using PendingPtr = std::shared_ptr<pendingRequest>;

  using ListenerList = std::shared_ptr<const std::vector<Listener>>;
  using RequestListenerPtr = std::shared_ptr<const RequestListener>;

  // The name tables and the transport (the part of Initialize that starts nothing).
  void setUp(Transport* transport, ParserMap parserMap);
  void shutdown();
  void shutdownAndWait(bool drain);
  void closeGateway();
  void cancelPendingRequests();

  // canonicalNameMap_ and parserMap_ are constant after Initialize, so these
  // need no lock.
  std::string_view canonicalize(std::string_view name) const;
  base::Result<MessagePtr> parse(std::string_view typeName, std::string_view data) const;

  // Removes the entry of nonce (only if it is p, when p is given).
  PendingPtr removePending(int32_t nonce, const PendingPtr& p = nullptr);
  PendingPtr findPending(int32_t nonce) const;
  // Waits for p's response until deadline or the link's close (spinning
  // briefly first when spin is set); an unanswered request is abandoned and
  // leaves the table.
  base::Result<MessagePtr> awaitResponse(int32_t nonce, const PendingPtr& p,
                                         std::chrono::steady_clock::time_point deadline, bool spin);
  void handleResponse(std::string_view typeName, std::string_view data, int32_t responseNonce);

  // Write path. writing_ is a token held by whoever is writing: a sender
  // writing the queued batch itself, or the writer thread.
  base::Status queueAndWait(const QueuedPtr& p);
  std::vector<QueuedPtr> takeBatchLocked() REQUIRES(wmu_);
  // Writes the batch (token held, wmu_ not held). A failed write leaves the
  // stream in an unknown state: the packet it failed on and every later one
  // (in this batch and after) fail with its error and never reach the
  // transport. Returns the errors of the batch's failed packets, in order.
  std::vector<base::Error> writeBatch(const std::vector<QueuedPtr>& batch);
  // Queues errors for the write error handler (one call per failed packet).
  void queueWriteErrorsLocked(std::vector<base::Error>& errs) REQUIRES(wmu_);
  // Gives the writing token back after a batch.
  void completeBatchLocked() REQUIRES(wmu_);
  // On a sender's thread, for an asynchronous send: writes the queue once
  // without waiting for room (the transport's TryWritePackets); what the
  // transport did not take goes back to the head of the queue for the
  // writer thread. False when it cannot (someone is writing, the transport
  // has no such write): the caller wakes the writer instead.
  bool tryWriteNow(std::unique_lock<std::mutex>& lk) REQUIRES(wmu_);
  // Wakes the writer thread, starting it on first need.
  void wakeWriterLocked() REQUIRES(wmu_);
  // Marks a written batch's packets settled (waking their senders) and runs
  // their completion callbacks; wmu_ not held.
  void finishBatch(const std::vector<QueuedPtr>& batch);
  void reportWriteError(const base::Error& err);
  // Writes one batch (on the writer thread, or on a sender that found
  // nobody writing): false when there was nothing to take or another thread
  // is writing. lk holds wmu_; it is released while writing.
  bool writeOneBatch(std::unique_lock<std::mutex>& lk) REQUIRES(wmu_);
  void writeLoop();

  // Receive path.
  void receiveLoop();
  // Raises receiveDone and releases senders still waiting (once).
  void finishReceiving();
  bool takeInbound(inboundItem& out);
  void dispatchInbound(inboundItem& item);
  // Runs the inline listeners of typeName on this thread; false when the
  // type has none (the message then goes to the inbound queue).
  bool deliverInline(const std::string& typeName, const std::string& data) EXCLUDES(mu_);

  // Constant after Initialize.
  Transport* transport_ = nullptr;
  NameMap<std::string> canonicalNameMap_;
  NameMap<Parser> parserMap_;

  mutable base::SharedMutex mu_;
  std::atomic<int32_t> nonce_{0};
  std::atomic<int64_t> frameSeq_{0};
  std::atomic<bool> isAlive_{false};
  std::atomic<bool> drainOnClose_{false};
  std::atomic<bool> hasGateway_{false};
  std::atomic<int> pendingCount_{0};
  std::shared_ptr<InboundGateway> gateway_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<InboundGateway>> retiredGateways_ GUARDED_BY(mu_);
  NameMap<ListenerList> handlers_ GUARDED_BY(mu_);
  NameMap<ListenerList> inlineHandlers_ GUARDED_BY(mu_);
  std::atomic<bool> hasInline_{false};  // inlineHandlers_ is not empty
  NameMap<RequestListenerPtr> reqHandlers_ GUARDED_BY(mu_);
  std::unordered_map<int32_t, PendingPtr> pendingRequests_ GUARDED_BY(mu_);
  std::shared_ptr<const ErrorHandler> writeErrHandler_ GUARDED_BY(mu_);
  std::shared_ptr<const ErrorHandler> frameErrHandler_ GUARDED_BY(mu_);

  // Write queue: packets waiting to be written, in order.
  base::Mutex wmu_ ACQUIRED_AFTER(mu_);
  std::condition_variable writerCv_;  // wakes the writer thread
  std::condition_variable roomCv_;    // wakes senders waiting for room (or receiveDone)
  std::deque<QueuedPtr> writeQueue_ GUARDED_BY(wmu_);
  int roomWaiters_ GUARDED_BY(wmu_) = 0;
  // The batch being written (at most one: writing_ is a token).
  std::vector<QueuedPtr> inFlight_ GUARDED_BY(wmu_);
  bool writing_ GUARDED_BY(wmu_) = false;
  bool writerStarted_ GUARDED_BY(wmu_) = false;
  bool writerStopped_ GUARDED_BY(wmu_) = false;
  // The transport holds the rest of a frame a non-waiting write took in
  // part: the next writer flushes it even with an empty queue.
  bool flushCarry_ GUARDED_BY(wmu_) = false;
  // The transport cannot write without waiting (learnt at the first try).
  bool noWriteNow_ GUARDED_BY(wmu_) = false;
  LinkThread writerThread_ GUARDED_BY(wmu_);
  // Errors of failed writes waiting for the writer thread to report them.
  std::deque<base::Error> writeErrs_ GUARDED_BY(wmu_);
  // The error of the write that broke the stream; touched only by whoever
  // holds the writing_ token (handed over under wmu_).
  std::optional<base::Error> brokenErr_;

  base::Chan<inboundItem> inboundQueue_{kLinkQueueCapacity};
  // The message OnReceivedFrameWithoutWaiting held back; reading side only.
  std::optional<inboundItem> heldInbound_;
  base::Signal closed_;
  base::Signal receiveDone_;
  std::atomic<bool> initialized_{false};
  bool withoutThreads_ = false;  // constant after set-up
  std::atomic<bool> joined_{false};

  LinkThread receiveThread_;
};

// A request sent by Communicator::StartRequest. Wait returns its response,
// or the error that ended it: the link's close, a failed write, or the
// deadline ("request timeout for nonce N"); call it once. Destroying it
// unanswered abandons the request (a late response is dropped). Not
// thread-safe; it must not outlive its Communicator.
class Communicator::OutstandingRequest {
 public:
  ~OutstandingRequest();
  OutstandingRequest(const OutstandingRequest&) = delete;
  OutstandingRequest& operator=(const OutstandingRequest&) = delete;

  base::Result<MessagePtr> Wait(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Communicator;
  OutstandingRequest(Communicator* c, int32_t nonce, PendingPtr p) : c_(c), nonce_(nonce), p_(std::move(p)) {}

  Communicator* c_;
  int32_t nonce_;
  PendingPtr p_;
  bool waited_ = false;
};

// Registers a typed plain listener for T's full name.
template <class T>
void AddListenerTyped(Communicator& c, std::function<void(const std::shared_ptr<const T>&)> fn) {
  static_assert(std::is_base_of_v<google::protobuf::Message, T> && !std::is_abstract_v<T>,
                "protobuf type parameter must be a pointer message type");
  const std::string name = T::descriptor()->full_name();
  c.AddListener(name, [fn = std::move(fn), name](const MessagePtr& m) {
    auto typed = std::dynamic_pointer_cast<const T>(m);
    if (!typed) {
      throw base::UsageError(fmt::format("received {} for listener {}", m->GetDescriptor()->full_name(), name));
    }
    fn(typed);
  });
}

// AddInlineListener with the message cast to T (see Communicator::AddInlineListener).
template <class T>
void AddInlineListenerTyped(Communicator& c, std::function<void(const std::shared_ptr<const T>&)> fn) {
  static_assert(std::is_base_of_v<google::protobuf::Message, T> && !std::is_abstract_v<T>,
                "protobuf type parameter must be a pointer message type");
  const std::string name = T::descriptor()->full_name();
  c.AddInlineListener(name, [fn = std::move(fn), name](const MessagePtr& m) {
    auto typed = std::dynamic_pointer_cast<const T>(m);
    if (!typed) {
      throw base::UsageError(fmt::format("received {} for listener {}", m->GetDescriptor()->full_name(), name));
    }
    fn(typed);
  });
}

// Sends req and waits for a response of type Res.
template <class Req, class Res>
base::Result<std::shared_ptr<const Res>> SendRequestTyped(Communicator& c, const Req& req,
                                                         std::chrono::nanoseconds timeout) {
  static_assert(std::is_base_of_v<google::protobuf::Message, Res> && !std::is_abstract_v<Res>,
                "protobuf type parameter must be a pointer message type");
  const Res resType;
  auto res = c.SendRequest(req, resType, timeout);
  if (!res.ok()) return res.error();
  auto typed = std::dynamic_pointer_cast<const Res>(*res);
  if (!typed) {
    return base::Error(fmt::format("received {}, expected {}", (*res)->GetDescriptor()->full_name(),
                                   Res::descriptor()->full_name()));
  }
  return typed;
}

// Sends res as the response to the request whose envelope carried
// requestNonce. A request listener that answers later, from another thread,
// keeps the nonce it was given and answers with this. Nothing is sent once
// the link's receive side has ended.
inline void SendResponse(Communicator& c, const google::protobuf::Message& res, int32_t requestNonce) {
  internal::sendTypedResponse(c, res, requestNonce);
}

// Registers a request listener for Req's full name that answers each request
// with fn's response; when fn returns an error nothing is sent back.
template <class Req, class Res>
void AddRequestListenerTyped(Communicator& c, std::function<base::Result<Res>(const Req&)> fn) {
  static_assert(std::is_base_of_v<google::protobuf::Message, Req> && !std::is_abstract_v<Req>,
                "protobuf type parameter must be a pointer message type");
  static_assert(std::is_base_of_v<google::protobuf::Message, Res> && !std::is_abstract_v<Res>,
                "protobuf type parameter must be a pointer message type");
  c.AddRequestListener(Req::descriptor()->full_name(), [&c, fn = std::move(fn)](const MessagePtr& m, int32_t nonce) {
    const Req* req = dynamic_cast<const Req*>(m.get());
    if (req == nullptr) return;
    base::Result<Res> res = fn(*req);
    if (!res.ok()) return;
    internal::sendTypedResponse(c, *res, nonce);
  });
}

}  // namespace orvex::link

/*
 * Keeps one node connected to its edge: it dials, registers, applies the configuration that comes
 * back, then carries out requests until the link ends or a stop is asked for, and dials again
 * after a growing wait. Link listeners turn requests into Work entries, listed in work_ under the
 * current session number. Each piece runs either on an HTTP client loop, when the adapter can do
 * so and has a free guard slot, or on a thread of its own that may wait for a slot. mu_ guards the
 * adapters, the identity, the session and the work list; finishedMu_ guards the ids of ended work
 * and is taken after mu_ when both are needed. A session ends in a fixed order: closed to new
 * work, cancelled, given a bounded time to report, link closed, work joined.
 */
#include "orvex/agent/node_agent.h"

#include "orvex/agent/post_batch.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <stop_token>
#include <system_error>
#include <vector>

#include "orvex/agent/adapter_builder.h"
#include "orvex/base/format.h"
#include "orvex/base/signal.h"
#include "orvex/base/thread_cache.h"
#include "orvex/link/tls_stream.h"

namespace orvex::agent {
namespace {

// A key that names an adapter type, not an instance; resolveAdapter tries it after the exact
// instance keys.
bool isTypeRoute(const std::string& key) { return FindAdapterBuilder(key) != nullptr; }

// Draws a wait between half of d and d, both included, so that nodes that lost the same edge don't
// all come back at once: 1000 ms gives 500 to 1000 ms. The generator is per thread and so needs no
// lock. The upper bound is never below the lower one, as the distribution requires.
std::chrono::milliseconds jittered(std::chrono::milliseconds d) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  const int64_t half = d.count() / 2;
  std::uniform_int_distribution<int64_t> dist(half, d.count() > half ? d.count() : half);
  return std::chrono::milliseconds(dist(rng));
}

// Holds the link weakly: a reporter that outlives its session doesn't keep the old link alive, and
// its sends then fail with ErrNotConnected.
SendFn linkSender(const std::shared_ptr<link::TcpClient>& link) {
  std::weak_ptr<link::TcpClient> weak = link;
  return [weak](const google::protobuf::Message& m) -> base::Status {
    auto l = weak.lock();
    if (!l) return link::ErrNotConnected;
    return l->Send(m);
  };
}

// The variant that reports through a callback. When the link object is gone, done runs at once on
// the caller's thread, so a caller must not hold a lock that done also takes.
PostFn linkPoster(const std::shared_ptr<link::TcpClient>& link) {
  std::weak_ptr<link::TcpClient> weak = link;
  return [weak](const google::protobuf::Message& m, std::function<void(const base::Status&)> done) {
    auto l = weak.lock();
    if (!l) {
      done(link::ErrNotConnected);
      return;
    }
    // Gather returning true means the batch has taken the message, and with it the duty to call
    // done; sending it here as well would deliver it twice.
    if (PostBatch::Gather(l, m, done)) return;  // leaves with the thread's batch
    l->SendAsync(m, std::move(done));
  };
}

// One text for both ways to run, so that a timeout reads the same from a loop as from a thread.
std::string timeoutText(int32_t sec) { return fmt::format("run timed out after {}s", sec); }

// Sleeps until one of the signals is raised or the deadline passes, woken by
// the signal itself (no polling: an idle agent's thread makes no calls).
void waitForAny(std::initializer_list<const base::Signal*> signals, std::chrono::steady_clock::time_point deadline) {
  // Declared before the wakers, so destroyed after them: the destructor of a stop_callback waits
  // for a callback running on another thread, so none can touch this signal once it is gone.
  base::Signal any;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> wakers;
  for (const base::Signal* s : signals) {
    // A stop_callback can be neither copied nor moved, hence the pointers. One made for a signal
    // already raised runs its callback in its constructor, so a signal raised before this call
    // still ends the wait.
    wakers.push_back(
        std::make_unique<std::stop_callback<std::function<void()>>>(s->Token(), std::function<void()>([&any] { any.Raise(); })));
  }
  // max() is how a caller asks for a wait without a deadline.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    any.Wait();
  } else {
    any.WaitUntil(deadline);
  }
}

}  // namespace

// One run or tunnel in progress.
struct NodeAgent::Work {
  // 0 until startWork or listOnLoop lists the work; the key in work_ from then on.
  uint64_t id = 0;
  // A run has both this and command false; the duplicate check, onCancel and the status commands
  // tell the kinds apart by these two flags.
  bool tunnel = false;
  bool command = false;  // a node command answered from a work thread
  std::string runId;
  std::string sessionId;
  std::string adapter;
  // Asks the work to end and does no more than that; the end itself shows in done.
  base::Signal cancel;
  // Atomic because it is read under mu_ but set by markDone under finishedMu_. An entry can be
  // done and still be listed, until joinWork takes it out, so whoever counts work must test it.
  std::atomic<bool> done{false};
  // Its body's thread, once started: set before taskSet is raised (raised
  // also when no thread could be started, task then staying empty).
  std::shared_ptr<base::ThreadCache::Task> task;
  // joinWork waits for this before it reads task, since a body can end before startWork has stored
  // its thread there.
  base::Signal taskSet;
  // A run or tunnel on an HTTP client loop (no thread): ended is raised with done.
  bool onLoop = false;
  // Raised after markDone as the very last step; joinWork waits for it because loop work has no
  // thread to wait for.
  base::Signal ended;

  // The work of a run or tunnel request.
  template <typename Request>
  static std::shared_ptr<Work> Of(const Request& req, bool isTunnel, bool isOnLoop) {
    // The id stays 0 here: it is given under mu_, in the same step that checks the session and
    // lists the work.
    auto w = std::make_shared<Work>();
    w->tunnel = isTunnel;
    w->onLoop = isOnLoop;
    w->runId = req.run_id();
    w->sessionId = req.session_id();
    w->adapter = req.adapter();
    return w;
  }
};

// The message types this node takes from the edge: the registration answer and each type
// installListeners handles. A new listener needs its type here too.
link::ParserMap NodeParserMap() {
  return link::MakeParserMap<orvex::RegisterResponse, orvex::RunRequest, orvex::CancelRequest,
                             orvex::ProviderTunnelRequest, orvex::NodeCommandRequest, orvex::NodeConfigRefreshRequest,
                             orvex::Heartbeat>();
}

// The agent must be owned by a shared_ptr, because installListeners calls weak_from_this.
std::shared_ptr<NodeAgent> NodeAgent::New(AgentOptions opts) {
  return std::shared_ptr<NodeAgent>(new NodeAgent(std::move(opts)));
}

// The HTTP clients belong to the agent and not to an adapter, so they stay the same when a refresh
// replaces adapters or the agent reconnects.
NodeAgent::NodeAgent(AgentOptions opts) : opts_(std::move(opts)), httpClients_{.curl = std::make_shared<CurlLoop>(), .plain = std::make_shared<UpstreamLoops>(UpstreamLoops::DefaultCount())} {}

// Bodies and end callbacks hold a plain pointer to the agent, so all the work must have ended
// before any member goes. Cancelling first keeps the join from lasting until the work's own
// deadlines.
NodeAgent::~NodeAgent() {
  cancelAllWork();
  joinWork(false);
}

// Returns at once; the thread in Run sees the signal, ends the session and returns. New work is
// refused from this moment, since startWork and listOnLoop test the same signal.
void NodeAgent::Stop() {
  stop_.Raise();
}

NodeIdentity NodeAgent::Identity() const {
  base::MutexLock lk(mu_);
  return identity_;
}

// Ended entries stay in work_ until they are joined, so the size of the list would count too many.
size_t NodeAgent::WorkInFlight() const {
  base::MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& [id, w] : work_) n += w->done.load() ? 0 : 1;
  return n;
}

// Returns kExitRefused when the edge turns the registration down, as dialing again is then not
// tried, and 0 after Stop. Any other end of a connection leads to another attempt.
int NodeAgent::Run() {
  auto backoff = opts_.backoffInitial;
  while (!stop_.Raised()) {
    Outcome o = connectOnce();
    if (o == Outcome::kRefused) return kExitRefused;
    if (o == Outcome::kStopped || stop_.Raised()) break;
    // A link that got as far as registering starts the waits afresh; dial and registration
    // failures let them grow. With 1 s at first and a maximum of 5 s, repeated failures give 1, 2,
    // 4, 5, 5 s before the jitter.
    if (o == Outcome::kLostAfterRegister) backoff = opts_.backoffInitial;
    auto wait = jittered(backoff);
    spdlog::info("reconnecting to {}:{} in {}", opts_.edgeHost, opts_.edgePort,
                 base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)));
    // Waiting on the signal instead of sleeping lets Stop cut a long wait short; true means it was
    // raised.
    if (stop_.WaitUntil(std::chrono::steady_clock::now() + wait)) break;
    backoff = std::min(backoff * 2, opts_.backoffMax);
    ++reconnects_;
  }
  spdlog::info("node agent stopped");
  return 0;
}

// One connection from dial to end, blocking throughout. The outcome tells Run what to do next:
// kRefused and kStopped end it, kLostBeforeRegister lets the wait grow, kLostAfterRegister resets
// it. From openSession on, each return must go through finish, or the session would stay open and
// the requester thread unjoined.
NodeAgent::Outcome NodeAgent::connectOnce() {
  link::TcpLinkOptions lo{.intervalSec = opts_.heartbeatIntervalSec,
                          .waitSec = opts_.heartbeatWaitSec,
                          .parserMap = NodeParserMap()};
  if (opts_.tls) lo.wrap = link::TlsDialWrap(opts_.tls, opts_.edgeHost, opts_.registerTimeout);
  auto dialed = link::DialTcp(opts_.edgeHost, opts_.edgePort, lo);
  if (!dialed.ok()) {
    // An edge that fails the TLS checks got nothing from this node.
    const bool tlsFailed = dialed.error().Message().starts_with("tls");
    if (tlsFailed) {
      spdlog::error("dial {}:{} failed: {}", opts_.edgeHost, opts_.edgePort, dialed.error().Message());
    } else {
      spdlog::warn("dial {}:{} failed: {}", opts_.edgeHost, opts_.edgePort, dialed.error().Message());
    }
    return Outcome::kLostBeforeRegister;
  }
  std::shared_ptr<link::TcpClient> link = *dialed;
  spdlog::info("connected to edge {}:{}", opts_.edgeHost, opts_.edgePort);

  // Shared with the listener, which may still run on a link thread while this call is returning.
  auto linkDonePtr = std::make_shared<base::Signal>();
  base::Signal& linkDone = *linkDonePtr;
  link->AddDisconnectListener([linkDonePtr](const std::shared_ptr<link::TcpClient>&) { linkDonePtr->Raise(); });
  // Tested after the listener is added, so that an end that came before it was in place isn't
  // missed.
  if (!link->IsAlive()) linkDone.Raise();

  // The registration answer may come as the response to the request or as a
  // plain message; the first one counts.
  struct RegState {
    base::Mutex mu;
    std::optional<base::Result<orvex::RegisterResponse>> answer GUARDED_BY(mu);
    base::Signal got;
    void Set(base::Result<orvex::RegisterResponse> r) {
      {
        base::MutexLock lk(mu);
        // Keeps the first answer: an error from the request that comes late can't replace an
        // acceptance already received as a plain message.
        if (answer.has_value()) return;
        answer = std::move(r);
      }
      got.Raise();
    }
  };
  auto reg = std::make_shared<RegState>();
  // Taken on the reader thread: an edge that refuses the link closes it right
  // after its answer, and the reader must hand the answer over before it
  // reads the end (a queued message is dropped when the link ends).
  link::AddInlineListenerTyped<orvex::RegisterResponse>(
      *link, [reg](const std::shared_ptr<const orvex::RegisterResponse>& r) { reg->Set(*r); });
  // Work that arrives before the payload is applied waits for it.
  auto ready = std::make_shared<base::Signal>();
  // The listeners go in before the registration is sent, so that work following close behind the
  // answer finds them. openSession runs first, as an argument, and its number is tied to these
  // listeners.
  installListeners(link, ready, openSession());

  orvex::RegisterRequest rr;
  rr.set_token(opts_.token);
  // The request blocks until its answer or timeout; on a thread of its own it leaves this one free
  // to react to Stop or a lost link. It captures by value or shared pointer, so it relies on no
  // local of this call.
  std::thread requester([reg, link, rr, timeout = opts_.registerTimeout] {
    auto res = link::SendRequestTyped<orvex::RegisterRequest, orvex::RegisterResponse>(*link, rr, timeout);
    if (res.ok()) {
      reg->Set(**res);
    } else {
      reg->Set(base::Result<orvex::RegisterResponse>(res.error()));
    }
  });

  // The order matters: ready is raised first, or a listener could sit out its whole wait while the
  // session ends; the requester is joined last, when the link is closed and a pending request has
  // nothing left to wait for.
  auto finish = [&](Outcome o) {
    ready->Raise();  // frees a listener still waiting for the payload
    endSession(link);
    requester.join();
    return o;
  };

  // One second longer than the request's own timeout, so that a request that times out can still
  // store its error, which the warning below then shows in place of the general text.
  const auto deadline = std::chrono::steady_clock::now() + opts_.registerTimeout + std::chrono::seconds(1);
  waitForAny({&reg->got, &stop_, &linkDone}, deadline);
  // Stop wins over an answer that came at the same moment.
  if (stop_.Raised()) return finish(Outcome::kStopped);
  std::optional<base::Result<orvex::RegisterResponse>> answer;
  {
    // Copied under the lock, as the requester thread or the reader may still be calling Set.
    base::MutexLock lk(reg->mu);
    answer = reg->answer;
  }
  // The answer is judged before the state of the link: an edge that refuses and closes at once has
  // raised linkDone too, yet must give kRefused and not another attempt.
  if (!answer.has_value() || !answer->ok()) {
    spdlog::warn("registration with {}:{} failed: {}", opts_.edgeHost, opts_.edgePort,
                 answer.has_value() ? answer->error().Message() : std::string("link closed or no answer"));
    return finish(Outcome::kLostBeforeRegister);
  }
  const orvex::RegisterResponse& resp = **answer;
  if (!resp.accepted()) {
    spdlog::error("registration refused by the edge: {}", resp.reason().empty() ? "no reason given" : resp.reason());
    return finish(Outcome::kRefused);
  }
  {
    // Set before ready is raised, so that work waiting in the listeners reports under the identity
    // of this registration and not the one before.
    base::MutexLock lk(mu_);
    identity_ = NodeIdentity{resp.node_id(), resp.alias()};
  }
  // Refused adapters don't fail the registration: the others are in use, and the refusals are
  // logged here and listed by commandCapabilities.
  auto refused = ApplyPayload(resp.config());
  ready->Raise();
  for (const auto& r : refused) spdlog::warn("configuration refused: {}", r.error);
  size_t adapters = 0;
  {
    base::MutexLock lk(mu_);
    adapters = adapters_.size();
  }
  spdlog::info("registered as node {} alias {} with {} adapter(s), {} refused", resp.node_id(),
               base::Quote(resp.alias()), adapters, refused.size());
  // Counts accepted registrations, not dials; reconnects_ counts the waits between attempts.
  ++sessions_;
  connected_.store(true);

  waitForAny({&stop_, &linkDone}, std::chrono::steady_clock::time_point::max());
  connected_.store(false);
  // Read once, so that the log and the outcome agree even if Stop comes in between.
  const bool stopping = stop_.Raised();
  if (!stopping) {
    auto info = link->DisconnectInfo();
    spdlog::warn("link to edge lost: {}{}", info.Reason, info.Error.empty() ? "" : " (" + info.Error + ")");
  }
  return finish(stopping ? Outcome::kStopped : Outcome::kLostAfterRegister);
}

// Each connection gets a new number. Its listeners pass the number on, so a request from an older
// link fails the check in startWork or listOnLoop even when a newer session is already open.
uint64_t NodeAgent::openSession() {
  base::MutexLock lk(mu_);
  sessionOpen_ = true;
  return ++session_;
}

void NodeAgent::endSession(const std::shared_ptr<link::TcpClient>& link) {
  // Work of this link ends first, so that its terminal events can still go
  // out while the link is open; then the link closes. A peer that stopped
  // reading could hold a sender forever: after the bound the link is closed
  // anyway, which fails every blocked send, and the work is joined. Work
  // still queued on the link finds the session closed and never starts.
  {
    base::MutexLock lk(mu_);
    sessionOpen_ = false;
  }
  // Comes after the session is closed: work listed before that is cancelled here, and later work
  // is refused, so none slips through between the two steps.
  cancelAllWork();
  const auto bound = std::chrono::steady_clock::now() + kWorkEndBound;
  // Polls because no single signal tells that all the work is done; this happens just while a
  // session ends, and stops as soon as the count is 0.
  while (WorkInFlight() > 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)link->Close();
  // This wait has no bound of its own, which is why the link is closed first: a body blocked in a
  // send has to fail before it can be joined.
  joinWork(false);
  link->RemoveDisconnectListeners();
}

void NodeAgent::installListeners(const std::shared_ptr<link::TcpClient>& link,
                                 const std::shared_ptr<base::Signal>& ready, uint64_t session) {
  // The link holds these listeners, so a strong reference to the link or the agent in them would
  // keep it alive through itself. They lock after whenReady, so that neither is kept alive by the
  // wait.
  std::weak_ptr<NodeAgent> weak = weak_from_this();
  std::weak_ptr<link::TcpClient> wlink = link;
  const auto bound = opts_.registerTimeout;
  // The edge sends work only after it answered the registration, but the
  // answer reaches the registering thread, not this one: wait (briefly, on
  // the link's receive thread) until the payload is applied.
  auto whenReady = [ready, bound] { ready->WaitUntil(std::chrono::steady_clock::now() + bound); };
  link::AddListenerTyped<orvex::RunRequest>(
      *link, [weak, wlink, whenReady, session](const std::shared_ptr<const orvex::RunRequest>& r) {
        whenReady();
        auto self = weak.lock();
        auto l = wlink.lock();
        if (self && l) self->onRun(l, *r, session);
      });
  // Starting a tunnel never waits on a peer (it is handed to the HTTP loop
  // or a thread of its own): it runs on the reader thread, without a
  // hand-off to the receive thread.
  link::AddInlineListenerTyped<orvex::ProviderTunnelRequest>(
      *link, [weak, wlink, whenReady, session](const std::shared_ptr<const orvex::ProviderTunnelRequest>& r) {
        whenReady();
        auto self = weak.lock();
        auto l = wlink.lock();
        if (self && l) self->onTunnel(l, *r, session);
      });
  // Needs no wait for the payload and no session number: it raises signals of work already listed
  // and starts nothing.
  link::AddListenerTyped<orvex::CancelRequest>(*link, [weak](const std::shared_ptr<const orvex::CancelRequest>& r) {
    if (auto self = weak.lock()) self->onCancel(*r);
  });
  link::AddListenerTyped<orvex::Heartbeat>(*link, [](const std::shared_ptr<const orvex::Heartbeat>&) {});
  // Commands are answered by nonce, so that a slow one (a usage command runs
  // a program) is answered from a work thread, never blocking the receive thread.
  link->AddRequestListener(orvex::NodeCommandRequest::descriptor()->full_name(),
                           [weak, wlink, whenReady, session](const link::MessagePtr& m, int32_t nonce) {
                             const auto* r = dynamic_cast<const orvex::NodeCommandRequest*>(m.get());
                             if (r == nullptr) return;
                             whenReady();
                             auto self = weak.lock();
                             auto l = wlink.lock();
                             if (self && l) self->onCommand(l, *r, nonce, session);
                           });
  link::AddRequestListenerTyped<orvex::NodeConfigRefreshRequest, orvex::NodeConfigRefreshResponse>(
      *link,
      [weak, whenReady](const orvex::NodeConfigRefreshRequest& r) -> base::Result<orvex::NodeConfigRefreshResponse> {
        whenReady();
        auto self = weak.lock();
        if (!self) return base::Error("agent gone");
        return self->onRefresh(r);
      });
}

// Replaces the whole adapter set in one step under mu_, at registration and at each refresh.
// Adapters missing from the payload can no longer be found, but work that already holds one keeps
// it until it ends.
std::vector<AdapterRefusal> NodeAgent::ApplyPayload(const orvex::NodeConfigPayload& payload) {
  // Compiled before the lock is taken, so that status commands and starting work don't wait for
  // it.
  CompiledPayload compiled = CompilePayload(payload, opts_.workspaceRoots);
  base::MutexLock lk(mu_);
  std::map<std::string, std::shared_ptr<Adapter>> next;
  for (const auto& spec : compiled.adapters) {
    // An adapter is kept when key, capacity and serialized configuration are all equal. Raising a
    // capacity from 2 to 4 therefore makes a new adapter with an empty guard, while work on the
    // old one still counts on the old guard.
    auto old = adapters_.find(spec.key);
    if (old != adapters_.end() && old->second->Spec().capacity == spec.capacity &&
        old->second->Spec().config.SerializeAsString() == spec.config.SerializeAsString()) {
      next[spec.key] = old->second;  // unchanged: keeps its counters and guard
    } else {
      next[spec.key] = NewAdapter(spec, httpClients_);
    }
  }
  adapters_ = std::move(next);
  refused_ = compiled.refused;
  concurrency_ = compiled.concurrency;
  return compiled.refused;
}

// Finds an instance by exact key first, then by type if just one instance has it. With instances
// "a" and "b" of type "vllm", the key "vllm" is ambiguous, while "a" works. Disabled instances
// count towards the ambiguity, since enabled is tested last.
base::Result<std::shared_ptr<Adapter>> NodeAgent::resolveAdapter(const std::string& key) const {
  base::MutexLock lk(mu_);
  std::shared_ptr<Adapter> found;
  if (auto it = adapters_.find(key); it != adapters_.end()) {
    found = it->second;
  } else if (isTypeRoute(key)) {
    int n = 0;
    for (const auto& [k, a] : adapters_) {
      if (a->Spec().type == key) {
        found = a;
        ++n;
      }
    }
    if (n > 1) {
      return base::Error(fmt::format("adapter {} is ambiguous on this node ({} instances); use an instance key",
                                     base::Quote(key), n));
    }
  }
  if (!found) return base::Error(fmt::format("adapter {} is not configured on this node", base::Quote(key)));
  if (!found->Spec().enabled) return base::Error(fmt::format("adapter {} is disabled", base::Quote(key)));
  return found;
}

// Runs body on a thread and returns true once it has one. On false, refusal tells why: empty means
// the session is over or the agent is stopping, so callers drop the work quietly; otherwise it
// holds the reason no thread could be had, which they report to the edge.
bool NodeAgent::startWork(std::shared_ptr<Work> w, uint64_t session, std::function<void(Work&)> body,
                          std::string* refusal) {
  // Each start clears away work that has ended, which keeps work_ from growing over a long
  // session.
  joinWork(true);
  {
    // Listed before its thread starts, so that the end of the session,
    // which closes it to new work first, cancels it whatever the order.
    base::MutexLock lk(mu_);
    if (!sessionOpen_ || session != session_ || stop_.Raised()) return false;
    w->id = ++nextWorkId_;
    work_[w->id] = w;
  }
  // The body only touches its Work (kept alive by the capture).
  auto fn = [this, w, body = std::move(body)] {
    body(*w);
    // Comes after the body, so that endSession keeps the link open until the body has sent its
    // terminal event.
    markDone(w);
  };
  try {
    w->task = opts_.startThread ? opts_.startThread(std::move(fn)) : base::ThreadCache::Default().Run(std::move(fn));
  } catch (const std::system_error& e) {
    *refusal = e.what();
  }
  const bool started = w->task != nullptr;
  if (!started) {
    if (refusal->empty()) *refusal = "no thread";
    // Set directly and not through markDone: the entry is removed right here, so there is nothing
    // for a later joinWork to find.
    w->done.store(true);
    base::MutexLock lk(mu_);
    work_.erase(w->id);
  }
  // Raised on failure too: a joinWork that took this entry before it was erased is waiting for it
  // and would never return.
  w->taskSet.Raise();
  return started;
}

// Takes finishedMu_ alone, so ending work never waits for a holder of mu_. joinWork takes mu_ and
// then finishedMu_; code that holds finishedMu_ must not ask for mu_.
void NodeAgent::markDone(const std::shared_ptr<Work>& w) {
  base::MutexLock lk(finishedMu_);
  w->done.store(true);
  finished_.push_back(w->id);
}

// With onlyDone, joins just the work whose body has ended, which is brief; without it, takes all
// the work and waits for each piece, so the caller cancels first.
void NodeAgent::joinWork(bool onlyDone) {
  std::vector<std::shared_ptr<Work>> toJoin;
  {
    base::MutexLock lk(mu_);
    std::vector<uint64_t> ended;
    {
      base::MutexLock fl(finishedMu_);
      // Emptied in both modes. An id added later for work already taken out matches nothing, as
      // ids go up and aren't used again.
      ended.swap(finished_);
    }
    if (onlyDone) {
      for (uint64_t id : ended) {
        auto it = work_.find(id);
        if (it == work_.end()) continue;  // joined already, with all the work
        toJoin.push_back(it->second);
        work_.erase(it);
      }
    } else {
      for (auto& [id, w] : work_) toJoin.push_back(w);
      work_.clear();
    }
  }
  // Waits without holding mu_: bodies still need it, for instance in resolveAdapter, and would
  // otherwise block the join forever.
  for (auto& w : toJoin) {
    w->taskSet.Wait();
    if (w->task) w->task->Wait();
    // Loop work is listed as finished just before it raises ended, so its callback may still be
    // running when it is found here.
    if (w->onLoop) w->ended.Wait();
  }
}

void NodeAgent::cancelAllWork() {
  base::MutexLock lk(mu_);
  for (auto& [id, w] : work_) w->cancel.Raise();
}

void NodeAgent::onRun(const std::shared_ptr<link::TcpClient>& link, const orvex::RunRequest& req, uint64_t session) {
  {
    base::MutexLock lk(mu_);
    for (const auto& [id, w] : work_) {
      // A run id is taken only while its run is in progress: the same id is accepted again once
      // the first run is done. Tunnels may carry the id of a running run and don't count.
      if (!w->tunnel && !w->command && !w->done.load() && w->runId == req.run_id()) {
        spdlog::warn("run {} is already running; duplicate request ignored", req.run_id());
        return;
      }
    }
  }
  // True means the request is dealt with, even if it was dropped because its session ended; false
  // leaves it to a thread.
  if (startRunOnLoop(link, req, session)) return;
  auto w = Work::Of(req, /*isTunnel=*/false, /*isOnLoop=*/false);
  std::string refusal;
  if (startWork(w, session, [this, link, req](Work& work) { runBody(link, req, work); }, &refusal)) return;
  if (refusal.empty()) {
    spdlog::info("run {} arrived after its session ended; not started", req.run_id());
    return;
  }
  spdlog::error("run {}: cannot start a thread: {}", req.run_id(), refusal);
  RunReporter(linkSender(link), req, Identity()).Fail("cannot start a thread for the run: " + refusal);
}

bool NodeAgent::startRunOnLoop(const std::shared_ptr<link::TcpClient>& link, const orvex::RunRequest& req,
                               uint64_t session) {
  auto adapter = resolveAdapter(req.adapter());
  // False sends the run to runBody, which reports an adapter error or waits for a guard slot on
  // its own thread, so a full adapter doesn't hold up the receive thread. TryAcquire stands last,
  // so no slot is taken when another test fails.
  if (!adapter.ok() || !(*adapter)->RunsOnLoop() || !(*adapter)->Guard().TryAcquire()) return false;
  // Held by the end callback on its own, since a refresh may drop the adapter before the run ends.
  auto guard = (*adapter)->GuardPtr();
  auto w = Work::Of(req, /*isTunnel=*/false, /*isOnLoop=*/true);
  if (!listOnLoop(w, session)) {
    // The end callback, which otherwise gives the slot back, doesn't exist yet on this path.
    guard->Release();
    spdlog::info("run {} arrived after its session ended; not started", req.run_id());
    return true;
  }
  // Zero or a negative value means 30 seconds; the same rule holds for tunnels and usage commands.
  const int32_t timeoutSec = req.timeout_sec() > 0 ? req.timeout_sec() : 30;
  spdlog::info("run {} started: adapter {} target {}", req.run_id(), base::Quote(req.adapter()),
               base::Quote(req.target()));
  // The reporter tells the end once the terminal event is written; the
  // cancel signal lives in the work, which the run holds until then.
  auto done = [this, w, guard, runId = req.run_id()](const std::string& terminalType) {
    guard->Release();
    spdlog::info("run {} ended: {}", runId, terminalType);
    markDone(w);
    // Must stay last: it lets joinWork return, after which the agent may be destroyed, so nothing
    // that uses the agent may follow.
    w->ended.Raise();
  };
  auto rep = std::make_shared<RunReporter>(linkPoster(link), req, Identity(), std::move(done));
  std::shared_ptr<const base::Signal> cancel(w, &w->cancel);
  (*adapter)->StartRun(req, rep, cancel, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec),
                       timeoutText(timeoutSec));
  return true;
}

// Does for loop work what startWork does before its thread starts, with the same session check.
// taskSet is raised at once with task empty, so joinWork goes straight on to wait for ended.
bool NodeAgent::listOnLoop(const std::shared_ptr<Work>& w, uint64_t session) {
  joinWork(true);
  base::MutexLock lk(mu_);
  if (!sessionOpen_ || session != session_ || stop_.Raised()) return false;
  w->id = ++nextWorkId_;
  work_[w->id] = w;
  w->taskSet.Raise();
  return true;
}

// Resolves the adapter anew on the work's thread, waits for a slot and sees to it that the run
// gets a terminal event on each path.
void NodeAgent::runBody(const std::shared_ptr<link::TcpClient>& link, const orvex::RunRequest& req, Work& w) {
  RunReporter rep(linkSender(link), req, Identity());
  const int32_t timeoutSec = req.timeout_sec() > 0 ? req.timeout_sec() : 30;
  // The deadline is fixed before the wait for a slot, so queueing uses it up: a 30 s run that
  // queued for 25 s has 5 s left.
  WorkContext ctx{w.cancel, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec), timeoutText(timeoutSec)};
  spdlog::info("run {} started: adapter {} target {}", req.run_id(), base::Quote(req.adapter()),
               base::Quote(req.target()));
  auto adapter = resolveAdapter(req.adapter());
  if (!adapter.ok()) {
    rep.Fail(adapter.error().Message());
  } else if (auto st = (*adapter)->Guard().Acquire(w.cancel); !st.ok()) {
    // A cancel during the wait also ends Acquire with an error, but is reported as a cancelled run
    // and not as a failure.
    if (w.cancel.Raised()) {
      rep.Cancelled("run cancelled while queued");
    } else {
      rep.Fail(fmt::format("adapter {}: {}", base::Quote(req.adapter()), st.error().Message()));
    }
  } else {
    (*adapter)->Run(req, rep, ctx);
    (*adapter)->Guard().Release();
    // The adapter may return early without a terminal event. EndInterrupted gets the first chance
    // to end the run as interrupted; the general failure is sent when it returns false.
    if (!rep.Finished() && !EndInterrupted(ctx, rep)) rep.Fail("adapter ended without a result");
  }
  spdlog::info("run {} ended: {}", req.run_id(), rep.TerminalType());
}

void NodeAgent::onTunnel(const std::shared_ptr<link::TcpClient>& link, const orvex::ProviderTunnelRequest& req,
                         uint64_t session) {
  // As with runs, true also covers a tunnel dropped with its session, and false hands over to a
  // thread, which matters more here because this is the link's reader thread.
  if (startTunnelOnLoop(link, req, session)) return;
  auto w = Work::Of(req, /*isTunnel=*/true, /*isOnLoop=*/false);
  std::string refusal;
  if (startWork(w, session, [this, link, req](Work& work) { tunnelBody(link, req, work); }, &refusal)) return;
  if (refusal.empty()) {
    spdlog::info("tunnel {} arrived after its session ended; not started", req.tunnel_id());
    return;
  }
  spdlog::error("tunnel {}: cannot start a thread: {}", req.tunnel_id(), refusal);
  // Queued, never waited for: this runs on the link's reader thread.
  TunnelRelay::New(linkSender(link), linkPoster(link), req, Identity())
      ->QueueError("cannot start a thread for the tunnel: " + refusal);
}

bool NodeAgent::startTunnelOnLoop(const std::shared_ptr<link::TcpClient>& link,
                                  const orvex::ProviderTunnelRequest& req, uint64_t session) {
  auto adapter = resolveAdapter(req.adapter());
  // The same order as for runs: the slot is taken last, and a full adapter makes the tunnel wait
  // on a thread in tunnelBody.
  if (!adapter.ok() || !(*adapter)->TunnelsOnLoop() || !(*adapter)->Guard().TryAcquire()) return false;
  auto guard = (*adapter)->GuardPtr();
  auto w = Work::Of(req, /*isTunnel=*/true, /*isOnLoop=*/true);
  if (!listOnLoop(w, session)) {
    guard->Release();
    spdlog::info("tunnel {} arrived after its session ended; not started", req.tunnel_id());
    return true;
  }
  const int32_t timeoutSec = req.timeout_sec() > 0 ? req.timeout_sec() : 30;
  auto relay = TunnelRelay::New(linkSender(link), linkPoster(link), req, Identity());
  // The cancel signal lives in the work, which the tunnel holds until done.
  std::shared_ptr<const base::Signal> cancel(w, &w->cancel);
  // Has to run exactly once per tunnel, as it gives back the one slot taken above; ended again
  // comes last.
  auto done = [this, w, guard] {
    guard->Release();
    markDone(w);
    w->ended.Raise();
  };
  // False means the adapter didn't take the tunnel and won't call done, so it is called here, and
  // the error goes out through the queue.
  if (!(*adapter)->StartTunnel(req, relay, cancel, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec),
                               done)) {
    done();
    relay->QueueError("adapter ended without a result");
  }
  return true;
}

void NodeAgent::tunnelBody(const std::shared_ptr<link::TcpClient>& link, const orvex::ProviderTunnelRequest& req,
                           Work& w) {
  TunnelReporter rep(linkSender(link), linkPoster(link), req, Identity());
  const int32_t timeoutSec = req.timeout_sec() > 0 ? req.timeout_sec() : 30;
  WorkContext ctx{w.cancel, std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec),
                  fmt::format("tunnel timed out after {}s", timeoutSec)};
  auto adapter = resolveAdapter(req.adapter());
  if (!adapter.ok()) {
    rep.Error(adapter.error().Message());
  } else if (auto st = (*adapter)->Guard().Acquire(w.cancel); !st.ok()) {
    rep.Error(fmt::format("adapter {}: {}", base::Quote(req.adapter()), st.error().Message()));
  } else {
    (*adapter)->Tunnel(req, rep, ctx);
    (*adapter)->Guard().Release();
    // The adapter returned without ending the tunnel; the cancel signal decides which reason the
    // edge is given.
    if (!rep.Finished()) rep.Error(w.cancel.Raised() ? "tunnel cancelled" : "adapter ended without a result");
  }
  if (!rep.Finished()) rep.Error("tunnel ended without a result");
}

// Raises signals and returns without waiting, so the logged count is of work asked to end, not
// ended. A session cancel with an empty adapter takes in all of that session's runs and tunnels; a
// run cancel matches by run id, tunnels included.
void NodeAgent::onCancel(const orvex::CancelRequest& req) {
  const bool session = req.action() == orvex::CANCEL_ACTION_TERMINATE_SESSION;
  int n = 0;
  {
    base::MutexLock lk(mu_);
    for (auto& [id, w] : work_) {
      // Commands are left out because they carry no run or session id, and a request with an empty
      // id would otherwise match them.
      if (w->done.load() || w->command) continue;
      bool match = session ? (w->sessionId == req.session_id() && (req.adapter().empty() || w->adapter == req.adapter()))
                           : w->runId == req.run_id();
      if (match) {
        w->cancel.Raise();
        ++n;
      }
    }
  }
  spdlog::info("cancel {} {}: {} piece(s) of work", session ? "session" : "run",
               base::Quote(session ? req.session_id() : req.run_id()), n);
}

// A failed status doesn't mean the old configuration is back: ApplyPayload has already put the
// accepted adapters in use, and the error lists just the refused ones, joined by "; ".
orvex::NodeConfigRefreshResponse NodeAgent::onRefresh(const orvex::NodeConfigRefreshRequest& req) {
  orvex::NodeConfigRefreshResponse res;
  res.set_request_id(req.request_id());
  auto refused = ApplyPayload(req.config());
  if (refused.empty()) {
    res.set_status(orvex::NODE_CONFIG_REFRESH_STATUS_APPLIED);
    spdlog::info("configuration refresh {} applied", req.request_id());
    return res;
  }
  std::string err;
  for (const auto& r : refused) err += (err.empty() ? "" : "; ") + r.error;
  res.set_status(orvex::NODE_CONFIG_REFRESH_STATUS_FAILED);
  res.set_error(err);
  spdlog::warn("configuration refresh {}: {}", req.request_id(), err);
  return res;
}

// Fills in the fields that echo the request, then answers from memory on the receive thread or,
// for usage, from a work thread. Each request gets one response under its nonce.
void NodeAgent::onCommand(const std::shared_ptr<link::TcpClient>& link, const orvex::NodeCommandRequest& req,
                          int32_t nonce, uint64_t session) {
  orvex::NodeCommandResponse res;
  res.set_request_id(req.request_id());
  res.set_type(req.type());
  res.set_adapter(req.adapter());
  res.set_target(req.target());
  res.set_session_id(req.session_id());
  switch (req.type()) {
    case orvex::NODE_COMMAND_TYPE_USAGE_STATUS: {
      auto w = std::make_shared<Work>();
      w->command = true;
      w->adapter = req.adapter();
      std::string refusal;
      if (startWork(
              w, session,
              [this, link, req, nonce, res](Work& work) mutable {
                // The thread works on its own copy of the response and sends it itself, which is
                // why the started case returns without reaching the send at the end.
                commandUsage(req, work, &res);
                link::SendResponse(*link, res, nonce);
              },
              &refusal)) {
        return;
      }
      res.set_error(refusal.empty() ? "the node's session is ending" : "cannot start a thread for the command: " + refusal);
      break;
    }
    case orvex::NODE_COMMAND_TYPE_CAPABILITIES: commandCapabilities(&res); break;
    case orvex::NODE_COMMAND_TYPE_TRANSPORT_STATUS: commandTransport(&res); break;
    case orvex::NODE_COMMAND_TYPE_SESSION_LIST: commandSessions(&res); break;
    default:
      // A protobuf enum field can hold a number this build has no name for, so the number is
      // printed then.
      res.set_error(fmt::format("unsupported node command type {}",
                                orvex::NodeCommandType_IsValid(req.type()) ? orvex::NodeCommandType_Name(req.type())
                                                                           : std::to_string(req.type())));
  }
  link::SendResponse(*link, res, nonce);
}

// Takes no guard slot here, so a usage command doesn't queue behind the runs and tunnels of a full
// adapter.
void NodeAgent::commandUsage(const orvex::NodeCommandRequest& req, Work& w, orvex::NodeCommandResponse* res) {
  auto adapter = resolveAdapter(req.adapter());
  if (!adapter.ok()) {
    res->set_error(adapter.error().Message());
    return;
  }
  const int32_t sec = req.timeout_sec() > 0 ? req.timeout_sec() : 30;
  WorkContext ctx{w.cancel, std::chrono::steady_clock::now() + std::chrono::seconds(sec),
                  fmt::format("usage status timed out after {}s", sec)};
  auto st = (*adapter)->UsageStatus(req.target(), ctx);
  if (!st.ok()) {
    res->set_error(st.error().Message());
    spdlog::warn("usage status of adapter {}: {}", base::Quote(req.adapter()), st.error().Message());
    return;
  }
  *res->mutable_usage_status() = std::move(*st);
}

void NodeAgent::commandCapabilities(orvex::NodeCommandResponse* res) {
  // Held throughout, so that adapters, refusals and concurrency all come from the same payload.
  base::MutexLock lk(mu_);
  std::string keys;
  for (const auto& [key, a] : adapters_) {
    const auto& spec = a->Spec();
    auto* s = res->add_provider_snapshots();
    s->set_adapter(key);
    s->set_id(key);
    s->set_type(spec.type);
    const AdapterBuilder* builder = FindAdapterBuilder(spec.type);
    s->set_category(builder != nullptr ? std::string(builder->category) : std::string("model_server"));
    s->set_status(spec.enabled ? "available" : "disabled");
    // Follows the enabled flag alone; no server is contacted for it.
    s->set_health(spec.enabled ? "healthy" : "disabled");
    s->set_capacity(a->Guard().Capacity());
    s->set_in_flight(a->Guard().InFlight());
    s->set_queued(a->Guard().Queued());
    // Work holding a slot over capacity, without the queue: 3 of 4 slots gives 0.75, however many
    // wait.
    s->set_load_ratio(static_cast<float>(a->Guard().InFlight()) / static_cast<float>(a->Guard().Capacity()));
    if (!spec.target.empty()) s->add_served_models(spec.target);
    if (spec.type == "cli") {
      for (const auto& [name, p] : spec.config.cli().profiles()) s->add_served_models(name);
    }
    keys += (keys.empty() ? "" : ",") + key;
  }
  // Refused adapters are listed as well, with the reason under "refused." plus the key, so the
  // edge can tell them from adapters it never sent.
  for (const auto& r : refused_) {
    auto* s = res->add_provider_snapshots();
    s->set_adapter(r.key);
    s->set_id(r.key);
    s->set_status("refused");
    s->set_health("unhealthy");
    (*res->mutable_result())["refused." + r.key] = r.error;
  }
  (*res->mutable_result())["adapters"] = keys;
  (*res->mutable_result())["concurrency"] = std::to_string(concurrency_);
}

void NodeAgent::commandTransport(orvex::NodeCommandResponse* res) {
  auto& r = *res->mutable_result();
  r["connected"] = connected_.load() ? "true" : "false";
  r["edge"] = fmt::format("{}:{}", opts_.edgeHost, opts_.edgePort);
  r["sessions"] = std::to_string(sessions_.load());
  r["reconnects"] = std::to_string(reconnects_.load());
  r["heartbeat_interval_sec"] = std::to_string(opts_.heartbeatIntervalSec);
  r["heartbeat_wait_sec"] = std::to_string(opts_.heartbeatWaitSec);
  // The client's counters are read before mu_ is taken, so the two are not held up by each other.
  if (httpClients_.plain) {
    const auto c = httpClients_.plain->Stats();
    r["upstream_exchanges"] = std::to_string(c.exchanges);
    r["upstream_kept_connections"] = std::to_string(c.kept);
    // The constant is per loop, so the limit for the node is that number times the loops.
    r["upstream_kept_limit"] = std::to_string(UpstreamLoop::kKeptConnections * httpClients_.plain->Size());
    r["upstream_loops"] = std::to_string(httpClients_.plain->Size());
    r["upstream_connections_opened"] = std::to_string(c.opened);
    r["upstream_retries"] = std::to_string(c.retried);
  }
  base::MutexLock lk(mu_);
  int runs = 0, tunnels = 0;
  for (const auto& [id, w] : work_) {
    // Ended work still waiting to be joined isn't in flight, and commands are neither runs nor
    // tunnels.
    if (w->done.load() || w->command) continue;
    (w->tunnel ? tunnels : runs) += 1;
  }
  r["node_id"] = identity_.nodeId;
  r["alias"] = identity_.alias;
  r["runs_in_flight"] = std::to_string(runs);
  r["tunnels_in_flight"] = std::to_string(tunnels);
}

// Groups the runs in progress by session: runs r1 and r2 of session s give "session.s" the value
// "r1,r2". A session with nothing but tunnels doesn't appear.
void NodeAgent::commandSessions(orvex::NodeCommandResponse* res) {
  std::map<std::string, std::vector<std::string>> sessions;
  {
    base::MutexLock lk(mu_);
    for (const auto& [id, w] : work_) {
      if (!w->done.load() && !w->tunnel && !w->command) sessions[w->sessionId].push_back(w->runId);
    }
  }
  auto& r = *res->mutable_result();
  for (const auto& [sid, runs] : sessions) {
    std::string list;
    for (const auto& id : runs) list += (list.empty() ? "" : ",") + id;
    r["session." + sid] = list;
  }
  // Here the number of sessions with a run in progress; in commandTransport the same key holds the
  // number of registrations.
  r["sessions"] = std::to_string(sessions.size());
}

}  // namespace orvex::agent

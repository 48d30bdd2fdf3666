#include "orvex/agent/reporter.h"

#include "orvex/agent/post_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvex::agent {
namespace {

TEST(TakeUtf8, KeepsValidTextAndHoldsBackACutCharacter) {
  struct Case {
    std::string in;
    bool final;
    std::string out, rest;
  } cases[] = {
      {"plain", false, "plain", ""},
      {"caf\xC3", false, "caf", "\xC3"},                      // cut after the first byte
      {"caf\xC3", true, "caf\xEF\xBF\xBD", ""},               // the end of the stream: replaced
      {"\xE2\x82", false, "", "\xE2\x82"},                    // three-byte sequence, two bytes so far
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b", ""},          // an invalid byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", ""},    // overlong form
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // a surrogate
      {"\xF0\x9F\x98\x80!", false, "\xF0\x9F\x98\x80!", ""},  // four bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    EXPECT_EQ(TakeUtf8(&buf, c.final), c.out);
    EXPECT_EQ(buf, c.rest);
  }
}

TEST(RunReporter, StampsEveryEventAndLetsOnlyTheFirstTerminalOut) {
  std::mutex mu;
  std::vector<orvex::RunEvent> sent;
  SendFn send = [&](const google::protobuf::Message& m) -> base::Status {
    std::lock_guard lk(mu);
    sent.push_back(dynamic_cast<const orvex::RunEvent&>(m));
    return base::Status();
  };
  orvex::RunRequest req;
  req.set_run_id("r1");
  req.set_session_id("s1");
  req.set_background(true);
  RunReporter rep(send, req, {"n1", "alias1"});
  rep.Delta("a");
  EXPECT_TRUE(rep.Fail("boom"));
  EXPECT_FALSE(rep.Complete(orvex::Usage()));
  EXPECT_FALSE(rep.Cancelled("late"));
  rep.Delta("after the end");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].type(), "error");
  EXPECT_EQ(rep.TerminalType(), "error");
  for (const auto& e : sent) {
    EXPECT_EQ(e.run_id(), "r1");
    EXPECT_EQ(e.session_id(), "s1");
    EXPECT_TRUE(e.background());
    EXPECT_EQ(e.node_id(), "n1");
    EXPECT_EQ(e.node_alias(), "alias1");
    EXPECT_GT(e.timestamp(), 0);
  }
}

// Event-driven: nothing waits for a write. While RunReporter::kMaxUnwritten
// bytes of events are unwritten the producer is told to pause, and told once
// when their writes make room; the end is told after the terminal event's
// write, once, and the reporter may go before the writes complete.
TEST(RunReporter, EventDrivenPausesWhileUnwrittenAndTellsTheEndAfterItsWrite) {
  std::vector<orvex::RunEvent> posted;
  std::vector<std::function<void(const base::Status&)>> writes;  // completions, in order
  PostFn post = [&](const google::protobuf::Message& m, std::function<void(const base::Status&)> done) {
    posted.push_back(dynamic_cast<const orvex::RunEvent&>(m));
    writes.push_back(std::move(done));
  };
  orvex::RunRequest req;
  req.set_run_id("r1");
  int rooms = 0;
  std::vector<std::string> ends;
  auto rep = std::make_shared<RunReporter>(post, req, NodeIdentity{"n1", "a1"},
                                           [&](const std::string& type) { ends.push_back(type); });
  rep->SetOnRoom([&] { ++rooms; });

  const std::string chunk(16 << 10, 'x');
  int made = 0;
  while (rep->HasRoom()) {
    rep->Delta(chunk);
    ++made;
    ASSERT_LT(made, 100);
  }
  EXPECT_GE(static_cast<size_t>(made) * chunk.size(), RunReporter::kMaxUnwritten);
  EXPECT_EQ(rooms, 0);
  // Writing the first events makes room: told once.
  size_t next = 0;
  while (rooms == 0 && next < writes.size()) writes[next++](base::Status());
  EXPECT_EQ(rooms, 1);
  EXPECT_TRUE(rep->HasRoom());

  EXPECT_TRUE(rep->Complete());
  rep->Delta("after the end");
  EXPECT_FALSE(rep->Fail("late"));
  rep.reset();  // the writes still under way keep what they need
  ASSERT_EQ(posted.size(), static_cast<size_t>(made) + 1);
  for (int i = 0; i < made; ++i) EXPECT_EQ(posted[static_cast<size_t>(i)].type(), "delta");
  EXPECT_EQ(posted.back().type(), "complete");
  // The end is told when the terminal event's write completes, failed or not.
  while (next + 1 < writes.size()) writes[next++](base::Status());
  EXPECT_TRUE(ends.empty());
  writes[next++](base::Error("link closed"));
  EXPECT_EQ(ends, std::vector<std::string>{"complete"});
  EXPECT_EQ(rooms, 1);
}

// A link whose writes the test completes by hand: frames are recorded in the
// order they reach it, and each posted frame waits for Complete.
class HandLink {
 public:
  SendFn Send() {
    return [this](const google::protobuf::Message& m) -> base::Status {
      std::lock_guard lk(mu_);
      wire_.push_back(dynamic_cast<const orvex::ProviderTunnelFrame&>(m));
      return base::Status();
    };
  }
  PostFn Post() {
    return [this](const google::protobuf::Message& m, std::function<void(const base::Status&)> done) {
      std::lock_guard lk(mu_);
      wire_.push_back(dynamic_cast<const orvex::ProviderTunnelFrame&>(m));
      pending_.push_back(std::move(done));
      cv_.notify_all();
    };
  }
  // Waits for a posted frame and completes it with st.
  void Complete(const base::Status& st = base::Status()) {
    std::function<void(const base::Status&)> done;
    {
      std::unique_lock lk(mu_);
      ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !pending_.empty(); }));
      done = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    done(st);
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return pending_.size();
  }
  std::vector<orvex::ProviderTunnelFrame> Wire() {
    std::lock_guard lk(mu_);
    return wire_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<orvex::ProviderTunnelFrame> wire_;
  std::vector<std::function<void(const base::Status&)>> pending_;
};

orvex::ProviderTunnelRequest tunnelRequest() {
  orvex::ProviderTunnelRequest req;
  req.set_run_id("r1");
  req.set_tunnel_id("t1");
  return req;
}

// Body bytes that arrive while a frame is being written leave together in
// the next frame; every frame keeps its place and its sequence number, and
// the terminal frame waits for the body frames before it.
TEST(TunnelReporter, GathersBodyBytesWhileAFrameIsBeingWritten) {
  HandLink link;
  TunnelReporter rep(link.Send(), link.Post(), tunnelRequest(), {"n1", "alias1"});
  ASSERT_TRUE(rep.Start(200, {{"content-type", "text/plain"}}).ok());
  ASSERT_TRUE(rep.Body(std::string("a")).ok());  // leaves at once
  EXPECT_EQ(link.Pending(), 1u);
  ASSERT_TRUE(rep.Body(std::string("b")).ok());  // gathered behind it
  ASSERT_TRUE(rep.Body(std::string_view("c")).ok());
  EXPECT_EQ(link.Wire().size(), 2u);
  link.Complete();  // "a" written: "bc" is posted from the completion
  EXPECT_EQ(link.Pending(), 1u);
  ASSERT_TRUE(rep.Body(std::string_view("d")).ok());
  auto ended = std::async(std::launch::async, [&] { return rep.End(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // waits for "bc"
  link.Complete();  // "bc" written; "d" is still gathered
  link.Complete();  // End sends what was gathered before END (posted or sent)
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ended.get());

  auto wire = link.Wire();
  ASSERT_EQ(wire.size(), 5u);
  std::string body;
  for (size_t i = 0; i < wire.size(); ++i) {
    EXPECT_EQ(wire[i].sequence(), static_cast<int64_t>(i));
    EXPECT_EQ(wire[i].tunnel_id(), "t1");
    if (wire[i].kind() == orvex::PROVIDER_TUNNEL_FRAME_KIND_BODY) body += wire[i].body();
  }
  EXPECT_EQ(wire[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  EXPECT_EQ(wire[1].body(), "a");
  EXPECT_EQ(wire[2].body(), "bc");
  EXPECT_EQ(wire[3].body(), "d");
  EXPECT_EQ(wire[4].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  EXPECT_EQ(body, "abcd");
}

// Frames a producer makes while a PostBatch is open on its thread are held
// back and leave together, in order, when the outermost batch closes; the
// tunnel counts as done only once every one of them is written.
TEST(PostBatch, FramesMadeInOneBatchLeaveTogetherWhenItCloses) {
  HandLink link;
  auto relay = TunnelRelay::New(link.Send(), link.Post(), tunnelRequest(), {"n1", "alias1"});
  int done = 0;
  relay->SetCallbacks(nullptr, [&] { ++done; });
  orvex::Usage usage;
  usage.set_input_tokens(3);
  {
    PostBatch outer;
    {
      PostBatch inner;
      relay->QueueStart(200, {{"content-type", "application/json"}});
      EXPECT_TRUE(relay->QueueBody(std::string_view("{\"a\":")));
    }
    EXPECT_TRUE(relay->QueueBody(std::string("1}")));
    relay->QueueUsage(usage);
    EXPECT_TRUE(relay->QueueEnd());
    EXPECT_TRUE(link.Wire().empty()) << "a frame left before the batch closed";
  }
  auto wire = link.Wire();
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(link.Pending(), 4u);  // all handed to the link before any completion
  EXPECT_EQ(wire[0].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_RESPONSE_START);
  EXPECT_EQ(wire[1].body(), "{\"a\":1}");
  EXPECT_EQ(wire[2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_USAGE);
  EXPECT_EQ(wire[3].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(wire[i].sequence(), static_cast<int64_t>(i));
  for (int i = 0; i < 3; ++i) link.Complete();
  EXPECT_EQ(done, 0);
  link.Complete();
  EXPECT_EQ(done, 1);
}

// Flush sends what the outermost batch holds and keeps the batch open: what
// is made after it is held again until the close. An inner batch's Flush
// leaves the sending to the outer one.
TEST(PostBatch, FlushSendsWhatIsHeldAndTheBatchStaysOpen) {
  HandLink link;
  auto relay = TunnelRelay::New(link.Send(), link.Post(), tunnelRequest(), {"n1", "alias1"});
  {
    PostBatch outer;
    relay->QueueStart(200, {{"content-type", "text/event-stream"}});
    EXPECT_TRUE(relay->QueueBody(std::string_view("data: a\n\n")));
    {
      PostBatch inner;
      inner.Flush();
      EXPECT_TRUE(link.Wire().empty()) << "an inner batch sent";
    }
    outer.Flush();
    ASSERT_EQ(link.Wire().size(), 2u);
    EXPECT_EQ(link.Wire()[1].body(), "data: a\n\n");
    link.Complete();
    link.Complete();
    EXPECT_TRUE(relay->QueueBody(std::string_view("data: b\n\n")));
    EXPECT_TRUE(relay->QueueEnd());
    EXPECT_EQ(link.Wire().size(), 2u) << "a frame left after the flush, before the close";
  }
  auto wire = link.Wire();
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[2].body(), "data: b\n\n");
  EXPECT_EQ(wire[3].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(wire[i].sequence(), static_cast<int64_t>(i));
}

// A sender that outruns the link waits once a frame's worth is gathered, and
// a failed write reaches the next Body; the terminal frame still goes out.
TEST(TunnelReporter, WaitsWhenTooMuchIsGatheredAndReportsAFailedWrite) {
  HandLink link;
  TunnelReporter rep(link.Send(), link.Post(), tunnelRequest(), {"n1", "alias1"});
  ASSERT_TRUE(rep.Body(std::string("first")).ok());
  const std::string big(TunnelReporter::kMaxGathered, 'x');
  auto blocked = std::async(std::launch::async, [&] { return rep.Body(std::string_view(big)); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  link.Complete();  // "first" written: the big frame is posted and Body returns
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(blocked.get().ok());
  link.Complete(base::Status(base::Error("write failed")));
  auto st = rep.Body(std::string("after"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write failed");
  EXPECT_TRUE(rep.Error("upstream gone"));
  auto wire = link.Wire();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[1].body().size(), big.size());
  EXPECT_EQ(wire[2].kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_ERROR);
  EXPECT_EQ(wire[2].sequence(), 2);
}

// A link that writes like the real one when many tunnels share it: posted
// frames wait in its queue, and (once Batch is called) a blocking Send
// writes them all (completing each, in order) before its own frame, on the
// sender's thread. A frame
// posted from inside such a completion is completed on a helper thread, and
// its post returns only once that tunnel's reporter is gone: the slowest
// return a post can make.
class BatchLink {
 public:
  ~BatchLink() {
    for (auto& t : helpers_) t.join();
  }
  SendFn Send() {
    return [this](const google::protobuf::Message& m) -> base::Status {
      std::vector<std::function<void(const base::Status&)>> batch;
      {
        std::lock_guard lk(mu_);
        wire_.push_back(dynamic_cast<const orvex::ProviderTunnelFrame&>(m));
        if (batching_) batch.swap(queued_);
      }
      for (auto& done : batch) {
        inCompletion = true;
        done(base::Status());
        inCompletion = false;
      }
      return base::Status();
    };
  }
  PostFn Post() {
    return [this](const google::protobuf::Message& m, std::function<void(const base::Status&)> done) {
      const auto& f = dynamic_cast<const orvex::ProviderTunnelFrame&>(m);
      std::unique_lock lk(mu_);
      wire_.push_back(f);
      if (!inCompletion) {
        queued_.push_back(std::move(done));
        cv_.notify_all();
        return;
      }
      helpers_.emplace_back([done = std::move(done)] { done(base::Status()); });
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return gone_.count(f.tunnel_id()) > 0; });
    };
  }
  // From now on a Send writes the queued frames too.
  void Batch() {
    std::lock_guard lk(mu_);
    batching_ = true;
  }
  void Gone(const std::string& tunnelId) {
    std::lock_guard lk(mu_);
    gone_.insert(tunnelId);
    cv_.notify_all();
  }
  size_t Queued() {
    std::lock_guard lk(mu_);
    return queued_.size();
  }
  std::vector<orvex::ProviderTunnelFrame> Wire(const std::string& tunnelId) {
    std::lock_guard lk(mu_);
    std::vector<orvex::ProviderTunnelFrame> out;
    for (const auto& f : wire_) {
      if (f.tunnel_id() == tunnelId) out.push_back(f);
    }
    return out;
  }

 private:
  static thread_local bool inCompletion;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<orvex::ProviderTunnelFrame> wire_;
  std::vector<std::function<void(const base::Status&)>> queued_;
  std::set<std::string> gone_;
  bool batching_ = false;
  std::vector<std::thread> helpers_;
};
thread_local bool BatchLink::inCompletion = false;

// A reporter in storage the test owns, like the stack frame of a tunnel's
// work function: once it is destroyed, its bytes are overwritten, as a new
// frame on that stack would.
class ReporterSlot {
 public:
  ReporterSlot(SendFn send, PostFn post, const orvex::ProviderTunnelRequest& req) {
    rep_ = new (storage_) TunnelReporter(std::move(send), std::move(post), req, NodeIdentity{"n1", "alias1"});
  }
  ~ReporterSlot() { Destroy(); }
  TunnelReporter* operator->() { return rep_; }
  void Destroy() {
    if (rep_ == nullptr) return;
    rep_->~TunnelReporter();
    rep_ = nullptr;
    std::memset(storage_, 0xA5, sizeof storage_);
  }

 private:
  alignas(TunnelReporter) unsigned char storage_[sizeof(TunnelReporter)];
  TunnelReporter* rep_ = nullptr;
};

// Many tunnels end together: the first one's USAGE write carries every
// other tunnel's posted BODY frame, and each completion posts that tunnel's
// gathered bytes. The other tunnels end and their reporters are gone while
// the post is still returning: nothing may touch a reporter after that.
TEST(TunnelReporter, ManyTunnelsEndingWhileOneWriteCarriesTheirFrames) {
  constexpr int kTunnels = 16;
  BatchLink link;
  std::vector<std::unique_ptr<ReporterSlot>> reps;
  for (int i = 0; i < kTunnels; ++i) {
    auto req = tunnelRequest();
    req.set_tunnel_id("t" + std::to_string(i));
    reps.push_back(std::make_unique<ReporterSlot>(link.Send(), link.Post(), req));
    ASSERT_TRUE((*reps[i])->Start(200, {}).ok());
    if (i == 0) continue;  // the one whose write carries the others
    ASSERT_TRUE((*reps[i])->Body(std::string("first")).ok());    // posted, waits in the link's queue
    ASSERT_TRUE((*reps[i])->Body(std::string_view("more")).ok());  // gathered behind it
  }
  ASSERT_EQ(link.Queued(), static_cast<size_t>(kTunnels - 1));
  orvex::Usage usage;
  usage.set_output_tokens(1);
  std::vector<std::thread> enders;
  for (int i = 1; i < kTunnels; ++i) {
    enders.emplace_back([&, i] {
      EXPECT_TRUE((*reps[i])->End());
      reps[i]->Destroy();
      link.Gone("t" + std::to_string(i));
    });
  }
  // Tunnel 0's USAGE write completes every queued BODY frame on this thread.
  link.Batch();
  ASSERT_TRUE((*reps[0])->Usage(usage).ok());
  EXPECT_TRUE((*reps[0])->End());
  for (auto& t : enders) t.join();
  reps[0]->Destroy();
  for (int i = 0; i < kTunnels; ++i) {
    SCOPED_TRACE(i);
    auto wire = link.Wire("t" + std::to_string(i));
    std::string body;
    for (size_t k = 0; k < wire.size(); ++k) {
      EXPECT_EQ(wire[k].sequence(), static_cast<int64_t>(k));
      body += wire[k].body();
    }
    EXPECT_EQ(body, i == 0 ? "" : "firstmore");
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back().kind(), orvex::PROVIDER_TUNNEL_FRAME_KIND_END);
  }
}

}  // namespace
}  // namespace orvex::agent

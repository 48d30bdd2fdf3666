#include "orvex/agent/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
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

}  // namespace
}  // namespace orvex::agent

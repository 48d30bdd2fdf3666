#include "orvex/agent/reporter.h"

#include <gtest/gtest.h>

#include <mutex>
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

}  // namespace
}  // namespace orvex::agent

// BuildRunRequest: the RunRequest a run is sent as, and the conversion of its
// input to google.protobuf.Struct.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <google/protobuf/struct.pb.h>

#include "orvex/dispatch/service.h"

namespace orvex::dispatch {
namespace {

// Each test gets a fresh service over a registry with no nodes, so the tests look only at the
// message BuildRunRequest returns.
class BuildRunRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> svc_ = New(node::NewRegistry(), nullptr);
};

// Only adapter, target and prompt are set. The run ID is generated and has to be the same in the
// result and in the message, while session, time-out and session mode are filled in.
TEST_F(BuildRunRequestTest, DefaultsOfAMinimalRequest) {
  SubmitRunRequest req;
  req.Adapter = "cli";
  req.Target = "codex";
  req.Prompt = "hello";
  auto built = svc_->BuildRunRequest(req);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const auto& msg = built->Request;
  EXPECT_FALSE(built->RunID.empty());
  EXPECT_EQ(msg.run_id(), built->RunID);
  EXPECT_EQ(msg.adapter(), "cli");
  EXPECT_EQ(msg.target(), "codex");
  EXPECT_EQ(msg.session_id(), "default");
  EXPECT_EQ(msg.timeout_sec(), 30);
  EXPECT_EQ(msg.session_mode(), orvex::RUN_SESSION_MODE_CREATE_IF_MISSING);
  EXPECT_FALSE(msg.background());
  EXPECT_FALSE(msg.has_policy());
  ASSERT_TRUE(msg.input().fields().contains("prompt"));
  EXPECT_EQ(msg.input().fields().at("prompt").string_value(), "hello");
  // The prompt becomes an ordinary input field, and nothing else is added beside it.
  EXPECT_EQ(msg.input().fields().size(), 1u);
  EXPECT_TRUE(msg.metadata().empty());
  EXPECT_FALSE(msg.metadata().contains("source"));
}

// The wire field is 32 bits: a time-out beyond it is clamped to the
// largest value (2^32+5 s would otherwise wrap to 5 s, 2^31 s to a negative
// time-out), and the dispatch record's wait follows the value sent.
TEST_F(BuildRunRequestTest, HugeTimeoutsAreClampedNotWrapped) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The low 32 bits of the largest int64 are all ones, which a plain cast would turn into -1. The
  // value 2^31 is just one above the largest accepted time-out.
  for (int64_t t : {(int64_t{1} << 32) + 5, int64_t{1} << 31, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(t);
    SubmitRunRequest req;
    req.TimeoutSec = t;
    auto built = svc_->BuildRunRequest(req);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->Request.timeout_sec(), kMax);
  }
}

// Values the caller did set must pass through unchanged, including the run ID, which is generated
// only when it is empty.
TEST_F(BuildRunRequestTest, KeepsSessionBackgroundTimeoutAndWorkspace) {
  SubmitRunRequest req;
  req.RunID = "run-7";
  req.SessionID = "sess-1";
  req.Background = true;
  req.TimeoutSec = 45;
  req.Workspace = "/srv/work/project";
  auto built = svc_->BuildRunRequest(req);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->RunID, "run-7");
  EXPECT_EQ(built->Request.session_id(), "sess-1");
  EXPECT_TRUE(built->Request.background());
  EXPECT_EQ(built->Request.timeout_sec(), 45);
  EXPECT_EQ(built->Request.workspace(), "/srv/work/project");
  // The workspace travels in its own field and is not repeated in the metadata.
  EXPECT_FALSE(built->Request.metadata().contains("workspace"));
  EXPECT_TRUE(built->Request.input().fields().empty());  // no input, no prompt: an empty Struct
}

TEST_F(BuildRunRequestTest, MetadataIsCopiedVerbatim) {
  SubmitRunRequest req;
  req.Metadata = StringMap{{"request_id", "req-1"},
                           {"x-custom", "v"},
                           {"estimated_input_tokens", "1200"},
                           {"context_class", "long"}};
  // These two fields disagree with the metadata on purpose (99 against "1200", "normal" against
  // "long"), so writing them into the message would show up in the checks below.
  req.EstimatedInputTokens = 99;  // reported back, never injected
  req.ContextClass = "normal";
  auto built = svc_->BuildRunRequest(req);
  ASSERT_TRUE(built.ok());
  const auto& md = built->Request.metadata();
  // Exactly the caller's four entries: nothing is added, dropped or renamed.
  EXPECT_EQ(md.size(), 4u);
  EXPECT_EQ(md.at("request_id"), "req-1");
  EXPECT_EQ(md.at("x-custom"), "v");
  EXPECT_EQ(md.at("estimated_input_tokens"), "1200");
  EXPECT_EQ(md.at("context_class"), "long");
}

TEST_F(BuildRunRequestTest, InputIsConvertedAndTheCallersMapIsNotChanged) {
  SubmitRunRequest req;
  req.Prompt = "from prompt";
  req.Input = nlohmann::json::parse(R"({
    "prompt": "from input",
    "n": null, "flag": true, "count": 3, "big": 18446744073709551615, "ratio": 0.25, "text": "héllo ✓",
    "list": [1, "two", [false], {"k": "v"}], "nested": {"inner": {"x": -1}}
  })").get<RunInput>();
  // Copied before the call. Prompt and Input are both set here, so a merge done in place in the
  // caller's map would make the two differ.
  const RunInput original = *req.Input;
  auto built = svc_->BuildRunRequest(req);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(*req.Input, original);
  const auto& f = built->Request.input().fields();
  EXPECT_EQ(f.at("prompt").string_value(), "from input");  // the input's own prompt wins
  // A JSON null stays in the map as an explicit null value. Checking the kind tells it apart from
  // a Value with no kind set.
  EXPECT_EQ(f.at("n").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_TRUE(f.at("flag").bool_value());
  EXPECT_EQ(f.at("count").number_value(), 3.0);
  // Struct numbers are doubles. 2^64-1 has no exact double and becomes 2^64, the same rounding the
  // literal here gets.
  EXPECT_EQ(f.at("big").number_value(), 18446744073709551615.0);
  EXPECT_EQ(f.at("ratio").number_value(), 0.25);
  EXPECT_EQ(f.at("text").string_value(), "héllo ✓");
  const auto& list = f.at("list").list_value();
  ASSERT_EQ(list.values_size(), 4);
  EXPECT_EQ(list.values(1).string_value(), "two");
  EXPECT_FALSE(list.values(2).list_value().values(0).bool_value());
  EXPECT_EQ(list.values(3).struct_value().fields().at("k").string_value(), "v");
  EXPECT_EQ(f.at("nested").struct_value().fields().at("inner").struct_value().fields().at("x").number_value(), -1.0);
}

// The message begins with the path to the bad value: keys are quoted in brackets and list
// positions are bare numbers from 0, as in input["l"][1].
TEST_F(BuildRunRequestTest, ValuesProtobufCannotCarryAreRefusedWithTheirPlace) {
  // This holds one raw 0xff byte. The expected texts are raw string literals, so their \xff is
  // four visible characters: errors show bad bytes escaped.
  const std::string badUTF8 = "ab\xff";
  const struct {
    const char* name;
    RunInput input;
    std::string prompt;
    std::string want;
  } cases[] = {
      {"invalid UTF-8 string", RunInput{{"note", badUTF8}}, "", R"(input["note"]: invalid UTF-8 in string: "ab\xff")"},
      {"invalid UTF-8 key", RunInput{{badUTF8, 1}}, "", R"(input["ab\xff"]: invalid UTF-8 in key: "ab\xff")"},
      {"surrogate half", RunInput{{"s", std::string("\xed\xa0\x80")}}, "",
       R"(input["s"]: invalid UTF-8 in string: "\xed\xa0\x80")"},
      {"overlong encoding", RunInput{{"s", std::string("\xc0\xaf")}}, "",
       R"(input["s"]: invalid UTF-8 in string: "\xc0\xaf")"},
      {"NaN", RunInput{{"t", std::numeric_limits<double>::quiet_NaN()}}, "",
       R"(input["t"]: invalid number: NaN is not finite)"},
      {"infinity in a list", RunInput{{"l", nlohmann::json::array({1, std::numeric_limits<double>::infinity()})}}, "",
       R"(input["l"][1]: invalid number: +Inf is not finite)"},
      {"nested object", RunInput{{"a", {{"b", -std::numeric_limits<double>::infinity()}}}}, "",
       R"(input["a"]["b"]: invalid number: -Inf is not finite)"},
      {"binary", RunInput{{"bin", nlohmann::json::binary({1, 2})}}, "", R"(input["bin"]: invalid type: binary data)"},
      {"invalid UTF-8 prompt", RunInput{}, badUTF8, R"(input["prompt"]: invalid UTF-8 in string: "ab\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitRunRequest req;
    req.Input = c.input;
    // Empty in all cases but the last, so no prompt field is added. In the last case the bad bytes
    // come from Prompt, yet they are reported under input["prompt"], where the prompt would be
    // placed.
    req.Prompt = c.prompt;
    auto built = svc_->BuildRunRequest(req);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().Message(), c.want);
  }
}

// Input nested so deeply that a standard protobuf parser (100 levels) could not
// read the request is refused; the deepest accepted input reads back.
TEST_F(BuildRunRequestTest, NestingIsLimitedToWhatANodeCanParse) {
  // Wraps the number 1 in the given count of objects. The outermost one becomes the RunInput
  // itself, so levels must be at least 1.
  auto nested = [](int levels) {
    nlohmann::json v = 1;
    for (int i = 0; i < levels; ++i) v = nlohmann::json{{"a", v}};
    return v.get<RunInput>();
  };
  SubmitRunRequest req;
  // Each object level nests three messages: a Struct, its map entry and a Value. 33 levels make
  // 99, which fits in the parser's 100, while 34 make 102.
  req.Input = nested(33);  // 32 objects inside the input, a number at the bottom
  auto built = svc_->BuildRunRequest(req);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  orvex::RunRequest back;
  ASSERT_TRUE(back.ParseFromString(built->Request.SerializeAsString()));

  // One level more would not parse on the node.
  orvex::RunRequest deeper = built->Request;
  // Walks down to the Value that holds the number and replaces it with one more object. This
  // builds by hand the 34-level message that the service refuses to build.
  auto* v = &(*deeper.mutable_input()->mutable_fields())["a"];
  while (v->has_struct_value()) v = &(*v->mutable_struct_value()->mutable_fields())["a"];
  (*v->mutable_struct_value()->mutable_fields())["a"].set_number_value(1);
  // The parser itself fails here, which shows that the service's limit sits exactly where reading
  // stops working.
  EXPECT_FALSE(back.ParseFromString(deeper.SerializeAsString()));

  // The same shape as the message built by hand above, now refused before anything is sent.
  req.Input = nested(34);
  built = svc_->BuildRunRequest(req);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().Message().find("nested too deeply"), std::string::npos) << built.error().Message();

  // Lists count two levels each: the same rule holds for them.
  nlohmann::json deepList = 1;
  // A list level nests a ListValue and a Value. 60 lists give 120 levels, plus three for the outer
  // "l" field, which is well past 100.
  for (int i = 0; i < 60; ++i) deepList = nlohmann::json::array({deepList});
  req.Input = RunInput{{"l", deepList}};
  built = svc_->BuildRunRequest(req);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().Message().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace orvex::dispatch

/*
 * Checks the steps that turn a client's completion request into the body sent on: a depth-limited
 * parse, type checks, token limits from the catalog, and edits made in the original text. The
 * parsed JSON serves for decisions, while the rewrite works on the raw bytes, so order and number
 * spellings survive. ApplyTokenLimits hands its result to RewriteRequestBody through BodyEdits. A
 * separate check refuses fields that run providers cannot honour and expects a request whose types
 * were already validated. Most tests are tables whose empty error text means success; the last one
 * runs the tunnel's steps in order.
 */
#include "orvex/edge/openai_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::edge {
namespace {

using json = nlohmann::json;

// Reserving the full size up front avoids regrowth, as the tests ask for tens of thousands of
// copies.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// An object nested `levels` deep in total (the outer object is level 1),
// alternating arrays and objects below it.
std::string nested(int levels) {
  // Level 1 gives {"a":1}, level 2 {"a":[1]} and level 3 {"a":[{"k":1}]}. A value below 1 gives
  // the same text as 1.
  std::string open = "{\"a\":";
  std::string close = "}";
  for (int i = 2; i <= levels; ++i) {
    // Even levels are arrays and odd ones objects. Each closer goes in front of the earlier ones,
    // so the brackets close in the reverse of the order they opened.
    if (i % 2 == 0) {
      open += "[";
      close = "]" + close;
    } else {
      open += "{\"k\":";
      close = "}" + close;
    }
  }
  return open + "1" + close;
}

// A limit of 0 means the catalog sets none, as the "bare" entry in the token limit tests relies
// on.
config::ModelCatalogEntry catalogEntry(std::string id, int64_t window, int64_t defaultMax, int64_t minMax) {
  config::ModelCatalogEntry e;
  e.ID = std::move(id);
  e.ContextWindowTokens = window;
  e.DefaultMaxTokens = defaultMax;
  e.MinMaxTokens = minMax;
  return e;
}

// Without a model the client's own stays, and a limit of 0 sets nothing even when fields are
// named. The defaults therefore give an edit of the model alone.
BodyEdits edits(std::optional<std::string> model, int64_t limit = 0, std::vector<std::string> fields = {}) {
  BodyEdits e;
  e.model = std::move(model);
  e.tokens.value = limit;
  e.tokens.setFields = std::move(fields);
  return e;
}

// Success maps to "", so a table can hold the expected error as one string and compare it whether
// or not the call succeeded.
std::string errorText(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

// The same for calls that return a value; the value itself is ignored here.
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().Message();
}

// ---- ParseRequestJSON ----

TEST(ParseRequestJSON, RefusesHostileNestingBeforeBuildingAnything) {
  // 60000 levels, opened and closed with one byte each, already make 120000 bytes, and the text
  // around them takes the closed bodies past the size asserted below. The unterminated body is 2 *
  // 60000 + 1 = 120001 brackets.
  const size_t levels = 60000;
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"messages", R"({"model":"m","messages":)" + repeat("[", levels) + repeat("]", levels) + "}"},
      {"extra field", R"({"model":"m","messages":[],"x":)" + repeat("{\"a\":", levels) + "1" + repeat("}", levels) + "}"},
      {"run input", R"({"input":)" + repeat("{\"i\":", levels) + "null" + repeat("}", levels) + "}"},
      // Unclosed: the scan stops at the limit whatever follows.
      {"unterminated", repeat("[", 2 * levels + 1)},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    // Guards the test itself: a body that came out short would not show that large input is
    // refused.
    ASSERT_GT(body.size(), 120000u);
    auto r = ParseRequestJSON(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "the body nests deeper than 64 levels");
    // The error's identity is checked beside its text, so callers can tell a body that is too deep
    // from one that is malformed. The unterminated body is both, and depth is what gets reported.
    EXPECT_TRUE(base::Is(r.error(), ErrBodyTooDeep));
  }
}

TEST(ParseRequestJSON, DepthLimitIsExact) {
  struct Case {
    // The limit is inclusive: 3 levels pass a limit of 3 and 4 do not. An error names the limit in
    // force, so -1 is reported as 64.
    int maxDepth;
    int levels;
    std::string want;
  };
  const std::vector<Case> cases = {
      {64, 64, ""},
      {64, 65, "the body nests deeper than 64 levels"},
      {3, 3, ""},
      {3, 4, "the body nests deeper than 3 levels"},
      {1, 1, ""},
      {1, 2, "the body nests deeper than 1 levels"},
      {0, 64, ""},  // 0 or less: the default
      {-1, 65, "the body nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max " << c.maxDepth << " levels " << c.levels);
    auto r = ParseRequestJSON(nested(c.levels), c.maxDepth);
    EXPECT_EQ(errorText(r), c.want);
    if (r.ok()) {
      // What the parser built is as deep as the text.
      int depth = 0;
      // Follows the first child down. nested() puts one child in each container, so this is the
      // full depth: for 3 levels it counts object, array, object, and stops at the number 1.
      const json* v = &*r;
      while (v->is_structured()) {
        ++depth;
        v = v->is_object() ? &v->begin().value() : &v->at(0);
      }
      EXPECT_EQ(depth, c.levels);
    }
  }
}

TEST(ParseRequestJSON, BracketsInsideStringsDoNotCount) {
  // 30000 pairs make 60000 opening brackets, far beyond the limit of 3 used here, so counting even
  // a few of them would fail the parse.
  const std::string deep = repeat("[{", 30000);
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"plain", R"({"prompt":")" + deep + R"("})"},
      // An escaped quote does not end the string.
      {"escaped quote", R"({"prompt":"\")" + deep + R"(\""})"},
      // An escaped backslash does not escape the closing quote: the array
      // after it is at depth 3 of a limit of 3.
      {"escaped backslash", R"({"a":"\\","b":[[1]],"c":"\\\\"})"},
      {"unicode escape", R"({"a":"\u005b\u007b","b":[[1]]})"},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    auto r = ParseRequestJSON(body, 3);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->is_object());
  }
  // A body whose string ends before the brackets is measured after it.
  EXPECT_EQ(errorText(ParseRequestJSON(R"({"a":"\\","b":[[[1]]]})", 3)), "the body nests deeper than 3 levels");
}

TEST(ParseRequestJSON, InvalidTextGivesTheParsersReason) {
  // The text before the end is 9 characters long, so the parser reports column 10. The full
  // message is fixed once here; the loop below checks just its start.
  EXPECT_EQ(errorText(ParseRequestJSON(R"({"model":)")),
            "the body is not valid JSON: parse error at line 1, column 10: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal");
  // Beside plain syntax errors, this holds a lone \x80, which is not valid UTF-8, and 1e999, which
  // has valid syntax but overflows a double. Both must come back as errors of the same form.
  for (std::string_view body : {"", "{", "{'a':1}", "{\"a\":1,}", "[1] x", "{\"a\":\"\x80\"}", "1e999"}) {
    SCOPED_TRACE(body);
    auto r = ParseRequestJSON(body);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with("the body is not valid JSON: ")) << r.error().Message();
    // The JSON library begins its exception texts with a bracketed tag; clients should see the
    // reason without it.
    EXPECT_FALSE(r.error().Message().contains("[json.exception")) << r.error().Message();
    EXPECT_FALSE(base::Is(r.error(), ErrBodyTooDeep));
  }
  // Any JSON value parses; the callers check for an object.
  EXPECT_TRUE(ParseRequestJSON("[1,2]").ok());
  // A UTF-8 byte order mark before the value is skipped, not treated as a syntax error.
  EXPECT_TRUE(ParseRequestJSON("\xEF\xBB\xBF{\"a\":1}").ok());
}

// ---- RewriteRequestBody ----

TEST(RewriteRequestBody, KeepsTheClientsBytesAroundTheEdits) {
  // want is compared byte for byte, so a changed space, escape or number spelling fails the case.
  struct Case {
    std::string name;
    std::string raw;
    BodyEdits edits;
    std::string want;
  };
  // Most cases change the model alone; raise also sets max_tokens to 256, in place if the member
  // exists and appended if not.
  const BodyEdits toServed = edits("served-7b");
  const BodyEdits raise = edits("served-7b", 256, {"max_tokens"});
  const std::vector<Case> cases = {
      {"schema property order and number spellings",
       R"({"model":"pub","response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},"required":["reasoning","answer"]}}},"temperature":1.0,"top_p":1e2,"seed":-0,"x":1E+2})",
       toServed,
       R"({"model":"served-7b","response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"string"}},"required":["reasoning","answer"]}}},"temperature":1.0,"top_p":1e2,"seed":-0,"x":1E+2})"},
      {"model not first", R"({"z":1,"model":"pub","a":2})", toServed, R"({"z":1,"model":"served-7b","a":2})"},
      {"pretty printed",
       "{\n\t\"messages\" : [ {\"role\": \"user\", \"content\": \"hi\"} ],\r\n  \"model\"  :  \"pub\" ,\n  \"stream\": true\n}\n",
       toServed,
       "{\n\t\"messages\" : [ {\"role\": \"user\", \"content\": \"hi\"} ],\r\n  \"model\"  :  \"served-7b\" ,\n  \"stream\": true\n}\n"},
      {"unicode escapes and raw UTF-8 kept",
       R"({"content":"caf\u00e9 \ud83d\ude00 café","model":"pub"})", toServed,
       R"({"content":"caf\u00e9 \ud83d\ude00 café","model":"served-7b"})"},
      {"strings with braces, quotes and escapes",
       R"({"stop":["}",",\"model\":\"x\"","\\"],"model":"pub","p":"{[\"]}"})", toServed,
       R"({"stop":["}",",\"model\":\"x\"","\\"],"model":"served-7b","p":"{[\"]}"})"},
      {"nested model keys untouched",
       R"({"metadata":{"model":"inner"},"messages":[{"model":"m"}],"model":"pub"})", toServed,
       R"({"metadata":{"model":"inner"},"messages":[{"model":"m"}],"model":"served-7b"})"},
      {"escaped member name", R"({"mod\u0065l":"pub"})", toServed, R"({"mod\u0065l":"served-7b"})"},
      {"a name that needs escaping", R"({"model":"pub"})", edits("a\"b\\c"), R"({"model":"a\"b\\c"})"},
      {"token limit raised in place", R"({"max_tokens": 1 ,"model":"pub"})", raise,
       R"({"max_tokens": 256 ,"model":"served-7b"})"},
      {"token limit appended", "{\"model\":\"pub\"\n}", raise, "{\"model\":\"served-7b\",\"max_tokens\":256\n}"},
      {"token limit in both fields", R"({"max_completion_tokens":2,"max_tokens":2})",
       edits(std::nullopt, 9, {"max_tokens", "max_completion_tokens"}),
       R"({"max_completion_tokens":9,"max_tokens":9})"},
      {"empty object", "{}", raise, R"({"model":"served-7b","max_tokens":256})"},
      {"empty object with space", "{ }", toServed, R"({"model":"served-7b" })"},
      {"no edits", " {\"b\":1.50, \"a\":[]} ", BodyEdits{}, " {\"b\":1.50, \"a\":[]} "},
      {"a limit of 0 sets nothing", R"({"model":"pub"})", edits(std::nullopt, 0, {"max_tokens"}),
       R"({"model":"pub"})"},
      {"byte order mark kept", "\xEF\xBB\xBF{\"model\":\"pub\"}", toServed, "\xEF\xBB\xBF{\"model\":\"served-7b\"}"},
      // Duplicates: the last occurrence is the one the parsed view reads; the
      // earlier ones are dropped so that no reader sees another value.
      {"duplicate model", R"({"model":"a","x":1,"model":"b"})", toServed, R"({"x":1,"model":"served-7b"})"},
      {"duplicate other key", R"({"t":1, "model":"pub", "t":2})", toServed, R"({"model":"served-7b", "t":2})"},
      {"duplicate first and last", R"({"t":1,"t":2,"t":3})", BodyEdits{}, R"({"t":3})"},
      {"duplicate spelled differently", R"({"model":"a","mod\u0065l":"b"})", toServed, R"({"mod\u0065l":"served-7b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RewriteRequestBody(c.raw, c.edits);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, c.want);
    // The relayed body means what the parsed view with the edits means.
    json want = json::parse(c.raw);
    // Builds the expected meaning by a second route, parsing first and editing the parsed value.
    // The library keeps the last of several equal keys, which is why the rewrite must keep that
    // one too.
    if (c.edits.model) want["model"] = *c.edits.model;
    // Mirrors the rule that a limit of 0 sets nothing, even with fields named.
    if (c.edits.tokens.value > 0) {
      for (const auto& f : c.edits.tokens.setFields) want[f] = c.edits.tokens.value;
    }
    // Compares meaning only: parsed objects are equal whatever their member order, so order and
    // spelling rest on the byte comparison above.
    EXPECT_EQ(json::parse(*out), want);
  }
}

TEST(RewriteRequestBody, RefusesTextThatIsNoObject) {
  // Offsets count bytes from 0. In {"a" 1} the value stands at byte 5, where the colon was
  // expected. For input that ends too early the offset is the length: {"a":"x} has 8 bytes and
  // reports byte 8. Text that does not start an object, the empty one included, gets the first
  // message and no offset.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "the body is not a JSON object"},
      {"\"x\"", "the body is not a JSON object"},
      {"", "the body is not a JSON object"},
      {"{\"a\":1} x", "the body is not valid JSON: unexpected text after the object at byte 8"},
      {"{\"a\" 1}", "the body is not valid JSON: expected ':' at byte 5"},
      {"{\"a\":1 \"b\":2}", "the body is not valid JSON: expected ',' or '}' at byte 7"},
      {"{\"a\":\"x}", "the body is not valid JSON: unterminated string at byte 8"},
      {"{\"a\":[[1]", "the body is not valid JSON: unterminated value at byte 9"},
      {"{\"a\":}", "the body is not valid JSON: expected a value at byte 5"},
      {"{1:2}", "the body is not valid JSON: expected a member name at byte 1"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    // The edit is valid, so the error can only come from the text.
    EXPECT_EQ(errorText(RewriteRequestBody(raw, edits("m"))), want);
  }
}

// ---- ApplyTokenLimits ----

TEST(ApplyTokenLimits, AppliesTheCatalogsLimits) {
  // The arguments are window, default and minimum: at most 4096 tokens, 256 when the client names
  // none, and at least 64.
  const auto qwen = catalogEntry("qwen", 4096, 256, 64);
  const auto bare = catalogEntry("bare", 0, 0, 0);
  const auto minOnly = catalogEntry("m", 0, 0, 64);
  // A default below the minimum: 16 is raised to 64, so the minimum applies to the default as well
  // as to what a client sends.
  const auto lowDefault = catalogEntry("d", 0, 16, 64);
  struct Case {
    std::string name;
    // Points at one of the entries above, which live until the table has been run.
    const config::ModelCatalogEntry* entry;
    std::string body;
    // The limit in effect, with 0 for none. It is filled in even when the body needs no change.
    int64_t value;
    // The members to write into the body. Empty means the client's own text already says the right
    // thing, so the rewrite can leave it alone.
    std::vector<std::string> setFields;
    std::string err;
  };
  using F = std::vector<std::string>;
  // Both bounds are inclusive: 64 and 4096 pass as sent, 10 is raised to 64, and 4097 is refused
  // rather than lowered. Null counts as absent. When both fields carry a number they must agree,
  // and a raise then sets both, so that they still agree. 100.0 is refused because it parses as a
  // float, and 18446744073709551615 because it does not fit a signed 64-bit value.
  const std::vector<Case> cases = {
      {"absent: default", &qwen, R"({})", 256, F{"max_tokens"}, ""},
      {"null: default", &qwen, R"({"max_tokens":null})", 256, F{"max_tokens"}, ""},
      {"within limits: as sent", &qwen, R"({"max_tokens":100})", 100, F{}, ""},
      {"at the minimum", &qwen, R"({"max_tokens":64})", 64, F{}, ""},
      {"at the window", &qwen, R"({"max_tokens":4096})", 4096, F{}, ""},
      {"below the minimum: raised", &qwen, R"({"max_tokens":10})", 64, F{"max_tokens"}, ""},
      {"completion field raised", &qwen, R"({"max_completion_tokens":1})", 64, F{"max_completion_tokens"}, ""},
      {"completion field kept", &qwen, R"({"max_completion_tokens":300})", 300, F{}, ""},
      {"both equal, raised", &qwen, R"({"max_tokens":5,"max_completion_tokens":5})", 64,
       F{"max_tokens", "max_completion_tokens"}, ""},
      {"both equal, kept", &qwen, R"({"max_tokens":500,"max_completion_tokens":500})", 500, F{}, ""},
      {"null beside a value", &qwen, R"({"max_tokens":null,"max_completion_tokens":500})", 500, F{}, ""},
      {"both differ", &qwen, R"({"max_tokens":100,"max_completion_tokens":200})", 0, F{},
       "max_tokens and max_completion_tokens differ (100 and 200)"},
      {"above the window", &qwen, R"({"max_tokens":5000})", 0, F{},
       "max_tokens 5000 exceeds the context window of model \"qwen\" (4096 tokens)"},
      {"completion field above the window", &qwen, R"({"max_completion_tokens":4097})", 0, F{},
       "max_completion_tokens 4097 exceeds the context window of model \"qwen\" (4096 tokens)"},
      {"zero", &qwen, R"({"max_tokens":0})", 0, F{}, "max_tokens must be a positive integer"},
      {"negative", &qwen, R"({"max_tokens":-5})", 0, F{}, "max_tokens must be a positive integer"},
      {"fraction", &qwen, R"({"max_tokens":1.5})", 0, F{}, "max_tokens must be a positive integer"},
      {"float spelling", &qwen, R"({"max_tokens":100.0})", 0, F{}, "max_tokens must be a positive integer"},
      {"string", &qwen, R"({"max_tokens":"100"})", 0, F{}, "max_tokens must be a positive integer"},
      {"beyond 64 bits", &qwen, R"({"max_tokens":18446744073709551615})", 0, F{},
       "max_tokens must be a positive integer"},
      {"completion field bool", &qwen, R"({"max_completion_tokens":true})", 0, F{},
       "max_completion_tokens must be a positive integer"},
      {"no catalog limits: absent", &bare, R"({})", 0, F{}, ""},
      {"no catalog limits: as sent", &bare, R"({"max_tokens":1000000})", 1000000, F{}, ""},
      {"minimum only: absent sets nothing", &minOnly, R"({})", 0, F{}, ""},
      {"minimum only: raised", &minOnly, R"({"max_tokens":1})", 64, F{"max_tokens"}, ""},
      {"default below the minimum", &lowDefault, R"({})", 64, F{"max_tokens"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ApplyTokenLimits(json::parse(c.body), *c.entry);
    EXPECT_EQ(errorText(r), c.err);
    // A refusal has no value to read, so value and setFields in the error rows are placeholders.
    if (!r.ok()) continue;
    EXPECT_EQ(r->value, c.value);
    // Order counts in this comparison: max_tokens comes before max_completion_tokens.
    EXPECT_EQ(r->setFields, c.setFields);
  }
}

// ---- ValidateCompletionRequest ----

TEST(ValidateCompletionRequest, ChecksFieldTypes) {
  struct Case {
    std::string body;
    // Picks the endpoint's rules: true requires messages, false requires prompt. It also decides
    // what logprobs may be, a boolean in chat and a non-negative integer in a completion.
    bool chat;
    std::string err;
  };
  const std::string chatBase = R"("model":"m","messages":[{"role":"user","content":"hi"}])";
  // Adds raw member text to a valid request, so a case differs from an accepted one just by what
  // it names. The comma is left out when there is nothing to add, since a trailing one would not
  // parse.
  auto chat = [&](const std::string& extra) { return "{" + chatBase + (extra.empty() ? "" : "," + extra) + "}"; };
  auto compl_ = [](const std::string& extra) {
    return std::string(R"({"model":"m","prompt":"hi")") + (extra.empty() ? "" : "," + extra) + "}";
  };
  // Null passes for the optional fields tried here but not for model or prompt. Integer fields go
  // by spelling, so best_of 1.0 is refused. An empty messages list passes while an empty prompt
  // list does not. stream_options needs stream to be true, even when it is an empty object. A list
  // must be of one kind: ["a",1] and [[1],"a"] both fail.
  const std::vector<Case> cases = {
      // Accepted.
      {chat(""), true, ""},
      {chat(R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":5,"max_completion_tokens":5,"n":1,"temperature":0.7,"top_p":1,"presence_penalty":-1.5,"frequency_penalty":0,"seed":-3,"stop":["a","b"],"user":"u","tools":[],"tool_choice":"auto","response_format":{"type":"text"},"logit_bias":{"50256":-100},"logprobs":false,"top_logprobs":0,"modalities":["text"])"),
       true, ""},
      {chat(R"("stream":null,"max_tokens":null,"temperature":null,"stop":null,"stream_options":null)"), true, ""},
      {R"({"model":"m","messages":[{"role":"system","content":null},{"role":"assistant","tool_calls":[]},{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}}]}]})",
       true, ""},
      {compl_(""), false, ""},
      {R"({"model":"m","prompt":["a","b"],"logprobs":2,"echo":true,"suffix":"s","best_of":2})", false, ""},
      {R"({"model":"m","prompt":[1,2,3]})", false, ""},
      {R"({"model":"m","prompt":[[1,2],[3]]})", false, ""},
      // The body and the model.
      {"[]", true, "the body must be a JSON object"},
      {"null", false, "the body must be a JSON object"},
      {R"({"messages":[]})", true, "model is required"},
      {R"({"model":null,"messages":[]})", true, "model is required"},
      {R"({"model":"","messages":[]})", true, "model is required"},
      {R"({"model":7,"prompt":"x"})", false, "model is required"},
      // Messages.
      {R"({"model":"m"})", true, "messages must be a list"},
      {R"({"model":"m","messages":{"role":"user"}})", true, "messages must be a list"},
      {R"({"model":"m","messages":[]})", true, ""},  // left to the model server
      {R"({"model":"m","messages":[{"role":"user","content":"a"},"hi"]})", true, "messages[1] must be an object"},
      {R"({"model":"m","messages":[{"content":"a"}]})", true, "messages[0].role must be a string"},
      {R"({"model":"m","messages":[{"role":1,"content":"a"}]})", true, "messages[0].role must be a string"},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})", true,
       "messages[0].content must be a string, a list of parts or null"},
      {R"({"model":"m","messages":[{"role":"user","content":["a"]}]})", true,
       "messages[0].content[0] must be an object with a string type"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"text":"b"}]}]})", true,
       "messages[0].content[1] must be an object with a string type"},
      // The prompt of a completion; messages are not read there.
      {R"({"model":"m"})", false, "prompt is required"},
      {R"({"model":"m","prompt":null})", false, "prompt is required"},
      {R"({"model":"m","prompt":7})", false, "prompt must be a string, a list of strings, or token ids"},
      {R"({"model":"m","prompt":["a",1]})", false, "prompt must be a string, a list of strings, or token ids"},
      {R"({"model":"m","prompt":[[1],"a"]})", false, "prompt must be a string, a list of strings, or token ids"},
      {R"({"model":"m","prompt":[]})", false, "prompt must not be an empty list"},
      // Streaming.
      {chat(R"("stream":"yes")"), true, "stream must be true or false"},
      {compl_(R"("stream":1)"), false, "stream must be true or false"},
      {chat(R"("stream":true,"stream_options":true)"), true, "stream_options must be an object"},
      {chat(R"("stream_options":{"include_usage":true})"), true, "stream_options is only allowed when stream is true"},
      {chat(R"("stream":false,"stream_options":{})"), true, "stream_options is only allowed when stream is true"},
      // Numbers.
      {chat(R"("max_tokens":0)"), true, "max_tokens must be a positive integer"},
      {compl_(R"("max_tokens":"16")"), false, "max_tokens must be a positive integer"},
      {chat(R"("max_completion_tokens":-1)"), true, "max_completion_tokens must be a positive integer"},
      {chat(R"("n":0)"), true, "n must be a positive integer"},
      {compl_(R"("best_of":1.0)"), false, "best_of must be a positive integer"},
      {chat(R"("temperature":"0.7")"), true, "temperature must be a number"},
      {chat(R"("top_p":true)"), true, "top_p must be a number"},
      {chat(R"("presence_penalty":[])"), true, "presence_penalty must be a number"},
      {chat(R"("frequency_penalty":"0")"), true, "frequency_penalty must be a number"},
      {chat(R"("seed":1.5)"), true, "seed must be an integer"},
      // Other fields.
      {chat(R"("stop":5)"), true, "stop must be a string or a list of strings"},
      {chat(R"("stop":["a",5])"), true, "stop must be a string or a list of strings"},
      {chat(R"("user":5)"), true, "user must be a string"},
      {chat(R"("tools":{})"), true, "tools must be a list"},
      {chat(R"("functions":"f")"), true, "functions must be a list"},
      {chat(R"("tool_choice":5)"), true, "tool_choice must be a string or an object"},
      {chat(R"("function_call":[])"), true, "function_call must be a string or an object"},
      {chat(R"("response_format":"json")"), true, "response_format must be an object with a string type"},
      {chat(R"("response_format":{"schema":{}})"), true, "response_format must be an object with a string type"},
      {chat(R"("logit_bias":[])"), true, "logit_bias must be an object"},
      {chat(R"("logprobs":1)"), true, "logprobs must be true or false"},
      {compl_(R"("logprobs":true)"), false, "logprobs must be a non-negative integer"},
      {compl_(R"("logprobs":-1)"), false, "logprobs must be a non-negative integer"},
      {chat(R"("top_logprobs":-1)"), true, "top_logprobs must be a non-negative integer"},
      {compl_(R"("echo":"yes")"), false, "echo must be true or false"},
      {compl_(R"("suffix":1)"), false, "suffix must be a string"},
      {chat(R"("modalities":"text")"), true, "modalities must be a list of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The whole message is compared, including the path to the faulty element. Indexes count from
    // 0, so messages[1] is the second message.
    EXPECT_EQ(errorText(ValidateCompletionRequest(json::parse(c.body), c.chat)), c.err);
  }
}

// ---- CheckRunPathFields ----

TEST(CheckRunPathFields, RefusesWhatARunProviderCannotHonour) {
  struct Case {
    std::string body;
    bool chat;
    // The provider kind, which an error repeats in brackets so that the client can see what
    // refused the field.
    std::string kind;
    std::string err;
  };
  // The same way of building bodies as in the type checks: a minimal valid request plus the
  // members under test.
  const std::string msgs = R"("model":"m","messages":[{"role":"user","content":"hi"}])";
  auto chat = [&](const std::string& extra) { return "{" + msgs + (extra.empty() ? "" : "," + extra) + "}"; };
  auto compl_ = [](const std::string& extra) {
    return std::string(R"({"model":"m","prompt":"hi")") + (extra.empty() ? "" : "," + extra) + "}";
  };
  // What matters is whether a field asks for something, not whether it is there: n 1, empty tools,
  // echo false and an empty suffix all pass. A completion's logprobs is the exception to watch: 0
  // is refused there and null passes, while top_logprobs 0 in chat passes. A prompt list with a
  // single string is fine, two are too many, and [[1,2]] is refused as token ids although it has
  // one entry.
  const std::vector<Case> cases = {
      // Honoured (or carried in the run's input for the adapter).
      {chat(""), true, "cli", ""},
      {chat(R"("n":1,"stream":true,"stream_options":{"include_usage":true},"max_tokens":9,"temperature":0,"top_p":0.5,"stop":"x","seed":1,"user":"u","presence_penalty":0,"frequency_penalty":0)"),
       true, "cli", ""},
      {chat(R"("tools":[],"functions":[],"tool_choice":"none","function_call":"auto","parallel_tool_calls":false)"),
       true, "cli", ""},
      {chat(R"("tools":null,"tool_choice":null,"logprobs":false,"top_logprobs":0,"logit_bias":{},"audio":null)"), true,
       "cli", ""},
      {chat(R"("response_format":{"type":"text"},"modalities":["text"])"), true, "mock", ""},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       true, "cli", ""},
      {compl_(R"("echo":false,"suffix":"","best_of":1,"logprobs":null)"), false, "cli", ""},
      {R"({"model":"m","prompt":["only one"]})", false, "cli", ""},
      // A "prompt" in a chat request is not read.
      {chat(R"("prompt":[1,2])"), true, "cli", ""},
      // Refused, naming the field and the provider kind.
      {chat(R"("n":2)"), true, "cli", "n greater than 1 is not supported by run providers (kind cli)"},
      {compl_(R"("n":3)"), false, "ollama", "n greater than 1 is not supported by run providers (kind ollama)"},
      {compl_(R"("best_of":2)"), false, "cli", "best_of greater than 1 is not supported by run providers (kind cli)"},
      {chat(R"("tools":[{"type":"function","function":{"name":"f"}}])"), true, "cli",
       "tools is not supported by run providers (kind cli)"},
      {chat(R"("functions":[{"name":"f"}])"), true, "mock", "functions is not supported by run providers (kind mock)"},
      {chat(R"("tool_choice":"required")"), true, "cli",
       "tool_choice \"required\" is not supported by run providers (kind cli)"},
      {chat(R"("tool_choice":{"type":"function","function":{"name":"f"}})"), true, "cli",
       "tool_choice naming a function is not supported by run providers (kind cli)"},
      {chat(R"("function_call":{"name":"f"})"), true, "cli",
       "function_call naming a function is not supported by run providers (kind cli)"},
      {chat(R"("logprobs":true)"), true, "cli", "logprobs is not supported by run providers (kind cli)"},
      {compl_(R"("logprobs":0)"), false, "cli", "logprobs is not supported by run providers (kind cli)"},
      {chat(R"("top_logprobs":2)"), true, "cli", "top_logprobs is not supported by run providers (kind cli)"},
      {chat(R"("response_format":{"type":"json_object"})"), true, "cli",
       "response_format of type \"json_object\" is not supported by run providers (kind cli)"},
      {chat(R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{}}})"), true, "ollama",
       "response_format of type \"json_schema\" is not supported by run providers (kind ollama)"},
      {compl_(R"("echo":true)"), false, "cli", "echo is not supported by run providers (kind cli)"},
      {compl_(R"("suffix":"end")"), false, "cli", "suffix is not supported by run providers (kind cli)"},
      {chat(R"("logit_bias":{"50256":-100})"), true, "cli", "logit_bias is not supported by run providers (kind cli)"},
      {chat(R"("audio":{"voice":"x","format":"wav"})"), true, "cli", "audio is not supported by run providers (kind cli)"},
      {chat(R"("modalities":["text","audio"])"), true, "cli",
       "modalities \"audio\" is not supported by run providers (kind cli)"},
      {R"({"model":"m","prompt":["a","b"]})", false, "cli",
       "prompt with more than one entry is not supported by run providers (kind cli)"},
      {R"({"model":"m","prompt":[1,2]})", false, "cli", "prompt as token ids is not supported by run providers (kind cli)"},
      {R"({"model":"m","prompt":[[1,2]]})", false, "cli", "prompt as token ids is not supported by run providers (kind cli)"},
      {R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}]}]})",
       true, "cli", "messages[1].content part of type \"image_url\" is not supported by run providers (kind cli)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const json body = json::parse(c.body);
    // The type checks come first, as CheckRunPathFields is meant for bodies that passed them. This
    // also keeps a mistyped row from being refused for the wrong reason.
    ASSERT_TRUE(ValidateCompletionRequest(body, c.chat).ok()) << "the cases are valid requests";
    const auto st = CheckRunPathFields(body, c.kind, c.chat);
    EXPECT_EQ(errorText(st), c.err);
    // A refusal is the request's fault: the reply is 400, not a provider error.
    if (!st.ok()) {
      EXPECT_TRUE(base::Is(st.error(), ErrRunPathUnsupported));
    }
  }
}

// ---- The steps together, as the HTTP layer runs them for a tunnel ----

TEST(OpenAIRequest, TunnelBodyKeepsSchemaOrderAndGetsTheLimits) {
  // "reasoning" stands before "answer" in the schema, the reverse of alphabetical order, and 1.0
  // would be easy to respell. Both show whether the client's text was kept.
  const std::string raw =
      R"({"model":"qwen","messages":[{"role":"user","content":"q"}],"response_format":{"type":"json_schema","json_schema":{"name":"a","strict":true,"schema":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"number"}}}}},"temperature":1.0})";
  auto body = ParseRequestJSON(raw);
  ASSERT_TRUE(body.ok());
  ASSERT_TRUE(ValidateCompletionRequest(*body, true).ok());
  // Only the default is set, so the missing max_tokens becomes 512 with neither a window nor a
  // minimum involved.
  const auto qwen = catalogEntry("qwen", 0, 512, 0);
  auto limit = ApplyTokenLimits(*body, qwen);
  ASSERT_TRUE(limit.ok());
  // The rewrite takes raw, not the parsed body: the parsed form has already lost the client's
  // member order. The limit goes in as returned, carrying both the value and the field to set.
  auto out = RewriteRequestBody(raw, BodyEdits{"Qwen/Qwen2.5-7B", *limit});
  ASSERT_TRUE(out.ok());
  // The model is replaced where it stood, and max_tokens, which the client did not send, is
  // appended as the last member.
  EXPECT_EQ(*out,
            R"({"model":"Qwen/Qwen2.5-7B","messages":[{"role":"user","content":"q"}],"response_format":{"type":"json_schema","json_schema":{"name":"a","strict":true,"schema":{"type":"object","properties":{"reasoning":{"type":"string"},"answer":{"type":"number"}}}}},"temperature":1.0,"max_tokens":512})");
  // The re-dump the tunnel used to send sorts the keys: the model server's
  // guided decoding would then ask for "answer" before "reasoning".
  json redump = *body;
  // nlohmann::json keeps object members sorted by key, so dumping the parsed body puts "answer"
  // first.
  redump["model"] = "Qwen/Qwen2.5-7B";
  EXPECT_LT(redump.dump().find("\"answer\""), redump.dump().find("\"reasoning\""));
  // The rewritten text has the opposite order to the dump, which is the one the client wrote.
  EXPECT_LT(out->find("\"reasoning\""), out->find("\"answer\""));
}

}  // namespace
}  // namespace orvex::edge

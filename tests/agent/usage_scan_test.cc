/*
 * Runs JSON texts through ReadUsage and through a full nlohmann parse followed by UsageFromJson,
 * and expects both to agree on whether usage was found and on its values. The parse path is the
 * reference, so a case in the shared list needs no expected value of its own; selected cases are
 * also pinned to literal numbers, which would catch both paths going wrong together. Malformed
 * text and extreme nesting are tested on ReadUsage alone, by its return value and, where it
 * succeeds, the count it read.
 */
#include "orvex/agent/usage_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvex::agent::testing {
namespace {

using json = nlohmann::json;

// What either path produced. With found false, usage carries no meaning and show() leaves it out.
struct Read {
  bool found = false;
  orvex::Usage usage;
};

Read scan(const std::string& text) {
  Read r;
  r.found = ReadUsage(text, &r.usage);
  return r;
}

// The reference path. With exceptions switched off, json::parse hands back a discarded value on a
// syntax error, so malformed text ends as found == false instead of throwing out of the test.
Read parsed(const std::string& text) {
  Read r;
  json j = json::parse(text, nullptr, false);
  if (!j.is_discarded()) r.found = UsageFromJson(j, &r.usage);
  return r;
}

// Turns a result into text so that a mismatch prints both sides. A usage that was found but has no
// fields set still differs from one not found, because only the former carries the "(found)"
// suffix.
std::string show(const Read& r) {
  return r.found ? r.usage.ShortDebugString() + " (found)" : "(none)";
}

// The scan reads what a full parse reads, for every JSON object: where the
// usage sits, what surrounds it, how its members are spelled.
TEST(ReadUsage, ReadsWhatAParseOfTheWholeAnswerReads) {
  // The checks after the loop address these entries by index, so add new cases at the end;
  // inserting one earlier shifts every later index.
  const std::vector<std::string> answers = {
      R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})",
      R"({"id":"x","choices":[{"message":{"content":"a \"usage\": {\"prompt_tokens\": 9}"}}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
      R"(  {"usage" : { "input_tokens" : 3 , "output_tokens" : 4 } }  )",
      R"({"usage":{"prompt_tokens":10,"completion_tokens":20,"completion_tokens_details":{"reasoning_tokens":6},"prompt_tokens_details":{"cached_tokens":4}}})",
      R"({"usage":null,"choices":[{"delta":{"content":"hi"}}]})",
      R"({"choices":[{"usage":{"prompt_tokens":1}}]})",  // not at the top level
      R"({"model":"llama","done":true,"prompt_eval_count":6,"eval_count":2})",
      R"({"eval_count":2})",
      R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":8}})",  // a later duplicate wins
      R"({"us\u0061ge":{"prompt_tokens":11}})",                     // an escaped name is the same name
      R"({"usage\u0000":{"prompt_tokens":11}})",
      R"({"usage":{"prompt_tokens":null,"input_tokens":7,"completion_tokens":"2"}})",
      R"({"usage":{"prompt_tokens":-3,"completion_tokens":1e12,"prompt_tokens_details":{"cached_tokens":[1]}}})",
      R"({"usage":{"prompt_tokens":99999999999999999999}})",
      R"({"usage":{"prompt_tokens":2.9}})",
      R"({"eval_count":"2","prompt_eval_count":true})",
      R"({"a":[1,2,{"b":[[]]}],"b":{},"c":"\\","d":true,"e":null,"f":-1.5e-3,"usage":{}})",
      R"({})",
      R"({"usage":[]})",
      R"({"\u0075sage":{"prompt_tokens":12}})",      // no name spelled out anywhere
      R"({"e\u0076al_count":3,"choices":[]})",
      R"({"id":"c","choices":[{"delta":{"content":"a usage of words"}}]})",
      // Inside the usage object: duplicates, counts that are containers, names
      // nested deeper than they count, escapes, and invalid text.
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":6},"completion_tokens_details":null}})",
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"prompt_tokens_details":{"audio_tokens":1}}})",
      R"({"usage":{"prompt_tokens":{"n":1},"input_tokens":[2],"completion_tokens_details":{"reasoning_tokens":{"x":[1,{"reasoning_tokens":9}]}},"output_tokens":4}})",
      R"({"usage":{"prompt_tokens_details":{"inner":{"cached_tokens":5}},"prompt_tokens":1}})",
      R"({"usage":{"prompt_\u0074okens":13,"completion_tokens":true}})",
      R"({"usage":{"note":"{\"prompt_tokens\":1}","prompt_tokens":2,"x":[[{"prompt_tokens":7}]]}})",
      R"({"usage":{"prompt_tokens":1,"x":tru}})",
      R"({"usage":{"prompt_tokens":1},"usage":null})",
      R"({"usage":{"completion_tokens_details":{"reasoning_tokens":2.5e0},"prompt_tokens_details":{"cached_tokens":-1}}})",
      R"({"usage":{"completion_tokens":3,"completion_tokens":"3","output_tokens":1e400}})",
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a);
    const Read want = parsed(a);
    const Read got = scan(a);
    EXPECT_EQ(show(got), show(want));
  }
  // A few of them spelled out.
  EXPECT_EQ(scan(answers[1]).usage.input_tokens(), 5);
  EXPECT_EQ(scan(answers[3]).usage.reasoning_tokens(), 6);
  EXPECT_EQ(scan(answers[3]).usage.cached_input_tokens(), 4);
  EXPECT_FALSE(scan(answers[5]).found);
  EXPECT_EQ(scan(answers[8]).usage.input_tokens(), 8);
  EXPECT_EQ(scan(answers[9]).usage.input_tokens(), 11);
  // The null prompt_tokens does not count as a value, so input_tokens supplies the 7.
  EXPECT_EQ(scan(answers[11]).usage.input_tokens(), 7);
  // A count given as a string, here "2", reads as 0 and is not converted.
  EXPECT_EQ(scan(answers[11]).usage.output_tokens(), 0);
  // Negative counts are raised to 0: -3 becomes 0.
  EXPECT_EQ(scan(answers[12]).usage.input_tokens(), 0);
  // Counts are capped at the 32-bit signed maximum, so 1e12 becomes 2147483647.
  EXPECT_EQ(scan(answers[12]).usage.output_tokens(), 2147483647);
  // Twenty nines do not fit a 64-bit integer either, yet the result is the same cap, not a wrapped
  // number.
  EXPECT_EQ(scan(answers[13]).usage.input_tokens(), 2147483647);
  EXPECT_EQ(scan(answers[19]).usage.input_tokens(), 12);
  // Without a usage object, a top-level eval_count supplies the output tokens, even when its name
  // is written with an escape.
  EXPECT_EQ(scan(answers[20]).usage.output_tokens(), 3);
}

TEST(ReadUsage, TextThatIsNotOneObjectReadsNothing) {
  // Several cases hold a complete usage object before the error, such as the one followed by
  // "trailing", so ReadUsage must check the text to its end before it reports success. The
  // "new\nline" case is an ordinary literal, which puts a real line break inside a JSON string,
  // where JSON forbids it.
  for (std::string bad : {
           "", "[]", "null", "\"usage\"", R"({"usage":{"prompt_tokens":5})",  // unclosed
           R"({"usage":{"prompt_tokens":5}} trailing)", R"({"usage":{"prompt_tokens":5}}{})",
           R"({"usage" {"prompt_tokens":5}})", R"({usage:{"prompt_tokens":5}})", R"({"usage":{"prompt_tokens":5},})",
           R"({"a":[1}],"usage":{"prompt_tokens":5}})", R"({"a":"unterminated,"usage":{"prompt_tokens":5}})",
           "{\"a\":\"new\nline\",\"usage\":{\"prompt_tokens\":5}}", R"({"usage":{"prompt_tokens":5,}})"}) {
    SCOPED_TRACE(bad);
    orvex::Usage u;
    // Only the return value is checked; what u holds after a failed read is left open.
    EXPECT_FALSE(ReadUsage(bad, &u));
  }
}

// A member nested far deeper than any stack allows is skipped, not recursed
// into; its neighbour is still read.
TEST(ReadUsage, DeepNestingIsSkippedWithoutRecursion) {
  const size_t depth = 1'000'000;
  std::string deep = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"usage":{"prompt_tokens":3}})";
  orvex::Usage u;
  ASSERT_TRUE(ReadUsage(deep, &u));
  EXPECT_EQ(u.input_tokens(), 3);
  // The same brackets, never closed: the usage member now lies inside the innermost array and the
  // final brace matches no open object. Skipping must still track the nesting to refuse this. u
  // keeps its earlier contents going in, so only the return value tells.
  deep = R"({"a":)" + std::string(depth, '[') + R"(,"usage":{"prompt_tokens":3}})";
  EXPECT_FALSE(ReadUsage(deep, &u));
}

}  // namespace
}  // namespace orvex::agent::testing

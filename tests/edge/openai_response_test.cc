#include "orvex/edge/openai_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex/edge/http_replies.h"

namespace orvex::edge {
namespace {

// The SSE text of every delta after the first is made from parts dumped once;
// it must be byte for byte what the whole chunk dumped gives, for chat and
// text completions, whatever the delta, id and model hold.
TEST(CompletionShaper, DeltaEventsAreTheBytesOfTheWholeChunk) {
  const std::vector<std::string> deltas = {
      "word",
      " with \"quotes\" and \\ backslash",
      "lines\nand\ttabs\r\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "cut \xC3",           // an incomplete sequence
      "bad \xFF\xFE bytes",  // invalid bytes
      "</script><!-- -->",
  };
  struct Shape {
    bool chat;
    std::string model, id;
  } shapes[] = {
      {true, "served/chat-a", "chatcmpl-1"},
      {false, "text-model", "cmpl-2"},
      {true, "odd \"model\"\n\xFF", "id \\ with \x01 bytes"},
  };
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.model);
    CompletionShaper fast(sh.chat, sh.model, sh.id, 1765000000);
    CompletionShaper whole(sh.chat, sh.model, sh.id, 1765000000);
    orvex::RunEvent first;
    first.set_type("delta");
    first.set_delta("first");
    EXPECT_EQ(fast.EventText(first), SSEData(whole.Chunk("first", nullptr)));
    for (const auto& d : deltas) {
      SCOPED_TRACE(d);
      orvex::RunEvent ev;
      ev.set_type("delta");
      ev.set_delta(d);
      EXPECT_EQ(fast.EventText(ev), SSEData(whole.Chunk(d, nullptr)));
    }
  }
}

// The written whole completion is byte for byte the dumped one, with and
// without usage, for chat and text completions.
TEST(CompletionShaper, WholeTextIsTheBytesOfTheWholeCompletion) {
  orvex::Usage usage;
  usage.set_input_tokens(12);
  usage.set_output_tokens(34);
  const orvex::Usage* none = nullptr;
  const orvex::Usage* some = &usage;
  for (bool chat : {true, false}) {
    for (const std::string text : {"", "plain answer", "\"quoted\"\n\x01 caf\xC3\xA9 bad \xFF"}) {
      for (const orvex::Usage* u : {none, some}) {
        SCOPED_TRACE(text);
        CompletionShaper shaper(chat, "odd \"model\"\xFF", "id-\x02", 1765000000);
        EXPECT_EQ(shaper.WholeText(text, u), DumpJSON(shaper.Whole(text, u)));
      }
    }
  }
}

}  // namespace
}  // namespace orvex::edge

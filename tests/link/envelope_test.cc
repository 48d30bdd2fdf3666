/*
 * Holds the in-place envelope decoder to protobuf's reading of the same bytes. A table of
 * hand-picked frames says whether the decoder should take or decline each one, and a random run
 * looks for disagreements the table misses. In both, the decoder works on a copy while the raw
 * bytes stay as the reference: a taken frame must match protobuf in type name, data and both
 * nonces, and a declined one must come back unchanged.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orvex/link/communicator.h"
#include "quarn/message_common.pb.h"

namespace orvex::link {
namespace {

std::string Envelope(const std::string& typeName, int32_t nonce, const std::string& data, int32_t responseNonce) {
  quarn::PacketBase pb;
  pb.set_typename_(typeName);
  pb.set_nonce(nonce);
  pb.set_data(data);
  pb.set_responsenonce(responseNonce);
  return pb.SerializeAsString();
}

// Decodes raw both ways. Whenever the in-place decoder takes a frame on,
// protobuf must read the same envelope from it; when it declines, the frame
// must be left as it was.
void ExpectSameAsProtobuf(const std::string& raw, bool expectTaken) {
  // The decoder gets its own copy because it may rewrite the frame; raw stays intact for the
  // comparison and for protobuf.
  std::string frame = raw;
  DecodedEnvelope env;
  const bool taken = decodeEnvelopeInPlace(frame, &env);
  EXPECT_EQ(taken, expectTaken);
  if (!taken) {
    EXPECT_EQ(frame, raw);
    return;
  }
  auto pb = decodePacketBase(raw);
  // A fatal failure leaves only this helper, so the caller still goes on to its next case.
  ASSERT_TRUE(pb.ok()) << pb.error().Message();
  EXPECT_EQ(env.typeName, pb->typename_());
  EXPECT_EQ(env.data, pb->data());
  EXPECT_EQ(env.nonce, pb->nonce());
  EXPECT_EQ(env.responseNonce, pb->responsenonce());
}

TEST(EnvelopeDecodeTest, TakesWhatPeersWriteAndMatchesProtobuf) {
  // 70000 is above 16383, so the length prefix needs three varint bytes.
  const std::string big(70000, 'x');
  struct Case {
    const char* what;
    std::string raw;
    bool taken;
  };
  // The raw byte strings carry an explicit count because a bare literal would end at its first
  // zero byte, such as the seventh byte of the overlong case. "abc" is a separate literal since
  // the hex escape before it would otherwise swallow the letters as further digits.
  const std::vector<Case> cases = {
      {"everything set", Envelope("orvex.RunEvent", 7, "payload", 0), true},
      {"a response", Envelope("orvex.NodeCommandResponse", 3, "r", 12), true},
      {"large data keeps the frame's buffer", Envelope("orvex.ProviderTunnelFrame", 1, big, 0), true},
      {"negative nonces (ten-byte varints)", Envelope("t", -5, "d", -1), true},
      {"extreme nonces", Envelope("t", INT32_MIN, "", INT32_MAX), true},
      {"empty frame", std::string(), true},
      {"only a type name", Envelope("quarn.HeartBeat", 0, "", 0), true},
      {"a repeated field: the last one counts", Envelope("a", 1, "first", 0) + Envelope("b", 2, "second", 0), true},
      {"a non-ASCII type name goes to protobuf", Envelope("t\xc3\xa9", 1, "d", 0), false},
      {"invalid UTF-8 goes to protobuf", Envelope("t\xff", 1, "d", 0), false},
      {"an unknown field goes to protobuf", Envelope("t", 1, "d", 0) + std::string("\x28\x01", 2), false},
      {"a wrong wire type goes to protobuf", std::string("\x08\x01", 2), false},
      {"a truncated length goes to protobuf", std::string("\x1a\x05" "abc", 5), false},
      {"a truncated varint goes to protobuf", std::string("\x10\x80", 2), false},
      {"an overlong length varint goes to protobuf", std::string("\x1a\x80\x80\x80\x80\x80\x00", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsProtobuf(c.raw, c.taken);
  }
}

// Random frames from the envelope's own bytes (tags, varint bytes, lengths):
// the in-place decoder never takes a frame protobuf would read differently
// or refuse.
TEST(EnvelopeDecodeTest, RandomFramesNeverDisagreeWithProtobuf) {
  // The fixed seed repeats the same frames on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261215);
  const std::vector<uint8_t> alphabet = {0x0a, 0x10, 0x1a, 0x20, 0x00, 0x01, 0x02, 0x03, 0x05, 0x7f,
                                         0x80, 0xff, 0x28, 0x08, 0x12, 0x41, 0xc3, 0xa9};
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string raw(std::uniform_int_distribution<int>(0, 12)(rng), '\0');
    for (auto& ch : raw) ch = static_cast<char>(alphabet[rng() % alphabet.size()]);
    std::string frame = raw;
    DecodedEnvelope env;
    if (!decodeEnvelopeInPlace(frame, &env)) {
      ASSERT_EQ(frame, raw);
      continue;
    }
    ++taken;
    auto pb = decodePacketBase(raw);
    ASSERT_TRUE(pb.ok()) << testing::PrintToString(raw);
    ASSERT_EQ(env.typeName, pb->typename_());
    ASSERT_EQ(env.data, pb->data());
    ASSERT_EQ(env.nonce, pb->nonce());
    ASSERT_EQ(env.responseNonce, pb->responsenonce());
  }
  EXPECT_GT(taken, 1000);  // the comparison was made, not skipped
}

}  // namespace
}  // namespace orvex::link

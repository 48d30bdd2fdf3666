#include "orvex/link/frame_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace orvex::link {
namespace {

using testing::Header;

std::string Body(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed) ^ (i >> 11));
  return b;
}

struct Outcome {
  std::vector<std::string> payloads;
  FrameCutter::Cut last = FrameCutter::Cut::kNeedMore;
  FrameEnd end;
  FrameCutter::Where at = FrameCutter::Where::kBetweenFrames;
  size_t largestSpace = 0;
};

// Feeds bytes to a cutter in pieces of the given sizes (cycled), taking
// every whole frame after each piece, as a reader on a loop does.
Outcome Cut(const std::string& bytes, const std::vector<size_t>& pieces, uint32_t limit = kMaxPacketSize) {
  std::atomic<uint32_t> max{limit};
  FrameCutter c(max);
  Outcome out;
  size_t off = 0;
  size_t k = 0;
  while (true) {
    std::string p;
    const auto cut = c.Next(&p, &out.end);
    if (cut == FrameCutter::Cut::kFrame) {
      out.payloads.push_back(std::move(p));
      continue;
    }
    out.last = cut;
    if (cut == FrameCutter::Cut::kTooLarge || off == bytes.size()) break;
    auto space = c.Space();
    EXPECT_FALSE(space.empty());
    out.largestSpace = std::max(out.largestSpace, space.size());
    const size_t n = std::min({space.size(), bytes.size() - off, pieces[k++ % pieces.size()]});
    std::memcpy(space.data(), bytes.data() + off, n);
    c.Filled(n);
    off += n;
  }
  out.at = c.At();
  return out;
}

// Frames of every size around the buffer's and the payload step's edges,
// in pieces from one byte to more than the buffer, arrive whole and in order.
TEST(FrameCutter, FramesOfEverySizeArriveWholeHoweverTheBytesAreCut) {
  const std::vector<size_t> sizes = {1, 2, 3, 100, 16 * 1024 - 5, 16 * 1024 - 4, 16 * 1024 - 3, 16 * 1024,
                                     70000, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (3 << 20) + 7};
  std::string bytes;
  std::vector<std::string> want;
  uint32_t seed = 1;
  for (size_t n : sizes) {
    want.push_back(Body(n, seed++));
    bytes += Header(static_cast<uint32_t>(n)) + want.back();
    bytes += Header(0);  // empty frames are skipped
  }
  const std::vector<std::vector<size_t>> cuts = {{1}, {3}, {4096}, {16 * 1024}, {1 << 20}, {7, 1, 9001, 2, 65536}};
  for (const auto& pieces : cuts) {
    SCOPED_TRACE(::testing::Message() << "first piece " << pieces[0]);
    Outcome o = Cut(bytes, pieces);
    ASSERT_EQ(o.payloads.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(o.payloads[i] == want[i]) << "frame " << i;
    EXPECT_EQ(o.last, FrameCutter::Cut::kNeedMore);
    EXPECT_EQ(o.at, FrameCutter::Where::kBetweenFrames);
  }
  // Random pieces, many seeds.
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> pieces;
    for (int i = 0; i < 50; ++i) pieces.push_back(1 + rng() % 40000);
    Outcome o = Cut(bytes, pieces);
    ASSERT_EQ(o.payloads.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(o.payloads[i] == want[i]) << "frame " << i;
  }
}

// Where the bytes stop says how the stream's end reads, and a length above
// the limit (read as each length arrives) ends the frames.
TEST(FrameCutter, WhereTheBytesStopAndLengthsAboveTheLimit) {
  const std::string one = Header(5) + "hello";
  const struct {
    std::string name;
    std::string bytes;
    uint32_t limit;
    FrameCutter::Cut last;
    FrameCutter::Where at;
    std::string reason;
  } cases[] = {
      {"between frames", one, kMaxPacketSize, FrameCutter::Cut::kNeedMore, FrameCutter::Where::kBetweenFrames, ""},
      {"inside a header", one + Header(9).substr(0, 3), kMaxPacketSize, FrameCutter::Cut::kNeedMore,
       FrameCutter::Where::kInHeader, ""},
      {"right after a header", one + Header(9), kMaxPacketSize, FrameCutter::Cut::kNeedMore,
       FrameCutter::Where::kBetweenFrames, ""},
      {"inside a small payload", one + Header(9) + "abc", kMaxPacketSize, FrameCutter::Cut::kNeedMore,
       FrameCutter::Where::kInPayload, ""},
      {"inside a large payload", one + Header(1 << 20) + "abc", kMaxPacketSize, FrameCutter::Cut::kNeedMore,
       FrameCutter::Where::kInPayload, ""},
      {"a length above the limit", one + Header(257), 256, FrameCutter::Cut::kTooLarge,
       FrameCutter::Where::kBetweenFrames, "tcp_packet_too_large"},
      {"the largest length", one + Header(0xffffffffu), kMaxPacketSize, FrameCutter::Cut::kTooLarge,
       FrameCutter::Where::kBetweenFrames, "tcp_packet_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Cut(c.bytes, {1}, c.limit);
    ASSERT_EQ(o.payloads.size(), 1u);
    EXPECT_EQ(o.payloads[0], "hello");
    EXPECT_EQ(o.last, c.last);
    EXPECT_EQ(o.at, c.at);
    EXPECT_EQ(o.end.reason, c.reason);
  }
}

// A peer that announces the largest frame and sends a little makes the
// cutter offer room for a step of it, not for the announced length.
TEST(FrameCutter, PayloadMemoryFollowsTheBytesThatArrive) {
  std::atomic<uint32_t> max{kMaxPacketSize};
  FrameCutter c(max);
  const std::string bytes = Header(kMaxPacketSize) + std::string(100, 'x');
  auto space = c.Space();
  std::memcpy(space.data(), bytes.data(), bytes.size());
  c.Filled(bytes.size());
  std::string p;
  FrameEnd end;
  EXPECT_EQ(c.Next(&p, &end), FrameCutter::Cut::kNeedMore);
  EXPECT_LE(c.Space().size(), size_t{1} << 20);
}

}  // namespace
}  // namespace orvex::link

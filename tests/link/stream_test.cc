/*
 * Exercises the read and write helpers against an in-memory stream, and FdStream against a real
 * socketpair. The in-memory stream cuts each transfer to a chosen size, so the helpers have to
 * loop, and it keeps what was written for comparison. The socket tests need a second descriptor
 * because they depend on blocking and on a peer that has hung up.
 */
#include "orvex/link/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "link_test_util.h"

namespace orvex::link {
namespace {

using namespace std::chrono_literals;

// An in-memory stream that takes at most `chunk` bytes per write (0: none)
// and reads from a fixed buffer.
class ChunkyStream : public Stream {
 public:
  ChunkyStream(size_t chunk, std::string input = "") : chunk_(chunk), input_(std::move(input)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    // Once the input is used up this is 0, and a read of 0 bytes is how ReadFull sees the end of
    // the stream.
    size_t k = std::min({n, chunk_ == 0 ? n : chunk_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    size_t k = std::min(n, chunk_);
    out.append(static_cast<const char*>(buf), k);
    return k;
  }
  base::Status Close() override { return base::OkStatus(); }
  std::string out;

 private:
  size_t chunk_;
  std::string input_;
  size_t pos_ = 0;
};

TEST(StreamHelpers, WriteFullResumesAfterPartialWrites) {
  for (size_t chunk : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    ChunkyStream s(chunk);
    ASSERT_TRUE(WriteFull(s, "hello, world", 12).ok());
    EXPECT_EQ(s.out, "hello, world");

    ChunkyStream v(chunk);
    char a[] = "abc", b[] = "", c[] = "defgh";
    // The empty middle piece must be stepped over, not taken for a write that made no progress.
    struct iovec iov[] = {{a, 3}, {b, 0}, {c, 5}};
    size_t written = 0;
    ASSERT_TRUE(WriteFullV(v, iov, 3, &written).ok());
    EXPECT_EQ(v.out, "abcdefgh");
    EXPECT_EQ(written, 8u);
  }
}

TEST(StreamHelpers, ZeroByteWriteIsAShortWrite) {
  ChunkyStream s(0);
  base::Status st = WriteFull(s, "x", 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrShortWrite));
  char a[] = "abc";
  struct iovec iov[] = {{a, 3}};
  // Starts at a wrong value, so the check below proves that the count is stored on failure too.
  size_t written = 99;
  st = WriteFullV(s, iov, 1, &written);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "short write");
  EXPECT_EQ(written, 0u);
}

TEST(StreamHelpers, ReadFullTellsACleanEndFromACutOne) {
  const struct {
    std::string input;
    size_t want;
    std::string err;  // empty: success
  } cases[] = {{"abcd", 4, ""}, {"", 4, "EOF"}, {"ab", 4, "unexpected EOF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // One byte per read: "ab" gives 1, 1, then 0 with 2 of 4 bytes held, hence "unexpected EOF".
    ChunkyStream s(1, c.input);
    char buf[8];
    base::Status st = ReadFull(s, buf, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(FdStream, CloseWakesABlockedReadAndLaterCallsFail) {
  testing::SocketPair sp;
  FdStream s(sp.Release(0));
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return ReadFull(s, buf, 4);
  });
  // The other end is still open and silent, so only Close can end this read.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(s.Close().ok());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  base::Status st = reader.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrClosedStream));
  EXPECT_TRUE(base::Is(s.Write("x", 1).error(), ErrClosedStream));
  EXPECT_FALSE(s.Close().ok());  // only the first close can succeed
}

TEST(FdStream, WritingToAClosedPeerFailsWithoutASignal) {
  testing::SocketPair sp;
  FdStream s(sp.Release(0));
  ::close(sp.Release(1));
  base::Status st = base::OkStatus();
  for (int i = 0; i < 100 && st.ok(); ++i) st = WriteFull(s, "data", 4);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("write: ")) << st.error().Message();
}

}  // namespace
}  // namespace orvex::link

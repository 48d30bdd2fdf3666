#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "orvex/link/tcp_client.h"

namespace orvex::link {

// FrameCutter cuts frames (a 4-byte big-endian length, then the payload) out
// of bytes handed to it as they arrive, for a reader that never waits (a link
// read on a loop): the caller reads into Space(), says how much came with
// Filled(), and takes whole payloads with Next(). Like FrameReader, a burst
// of small frames lands in one buffer, a large payload is read straight into
// its own string, whose memory grows with the bytes that arrive (never all
// at once from the announced length), and empty frames are skipped.
//
// Thread safety: none; one reader at a time.
class FrameCutter {
 public:
  // maxPayload is read as each frame's length arrives; it must outlive the cutter.
  explicit FrameCutter(const std::atomic<uint32_t>& maxPayload) : maxPayload_(&maxPayload) {}
  FrameCutter(const FrameCutter&) = delete;
  FrameCutter& operator=(const FrameCutter&) = delete;

  enum class Cut {
    kFrame,     // *payload holds the next frame's payload
    kNeedMore,  // read more into Space()
    kTooLarge,  // a length above the limit: *end says so; the frames end
  };
  Cut Next(std::string* payload, FrameEnd* end);
  // Where the next read goes (never empty while Next says kNeedMore).
  std::span<char> Space();
  void Filled(size_t n);
  // Where the bytes taken so far end: between frames the end of the stream
  // is clean; inside a header or a payload it cuts a frame short. A whole
  // header whose payload has not begun counts as between frames, as for
  // FrameReader (whose reads end cleanly there).
  enum class Where { kBetweenFrames, kInHeader, kInPayload };
  Where At() const {
    if (inPayload_) return have_ > 0 ? Where::kInPayload : Where::kBetweenFrames;
    const size_t held = end_ - pos_;
    if (held == 0 || held == 4) return Where::kBetweenFrames;
    return held < 4 ? Where::kInHeader : Where::kInPayload;
  }

 private:
  static constexpr size_t kBufferSize = 16 * 1024;
  static constexpr size_t kPayloadStep = 1 << 20;

  const std::atomic<uint32_t>* const maxPayload_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
  // A payload larger than what the buffer held when its length came.
  bool inPayload_ = false;
  std::string payload_;
  size_t want_ = 0;  // its announced length
  size_t have_ = 0;  // bytes of it so far
};

}  // namespace orvex::link

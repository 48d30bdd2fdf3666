#include "orvex/link/frame_cutter.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace orvex::link {

namespace {

uint32_t bigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

FrameCutter::Cut FrameCutter::Next(std::string* payload, FrameEnd* end) {
  if (inPayload_) {
    if (have_ < want_) return Cut::kNeedMore;
    inPayload_ = false;
    *payload = std::move(payload_);
    payload_ = std::string();
    return Cut::kFrame;
  }
  while (end_ - pos_ >= 4) {
    const uint32_t n = bigEndian32(buf_ + pos_);
    if (n == 0) {  // an empty frame: nothing delivered
      pos_ += 4;
      continue;
    }
    const uint32_t limit = maxPayload_->load(std::memory_order_relaxed);
    if (n > limit) {
      *end = FrameEnd{"tcp_packet_too_large", base::Error(fmt::format("packet size {} exceeds max {}", n, limit))};
      return Cut::kTooLarge;
    }
    const size_t buffered = end_ - pos_ - 4;
    if (buffered >= n) {
      payload->assign(buf_ + pos_ + 4, n);
      pos_ += 4 + n;
      return Cut::kFrame;
    }
    if (n <= kBufferSize - 4) return Cut::kNeedMore;  // it fits the buffer: read on into it
    // Larger than the buffer: its bytes go to a string of its own, whose
    // memory grows as they come.
    inPayload_ = true;
    want_ = n;
    have_ = buffered;
    payload_.clear();
    // (The callback returns the size itself: the length it is handed may be
    // a grown capacity.)
    const size_t first = std::min<size_t>(n, std::max(kPayloadStep, buffered));
    payload_.resize_and_overwrite(first, [first](char*, size_t) { return first; });
    std::memcpy(payload_.data(), buf_ + pos_ + 4, buffered);
    pos_ = end_ = 0;
    return Cut::kNeedMore;
  }
  return Cut::kNeedMore;
}

std::span<char> FrameCutter::Space() {
  if (inPayload_) {
    if (have_ == payload_.size()) {
      const size_t grown = std::min(want_, payload_.size() * 2);
      payload_.resize_and_overwrite(grown, [grown](char*, size_t) { return grown; });
    }
    return {payload_.data() + have_, payload_.size() - have_};
  }
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return {buf_ + end_, kBufferSize - end_};
}

void FrameCutter::Filled(size_t n) {
  if (inPayload_) {
    have_ += n;
  } else {
    end_ += n;
  }
}

}  // namespace orvex::link

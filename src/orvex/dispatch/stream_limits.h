#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orvex/events/bus.h"

// Flow control between node links and the readers of the streams they feed
// (tunnel frames and run events): the limits a service applies and what it
// counts when a reader falls behind.
namespace orvex::dispatch {

// Bytes a tunnel's reader may fall behind by default.
inline constexpr size_t kDefaultTunnelWatermarkBytes = size_t{4} << 20;
// What one waiting tunnel frame counts beyond its encoded size.
inline constexpr size_t kTunnelFrameOverheadBytes = 64;
// The error of the ERROR frame that ends a tunnel whose reader fell behind.
inline constexpr const char* kTunnelReaderBehindError = "the client did not keep up with the stream";
// The release reason of such a tunnel's lease.
inline constexpr const char* kReleaseTunnelReaderBehind = "tunnel-reader-behind";

// The limits of a service's streams (Service::SetStreamLimits). A value of 0
// means the default.
struct StreamLimits {
  // Bytes of frames (encoded size plus kTunnelFrameOverheadBytes each) that
  // may wait between a node link and a tunnel's reader; a request may set
  // its own (SubmitProviderTunnelRequest::WatermarkBytes).
  size_t TunnelWatermarkBytes = kDefaultTunnelWatermarkBytes;
  // Bytes of run events (encoded size plus events::kRunEventOverheadBytes
  // each) that may wait for a run's reader; applied to the service's bus
  // (events::Bus::SetRunStreamMaxBytes).
  size_t RunEventWatermarkBytes = events::kDefaultRunStreamMaxBytes;
};

// What a service counted about its streams (Service::GetStreamStats), for the
// edge's metrics. Counters only grow.
struct StreamStats {
  uint64_t TunnelsReaderBehind = 0;    // tunnels ended because their reader fell behind
  uint64_t RunStreamsReaderBehind = 0;  // run streams ended because their reader fell behind (the bus's count)
  uint64_t ReaderBehindCancels = 0;    // cancels sent to nodes for either
};

// The counters a service shares with its open tunnels (which may outlive
// it). Safe from any thread.
struct streamCounters {
  std::atomic<uint64_t> tunnelsReaderBehind{0};
  std::atomic<uint64_t> cancelsSent{0};
};

}  // namespace orvex::dispatch

// Feeds arbitrary byte streams to a link's reading side in-process, with no
// threads and no sockets: the frame reader cuts frames out of the bytes (read
// in odd-sized pieces, so frames straddle reads), each frame is decoded by
// both envelope decoders (which must agree) and delivered on this thread to
// a link set up without threads: responses go to response matching, messages
// to typed and request listeners (whose answers go to a transport that drops
// them). A frame the link cannot decode, or the end of the frames, ends the
// input as it would end the link. The frame cutter a link read on a loop
// uses must cut the same frames out of the same bytes and end the same way.
// Many times faster than link_reader_fuzz, which runs whole links; together
// they cover the reading side.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "orvex/link/communicator.h"
#include "orvex/link/frame_cutter.h"
#include "orvex/link/stream.h"
#include "orvex/link/tcp_client.h"
#include "envelope_check.h"
#include "orvex/runtime.pb.h"

namespace {

using namespace orvex;

// The input as a stream, in pieces of growing odd sizes.
class BytesStream final : public link::Stream {
 public:
  BytesStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min({n, size_ - off_, piece_});
    std::copy_n(data_ + off_, take, static_cast<uint8_t*>(buf));
    off_ += take;
    piece_ = piece_ * 3 + 1;
    return take;
  }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }
  base::Status Close() override { return base::OkStatus(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t off_ = 0;
  size_t piece_ = 1;
};

// Where the link's answers go.
class DropTransport final : public link::Transport {
 public:
  base::Status WritePacket(const quarn::PacketBase&) override { return base::OkStatus(); }
  base::Status Close() override { return base::OkStatus(); }
};

// The frames and end of the whole input, as the reader cuts them.
void readAll(const uint8_t* data, size_t size, uint32_t limit, std::vector<std::string>* frames, link::FrameEnd* end) {
  BytesStream stream(data, size);
  link::FrameReader reader(stream, limit);
  std::string payload;
  while (reader.Next(&payload, end)) frames->push_back(std::move(payload));
}

// The cutter over the same bytes, handed in the same growing pieces, must
// give the same frames and read the end as the reader did.
void checkCutterAgrees(const uint8_t* data, size_t size, uint32_t limit) {
  std::vector<std::string> want;
  link::FrameEnd wantEnd;
  readAll(data, size, limit, &want, &wantEnd);
  const std::atomic<uint32_t> max{limit};
  link::FrameCutter cutter(max);
  size_t off = 0;
  size_t piece = 1;
  size_t got = 0;
  std::string payload;
  link::FrameEnd end;
  while (true) {
    const auto cut = cutter.Next(&payload, &end);
    if (cut == link::FrameCutter::Cut::kFrame) {
      if (got >= want.size() || payload != want[got]) std::abort();
      ++got;
      continue;
    }
    if (cut == link::FrameCutter::Cut::kTooLarge) {
      if (got != want.size() || wantEnd.reason != end.reason || !end.error) std::abort();
      return;
    }
    if (off == size) break;
    const auto space = cutter.Space();
    if (space.empty()) std::abort();
    const size_t take = std::min({space.size(), size - off, piece});
    std::memcpy(space.data(), data + off, take);
    cutter.Filled(take);
    off += take;
    piece = piece * 3 + 1;
  }
  if (got != want.size()) std::abort();
  const char* reason = "remote_closed";
  if (cutter.At() == link::FrameCutter::Where::kInHeader) reason = "tcp_read_header_error";
  if (cutter.At() == link::FrameCutter::Where::kInPayload) reason = "tcp_read_payload_error";
  if (wantEnd.reason != reason) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Protobuf reports invalid UTF-8 in string fields on stderr; the link turns
  // it into an error already, so keep the fuzzer's output readable.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DropTransport transport;
  link::Communicator c;
  c.InitializeWithoutThreads(
      &transport,
      link::MakeParserMap<RunEvent, RunRequest, NodeCommandRequest, NodeCommandResponse, ProviderTunnelFrame>());
  link::AddListenerTyped<RunEvent>(c, [](const std::shared_ptr<const RunEvent>& ev) {
    volatile size_t n = ev->run_id().size();
    (void)n;
  });
  link::AddListenerTyped<ProviderTunnelFrame>(c, [](const std::shared_ptr<const ProviderTunnelFrame>& f) {
    volatile size_t n = f->body().size();
    (void)n;
  });
  link::AddRequestListenerTyped<NodeCommandRequest, NodeCommandResponse>(
      c, [](const NodeCommandRequest& req) -> base::Result<NodeCommandResponse> {
        if (req.request_id().empty()) return base::Error("no id");
        NodeCommandResponse res;
        res.set_request_id(req.request_id());
        return res;
      });

  BytesStream stream(data, size);
  // Lengths up to the link's 64 MiB would make most inputs allocate tens of
  // MiB for payloads they never hold; 1 MiB keeps the too-large path and the
  // speed (link_reader_fuzz runs the real limit).
  link::FrameReader frames(stream, 1 << 20);
  std::string payload;
  link::FrameEnd end;
  while (frames.Next(&payload, &end)) {
    fuzzing::CheckEnvelopeDecoders(payload);
    if (!c.DeliverFrameInline(std::move(payload)).ok()) break;  // the link would close here
  }
  if (!end.reason.empty() && !end.error) std::abort();  // every end carries its error
  checkCutterAgrees(data, size, 1 << 20);
  c.ForceShutdown();
  return 0;
}

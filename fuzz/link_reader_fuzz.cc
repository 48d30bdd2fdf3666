// Feeds arbitrary byte streams to a link's reading side: a TcpClient reads
// them from a socketpair as frames, decodes envelopes (on the reader, or on
// the inbound gateway), matches responses and dispatches messages to typed
// listeners. Whatever the bytes, the link must end cleanly with a recorded
// reason, and its threads must be gone once the client is dropped.
//
// The first input byte selects options: bit 0 the inbound gateway, bit 1 a
// pending request (nonce 1) that the stream may answer. The rest is the stream,
// and is also decoded as one envelope by both envelope decoders.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "orvex/base/signal.h"
#include "orvex/link/tcp_client.h"
#include "envelope_check.h"
#include "orvex/runtime.pb.h"

namespace {

using namespace orvex;
using namespace std::chrono_literals;

void writeStream(int fd, const uint8_t* data, size_t size) {
  // Odd-sized pieces, so that frames straddle the reader's reads.
  size_t off = 0;
  size_t piece = 1;
  while (off < size) {
    size_t n = std::min(size - off, piece);
    ssize_t w = ::send(fd, data + off, n, MSG_NOSIGNAL);
    if (w <= 0) return;  // the link closed its end: fine
    off += static_cast<size_t>(w);
    piece = piece * 3 + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Protobuf reports invalid UTF-8 in string fields on stderr; the link turns
  // it into an error already, so keep the fuzzer's output readable.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  ++data;
  --size;
  fuzzing::CheckEnvelopeDecoders(std::string(reinterpret_cast<const char*>(data), size));

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto client = link::NewTcpClient(
      fds[0], 0, 0,
      link::MakeParserMap<RunEvent, RunRequest, NodeCommandRequest, NodeCommandResponse, ProviderTunnelFrame>());
  if (options & 1) client->EnableInboundGateway(2, 4);

  auto ended = std::make_shared<base::Signal>();
  client->AddDisconnectListener([ended](const std::shared_ptr<link::TcpClient>&) { ended->Raise(); });
  link::AddListenerTyped<RunEvent>(*client, [](const std::shared_ptr<const RunEvent>& ev) {
    volatile size_t n = ev->run_id().size();
    (void)n;
  });
  link::AddListenerTyped<ProviderTunnelFrame>(*client, [](const std::shared_ptr<const ProviderTunnelFrame>& f) {
    volatile size_t n = f->body().size();
    (void)n;
  });
  link::AddRequestListenerTyped<NodeCommandRequest, NodeCommandResponse>(
      *client, [](const NodeCommandRequest& req) -> base::Result<NodeCommandResponse> {
        if (req.request_id().empty()) return base::Error("no id");
        NodeCommandResponse res;
        res.set_request_id(req.request_id());
        return res;
      });

  std::future<void> request;
  if (options & 2) {
    request = std::async(std::launch::async, [&client] {
      (void)link::SendRequestTyped<NodeCommandRequest, NodeCommandResponse>(*client, NodeCommandRequest(), 5ms);
    });
  }
  // Drain what the link writes (responses, heartbeat answers) so it never blocks.
  std::thread drain([fd = fds[1]] {
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
  });

  writeStream(fds[1], data, size);
  ::shutdown(fds[1], SHUT_WR);  // the stream ends: the link must close
  if (!ended->WaitFor(30s)) {
    std::fprintf(stderr, "link did not end after its stream ended\n");
    std::abort();
  }
  if (request.valid()) request.get();
  client.reset();  // joins the link's threads
  ::shutdown(fds[1], SHUT_RDWR);
  drain.join();
  ::close(fds[1]);
  return 0;
}

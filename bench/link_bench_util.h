#pragma once

// Helpers shared by the packet link benchmarks: the framed bytes of a message,
// raw socket reads and writes of whole frames, percentiles and process CPU.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvex/runtime.pb.h"
#include "quarn/message_common.pb.h"

namespace orvex::link::bench {

inline orvex::NodeCommandRequest Request() {
  orvex::NodeCommandRequest req;
  req.set_request_id("req-0001");
  req.set_type(orvex::NODE_COMMAND_TYPE_USAGE_STATUS);
  req.set_adapter("cli");
  return req;
}

inline std::string FramedEnvelope(const google::protobuf::Message& m, int32_t responseNonce = 0) {
  quarn::PacketBase pb;
  pb.set_typename_(m.GetDescriptor()->full_name());
  pb.set_nonce(1000000);
  pb.set_data(m.SerializeAsString());
  pb.set_responsenonce(responseNonce);
  std::string payload = pb.SerializeAsString();
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + payload;
}

// CPU time of the whole process (all threads), in microseconds.
inline double ProcessCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

inline void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one frame the way the link does (header, then an exact payload).
inline bool ReadFrame(int fd, std::string& payload) {
  char h[4];
  if (!ReadAll(fd, h, 4)) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(h);
  const uint32_t n = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
  payload.resize(n);
  return ReadAll(fd, payload.data(), n);
}

}  // namespace orvex::link::bench

#pragma once

#include <cstdlib>
#include <string>

#include "orvex/link/communicator.h"

namespace orvex::fuzzing {

// The link's own envelope decoder against protobuf on the same bytes: a
// frame it takes on must read the same as protobuf reads it, and a frame it
// declines must be left untouched for protobuf. Aborts on a difference.
inline void CheckEnvelopeDecoders(const std::string& raw) {
  std::string frame = raw;
  link::DecodedEnvelope env;
  if (!link::decodeEnvelopeInPlace(frame, &env)) {
    if (frame != raw) std::abort();
    return;
  }
  auto pb = link::decodePacketBase(raw);
  if (!pb.ok() || pb->typename_() != env.typeName || pb->data() != env.data || pb->nonce() != env.nonce ||
      pb->responsenonce() != env.responseNonce) {
    std::abort();
  }
}

}  // namespace orvex::fuzzing

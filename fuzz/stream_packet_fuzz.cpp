// Stream packet acceptance: an accepted body keeps every rule of its kind and re-encodes from
// its header and payload to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/sunshine_stream.h"

namespace {

// Restates the rules of each kind apart from check_stream_packet, so a looser check there ends in
// an abort here. payload counts the bytes after the header. A datagram has id 0 and is told apart
// by its port; every other kind needs a nonzero id.
bool fits_kind(const jx::StreamPacketHeader& h, size_t payload) {
  switch (h.kind) {
    case jx::kStreamTcpOpen:
      return h.id != 0 && payload == 0 && (h.port == 47984 || h.port == 47989 || h.port == 48010);
    case jx::kStreamTcpData:
      return h.id != 0 && h.port == 0 && payload >= 1 && payload <= jx::kStreamDataMaxBytes;
    case jx::kStreamDatagram:
      // An empty datagram passes, while TCP data needs at least one byte.
      return h.id == 0 && payload <= jx::kStreamDatagramMaxBytes &&
             (h.port == 47998 || h.port == 47999 || h.port == 48000 || h.port == 48002 || h.port == 48010);
    case jx::kStreamHello:
    case jx::kStreamHelloAnswer:
    case jx::kStreamTcpClose:
    case jx::kStreamTcpReset:
      return h.id != 0 && h.port == 0 && payload == 0;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jx::ByteView body(data, size);
  const auto header = jx::check_stream_packet(body);
  if (!header) return 0;
  // Relies on acceptance meaning size covers the header; a shorter body would wrap this unsigned
  // difference to a huge value.
  const size_t payload = size - jx::kStreamPacketHeaderBytes;
  if (!fits_kind(*header, payload)) std::abort();
  const jx::Bytes again = jx::encode_sunshine_packet(header->kind, header->id, header->port,
                                                     body.subspan(jx::kStreamPacketHeaderBytes));
  // Sizes are compared first because std::equal reads as many bytes from data as again holds.
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}

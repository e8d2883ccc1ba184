// The session parsers of outside bytes: stream packets from the peer, candidate addresses from
// signal answers, video settings files, the target of a tunnel the peer opens. An accepted stream
// packet satisfies its kind's rules; an accepted settings file is in range and writes back to a
// text that parses to the same record; an accepted candidate prints to a text that parses to the
// same address; an accepted tunnel target keeps the port it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/direct_dial.h"
#include "session/sunshine_stream.h"
#include "session/tunnel_host.h"
#include "session/video_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jx::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto header = jx::check_stream_packet(bytes)) {
    if (size < jx::kStreamPacketHeaderBytes || size > jx::kStreamPacketMaxBytes) std::abort();
    if (header->kind < 1 || header->kind > 7) std::abort();
  }

  if (auto settings = jx::parse_video_settings(text)) {
    if (!jx::video_request_in_range(*settings)) std::abort();
    auto again = jx::parse_video_settings(jx::video_settings_to_json(*settings));
    if (!again || !(*again == *settings)) std::abort();
  }

  if (auto address = jx::parse_candidate_address(text)) {
    auto again = jx::parse_candidate_address(address->to_string());
    if (!again || again->port() != address->port() || again->to_string() != address->to_string()) std::abort();
  }

  // The port rides in the first two bytes, the host is the whole text (as a peer may send it).
  const uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  if (auto target = jx::parse_forward_target(text, port); target.ok()) {
    if (port == 0 || target->port() != port) std::abort();
  }
  return 0;
}

// LAN discovery datagrams and data-port frame headers on arbitrary bytes: a decoded advert
// encodes back to a datagram that decodes to the same advert, and bytes after the fifth field
// never change the result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connect/data_listener.h"
#include "connect/lan_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jx::ByteView bytes(data, size);
  if (auto advert = jx::decode_lan_datagram(bytes)) {
    jx::Bytes again = jx::encode_lan_datagram(*advert);
    if (again.size() > size) std::abort();
    auto decoded = jx::decode_lan_datagram(again);
    if (!decoded || !(*decoded == *advert)) std::abort();
    again.push_back(0x5A);
    if (!(jx::decode_lan_datagram(again) == advert)) std::abort();
  }
  (void)jx::is_auth_frame_header(bytes);
  return 0;
}

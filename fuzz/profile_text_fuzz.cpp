// parse_profile_text reads links and JSON from the clipboard, files and QR codes: any bytes end
// in a normalised profile or an error text, and an accepted profile survives its own link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/node_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = jx::parse_profile_text(text);
  if (!profile.ok()) {
    if (profile.error().text.empty()) std::abort();
    return 0;
  }
  auto link = jx::profile_share_link(*profile);
  if (!link.ok()) std::abort();
  auto again = jx::parse_profile_text(*link);
  if (!again.ok() || !(*again == *profile)) std::abort();
  return 0;
}

// Sunshine's /serverinfo body: any bytes give an identity that passes the identity rules, or one
// of the parser's texts; nothing crashes, nothing else comes out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/game_stream/serverinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = jx::parse_serverinfo(body);
  if (parsed.ok()) {
    if (!jx::is_valid_sunshine_identity(parsed.value())) std::abort();
  } else {
    const std::string& text = parsed.error().text;
    if (text != jx::kSunshineBadXml && text != jx::kSunshineDuplicateId && text != jx::kSunshineNestedId &&
        text != jx::kSunshineNoIdentity) {
      std::abort();
    }
  }
  return 0;
}

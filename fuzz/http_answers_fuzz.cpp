// What HTTP servers send back and the addresses the program is given: the relay usage reply
// (split into head and body, the counters read from the body), the Sunshine answer check, the
// URL reader. The first byte picks the reader; the rest is the input. None may crash or hang; a
// split keeps every byte but the separator, an encoded device ID can only use safe characters.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "services/game_stream/sunshine_host.h"
#include "services/relay_usage.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool safe_in_request(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '%';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (auto parts = jx::split_response_body(text)) {
        check(parts->first.size() + 4 + parts->second.size() == text.size());
        check(parts->first.find("\r\n\r\n") == std::string_view::npos);
        const jx::RelayUsageReport report = jx::parse_relay_usage_body(parts->second);
        check(report.received);
      }
      break;
    }
    case 1: {
      const std::string encoded = jx::percent_encode_id(text);
      for (char c : encoded) check(safe_in_request(c));
      const std::string request = jx::relay_usage_request("relay.example:8080", text);
      check(request.find("\r\n") == request.find(" HTTP/1.1\r\n") + 9);  // the ID ends no line
      break;
    }
    case 2:
      (void)jx::sunshine_answer_ok(text);
      break;
    case 3: {
      if (auto url = jx::parse_url(text); url.ok()) {
        for (char c : url->scheme) check(!(c >= 'A' && c <= 'Z'));
      }
      break;
    }
  }
  return 0;
}

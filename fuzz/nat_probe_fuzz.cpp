// Fuzzes the NAT probe's readers of outside bytes: the SSDP answer's location line, the URL
// split, the gateway description's service search with the control URL, the external address
// of a SOAP answer and the STUN response. The first byte picks the reader; the rest is the
// input. Readers must never crash, and what they return must keep its promised shape.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "signal/nat_probe.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const jx::ByteView bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      if (auto location = jx::find_ssdp_location(bytes)) check(jx::is_valid_utf8(*location));
      break;
    }
    case 1: {
      if (auto target = jx::split_http_url(text)) {
        check(!target->path.empty() && target->path.front() == '/');
        check(target->authority.find('/') == std::string::npos);
      }
      break;
    }
    case 2: {
      if (auto service = jx::find_wan_service(jx::http_body(text))) {
        check(service->type == "WANIPConnection" || service->type == "WANPPPConnection");
        const jx::HttpTarget control = jx::resolve_control_url(service->control_url, "10.0.0.1:5000");
        check(!control.path.empty());
      }
      break;
    }
    case 3: {
      if (auto address = jx::find_external_ip(text)) check(address->size() <= 15 && *address != "0.0.0.0");
      jx::soap_answer_has_error(text);
      break;
    }
    case 4: {
      if (size < 13) break;
      jx::StunTransactionId id{};
      for (size_t i = 0; i < id.size(); ++i) id[i] = data[1 + i];
      if (auto seen = jx::parse_stun_response(jx::ByteView(data + 13, size - 13), id)) {
        check(seen->size() <= 21 && seen->find(':') != std::string::npos);
      }
      break;
    }
  }
  return 0;
}

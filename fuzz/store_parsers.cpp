// Fuzzes the readers of the store's files and of node-profile JSON. The first byte picks the
// reader; the rest is the input. Readers must never crash, and what they accept must survive
// their writer unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/node_profile.h"
#include "store/autostart.h"
#include "store/identity.h"
#include "store/recent.h"
#include "store/settings.h"
#include "store/trust.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The remainder of the first byte picks the reader, so byte 8 reaches case 2. An empty input has
// no such byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      if (auto entry = jx::parse_trust_line(text)) {
        // The parsed entries are compared, not the texts, so the writer may lay the line out
        // differently from the input.
        auto again = jx::parse_trust_line(jx::format_trust_line(entry->first, entry->second));
        check(again && *again == *entry);
      }
      break;
    }
    case 1: {
      const auto entries = jx::parse_recent_connections(text);
      check(jx::parse_recent_connections(jx::format_recent_connections(entries)) == entries);
      break;
    }
    case 2: {
      auto profile = jx::read_node_profile(text);
      if (!profile.ok()) break;
      std::string out;
      jx::serialize_node_profile(*profile, out);
      auto again = jx::read_node_profile(out);
      check(again.ok() && *again == *profile);
      // A profile can be readable and still be refused here. Validation may change what it
      // accepts, but a second pass over its result must change nothing.
      if (auto valid = jx::validate_node_profile(*profile); valid.ok()) {
        auto twice = jx::validate_node_profile(*valid);
        check(twice.ok() && *twice == *valid);
      }
      break;
    }
    case 3:
      (void)jx::autostart_entry_is_well_formed(text);
      break;
    case 4:
      (void)jx::json_string_field(text, "id");
      (void)jx::json_u64_field(text, "used");
      (void)jx::parse_ui_scale(text);
      break;
    case 5: {
      jx::SignalSelection selection;
      size_t start = 0;
      // The bound includes the end of the text so that a last empty line counts: "a\n" gives "a"
      // and then, with start equal to the size 2, an empty address. Empty text gives one empty
      // address.
      while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        selection.addresses.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        // Without this break, npos + 1 would wrap to 0 and the split would start over without end.
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      (void)jx::normalize_signal_addresses(selection);
      (void)jx::prepare_signal_settings("fuzz", selection);
      break;
    }
  }
  return 0;
}

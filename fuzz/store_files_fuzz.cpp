// Every file the program keeps in its data folder, read back by its own loader from arbitrary
// bytes: the first byte picks the file, the rest is its content. Loaders must never crash or
// hang, and what they hand on must keep its promised shape. The files are read where the program
// reads them, in a private data folder.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "connect/route_history.h"
#include "fuzz_data_dir.h"
#include "proto/node_profile.h"
#include "session/video_settings.h"
#include "signal/directory.h"
#include "store/identity.h"
#include "store/node_profiles.h"
#include "store/recent.h"
#include "store/security.h"
#include "store/service_list.h"
#include "store/settings.h"
#include "store/trust.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

// A failed write aborts, because the loader would otherwise read content left by an earlier input.
void put(const fs::path& path, std::string_view content) {
  check(jx::write_file_plain(path, content).ok());
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// libFuzzer calls this once before the first input, so the private folder is chosen before any
// loader asks for the data folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jx::fuzzing::use_private_data_dir("store_files");
  check(jx::create_private_dirs(jx::data_dir() / "video").ok());
  return 0;
}

// Files stay in the folder from one input to the next, so a case whose loader also looks at other
// files must remove those that would change its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path dir = jx::data_dir();
  switch (data[0] % 11) {
    case 0: {
      put(dir / "identity.json", content);
      // Whatever the file holds, even nothing, the caller must end up with a usable id.
      check(!jx::load_or_create_device_id(jx::machine_clock()).id.empty());
      break;
    }
    case 1: {
      put(dir / "security.txt", content);
      (void)jx::security_password_is_set();
      (void)jx::verify_security_password("Secret-123");
      break;
    }
    case 2: {
      put(dir / "whitelist.txt", content);
      // The record is compared after a trip through the writer, not with the raw file, so lines
      // the loader drops do not matter.
      for (const auto& [id, record] : jx::load_trusted_devices()) {
        auto again = jx::parse_trust_line(jx::format_trust_line(id, record));
        check(again && again->first == id && again->second == record);
      }
      break;
    }
    case 3: {
      put(dir / "recent.txt", content);
      const auto entries = jx::load_recent_connections();
      check(jx::parse_recent_connections(jx::format_recent_connections(entries)) == entries);
      break;
    }
    case 4: {
      put(dir / "profiles.json", content);
      // A refused file is a fair outcome; only profiles that do load are held to the rule.
      if (auto profiles = jx::load_node_profiles(); profiles.ok()) {
        for (const jx::NodeProfile& profile : *profiles) {
          auto valid = jx::validate_node_profile(profile);
          check(valid.ok() && *valid == profile);  // what loads is already valid
        }
      }
      (void)jx::active_node_profile();
      break;
    }
    case 5: {
      // Without "profiles.json" the older single-file settings are migrated.
      remove_file(dir / "profiles.json");
      // The quotient picks the older file, since the remainder already chose the case: byte 16
      // gives 16 / 11 = 1 and "signal_nodes.txt", byte 27 gives 2 and "server_addr.txt".
      put(dir / ((data[0] / 11) % 2 ? "signal_nodes.txt" : "server_addr.txt"), content);
      (void)jx::load_node_profiles();
      (void)jx::load_legacy_server_addr();
      // Both names are cleared, or the next input of this case could find two older files instead
      // of one.
      remove_file(dir / "signal_nodes.txt");
      remove_file(dir / "server_addr.txt");
      break;
    }
    case 6: {
      // Byte 17 gives quotient 1 and the older text file; byte 6 gives 0 and the JSON list.
      put(dir / ((data[0] / 11) % 2 ? "custom_server_addr.txt" : "service_list.json"), content);
      std::set<std::string> keys;
      for (const jx::ServiceListEntry& entry : jx::load_service_list()) {
        // insert reports false for a key already seen, so a repeated key aborts just as an empty
        // one does.
        check(!entry.key.empty() && keys.insert(entry.key).second);
      }
      remove_file(dir / "custom_server_addr.txt");
      break;
    }
    case 7: {
      put(dir / "minimize_to_tray.txt", content);
      (void)jx::read_flag_file("minimize_to_tray", false);
      put(jx::ui_scale_path(), content);
      const float scale = jx::read_ui_scale();
      // Text that is no number, or one far out of range, must still give a scale within the
      // limits. A NaN would fail both comparisons.
      check(scale >= jx::kMinUiScale && scale <= jx::kMaxUiScale);
      break;
    }
    case 8: {
      put(dir / std::string(jx::kRouteHistoryFile), content);
      // This loader takes the folder and not the file path, so the name written above must be the
      // one it looks for.
      const jx::RouteDiagnostics route = jx::load_route_history(dir);
      check(route.history.size() <= jx::kMaxRouteRecords);
      break;
    }
    case 9: {
      put(dir / std::string(jx::kDirectoryCacheFileName), content);
      const jx::Key32 key{1, 2, 3};
      (void)jx::load_cached_node_directory(dir / std::string(jx::kDirectoryCacheFileName), key);
      // The same content goes to both directory readers, one after the other. Their results are
      // dropped, so only a crash or a hang counts here.
      put(dir / std::string(jx::kDirectorySourceFileName), content);
      (void)jx::read_directory_file_if_present(dir / std::string(jx::kDirectorySourceFileName));
      break;
    }
    case 10: {
      put(jx::video_settings_path("peer"), content);
      // The peer name must match the one used for the path above. No settings at all is an
      // accepted answer.
      if (auto settings = jx::read_video_settings_file("peer")) check(jx::video_request_in_range(*settings));
      break;
    }
  }
  return 0;
}

// The settings the game-streaming side reads: Sunshine's own "sunshine.conf" (for its port) and
// this program's "moonlight.json". The first byte picks the reader; the rest is the content.
// Neither may crash or hang; a port read is in range with a note, and Moonlight settings that
// load are written back and load again unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "fuzz_data_dir.h"
#include "services/game_stream/moonlight.h"
#include "services/game_stream/sunshine_host.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jx::fuzzing::use_private_data_dir("game_stream_settings");
  check(jx::create_private_dirs(jx::data_dir()).ok());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const jx::SunshineConfigPort read = jx::sunshine_config_port(content, data[0] % 4 == 2);
    check(!read.note.empty());
    if (read.port) check(*read.port >= 1 && *read.port <= 65534);
    return 0;
  }
  const auto dir = jx::data_dir();
  check(jx::write_file_plain(dir / std::string(jx::kMoonlightSettingsFile), content).ok());
  const jx::MoonlightSettings loaded = jx::load_moonlight_settings(dir);
  check(jx::save_moonlight_settings(dir, loaded).ok());
  check(jx::load_moonlight_settings(dir) == loaded);
  return 0;
}

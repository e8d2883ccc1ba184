/*
 * Maps the two provider ids to their texts, window title, start address and profile folder. The id
 * text is the shared key: it is what the parser accepts, the fragment of the start address and the
 * last part of the profile path, so changing it moves a provider's profile.
 */
#include "services/provider_window_policy.h"

#include <cstdlib>

#include "base/text.h"
#include "services/provider_assets.h"

namespace jx {
namespace {

// A relative, empty or non-UTF-8 value counts as unset, so the caller tries its next variable.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<ProviderWindowId> parse_provider_window_id(std::string_view text) {
  if (text == "osmium") return ProviderWindowId::kOsmium;
  if (text == "crossdesk") return ProviderWindowId::kCrossDesk;
  return std::nullopt;
}

std::string_view provider_window_id_text(ProviderWindowId id) {
  return id == ProviderWindowId::kCrossDesk ? "crossdesk" : "osmium";
}

std::string_view provider_display_name(ProviderWindowId id) {
  return id == ProviderWindowId::kCrossDesk ? "CrossDesk" : "Osmium";
}

std::string provider_window_title(ProviderWindowId id) {
  return "澄岚远程 · " + std::string(provider_display_name(id));
}

std::string provider_start_address(ProviderWindowId id) {
  return std::string(kProviderAssetOrigin) + std::string(kProviderNodesPage) + "#" +
         std::string(provider_window_id_text(id));
}

Result<std::filesystem::path> provider_profile_dir(ProviderWindowId id) {
  std::optional<std::filesystem::path> base;
  // With LOCALAPPDATA "data" and XDG_DATA_HOME "/x", the first is skipped as relative and Osmium
  // gets "/x/ChenglanRemote/ProviderProfiles/osmium".
  if (auto local = absolute_env("LOCALAPPDATA")) {
    base = *local;
  } else if (auto xdg = absolute_env("XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = absolute_env("HOME")) {
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  if (!base) return Error(kNoUserDataFolder, ErrorKind::kNotFound);
  return *base / "ChenglanRemote" / "ProviderProfiles" / std::string(provider_window_id_text(id));
}

}  // namespace jx

#pragma once
// The stored node profiles ("profiles.json", a compact JSON array; the first profile is the
// active one), the migration of older single-server and signal-list settings, and typed server
// addresses. Every call reads its files afresh; callers run on the UI thread or under the
// application lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proto/node_profile.h"

namespace jx {

inline constexpr std::string_view kLegacyProfileName = "已有配置";

inline constexpr std::string_view kReadProfilesFailedPrefix = "读取配置失败：";
inline constexpr std::string_view kNoActiveProfile = "请先选择节点配置";

std::filesystem::path profiles_path();

// The stored, normalised profiles in file order. Without "profiles.json" the legacy files give
// at most one profile named "已有配置" (nothing is written). An unreadable file gives the
// system's error text, a malformed one "读取配置失败：" and the reader's message, an invalid
// profile its validation text.
Result<std::vector<NodeProfile>> load_node_profiles();

// Stores the normalised `profile` first, replacing a stored profile of the same name. Nothing
// is written when validation or reading the stored list fails.
Status save_node_profile(const NodeProfile& profile);

// The first stored profile, or "请先选择节点配置" for an empty list, or the loading error.
Result<NodeProfile> active_node_profile();

// The active profile's signals and parallel exactly for the automatic policy; empty and not
// parallel without a usable profile.
SignalSelection active_signal_selection();

// The address of "server_addr.txt": normalised, or trimmed and unchanged when it does not
// normalise; nothing when the file is missing or blank.
std::optional<std::string> load_legacy_server_addr();

// Field-by-field equality (the policy address counts only for the locked and forced kinds).
bool node_profiles_equal(const NodeProfile& a, const NodeProfile& b);

}  // namespace jx

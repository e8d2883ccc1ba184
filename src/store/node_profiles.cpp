/*
 * Keeps the ordered list of node profiles, whose front element is the one in use.
 * load_node_profiles is the single way in: it parses and validates the file, or builds a list from
 * older settings when there is none. The save and both active lookups go through it, so they see
 * the same rules and the same errors. Making a profile active therefore means saving it, which
 * moves it to the front.
 */
#include "store/node_profiles.h"

#include "base/files.h"
#include "base/text.h"
#include "proto/endpoint.h"
#include "proto/node_json.h"
#include "store/store_text.h"

namespace jx {
namespace {

// The signal list takes precedence: server_addr.txt is consulted only when signal_nodes.txt cannot
// be read, not when it merely holds no addresses. The first line of the list is its mode and the
// rest are addresses, so "parallel", "a", "b" gives a parallel selection of a and b.
Result<std::vector<NodeProfile>> migrate_legacy_settings() {
  SignalSelection selection;
  if (auto nodes = read_file(data_dir() / "signal_nodes.txt"); nodes.ok()) {
    // A line that is not UTF-8 is skipped; the file's other addresses still count.
    const std::vector<std::string_view> lines = store_detail::split_lines(*nodes);
    if (!lines.empty()) {
      selection.parallel = lines.front() == "parallel";
      for (auto it = lines.begin() + 1; it != lines.end(); ++it) {
        if (is_valid_utf8(*it)) selection.addresses.emplace_back(*it);
      }
    }
  } else if (auto legacy = load_legacy_server_addr()) {
    selection.addresses.push_back(*legacy);
  }
  if (selection.addresses.empty()) return std::vector<NodeProfile>{};
  JX_ASSIGN_OR_RETURN(NodeProfile profile, prepare_signal_settings(kLegacyProfileName, selection));
  return std::vector<NodeProfile>{std::move(profile)};
}

Error read_failure(const std::string& message) {
  return Error(std::string(kReadProfilesFailedPrefix) + message, ErrorKind::kInvalidInput);
}

}  // namespace

std::filesystem::path profiles_path() { return data_dir() / "profiles.json"; }

Result<std::vector<NodeProfile>> load_node_profiles() {
  auto bytes = read_file(profiles_path());
  if (!bytes.ok()) {
    // Only a missing file leads to migration. Any other read error is returned, so
    // save_node_profile stops instead of replacing a list it could not read.
    if (bytes.error().kind == ErrorKind::kNotFound) return migrate_legacy_settings();
    return std::move(bytes).error();
  }
  auto parsed = parse_json_strict(*bytes);
  if (!parsed.ok()) return read_failure(parsed.error().text);
  if (!parsed->is_array()) {
    return read_failure("invalid type: " + json_type_description(*parsed) +
                        ", expected a sequence" + json_end_position(*bytes));
  }
  std::vector<NodeProfile> profiles;
  profiles.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto profile = deserialize_node_profile(element);
    if (!profile.ok()) return read_failure(profile.error().text + json_end_position(*bytes));
    profiles.push_back(std::move(profile).value());
  }
  // Runs after every element has been decoded, so a malformed element is reported ahead of an
  // invalid profile. One invalid profile fails the whole load; valid ones are replaced by their
  // normalised form.
  for (auto& profile : profiles) {
    JX_ASSIGN_OR_RETURN(profile, validate_node_profile(profile));
  }
  return profiles;
}

Status save_node_profile(const NodeProfile& profile) {
  JX_ASSIGN_OR_RETURN(NodeProfile normalised, validate_node_profile(profile));
  // Before profiles.json exists this yields the migrated profile, so the first save also writes
  // that one to the new file, behind the saved profile unless the names match.
  JX_ASSIGN_OR_RETURN(std::vector<NodeProfile> stored, load_node_profiles());
  // Names are compared after normalisation on both sides, so a different spelling that normalises
  // to the same name replaces the old profile.
  std::erase_if(stored, [&](const NodeProfile& p) { return p.name == normalised.name; });
  stored.insert(stored.begin(), std::move(normalised));
  std::string text = "[";
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i > 0) text += ',';
    serialize_node_profile(stored[i], text);
  }
  text += ']';
  return write_file_atomic(profiles_path(), text);
}

Result<NodeProfile> active_node_profile() {
  JX_ASSIGN_OR_RETURN(std::vector<NodeProfile> profiles, load_node_profiles());
  if (profiles.empty()) return Error(kNoActiveProfile);
  return std::move(profiles.front());
}

SignalSelection active_signal_selection() {
  auto profile = active_node_profile();
  // Every loading error ends here as an empty selection; callers that need the reason use
  // active_node_profile.
  if (!profile.ok()) return {};
  return SignalSelection{profile->signals, profile->policy.kind == WirePolicyKind::kAutomatic};
}

std::optional<std::string> load_legacy_server_addr() {
  auto text = store_detail::read_text_file(data_dir() / "server_addr.txt");
  if (!text) return std::nullopt;
  const std::string_view trimmed = store_detail::trim_white(*text);
  if (trimmed.empty()) return std::nullopt;
  // Text that does not normalise is still returned, so that prepare_signal_settings can judge it
  // during migration.
  if (auto normalised = normalize_server_addr(trimmed)) return normalised;
  return std::string(trimmed);
}

bool node_profiles_equal(const NodeProfile& a, const NodeProfile& b) { return a == b; }

}  // namespace jx

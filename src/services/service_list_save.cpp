/*
 * Saves the edited services list, then carries its enabled signal nodes over into the stored node
 * profiles. The addresses are checked before anything is written, so a bad one leaves the files as
 * they were. The list file comes first, so a failure in the profile step leaves the new list on
 * disk with an error shown.
 */
#include "services/service_list_save.h"

#include "base/files.h"
#include "proto/node_profile.h"
#include "store/node_profiles.h"
#include "store/service_list.h"

namespace jx {
namespace {

// The steps after the list itself is written; the error text of the first that fails.
Status store_selection(const ServiceListState& list, const std::vector<std::string>& signals, bool changed) {
  if (!signals.empty()) {
    Result<SignalSelection> selection = normalize_signal_addresses(SignalSelection{signals, list.parallel});
    if (!selection.ok()) return selection.error();
    Result<NodeProfile> active = active_node_profile();
    // Any failure to get the active profile leads here, and the prepared one then goes through the
    // same update and save.
    if (!active.ok()) active = prepare_signal_settings(kDefaultProfileName, *selection);
    if (!active.ok()) return active.error();
    NodeProfile profile = std::move(active.value());
    profile.signals = selection->addresses;
    // Only these two kinds follow the parallel choice; a profile with another policy kind keeps
    // it.
    if (profile.policy.kind == WirePolicyKind::kAutomatic || profile.policy.kind == WirePolicyKind::kOrdered) {
      profile.policy.kind = list.parallel ? WirePolicyKind::kAutomatic : WirePolicyKind::kOrdered;
    }
    return save_node_profile(profile);
  }
  // With no signal node enabled, an unchanged selection leaves the profiles file alone. A changed
  // one removes the first stored profile and rewrites the rest: [A, B] becomes [B], and [A]
  // becomes [].
  if (!changed) return {};
  Result<std::vector<NodeProfile>> profiles = load_node_profiles();
  if (!profiles.ok()) return profiles.error();
  if (!profiles->empty()) profiles->erase(profiles->begin());
  std::string text = "[";
  for (const NodeProfile& profile : *profiles) {
    if (text.size() > 1) text += ',';
    serialize_node_profile(profile, text);
  }
  text += ']';
  return write_file_atomic(profiles_path(), text);
}

}  // namespace

void save_service_list(ServiceListState& list, UiState& ui) {
  std::vector<std::string> signals;
  for (const ServiceListEntry& entry : list.entries) {
    // Built-in services are no signal addresses; they are still saved with the whole list.
    if (entry.enabled && !is_builtin_service_name(entry.key)) signals.push_back(entry.key);
  }
  if (!signals.empty()) {
    Result<SignalSelection> checked = normalize_signal_addresses(SignalSelection{signals, list.parallel});
    if (!checked.ok()) {
      show_toast(ui, checked.error().text);
      return;
    }
  }
  const SignalSelection active = active_signal_selection();
  // Order counts: the same two addresses swapped are a change. This is worked out before the
  // writes, against the selection as it stood until now.
  const bool changed = list.parallel != active.parallel || signals != active.addresses;
  Status written = create_private_dirs(data_dir());
  // This is the overload that takes the entries and writes the list file, not a recursive call.
  if (written.ok()) written = save_service_list(list.entries);
  if (!written.ok()) {
    show_toast(ui, written.error().text);
    return;
  }
  if (Status stored = store_selection(list, signals, changed); !stored.ok()) {
    show_toast(ui, stored.error().text);
    return;
  }
  if (changed) list.profiles_reload_requested = true;
  show_toast(ui, kServiceListSaved);
}

}  // namespace jx

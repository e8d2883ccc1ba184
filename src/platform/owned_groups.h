#pragma once
// Process groups this program started that must not outlive it (the bundled game-stream
// engine, which runs as a group of its own with the children it starts). Each is listed while it
// runs; `end_owned_groups` kills every listed group and is what the program's own ways of ending
// the process run right before it ends (the exit's end, the exit watchdog, a second exit request,
// the fatal-error hook), so that none of them leaves a listed group behind, whatever became of
// the group's owner by then.
//
// The list is a fixed table of atomics: listing, unlisting and ending take no lock and allocate
// nothing, and `end_owned_groups` is async-signal-safe.

#include <sys/types.h>

#include <cstddef>

namespace jx {

// How many groups can be listed at once.
inline constexpr size_t kOwnedGroupSlots = 16;

// Lists the process group `group` (> 0). False when the table is full or `group` is not a group
// id; the group is then ended only by its owner.
bool list_owned_group(pid_t group);

// Takes `group` off the list; nothing when it is not listed. The owner unlists a group once it
// has killed it itself.
void unlist_owned_group(pid_t group);

// Sends SIGKILL to every listed group (a group already gone is skipped). Async-signal-safe.
void end_owned_groups();

}  // namespace jx

/*
 * Keeps process group ids in a fixed table of atomic slots, claimed and freed by
 * compare-and-exchange, so the final kill can walk it without a lock.
 */
#include "platform/owned_groups.h"

#include <signal.h>

#include <array>
#include <atomic>

namespace jx {
namespace {

// Zero marks a free slot.
std::array<std::atomic<pid_t>, kOwnedGroupSlots> owned_group_slots{};

static_assert(std::atomic<pid_t>::is_always_lock_free);

}  // namespace

bool list_owned_group(pid_t group) {
  if (group <= 0) return false;
  for (std::atomic<pid_t>& slot : owned_group_slots) {
    // Reset for each slot, because a failed exchange overwrites it with that slot's content.
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return true;
  }
  return false;
}

void unlist_owned_group(pid_t group) {
  if (group <= 0) return;
  for (std::atomic<pid_t>& slot : owned_group_slots) {
    pid_t listed = group;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

void end_owned_groups() {
  for (std::atomic<pid_t>& slot : owned_group_slots) {
    const pid_t group = slot.load();
    // A negative id signals the whole group; zero would hit the caller's own.
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

}  // namespace jx

/*
 * Handles the host user's side of an incoming request: the choices are written into the pending
 * request, and the answer then judges that request and passes the outcome to decide(). It also
 * renews the temporary codes and derives session-id seeds from wall-clock time.
 */
#include "connect/shell_actions.h"

#include <bit>

#include "base/clock.h"
#include "connect/connection_manager.h"
#include "base/log.h"
#include "base/text.h"
#include "model/lan_requester.h"
#include "store/identity.h"
#include "store/trust.h"

namespace jx {

void ConnectionManager::regenerate_temp_codes() {
  codes_ = jx::regenerate_temp_codes(*net_.clock);
  status_.one_time_password = codes_.one_time_password;
  status_.assist_code = codes_.assist_code;
}

void ConnectionManager::set_incoming_choices(const HostPermissions& permissions, bool trust) {
  PendingRequest* pending = net_.host_request.pending();
  if (!pending) return;
  pending->permissions = permissions;
  pending->trust = trust;
}

void ConnectionManager::answer_incoming(bool accept) {
  const PendingRequest* pending = net_.host_request.pending();
  if (!pending) return;
  // Works on a copy, so the fields stay usable up to decide() whatever happens to the pending
  // entry.
  const PendingRequest request = *pending;

  const int64_t now = net_.now_ms();
  // Division drops the fraction: 179,999 ms counts as 179 s and is still fresh, 180,000 ms is
  // late.
  const bool fresh = (now - request.arrived_at_ms) / 1000 < kRequestLifetimeSeconds;
  const bool accepted = accept && fresh;
  if (accepted && request.may_be_trusted && request.trust) {
    // A failed save does not withdraw the acceptance.
    if (!set_trusted_device_permissions(request.device_id, request.permissions).ok()) {
      toast(kTrustSaveFailedToast);
    }
  }
  log_line(accepted ? kAcceptedLog : kRejectedLog);
  append_audit_log(accepted ? kAcceptAudit : kRejectAudit,
                   format_text("{} ({})", {request.device_name, requester_shown_id(request.device_id)}));
  if (accepted) {
    toast(kAcceptedToast);
    notify(ConnectionNotice::kShowRemoteControl);
  }
  decide(request.session_id, accepted, request.permissions, request.trust);
}

uint64_t clock_seed_from_wall_ns(int64_t wall_ns) {
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  // Before 1970 the Windows file-time count is below its 1970 origin.
  if (wall_ns < 0) return kGolden;
  // Whole 100-ns intervals since 1970, times 100, wrapping in 64 bits.
  const uint64_t nanos = static_cast<uint64_t>(wall_ns / 100) * 100u;
  // Readings from 0 to 99 ns round down to 0, so they too yield the bare constant.
  return std::rotl(nanos, 17) ^ kGolden;
}

uint64_t clock_seed(Clock& clock) { return clock_seed_from_wall_ns(clock.wall_ns()); }

}  // namespace jx

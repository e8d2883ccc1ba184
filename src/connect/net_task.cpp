#include "connect/net_task.h"

namespace jx {

NetTask::NetTask(Clock& time) : clock(&time) {}

HostEnvironment NetTask::host_environment_with_clipboard() const {
  HostEnvironment environment = host_environment;
  if (!environment.clipboard) environment.clipboard = facilities->clipboard();
  return environment;
}

NetTask::~NetTask() {
  // Stop the data listener's accept thread; the other threads end on their own closed channels.
  if (lan.data_listener) lan.data_listener->stop->store(true);
}

WirePolicyKind NetTask::policy_mode() const {
  return signal.profile ? signal.profile->policy.kind : WirePolicyKind::kAutomatic;
}

}  // namespace jx

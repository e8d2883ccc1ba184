#pragma once
// Tests set up and inspect the connection manager's private state through this friend.

#include "connect/connection_manager.h"

namespace jx {

struct ConnectionManagerAccess {
  static NetTask& state(ConnectionManager& manager) { return manager.net_; }
  static ConnectionStatus& status(ConnectionManager& manager) { return manager.status_; }
};

}  // namespace jx

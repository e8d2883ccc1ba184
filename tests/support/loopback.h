#pragma once
// Connections over 127.0.0.1 for tests, benchmarks and tools.

#include "base/result.h"
#include "net/socket.h"
#include "net/transport.h"

namespace jx::testing {

// Both ends of one TCP connection on 127.0.0.1: `dialled` connected to `accepted`.
struct SocketPair {
  Socket dialled;
  Socket accepted;
};
// Listens on a free port of 127.0.0.1, dials it and accepts. Blocks for at most a few seconds.
// Errors: the bind's, the dial's or the accept's.
Result<SocketPair> loopback_socket_pair();

// Two transports joined over 127.0.0.1 (`viewer` dialled, `host` accepted), both tagged with
// `route`, each with the same session cipher installed in its role, as after a handshake.
struct LoopbackTransports {
  Transport viewer;
  Transport host;
};
Result<LoopbackTransports> sealed_loopback_transports(RouteTag route = RouteTag::kLocal);

}  // namespace jx::testing

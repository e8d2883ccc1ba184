/*
 * Joins two sockets, and on top of them two encrypted transports, inside one process. The
 * transports skip the handshake: both get the same fixed key and differ in role. The first step
 * that fails returns its error.
 */
#include "support/loopback.h"

#include "crypto/seal.h"

namespace jx::testing {

namespace {
constexpr int kLoopbackWaitMs = 10'000;
}  // namespace

Result<SocketPair> loopback_socket_pair() {
  JX_ASSIGN_OR_RETURN(TcpListener listener, TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)));
  // Dialling before accepting works on one thread because the system completes the connection in
  // the listener's queue.
  JX_ASSIGN_OR_RETURN(Socket dialled, connect_tcp(listener.local_address(), kLoopbackWaitMs));
  JX_ASSIGN_OR_RETURN(Socket accepted, listener.accept(kLoopbackWaitMs));
  return SocketPair{std::move(dialled), std::move(accepted)};
}

Result<LoopbackTransports> sealed_loopback_transports(RouteTag route) {
  JX_ASSIGN_OR_RETURN(SocketPair sockets, loopback_socket_pair());
  JX_ASSIGN_OR_RETURN(Transport viewer, open_transport(std::move(sockets.dialled), route, machine_clock()));
  JX_ASSIGN_OR_RETURN(Transport host, open_transport(std::move(sockets.accepted), route, machine_clock()));
  Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  install_session_cipher(viewer.cipher_slot(), key, kRoleViewer);
  install_session_cipher(host.cipher_slot(), key, kRoleHost);
  return LoopbackTransports{std::move(viewer), std::move(host)};
}

}  // namespace jx::testing

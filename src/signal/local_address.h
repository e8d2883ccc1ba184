#pragma once
// This machine's IPv4 source address: the local end of a UDP socket connected (nothing sent) to
// a public resolver address, as the host lists it among its direct candidates.

#include <optional>
#include <string>
#include <vector>

#include "net/socket.h"

namespace jx {

// The resolvers asked, in order (port 80). Only the route to them is looked up; no datagram is
// ever sent.
inline const std::vector<std::string>& local_address_probe_targets() {
  static const std::vector<std::string> targets = {"223.5.5.5", "1.1.1.1"};
  return targets;
}

// "a.b.c.d" without port, or nothing when no target gives a usable address. Blocks only for
// the socket calls of at most two local UDP connects. Any thread.
std::optional<std::string> local_ipv4_address();

// The same walk over `targets` (IPv4 literals, port 80).
std::optional<std::string> local_ipv4_address_via(const std::vector<std::string>& targets);

// True for an IPv4 socket address that can stand for this machine: neither 0.0.0.0 nor in
// 127.0.0.0/8.
bool usable_local_ipv4(const SocketAddress& address);

}  // namespace jx

#pragma once
// This machine's IPv4 source address towards the internet.

#include <optional>
#include <string>

namespace jx {

// The local address ("a.b.c.d", no port) of a UDP socket connected to a public resolver (nothing
// is sent), neither 0.0.0.0 nor in 127.0.0.0/8; empty when no resolver gives one. Blocks only for
// the local socket calls.
std::optional<std::string> local_ipv4_address();

}  // namespace jx

#pragma once
// Who is at the other end of a connection accepted on a loopback listener.
//
// The viewer's loopback listeners (the terminal bridge, port forwards) hand what arrives to the
// remote session: only programs of the user running this one may use them, not other users of
// the same machine.

#include <sys/types.h>

#include <optional>

namespace jx {

// The user id that owns the local end of `accepted_fd` (a connection accepted on a loopback
// listener), read from /proc/net/tcp or /proc/net/tcp6; empty when it cannot be found.
std::optional<uid_t> local_peer_uid(int accepted_fd);

// True when the connection's other end belongs to this process's user; false when it belongs
// to someone else or cannot be told.
bool connected_by_this_user(int accepted_fd);

}  // namespace jx

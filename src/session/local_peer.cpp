/*
 * Finds the owner of a loopback connection by looking up the connecting socket's own row in the
 * kernel's TCP table. The accepted descriptor yields both addresses, which are printed in the
 * table's format and compared as text. When no row can be read or matched there is no owner, and
 * connected_by_this_user then answers false.
 */
#include "session/local_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "net/socket.h"

namespace jx {

namespace {

// The address as /proc/net/tcp{,6} prints it: the address words in memory order as hexadecimal,
// a colon and the port.
std::string proc_net_address(const SocketAddress& address) {
  char text[64];
  if (address.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
    std::snprintf(text, sizeof text, "%08X:%04X", v4.sin_addr.s_addr, ntohs(v4.sin_port));
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    uint32_t words[4];
    std::memcpy(words, v6.sin6_addr.s6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(v6.sin6_port));
  }
  return text;
}

std::optional<SocketAddress> socket_name(int fd, bool peer) {
  SocketAddress address;
  address.length = sizeof address.storage;
  auto* raw = reinterpret_cast<sockaddr*>(&address.storage);
  int rc = peer ? ::getpeername(fd, raw, &address.length) : ::getsockname(fd, raw, &address.length);
  if (rc != 0) return std::nullopt;
  return address;
}

}  // namespace

std::optional<uid_t> local_peer_uid(int accepted_fd) {
  std::optional<SocketAddress> ours = socket_name(accepted_fd, false);
  std::optional<SocketAddress> theirs = socket_name(accepted_fd, true);
  // One family picks one table, so both ends must agree on it.
  if (!ours || !theirs || ours->family() != theirs->family()) return std::nullopt;
  // The connecting socket's entry: its local address is our peer, its remote address is us.
  const std::string local = proc_net_address(*theirs);
  const std::string remote = proc_net_address(*ours);
  std::ifstream table(ours->family() == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits;
    long long uid = -1;
    // The uid is the eighth field; a row that does not parse that far is skipped.
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid)) continue;
    // Both addresses must match in this direction, because the accepted socket has a row of its
    // own with the two swapped, and that one names our side.
    if (local_field == local && remote_field == remote && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

bool connected_by_this_user(int accepted_fd) {
  const std::optional<uid_t> owner = local_peer_uid(accepted_fd);
  return owner && *owner == ::getuid();
}

}  // namespace jx

#include "signal/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace jx {

bool usable_local_ipv4(const SocketAddress& address) {
  if (address.family() != AF_INET) return false;
  const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(address.storage).sin_addr.s_addr);
  return ip != 0 && (ip >> 24) != 127;
}

std::optional<std::string> local_ipv4_address_via(const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    auto remote = SocketAddress::from_ip(target, 80);
    if (!remote || remote->family() != AF_INET) continue;
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.valid()) continue;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) continue;
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&remote->storage), remote->length) != 0) continue;
    SocketAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) continue;
    if (!usable_local_ipv4(local)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(local.storage).sin_addr, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> local_ipv4_address() { return local_ipv4_address_via(local_address_probe_targets()); }

}  // namespace jx

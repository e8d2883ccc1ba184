/*
 * Finds this machine's IPv4 source address by letting the kernel choose a route for a connected
 * datagram socket and reading that choice back. Each resolver gets a socket of its own, a failing
 * step moves on to the next resolver, and the first usable address ends the loop.
 */
#include "signal/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "net/socket.h"

namespace jx {

namespace {

constexpr std::array<const char*, 2> kIpv4Resolvers = {"223.5.5.5", "119.29.29.29"};
constexpr uint16_t kResolverPort = 80;

}  // namespace

std::optional<std::string> local_ipv4_address() {
  for (const char* resolver : kIpv4Resolvers) {
    std::optional<SocketAddress> target = SocketAddress::from_ip(resolver, kResolverPort);
    if (!target) continue;
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.valid()) continue;
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target->storage), target->length) != 0) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    const uint32_t host_order = ntohl(local.sin_addr.s_addr);
    if (host_order == 0 || (host_order >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) continue;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace jx

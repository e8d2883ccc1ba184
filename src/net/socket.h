#pragma once
// Thin ownership and helpers for TCP sockets. Every descriptor is created close-on-exec; every
// send uses MSG_NOSIGNAL so a closed peer gives an error, never SIGPIPE.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace jx {

// One socket address (IPv4 or IPv6).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;

  // An IP literal and a port; empty when `ip` is not an IPv4 or IPv6 literal.
  static std::optional<SocketAddress> from_ip(std::string_view ip, uint16_t port);
};

// Owns one descriptor; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Texts of the resolver and dial failures.
inline constexpr std::string_view kResolveFailed = "地址解析失败 {}：{}";
inline constexpr std::string_view kResolveEmpty = "地址解析为空：{}";
inline constexpr std::string_view kConnectFailed = "连接 {} 失败：{}";

// Resolves "host:port" or "[v6]:port" through the system resolver, in the resolver's order.
// Errors: "地址解析失败 {address}：{reason}", or "地址解析为空：{address}" for no result.
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view address);

// Connects a TCP stream to `address`, waiting at most `timeout_ms`. The error text is the
// system's description of the fault (a time-out gives "connection timed out"). Blocks.
Result<Socket> connect_tcp(const SocketAddress& address, int timeout_ms);

// Tries each address in order and returns the first stream that connects within `timeout_ms`
// per address; else "连接 {address_text} 失败：{last error}".
Result<Socket> connect_any(const std::vector<SocketAddress>& addresses, std::string_view address_text,
                           int timeout_ms);

// A listening TCP socket (IPV6_V6ONLY on IPv6). Used by the test peers and listeners.
class TcpListener {
 public:
  // Errors carry the system's text; kNotFound when this machine has no such address family or
  // address (no IPv6, say), kIo otherwise (the port is taken, not allowed, ...).
  static Result<TcpListener> bind(const SocketAddress& address, int backlog = 16);
  // Waits up to `timeout_ms` for one connection; kTimedOut when none came.
  Result<Socket> accept(int timeout_ms);
  const SocketAddress& local_address() const { return local_; }
  int fd() const { return socket_.fd(); }

 private:
  Socket socket_;
  SocketAddress local_;
};

// TCP_NODELAY on; a failure is ignored.
void set_no_delay(int fd);
// SO_RCVTIMEO; a failure is ignored.
void set_receive_timeout(int fd, int timeout_ms);
// The connected peer as text, or "未知" when it cannot be read.
std::string peer_address_text(int fd);
// The connected peer's address, or the system's error text.
Result<SocketAddress> peer_socket_address(int fd);
// Writes every byte (blocking, MSG_NOSIGNAL, retrying on EINTR); false on any error.
bool send_all(int fd, ByteView bytes);
// shutdown(SHUT_RDWR); errors ignored.
void shutdown_socket(int fd);

}  // namespace jx

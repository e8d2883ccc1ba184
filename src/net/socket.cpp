/*
 * Turns address text into connected or listening TCP sockets and offers small helpers that work on
 * raw descriptors. For an outgoing connection, text is resolved into a list of socket addresses,
 * which are then dialled one at a time until one yields an owning socket. Incoming connections
 * come from a listener that binds, records the address it really got, and then waits with a limit
 * for a peer. Failures come back as results carrying the system's text, and a descriptor opened on
 * a failed path is closed by its owner's destructor.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace jx {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

// The port is stored in network byte order, so it is swapped to host order here. A family other
// than IPv4 or IPv6, including a default-constructed address, gives 0.
uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

std::string SocketAddress::to_string() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so the one buffer serves
  // both families.
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port());
  }
  return "未知";
}

std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, uint16_t port) {
  std::string text(ip);
  SocketAddress out;
  auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
  // inet_pton doubles as the test for the literal's kind. Family, port and length are filled in
  // only once a parse succeeds, so a failed IPv4 attempt leaves the family unset for the IPv6 one.
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<SocketAddress>> resolve_host_port(std::string_view address) {
  auto fail = [&](std::string_view why) { return Error(format_text(kResolveFailed, {address, why})); };
  std::string host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:80" the closing bracket is at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port text starts at index 6, "80". A bracket not followed by a colon is
    // refused.
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("invalid socket address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:80" also splits into "::1" and
    // "80".
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  // At most five digits keeps the sum at 99999 or below, so it can't overflow before the range
  // check. Signs and spaces fail the digit test, while port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5) return fail("invalid port value");
  for (char c : port_text) {
    if (c < '0' || c > '9') return fail("invalid port value");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return fail("invalid port value");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // EAI_SYSTEM means the real cause is in errno; other codes have their own text table.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    // Guards the copy below against an address larger than the storage it goes into.
    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, it->ai_addr, it->ai_addrlen);
    a.length = it->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(list);
  if (out.empty()) return Error(format_text(kResolveEmpty, {address}));
  return out;
}

Result<Socket> connect_tcp(const SocketAddress& address, int timeout_ms) {
  Socket sock(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!sock.valid()) return Error(errno_text(errno), ErrorKind::kIo);
  int rc = ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  // A non-blocking connect normally reports EINPROGRESS, which means the attempt is under way.
  // Past this line a nonzero rc can only mean that.
  if (rc != 0 && errno != EINPROGRESS) return Error(errno_text(errno), ErrorKind::kIo);
  if (rc != 0) {
    pollfd p{sock.fd(), POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return Error("connection timed out", ErrorKind::kTimedOut);
    if (rc < 0) return Error(errno_text(errno), ErrorKind::kIo);
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only says the attempt has ended, whether well or badly; SO_ERROR holds the
    // outcome, with 0 for connected.
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return Error(errno_text(error), ErrorKind::kIo);
  }
  // Non-blocking mode was needed only to time the connect. Callers rely on a blocking descriptor:
  // send_all treats EAGAIN as failure, and a receive timeout has no effect on a non-blocking
  // socket.
  const int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error(errno_text(errno), ErrorKind::kIo);
  }
  return sock;
}

Result<Socket> connect_any(const std::vector<SocketAddress>& addresses, std::string_view address_text,
                           int timeout_ms) {
  // Reported as the reason when the list is empty. Otherwise each failure overwrites it, so only
  // the last address's error survives.
  std::string last_error = "no addresses";
  for (const SocketAddress& address : addresses) {
    auto sock = connect_tcp(address, timeout_ms);
    if (sock.ok()) return std::move(sock).value();
    last_error = sock.error().text;
  }
  return Error(format_text(kConnectFailed, {address_text, last_error}), ErrorKind::kIo);
}

namespace {

// A bind failure: kNotFound when this machine has no such family or address, else kIo.
Error bind_error(int error) {
  const bool absent = error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
  return Error(errno_text(error), absent ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace

Result<TcpListener> TcpListener::bind(const SocketAddress& address, int backlog) {
  TcpListener listener;
  listener.socket_ = Socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  const int fd = listener.socket_.fd();
  if (fd < 0) return bind_error(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 wildcard listener from also claiming IPv4, so a separate IPv4 listener can use
  // the same port.
  if (address.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    return bind_error(errno);
  }
  // The length goes in as the buffer's capacity and comes back as the address's real size. Asking
  // the kernel matters when binding to port 0, since local_address then shows the port it picked.
  listener.local_.length = sizeof listener.local_.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&listener.local_.storage), &listener.local_.length) != 0) {
    return Error(errno_text(errno), ErrorKind::kIo);
  }
  return listener;
}

Result<Socket> TcpListener::accept(int timeout_ms) {
  pollfd p{socket_.fd(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return Error("accept timed out", ErrorKind::kTimedOut);
  if (rc < 0) return Error(errno_text(errno), ErrorKind::kIo);
  // The accepted socket is close-on-exec but blocking, matching what connect_tcp returns.
  Socket sock(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!sock.valid()) return Error(errno_text(errno), ErrorKind::kIo);
  return sock;
}

void set_no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_receive_timeout(int fd, int timeout_ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A value of
  // 0 means reads wait without limit.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string peer_address_text(int fd) {
  auto peer = peer_socket_address(fd);
  return peer ? peer->to_string() : "未知";
}

Result<SocketAddress> peer_socket_address(int fd) {
  SocketAddress peer;
  // Must be set to the full capacity first, or getpeername would truncate the address.
  peer.length = sizeof peer.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) {
    return Error(errno_text(errno), ErrorKind::kIo);
  }
  return peer;
}

// The kernel may take only part of a write, so each round resumes at the first unsent byte: if 4
// of 10 bytes go out, the next call offers the remaining 6. An empty view succeeds without a
// system call. After false, part of the data may already have been sent.
bool send_all(int fd, ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends the connection in both directions but leaves the descriptor open, so its number can't be
// reused while another thread still holds it. A read blocked on it wakes up.
void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace jx

/*
 * Runs small scripted network peers for tests, each on sockets of its own. Apart from the
 * SYN-dropping listener, every class opens and binds its socket in the constructor, then starts a
 * thread that loops in serve(); the destructor sets stop_ and joins. The loops can stop because
 * their waits are cut into slices of about kWakeMs, with stop_ checked in between. Recorded
 * traffic is shared with the test thread, strings under a mutex and the STUN count as an atomic.
 */
#include "support/nat_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "support/require.h"

namespace jx::testing {

namespace {

// Length of one wait in milliseconds, so an idle thread looks at its stop flag about twenty times
// a second.
constexpr int kWakeMs = 50;

// Port 0 lets the kernel choose one, which local_port() reads back. The receive timeout makes an
// idle recvfrom() return after kWakeMs; without it serve() would block and the destructor's join
// would hang.
Socket bound_udp(const std::string& ipv4, uint16_t port, bool reuse) {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  const int one = 1;
  // Has to be set before bind(), where it takes effect.
  if (reuse) ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::optional<SocketAddress> address = SocketAddress::from_ip(ipv4, port);
  if (!socket.valid() || !address ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
    std::fprintf(stderr, "set-up failed: UDP bind %s:%u: %s\n", ipv4.c_str(), port, std::strerror(errno));
    std::abort();
  }
  set_receive_timeout(socket.fd(), kWakeMs);
  return socket;
}

uint16_t local_port(int fd) {
  SocketAddress local;
  // getsockname() reads the length as the buffer's size before it writes the real one, so it
  // cannot start at 0.
  local.length = sizeof local.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  return local.port();
}

// Waits until `fd` can be written or `stop` is set; false when stopped.
bool wait_writable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLOUT, 0};
    // A hang-up or socket error also counts as ready, so a peer that left ends the wait and the
    // caller's send() reports the failure.
    if (::poll(&p, 1, kWakeMs) > 0) return true;
  }
  return false;
}

// Reads one request: the header block and as many body bytes as Content-Length names.
std::string read_request(int fd, const std::atomic<bool>& stop) {
  std::string request;
  char buffer[2048];
  // Polls that yield nothing add up over the whole request and are not reset by data: 100 of them
  // at 50 ms give a stalled client about 5 seconds, then whatever has arrived is returned.
  for (int idle = 0; !stop.load() && idle < 100;) {
    const size_t header_end = request.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      size_t body = 0;
      const size_t at = request.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A match beyond header_end belongs to the body and
      // is ignored; with no match the request ends at the blank line.
      if (at != std::string::npos && at < header_end) body = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      // The 4 is the blank line's own bytes: with header_end at 100 and a body of 20, the request
      // is complete at 124 bytes.
      if (request.size() >= header_end + 4 + body) return request;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWakeMs) <= 0) {
      ++idle;
      continue;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return request;
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

}  // namespace

FakeSsdpResponder::FakeSsdpResponder(const std::string& interface_ipv4, std::string answer)
    : socket_(bound_udp("0.0.0.0", 1900, true)), answer_(std::move(answer)) {
  // The socket is bound to all addresses because a multicast datagram is addressed to the group; a
  // bind to the interface's own address would filter it out. The membership selects the interface
  // instead.
  ip_mreq membership{};
  ::inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
  ::inet_pton(AF_INET, interface_ipv4.c_str(), &membership.imr_interface);
  if (::setsockopt(socket_.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    std::fprintf(stderr, "set-up failed: joining the SSDP group: %s\n", std::strerror(errno));
    std::abort();
  }
  // Started last, when the group is joined and every member that serve() uses is initialised.
  thread_ = std::thread([this] { serve(); });
}

FakeSsdpResponder::~FakeSsdpResponder() {
  // The thread uses the members until it ends, so the join has to come before they are destroyed.
  stop_ = true;
  thread_.join();
}

std::vector<std::string> FakeSsdpResponder::searches() const {
  std::lock_guard lock(mutex_);
  return searches_;
}

void FakeSsdpResponder::serve() {
  char buffer[4096];
  while (!stop_.load()) {
    SocketAddress from;
    from.length = sizeof from.storage;
    const ssize_t got =
        ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    // A receive timeout ends up here and leads back to the stop check; an empty datagram is
    // neither recorded nor answered.
    if (got <= 0) continue;
    {
      // Recorded before the answer goes out, so a test that has received the answer finds its
      // search in searches(). The lock is released before sending.
      std::lock_guard lock(mutex_);
      searches_.emplace_back(buffer, static_cast<size_t>(got));
    }
    ::sendto(socket_.fd(), answer_.data(), answer_.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&from.storage), from.length);
  }
}

// port_ is read from listener_, which works because the class declares listener_ first. `replies`
// must hold at least one entry, as serve() indexes up to size() - 1.
FakeHttpGateway::FakeHttpGateway(const std::string& ipv4, std::vector<FakeHttpReply> replies)
    : listener_(require(TcpListener::bind(*SocketAddress::from_ip(ipv4, 0)), "fake gateway listener")),
      ipv4_(ipv4),
      port_(listener_.local_address().port()),
      replies_(std::move(replies)) {
  thread_ = std::thread([this] { serve(); });
}

FakeHttpGateway::~FakeHttpGateway() {
  stop_ = true;
  thread_.join();
}

std::string FakeHttpGateway::authority() const { return ipv4_ + ":" + std::to_string(port_); }

std::vector<std::string> FakeHttpGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpGateway::serve() {
  size_t index = 0;
  while (!stop_.load()) {
    auto accepted = listener_.accept(kWakeMs);
    if (!accepted.ok()) continue;
    Socket connection = std::move(accepted).value();
    // Connections are served one at a time, with one request each, so an endless or dripping reply
    // keeps later clients waiting until its own client leaves.
    const std::string request = read_request(connection.fd(), stop_);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // With two replies, requests one, two and three use indexes 0, 1 and 1.
    const FakeHttpReply& reply = replies_[std::min(index++, replies_.size() - 1)];
    switch (reply.mode) {
      case FakeHttpReply::Mode::kWhole:
        send_all(connection.fd(), as_bytes(reply.bytes));
        break;
      case FakeHttpReply::Mode::kSilentClose:
        break;
      case FakeHttpReply::Mode::kEndless:
        // MSG_DONTWAIT lets send() take just what fits; a blocking send of a large reply could sit
        // in the kernel and miss stop_. After a short send the bytes start over.
        while (wait_writable(connection.fd(), stop_) &&
               ::send(connection.fd(), reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        }
        break;
      case FakeHttpReply::Mode::kDrip:
        for (size_t i = 0; !stop_.load(); ++i) {
          if (::send(connection.fd(), &reply.bytes[i % reply.bytes.size()], 1, MSG_NOSIGNAL) < 0) break;
          // One byte goes out every 200 ms, slept in four steps of 50 so that stop_ cuts the pause
          // short.
          for (int waited = 0; waited < 200 && !stop_.load(); waited += kWakeMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWakeMs));
          }
        }
        break;
    }
  }
}

SynDroppingListener::SynDroppingListener(const std::string& ipv4) {
  listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  std::optional<SocketAddress> address = SocketAddress::from_ip(ipv4, 0);
  // On Linux a backlog of 0 still leaves room for one established connection, which the filler
  // below takes.
  if (!listener_.valid() ||
      ::bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0 ||
      ::listen(listener_.fd(), 0) != 0) {
    std::fprintf(stderr, "set-up failed: SYN-dropping listener: %s\n", std::strerror(errno));
    std::abort();
  }
  // The kernel completes the filler's handshake without an accept(), so the connect below returns
  // although nobody serves the port.
  port_ = local_port(listener_.fd());
  // One connection that is never accepted fills the queue.
  filler_ = require(connect_tcp(*SocketAddress::from_ip(ipv4, port_), 5000), "queue filler");
}

FakeStunServer::FakeStunServer(Mode mode, const std::string& ipv4)
    : socket_(bound_udp(ipv4, 0, false)), mode_(mode), ipv4_(ipv4), port_(local_port(socket_.fd())) {
  thread_ = std::thread([this] { serve(); });
}

FakeStunServer::~FakeStunServer() {
  stop_ = true;
  thread_.join();
}

std::string FakeStunServer::address() const { return ipv4_ + ":" + std::to_string(port_); }

void FakeStunServer::serve() {
  uint8_t request[512];
  while (!stop_.load()) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got =
        ::recvfrom(socket_.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // 20 bytes is the fixed STUN header; shorter datagrams and timeouts are not counted.
    if (got < 20) continue;
    // Counted before the mode is looked at, so a test can see that a silent server was asked.
    ++requests_;
    if (mode_ == Mode::kSilent) continue;
    // The header is the type (Binding success), the length, the magic cookie and the 12-byte
    // transaction ID, copied from the request so that the client can match the answer.
    Bytes answer(20);
    put_u16_be(answer.data(), 0x0101);
    put_u32_be(answer.data() + 4, 0x2112A442);
    std::memcpy(answer.data() + 8, request + 8, 12);
    // Flipping every bit of the last ID byte guarantees a mismatch with the request.
    if (mode_ == Mode::kWrongId) answer[19] ^= 0xFF;
    if (mode_ == Mode::kIpv6Only) {
      const Bytes v6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      answer.insert(answer.end(), v6.begin(), v6.end());
    } else {
      const uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
      const uint16_t port = static_cast<uint16_t>(ntohs(from.sin_port) ^ 0x2112);
      Bytes xor_mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
      put_u16_be(xor_mapped.data() + 6, port);
      put_u32_be(xor_mapped.data() + 8, ip);
      answer.insert(answer.end(), xor_mapped.begin(), xor_mapped.end());
    }
    if (mode_ == Mode::kOversized) answer.resize(600, 0);
    // Written last, when the size is final, and without the header: 12 for a plain answer of 32
    // bytes, 580 for the oversized one of 600.
    put_u16_be(answer.data() + 2, static_cast<uint16_t>(answer.size() - 20));
    ::sendto(socket_.fd(), answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
             from_length);
  }
}

}  // namespace jx::testing

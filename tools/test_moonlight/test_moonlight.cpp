// A stand-in Moonlight client for the tests, started by the program under test through a small
// script named "moonlight" that passes the test's options before "--":
//
//   jx_test_moonlight --log FILE [--drive] [--tcp-bytes N[,N...]] [--datagrams N] [--stream-expect N]
//                     -- MOONLIGHT-ARGUMENTS...
//
// Appends to FILE (one line each, flushed): "argv ARGUMENTS" (joined by spaces), "cwd FOLDER",
// "portable.dat present|missing". With --drive and the arguments "stream HOST[:PORT] ...", it
// then plays Moonlight against HOST (an IPv4 address or a name; HTTP port 47989 unless given)
// and appends:
//   "serverinfo IDENTITY" (or "serverinfo failed WHY") from GET /serverinfo on PORT;
//   "tcp P sent N sha256 X received M sha256 Y" for P = 48010 and 47984: one connection per size
//      given (default one of 16 MiB), all open at once on both ports, each sending N bytes of a
//      pattern of its own while the echo is read back until the peer ends; one line per
//      connection, port by port in the order of the sizes given;
//   "udp P sent N echoed E changed C duplicates D resent R" for P = 47999 and 48000: N datagrams
//      (default 10,000) of 0 to 1,400 bytes and, in the middle, one of 65,507, at most 16 waiting
//      for their echo, one resent when its echo is 300 ms late; E counts datagrams whose echo came
//      back byte for byte, C answers that match no datagram sent;
//   "stream received K of N damaged D reordered O" with --stream-expect N: datagrams on 47998
//      after one datagram sent there (repeated until the first arrives);
//   "done" at the end. A step without progress for 30 s ends with "... stalled" in its line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr size_t kUdpWindow = 16;
constexpr auto kUdpResend = std::chrono::milliseconds(300);
constexpr size_t kLargestDatagram = 65507;
constexpr size_t kStreamDatagram = 1392;

FILE* log_file = nullptr;

void note(const std::string& line) {
  std::fputs((line + "\n").c_str(), log_file);
  std::fflush(log_file);
}

std::string hex_digest(jx::Sha256& digest) {
  const jx::Key32 value = digest.finish();
  return jx::to_hex(jx::ByteView(value.data(), value.size()));
}

std::optional<sockaddr_in> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

int connected_socket(sockaddr_in address, uint16_t port, int type) {
  address.sin_port = htons(port);
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (type == SOCK_DGRAM) {
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::string serverinfo(const sockaddr_in& host, uint16_t port) {
  const int fd = connected_socket(host, port, SOCK_STREAM);
  if (fd < 0) return std::string("failed connect ") + std::strerror(errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\nHost: sunshine\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  const size_t open = answer.find("<uniqueid>");
  const size_t close = answer.find("</uniqueid>");
  if (open == std::string::npos || close == std::string::npos || close < open) return "failed answer " + std::to_string(answer.size());
  return answer.substr(open + 10, close - open - 10);
}

// Connection `index`'s byte at offset `at` on `port`: each connection's bytes differ from every
// other's, so that bytes delivered to the wrong connection change both digests.
uint8_t pattern_byte(uint16_t port, size_t index, uint64_t at) {
  return static_cast<uint8_t>((at * 131 + at / 4093 + port + index * 37) & 0xFF);
}

// One echo connection of a TCP exchange.
struct TcpTransfer {
  uint16_t port = 0;
  size_t index = 0;
  uint64_t total = 0;
  int fd = -1;
  std::string failure;  // "connect failed ..." when it never opened
  jx::Sha256 sent_digest;
  jx::Sha256 received_digest;
  uint64_t sent = 0;
  uint64_t received = 0;
  bool ended = false;
  bool reset = false;
  bool stalled = false;
  Clock::time_point progress = Clock::now();

  bool finished() const { return fd < 0 || ended || reset || stalled; }
};

// Sends to and reads from one connection what its socket takes now.
void serve_transfer(TcpTransfer& transfer, short revents, std::vector<uint8_t>& chunk, std::vector<uint8_t>& buffer) {
  if (transfer.sent < transfer.total && (revents & POLLOUT) != 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), transfer.total - transfer.sent));
    for (size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(transfer.port, transfer.index, transfer.sent + i);
    const ssize_t put = ::send(transfer.fd, chunk.data(), n, MSG_NOSIGNAL);
    if (put > 0) {
      transfer.sent_digest.add(jx::ByteView(chunk.data(), static_cast<size_t>(put)));
      transfer.sent += static_cast<uint64_t>(put);
      transfer.progress = Clock::now();
      if (transfer.sent == transfer.total) ::shutdown(transfer.fd, SHUT_WR);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      transfer.reset = true;
    }
  }
  if (!transfer.reset && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const ssize_t got = ::recv(transfer.fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      transfer.received_digest.add(jx::ByteView(buffer.data(), static_cast<size_t>(got)));
      transfer.received += static_cast<uint64_t>(got);
      transfer.progress = Clock::now();
    } else if (got == 0) {
      transfer.ended = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      transfer.reset = true;
    }
  }
  if (!transfer.finished() && Clock::now() - transfer.progress >= kStallLimit) transfer.stalled = true;
}

// Opens one connection per size in `sizes` on each of `ports`, all at once, and sends each its
// size of its own pattern while reading the echo back until the peer ends; then notes one line
// per connection, port by port in the order of `sizes`.
void tcp_exchange(const sockaddr_in& host, const std::vector<uint16_t>& ports, const std::vector<uint64_t>& sizes) {
  std::vector<std::unique_ptr<TcpTransfer>> transfers;
  for (uint16_t port : ports) {
    for (size_t index = 0; index < sizes.size(); ++index) {
      auto transfer = std::make_unique<TcpTransfer>();
      transfer->port = port;
      transfer->index = index;
      transfer->total = sizes[index];
      transfer->fd = connected_socket(host, port, SOCK_STREAM);
      if (transfer->fd < 0) transfer->failure = std::string("connect failed ") + std::strerror(errno);
      transfer->progress = Clock::now();
      transfers.push_back(std::move(transfer));
    }
  }
  std::vector<uint8_t> chunk(65536);
  std::vector<uint8_t> buffer(65536);
  while (true) {
    std::vector<pollfd> fds;
    std::vector<TcpTransfer*> polled;
    for (const auto& transfer : transfers) {
      if (transfer->finished()) continue;
      fds.push_back({transfer->fd, static_cast<short>(POLLIN | (transfer->sent < transfer->total ? POLLOUT : 0)), 0});
      polled.push_back(transfer.get());
    }
    if (fds.empty()) break;
    ::poll(fds.data(), fds.size(), 200);
    for (size_t i = 0; i < fds.size(); ++i) serve_transfer(*polled[i], fds[i].revents, chunk, buffer);
  }
  for (const auto& transfer : transfers) {
    const std::string head = "tcp " + std::to_string(transfer->port);
    if (transfer->fd < 0) {
      note(head + " " + transfer->failure);
      continue;
    }
    ::close(transfer->fd);
    note(head + " sent " + std::to_string(transfer->sent) + " sha256 " + hex_digest(transfer->sent_digest) +
         " received " + std::to_string(transfer->received) + " sha256 " + hex_digest(transfer->received_digest) +
         (transfer->ended ? "" : transfer->reset ? " reset" : " stalled"));
  }
}

size_t datagram_size(uint64_t number, uint64_t count) {
  return number == count / 2 ? kLargestDatagram : static_cast<size_t>(number % 1401);
}

// Datagram `number`: its number (big-endian) then a pattern when it has room, else a short
// pattern of its own size.
std::vector<uint8_t> datagram(uint64_t number, uint64_t count) {
  std::vector<uint8_t> bytes(datagram_size(number, count));
  if (bytes.size() < 4) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    return bytes;
  }
  const uint32_t be = htonl(static_cast<uint32_t>(number));
  std::memcpy(bytes.data(), &be, 4);
  for (size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(number * 7 + i);
  return bytes;
}

void udp_exchange(const sockaddr_in& host, uint16_t port, uint64_t count) {
  const std::string head = "udp " + std::to_string(port);
  const int fd = connected_socket(host, port, SOCK_DGRAM);
  if (fd < 0) {
    note(head + " socket failed " + std::strerror(errno));
    return;
  }
  std::map<uint64_t, Clock::time_point> waiting;
  std::set<uint64_t> echoed;
  uint64_t next = 0;
  uint64_t changed = 0;
  uint64_t duplicates = 0;
  uint64_t resent = 0;
  std::vector<uint8_t> buffer(65536);
  auto progress = Clock::now();
  while (echoed.size() < count && Clock::now() - progress < kStallLimit) {
    while (waiting.size() < kUdpWindow && next < count) {
      const std::vector<uint8_t> bytes = datagram(next, count);
      if (::send(fd, bytes.data(), bytes.size(), 0) < 0 && errno == EAGAIN) break;
      waiting[next++] = Clock::now();
    }
    pollfd fds{fd, POLLIN, 0};
    ::poll(&fds, 1, 50);
    while (true) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got < 0) break;
      const size_t size = static_cast<size_t>(got);
      std::optional<uint64_t> number;
      if (size >= 4) {
        uint32_t be = 0;
        std::memcpy(&be, buffer.data(), 4);
        number = ntohl(be);
      } else {
        for (const auto& [waiting_number, since] : waiting) {
          if (datagram_size(waiting_number, count) == size) {
            number = waiting_number;
            break;
          }
        }
        if (!number) {
          // No datagram of this size waits: a late copy of one already echoed, or damage.
          bool pattern = true;
          for (size_t i = 0; i < size; ++i) pattern = pattern && buffer[i] == static_cast<uint8_t>(0xA0 + i);
          ++(pattern ? duplicates : changed);
          continue;
        }
      }
      if (!number || *number >= count || datagram(*number, count) != std::vector<uint8_t>(buffer.begin(), buffer.begin() + got)) {
        ++changed;
        continue;
      }
      if (echoed.count(*number) != 0) {
        ++duplicates;
        continue;
      }
      echoed.insert(*number);
      waiting.erase(*number);
      progress = Clock::now();
    }
    const auto now = Clock::now();
    for (auto& [number, since] : waiting) {
      if (now - since < kUdpResend) continue;
      const std::vector<uint8_t> bytes = datagram(number, count);
      (void)::send(fd, bytes.data(), bytes.size(), 0);
      since = now;
      ++resent;
    }
  }
  ::close(fd);
  note(head + " sent " + std::to_string(next) + " echoed " + std::to_string(echoed.size()) + " changed " +
       std::to_string(changed) + " duplicates " + std::to_string(duplicates) + " resent " + std::to_string(resent) +
       (echoed.size() == count ? "" : " stalled"));
}

void stream_exchange(const sockaddr_in& host, uint64_t expected) {
  const int fd = connected_socket(host, 47998, SOCK_DGRAM);
  if (fd < 0) {
    note(std::string("stream socket failed ") + std::strerror(errno));
    return;
  }
  uint64_t received = 0;
  uint64_t damaged = 0;
  uint64_t reordered = 0;
  std::optional<uint32_t> last;
  std::vector<uint8_t> buffer(65536);
  auto progress = Clock::now();
  auto asked = Clock::now() - std::chrono::seconds(1);
  // Ends when every datagram came, or 3 s after the last one once the stream began.
  while (received < expected && Clock::now() - progress < (received == 0 ? kStallLimit : std::chrono::seconds(3))) {
    if (received == 0 && Clock::now() - asked > std::chrono::milliseconds(500)) {
      (void)::send(fd, "start", 5, 0);
      asked = Clock::now();
    }
    pollfd fds{fd, POLLIN, 0};
    ::poll(&fds, 1, 50);
    ssize_t got;
    while ((got = ::recv(fd, buffer.data(), buffer.size(), 0)) >= 0) {
      ++received;
      progress = Clock::now();
      uint32_t be = 0;
      if (got >= 4) std::memcpy(&be, buffer.data(), 4);
      const uint32_t number = ntohl(be);
      bool intact = static_cast<size_t>(got) == kStreamDatagram;
      for (size_t i = 4; intact && i < kStreamDatagram; ++i) intact = buffer[i] == static_cast<uint8_t>(number & 0xFF);
      if (!intact) ++damaged;
      if (last && number <= *last) ++reordered;
      last = number;
    }
  }
  ::close(fd);
  note("stream received " + std::to_string(received) + " of " + std::to_string(expected) + " damaged " +
       std::to_string(damaged) + " reordered " + std::to_string(reordered));
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path;
  bool drive = false;
  std::vector<uint64_t> tcp_sizes = {16ull << 20};
  uint64_t datagrams = 10000;
  uint64_t stream_expect = 0;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--drive") {
      drive = true;
    } else if (option == "--log" && has_value) {
      log_path = argv[++i];
    } else if (option == "--tcp-bytes" && has_value) {
      tcp_sizes.clear();
      const std::string sizes = argv[++i];
      for (size_t at = 0; at <= sizes.size();) {
        const size_t comma = std::min(sizes.find(',', at), sizes.size());
        tcp_sizes.push_back(std::stoull(sizes.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (option == "--datagrams" && has_value) {
      datagrams = std::stoull(argv[++i]);
    } else if (option == "--stream-expect" && has_value) {
      stream_expect = std::stoull(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  std::vector<std::string> arguments(argv + std::min(i + 1, argc), argv + argc);
  log_file = std::fopen(log_path.c_str(), "a");
  if (log_file == nullptr) return 2;

  std::string joined;
  for (const std::string& argument : arguments) joined += (joined.empty() ? "" : " ") + argument;
  note("argv " + joined);
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  note("cwd " + cwd.string());
  note(std::string("portable.dat ") + (std::filesystem::exists(cwd / "portable.dat", error) ? "present" : "missing"));
  if (!drive || arguments.size() < 2 || arguments[0] != "stream") {
    note("done");
    return 0;
  }

  std::string host = arguments[1];
  uint16_t http_port = 47989;
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    http_port = static_cast<uint16_t>(std::stoi(host.substr(colon + 1)));
    host.resize(colon);
  }
  const auto address = resolve(host, http_port);
  if (!address) {
    note("serverinfo failed resolve " + host);
    note("done");
    return 1;
  }
  const std::string identity = serverinfo(*address, http_port);
  note("serverinfo " + identity);
  tcp_exchange(*address, {48010, 47984}, tcp_sizes);
  for (uint16_t port : {47999, 48000}) udp_exchange(*address, port, datagrams);
  if (stream_expect > 0) stream_exchange(*address, stream_expect);
  note("done");
  return 0;
}

// A stand-in Sunshine host for the tests: GameStream's ports with answers a test can check.
//
//   jx_test_sunshine [--bind ADDRESS]... [--identity ID] [--serverinfo MODE] [--stream COUNT]
//                    [--stream-gap-us N] [--quit-on-eof]
//
// On each IPv4 ADDRESS (default 127.0.0.1):
//   TCP 47989  answers every request with a /serverinfo document and closes (MODE below);
//   TCP 47990  accepts and closes at once (Sunshine's web console beside its HTTP port);
//   TCP 47984, 48010  echo every byte; when the peer has ended and every byte went back the
//              connection's line is printed: "tcp PORT from ADDRESS bytes N sha256 HEX";
//   UDP 47998, 47999, 48000, 48002, 48010  echo every datagram to its sender from the port it
//              came to. With --stream COUNT, a datagram on 47998 instead starts COUNT datagrams
//              of 1,392 bytes back to its sender (once per sender), each beginning with its
//              number (32-bit big-endian, from 0) and filled with the number's low byte, one every
//              N microseconds (default 500); "stream sent COUNT to ADDRESS" follows the last.
// Every new peer address is printed once per port: "peer tcp|udp PORT ADDRESS". "serverinfo
// from ADDRESS" follows each answered request. "ready" once everything listens; "error ..." and
// exit status 1 when a port cannot be bound. The command "stats" prints "udp PORT received N"
// for each UDP port and then "stats done".
//
// MODE: ok (status_code 200, the identity, default "TEST-SUNSHINE-ID"); http-500 (an HTTP 500
// answer); no-identity (status_code 200 without uniqueid); status-400 (the root's status_code
// 400); bad-xml; too-large (a 70,000-byte body); silent (accepts, reads and never answers);
// close (closes without an answer).
//
// Without --quit-on-eof it runs until it is killed (as a started engine with no input does);
// with it, the end of standard input ends it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/sha256.h"

namespace {

constexpr uint16_t kHttpPort = 47989;
constexpr uint16_t kEchoTcpPorts[] = {47984, 48010};
constexpr uint16_t kUdpPorts[] = {47998, 47999, 48000, 48002, 48010};
constexpr uint16_t kStreamPort = 47998;
constexpr size_t kStreamDatagram = 1392;
// Serves two purposes: an echo connection is not polled for reading while this many bytes
// (1,048,576) wait to be sent, and the sent front part of its buffer is cut off once it has grown
// this long.
constexpr size_t kEchoBufferLimit = 1 << 20;

struct Options {
  std::vector<std::string> binds;
  std::string identity = "TEST-SUNSHINE-ID";
  std::string mode = "ok";
  // Zero leaves port 47998 an echo port like the other UDP ports; above zero, its datagrams start
  // streams instead.
  long stream_count = 0;
  long stream_gap_us = 500;
  bool quit_on_eof = false;
};

// Flushes after each line, since standard output into a pipe is otherwise held back in blocks and
// a test waiting for "ready" would not see it.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Returns a bound, non-blocking socket that the caller owns, or -1. Non-blocking matters because
// the accept and receive loops of Server run until a call fails, and a blocking socket would stop
// the whole single-threaded server there.
int bind_socket(const std::string& ip, uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (type == SOCK_DGRAM) {
    // 4 MiB (4,194,304 bytes) asked for in each direction, so that bursts fit while the one thread
    // is busy elsewhere. The system may grant less, and the result is not checked.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  // The tests run in order and stop at the first failure; listen is reached for TCP sockets only.
  if (::inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    say("error bind " + ip + ":" + std::to_string(port) + " " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds the complete HTTP answer for the chosen mode. Modes not named here, such as "silent" and
// "close", fall through to the normal document; those two take effect in serve_http and accept_on.
std::string serverinfo_answer(const Options& options) {
  auto http = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string head = "<root status_code=\"200\"><hostname>test-sunshine</hostname><appversion>7.1.431.-1</appversion>";
  const std::string tail = "<HttpsPort>47984</HttpsPort><ExternalPort>47989</ExternalPort><PairStatus>0</PairStatus></root>";
  if (options.mode == "http-500") return http("500 Internal Server Error", "");
  if (options.mode == "no-identity") return http("200 OK", head + tail);
  // The HTTP status stays 200 and only the root element says 400, so a client has to read the
  // document to notice the refusal.
  if (options.mode == "status-400") {
    return http("200 OK", "<root status_code=\"400\"><appversion>7.1.431.-1</appversion><uniqueid>" + options.identity +
                              "</uniqueid><PairStatus>0</PairStatus></root>");
  }
  // Content-Length matches the cut-off text: the HTTP layer is sound and only the XML parser meets
  // the unclosed elements.
  if (options.mode == "bad-xml") return http("200 OK", "<root status_code=\"200\"><uniqueid>" + options.identity);
  if (options.mode == "too-large") {
    return http("200 OK", head + "<uniqueid>" + options.identity + "</uniqueid>" + std::string(70000, ' ') + tail);
  }
  return http("200 OK", head + "<uniqueid>" + options.identity + "</uniqueid>" + tail);
}

enum class Role { kHttpListener, kConsoleListener, kEchoListener, kHttp, kEcho, kUdp };

// One polled socket of any role. A listener or UDP socket lives as long as the server; an accepted
// connection ends when close_endpoint sets fd to -1, after which run() drops the entry at the end
// of the pass.
struct Endpoint {
  Role role;
  int fd = -1;
  uint16_t port = 0;
  sockaddr_in peer{};
  // HTTP: the request read so far and the answer still to write. Echo: bytes still to write.
  std::string in;
  std::string out;
  // How much of out has already gone to the peer; never more than out.size(). The bytes from here
  // to the end are still owed.
  size_t out_at = 0;
  // Stays true once the peer has finished sending. Reading stops then, while the bytes still owed
  // are written out before the digest line.
  bool peer_ended = false;
  uint64_t bytes = 0;
  std::unique_ptr<jx::Sha256> digest;
  uint64_t received = 0;  // UDP
};

// One numbered datagram series in progress. The fd is borrowed from a UDP endpoint, which is not
// closed while the server runs, so the answers leave from the address and port the sender wrote
// to.
struct Stream {
  int fd = -1;
  sockaddr_in to{};
  long next = 0;
  std::chrono::steady_clock::time_point due;
};

// A single-threaded poll loop over all sockets, standard input and the running streams. bind_all()
// must succeed before run(). Each pass polls, handles commands, serves the ready endpoints,
// removes the closed ones and then sends the stream datagrams that are due. Handlers do not block:
// whatever a socket cannot take now stays in its Endpoint, whose state decides the events of the
// next poll.
class Server {
 public:
  explicit Server(Options options) : options_(std::move(options)), answer_(serverinfo_answer(options_)) {}

  // Opens nine sockets per address: the HTTP and console listeners, two echo listeners and five
  // UDP ports. The first failure ends it, and main then exits with status 1.
  bool bind_all() {
    for (const std::string& ip : options_.binds) {
      auto add = [&](Role role, uint16_t port, int type) {
        const int fd = bind_socket(ip, port, type);
        if (fd < 0) return false;
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->role = role;
        endpoint->fd = fd;
        endpoint->port = port;
        endpoints_.push_back(std::move(endpoint));
        return true;
      };
      if (!add(Role::kHttpListener, kHttpPort, SOCK_STREAM)) return false;
      if (!add(Role::kConsoleListener, kHttpPort + 1, SOCK_STREAM)) return false;
      for (uint16_t port : kEchoTcpPorts) {
        if (!add(Role::kEchoListener, port, SOCK_STREAM)) return false;
      }
      for (uint16_t port : kUdpPorts) {
        if (!add(Role::kUdp, port, SOCK_DGRAM)) return false;
      }
    }
    return true;
  }

  int run() {
    std::vector<char> buffer(65536);
    bool input_open = true;
    std::string input;
    while (true) {
      std::vector<pollfd> fds;
      // Slot 0 is kept even after standard input has ended, because endpoint i is found at fds[i +
      // 1]. poll ignores an entry whose descriptor is -1.
      fds.push_back({input_open ? 0 : -1, POLLIN, 0});
      for (const auto& endpoint : endpoints_) {
        short events = 0;
        switch (endpoint->role) {
          case Role::kHttp:
            // An answer is never empty, even for http-500, so an empty out means that the request
            // is still being read.
            events = endpoint->out.empty() ? POLLIN : POLLOUT;
            break;
          case Role::kEcho:
            // Holding back POLLIN lets a peer that sends without reading fill its TCP window
            // instead of this process's memory. One read may overshoot the limit by up to 65,536
            // bytes, the size of the shared buffer.
            if (!endpoint->peer_ended && endpoint->out.size() - endpoint->out_at < kEchoBufferLimit) events |= POLLIN;
            if (endpoint->out_at < endpoint->out.size()) events |= POLLOUT;
            break;
          default:
            events = POLLIN;
        }
        fds.push_back({endpoint->fd, events, 0});
      }
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const Stream& stream : streams_) {
        // Rounded down to whole milliseconds: with a gap of 500 microseconds the wait becomes 0,
        // and the loop spins until the datagram is due rather than sleeping past it.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(stream.due - now).count();
        // Keeps the shortest wait of all streams; -1, meaning no stream yet, would let poll sleep
        // without limit. Overdue streams count as 0, so they cannot turn into that -1.
        timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(0, wait)) : std::min<int>(timeout, std::max<int64_t>(0, wait));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
      if (fds[0].revents != 0) {
        const ssize_t got = ::read(0, buffer.data(), buffer.size());
        if (got <= 0) {
          if (options_.quit_on_eof) return 0;
          input_open = false;
        } else {
          input.append(buffer.data(), static_cast<size_t>(got));
          // Takes complete lines only; a part without its newline stays in input until the next
          // read.
          for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
            if (input.substr(0, end) == "stats") print_stats();
          }
        }
      }
      // Endpoints added while serving are polled from the next pass on.
      const size_t polled = fds.size() - 1;
      // The positions must still match fds here, so handlers may append endpoints but not remove
      // them. Appending can move the vector's storage, yet the reference passed to serve stays
      // good because each Endpoint is a heap object of its own.
      for (size_t i = 0; i < polled; ++i) {
        if (fds[i + 1].revents != 0) serve(*endpoints_[i], fds[i + 1].revents, buffer);
      }
      std::erase_if(endpoints_, [](const auto& endpoint) { return endpoint->fd < 0; });
      // Runs after serving, so a stream requested in this pass sends its first datagram at once.
      pace_streams();
    }
  }

 private:
  // The line holds no peer port: a peer that connects ten times to one port from ten source ports
  // is printed once.
  void note_peer(const char* kind, uint16_t port, const sockaddr_in& peer) {
    const std::string line = std::string("peer ") + kind + " " + std::to_string(port) + " " + address_text(peer);
    if (seen_.insert(line).second) say(line);
  }

  void close_endpoint(Endpoint& endpoint) {
    ::close(endpoint.fd);
    endpoint.fd = -1;
  }

  // Accepts until the call fails, normally because no connection is waiting. Anything left over
  // makes the listener ready again at the next poll.
  void accept_on(Endpoint& listener) {
    while (true) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      note_peer("tcp", listener.port, peer);
      if (listener.role == Role::kConsoleListener || options_.mode == "close") {
        ::close(fd);
        continue;
      }
      auto endpoint = std::make_unique<Endpoint>();
      endpoint->role = listener.role == Role::kHttpListener ? Role::kHttp : Role::kEcho;
      endpoint->fd = fd;
      endpoint->port = listener.port;
      endpoint->peer = peer;
      // serve_echo uses the digest without a check, so every echo connection must get one here.
      if (endpoint->role == Role::kEcho) endpoint->digest = std::make_unique<jx::Sha256>();
      endpoints_.push_back(std::move(endpoint));
    }
  }

  void serve(Endpoint& endpoint, short revents, std::vector<char>& buffer) {
    switch (endpoint.role) {
      case Role::kHttpListener:
      case Role::kConsoleListener:
      case Role::kEchoListener:
        accept_on(endpoint);
        return;
      case Role::kHttp:
        serve_http(endpoint, buffer);
        return;
      case Role::kEcho:
        serve_echo(endpoint, revents, buffer);
        return;
      case Role::kUdp:
        serve_udp(endpoint, buffer);
        return;
    }
  }

  void serve_http(Endpoint& endpoint, std::vector<char>& buffer) {
    // Entered with a filled out when an earlier send was partial; reading is then skipped and
    // sending goes on from out_at.
    if (endpoint.out.empty()) {
      const ssize_t got = ::recv(endpoint.fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (got <= 0) {
        close_endpoint(endpoint);
        return;
      }
      endpoint.in.append(buffer.data(), static_cast<size_t>(got));
      // The blank line after the headers is all that is looked for; method and path play no part.
      // In silent mode the connection stays open, still reading, until the peer closes it.
      if (endpoint.in.find("\r\n\r\n") == std::string::npos || options_.mode == "silent") return;
      endpoint.out = answer_;
      say("serverinfo from " + address_text(endpoint.peer));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process.
    const ssize_t sent = ::send(endpoint.fd, endpoint.out.data() + endpoint.out_at, endpoint.out.size() - endpoint.out_at,
                                MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent < 0) {
      close_endpoint(endpoint);
      return;
    }
    endpoint.out_at += static_cast<size_t>(sent);
    if (endpoint.out_at == endpoint.out.size()) {
      ::shutdown(endpoint.fd, SHUT_WR);
      close_endpoint(endpoint);
    }
  }

  void serve_echo(Endpoint& endpoint, short revents, std::vector<char>& buffer) {
    // poll reports POLLHUP and POLLERR even when they were not asked for. Calling recv on them
    // brings out the end or the reset; ignoring them would make poll return at once again and
    // again.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !endpoint.peer_ended) {
      const ssize_t got = ::recv(endpoint.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        endpoint.digest->add(jx::ByteView(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got)));
        endpoint.bytes += static_cast<uint64_t>(got);
        // Moving the unsent rest forward at every read would be costly, so the sent part is cut
        // only when nothing is left to move or it has reached 1 MiB.
        if (endpoint.out_at == endpoint.out.size() || endpoint.out_at >= kEchoBufferLimit) {
          endpoint.out.erase(0, endpoint.out_at);
          endpoint.out_at = 0;
        }
        endpoint.out.append(buffer.data(), static_cast<size_t>(got));
      } else if (got == 0) {
        endpoint.peer_ended = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        say("tcp " + std::to_string(endpoint.port) + " from " + address_text(endpoint.peer) + " reset after " +
            std::to_string(endpoint.bytes));
        close_endpoint(endpoint);
        return;
      }
    }
    if (endpoint.out_at < endpoint.out.size()) {
      const ssize_t sent = ::send(endpoint.fd, endpoint.out.data() + endpoint.out_at,
                                  endpoint.out.size() - endpoint.out_at, MSG_NOSIGNAL);
      if (sent > 0) endpoint.out_at += static_cast<size_t>(sent);
      if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        say("tcp " + std::to_string(endpoint.port) + " from " + address_text(endpoint.peer) + " reset after " +
            std::to_string(endpoint.bytes));
        close_endpoint(endpoint);
        return;
      }
    }
    // Also reached in the pass that reads the end, if nothing is owed. The endpoint closes right
    // after, so the digest is finished once and one line is printed.
    if (endpoint.peer_ended && endpoint.out_at == endpoint.out.size()) {
      const jx::Key32 digest = endpoint.digest->finish();
      say("tcp " + std::to_string(endpoint.port) + " from " + address_text(endpoint.peer) + " bytes " +
          std::to_string(endpoint.bytes) + " sha256 " + jx::to_hex(jx::ByteView(digest.data(), digest.size())));
      ::shutdown(endpoint.fd, SHUT_WR);
      close_endpoint(endpoint);
    }
  }

  void serve_udp(Endpoint& endpoint, std::vector<char>& buffer) {
    // At most 256 datagrams per pass, so that a flooded port cannot hold up the other sockets and
    // the streams; the rest are found by the next poll.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got =
          ::recvfrom(endpoint.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      // Only a negative result ends the loop: 0 is a valid empty datagram, which is counted and
      // echoed like the others.
      if (got < 0) return;
      note_peer("udp", endpoint.port, from);
      ++endpoint.received;
      if (endpoint.port == kStreamPort && options_.stream_count > 0) {
        const std::string key = address_text(from) + ":" + std::to_string(ntohs(from.sin_port));
        // The key includes the source port, so the same host sending from a new port gets a new
        // stream. Keys are kept after a stream ends, so further datagrams from that sender are
        // only counted.
        if (streamed_to_.insert(key).second) streams_.push_back({endpoint.fd, from, 0, std::chrono::steady_clock::now()});
        continue;
      }
      (void)::sendto(endpoint.fd, buffer.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  void pace_streams() {
    const auto now = std::chrono::steady_clock::now();
    for (Stream& stream : streams_) {
      // Sends everything that has fallen due, against a time read once per pass. After a 10 ms
      // delay with a 500-microsecond gap, about 20 datagrams go out together.
      while (stream.next < options_.stream_count && stream.due <= now) {
        // Number 258 (0x102) gives the bytes 00 00 01 02 followed by 1,388 bytes of 02.
        std::string datagram(kStreamDatagram, static_cast<char>(stream.next & 0xFF));
        const uint32_t number = htonl(static_cast<uint32_t>(stream.next));
        std::memcpy(datagram.data(), &number, sizeof number);
        (void)::sendto(stream.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&stream.to),
                       sizeof stream.to);
        // Advances whether or not sendto succeeded, so a datagram the system refused shows up at
        // the receiver as a missing number.
        ++stream.next;
        // Counted from the previous due time, not from now, so delays do not add up and the
        // average rate holds.
        stream.due += std::chrono::microseconds(options_.stream_gap_us);
        if (stream.next == options_.stream_count) {
          say("stream sent " + std::to_string(options_.stream_count) + " to " + address_text(stream.to));
        }
      }
    }
    std::erase_if(streams_, [&](const Stream& stream) { return stream.next >= options_.stream_count; });
  }

  void print_stats() {
    std::map<uint16_t, uint64_t> counts;
    for (const auto& endpoint : endpoints_) {
      // Sums over the bound addresses: with two --bind options, 3 datagrams on one and 4 on the
      // other give "received 7". Ports without traffic appear with 0.
      if (endpoint->role == Role::kUdp) counts[endpoint->port] += endpoint->received;
    }
    for (const auto& [port, count] : counts) say("udp " + std::to_string(port) + " received " + std::to_string(count));
    say("stats done");
  }

  // Must stay declared before answer_: members are initialised in this order, and answer_ is built
  // from options_.
  Options options_;
  std::string answer_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<Stream> streams_;
  std::set<std::string> streamed_to_;
  std::set<std::string> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option whose value is missing falls through to the unknown-option branch and exits with
    // 2. The next argument is taken as the value whatever it looks like, even if it starts with
    // dashes.
    const bool has_value = i + 1 < argc;
    if (option == "--quit-on-eof") {
      options.quit_on_eof = true;
    } else if (option == "--bind" && has_value) {
      options.binds.push_back(argv[++i]);
    } else if (option == "--identity" && has_value) {
      options.identity = argv[++i];
    } else if (option == "--serverinfo" && has_value) {
      options.mode = argv[++i];
    } else if (option == "--stream" && has_value) {
      options.stream_count = std::stol(argv[++i]);
    } else if (option == "--stream-gap-us" && has_value) {
      options.stream_gap_us = std::stol(argv[++i]);
    } else {
      say("error unknown option " + option);
      return 2;
    }
  }
  // The default applies only when no --bind was given; a given address replaces it rather than
  // adding to it.
  if (options.binds.empty()) options.binds.push_back("127.0.0.1");
  Server server(std::move(options));
  if (!server.bind_all()) return 1;
  // Printed only after every bind and listen has succeeded, so a test may connect as soon as it
  // reads this line.
  say("ready");
  return server.run();
}

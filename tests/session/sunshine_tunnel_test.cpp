// The tunnel worker in an in-process rig: a viewer handle on 127.0.0.2 and a host handle that
// replays to 127.0.0.1, joined directly (each side's packets go to the other side's receive
// path), with echo servers standing in for Sunshine. Timers run on the injected clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "net/socket.h"
#include "session/sunshine_stream.h"
#include "session/sunshine_tunnel.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/sunshine_rig.h"

namespace jx::sunshine_tunnel_test {
namespace {

using testing::eventually;
using testing::PacketLog;
using testing::Rig;

using testing::kViewerAddress;

Socket tcp_socket() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
Socket udp_socket() { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, ip, &out.sin_addr);
  return out;
}

// Echo servers on 127.0.0.1 standing in for Sunshine: TCP on the given ports, UDP on the others.
class EchoSunshine {
 public:
  // Ports are bound and listening before the thread starts, so a test may connect as soon as the
  // constructor returns.
  EchoSunshine(std::vector<uint16_t> tcp_ports, std::vector<uint16_t> udp_ports) {
    for (uint16_t port : tcp_ports) {
      Socket s = tcp_socket();
      int on = 1;
      // Several tests bind the same TCP ports one after another; without this, connections
      // lingering from an earlier test could make the bind fail.
      setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in at = address("127.0.0.1", port);
      EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << port;
      EXPECT_EQ(::listen(s.fd(), 64), 0);
      listeners_.push_back(std::move(s));
    }
    for (uint16_t port : udp_ports) {
      Socket s = udp_socket();
      const sockaddr_in at = address("127.0.0.1", port);
      EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << port;
      udp_.push_back(std::move(s));
    }
    // Started in the constructor's body, when stop_ and accepted_, declared after thread_, are
    // already initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~EchoSunshine() {
    // The thread sees the flag after at most one 20 ms poll, once it is done with the current
    // round. The join comes before the sockets are destroyed, as those are members.
    stop_ = true;
    thread_.join();
  }
  // Counts connections ever accepted and does not fall when one ends, so a test can also use it to
  // show that nothing new was opened.
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    std::vector<Socket> clients;
    // Larger than the biggest UDP payload, so a datagram is not cut short on its way back.
    std::vector<uint8_t> buffer(70000);
    while (!stop_) {
      // Rebuilt each round in the order listeners, UDP sockets, clients; the index i below walks
      // the results in that same order.
      std::vector<pollfd> fds;
      for (auto& s : listeners_) fds.push_back({s.fd(), POLLIN, 0});
      for (auto& s : udp_) fds.push_back({s.fd(), POLLIN, 0});
      for (auto& s : clients) fds.push_back({s.fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      // Clients accepted during this round have no entry in fds. Without this count the loop over
      // the clients would read past its end.
      const size_t polled_clients = clients.size();
      size_t i = 0;
      for (auto& s : listeners_) {
        if (fds[i++].revents & POLLIN) {
          clients.emplace_back(::accept4(s.fd(), nullptr, nullptr, SOCK_CLOEXEC));
          ++accepted_;
        }
      }
      for (auto& s : udp_) {
        if (fds[i++].revents & POLLIN) {
          sockaddr_storage from{};
          socklen_t length = sizeof from;
          ssize_t got = ::recvfrom(s.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
          // An empty datagram gives 0 and is echoed too; only an error is passed over.
          if (got >= 0) ::sendto(s.fd(), buffer.data(), got, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
      }
      const size_t first_client = i;
      for (size_t c = 0; c < polled_clients; ++c) {
        if (!(fds[first_client + c].revents & (POLLIN | POLLHUP))) continue;
        ssize_t got = ::recv(clients[c].fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) continue;
        // The client has finished sending. Ending this side's sending as well gives it the end of
        // data after its last echoed byte.
        if (got == 0) {
          ::shutdown(clients[c].fd(), SHUT_WR);
          continue;
        }
        send_all(clients[c].fd(), ByteView(buffer.data(), static_cast<size_t>(got)));
      }
      // Peeking tells finished clients from the rest without taking data: 0 means the end was
      // reached, a positive result that data still waits, and -1 that nothing is there yet. A
      // finished client left in the list would make poll return at once in each round.
      std::erase_if(clients, [](const Socket& s) {
        char probe;
        return ::recv(s.fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
      });
    }
  }

  std::vector<Socket> listeners_;
  std::vector<Socket> udp_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

Socket connect_viewer(uint16_t port) {
  Socket s = tcp_socket();
  const sockaddr_in at = address(kViewerAddress, port);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << port;
  // Lets a test whose bytes never come back fail instead of hanging.
  set_receive_timeout(s.fd(), testing::kGenerousWaitMs);
  return s;
}

// Returns fewer than n bytes when the connection ends, fails or times out, so the caller's
// comparison fails and shows how much arrived.
Bytes read_exactly(int fd, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  // With seed 7 the bytes run 7, 38, 69 and so on, modulo 256. As 31 is odd, the sequence takes
  // each byte value once before it repeats, so most lost or shifted data shows up in a comparison.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
  return out;
}

// Tunnel settings on `clock`.
SunshineTunnelSettings on_clock(Clock& clock) {
  SunshineTunnelSettings settings;
  // Just the address is stored, so the clock has to outlive the handles built from these settings.
  settings.clock = &clock;
  return settings;
}

TEST(SunshineTunnel, StartOpensViewerPortsAndCarriesTcpAndDatagrams) {
  testing::LastingFakeClock clock;
  EchoSunshine sunshine({47984, 47989, 48010}, {47998, 48000});
  Rig rig(true, *clock);
  auto answer = rig.start();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->error().text;
  EXPECT_EQ(rig.viewer_log->count(kStreamHello), 1u);
  EXPECT_TRUE(rig.host->authorized_once());

  // Every TCP port carries a stream both ways, larger than one connection buffer.
  for (uint16_t port : kSunshineTcpPorts) {
    Socket s = connect_viewer(port);
    const Bytes sent = pattern(300'000, static_cast<uint8_t>(port));
    // Sending runs beside the reading, because the echo comes back while data is still going out.
    // If nobody read it, the buffers could fill in both directions and the sender would block for
    // good.
    std::thread writer([&] { EXPECT_TRUE(send_all(s.fd(), sent)); });
    EXPECT_EQ(read_exactly(s.fd(), sent.size()), sent) << port;
    writer.join();
  }

  // Datagrams: the largest one and an empty one come back unchanged.
  Socket udp = udp_socket();
  // Short, because a datagram may be lost: a try that gets nothing is soon followed by another.
  set_receive_timeout(udp.fd(), 200);
  const sockaddr_in to = address(kViewerAddress, 48000);
  for (size_t size : {size_t{0}, size_t{1400}, kStreamDatagramMaxBytes}) {
    const Bytes datagram = pattern(size, 7);
    // Larger than any datagram sent here, so an answer that had grown would show its real length.
    Bytes back(70000);
    ssize_t got = -1;
    ASSERT_TRUE(eventually([&] {
      ::sendto(udp.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      got = ::recv(udp.fd(), back.data(), back.size(), 0);
      // 0 counts as success, as it is the length of the empty datagram.
      return got >= 0;
    })) << size;
    back.resize(static_cast<size_t>(got));
    EXPECT_EQ(back, datagram) << size;
  }

  // A later start is answered at once, without a second hello.
  answer = rig.start();
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(rig.viewer_log->count(kStreamHello), 1u);
}

TEST(SunshineTunnel, StartFailures) {
  struct Case {
    const char* name;
    bool host_answers;
    bool occupy_tcp_47989;
    bool occupy_udp_48002;
    std::string expected;
  };
  const Case cases[] = {
      {"host without the right", false, false, false, std::string(kStreamNotAuthorized)},
      {"TCP port taken", true, true, false, "TCP 127.0.0.2:47989 绑定失败：Address already in use"},
      {"UDP port taken", true, false, true, "UDP 127.0.0.2:48002 绑定失败：Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LastingFakeClock clock;
    // Declared before the rig, so the port stays occupied for the whole life of the tunnel under
    // test.
    Socket taken;
    if (c.occupy_tcp_47989 || c.occupy_udp_48002) {
      taken = c.occupy_tcp_47989 ? tcp_socket() : udp_socket();
      const sockaddr_in at = address(kViewerAddress, c.occupy_tcp_47989 ? 47989 : 48002);
      ASSERT_EQ(::bind(taken.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      if (c.occupy_tcp_47989) {
        ASSERT_EQ(::listen(taken.fd(), 1), 0);
      }
    }
    Rig rig(c.host_answers, *clock);
    auto [tx, rx] = make_channel<Status>(1);
    ASSERT_TRUE(push_sunshine_packet(*rig.viewer, SunshineStartRequest{std::move(tx)}, true).ok());
    if (!c.host_answers) {
      // The hello in the log shows that the first start is waiting, so the clock steps below fall
      // within that wait.
      ASSERT_TRUE(eventually([&] { return rig.viewer_log->count(kStreamHello) == 1; }));
      // A second start while the first waits.
      auto [tx2, rx2] = make_channel<Status>(1);
      ASSERT_TRUE(push_sunshine_packet(*rig.viewer, SunshineStartRequest{std::move(tx2)}, true).ok());
      auto second = rx2.recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
      ASSERT_TRUE(second.ok());
      // The second start is refused at once, and the first goes on waiting undisturbed.
      EXPECT_EQ(second.value->error().text, kStreamStarting);
      // The limit is met to the millisecond: at 2999 ms there is no answer, and one more makes
      // 3000 and gives the refusal. The 300 ms below are real time, in which a premature answer
      // could turn up.
      clock->advance_ms(2999);
      EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(300)).ok());
      clock->advance_ms(1);
    }
    auto answer = rx.recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(answer.value->ok());
    EXPECT_EQ(answer.value->error().text, c.expected);
  }
}

TEST(SunshineTunnel, AnswerAfterThreeSecondsIsIgnored) {
  testing::LastingFakeClock clock;
  Rig rig(false, *clock);
  auto [tx, rx] = make_channel<Status>(1);
  ASSERT_TRUE(push_sunshine_packet(*rig.viewer, SunshineStartRequest{std::move(tx)}, true).ok());
  ASSERT_TRUE(eventually([&] { return rig.viewer_log->count(kStreamHello) == 1; }));
  const Bytes hello = rig.viewer_log->of_kind(kStreamHello).front();
  clock->advance_ms(3000);
  // The answer carries the id of the hello it belongs to, read from bytes 5 to 8, so nothing but
  // its lateness can be the reason for ignoring it.
  route_incoming_sunshine_packet(*rig.viewer, encode_sunshine_packet(kStreamHelloAnswer, get_u32_be(hello.data() + 5), 0));
  auto answer = rx.recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(answer.value->ok());
  EXPECT_EQ(answer.value->error().text, kStreamNotAuthorized);
}

TEST(SunshineTunnel, PushRefusals) {
  StopFlag closed = make_stop_flag();
  // Neither handle is joined to another side: the send function accepts a packet and discards it,
  // and the checks look at what the handles report.
  SunshineStreamHandle viewer(closed, StreamSendFn([](ByteView) -> Status { return Ok{}; }), StreamSide::kViewer, on_clock(machine_clock()));
  SunshineStreamHandle host(closed, StreamSendFn([](ByteView) -> Status { return Ok{}; }), StreamSide::kHost, on_clock(machine_clock()));
  Status pushed = push_sunshine_packet(viewer, encode_sunshine_packet(kStreamTcpData, 1, 0, Bytes{1}), false);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().text, kStreamNotStarted);
  // A host starts only on a hello before its session was ever authorised.
  route_incoming_sunshine_packet(host, encode_sunshine_packet(kStreamTcpOpen, 1, 47989));
  // Nobody waits for a result on the incoming path, so the dropped open shows only in the worker
  // not running.
  EXPECT_FALSE(host.worker_running());
  closed->store(true);
  pushed = push_sunshine_packet(viewer, encode_sunshine_packet(kStreamTcpData, 1, 0, Bytes{1}), true);
  ASSERT_FALSE(pushed.ok());
  // This viewer has still not started, yet the error is now that the session ended.
  EXPECT_EQ(pushed.error().text, kStreamSessionEnded);
}

TEST(SunshineTunnel, IdsSkipZero) {
  // From 0xFFFFFFFE the counter goes to 0xFFFFFFFF and then wraps to 0, which is passed over for
  // 1. An id of 0 would make an open, connect or data packet invalid.
  uint32_t counter = 0xFFFFFFFE;
  EXPECT_EQ(next_sunshine_id(counter), 0xFFFFFFFFu);
  EXPECT_EQ(next_sunshine_id(counter), 1u);
  EXPECT_EQ(next_sunshine_id(counter), 2u);
}

// A host handle driven by hand: what it sends is logged.
struct HostUnderTest {
  explicit HostUnderTest(Clock& clock)
      : handle(closed, StreamSendFn([log = log](ByteView p) -> Status {
                 log->add(p);
                 return Ok{};
               }),
               StreamSide::kHost, on_clock(clock)) {
    // The hello authorises the host and starts its worker. The constructor waits for the answer,
    // so packets pushed later meet a running worker.
    route_incoming_sunshine_packet(handle, encode_sunshine_packet(kStreamHello, 9, 0));
    EXPECT_TRUE(eventually([&] { return log->count(kStreamHelloAnswer) == 1; }));
  }
  ~HostUnderTest() { closed->store(true); }
  // Uses the path for packets arriving from the other side, which returns no status; results have
  // to be read from the log.
  void push(uint8_t kind, uint32_t id, uint16_t port, ByteView payload = {}) {
    route_incoming_sunshine_packet(handle, encode_sunshine_packet(kind, id, port, payload));
  }
  std::vector<uint32_t> reset_ids() const {
    std::vector<uint32_t> ids;
    // The id follows the four magic bytes and the kind. Ids come out in the order the resets were
    // sent.
    for (const Bytes& p : log->of_kind(kStreamTcpReset)) ids.push_back(get_u32_be(p.data() + 5));
    return ids;
  }
  bool was_reset(uint32_t id) const {
    const auto ids = reset_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  StopFlag closed = make_stop_flag();
  // Declared before handle, like closed, because the handle's initialiser uses both. The send
  // function holds its own shared pointer to the log.
  std::shared_ptr<PacketLog> log = std::make_shared<PacketLog>();
  SunshineStreamHandle handle;
};

TEST(SunshineTunnel, HostConnectionRules) {
  testing::LastingFakeClock clock;
  EchoSunshine sunshine({47989}, {});
  HostUnderTest host(*clock);
  // 32 connections open; the 33rd is answered with a reset.
  for (uint32_t id = 1; id <= 32; ++id) {
    host.push(kStreamTcpOpen, id, 47989);
    // Waiting for each connection in turn means that exactly 32 are open before the 33rd is tried.
    ASSERT_TRUE(eventually([&] { return sunshine.accepted() == static_cast<int>(id); }))
        << id;
  }
  host.push(kStreamTcpOpen, 33, 47989);
  // Comparing the whole list also shows that none of the first 32 was reset.
  ASSERT_TRUE(eventually([&] { return host.reset_ids() == std::vector<uint32_t>{33}; }));

  // Opening an id that is open resets it and opens nothing.
  host.push(kStreamTcpOpen, 1, 47989);
  ASSERT_TRUE(eventually([&] { return host.was_reset(1); }));
  // The reset took connection 1 away and no new one replaced it, which leaves 31 open.
  EXPECT_EQ(sunshine.accepted(), 32);

  // A close reaches the local peer, whose own end of data comes back as a close; the connection
  // then goes without a reset. A close or data for an unknown id is dropped.
  host.push(kStreamTcpClose, 4, 0);
  ASSERT_TRUE(eventually([&] {
    for (const Bytes& p : host.log->of_kind(kStreamTcpClose)) {
      if (get_u32_be(p.data() + 5) == 4) return true;
    }
    return false;
  }));
  host.push(kStreamTcpClose, 1000, 0);
  host.push(kStreamTcpData, 1000, 0, Bytes{1});
  host.push(kStreamTcpData, 4, 0, Bytes{1});  // gone: dropped, no reset either
  // With 1 and 4 gone, 30 connections are open, so this open is within the limit and its reset
  // comes from the failed connection.
  host.push(kStreamTcpOpen, 1001, 48010);   // nothing listens: reset, which also orders the log
  ASSERT_TRUE(eventually([&] { return host.was_reset(1001); }));
  // The worker takes packets in order, so with 1001 already reset, resets caused by the earlier
  // packets would be in the log by now.
  EXPECT_FALSE(host.was_reset(4));
  EXPECT_FALSE(host.was_reset(1000));

  // Connections silent both ways for 120 s are reset.
  clock->advance_ms(kSunshineIdleLimitMs);
  // The fake clock had not moved before this jump, so connection 32 has been silent for exactly
  // the limit.
  ASSERT_TRUE(eventually([&] { return host.was_reset(32); }));
}

TEST(SunshineTunnel, AResetMeetingAFullSendQueueIsSentOnceThereIsRoom) {
  // The session's stream queue is full while the host refuses an open (nothing listens on
  // 48010 here): the reset must still reach the viewer, whose connection would otherwise stay
  // open with nothing ever coming through it.
  StopFlag closed = make_stop_flag();
  auto log = std::make_shared<PacketLog>();
  std::atomic<bool> queue_full{false};
  std::atomic<int> refused_resets{0};
  // Stands in for the session's queue: while queue_full is set it refuses what it is given,
  // counting the resets among it (byte 4 is the kind), and otherwise it logs the packet as sent.
  SunshineStreamHandle host(closed, StreamSendFn([&, log](ByteView p) -> Status {
                              if (queue_full.load()) {
                                if (p.size() > 4 && p[4] == kStreamTcpReset) ++refused_resets;
                                return Error(kStreamQueueFull);
                              }
                              log->add(p);
                              return Ok{};
                            }),
                            StreamSide::kHost);
  route_incoming_sunshine_packet(host, encode_sunshine_packet(kStreamHello, 1, 0));
  // The hello is answered while there is still room, so the host is authorised before the queue
  // fills.
  ASSERT_TRUE(eventually([&] { return log->count(kStreamHelloAnswer) == 1; }));
  queue_full = true;
  route_incoming_sunshine_packet(host, encode_sunshine_packet(kStreamTcpOpen, 7, 48010));
  // Making room before a reset was refused would prove nothing. The count may pass 1, as the
  // worker can try again while the queue stays full.
  ASSERT_TRUE(eventually([&] { return refused_resets.load() > 0; }));
  queue_full = false;
  ASSERT_TRUE(eventually([&] { return log->count(kStreamTcpReset) > 0; }));
  const std::vector<Bytes> resets = log->of_kind(kStreamTcpReset);
  // However many tries were refused, the viewer gets a single reset.
  EXPECT_EQ(resets.size(), 1u);
  EXPECT_EQ(get_u32_be(resets.front().data() + 5), 7u);
  closed->store(true);
}

TEST(SunshineTunnel, HostWorkerClosedByAFullQueueComesBackAuthorised) {
  testing::LastingFakeClock clock;
  EchoSunshine sunshine({47989}, {});
  StopFlag closed = make_stop_flag();
  auto log = std::make_shared<PacketLog>();
  std::mutex gate;
  // The test holds the gate from the start, so the worker's first send blocks until the test lets
  // it go.
  std::unique_lock held(gate);
  SunshineStreamHandle host(closed, StreamSendFn([&, log](ByteView p) -> Status {
                              // Logged before the wait, so that the test can see that the worker
                              // has reached its send.
                              log->add(p);
                              std::lock_guard wait(gate);  // the first answer waits for the test
                              return Ok{};
                            }),
                            StreamSide::kHost, on_clock(*clock));
  route_incoming_sunshine_packet(host, encode_sunshine_packet(kStreamHello, 1, 0));
  // The worker has taken the hello out of the queue by now, which leaves room for exactly 32
  // packets.
  ASSERT_TRUE(eventually([&] { return log->count(kStreamHelloAnswer) == 1; }));
  // The worker is stuck in its send: 32 packets fill the queue, the 33rd closes the tunnel.
  for (int i = 0; i < 32; ++i) {
    // No connection has id 50, so these packets do nothing but take up places.
    ASSERT_TRUE(push_sunshine_packet(host, encode_sunshine_packet(kStreamTcpReset, 50, 0), false).ok());
  }
  Status full = push_sunshine_packet(host, encode_sunshine_packet(kStreamTcpReset, 50, 0), false);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text, kStreamQueueFullOrClosed);
  // A datagram meeting a full queue is dropped quietly instead.
  held.unlock();
  // Once released from its send, the worker finds the tunnel closed and ends. The session's own
  // flag is still down, which is what allows a new worker.
  ASSERT_TRUE(eventually([&] { return !host.worker_running(); }));

  // No hello again: an open alone starts a new worker that serves it.
  route_incoming_sunshine_packet(host, encode_sunshine_packet(kStreamTcpOpen, 7, 47989));
  ASSERT_TRUE(eventually([&] { return sunshine.accepted() == 1; }));
  // The count stays at 1: the authorisation outlived the first worker and no second hello took
  // place.
  EXPECT_EQ(log->count(kStreamHelloAnswer), 1u);
  closed->store(true);
}

TEST(SunshineTunnel, DatagramMeetingAFullQueueIsDropped) {
  StopFlag closed = make_stop_flag();
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<int> answers{0};
  SunshineStreamHandle host(closed, StreamSendFn([&](ByteView) -> Status {
                              // Shows that the worker has taken the hello and is about to wait at
                              // the gate.
                              ++answers;
                              std::lock_guard wait(gate);
                              return Ok{};
                            }),
                            StreamSide::kHost, on_clock(machine_clock()));
  route_incoming_sunshine_packet(host, encode_sunshine_packet(kStreamHello, 1, 0));
  ASSERT_TRUE(eventually([&] { return answers.load() == 1; }));
  // More than the 32 places in the queue: the last 8 find it full, and pushing them still reports
  // success.
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(push_sunshine_packet(host, encode_sunshine_packet(kStreamDatagram, 0, 47998, Bytes{1}), false).ok());
  }
  // Unlike the other packets in the test above, a datagram that does not fit leaves the tunnel
  // open.
  EXPECT_TRUE(host.worker_running());
  held.unlock();
  closed->store(true);
}

TEST(SunshineTunnel, ViewerKeepsOneLocalUdpSenderUntilItIsSilent) {
  testing::LastingFakeClock clock;
  EchoSunshine sunshine({}, {47999});
  Rig rig(true, *clock);
  ASSERT_TRUE(rig.start().value().ok());
  Socket first = udp_socket();
  Socket second = udp_socket();
  set_receive_timeout(first.fd(), 200);
  set_receive_timeout(second.fd(), 200);
  const sockaddr_in to = address(kViewerAddress, 47999);
  // Each try sends a byte of its own and waits for that byte: a late answer to an earlier try
  // (a loaded machine) must not pass for this one's.
  uint8_t byte = 0;
  auto round_trip = [&](Socket& s) {
    const uint8_t sent = ++byte;
    ::sendto(s.fd(), &sent, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    uint8_t back = 0;
    // Skips late answers to earlier tries until this one's byte comes, or the 200 ms timeout ends
    // the try.
    while (::recv(s.fd(), &back, 1, 0) == 1) {
      if (back == sent) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return round_trip(first); }));
  const size_t before = rig.viewer_log->count(kStreamDatagram);
  // 0 differs from the numbers round_trip sends, which start at 1, so an answer to this datagram
  // could not pass for one of those.
  const uint8_t lone = 0;
  ::sendto(second.fd(), &lone, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // The first sender still gets its answers; the second one's datagram never left the viewer.
  ASSERT_TRUE(eventually([&] { return round_trip(first); }));
  // The one extra datagram is the first sender's last round trip; forwarding the second sender's
  // would have made it two.
  EXPECT_EQ(rig.viewer_log->count(kStreamDatagram), before + 1);
  uint8_t stray = 0;
  // Without waiting, a receive on an empty socket gives -1, so nothing was delivered to the second
  // sender.
  EXPECT_LT(::recv(second.fd(), &stray, 1, MSG_DONTWAIT), 0);
  clock->advance_ms(kSunshineIdleLimitMs);
  // After the first sender has been silent for the limit, its place is free and the second gets
  // answers. The retries give the worker time to notice that the clock has moved.
  ASSERT_TRUE(eventually([&] { return round_trip(second); }));
}

}  // namespace
}  // namespace jx::sunshine_tunnel_test

#pragma once
// A TCP relay on 127.0.0.1 between a viewer and its host that notes when the host's bytes pass:
// the moment a picture leaves the host side is visible from outside every program, so the
// benchmark can split the delay into the host's part and the viewer's part.
// The relay can also play a slower link between the two: each direction a line of a given rate
// with a queue in front of it and a delay behind it, as a path across the internet.

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace jx::bench {

class TcpTap {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and relays each connection to 127.0.0.1:`target`.
  explicit TcpTap(int target_port);
  ~TcpTap();
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  int port() const { return port_; }

  // One read from the host side: when (steady clock ms) and how many bytes.
  struct Chunk {
    double at_ms;
    size_t bytes;
  };
  // The host's chunks noted at or after `since_ms`.
  std::vector<Chunk> host_chunks(double since_ms);

  // A link each way: bytes wait in a queue of at most `queue_ms` (at the rate) for a line of
  // `rate_kbps`, then arrive `one_way_delay_ms` after they left the line. A rate of 0 relays
  // at once, as loopback does. Applies to the bytes read from the next moment on; while the
  // queue is full the relay reads no more, and the sender's own buffers fill, as behind a
  // slow link (the relay's receive buffers shrink to one round trip's bytes then, and stay
  // so). Any thread.
  struct LinkShape {
    double rate_kbps = 0;
    double one_way_delay_ms = 0;
    double queue_ms = 50;
  };
  void shape(const LinkShape& link);

 private:
  // Bytes read from one side, due on the other at `due_ms`.
  struct Pending {
    double due_ms;
    std::vector<char> bytes;
    size_t sent = 0;
  };
  // One direction of a relayed connection, with the line it plays.
  struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Pending> pending;
    size_t pending_bytes = 0;
    double line_free_ms = 0;  // when the line has sent what it holds
  };
  struct Link {
    Direction down;  // host to viewer
    Direction up;    // viewer to host
  };

  void relay();
  bool may_read(const Direction& direction, const LinkShape& link, double now) const;
  bool read_into(Direction& direction, const LinkShape& link, bool from_host, std::vector<char>& buffer);
  bool deliver(Direction& direction, double now);
  double next_event_ms(const Direction& direction, const LinkShape& link, double now) const;

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
  LinkShape link_;             // guarded by mutex_
  bool link_changed_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace jx::bench

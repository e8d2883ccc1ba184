#pragma once
// A TCP relay on 127.0.0.1 between a viewer and its host that notes when the host's bytes pass:
// the moment a picture leaves the host side is visible from outside every program, so the
// benchmark can split the delay into the host's part and the viewer's part.

#include <atomic>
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

 private:
  void relay();

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::thread thread_;
};

}  // namespace jx::bench

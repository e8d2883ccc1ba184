#pragma once
// A TCP echo server on 127.0.0.1 for tests: every connection's bytes come back until the
// connection ends; stopped and joined when the object goes away.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "net/socket.h"

namespace jx::testing {

// Echoes every connection's bytes back until it ends.
class EchoServer {
 public:
  // Listens on a port the system picks (port() is 0 when the bind failed).
  EchoServer() {
    auto bound = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 64);
    EXPECT_TRUE(bound.ok());
    if (!bound.ok()) return;
    listener_ = std::make_shared<TcpListener>(std::move(bound).value());
    port_ = listener_->local_address().port();
    thread_ = spawn_thread("test-echo", [this] {
      std::vector<JoinHandle> connections;
      while (!stop_) {
        Result<Socket> accepted = listener_->accept(20);
        if (!accepted.ok()) continue;
        auto socket = std::make_shared<Socket>(std::move(accepted).value());
        connections.push_back(spawn_thread("test-echo-conn", [this, socket] {
          uint8_t buffer[16384];
          set_receive_timeout(socket->fd(), 100);
          while (!stop_) {
            const ssize_t n = ::recv(socket->fd(), buffer, sizeof buffer, 0);
            if (n == 0) break;
            if (n > 0 && !send_all(socket->fd(), ByteView(buffer, static_cast<size_t>(n)))) break;
          }
        }).value());
      }
      for (JoinHandle& connection : connections) connection.join();
    }).value();
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<TcpListener> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  JoinHandle thread_;
};

}  // namespace jx::testing

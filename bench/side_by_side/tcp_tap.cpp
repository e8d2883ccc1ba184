#include "side_by_side/tcp_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "side_by_side/processes.h"

namespace jx::bench {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Writes all of `data`, waiting while the socket is full.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TcpTap::TcpTap(int target_port) : target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = loopback(0);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener_, 8);
  socklen_t length = sizeof(address);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  pipe2(wake_, O_CLOEXEC);
  thread_ = std::thread([this] { relay(); });
}

TcpTap::~TcpTap() {
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<TcpTap::Chunk> TcpTap::host_chunks(double since_ms) {
  std::lock_guard lock(mutex_);
  std::vector<Chunk> out;
  for (const Chunk& chunk : chunks_) {
    if (chunk.at_ms >= since_ms) out.push_back(chunk);
  }
  return out;
}

void TcpTap::relay() {
  // Pairs of (viewer side, host side) descriptors.
  std::vector<std::pair<int, int>> links;
  std::vector<char> buffer(1 << 16);
  while (!stop_) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [viewer, host] : links) {
      fds.push_back({viewer, POLLIN, 0});
      fds.push_back({host, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 500) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      const int viewer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (viewer >= 0) {
        const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(target_port_);
        if (connect(host, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
          no_delay(viewer);
          no_delay(host);
          links.emplace_back(viewer, host);
        } else {
          close(viewer);
          close(host);
        }
      }
    }
    std::vector<size_t> closed;
    for (size_t i = 0; i < links.size(); ++i) {
      const auto [viewer, host] = links[i];
      const pollfd& from_viewer = fds[2 + 2 * i];
      const pollfd& from_host = fds[3 + 2 * i];
      bool open = true;
      if (from_host.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = recv(host, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          {
            std::lock_guard lock(mutex_);
            chunks_.push_back({now_ms(), static_cast<size_t>(got)});
          }
          open = write_all(viewer, buffer.data(), static_cast<size_t>(got));
        } else {
          open = false;
        }
      }
      if (open && (from_viewer.revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = recv(viewer, buffer.data(), buffer.size(), 0);
        open = got > 0 && write_all(host, buffer.data(), static_cast<size_t>(got));
      }
      if (!open) closed.push_back(i);
    }
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      close(links[*it].first);
      close(links[*it].second);
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  for (const auto& [viewer, host] : links) {
    close(viewer);
    close(host);
  }
}

}  // namespace jx::bench

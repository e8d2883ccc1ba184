// A stand-in for the signal server's relay usage endpoint, for the tests.
//
//   jx_test_usage_server [--port N] [--body TEXT]
//
// Listens on 127.0.0.1:N and [::1]:N (N defaults to 8080), prints "ready" once both listen,
// and answers every connection with "HTTP/1.1 200 OK", a JSON content type, the length and
// TEXT (default: a usage record whose trial_used is 1234567890), then closes it. For each
// request it prints "request <request line>" after reading the request's head. Standard input
// reaching its end stops the server.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"

namespace {

constexpr const char* kDefaultBody =
    "{\"trial_total\":5000000000,\"trial_used\":1234567890,\"trial_left\":3765432110,\"paid_left\":0,"
    "\"total_left\":3765432110,\"over\":false}";

void serve(jx::Socket connection, const std::string& body) {
  jx::set_receive_timeout(connection.fd(), 5000);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  std::printf("request %s\n", head.substr(0, head.find("\r\n")).c_str());
  std::fflush(stdout);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)jx::send_all(connection.fd(), jx::as_bytes(reply));
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 8080;
  std::string body = kDefaultBody;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--body") == 0) body = argv[i + 1];
  }
  std::vector<jx::TcpListener> listeners;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    jx::Result<jx::TcpListener> listener = jx::TcpListener::bind(*jx::SocketAddress::from_ip(ip, port));
    if (!listener.ok()) {
      std::printf("error %s\n", listener.error().text.c_str());
      return 1;
    }
    listeners.push_back(std::move(listener).value());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    for (jx::TcpListener& listener : listeners) fds.push_back({listener.fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char byte = 0;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
    }
    for (size_t k = 0; k < listeners.size(); ++k) {
      if (fds[k + 1].revents == 0) continue;
      jx::Result<jx::Socket> connection = listeners[k].accept(0);
      if (connection.ok()) serve(std::move(connection).value(), body);
    }
  }
}

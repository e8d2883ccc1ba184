#include "app/tunnel_selftest.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "base/text.h"
#include "base/thread.h"
#include "net/socket.h"
#include "session/tunnel_host.h"

namespace jx {
namespace {

constexpr size_t kLineLimit = 8192;
constexpr int kReplyWaitMs = 5000;

// `text` in double quotes with quotes, backslashes and control characters escaped, for a reply
// that is shown as it came.
std::string quoted_reply(std::string_view text) {
  std::string out = "\"";
  for (char c : utf8_lossy(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One line (up to and including "\n", or to the end of the stream), at most 8 KiB.
Result<std::string> read_line(int fd) {
  std::string line;
  char byte = 0;
  while (line.size() < kLineLimit) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    if (n == 0) break;
    line += byte;
    if (byte == '\n') break;
  }
  return line;
}

// Sends "ping" through `host` to the upstream on 127.0.0.1:`port` and checks its reply.
Result<std::string> tunnel_exchange(std::string_view host, uint16_t port) {
  std::string target(trim_unicode(host));
  if (target.empty()) target = "127.0.0.1";
  JX_ASSIGN_OR_RETURN(Socket connection, check_forward_target_ip(target, port));
  set_receive_timeout(connection.fd(), kReplyWaitMs);
  if (!send_all(connection.fd(), as_bytes("ping\n"))) return Error(std::strerror(errno));
  JX_ASSIGN_OR_RETURN(std::string line, read_line(connection.fd()));
  if (!line.starts_with("UPSTREAM-ping")) return Error(format_text(kTunnelSelftestWrongReply, {quoted_reply(line)}));
  return format_text(kTunnelSelftestReport, {std::to_string(port), trim_unicode(utf8_lossy(line))});
}

}  // namespace

Result<std::string> tunnel_selftest(std::string_view host) {
  Result<TcpListener> bound = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  if (!bound.ok()) return bound.error();
  const uint16_t port = bound.value().local_address().port();
  // The upstream accepts one connection and ends; it is joined before the report returns.
  auto listener = std::make_shared<TcpListener>(std::move(bound).value());
  Result<JoinHandle> started = spawn_thread("jx-tunnel-upstream", [listener] { tunnel_selftest_upstream(std::move(*listener)); });
  if (!started.ok()) return started.error();
  JoinHandle upstream = std::move(started).value();
  Result<std::string> report = tunnel_exchange(host, port);
  // An upstream still waiting (the exchange never reached it) takes an empty connection and
  // ends; once it ended, this connection is refused.
  (void)check_forward_target_ip("127.0.0.1", port);
  upstream.join();
  return report;
}

int run_tunnel_selftest_course(std::string_view host) {
  Result<std::string> report = tunnel_selftest(host);
  if (!report.ok()) {
    std::fprintf(stderr, "TUNNEL_SELFTEST_FAIL %s\n", report.error().text.c_str());
    return 1;
  }
  std::printf("TUNNEL_SELFTEST_OK\n%s\n", report.value().c_str());
  return 0;
}

}  // namespace jx

/*
 * Asks a relay server for one device's usage counters with a plain HTTP GET and turns the reply's
 * body into a report. A query resolves the host, tries its addresses in turn, sends the request,
 * reads until the server closes and then parses. It runs on the calling thread over a non-blocking
 * socket, and each wait goes through one polling helper that watches the stop check, the step's
 * own limit and the overall deadline. A failure in any step gives no report, without saying which
 * step it was.
 */
#include "services/relay_usage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/text.h"
#include "net/socket.h"
#include "proto/endpoint.h"
#include "store/settings.h"

namespace jx {
namespace {

constexpr uint16_t kSignalDefaultPort = 21116;
// Longest single sleep of a wait, so that a raised stop or a moved clock is seen promptly.
constexpr int kWaitSliceMs = 25;

using StopCheck = std::function<bool()>;

// One query's time: the overall deadline and the clock it is read from.
class QueryTime {
 public:
  QueryTime(Clock& clock, int64_t overall_ms) : clock_(clock), deadline_ms_(clock.monotonic_ms() + overall_ms) {}
  int64_t now() { return clock_.monotonic_ms(); }
  // The end of a wait of `timeout_ms` starting now, never past the overall deadline.
  int64_t wait_end(int64_t timeout_ms) { return std::min(now() + timeout_ms, deadline_ms_); }

 private:
  Clock& clock_;
  // Fixed at construction. With 5000 ms overall and a start at 1000 it is 6000, so a 3000 ms wait
  // begun at 4500 ends at 6000, not at 7500.
  int64_t deadline_ms_;
};

// Waits until `fd` is ready for `events`; false on a raised stop, a passed `end_ms` or an error.
bool wait_ready(int fd, short events, int64_t end_ms, QueryTime& time, const StopCheck& stopped) {
  for (;;) {
    // Checked before each poll, so a wait whose end has already passed fails even if the
    // descriptor is ready.
    if (stopped() || time.now() >= end_ms) return false;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, kWaitSliceMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A hang-up or error also counts as ready: the caller's next getsockopt, send or recv then
    // finds out what happened.
    if (n > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

std::optional<Socket> connect_within(const SocketAddress& address, int64_t timeout_ms, QueryTime& time,
                                     const StopCheck& stopped) {
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::nullopt;
  int rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc == 0) return socket;
  // A non-blocking connect normally reports EINPROGRESS and finishes in the background; any other
  // error is final for this address.
  if (errno != EINPROGRESS) return std::nullopt;
  if (!wait_ready(socket.fd(), POLLOUT, time.wait_end(timeout_ms), time, stopped)) return std::nullopt;
  int error = 0;
  socklen_t length = sizeof error;
  // Becoming writable only means the attempt has ended. SO_ERROR tells whether it succeeded (0) or
  // was, for example, refused.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  return socket;
}

bool send_request(int fd, std::string_view request, const RelayUsageLimits& limits, QueryTime& time,
                  const StopCheck& stopped) {
  while (!request.empty()) {
    if (!wait_ready(fd, POLLOUT, time.wait_end(limits.wait_timeout_ms), time, stopped)) return false;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // send may take only part of the request; the rest goes out in the next round, with a fresh
    // wait limit under the same overall deadline.
    request.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole reply up to the server's close; none on an error, a wait past its bound or a reply
// longer than the limit.
std::optional<std::string> read_reply(int fd, const RelayUsageLimits& limits, QueryTime& time,
                                      const StopCheck& stopped) {
  std::string reply;
  char buffer[8192];
  for (;;) {
    if (!wait_ready(fd, POLLIN, time.wait_end(limits.wait_timeout_ms), time, stopped)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    // The server's close is the only end marker, which is why relay_usage_request asks for
    // "Connection: close".
    if (n == 0) return reply;
    // Checked before appending, so the reply never grows past the limit. With a limit of 10000 and
    // 8192 bytes held, 1808 more are accepted and 1809 are not.
    if (reply.size() + static_cast<size_t>(n) > limits.reply_limit) return std::nullopt;
    reply.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<RelayUsageReport> run_query(std::string_view server_address, std::string_view device_id,
                                          const StopCheck& stopped, Clock& clock, const RelayUsageLimits& limits) {
  std::optional<Endpoint> endpoint = parse_endpoint(server_address, kSignalDefaultPort);
  if (!endpoint) return std::nullopt;
  // Only the host of the server address is used; the port comes from the limits, whatever port the
  // address names.
  const std::string target = endpoint->host + ":" + std::to_string(limits.port);
  Result<std::vector<SocketAddress>> addresses = resolve_host_port(target);
  if (!addresses.ok()) return std::nullopt;
  // The overall time starts here, after the name lookup, and is shared by connecting, sending and
  // reading.
  QueryTime time(clock, limits.overall_ms);
  std::optional<Socket> socket;
  for (const SocketAddress& address : addresses.value()) {
    socket = connect_within(address, limits.connect_timeout_ms, time, stopped);
    // A failed address leads to the next one, but a raised stop ends the search at once.
    if (socket || stopped()) break;
  }
  if (!socket) return std::nullopt;
  if (!send_request(socket->fd(), relay_usage_request(target, device_id), limits, time, stopped)) return std::nullopt;
  std::optional<std::string> reply = read_reply(socket->fd(), limits, time, stopped);
  if (!reply || !is_valid_utf8(*reply)) return std::nullopt;
  auto parts = split_response_body(*reply);
  if (!parts) return std::nullopt;
  return parse_relay_usage_body(parts->second);
}

}  // namespace

// Splits at the first blank line; both parts are views into `response`, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> split_response_body(std::string_view response) {
  const size_t at = response.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(response.substr(0, at), response.substr(at + 4));
}

RelayUsageReport parse_relay_usage_body(std::string_view body) {
  RelayUsageReport report;
  report.trial_total = json_u64_field(body, "trial_total");
  report.trial_used = json_u64_field(body, "trial_used");
  report.trial_left = json_u64_field(body, "trial_left");
  report.paid_left = json_u64_field(body, "paid_left");
  report.total_left = json_u64_field(body, "total_left");
  // Matches these exact bytes, with no space after the colon; without them `over` is false.
  report.over = body.find("\"over\":true") != std::string_view::npos;
  // Set whatever the body holds: it tells that a reply came, not that the counters were in it.
  report.received = true;
  return report;
}

std::string percent_encode_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    // Taken as unsigned so that bytes from 0x80 up give a table index of 0 to 15. The two bytes C3
    // A9 become "%C3%A9", and a space becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '_' || byte == '-';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// Encoding the id keeps spaces, "&" and line breaks in it from altering the request line.
std::string relay_usage_request(std::string_view target, std::string_view device_id) {
  return format_text("GET /api/client/usage?id={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                     {percent_encode_id(device_id), target});
}

std::optional<RelayUsageReport> query_relay_usage(std::string_view server_address, std::string_view device_id,
                                                  const StopFlag& stop, Clock& clock, const RelayUsageLimits& limits) {
  // An empty stop flag means the query cannot be stopped early. Capturing by reference is enough,
  // as run_query finishes before this call returns.
  return run_query(server_address, device_id, [&stop] { return stop && stop->load(); }, clock, limits);
}

}  // namespace jx

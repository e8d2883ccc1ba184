#pragma once
// The relay usage query: one plain HTTP/1.1 GET to port 8080 of the signal node's host, asking
// for the relay traffic recorded for this device. The reply's status and headers are not
// examined; five counters and the over mark are read from the body by text search. Any failure
// ends the query silently: nothing is reported, shown or logged.
//
// Bounds: each address gets 1.2 s to connect, each wait for the socket 1.5 s, the whole query
// 5 s, and a reply of more than 64 KiB is dropped. The device ID is percent-encoded outside
// [A-Za-z0-9_-] so that it cannot change the request line.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "base/job.h"
#include "base/thread.h"
#include "model/outside_services.h"

namespace jx {

struct RelayUsageLimits {
  uint16_t port = 8080;
  int64_t connect_timeout_ms = 1200;  // per address tried
  int64_t wait_timeout_ms = 1500;     // per wait for the socket to accept or deliver bytes
  int64_t overall_ms = 5000;          // the whole query, resolution excepted
  size_t reply_limit = 65'536;        // bytes of the whole reply, head included
};

// Splits an HTTP reply at its first "\r\n\r\n" into head and body (the separator belongs to
// neither); none when the separator does not occur.
std::optional<std::pair<std::string_view, std::string_view>> split_response_body(std::string_view response);

// The report a reply body gives: the five counters by `json_u64_field` (0 when missing or not
// plain digits), `over` when the body holds the exact text "\"over\":true", `received` true.
RelayUsageReport parse_relay_usage_body(std::string_view body);

// Bytes of `id` outside A-Z, a-z, 0-9, '_' and '-' as "%XX" (upper-case hex).
std::string percent_encode_id(std::string_view id);

// "GET /api/client/usage?id={id} HTTP/1.1\r\nHost: {target}\r\nConnection: close\r\n\r\n".
std::string relay_usage_request(std::string_view target, std::string_view device_id);

// The whole query on the calling thread: the signal node's address text (default port 21116;
// only its host is used) and this device's ID. None when any step fails, when `stop` is raised
// or when a bound of `limits` is passed; time is read from `clock`. Blocks for at most the
// resolver's time plus `limits.overall_ms`, and returns within about 25 ms of a raised `stop`
// once resolution is done.
std::optional<RelayUsageReport> query_relay_usage(std::string_view server_address, std::string_view device_id,
                                                  const StopFlag& stop, Clock& clock,
                                                  const RelayUsageLimits& limits = {});

}  // namespace jx

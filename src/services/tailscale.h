#pragma once
// The Tailscale client that the user installed, used only through its command-line program:
// finding it, reading its state ("status --json"), the login run ("up --timeout=3m" watched
// once per second) and the process-wide cache of this machine's tailnet addresses that the
// connection manager reads without ever waiting for the client.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "base/thread.h"
#include "base/result.h"
#include "model/outside_services.h"
#include "proto/endpoint.h"
#include "services/outside_programs.h"

namespace jx {

inline constexpr std::string_view kTailscaleNotFound = "未检测到 Tailscale，请先安装官方客户端";
inline constexpr std::string_view kTailscaleStatusUnreadable = "无法读取 Tailscale 状态，请确认本机 Tailscale 服务正在运行";
inline constexpr std::string_view kTailscaleLoginTimedOut = "登录超时，可重新登录或刷新设备";
inline constexpr std::string_view kTailscaleLoginIncomplete = "Tailscale 连接未完成，请检查官方客户端状态后重试";
inline constexpr std::string_view kTailscaleLoginDropped = "登录已结束";
inline constexpr std::string_view kTailscaleUnnamedPeer = "Tailscale 设备";
// A login address is kept only when it starts with exactly these 28 bytes.
inline constexpr std::string_view kTailscaleLoginPrefix = "https://login.tailscale.com/";
inline constexpr size_t kTailscaleStatusMaxBytes = 16u << 20;
// The reading of "status --json": nesting beyond this depth is refused, an address list beyond
// this many addresses is cut, a login address beyond this length is not kept, and the names and
// the state (outside texts, shown in rows) are escaped and cut to this many characters.
inline constexpr size_t kTailscaleStatusMaxDepth = 16;
inline constexpr size_t kTailscaleAddressesPerDevice = 16;
inline constexpr size_t kTailscaleLoginUrlMaxBytes = 2048;
inline constexpr size_t kTailscaleTextChars = 64;
inline constexpr int64_t kTailscaleLoginDeadlineMs = 185'000;
inline constexpr int64_t kTailscaleCacheSeconds = 29;  // older than this many whole seconds: refresh

struct TailscaleStatus {
  std::string backend_state;
  std::optional<std::string> auth_url;
  std::vector<IpAddress> addresses;  // empty unless "Running"
  std::vector<TailscalePeer> peers;  // online peers, sorted; empty unless "Running"
};

// The candidate paths of the client program, walked one at a time: the install folders, then
// every absolute PATH entry that is not the current folder.
struct TailscaleCandidates {
  std::vector<std::filesystem::path> install_dirs;
  std::vector<std::string> path_entries;
  std::optional<std::filesystem::path> current_dir;  // none: no entry is skipped as the current one
  size_t next = 0;
};
TailscaleCandidates tailscale_candidates(const OutsidePrograms& programs);
// The next candidate path, or none when the sequence is exhausted.
std::optional<std::filesystem::path> next_tailscale_candidate(TailscaleCandidates& candidates);

// The first candidate that is an existing regular file, or kTailscaleNotFound.
Result<std::filesystem::path> find_tailscale_exe(const OutsidePrograms& programs);

// Reads the client's "status --json" output within the limits above, keeping only what it uses.
// Pure; fails with kTailscaleStatusUnreadable.
Result<TailscaleStatus> parse_tailscale_status(std::string_view json);

// Runs the client once and parses its state. Blocks for at most the programs' status limit
// (the client is then killed and reaped, and the reading fails with kTailscaleStatusUnreadable).
Result<TailscaleStatus> read_tailscale_status(const OutsidePrograms& programs);

// What a login run reports: a new login address, and once at its end the outcome.
struct TailscaleAuthUrl {
  std::string url;
};
struct TailscaleLoginEnded {
  Result<TailscaleStatus> outcome = Error("");
  bool login = false;
};
using TailscaleLoginEvent = std::variant<TailscaleAuthUrl, TailscaleLoginEnded>;

struct TailscaleLoginTiming {
  int poll_ms = 1000;
  int64_t deadline_ms = kTailscaleLoginDeadlineMs;
  Clock* clock = &machine_clock();  // the program sets the runtime's clock
  StopFlag stop = nullptr;  // raised: the run ends as if its receiver were gone; none: never
};

// Body of the login (or, with `login` false, plain refresh) thread. Sends at most one
// `TailscaleAuthUrl` per distinct address and exactly one `TailscaleLoginEnded`, asking for a
// repaint after each. The "up" process it starts is ended and reaped before the end is sent.
void tailscale_login_thread(const OutsidePrograms& programs, bool login, Sender<TailscaleLoginEvent> events,
                            std::shared_ptr<RepaintHandle> repaint, TailscaleLoginTiming timing = {});

// This machine's tailnet addresses as last read. One per process (the runtime's); thread-safe.
class TailscaleAddressCache : public std::enable_shared_from_this<TailscaleAddressCache> {
 public:
  using Reader = std::function<Result<TailscaleStatus>()>;
  // `reader` runs on the refresh thread; `clock` names the clock at each reading. The cache must
  // be owned by a shared pointer (the refresh thread holds it while it runs).
  TailscaleAddressCache(Reader reader, std::function<Clock&()> clock) : reader_(std::move(reader)), clock_(std::move(clock)) {}

  // Starts a refresh's body on a thread its owner keeps (the Tailscale controller's workers).
  using RefreshStarter = std::function<Status(std::function<void()> refresh)>;

  // Where refreshes run from now on; without one they run on a counted background thread.
  void set_refresh_starter(RefreshStarter starter);
  // A copy of the addresses, at once. When nothing was read yet or the list is older than 29
  // whole seconds and no refresh runs, starts "jx-tailscale-addresses" first; its result shows
  // only in later readings. Never waits for the client.
  std::vector<IpAddress> cached_tailscale_addresses();
  // Replaces the addresses and stamps them now; a running refresh is not touched.
  void store_tailscale_addresses(std::vector<IpAddress> addresses);
  bool refreshing() const;

 private:
  // Body of "jx-tailscale-addresses".
  void tailscale_addresses_thread();

  Reader reader_;
  std::function<Clock&()> clock_;
  mutable std::mutex mutex_;
  RefreshStarter starter_;
  std::vector<IpAddress> addresses_;
  std::optional<int64_t> updated_at_ms_;
  bool refreshing_ = false;
};

}  // namespace jx

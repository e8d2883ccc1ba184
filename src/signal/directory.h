#pragma once
// The signed node directory: a JSON list of signal and relay nodes published over HTTPS, signed
// with an Ed25519 key the user names together with its URL in "directory-source.json", and
// kept as "signal-directory.json" so that it serves at the next start before the network
// answers. A new document replaces the accepted one only with a higher sequence number (or
// reconfirms it with identical content); documents are used only inside their validity window.
//
// The readers and `verify_signed_directory` are pure functions. `NodeDirectoryState` is shared
// by the registration thread, the signal pool (on the window's thread) and its fetch thread
// "jx-directory"; none of its calls waits on the network or the disk.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/http_client.h"
#include "signal/directory_hook.h"

namespace jx {

inline constexpr std::string_view kDirectorySourceFileName = "directory-source.json";
inline constexpr std::string_view kDirectoryCacheFileName = "signal-directory.json";
inline constexpr size_t kDirectoryFileLimit = 65'536;       // bytes of a source or document
inline constexpr size_t kDirectoryUrlLimit = 2'048;         // bytes of the source URL
inline constexpr uint64_t kDirectoryMaxWindowSecs = 2'592'000;  // 30 days
inline constexpr size_t kDirectoryMaxSignals = 16;
inline constexpr size_t kDirectoryMaxRelays = 32;
inline constexpr int64_t kDirectoryRetryMs = 60'000;
inline constexpr int64_t kDirectoryMaxRefreshSecs = 3'600;

inline constexpr std::string_view kDirectoryTooLarge = "节点清单超过大小限制";
inline constexpr std::string_view kDirectoryKeyLength = "节点清单公钥必须为 32 字节";
inline constexpr std::string_view kDirectoryUrlTooLong = "节点清单 URL 超过长度限制";
inline constexpr std::string_view kDirectoryUrlNotHttps = "节点清单必须通过有效的 HTTPS URL 获取";
inline constexpr std::string_view kDirectoryWeakKey = "无效的离线公钥";
inline constexpr std::string_view kDirectoryHttpStatus = "节点清单 HTTP 状态无效";
inline constexpr std::string_view kDirectorySignatureInvalid = "节点清单签名无效";
inline constexpr std::string_view kDirectoryWindowInvalid = "节点清单有效期或序列号无效";
inline constexpr std::string_view kDirectoryNotValidNow = "节点清单尚未生效或已过期";
inline constexpr std::string_view kDirectoryRollback = "拒绝回滚或重复序列号对应的不同节点清单";
// The signature library's own text for a key or signature it cannot decode.
inline constexpr std::string_view kSignatureError = "signature error";
// How the registration logs a faulty source or cache.
inline constexpr std::string_view kDirectoryConfigLog = "节点清单配置：{}";

// "directory-source.json": where the directory comes from and who must have signed it.
struct DirectorySource {
  std::string url;  // https, with a host, without user, password or fragment
  Key32 public_key{};
};

// The signed content of a directory document.
struct DirectoryManifest {
  uint64_t sequence = 0;
  uint64_t issued_at = 0;   // seconds since 1970 (UTC), start of validity
  uint64_t expires_at = 0;  // seconds since 1970 (UTC), end of validity (exclusive)
  std::vector<std::string> signals;  // normalised node addresses, at most 16
  std::vector<std::string> relays;   // normalised node addresses, at most 32

  bool operator==(const DirectoryManifest&) const = default;
};

// The bytes of the open file `fd` from its current position, read through the size limit;
// more than 65,536 bytes fails with `kDirectoryTooLarge`, a read error with the system's text.
Result<std::string> read_directory_file_capped(int fd);

// The bytes of the file at `path` read through the same limit; none when it does not exist.
Result<std::optional<std::string>> read_directory_file_if_present(const std::filesystem::path& path);

// Reads a source file's text: a JSON object with exactly "url" and "public_key", the key 32
// bytes of hexadecimal (either case) that decode as a usable Ed25519 key, the URL absolute https
// with a host and without user, password or fragment.
Result<DirectorySource> read_directory_source(std::string_view text);

// The manifest of a signed document `bytes` after the checks that do not depend on the time or
// on earlier documents: size, envelope, signature under `public_key`, manifest keys, sequence
// and window rules, node addresses (returned normalised).
Result<DirectoryManifest> verify_signed_directory(std::string_view bytes, const Key32& public_key);

// The verified manifest of the cache file at `cache_path`; none when the file does not exist.
// Neither the validity window nor the sequence rule is applied.
Result<std::optional<DirectoryManifest>> load_cached_node_directory(const std::filesystem::path& cache_path,
                                                                    const Key32& public_key);

// Seconds since 1970 from `clock`'s wall time; 0 for a clock before 1970.
uint64_t unix_time_secs(Clock& clock);

// The "jx-directory" fetches that have not finished their body yet, of every directory state
// that shares this count. The program shares one (the runtime's), which its exit waits for.
// Thread-safe.
class DirectoryFetchCount {
 public:
  void add();
  void remove();
  // Waits until none runs or `limit_ms` passed; true when none runs.
  bool wait_idle(int64_t limit_ms);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// How a directory state fetches; the defaults are the shipped program's.
struct NodeDirectoryOptions {
  HttpsSettings https;
  StopFlag program_stop;  // raised at exit: aborts a running fetch
  // Starts the fetch thread; empty: `spawn_thread`. A failed start is an error.
  std::function<Result<JoinHandle>(std::string name, std::function<void()> body)> start_thread;
  // The fetch schedule and the validity window are read on this clock; the program sets its own.
  Clock* clock = &machine_clock();
  // Counts the running fetches; the program shares its own.
  std::shared_ptr<DirectoryFetchCount> fetches = std::make_shared<DirectoryFetchCount>();
};

// The directory of one registration: the source, the cache file, the accepted manifest and
// the fetch schedule. Must be owned by a std::shared_ptr (`open_node_directory` makes it so):
// a running fetch holds it until the fetch has ended, so that its result reaches the cache even
// when the registration that made the state is gone.
//
// Locks: the manifest lock guards the accepted manifest and the cache file's replacement and
// is held only for copies and the final swap; the schedule lock guards the running mark, the
// next fetch time and the thread handle. Neither is held while waiting on network or disk.
class NodeDirectoryState final : public NodeDirectory,
                                 public std::enable_shared_from_this<NodeDirectoryState> {
 public:
  struct Schedule {
    bool fetch_running = false;
    int64_t next_fetch_ms = 0;  // monotonic, on the options' clock
  };

  NodeDirectoryState(DirectorySource source, std::filesystem::path cache_path,
                     std::optional<DirectoryManifest> cached, NodeDirectoryOptions options);
  // Runs once no fetch holds the state; hands the last fetch thread to the background joiner
  // (it may run on that very thread); never waits.
  ~NodeDirectoryState() override;
  NodeDirectoryState(const NodeDirectoryState&) = delete;
  NodeDirectoryState& operator=(const NodeDirectoryState&) = delete;

  void refresh_if_due() override;

  const DirectorySource& source() const { return source_; }
  const std::filesystem::path& cache_path() const { return cache_path_; }
  std::optional<DirectoryManifest> accepted_manifest() const;
  Schedule schedule() const;
  // The outcome of the last fetch (or of the failed start of its thread); none before the first
  // and while one runs.
  std::optional<Status> last_fetch_status() const;
  // Holds the manifest lock for the caller's scope: a fetch may download, verify and prepare
  // its file meanwhile, but cannot replace the cache or the accepted manifest.
  std::unique_lock<std::mutex> hold_manifest_lock() const;

 private:
  friend void refresh_node_directory_if_due(NodeDirectoryState& state);
  friend struct DirectoryFetch;

  // Ends a fetch: clears the running mark, records the outcome and schedules the next fetch
  // (`accepted`: the manifest the fetch accepted or reconfirmed).
  void finish_fetch(const Status& outcome, const std::optional<DirectoryManifest>& accepted, uint64_t now_secs);

  const DirectorySource source_;
  const std::filesystem::path cache_path_;
  const NodeDirectoryOptions options_;

  mutable std::mutex manifest_mutex_;
  std::optional<DirectoryManifest> accepted_;

  mutable std::mutex schedule_mutex_;
  bool fetch_running_ = false;
  int64_t next_fetch_ms_ = 0;
  JoinHandle fetch_thread_;
  std::optional<Status> last_status_;
  // The accepted manifest as the next fetch pre-checks against it, so that it needs the
  // manifest lock only for the final swap. Only fetches change the accepted manifest, one at a
  // time, so this copy is current whenever a fetch starts.
  std::optional<DirectoryManifest> fetch_base_;
};

// Starts one fetch when none runs and the next fetch time has come; when the thread cannot be
// started, tries again in 60 s. Never waits.
void refresh_node_directory_if_due(NodeDirectoryState& state);

// Reads "directory-source.json" and "signal-directory.json" in `data_dir`: none without a
// source file, else a state whose accepted manifest is the cached one and whose first fetch is
// due now. A faulty source or cache is an error.
Result<std::shared_ptr<NodeDirectoryState>> open_node_directory(const std::filesystem::path& data_dir,
                                                                NodeDirectoryOptions options = {});

// The registration's entry point: `open_node_directory`, a fault logged as "节点清单配置：{}"
// (then none), and the first fetch started.
std::shared_ptr<NodeDirectory> set_up_node_directory(const std::filesystem::path& data_dir,
                                                     NodeDirectoryOptions options = {});

}  // namespace jx

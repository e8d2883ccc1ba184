// The directory state, its fetch schedule, the fetch thread "jx-directory" and the set-up.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <limits>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "signal/directory.h"

namespace jx {
namespace {

// Keeps the newest verified directory manifest in memory and in a cache file, and refreshes it
// over HTTPS on a background thread. Set-up reads the source and cache files, builds the shared
// state and starts the first fetch; later refresh calls start another once the schedule allows.
// Each fetch works on its own copy of the settings, verifies the download, replaces file and
// manifest together, then reports back to set the next due time. One mutex guards the accepted
// manifest and a second the schedule, so checking whether a fetch is due does not wait for disk
// work.
int64_t saturated_i64(uint64_t value) {
  // Larger values become the int64_t maximum, so a far-off expiry cannot turn negative and look
  // long past.
  return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
}

DirectoryManifestNodes nodes_of(const DirectoryManifest& manifest) {
  DirectoryManifestNodes nodes;
  nodes.issued_at = saturated_i64(manifest.issued_at);
  nodes.expires_at = saturated_i64(manifest.expires_at);
  nodes.signal_nodes = manifest.signals;
  nodes.relay_nodes = manifest.relays;
  return nodes;
}

// What a verified document means against the accepted manifest.
enum class Succession { kNewer, kSame, kRefused };

// With sequence 7 accepted, 8 is newer and 6 is refused. Another 7 is the same only if the whole
// manifest is equal; a 7 with different content is refused. With nothing accepted, any sequence
// counts as newer.
Succession succession(const std::optional<DirectoryManifest>& accepted, const DirectoryManifest& next) {
  if (!accepted || next.sequence > accepted->sequence) return Succession::kNewer;
  if (next.sequence == accepted->sequence && next == *accepted) return Succession::kSame;
  return Succession::kRefused;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// One run of "jx-directory". Holds the state until the fetch has ended, so that a document
// fetched for a registration that failed meanwhile still reaches the cache for the next one;
// only the program's stop (or the time limit) cuts a transfer short.
struct DirectoryFetch {
  std::shared_ptr<NodeDirectoryState> state;
  Key32 public_key{};
  std::filesystem::path cache_path;
  HttpRequest request;
  std::optional<DirectoryManifest> accepted;  // a copy of the accepted manifest at the start
  Clock* clock = nullptr;

  void run() {
    uint64_t now_secs = 0;
    std::optional<DirectoryManifest> taken;
    Status outcome = fetch_and_accept(now_secs, taken);
    state->finish_fetch(outcome, taken, now_secs);
    // Released before the caller lowers the fetch count, so a waiter that sees zero knows this
    // fetch no longer holds the state.
    state.reset();  // the last owner may be this thread
  }

  // Leaves `taken` empty on every error, and `now_secs` at zero if it fails before the clock is
  // read; finish_fetch uses them only after success.
  Status fetch_and_accept(uint64_t& now_secs, std::optional<DirectoryManifest>& taken) {
    JX_ASSIGN_OR_RETURN(HttpResponse response, http_request(request));
    if (response.status != 200) return Error(kDirectoryHttpStatus);
    if (response.body_over_limit) return Error(kDirectoryTooLarge);

    // Read after the transfer, so the validity window is judged when the document arrives, not
    // when the request left.
    now_secs = unix_time_secs(*clock);
    JX_ASSIGN_OR_RETURN(DirectoryManifest manifest, verify_signed_directory(response.body, public_key));
    // The start is inclusive and the end exclusive: a manifest valid from 100 to 200 passes at 100
    // and 199 but fails at 200.
    if (now_secs < manifest.issued_at || now_secs >= manifest.expires_at) return Error(kDirectoryNotValidNow);

    const Succession expected = succession(accepted, manifest);
    if (expected == Succession::kRefused) return Error(kDirectoryRollback);

    // The slow part (disk) happens before the manifest lock; under it only the sequence rule
    // is checked again, then the file is moved into place and the manifest swapped.
    std::optional<std::filesystem::path> temp;
    if (expected == Succession::kNewer) {
      // Written to the cache file's own directory, because a rename can only replace a file within
      // one file system.
      JX_ASSIGN_OR_RETURN(temp, write_temp_file(cache_path.parent_path(), as_bytes(response.body)));
    }
    {
      std::lock_guard lock(state->manifest_mutex_);
      // The first check used the copy taken when the fetch began; accepted_ may have moved on
      // since, so the decision is made again under the lock.
      const Succession now = succession(state->accepted_, manifest);
      if (now == Succession::kRefused) {
        if (temp) remove_quietly(*temp);
        return Error(kDirectoryRollback);
      }
      if (now == Succession::kNewer) {
        if (!temp) return Error(kDirectoryRollback);
        std::error_code error;
        // The rename comes before both in-memory updates, so a failure leaves the old manifest in
        // use and memory never runs ahead of the file.
        std::filesystem::rename(*temp, cache_path, error);
        if (error) {
          remove_quietly(*temp);
          return Error(error.message(), ErrorKind::kIo);
        }
        // The temporary name no longer exists after the rename; clearing it skips the clean-up
        // below.
        temp.reset();
        state->set_cached_manifest(nodes_of(manifest));
        state->accepted_ = manifest;
      }
    }
    // Still set only when the same manifest was accepted meanwhile, which makes this copy
    // redundant.
    if (temp) remove_quietly(*temp);
    taken = std::move(manifest);
    return Ok{};
  }
};

// The first fetch is due immediately, even with a cached manifest. The initialisers read options_
// and accepted_, so both must be declared before next_fetch_ms_ and fetch_base_ in the class.
NodeDirectoryState::NodeDirectoryState(DirectorySource source, std::filesystem::path cache_path,
                                       std::optional<DirectoryManifest> cached, NodeDirectoryOptions options)
    : source_(std::move(source)),
      cache_path_(std::move(cache_path)),
      options_(std::move(options)),
      accepted_(std::move(cached)),
      next_fetch_ms_(options_.clock->monotonic_ms()),
      fetch_base_(accepted_) {
  if (accepted_) set_cached_manifest(nodes_of(*accepted_));
}

// May run on the fetch thread itself when that held the last reference, so the handle is handed to
// retire_thread rather than joined here.
NodeDirectoryState::~NodeDirectoryState() {
  std::lock_guard lock(schedule_mutex_);
  if (fetch_thread_.joinable()) retire_thread(std::move(fetch_thread_));
}

void NodeDirectoryState::refresh_if_due() { refresh_node_directory_if_due(*this); }

std::optional<DirectoryManifest> NodeDirectoryState::accepted_manifest() const {
  std::lock_guard lock(manifest_mutex_);
  return accepted_;
}

NodeDirectoryState::Schedule NodeDirectoryState::schedule() const {
  std::lock_guard lock(schedule_mutex_);
  return Schedule{fetch_running_, next_fetch_ms_};
}

// Empty while a fetch runs, because starting one clears the previous result.
std::optional<Status> NodeDirectoryState::last_fetch_status() const {
  std::lock_guard lock(schedule_mutex_);
  return last_status_;
}

// While the caller keeps this lock, a fetch cannot put its manifest in place, and calling
// accepted_manifest() on the same thread would deadlock.
std::unique_lock<std::mutex> NodeDirectoryState::hold_manifest_lock() const {
  return std::unique_lock<std::mutex>(manifest_mutex_);
}

void NodeDirectoryState::finish_fetch(const Status& outcome, const std::optional<DirectoryManifest>& accepted,
                                      uint64_t now_secs) {
  const int64_t now_ms = options_.clock->monotonic_ms();
  std::lock_guard lock(schedule_mutex_);
  fetch_running_ = false;
  last_status_ = outcome;
  // The expiry test also protects the unsigned subtraction below from wrapping.
  if (outcome.ok() && accepted && accepted->expires_at > now_secs) {
    fetch_base_ = accepted;
    const uint64_t half = (accepted->expires_at - now_secs) / 2;
    // Half the remaining lifetime, between one second and the maximum. With 600 s left the delay
    // is 300 s, if the maximum allows; with 1 s left the half is 0 and is raised to 1, which
    // prevents an immediate refetch.
    const int64_t delay_secs =
        std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(half, kDirectoryMaxRefreshSecs)), 1,
                            kDirectoryMaxRefreshSecs);
    next_fetch_ms_ = now_ms + delay_secs * 1000;
  } else {
    next_fetch_ms_ = now_ms + kDirectoryRetryMs;
  }
}

void refresh_node_directory_if_due(NodeDirectoryState& state) {
  const int64_t now_ms = state.options_.clock->monotonic_ms();
  // Held until the new handle is stored, so even a very quick fetch cannot report its end before
  // fetch_thread_ is set.
  std::lock_guard lock(state.schedule_mutex_);
  if (state.fetch_running_ || now_ms < state.next_fetch_ms_) return;
  state.fetch_running_ = true;
  state.last_status_.reset();
  // The previous fetch has already reported its end, but its thread may still be finishing, so its
  // handle is retired before being replaced.
  if (state.fetch_thread_.joinable()) retire_thread(std::move(state.fetch_thread_));

  auto fetch = std::make_shared<DirectoryFetch>();
  // Requires the state to be owned by a shared_ptr; otherwise shared_from_this throws.
  fetch->state = state.shared_from_this();
  fetch->public_key = state.source_.public_key;
  fetch->cache_path = state.cache_path_;
  // fetch_base_ is the schedule lock's own copy of the accepted manifest; reading accepted_ would
  // need the manifest lock, which a fetch holds during its rename.
  fetch->accepted = state.fetch_base_;
  fetch->clock = state.options_.clock;
  fetch->request.url = state.source_.url;
  fetch->request.scheme = HttpScheme::kHttps;
  fetch->request.headers = {"Accept: application/json"};
  fetch->request.body_limit = kDirectoryFileLimit;
  apply_https_settings(state.options_.https, fetch->request);
  fetch->request.stops = {state.options_.program_stop};

  // Counted before the thread exists, so that a waiter never misses a fetch about to start.
  std::shared_ptr<DirectoryFetchCount> fetches = state.options_.fetches;
  fetches->add();
  auto body = [fetch, fetches] {
    fetch->run();
    fetches->remove();
  };
  Result<JoinHandle> started = state.options_.start_thread ? state.options_.start_thread("jx-directory", body)
                                                           : spawn_thread("jx-directory", body);
  if (!started.ok()) {
    // The body never ran, so its own decrement will not happen and the count must be undone here.
    fetches->remove();
    state.fetch_running_ = false;
    state.last_status_ = Status(started.error());
    state.next_fetch_ms_ = now_ms + kDirectoryRetryMs;
    return;
  }
  state.fetch_thread_ = std::move(*started);
}

void DirectoryFetchCount::add() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void DirectoryFetchCount::remove() {
  std::lock_guard lock(mutex_);
  --running_;
  idle_.notify_all();
}

// Returns true at once if nothing is running, and false if fetches remain when the limit passes.
bool DirectoryFetchCount::wait_idle(int64_t limit_ms) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return running_ == 0; });
}

// A missing source file is a success holding a null pointer, meaning no directory is configured.
// An unreadable source or a failed cache load is an error.
Result<std::shared_ptr<NodeDirectoryState>> open_node_directory(const std::filesystem::path& data_dir,
                                                                NodeDirectoryOptions options) {
  JX_ASSIGN_OR_RETURN(std::optional<std::string> text,
                      read_directory_file_if_present(data_dir / kDirectorySourceFileName));
  if (!text) return std::shared_ptr<NodeDirectoryState>();
  JX_ASSIGN_OR_RETURN(DirectorySource source, read_directory_source(*text));
  const std::filesystem::path cache_path = data_dir / kDirectoryCacheFileName;
  JX_ASSIGN_OR_RETURN(std::optional<DirectoryManifest> cached,
                      load_cached_node_directory(cache_path, source.public_key));
  return std::make_shared<NodeDirectoryState>(std::move(source), cache_path, std::move(cached),
                                              std::move(options));
}

// Null covers both an absent source file and a failed set-up; only the failure is logged.
std::shared_ptr<NodeDirectory> set_up_node_directory(const std::filesystem::path& data_dir,
                                                     NodeDirectoryOptions options) {
  Result<std::shared_ptr<NodeDirectoryState>> opened = open_node_directory(data_dir, std::move(options));
  if (!opened.ok()) {
    log_line(format_text(kDirectoryConfigLog, {opened.error().text}));
    return nullptr;
  }
  if (*opened) refresh_node_directory_if_due(**opened);
  return *opened;
}

}  // namespace jx

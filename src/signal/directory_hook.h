#pragma once
// What the signal links need of the signed node directory: the cached manifest's signal nodes
// and its validity window, and the periodic refresh. The directory itself lives elsewhere; a
// pool without one never widens its node list.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jx {

struct DirectoryManifestNodes {
  int64_t issued_at = 0;   // seconds since 1970
  int64_t expires_at = 0;  // seconds since 1970, exclusive
  std::vector<std::string> signal_nodes;
  std::vector<std::string> relay_nodes;
};

class NodeDirectory {
 public:
  virtual ~NodeDirectory() = default;
  // A copy of the cached manifest's lists, taken under the directory's lock.
  std::optional<DirectoryManifestNodes> cached_manifest() const {
    std::lock_guard lock(mutex_);
    return manifest_;
  }
  void set_cached_manifest(std::optional<DirectoryManifestNodes> manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }
  // Starts a fetch when one is due; never waits.
  virtual void refresh_if_due() {}

 private:
  mutable std::mutex mutex_;
  std::optional<DirectoryManifestNodes> manifest_;
};

}  // namespace jx

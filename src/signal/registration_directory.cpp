#include "signal/pool.h"

namespace jx {

// The node directory is not wired into registration yet: every registration runs on the
// profile's own node list.
Result<std::shared_ptr<NodeDirectory>> set_up_registration_directory(const std::filesystem::path&) {
  return std::shared_ptr<NodeDirectory>();
}

}  // namespace jx

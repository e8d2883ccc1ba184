#include "session/viewer_device_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/random.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "crypto/sodium.h"

namespace jx {

namespace {

// Writes every byte and flushes the file to disk; false on any failure.
bool write_and_sync(int fd, const Key32& seed) {
  size_t done = 0;
  while (done < seed.size()) {
    const ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

Result<Key32> load_or_create_device_key(const std::filesystem::path& dir) {
  JX_TRY(create_private_dirs(dir));
  const std::filesystem::path path = dir / kDeviceKeyFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    Key32 seed = random_32_bytes();
    const bool written = write_and_sync(fd, seed);
    ::close(fd);
    if (!written) {
      const std::string reason = std::strerror(errno);
      wipe_memory(seed.data(), seed.size());
      // A partial file would make every later challenge fail; the next one starts afresh.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return Error("写入设备密钥失败：" + reason);
    }
    return seed;
  }
  if (errno != EEXIST) return Error(std::string("创建设备密钥失败：") + std::strerror(errno));
  JX_ASSIGN_OR_RETURN(std::string stored, read_file(path));
  if (stored.size() != 32) return Error(kDeviceKeyWrongLength);
  Key32 seed{};
  std::memcpy(seed.data(), stored.data(), seed.size());
  wipe_memory(stored.data(), stored.size());
  return seed;
}

std::optional<Control::DeviceProof> answer_device_challenge(const Key32& challenge, std::string_view connect_target,
                                                            uint64_t session_id) {
  const Key32 binding = paired_host_digest(challenge, connect_target, session_id);
  auto seed = load_or_create_device_key(data_dir());
  if (!seed) return std::nullopt;
  Control::DeviceProof proof = sign_device_proof(seed.value(), binding);
  wipe_memory(seed.value().data(), seed.value().size());
  return proof;
}

}  // namespace jx

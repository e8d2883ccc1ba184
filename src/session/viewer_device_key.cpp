#include "session/viewer_device_key.h"

#include <cstring>

#include "base/files.h"
#include "base/random.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "crypto/sodium.h"

namespace jx {

Result<Key32> load_or_create_device_key(const std::filesystem::path& dir) {
  JX_TRY(create_private_dirs(dir));
  const std::filesystem::path path = dir / kDeviceKeyFileName;
  Result<std::string> stored = read_file(path);
  if (!stored.ok() && stored.error().kind == ErrorKind::kNotFound) {
    // Made whole in a temporary file and moved into place: a crash never leaves a short key
    // that would make every later challenge fail.
    Key32 seed = random_32_bytes();
    Status created = create_file_atomic(path, ByteView(seed.data(), seed.size()));
    if (created.ok()) return seed;
    wipe_memory(seed.data(), seed.size());
    if (created.error().kind != ErrorKind::kAlreadyExists) return Error("写入设备密钥失败：" + created.error().text);
    // Another instance made it first: its key is the one.
    stored = read_file(path);
  }
  if (!stored.ok()) return Error("读取设备密钥失败：" + stored.error().text);
  if (stored->size() != 32) return Error(kDeviceKeyWrongLength);
  Key32 seed{};
  std::memcpy(seed.data(), stored->data(), seed.size());
  wipe_memory(stored->data(), stored->size());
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

#pragma once
// The token a test signal node hands out in a relay grant when it shares a key with the test
// relay: the relay admits a client only when its token is the one the node would have granted
// for that pairing number. Shared by tools/test_signal_node and tools/test_relay.

#include <cstdint>
#include <string>

#include "base/text.h"
#include "crypto/sha256.h"

namespace jx {

inline std::string grant_token(const std::string& key, uint64_t pairing_number) {
  const Key32 digest = sha256(key + "/" + std::to_string(pairing_number));
  return to_hex(ByteView(digest.data(), 16));
}

}  // namespace jx

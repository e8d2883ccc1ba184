#include "crypto/ed25519.h"

#include <sodium.h>

#include <cstring>

#include "crypto/sodium.h"

namespace jx {

Ed25519KeyCheck check_ed25519_public_key(const Key32& public_key) {
  ensure_sodium();
  static_assert(crypto_core_ed25519_BYTES == 32);
  // Point addition only decodes its operands (any point on the curve, any order), so doubling
  // tells a decodable encoding from one that is not; three doublings give the point times 8,
  // which is the neutral element exactly for the points of small order.
  uint8_t multiple[crypto_core_ed25519_BYTES];
  if (crypto_core_ed25519_add(multiple, public_key.data(), public_key.data()) != 0) {
    return Ed25519KeyCheck::kUndecodable;
  }
  for (int i = 0; i < 2; ++i) {
    uint8_t next[crypto_core_ed25519_BYTES];
    if (crypto_core_ed25519_add(next, multiple, multiple) != 0) return Ed25519KeyCheck::kWeak;
    std::memcpy(multiple, next, sizeof next);
  }
  uint8_t neutral[crypto_core_ed25519_BYTES] = {1};
  if (std::memcmp(multiple, neutral, sizeof neutral) == 0) return Ed25519KeyCheck::kWeak;
  if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return Ed25519KeyCheck::kWeak;
  return Ed25519KeyCheck::kValid;
}

bool verify_ed25519(const Key32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace jx

#pragma once
// Ed25519 public keys and detached signatures over arbitrary messages (pure Ed25519, RFC 8032).
// Pure functions; any thread.

#include <cstdint>

#include "base/bytes.h"

namespace jx {

enum class Ed25519KeyCheck : uint8_t {
  kValid = 0,
  // The 32 bytes are not the encoding of any curve point.
  kUndecodable = 1,
  // A curve point that no signature can be trusted under: one of small order (a "weak" key), or
  // one outside the prime-order subgroup, or a non-canonical encoding. Verification refuses all
  // of them.
  kWeak = 2,
};

// Classifies `public_key` as a key to verify signatures under.
Ed25519KeyCheck check_ed25519_public_key(const Key32& public_key);

// True when `signature` is exactly 64 bytes and a valid signature of `message` under a valid
// `public_key`.
bool verify_ed25519(const Key32& public_key, ByteView message, ByteView signature);

}  // namespace jx

/*
 * Computes SHA-256 with libsodium: the constructor builds the hashing state inside the object's
 * own buffer, add feeds it and finish extracts the digest.
 */
#include "crypto/sha256.h"

#include <sodium.h>

#include <new>

#include "crypto/sodium.h"

namespace jx {
namespace {

crypto_hash_sha256_state* state_of(unsigned char* storage) {
  // The buffer is declared as bytes, so launder is needed to reach the state object constructed in
  // it.
  return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(storage));
}

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof state_);
  static_assert(alignof(crypto_hash_sha256_state) <= 16);
  ensure_sodium();
  new (state_) crypto_hash_sha256_state;
  crypto_hash_sha256_init(state_of(state_));
}

Sha256::~Sha256() { sodium_memzero(state_, sizeof state_); }

Sha256& Sha256::add(ByteView bytes) {
  crypto_hash_sha256_update(state_of(state_), bytes.data(), bytes.size());
  return *this;
}

Sha256& Sha256::add_u64_be(uint64_t value) {
  uint8_t bytes[8];
  put_u64_be(bytes, value);
  return add(ByteView(bytes, sizeof bytes));
}

Key32 Sha256::finish() {
  Key32 digest;
  crypto_hash_sha256_final(state_of(state_), digest.data());
  return digest;
}

// The temporary's destructor wipes its state after finish.
Key32 sha256(ByteView bytes) { return Sha256().add(bytes).finish(); }

}  // namespace jx

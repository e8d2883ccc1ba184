/*
 * Hashes one or two byte ranges as a single message, so splitting the input does not change the
 * digest.
 */
#include "store/sha256.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace jx::store_detail {
namespace {

void ensure_sodium() {
  // The static initialiser runs once even when threads race here; a failure ends the process
  // before a hash is computed.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("Error: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

std::array<uint8_t, 32> sha256(ByteView first, ByteView second) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, first.data(), first.size());
  crypto_hash_sha256_update(&state, second.data(), second.size());
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

}  // namespace jx::store_detail

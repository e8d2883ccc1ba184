/*
 * Starts libsodium at most once through ensure_sodium, and forwards comparison and wiping to it.
 */
#include "crypto/sodium.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace jx {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fprintf(stderr, "Error: libsodium 初始化失败\n");
      std::abort();
    }
  });
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without passing their possibly null pointers on.
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe_memory(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace jx

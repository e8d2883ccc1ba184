/*
 * Fills buffers from the kernel's random source; the key, 64-bit and bounded draws all go through
 * `random_bytes`, which returns only with a full buffer.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace jx {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A call may deliver fewer bytes than asked for, so each pass continues at `done`.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Error: 操作系统随机源不可用：%s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

Key32 random_32_bytes() {
  Key32 out;
  random_bytes(out);
  return out;
}

uint64_t random_u64() {
  uint8_t b[8];
  random_bytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

uint32_t random_below(uint32_t bound) {
  // Rejection sampling keeps the draw uniform.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  // With bound 10, `limit` is 4294967290: the six draws from there up would favour 0 to 5 and are
  // redrawn.
  for (;;) {
    uint8_t b[4];
    random_bytes(b);
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v < limit) return v % bound;
  }
}

}  // namespace jx
